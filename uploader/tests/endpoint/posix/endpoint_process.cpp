// The endpoint server as a child process of the test, started with fork and exec.
#include "uploader/tests/endpoint/endpoint_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/native_file.h"

namespace oss_test {

namespace {

constexpr int kExitTimeoutMs = 5000;
// The server's control answers are short; anything longer is a fault.
constexpr std::size_t kMaxLineBytes = 4096;

std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error("EndpointServer: " + what + ": " + std::strerror(errno));
}

// A descriptor as the calls take it.
int Fd(const platform::NativeFile& file) {
    return static_cast<int>(file.get());
}

struct Pipe {
    platform::NativeFile read;
    platform::NativeFile write;
};

Pipe MakePipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw SystemError("pipe2");
    return Pipe{platform::NativeFile(fds[0]), platform::NativeFile(fds[1])};
}

// The node process: its standard input (closing it ends the server) and output
// (PORT and OK lines). Destruction closes the input and reaps the child.
class Child {
  public:
    Child(const std::filesystem::path& store, const std::string& keyId, const std::string& secret) {
        // A write to a child that died must fail with EPIPE, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);

        Pipe input = MakePipe();
        Pipe output = MakePipe();
        // Everything the child needs is prepared before fork: no allocation after it.
        std::vector<std::string> args = {OSS_TEST_NODE_EXECUTABLE,
                                         OSS_TEST_ENDPOINT_SCRIPT,
                                         "--key-id",
                                         keyId,
                                         "--secret",
                                         secret,
                                         "--store",
                                         store.string()};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();

        pid_ = ::fork();
        if (pid_ < 0) throw SystemError("fork");
        if (pid_ == 0) {
            // The server must not outlive a test program that crashed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (::dup2(Fd(input.read), STDIN_FILENO) < 0 ||
                ::dup2(Fd(output.write), STDOUT_FILENO) < 0) {
                ::_exit(127);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        toChild_ = std::move(input.write);
        fromChild_ = std::move(output.read);
    }

    ~Child() {
        toChild_.Close();  // the server ends when its standard input closes
        if (!waitForExit(kExitTimeoutMs)) {
            ::kill(pid_, SIGKILL);
            waitForExit(-1);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(Fd(toChild_), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SystemError("write to the server");
            done += static_cast<std::size_t>(n);
        }
    }

    // Waits for the next line of the server's output, at most timeoutMs.
    std::string readLine(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            if (pending_.size() > kMaxLineBytes) {
                throw std::runtime_error("EndpointServer: overlong line from the server");
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error("EndpointServer: no answer from the server in time");
            }
            pollfd fd{Fd(fromChild_), POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) throw SystemError("poll");
            if (ready == 0) continue;
            std::array<char, 512> buffer{};
            const ssize_t n = ::read(Fd(fromChild_), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SystemError("read from the server");
            if (n == 0) throw std::runtime_error("EndpointServer: the server ended unexpectedly");
            pending_.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

  private:
    // True once the child is reaped; timeoutMs < 0 waits without limit.
    bool waitForExit(int timeoutMs) {
        if (reaped_) return true;
        if (timeoutMs >= 0) {
            // A pidfd turns the child's end into an event that poll can wait for.
            const platform::NativeFile pidfd(::syscall(SYS_pidfd_open, pid_, 0));
            if (pidfd) {
                pollfd fd{Fd(pidfd), POLLIN, 0};
                int ready = 0;
                do {
                    ready = ::poll(&fd, 1, timeoutMs);
                } while (ready < 0 && errno == EINTR);
                if (ready <= 0) return false;
            }
        }
        int status = 0;
        pid_t result = 0;
        do {
            result = ::waitpid(pid_, &status, 0);
        } while (result < 0 && errno == EINTR);
        reaped_ = true;
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    platform::NativeFile toChild_;
    platform::NativeFile fromChild_;
    std::string pending_;
};

}  // namespace

struct EndpointProcess::State {
    State(const std::filesystem::path& store, const std::string& keyId, const std::string& secret)
        : child(store, keyId, secret) {}
    Child child;
};

EndpointProcess::EndpointProcess(const std::filesystem::path& store, const std::string& keyId,
                                 const std::string& secret)
    : state_(std::make_unique<State>(store, keyId, secret)) {}

EndpointProcess::~EndpointProcess() = default;

void EndpointProcess::WriteLine(const std::string& line) {
    state_->child.writeLine(line);
}

std::string EndpointProcess::ReadLine(int timeoutMs) {
    return state_->child.readLine(timeoutMs);
}

}  // namespace oss_test

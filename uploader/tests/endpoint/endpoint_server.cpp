#include "uploader/tests/endpoint/endpoint_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "uploader/oss/file_descriptor.h"

namespace oss_test {

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kCommandTimeoutMs = 10000;
constexpr int kExitTimeoutMs = 5000;
// The server's control answers are short; anything longer is a fault.
constexpr std::size_t kMaxLineBytes = 4096;

std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error("EndpointServer: " + what + ": " + std::strerror(errno));
}

using oss::FileDescriptor;

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Pipe MakePipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw SystemError("pipe2");
    return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

std::filesystem::path MakeTemporaryStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "oss-endpoint-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw SystemError("mkdtemp");
    return pattern;
}

}  // namespace

// Owns the node process: its standard input (closing it ends the server) and
// output (PORT and OK lines). Destruction closes the input and reaps the child.
class EndpointServer::Child {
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
            if (::dup2(input.read.get(), STDIN_FILENO) < 0 ||
                ::dup2(output.write.get(), STDOUT_FILENO) < 0) {
                ::_exit(127);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        toChild_ = std::move(input.write);
        fromChild_ = std::move(output.read);
    }

    ~Child() {
        toChild_.close();  // the server ends when its standard input closes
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
            const ssize_t n = ::write(toChild_.get(), text.data() + done, text.size() - done);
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
            pollfd fd{fromChild_.get(), POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) throw SystemError("poll");
            if (ready == 0) continue;
            std::array<char, 512> buffer{};
            const ssize_t n = ::read(fromChild_.get(), buffer.data(), buffer.size());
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
            FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
            if (pidfd.get() >= 0) {
                pollfd fd{pidfd.get(), POLLIN, 0};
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
    FileDescriptor toChild_;
    FileDescriptor fromChild_;
    std::string pending_;
};

EndpointServer::EndpointServer() : EndpointServer(MakeTemporaryStore()) {
    ownsStore_ = true;
}

EndpointServer::EndpointServer(std::filesystem::path store, std::string keyId, std::string secret)
    : store_(std::move(store)) {
    std::filesystem::create_directories(store_);
    child_ = std::make_unique<Child>(store_, keyId, secret);
    const std::string line = child_->readLine(kStartTimeoutMs);
    unsigned long port = 0;
    if (line.rfind("PORT ", 0) == 0) port = std::strtoul(line.c_str() + 5, nullptr, 10);
    if (port == 0 || port > 65535) {
        throw std::runtime_error("EndpointServer: expected PORT <n>, got \"" + line + "\"");
    }
    port_ = static_cast<std::uint16_t>(port);
}

EndpointServer::~EndpointServer() {
    child_.reset();
    if (ownsStore_) {
        std::error_code ignored;
        std::filesystem::remove_all(store_, ignored);
    }
}

std::string EndpointServer::endpoint() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void EndpointServer::command(const std::string& line) {
    child_->writeLine(line);
    const std::string answer = child_->readLine(kCommandTimeoutMs);
    if (answer != "OK") {
        throw std::runtime_error("EndpointServer: command \"" + line + "\" answered \"" + answer +
                                 "\"");
    }
}

std::string EndpointServer::storedObject(const std::string& bucket, const std::string& key) const {
    std::ifstream in(store_ / bucket / key, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> EndpointServer::storedKeys(const std::string& bucket) const {
    std::vector<std::string> keys;
    const std::filesystem::path root = store_ / bucket;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file())
            keys.push_back(it->path().lexically_relative(root).generic_string());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<RequestRecord> EndpointServer::requests() const {
    std::vector<RequestRecord> records;
    std::ifstream in(store_ / "requests.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream text(line);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(text, tree);
        RequestRecord record;
        record.method = tree.get<std::string>("method", "");
        record.url = tree.get<std::string>("url", "");
        record.bucket = tree.get<std::string>("bucket", "");
        record.key = tree.get<std::string>("key", "");
        record.status = tree.get<int>("status", 0);
        record.bytes = tree.get<std::uint64_t>("bytes", 0);
        record.signatureOk = tree.get<bool>("signatureOk", false);
        record.fault = tree.get<std::string>("fault", "");
        if (record.fault == "null") record.fault.clear();
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace oss_test

/*
 * Runs a helper program on POSIX through two pipes: the parent keeps the write end of its stdin
 * and the read end of its stdout. ReadMore feeds pending_ for the shared ReadLine. Wait reaps the
 * child once and keeps its status in status_, which Kill and the destructor check.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 once past and to INT_MAX so that poll can take it.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

}  // namespace

struct ChildProcess::System {
    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workingDirectory)
    : system_(std::make_unique<System>()) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the other pipe ends out of the exec'd program; dup2 gives the copies on 0
    // and 1 descriptors without the flag, so only those survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Exit code 127 marks a failed chdir or exec.
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Closing the parent's copies of the child's ends lets read see end of file once the child
    // closes its stdout.
    close(in[0]);
    close(out[1]);
    system_->pid = pid;
    system_->stdinFd = in[1];
    system_->stdoutFd = out[0];
    // With SIGPIPE ignored, writing to a child that has gone makes write fail and WriteLine return
    // false instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        Kill(SIGKILL);
        Wait(std::chrono::seconds(30));
    }
    if (system_->stdinFd >= 0) close(system_->stdinFd);
    if (system_->stdoutFd >= 0) close(system_->stdoutFd);
}

pid_t ChildProcess::pid() const {
    return system_->pid;
}

ChildProcess::Read ChildProcess::ReadMore(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (system_->stdoutFd < 0) return Read::kEnd;
        pollfd pfd{system_->stdoutFd, POLLIN, 0};
        int r = poll(&pfd, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Read::kTimeout;
        char buf[4096];
        ssize_t n = read(system_->stdoutFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is end of file; the descriptor is closed so that later calls return kEnd at
        // once.
        if (n <= 0) {
            close(system_->stdoutFd);
            system_->stdoutFd = -1;
            return Read::kEnd;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return Read::kData;
    }
}

bool ChildProcess::WriteLine(const std::string& line) {
    if (system_->stdinFd < 0) return false;
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(system_->stdinFd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::CloseStdin() {
    if (system_->stdinFd >= 0) close(system_->stdinFd);
    system_->stdinFd = -1;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const pid_t pid = system_->pid;
    auto deadline = Clock::now() + timeout;
    // A pidfd lets the wait end the moment the child does, without polling.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) close(pidfd);
            // For example, a normal exit(3) yields 3 and a SIGKILL yields 128 + 9 = 137; the
            // result is kept so that later calls return it.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        int left = RemainingMs(deadline);
        if (left == 0) {
            if (pidfd >= 0) close(pidfd);
            return std::nullopt;
        }
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            poll(&pfd, 1, left);
        } else {
            // Without a pidfd the loop checks again every millisecond until the deadline.
            usleep(1000);
        }
    }
}

void ChildProcess::Kill(int signal) {
    if (!status_ && system_->pid > 0) kill(system_->pid, signal);
}

std::chrono::milliseconds ChildProcess::ProcessorTime() const {
    // Fields 14 and 15 of the stat line, after the command in parentheses.
    std::ifstream stat("/proc/" + std::to_string(system_->pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::chrono::milliseconds(0);
    // rfind finds the last ')', since the command itself may contain one; close + 2 starts at the
    // state field, and eleven skips reach utime.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    long long utime = 0, stime = 0;
    for (int i = 0; i < 11; ++i) fields >> skip;
    fields >> utime >> stime;
    // Clock ticks to milliseconds: 250 ticks at 100 ticks per second give 2500 ms.
    return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

std::string ExecutableName(const std::string& name) {
    return name;
}

std::string HelperPath(const std::string& name) {
    char self[PATH_MAX];
    // readlink writes no terminator, hence the byte kept for one; on failure the bare name is
    // returned.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    return dir + "/" + ExecutableName(name);
}

}  // namespace testsupport

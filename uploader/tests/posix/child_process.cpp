/*
 * Runs a program as a child process, captures its standard output and error through two pipes, and
 * reports its exit status. The constructor builds the argument and environment arrays, forks, and
 * in the child redirects both streams, changes directory and execs. The parent keeps the read ends
 * in State. Wait drains both pipes until each reaches end of file, sending SIGKILL once when the
 * limit passes. It then reaps the child and records how it ended. The destructor kills and waits
 * when the child has not been reaped yet.
 */
#include "uploader/tests/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

namespace cindral::testing {

// Held through a pointer by ChildProcess. pid becomes -1 once the child is reaped, and each
// descriptor becomes -1 once closed.
struct ChildProcess::State {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool killed = false;
    ChildResult result;

    // Does one read per poll round on a ready descriptor. End of file or any error other than
    // EINTR closes it and sets owned to -1. An interrupted read leaves it open for the next round.
    static void ReadInto(const pollfd& fd, int& owned, std::string& text) {
        if (owned < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buffer[4096];
        const ssize_t n = read(owned, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(owned);
            owned = -1;
        }
    }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& workingDirectory,
                           const std::vector<std::string>& extraEnvironment)
    : state_(std::make_unique<State>()) {
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. The copies dup2 makes onto the
    // standard streams do not carry the flag, so those stay open across exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    // execve takes char* const[], hence the cast. The strings belong to argv, which outlives the
    // fork.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The extra entries come first: the first of two equal names is the one read.
    std::vector<char*> env;
    for (const std::string& e : extraEnvironment) env.push_back(const_cast<char*>(e.c_str()));
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    env.push_back(nullptr);
    // The path is converted before fork, so the child does not have to allocate.
    const std::string cwd = workingDirectory.string();
    state_->pid = fork();
    if (state_->pid < 0) throw std::runtime_error("fork failed");
    if (state_->pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // Exit code 126 means chdir failed and 127 means execve returned, so a test can tell these
        // apart in exitCode.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    // The parent closes its write ends, so reads see end of file once the child side closes them.
    close(outPipe[1]);
    close(errPipe[1]);
    state_->outFd = outPipe[0];
    state_->errFd = errPipe[0];
}

ChildProcess::~ChildProcess() {
    // pid is positive only while the child is still unreaped.
    if (state_->pid > 0) {
        Kill();
        Wait();
    }
    if (state_->outFd >= 0) close(state_->outFd);
    if (state_->errFd >= 0) close(state_->errFd);
}

void ChildProcess::Kill() {
    kill(state_->pid, SIGKILL);
}

ChildResult ChildProcess::Wait(std::chrono::milliseconds limit) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    while (s.outFd >= 0 || s.errFd >= 0) {
        // The kill is sent once. The loop keeps draining afterwards, since the pipes close only
        // when the child is gone.
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            Kill();
            killed = true;
        }
        // A closed stream's entry has fd -1, which poll ignores, leaving its revents at 0.
        pollfd fds[2] = {{s.outFd, POLLIN, 0}, {s.errFd, POLLIN, 0}};
        // The 100 ms timeout rechecks the deadline even when the child writes nothing.
        if (poll(fds, 2, 100) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        State::ReadInto(fds[0], s.outFd, s.result.out);
        State::ReadInto(fds[1], s.errFd, s.result.err);
    }
    int status = 0;
    while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so the destructor will not kill or wait again.
    s.pid = -1;
    if (WIFEXITED(status)) {
        s.result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // killed is set only for SIGKILL. For any other signal, exitCode and killed keep whatever
        // values they held.
        s.result.killed = WTERMSIG(status) == SIGKILL;
    }
    return s.result;
}

std::filesystem::path TestProgramDirectory() {
    // Reads the running test program's own path through the Linux /proc link and returns its
    // directory.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace cindral::testing

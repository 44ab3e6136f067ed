// Runs the cindral executable as a child process for end-to-end tests: fork and
// exec in a chosen working directory, standard output and error captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace cindral::testing {

struct ChildResult {
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

class ChildProcess {
  public:
    // argv[0] is the program path; runs it in workingDirectory, with this process's
    // environment plus the NAME=value entries of extraEnvironment.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::filesystem::path& workingDirectory,
                 const std::vector<std::string>& extraEnvironment = {}) {
        int outPipe[2];
        int errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The extra entries come first: the first of two equal names is the one read.
        std::vector<char*> env;
        for (const std::string& e : extraEnvironment) env.push_back(const_cast<char*>(e.c_str()));
        for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
        env.push_back(nullptr);
        const std::string cwd = workingDirectory.string();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(outPipe[1], STDOUT_FILENO);
            dup2(errPipe[1], STDERR_FILENO);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (outFd_ >= 0) close(outFd_);
        if (errFd_ >= 0) close(errFd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Kill(int signal) { kill(pid_, signal); }

    // Reads both streams to their end and reaps the child. A child still running
    // after limit is killed, so a run that hangs fails its test instead of holding
    // up the suite.
    ChildResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool killed = false;
        while (outFd_ >= 0 || errFd_ >= 0) {
            if (!killed && std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                killed = true;
            }
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            if (poll(fds, 2, 100) < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("poll failed");
            }
            ReadInto(fds[0], outFd_, result_.out);
            ReadInto(fds[1], errFd_, result_.err);
        }
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (WIFEXITED(status)) {
            result_.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result_.signal = WTERMSIG(status);
        }
        return result_;
    }

  private:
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

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    ChildResult result_;
};

}  // namespace cindral::testing

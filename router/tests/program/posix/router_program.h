// The router program itself in a test: started by the helper brannock_parent
// (in a pid namespace of its own, where it can), which reports its pid and its
// exit code, and the test process as the adopter of orphans among its
// descendants. Linux alone has the namespaces and the subreaper these stand on.
#pragma once

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "router/tests/program/program_fixture.h"

namespace programtest {

// The router program started by the helper brannock_parent, which reports its
// pid and its exit code.
class RouterProgram {
  public:
    explicit RouterProgram(const std::string& directory, std::vector<std::string> options = {})
        : directory_(directory), log_(directory), child_(Parent(directory, std::move(options))) {
        while (auto line = child_.ReadLine(60s)) {
            if (line->rfind("NO-NAMESPACE", 0) == 0) {
                noNamespace_ = true;
                return;
            }
            if (line->rfind("DESKTOP ", 0) == 0) desktop_ = std::stoi(line->substr(8));
            if (line->rfind("STARTED ", 0) == 0) {
                pid_ = std::stoi(line->substr(8));
                return;
            }
        }
    }

    pid_t pid() const { return pid_; }
    pid_t desktopClient() const { return desktop_; }
    pid_t parent() const { return child_.pid(); }
    bool noNamespace() const { return noNamespace_; }
    const LogFile& log() const { return log_; }
    testsupport::ChildProcess& parentProcess() { return child_; }

    // The program's exit code as its parent saw it. Every other line its parent
    // prints meanwhile is the program's own output, which must not exist.
    std::optional<int> Exit(std::chrono::milliseconds timeout = 60s) {
        auto line = ReadUntil(
            child_, timeout, [](const std::string& l) { return StartsWith(l, "EXIT "); },
            [](const std::string& l) { ADD_FAILURE() << "the router program wrote: " << l; });
        if (!line) return std::nullopt;
        return std::stoi(line->substr(5));
    }

  private:
    static testsupport::ChildProcess Parent(const std::string& directory,
                                            std::vector<std::string> options) {
        std::vector<std::string> args{BRANNOCK_PROGRAM, directory};
        args.insert(args.end(), options.begin(), options.end());
        return testsupport::ChildProcess(testsupport::HelperPath("brannock_parent"), args);
    }

    std::string directory_;
    LogFile log_;
    testsupport::ChildProcess child_;
    pid_t pid_ = -1;
    pid_t desktop_ = -1;
    bool noNamespace_ = false;
};

// Makes the test process the adopter of orphans among its descendants, so that
// it can collect the exit code of a program whose parent it killed.
inline void AdoptOrphans() {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// The exit code of an adopted process, or nullopt when it has not ended in time.
inline std::optional<int> WaitForAdopted(pid_t pid, std::chrono::milliseconds timeout) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::nullopt;
    pollfd pfd{pidfd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
    close(pidfd);
    if (ready <= 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace programtest

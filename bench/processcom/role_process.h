// A role process started by the benchmark's driver: its commands go to its
// stdin, its answers come from its stdout one line at a time, its stderr is
// the driver's. It inherits the driver's environment (the object namespace or
// the bus address) and every descriptor not marked close-on-exec (the
// broadcast board).
//
// Stopping is bounded: "exit", then the end of its input, then SIGKILL for a
// process that has not ended by the deadline, so that a role stuck in the
// system under test never holds up the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

class RoleProcess {
  public:
    // Null when the program cannot be started; a program without a slash is
    // looked for on the PATH.
    static std::unique_ptr<RoleProcess> Start(const std::string& program,
                                              const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> strings{program};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int failed =
            posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (failed != 0) {
            close(in[1]);
            close(out[0]);
            return nullptr;
        }
        return std::make_unique<RoleProcess>(Key{}, pid, in[1], out[0]);
    }

  private:
    struct Key {};

  public:
    RoleProcess(Key, pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {}
    ~RoleProcess() { Stop(NowMs() + 10000); }
    RoleProcess(const RoleProcess&) = delete;
    RoleProcess& operator=(const RoleProcess&) = delete;

    pid_t pid() const { return pid_; }

    // For a program that does not take commands (the dbus-daemon): asked to
    // end with this signal instead.
    void EndWithSignal(int signal) { endSignal_ = signal; }

    void Write(const std::string& line) {
        const std::string data = line + "\n";
        if (stdin_ >= 0 && write(stdin_, data.data(), data.size()) < 0) {
            // A role that has gone answers nothing; the read that follows says so.
        }
    }

    std::optional<std::string> ReadLine(int64_t timeoutMs) {
        const int64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const int64_t left = deadline - NowMs();
            pollfd pfd{stdout_, POLLIN, 0};
            if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    // The next line, when it starts with `prefix` (another is shown on stderr).
    std::optional<std::string> Expect(const std::string& prefix, int64_t timeoutMs) {
        auto line = ReadLine(timeoutMs);
        if (!line || line->rfind(prefix, 0) != 0) {
            std::fprintf(stderr, "process %d: %s where %s was due\n", static_cast<int>(pid_),
                         line ? ("\"" + *line + "\"").c_str() : "nothing", prefix.c_str());
            return std::nullopt;
        }
        return line;
    }

    // Asks it to end; from then on Stop waits at most until `deadlineMs`.
    void AskToEnd() {
        if (stdin_ < 0) return;
        if (endSignal_ != 0 && pid_ > 0) kill(pid_, endSignal_);
        Write("exit");
        close(stdin_);
        stdin_ = -1;
    }

    void Stop(int64_t deadlineMs) {
        AskToEnd();
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (NowMs() >= deadlineMs) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            pid_ = -1;
        }
        if (stdout_ >= 0) close(stdout_);
        stdout_ = -1;
    }

    static int64_t NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

  private:
    pid_t pid_;
    int stdin_;
    int stdout_;
    int endSignal_ = 0;
    std::string pending_;
};

// Roles that end together: all are asked at once, so that they wind down side
// by side, and all get one deadline (also when a failed run unwinds).
class RoleGroup {
  public:
    RoleGroup() = default;
    ~RoleGroup() { Stop(kStopMs); }
    RoleGroup(const RoleGroup&) = delete;
    RoleGroup& operator=(const RoleGroup&) = delete;

    // Null when it could not be started.
    RoleProcess* Add(std::unique_ptr<RoleProcess> role) {
        members_.push_back(std::move(role));
        return members_.back().get();
    }
    const std::vector<std::unique_ptr<RoleProcess>>& members() const { return members_; }

    void Stop(int64_t timeoutMs) {
        for (auto& role : members_) {
            if (role) role->AskToEnd();
        }
        const int64_t deadline = RoleProcess::NowMs() + timeoutMs;
        for (auto& role : members_) {
            if (role) role->Stop(deadline);
        }
        members_.clear();
    }

    // Long enough for a client of ours to unregister under load.
    static constexpr int64_t kStopMs = 10000;

  private:
    std::vector<std::unique_ptr<RoleProcess>> members_;
};

}  // namespace bench

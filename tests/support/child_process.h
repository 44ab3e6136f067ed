// A helper program started by a test: fork/exec with its arguments, standard
// output captured line by line, waited for with a time-out, killed (SIGKILL) and
// reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
  public:
    // Starts `program` with `args` (argv[1..]) in `workingDirectory` (empty: the
    // test's own); stdin is a pipe the test can write to, stdout a pipe it can
    // read lines from; stderr is inherited.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& workingDirectory = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Next line of the child's stdout without its '\n'; nullopt on end of file or
    // when `timeout` passes first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Reads lines until one equals `line`; false on time-out or end of file.
    bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
    // Writes `line` and '\n' to the child's stdin.
    bool WriteLine(const std::string& line);
    void CloseStdin();

    // Waits for the child to end; its exit code, 128 + signal when it was killed,
    // or nullopt on time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Kill(int signal = 9);

  private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Path of a helper program built next to the test binary.
std::string HelperPath(const std::string& name);

}  // namespace testsupport

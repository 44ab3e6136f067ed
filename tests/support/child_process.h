// A helper program started by a test: started with its arguments (fork/exec on
// POSIX, CreateProcess on Windows), standard output captured line by line, waited
// for with a time-out, killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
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

    pid_t pid() const;

    // Next line of the child's stdout without its '\n'; nullopt on end of file or
    // when `timeout` passes first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Reads lines until one equals `line`; false on time-out or end of file.
    bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
    // Writes `line` and '\n' to the child's stdin.
    bool WriteLine(const std::string& line);
    void CloseStdin();

    // Waits for the child to end; its exit code, 128 + signal when it was killed,
    // or nullopt on time-out. Once it has ended its id is given back to the system.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // SIGKILL by default; on Windows the process is terminated with the exit code
    // 128 + signal, which is what Wait reports for a killed process on POSIX.
    void Kill(int signal = 9);

    // Processor time (user and system) the child has used so far.
    std::chrono::milliseconds ProcessorTime() const;

  private:
    enum class Read { kData, kTimeout, kEnd };
    // Appends what the child writes next to pending_, waiting at most `timeout`.
    Read ReadMore(std::chrono::milliseconds timeout);

    struct System;  // the system's handles on the child and its pipes
    std::unique_ptr<System> system_;
    std::string pending_;
    std::optional<int> status_;
};

// The file name of the program `name` on this system ("name.exe" on Windows).
std::string ExecutableName(const std::string& name);

// Path of a helper program built next to the test binary.
std::string HelperPath(const std::string& name);

}  // namespace testsupport

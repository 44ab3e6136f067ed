// Runs a program as a child process for end-to-end tests: in a chosen working
// directory, with extra environment entries, its standard output and error
// captured. CMake builds one of posix/child_process.cpp (fork and exec) and
// win32/child_process.cpp (CreateProcess).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cindral::testing {

struct ChildResult {
    int exitCode = -1;    // -1 when it was killed
    bool killed = false;  // by Kill, or by the limit of Wait
    // Read as text: the system's line end (CR LF on Windows) comes as '\n'.
    std::string out;
    std::string err;
};

class ChildProcess {
  public:
    // argv[0] is the program path; runs it in workingDirectory, with this process's
    // environment plus the NAME=value entries of extraEnvironment, which win over
    // entries of the same name.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::filesystem::path& workingDirectory,
                 const std::vector<std::string>& extraEnvironment = {});
    // Kills a child that is still running and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Ends the child at once, as a crash would: it gets no chance to clean up.
    void Kill();

    // Reads both streams to their end and reaps the child. A child still running
    // after limit is killed, so a run that hangs fails its test instead of holding
    // up the suite.
    ChildResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

  private:
    struct State;  // the system's own
    std::unique_ptr<State> state_;
};

// The directory of the running test program, where the programs it starts are
// found whatever its working directory.
std::filesystem::path TestProgramDirectory();

}  // namespace cindral::testing

// EndpointProcess: the running endpoint server (server.js under Node) and the
// two streams of control lines to and from it. CMake builds one of
// posix/endpoint_process.cpp, which starts Node itself, and
// win32/endpoint_process.cpp, which has a broker on the host start it: Node.js
// runs on the Linux side of Wine, where a Windows program cannot start it.
//
// Threads: one thread at a time per object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace oss_test {

class EndpointProcess {
  public:
    // Starts the server with its store directory and the credentials it accepts.
    // Throws std::runtime_error when it cannot.
    EndpointProcess(const std::filesystem::path& store, const std::string& keyId,
                    const std::string& secret);
    // Closes the server's standard input, which ends it, and waits a few seconds
    // for it to go before it is killed.
    ~EndpointProcess();
    EndpointProcess(const EndpointProcess&) = delete;
    EndpointProcess& operator=(const EndpointProcess&) = delete;

    void WriteLine(const std::string& line);
    // The server's next line of output, without its line end. Throws when none
    // comes within timeoutMs or the server has ended.
    std::string ReadLine(int timeoutMs);

  private:
    struct State;  // the system's own
    std::unique_ptr<State> state_;
};

}  // namespace oss_test

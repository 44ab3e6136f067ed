// The endpoint server as the broker's child: the test connects to the broker
// (endpoint_broker.js, which runs the test program and listens beside it), says
// which store and credentials the server gets, and then talks to the server's
// standard input and output through that connection. Closing the connection
// ends the server; the broker closes it once the server has gone.
#include "uploader/tests/endpoint/endpoint_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace oss_test {
namespace {

constexpr const char* kBrokerVariable = "OSS_TEST_ENDPOINT_BROKER";
constexpr int kExitTimeoutMs = 10000;
// The server's control answers are short; anything longer is a fault.
constexpr std::size_t kMaxLineBytes = 4096;

std::runtime_error Failure(const std::string& what) {
    return std::runtime_error("EndpointServer: " + what);
}

std::runtime_error SocketError(const std::string& what) {
    return Failure(what + ": socket error " + std::to_string(::WSAGetLastError()));
}

// Where Node finds the store: the host's own path of it.
std::string HostPath(const std::filesystem::path& path) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr) {
        throw Failure("the endpoint runs under Node.js on the host of Wine; this is no Wine");
    }
    char* name = unixName(std::filesystem::absolute(path).c_str());
    if (name == nullptr) throw Failure("no host path for " + path.string());
    std::string hostPath(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return hostPath;
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            std::array<char, 8> escape{};
            std::snprintf(escape.data(), escape.size(), "\\u%04x", c);
            quoted += escape.data();
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

struct WinsockSession {
    WinsockSession() {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw Failure("WSAStartup failed");
    }
    ~WinsockSession() { ::WSACleanup(); }
};

}  // namespace

struct EndpointProcess::State {
    WinsockSession winsock;
    SOCKET socket = INVALID_SOCKET;
    std::string pending;

    ~State() {
        if (socket != INVALID_SOCKET) ::closesocket(socket);
    }

    void Send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const int n =
                ::send(socket, text.data() + done, static_cast<int>(text.size() - done), 0);
            if (n == SOCKET_ERROR) throw SocketError("send to the broker");
            done += static_cast<std::size_t>(n);
        }
    }

    // Some bytes, or false once the broker has closed the connection; throws when
    // nothing comes within timeoutMs.
    bool Receive(int timeoutMs) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
        if (ready == SOCKET_ERROR) throw SocketError("select");
        if (ready == 0) throw Failure("no answer from the server in time");
        std::array<char, 512> buffer{};
        const int n = ::recv(socket, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n == SOCKET_ERROR) throw SocketError("recv from the broker");
        if (n == 0) return false;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        return true;
    }
};

EndpointProcess::EndpointProcess(const std::filesystem::path& store, const std::string& keyId,
                                 const std::string& secret)
    : state_(std::make_unique<State>()) {
    const char* port = std::getenv(kBrokerVariable);
    if (port == nullptr) {
        throw Failure(std::string(kBrokerVariable) +
                      " is not set: run the test through endpoint_broker.js, as CTest does");
    }
    state_->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (state_->socket == INVALID_SOCKET) throw SocketError("socket");
    sockaddr_in broker{};
    broker.sin_family = AF_INET;
    broker.sin_port = ::htons(static_cast<u_short>(std::atoi(port)));
    broker.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(state_->socket, reinterpret_cast<sockaddr*>(&broker), sizeof broker) ==
        SOCKET_ERROR) {
        throw SocketError("connect to the broker on port " + std::string(port));
    }
    state_->Send("{\"store\":" + JsonString(HostPath(store)) + ",\"keyId\":" + JsonString(keyId) +
                 ",\"secret\":" + JsonString(secret) + "}\n");
}

EndpointProcess::~EndpointProcess() {
    // The server ends when its input does; the broker closes the connection once
    // it has gone, so that nothing writes into the store after this returns.
    ::shutdown(state_->socket, SD_SEND);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
    try {
        while (std::chrono::steady_clock::now() < deadline && state_->Receive(kExitTimeoutMs)) {
            state_->pending.clear();
        }
    } catch (const std::runtime_error&) {
        // Gone or silent: the broker kills what is left when the test program ends.
    }
}

void EndpointProcess::WriteLine(const std::string& line) {
    state_->Send(line + "\n");
}

std::string EndpointProcess::ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto newline = state_->pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = state_->pending.substr(0, newline);
            state_->pending.erase(0, newline + 1);
            return line;
        }
        if (state_->pending.size() > kMaxLineBytes) throw Failure("overlong line from the server");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw Failure("no answer from the server in time");
        if (!state_->Receive(static_cast<int>(left.count()))) {
            throw Failure("the server ended unexpectedly");
        }
    }
}

}  // namespace oss_test

// HttpConnection: the object-storage client's way to the network, one HTTP/1.1
// connection kept between requests, through the system's own HTTP stack:
// libcurl on Linux, WinHTTP on Windows. CMake builds one of
// posix/http_connection.cpp and win32/http_connection.cpp; nothing above this
// header knows which.
//
// A transfer sends one PUT whose body the caller streams, and hands back the
// answer's header lines and body bytes, so that the caller decides what the
// answer means. It ends when the exchange is over, when a callback says so, or
// once the caller's RequestBounds have passed: no wait of its own outlasts what
// the bounds allow, so an endpoint that stalls or drips holds a transfer no
// longer than they say.
//
// Threads: one transfer at a time per connection. The exchange's callbacks run
// one at a time, while Put runs (not necessarily on its thread), never after it
// has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "uploader/oss/request_bounds.h"

namespace oss {

// Once per process, before the first connection is made, and after the last is
// gone.
void InitializeHttp();
void ShutdownHttp();

struct HttpPut {
    std::string url;  // absolute, percent-encoded: sent as it is
    // Sent as they are, beside the Host, Content-Length and User-Agent headers.
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t bodySize = 0;
    long connectTimeoutMs = 0;
};

// The caller's side of a transfer.
class HttpExchange {
  public:
    virtual ~HttpExchange() = default;
    // Copies the body's next bytes into buffer, at most size, and says how many:
    // 0 only at the body's end. Empty when the body cannot be read, which ends
    // the transfer.
    virtual std::optional<std::size_t> ReadBody(char* buffer, std::size_t size) = 0;
    // Starts the body again from its first byte, for a connection that must send
    // it anew. False when it cannot.
    virtual bool RewindBody() = 0;
    // One line of the answer's header block, with its line end: the status line,
    // a header, or the line end alone that ends the block. An interim answer (100
    // Continue) may come as a block of its own before the final one. False ends
    // the transfer.
    virtual bool TakeHeaderLine(std::string_view line) = 0;
    // Bytes of the answer's body, its transfer framing removed. False ends the
    // transfer.
    virtual bool TakeBodyBytes(std::string_view bytes) = 0;
};

struct HttpResult {
    // Empty when the exchange ran to its end, the answer's body whole as framed;
    // otherwise what went wrong, in words for a log line. A transfer that a
    // callback or a bound ended carries an error too.
    std::string error;
    // Body bytes handed to the network.
    std::uint64_t bytesSent = 0;
};

class HttpConnection {
  public:
    // Empty when the system cannot make one.
    static std::unique_ptr<HttpConnection> Open();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    HttpResult Put(const HttpPut& request, HttpExchange& exchange, RequestBounds& bounds);

  private:
    struct State;  // the backend's own
    explicit HttpConnection(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace oss

// The connection on WinHTTP: one session, whose pool keeps the connection
// between requests.
//
// The body goes out on the calling thread, each write bounded by a send time-out
// of what the RequestBounds allow. The answer is read on a thread of its own
// while the caller waits no longer than the bounds allow: WinHTTP's own limit on
// the wait for a header block (the receive-response time-out) is not honoured by
// every implementation of it, and a server that drips its headers must not hold
// the run. A request given up on leaves its reader to end on its own, with the
// handles it holds, once the server stops or a receive waits its time-out out; it
// never reaches the caller again.
#include "uploader/oss/http_connection.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace oss {
namespace {

// The most a single read or write hands over.
constexpr DWORD kChunkBytes = 64 * 1024;

struct InternetHandleCloser {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetHandleCloser>;

std::string ErrorText(DWORD error) {
    char* text = nullptr;
    // WinHTTP's own errors are worded in its module, the rest in the system's.
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        ::GetModuleHandleW(L"winhttp.dll"), error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string words = length > 0 ? std::string(text, length) : "error";
    if (text != nullptr) ::LocalFree(text);
    while (!words.empty() &&
           (words.back() == '\r' || words.back() == '\n' || words.back() == ' ')) {
        words.pop_back();
    }
    return words + " (WinHTTP error " + std::to_string(error) + ")";
}

bool IsTimeOut(DWORD error) {
    // Some implementations pass the socket's own time-out through.
    return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT;
}

std::wstring Widen(std::string_view text) {
    if (text.empty()) return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

// Header text as it came: WinHTTP widened each byte.
std::string Narrow(std::wstring_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) narrow += c <= 0xFF ? static_cast<char>(c) : '?';
    return narrow;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return lower;
}

// The send and receive time-outs of each call to come.
bool SetTimeOuts(HINTERNET request, long connectMs, std::chrono::milliseconds allowance) {
    const int wait = static_cast<int>(std::min<long long>(allowance.count(), INT_MAX));
    const int connect = static_cast<int>(std::clamp<long>(connectMs, 1, INT_MAX));
    DWORD response = static_cast<DWORD>(wait);
    return ::WinHttpSetTimeouts(request, connect, connect, wait, wait) &&
           ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                              sizeof response);
}

// What the caller and the answer's reader share. The reader owns the request's
// handles; the exchange is reached only under the mutex, and never once the
// caller has given up.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    HttpExchange* exchange = nullptr;  // null once the caller has given up
    bool done = false;
    std::uint64_t received = 0;  // bytes of the answer so far, headers and body
    std::string error;
    bool timedOut = false;  // a receive waited its time-out out

    std::shared_ptr<void> session;  // outlives the request's handles
    InternetHandle connection;
    InternetHandle request;

    // Hands something to the exchange while the caller still waits for it.
    template <typename Take>
    bool Deliver(std::size_t bytes, Take take) {
        std::lock_guard lock(mutex);
        if (exchange == nullptr) return false;
        received += bytes;
        changed.notify_all();
        return take(*exchange);
    }
    void Finish(std::string why) {
        std::lock_guard lock(mutex);
        done = true;
        error = std::move(why);
        changed.notify_all();
    }
    void Fail(DWORD systemError) {
        {
            std::lock_guard lock(mutex);
            timedOut = IsTimeOut(systemError);
        }
        Finish(ErrorText(systemError));
    }
};

// The header block, line by line; false, error set, when it ends the transfer.
bool DeliverHeaders(Answer& answer, std::string& error, std::optional<std::uint64_t>& length) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(answer.request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                          WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(answer.request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        error = "cannot read the answer's headers: " + ErrorText(::GetLastError());
        return false;
    }
    raw.resize(size / sizeof(wchar_t));
    const std::string block = Narrow(raw);
    bool chunked = false;
    std::size_t start = 0;
    while (start < block.size()) {
        const std::size_t end = block.find('\n', start);
        const std::string_view line = std::string_view(block).substr(
            start, end == std::string::npos ? std::string::npos : end + 1 - start);
        start = end == std::string::npos ? block.size() : end + 1;
        if (line == "\r\n" || line == "\n") continue;  // the end is handed on below
        const std::string lower = Lower(line);
        if (lower.rfind("content-length:", 0) == 0) {
            length = std::strtoull(lower.c_str() + 15, nullptr, 10);
        } else if (lower.rfind("transfer-encoding:", 0) == 0) {
            chunked = lower.find("chunked") != std::string::npos;
        }
        if (!answer.Deliver(line.size(), [&](HttpExchange& e) { return e.TakeHeaderLine(line); })) {
            error = "the answer's headers were refused";
            return false;
        }
    }
    // WinHTTP takes a block cut short by a closed connection for a whole one, and
    // says nothing of where it ended. An answer that frames its body has told all
    // of itself; one that does not cannot be told from a cut one, and its block
    // is not taken as ended.
    if (!length && !chunked) {
        error = "the answer does not say where it ends";
        return false;
    }
    if (!answer.Deliver(2, [](HttpExchange& e) { return e.TakeHeaderLine("\r\n"); })) {
        error = "the answer's headers were refused";
        return false;
    }
    return true;
}

void ReadAnswer(const std::shared_ptr<Answer>& answer) {
    HINTERNET request = answer->request.get();
    if (!::WinHttpReceiveResponse(request, nullptr)) {
        answer->Fail(::GetLastError());
        return;
    }
    std::string error;
    std::optional<std::uint64_t> length;
    if (!DeliverHeaders(*answer, error, length)) {
        answer->Finish(std::move(error));
        return;
    }
    std::array<char, kChunkBytes> buffer;
    std::uint64_t body = 0;
    for (;;) {
        // Asking first keeps each read to what has come: a read of more waits
        // until it has all of it.
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request, &available)) {
            answer->Fail(::GetLastError());
            return;
        }
        if (available == 0) break;
        DWORD got = 0;
        if (!::WinHttpReadData(request, buffer.data(), std::min<DWORD>(available, kChunkBytes),
                               &got)) {
            answer->Fail(::GetLastError());
            return;
        }
        if (got == 0) break;
        body += got;
        const std::string_view bytes(buffer.data(), got);
        if (!answer->Deliver(got, [&](HttpExchange& e) { return e.TakeBodyBytes(bytes); })) {
            answer->Finish("the answer's body was refused");
            return;
        }
    }
    if (length && body != *length) {
        answer->Finish("the answer's body ended after " + std::to_string(body) + " of " +
                       std::to_string(*length) + " bytes");
        return;
    }
    answer->Finish({});
}

}  // namespace

struct HttpConnection::State {
    std::shared_ptr<void> session;
};

void InitializeHttp() {}

void ShutdownHttp() {}

std::unique_ptr<HttpConnection> HttpConnection::Open() {
    // No proxy: the uploader talks to its endpoint directly, whatever the system names.
    HINTERNET session = ::WinHttpOpen(L"cindral-oss/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) return nullptr;
    auto state = std::make_unique<State>();
    state->session = std::shared_ptr<void>(session, InternetHandleCloser());
    return std::unique_ptr<HttpConnection>(new HttpConnection(std::move(state)));
}

HttpConnection::HttpConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpConnection::~HttpConnection() = default;

HttpResult HttpConnection::Put(const HttpPut& request, HttpExchange& exchange,
                               RequestBounds& bounds) {
    HttpResult result;
    const auto fail = [&](const std::string& what, DWORD error) {
        if (IsTimeOut(error)) bounds.Expired();
        result.error = what + ErrorText(error);
        return result;
    };

    std::wstring url = Widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        return fail("cannot take the address apart: ", ::GetLastError());
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    auto answer = std::make_shared<Answer>();
    answer->session = state_->session;
    answer->connection.reset(::WinHttpConnect(state_->session.get(), host.c_str(), parts.nPort, 0));
    if (!answer->connection) return fail("cannot connect: ", ::GetLastError());
    // The path goes as it is: the key's escapes are the caller's, and "." and ".."
    // in a key are names, not steps to take out.
    answer->request.reset(::WinHttpOpenRequest(
        answer->connection.get(), L"PUT", path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
            (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)));
    HINTERNET handle = answer->request.get();
    if (handle == nullptr) return fail("cannot open the request: ", ::GetLastError());
    // The answer is the caller's to judge: no redirect is followed, no cookie kept
    // and no credentials offered.
    DWORD features =
        WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

    // The length goes as a header of its own, which unlike the call's length
    // parameter is not cut at 4 GiB.
    std::string headers = "Content-Length: " + std::to_string(request.bodySize) + "\r\n";
    for (const auto& [name, value] : request.headers) headers += name + ": " + value + "\r\n";
    const std::wstring wideHeaders = Widen(headers);
    if (!SetTimeOuts(handle, request.connectTimeoutMs, bounds.Allowance())) {
        return fail("cannot set the time-outs: ", ::GetLastError());
    }
    if (!::WinHttpSendRequest(handle, wideHeaders.c_str(), static_cast<DWORD>(-1),
                              WINHTTP_NO_REQUEST_DATA, 0, WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH, 0)) {
        return fail("", ::GetLastError());
    }

    std::array<char, kChunkBytes> buffer;
    for (;;) {
        const std::optional<std::size_t> n = exchange.ReadBody(buffer.data(), buffer.size());
        if (!n) {
            result.error = "the body could not be read";
            return result;
        }
        if (*n == 0) break;
        std::size_t written = 0;
        while (written < *n) {
            if (!bounds.Check()) {
                result.error = "timed out";
                return result;
            }
            SetTimeOuts(handle, request.connectTimeoutMs, bounds.Allowance());
            DWORD took = 0;
            if (!::WinHttpWriteData(handle, buffer.data() + written,
                                    static_cast<DWORD>(*n - written), &took)) {
                return fail("", ::GetLastError());
            }
            written += took;
            result.bytesSent += took;
            bounds.Moved(result.bytesSent, 0);
        }
    }
    bounds.Moved(result.bytesSent, 0);
    if (!bounds.Check()) {
        result.error = "timed out";
        return result;
    }

    // Each receive waits no longer than the whole answer may take from here.
    SetTimeOuts(handle, request.connectTimeoutMs, bounds.Allowance());
    answer->exchange = &exchange;
    std::thread reader(ReadAnswer, answer);
    std::unique_lock lock(answer->mutex);
    std::uint64_t seen = 0;
    for (;;) {
        answer->changed.wait_for(lock, bounds.Allowance(),
                                 [&] { return answer->done || answer->received != seen; });
        seen = answer->received;
        bounds.Moved(result.bytesSent, seen);
        if (answer->done) break;
        if (!bounds.Check()) {
            answer->exchange = nullptr;
            break;
        }
    }
    const bool done = answer->done;
    // The receive time-out is what the bounds allowed: it passing is their passing.
    if (done && answer->timedOut) bounds.Expired();
    result.error = done ? answer->error : "timed out";
    lock.unlock();
    if (done) {
        reader.join();
    } else {
        reader.detach();
    }
    return result;
}

}  // namespace oss

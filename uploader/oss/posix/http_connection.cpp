// The connection on libcurl: one easy handle, whose connection cache keeps the
// connection between requests.
#include "uploader/oss/http_connection.h"

#include <curl/curl.h>

#include <array>
#include <new>

namespace oss {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class HeaderList {
  public:
    void append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        list_.release();
        list_.reset(grown);
    }
    curl_slist* get() const { return list_.get(); }

  private:
    std::unique_ptr<curl_slist, CurlSlistDeleter> list_;
};

// What curl's callbacks reach: the caller's exchange and bounds.
struct Transfer {
    HttpExchange& exchange;
    RequestBounds& bounds;
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
    const std::optional<std::size_t> n =
        static_cast<Transfer*>(user)->exchange.ReadBody(buffer, size * count);
    return n ? *n : CURL_READFUNC_ABORT;
}

// curl rewinds when it has to send the body again on a new connection.
int SeekBody(void* user, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    return static_cast<Transfer*>(user)->exchange.RewindBody() ? CURL_SEEKFUNC_OK
                                                               : CURL_SEEKFUNC_FAIL;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    // Returning less than n ends the transfer.
    return static_cast<Transfer*>(user)->exchange.TakeHeaderLine(std::string_view(data, n)) ? n : 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    return static_cast<Transfer*>(user)->exchange.TakeBodyBytes(std::string_view(data, n)) ? n : 0;
}

// libcurl calls in at least once a second while a transfer waits, which bounds how
// late a request ends.
int OnProgress(void* user, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
               curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
    RequestBounds& bounds = static_cast<Transfer*>(user)->bounds;
    bounds.Moved(static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0)),
                 static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0)));
    return bounds.Check() ? 0 : 1;  // non-zero ends the transfer
}

}  // namespace

struct HttpConnection::State {
    CurlEasy curl;
};

void InitializeHttp() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void ShutdownHttp() {
    curl_global_cleanup();
}

std::unique_ptr<HttpConnection> HttpConnection::Open() {
    CurlEasy curl(curl_easy_init());
    if (!curl) return nullptr;
    return std::unique_ptr<HttpConnection>(
        new HttpConnection(std::make_unique<State>(State{std::move(curl)})));
}

HttpConnection::HttpConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpConnection::~HttpConnection() = default;

HttpResult HttpConnection::Put(const HttpPut& request, HttpExchange& exchange,
                               RequestBounds& bounds) {
    CURL* curl = state_->curl.get();
    Transfer transfer{exchange, bounds};
    std::array<char, CURL_ERROR_SIZE> curlError{};
    HeaderList headers;
    for (const auto& [name, value] : request.headers) headers.append(name + ": " + value);

    curl_easy_reset(curl);  // keeps the live connection
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keys may hold "." and ".." segments; they are names, not paths to normalise.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // The uploader talks to its endpoint directly, whatever proxy the environment names.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError.data());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "cindral-oss/1.0");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(curl);
    curl_off_t uploaded = -1;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // The handle stays for the next request; it must not point at this call's locals.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    HttpResult result;
    result.bytesSent = static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
    if (code != CURLE_OK) {
        result.error = curl_easy_strerror(code);
        if (curlError[0] != '\0') result.error += std::string(" (") + curlError.data() + ")";
    }
    return result;
}

}  // namespace oss

#include "uploader/oss/oss_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "uploader/oss/connection_pool.h"
#include "uploader/oss/crc64.h"
#include "uploader/oss/http_date.h"
#include "uploader/oss/object_url.h"
#include "uploader/oss/signature.h"

namespace oss {

namespace {

constexpr const char* kContentType = "application/octet-stream";
// A service's answer is untrusted: these bound what is kept of it.
constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxKeptBodyBytes = 8 * 1024;
constexpr std::size_t kMaxKeptHeaderValue = 256;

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

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The request body: the file read straight into curl's buffer, so memory does not
// grow with the dump, and the CRC of exactly the bytes that went out.
struct Body {
    std::FILE* file = nullptr;
    std::uint64_t crc = 0;
    std::uint64_t sent = 0;
    bool readError = false;
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = std::fread(buffer, 1, size * count, body->file);
    if (n == 0 && std::ferror(body->file)) {
        body->readError = true;
        return CURL_READFUNC_ABORT;
    }
    body->crc = Crc64Update(body->crc, buffer, n);
    body->sent += n;
    return n;
}

// curl rewinds when it has to send the body again on a new connection.
int SeekBody(void* user, curl_off_t offset, int origin) {
    auto* body = static_cast<Body*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (std::fseek(body->file, 0, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    body->crc = 0;
    body->sent = 0;
    std::vector<char> buffer(64 * 1024);
    auto left = static_cast<std::uint64_t>(offset);
    while (left > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        if (std::fread(buffer.data(), 1, chunk, body->file) != chunk) return CURL_SEEKFUNC_FAIL;
        body->crc = Crc64Update(body->crc, buffer.data(), chunk);
        body->sent += chunk;
        left -= chunk;
    }
    return CURL_SEEKFUNC_OK;
}

struct Response {
    std::size_t headerBytes = 0;
    bool headersTooLarge = false;
    std::optional<std::uint64_t> crc64;
    bool crc64Malformed = false;
    std::string etag;
    std::string requestId;
    std::string body;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
               };
               return lower(x) == lower(y);
           });
}

std::string_view TrimHeaderValue(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(" \t\r\n");
    return value.substr(first, last - first + 1);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    const std::size_t n = size * count;
    response->headerBytes += n;
    if (response->headerBytes > kMaxResponseHeaderBytes) {
        response->headersTooLarge = true;
        return 0;  // ends the transfer
    }
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: what came before was an interim answer (100 Continue).
        const std::size_t seen = response->headerBytes;
        *response = Response{};
        response->headerBytes = seen;
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimHeaderValue(line.substr(colon + 1));
    if (EqualsNoCase(name, "x-oss-hash-crc64ecma")) {
        std::uint64_t crc = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), crc);
        if (error == std::errc() && end == value.data() + value.size() && !value.empty()) {
            response->crc64 = crc;
        } else {
            response->crc64Malformed = true;
        }
    } else if (EqualsNoCase(name, "etag")) {
        response->etag = std::string(value.substr(0, kMaxKeptHeaderValue));
    } else if (EqualsNoCase(name, "x-oss-request-id")) {
        response->requestId = std::string(value.substr(0, kMaxKeptHeaderValue));
    }
    return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    const std::size_t n = size * count;
    const std::size_t room = kMaxKeptBodyBytes - std::min(kMaxKeptBodyBytes, response->body.size());
    response->body.append(data, std::min(n, room));
    return n;
}

// Printable ASCII only: the text comes from the network and ends up in a console.
std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

std::string XmlElement(std::string_view xml, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const auto begin = xml.find(open);
    if (begin == std::string_view::npos) return {};
    const auto end = xml.find(close, begin + open.size());
    if (end == std::string_view::npos) return {};
    return Printable(xml.substr(begin + open.size(), end - begin - open.size()));
}

// The request time-out counts from the last byte that moved, in either
// direction: a service that has stopped answering is given up on, while a large
// dump on a slow link may take as long as it keeps moving. libcurl looks in at
// least once a second while a transfer waits, which bounds how late it ends.
struct Progress {
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
    curl_off_t moved = 0;
    bool timedOut = false;
};

int OnProgress(void* user, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
               curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
    auto* progress = static_cast<Progress*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (downloaded + uploaded != progress->moved) {
        progress->moved = downloaded + uploaded;
        progress->lastMove = now;
        return 0;
    }
    if (now - progress->lastMove >= progress->limit) {
        progress->timedOut = true;
        return 1;  // ends the transfer
    }
    return 0;
}

struct Attempt {
    bool success = false;
    bool retryable = false;
    long httpStatus = 0;
    std::string etag;
    std::string error;
};

}  // namespace

void InitializeSdk() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void ShutdownSdk() {
    curl_global_cleanup();
}

PutObjectOutcome PutObjectOutcome::Success(long httpStatus, std::string etag, unsigned attempts) {
    PutObjectOutcome outcome;
    outcome.success_ = true;
    outcome.httpStatus_ = httpStatus;
    outcome.etag_ = std::move(etag);
    outcome.attempts_ = attempts;
    return outcome;
}

PutObjectOutcome PutObjectOutcome::Failure(long httpStatus, std::string errorMessage,
                                           unsigned attempts) {
    PutObjectOutcome outcome;
    outcome.httpStatus_ = httpStatus;
    outcome.errorMessage_ = std::move(errorMessage);
    outcome.attempts_ = attempts;
    return outcome;
}

OssClient::OssClient(std::string endpoint, std::string accessKeyId, std::string accessKeySecret,
                     ClientConfiguration conf)
    : endpoint_(std::move(endpoint)),
      accessKeyId_(std::move(accessKeyId)),
      accessKeySecret_(std::move(accessKeySecret)),
      conf_(std::move(conf)),
      pool_(std::make_unique<ConnectionPool>(conf_.maxConnections)) {}

OssClient::~OssClient() = default;

namespace {

Attempt SendOnce(CURL* curl, const std::string& url, const std::string& authorization,
                 const std::string& date, std::FILE* file, std::uint64_t size,
                 const ClientConfiguration& conf) {
    Attempt attempt;
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        attempt.error = "cannot rewind the local file";
        return attempt;
    }
    Body body;
    body.file = file;
    Response response;
    Progress progress{std::chrono::milliseconds(conf.requestTimeoutMs)};
    std::array<char, CURL_ERROR_SIZE> curlError{};

    HeaderList headers;
    headers.append("Date: " + date);
    headers.append(std::string("Content-Type: ") + kContentType);
    headers.append("Authorization: " + authorization);

    curl_easy_reset(curl);  // keeps the live connection
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keys may hold "." and ".." segments; they are names, not paths to normalise.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // The uploader talks to its endpoint directly, whatever proxy the environment names.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, conf.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError.data());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "cindral-oss/1.0");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &body);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle goes back to the pool; it must not point at this call's locals.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // An interim answer (100 Continue) before a time-out is no answer.
    attempt.httpStatus = status >= 200 ? status : 0;

    if (body.readError) {
        attempt.error = "cannot read the local file";
        return attempt;
    }
    if (response.headersTooLarge) {
        attempt.error = "the answer's headers are larger than " +
                        std::to_string(kMaxResponseHeaderBytes) + " bytes";
        return attempt;
    }
    if (progress.timedOut) {
        attempt.retryable = true;
        attempt.error = "network error: timed out, nothing moved for " +
                        std::to_string(conf.requestTimeoutMs) + " ms";
        return attempt;
    }
    if (result != CURLE_OK) {
        attempt.retryable = true;
        attempt.error = std::string("network error: ") + curl_easy_strerror(result);
        if (curlError[0] != '\0') attempt.error += std::string(" (") + curlError.data() + ")";
        return attempt;
    }
    if (status >= 200 && status < 300) {
        if (response.crc64Malformed) {
            attempt.retryable = true;
            attempt.error =
                "HTTP " + std::to_string(status) + " with a malformed x-oss-hash-crc64ecma header";
            return attempt;
        }
        if (response.crc64 && *response.crc64 != body.crc) {
            // The object stored is not what was sent: corrupted on the way, worth another try.
            attempt.retryable = true;
            attempt.error = "CRC-64 mismatch: sent " + std::to_string(body.crc) +
                            ", the service computed " + std::to_string(*response.crc64);
            return attempt;
        }
        attempt.success = true;
        attempt.etag = std::move(response.etag);
        return attempt;
    }
    attempt.retryable = status >= 500 && status < 600;
    attempt.error = "HTTP " + std::to_string(status);
    const std::string code = XmlElement(response.body, "Code");
    const std::string message = XmlElement(response.body, "Message");
    if (!code.empty()) attempt.error += " " + code;
    if (!message.empty()) attempt.error += ": " + message;
    if (!response.requestId.empty()) {
        attempt.error += " (request id " + Printable(response.requestId) + ")";
    }
    return attempt;
}

}  // namespace

PutObjectOutcome OssClient::PutObject(const std::string& bucket, const std::string& key,
                                      const std::string& localFilePath) const {
    const std::string what = "PutObject " + bucket + "/" + key + ": ";

    std::error_code ec;
    // Opening a FIFO or a terminal would wait for a writer forever, and a directory
    // has no bytes to send.
    const auto status = std::filesystem::status(localFilePath, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return PutObjectOutcome::Failure(
            0, what + "local file '" + localFilePath + "' is not a regular file", 0);
    }
    File file(std::fopen(localFilePath.c_str(), "rb"));
    if (!file) {
        const int error = errno;
        return PutObjectOutcome::Failure(
            0, what + "cannot open local file '" + localFilePath + "': " + std::strerror(error), 0);
    }
    std::uint64_t size = 0;
    {
        const auto fileSize = std::filesystem::file_size(localFilePath, ec);
        if (ec) {
            return PutObjectOutcome::Failure(
                0,
                what + "cannot get the size of local file '" + localFilePath + "': " + ec.message(),
                0);
        }
        size = fileSize;
    }

    const std::string url = ObjectUrl(endpoint_, bucket, key, conf_.scheme);
    const std::string resource = CanonicalResource(bucket, key);

    ConnectionPool::Lease lease = pool_->acquire();
    if (lease.get() == nullptr) {
        return PutObjectOutcome::Failure(0, what + "cannot create a transfer handle", 0);
    }

    Attempt last;
    unsigned attempts = 0;
    for (unsigned retry = 0; retry <= conf_.maxRetries; ++retry) {
        if (retry > 0) {
            // The n-th retry, n counted from 0, waits retryScaleMs * 2^n.
            const unsigned shift = std::min(retry - 1, 20u);
            std::this_thread::sleep_for(std::chrono::milliseconds(conf_.retryScaleMs << shift));
        }
        // Each request is dated, and so signed, afresh.
        const std::string date = FormatRfc1123(std::chrono::system_clock::now());
        const std::string authorization =
            AuthorizationHeader(accessKeyId_, accessKeySecret_,
                                StringToSign("PUT", "", kContentType, date, {}, resource));
        last = SendOnce(lease.get(), url, authorization, date, file.get(), size, conf_);
        ++attempts;
        if (last.success) {
            return PutObjectOutcome::Success(last.httpStatus, std::move(last.etag), attempts);
        }
        if (!last.retryable) break;
    }
    return PutObjectOutcome::Failure(last.httpStatus,
                                     what + last.error + " (after " + std::to_string(attempts) +
                                         (attempts == 1 ? " attempt)" : " attempts)"),
                                     attempts);
}

}  // namespace oss

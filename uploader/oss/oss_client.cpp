#include "uploader/oss/oss_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "uploader/oss/connection_pool.h"
#include "uploader/oss/crc64.h"
#include "uploader/oss/file_descriptor.h"
#include "uploader/oss/http_date.h"
#include "uploader/oss/object_url.h"
#include "uploader/oss/signature.h"

namespace oss {

namespace {

constexpr const char* kContentType = "application/octet-stream";
// A service's answer is untrusted: these bound what is read and kept of it. The
// answer to a PutObject has an empty body when the object is stored and an error
// document of well under 1 KiB when it is not; 64 KiB leaves room for a proxy's
// error page, and whatever goes on beyond it is no answer to this request.
constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxResponseBodyBytes = 64 * 1024;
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

// Reads up to size bytes at offset; fewer only at the end of the file. -1 on error.
ssize_t ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    ssize_t n = 0;
    do {
        n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

// The request body: the file read straight into curl's buffer, so memory does not
// grow with the dump, and the CRC of the bytes handed over, which is the file's
// once all of them have been.
struct Body {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t crc = 0;
    int readError = 0;  // errno of a failed read
    bool shrank = false;
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size * count, body->size - body->offset));
    if (want == 0) return 0;
    const ssize_t n = ReadAt(body->fd, buffer, want, body->offset);
    if (n <= 0) {
        // Ending early would leave the service waiting for bytes that never come.
        if (n < 0) {
            body->readError = errno;
        } else {
            body->shrank = true;
        }
        return CURL_READFUNC_ABORT;
    }
    const auto got = static_cast<std::size_t>(n);
    body->crc = Crc64Update(body->crc, buffer, got);
    body->offset += got;
    return got;
}

// curl rewinds when it has to send the body again on a new connection.
int SeekBody(void* user, curl_off_t offset, int origin) {
    auto* body = static_cast<Body*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > body->size) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    body->crc = 0;
    body->offset = 0;
    std::vector<char> buffer(64 * 1024);
    while (body->offset < static_cast<std::uint64_t>(offset)) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(offset) - body->offset, buffer.size()));
        const ssize_t n = ReadAt(body->fd, buffer.data(), chunk, body->offset);
        if (n <= 0) return CURL_SEEKFUNC_FAIL;
        body->crc = Crc64Update(body->crc, buffer.data(), static_cast<std::size_t>(n));
        body->offset += static_cast<std::uint64_t>(n);
    }
    return CURL_SEEKFUNC_OK;
}

struct Response {
    std::size_t headerBytes = 0;
    bool headersTooLarge = false;
    long status = 0;
    // The blank line after a final (not 1xx) status line came: the header block is whole.
    bool headersComplete = false;
    std::size_t bodyBytes = 0;
    bool bodyTooLarge = false;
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
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            std::from_chars(line.data() + space + 1, line.data() + line.size(), response->status);
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        response->headersComplete = response->status >= 200;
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
    response->bodyBytes += n;
    if (response->bodyBytes > kMaxResponseBodyBytes) {
        response->bodyTooLarge = true;
        return 0;  // ends the transfer
    }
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

// How long one request may last in all: the time-out, plus the file at the
// slowest rate we wait for; saturated, so that no size overflows it.
std::chrono::milliseconds RequestLimit(const ClientConfiguration& conf, std::uint64_t size) {
    const std::uint64_t rate = std::max<std::uint64_t>(conf.minimumBytesPerSecond, 1);
    constexpr std::uint64_t kMaxMs = std::uint64_t{1} << 50;  // some 35,000 years
    const std::uint64_t seconds = size / rate;
    const std::uint64_t forFile =
        seconds >= kMaxMs / 1000 ? kMaxMs : seconds * 1000 + size % rate * 1000 / rate;
    const auto base = static_cast<std::uint64_t>(std::max(conf.requestTimeoutMs, 0L));
    return std::chrono::milliseconds(std::min(kMaxMs, base + forFile));
}

// The three bounds on a request (see ClientConfiguration::requestTimeoutMs). libcurl
// looks in at least once a second while a transfer waits, which bounds how late a
// request ends.
struct Progress {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds stallLimit{};
    std::chrono::milliseconds answerLimit{};
    std::uint64_t size = 0;
    Clock::time_point deadline;
    Clock::time_point lastMove = Clock::now();
    std::optional<Clock::time_point> allSent;
    curl_off_t moved = 0;
    std::string timedOut;  // why, once a bound was passed
};

int OnProgress(void* user, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
               curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
    auto* progress = static_cast<Progress*>(user);
    const auto now = Progress::Clock::now();
    if (!progress->allSent && uploaded >= 0 &&
        static_cast<std::uint64_t>(uploaded) >= progress->size) {
        progress->allSent = now;
    }
    if (downloaded + uploaded != progress->moved) {
        progress->moved = downloaded + uploaded;
        progress->lastMove = now;
    }
    const auto ms = [](std::chrono::milliseconds limit) {
        return std::to_string(limit.count()) + " ms";
    };
    if (now - progress->lastMove >= progress->stallLimit) {
        progress->timedOut = "nothing moved for " + ms(progress->stallLimit);
    } else if (progress->allSent && now - *progress->allSent >= progress->answerLimit) {
        progress->timedOut =
            "no whole answer within " + ms(progress->answerLimit) + " of the file's last byte";
    } else if (now >= progress->deadline) {
        progress->timedOut = "the request lasted its limit for this file";
    }
    return progress->timedOut.empty() ? 0 : 1;  // non-zero ends the transfer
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
                 const std::string& date, int file, std::uint64_t size,
                 const ClientConfiguration& conf) {
    Attempt attempt;
    Body body;
    body.fd = file;
    body.size = size;
    Response response;
    const std::chrono::milliseconds limit = RequestLimit(conf, size);
    Progress progress;
    progress.stallLimit = std::chrono::milliseconds(conf.requestTimeoutMs);
    progress.answerLimit = progress.stallLimit;
    progress.size = size;
    progress.deadline = Progress::Clock::now() + limit;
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
    curl_off_t uploaded = -1;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // The handle goes back to the pool; it must not point at this call's locals.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // An interim answer (100 Continue) before a time-out is no answer.
    attempt.httpStatus = status >= 200 ? status : 0;

    if (body.readError != 0) {
        attempt.error = std::string("cannot read the local file: ") + std::strerror(body.readError);
        return attempt;
    }
    if (body.shrank) {
        attempt.error = "the local file ended before its " + std::to_string(size) + " bytes";
        return attempt;
    }
    if (response.headersTooLarge) {
        attempt.error = "the answer's headers are larger than " +
                        std::to_string(kMaxResponseHeaderBytes) + " bytes";
        return attempt;
    }
    // From here on every failure is the network's or the service's: worth another try.
    attempt.retryable = true;
    if (response.bodyTooLarge) {
        attempt.error =
            "the answer's body is larger than " + std::to_string(kMaxResponseBodyBytes) + " bytes";
        return attempt;
    }
    if (!progress.timedOut.empty()) {
        attempt.error = "network error: timed out, " + progress.timedOut + " (limit " +
                        std::to_string(limit.count()) + " ms for " + std::to_string(size) +
                        " bytes)";
        return attempt;
    }
    if (result != CURLE_OK) {
        attempt.error = std::string("network error: ") + curl_easy_strerror(result);
        if (curlError[0] != '\0') attempt.error += std::string(" (") + curlError.data() + ")";
        return attempt;
    }
    if (!response.headersComplete) {
        attempt.error = "the answer ended before its headers did";
        return attempt;
    }
    if (status >= 200 && status < 300) {
        if (uploaded < 0 || static_cast<std::uint64_t>(uploaded) != size || body.offset != size) {
            // The service answered before it had the object: nothing says it is stored.
            attempt.error = "HTTP " + std::to_string(status) + " after " +
                            std::to_string(std::max<curl_off_t>(uploaded, 0)) + " of " +
                            std::to_string(size) + " bytes were sent";
            return attempt;
        }
        if (response.crc64Malformed || !response.crc64) {
            attempt.error = "HTTP " + std::to_string(status) +
                            (response.crc64Malformed ? " with a malformed" : " without an") +
                            " x-oss-hash-crc64ecma header";
            return attempt;
        }
        if (*response.crc64 != body.crc) {
            // The object stored is not the file: corrupted on the way.
            attempt.error = "CRC-64 mismatch: the file has " + std::to_string(body.crc) +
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
    // Without blocking: opening a FIFO would wait for a writer forever.
    const FileDescriptor file(::open(localFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        const int error = errno;
        return PutObjectOutcome::Failure(0,
                                         "PutObject " + bucket + "/" + key +
                                             ": cannot open local file '" + localFilePath +
                                             "': " + std::strerror(error),
                                         0);
    }
    PutObjectOutcome outcome = PutObject(bucket, key, file.get());
    if (!outcome.isSuccess() && outcome.attempts() == 0) {
        // Name the file, which the descriptor's outcome cannot.
        return PutObjectOutcome::Failure(outcome.httpStatus(),
                                         outcome.errorMessage() + " ('" + localFilePath + "')", 0);
    }
    return outcome;
}

PutObjectOutcome OssClient::PutObject(const std::string& bucket, const std::string& key,
                                      int localFile) const {
    const std::string what = "PutObject " + bucket + "/" + key + ": ";

    struct stat info {};
    if (::fstat(localFile, &info) != 0) {
        const int error = errno;
        return PutObjectOutcome::Failure(
            0, what + "cannot examine the local file: " + std::strerror(error), 0);
    }
    // A FIFO or a terminal would hold the upload until a writer came, and a
    // directory has no bytes to send.
    if (!S_ISREG(info.st_mode)) {
        return PutObjectOutcome::Failure(0, what + "the local file is not a regular file", 0);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);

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
        last = SendOnce(lease.get(), url, authorization, date, localFile, size, conf_);
        ++attempts;
        if (last.success) {
            return PutObjectOutcome::Success(last.httpStatus, std::move(last.etag), attempts);
        }
        if (!last.retryable) break;
        // Never reuse the connection of a failed request: what is left on it of a
        // spoiled answer would be read as the next one.
        if (!lease.Renew()) {
            last.error += "; cannot create a transfer handle for a retry";
            break;
        }
    }
    return PutObjectOutcome::Failure(last.httpStatus,
                                     what + last.error + " (after " + std::to_string(attempts) +
                                         (attempts == 1 ? " attempt)" : " attempts)"),
                                     attempts);
}

}  // namespace oss

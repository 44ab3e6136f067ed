#include "uploader/oss/oss_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "uploader/oss/connection_pool.h"
#include "uploader/oss/crc64.h"
#include "uploader/oss/http_connection.h"
#include "uploader/oss/http_date.h"
#include "uploader/oss/object_url.h"
#include "uploader/oss/request_bounds.h"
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

// The request body: the file read straight into the connection's buffer, so
// memory does not grow with the dump, and the CRC of the bytes handed over, which
// is the file's once all of them have been.
struct Body {
    const platform::RegularFile* file = nullptr;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t crc = 0;
    std::error_code readError;
    bool shrank = false;

    std::optional<std::size_t> Read(char* buffer, std::size_t room) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, size - offset));
        if (want == 0) return 0;
        const std::size_t got = file->ReadAt(buffer, want, offset, readError);
        if (got == 0) {
            // Ending early would leave the service waiting for bytes that never come.
            if (!readError) shrank = true;
            return std::nullopt;
        }
        crc = Crc64Update(crc, buffer, got);
        offset += got;
        return got;
    }

    bool Rewind() {
        crc = 0;
        offset = 0;
        return true;
    }
};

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

    bool TakeHeaderLine(std::string_view line);
    bool TakeBodyBytes(std::string_view bytes);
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

bool Response::TakeHeaderLine(std::string_view line) {
    headerBytes += line.size();
    if (headerBytes > kMaxResponseHeaderBytes) {
        headersTooLarge = true;
        return false;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: what came before was an interim answer (100 Continue).
        const std::size_t seen = headerBytes;
        *this = Response{};
        headerBytes = seen;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        }
        return true;
    }
    if (line == "\r\n" || line == "\n") {
        headersComplete = status >= 200;
        return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimHeaderValue(line.substr(colon + 1));
    if (EqualsNoCase(name, "x-oss-hash-crc64ecma")) {
        std::uint64_t crc = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), crc);
        if (error == std::errc() && end == value.data() + value.size() && !value.empty()) {
            crc64 = crc;
        } else {
            crc64Malformed = true;
        }
    } else if (EqualsNoCase(name, "etag")) {
        etag = std::string(value.substr(0, kMaxKeptHeaderValue));
    } else if (EqualsNoCase(name, "x-oss-request-id")) {
        requestId = std::string(value.substr(0, kMaxKeptHeaderValue));
    }
    return true;
}

bool Response::TakeBodyBytes(std::string_view bytes) {
    bodyBytes += bytes.size();
    if (bodyBytes > kMaxResponseBodyBytes) {
        bodyTooLarge = true;
        return false;
    }
    const std::size_t room = kMaxKeptBodyBytes - std::min(kMaxKeptBodyBytes, body.size());
    body.append(bytes.substr(0, room));
    return true;
}

// What a connection sees of one request: the body it sends, the answer it takes.
class Exchange : public HttpExchange {
  public:
    Exchange(Body& body, Response& response) : body_(body), response_(response) {}
    std::optional<std::size_t> ReadBody(char* buffer, std::size_t size) override {
        return body_.Read(buffer, size);
    }
    bool RewindBody() override { return body_.Rewind(); }
    bool TakeHeaderLine(std::string_view line) override { return response_.TakeHeaderLine(line); }
    bool TakeBodyBytes(std::string_view bytes) override { return response_.TakeBodyBytes(bytes); }

  private:
    Body& body_;
    Response& response_;
};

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

struct Attempt {
    bool success = false;
    bool retryable = false;
    long httpStatus = 0;
    std::string etag;
    std::string error;
};

}  // namespace

void InitializeSdk() {
    InitializeHttp();
}

void ShutdownSdk() {
    ShutdownHttp();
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

Attempt SendOnce(HttpConnection& connection, const std::string& url,
                 const std::string& authorization, const std::string& date,
                 const platform::RegularFile& file, const ClientConfiguration& conf) {
    Attempt attempt;
    const std::uint64_t size = file.size();
    Body body;
    body.file = &file;
    body.size = size;
    Response response;
    Exchange exchange(body, response);
    const std::chrono::milliseconds timeout(conf.requestTimeoutMs);
    RequestBounds bounds(timeout, timeout, RequestLimit(conf, size), size);

    HttpPut request;
    request.url = url;
    request.headers = {
        {"Date", date}, {"Content-Type", kContentType}, {"Authorization", authorization}};
    request.bodySize = size;
    request.connectTimeoutMs = conf.connectTimeoutMs;
    const HttpResult result = connection.Put(request, exchange, bounds);
    // An interim answer (100 Continue) before a time-out is no answer.
    const long status = response.status;
    attempt.httpStatus = status >= 200 ? status : 0;

    if (body.readError) {
        attempt.error = "cannot read the local file: " + body.readError.message();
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
    if (!bounds.timedOut().empty()) {
        attempt.error = "network error: timed out, " + bounds.timedOut() + " (limit " +
                        std::to_string(bounds.wholeLimit().count()) + " ms for " +
                        std::to_string(size) + " bytes)";
        return attempt;
    }
    if (!result.error.empty()) {
        attempt.error = "network error: " + result.error;
        return attempt;
    }
    if (!response.headersComplete) {
        attempt.error = "the answer ended before its headers did";
        return attempt;
    }
    if (status >= 200 && status < 300) {
        if (result.bytesSent != size || body.offset != size) {
            // The service answered before it had the object: nothing says it is stored.
            attempt.error = "HTTP " + std::to_string(status) + " after " +
                            std::to_string(result.bytesSent) + " of " + std::to_string(size) +
                            " bytes were sent";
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
    std::string why;
    const std::optional<platform::RegularFile> file =
        platform::RegularFile::Open(localFilePath, why);
    if (!file) {
        return PutObjectOutcome::Failure(0,
                                         "PutObject " + bucket + "/" + key +
                                             ": cannot open local file '" + localFilePath +
                                             "': " + why,
                                         0);
    }
    return PutObject(bucket, key, *file);
}

PutObjectOutcome OssClient::PutObject(const std::string& bucket, const std::string& key,
                                      const platform::RegularFile& localFile) const {
    const std::string what = "PutObject " + bucket + "/" + key + ": ";
    const std::string url = ObjectUrl(endpoint_, bucket, key, conf_.scheme);
    const std::string resource = CanonicalResource(bucket, key);

    ConnectionPool::Lease lease = pool_->acquire();
    if (lease.get() == nullptr) {
        return PutObjectOutcome::Failure(0, what + "cannot open a connection", 0);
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
        last = SendOnce(*lease.get(), url, authorization, date, localFile, conf_);
        ++attempts;
        if (last.success) {
            return PutObjectOutcome::Success(last.httpStatus, std::move(last.etag), attempts);
        }
        if (!last.retryable) break;
        // Never reuse the connection of a failed request: what is left on it of a
        // spoiled answer would be read as the next one.
        if (!lease.Renew()) {
            last.error += "; cannot open a connection for a retry";
            break;
        }
    }
    return PutObjectOutcome::Failure(last.httpStatus,
                                     what + last.error + " (after " + std::to_string(attempts) +
                                         (attempts == 1 ? " attempt)" : " attempts)"),
                                     attempts);
}

}  // namespace oss

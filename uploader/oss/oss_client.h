// Cindral's object-storage client: uploads one local file as one OSS object.
//
// It offers the small part of the OSS C++ client library that the uploader
// uses (global set-up, client configuration, client, PutObject and its
// outcome) under the same names, so that this folder can be replaced by the
// library where that is installed.
//
// An upload counts as stored only when every byte of the file went out, the
// answer came whole (its header block ended, its body as framed), and it carries
// the service's CRC-64 of the object, equal to the file's. Anything else is a
// failed request, retried like a network error.
//
// Threads: an OssClient may be shared between threads; PutObject is const and
// takes a connection from a pool of at most maxConnections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/regular_file.h"

namespace oss {

class ConnectionPool;

// The regional endpoint that the uploader uses unless told otherwise.
inline constexpr const char* kDefaultEndpoint = "oss-cn-hangzhou.aliyuncs.com";

// Once per process, before the first client is made (the HTTP stack's set-up).
void InitializeSdk();
// Once per process, after the last client is gone.
void ShutdownSdk();

// The library's defaults; the uploader changes nothing.
struct ClientConfiguration {
    std::string scheme = "http";
    unsigned maxConnections = 16;
    // A request ends as failed once no byte has moved for this long, once its whole
    // answer has not come within this long of the file's last byte going out, and
    // once it has lasted this long plus the time the file takes at
    // minimumBytesPerSecond: bytes that trickle either way keep no request alive
    // for ever.
    long requestTimeoutMs = 10000;
    // 32 KiB/s (256 kbit/s) is a quarter of the slowest uplink a desktop is likely to
    // have: a dump on a poor line still gets through, an endpoint that drips its
    // answer does not hold the run (a 1 MiB dump: at most 10 s + 32 s a request).
    std::uint64_t minimumBytesPerSecond = 32 * 1024;
    long connectTimeoutMs = 5000;
    // Retries inside one PutObject of a network error, a 5xx answer, or an answer
    // that does not show the object stored (see above).
    unsigned maxRetries = 3;
    // The n-th retry (counted from 0) waits retryScaleMs * 2^n.
    long retryScaleMs = 300;
};

class PutObjectOutcome {
  public:
    PutObjectOutcome() = default;
    static PutObjectOutcome Success(long httpStatus, std::string etag, unsigned attempts);
    static PutObjectOutcome Failure(long httpStatus, std::string errorMessage, unsigned attempts);

    bool isSuccess() const { return success_; }
    // 0 when no answer came.
    long httpStatus() const { return httpStatus_; }
    // Empty on success.
    const std::string& errorMessage() const { return errorMessage_; }
    // The ETag of the stored object, as the service sent it (quotes included).
    const std::string& etag() const { return etag_; }
    // Requests sent for this PutObject: 1 plus the retries made.
    unsigned attempts() const { return attempts_; }

  private:
    bool success_ = false;
    long httpStatus_ = 0;
    std::string errorMessage_;
    std::string etag_;
    unsigned attempts_ = 0;
};

class OssClient {
  public:
    // endpoint: a host name ("oss-cn-hangzhou.aliyuncs.com"), an IP address with an
    // optional port ("127.0.0.1:9000"), either optionally behind "http://" or "https://".
    OssClient(std::string endpoint, std::string accessKeyId, std::string accessKeySecret,
              ClientConfiguration conf);
    ~OssClient();
    OssClient(const OssClient&) = delete;
    OssClient& operator=(const OssClient&) = delete;

    // Sends the bytes of localFilePath, streamed from disk, as the object bucket/key.
    // Never throws for a network or file error; the outcome says what went wrong.
    PutObjectOutcome PutObject(const std::string& bucket, const std::string& key,
                               const std::string& localFilePath) const;
    // The same for a regular file the caller has opened, sent from its first
    // byte. The caller chooses how it is opened, e.g. without following links.
    PutObjectOutcome PutObject(const std::string& bucket, const std::string& key,
                               const platform::RegularFile& localFile) const;

  private:
    std::string endpoint_;
    std::string accessKeyId_;
    std::string accessKeySecret_;
    ClientConfiguration conf_;
    std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace oss

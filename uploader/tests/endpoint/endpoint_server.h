// EndpointServer: a local OSS endpoint (server.js under Node) for GoogleTest tests.
//
// The constructor starts the server (EndpointProcess) with its own store
// directory, and returns once it listens on 127.0.0.1; the destructor ends it.
// Failures to start or to talk to the server throw std::runtime_error.
//
// The server checks signatures with the ali-oss package's signing code, so a test
// that passes here has been signed the way the official client signs.
//
// Threads: one thread at a time per object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cindral::testing {
class TempDir;
}

namespace oss_test {

class EndpointProcess;

// The credentials the server accepts unless a test gives others.
inline constexpr const char* kTestKeyId = "AKIDTEST";
inline constexpr const char* kTestSecret = "SECRETTEST";

// One request as the server saw it (a line of <store>/requests.jsonl).
struct RequestRecord {
    std::string method;
    std::string url;     // as sent, percent-encoded
    std::string bucket;  // empty when the path could not be taken apart
    std::string key;     // decoded
    int status = 0;      // 0: stalled or dropped, no answer sent
    std::uint64_t bytes = 0;
    bool signatureOk = false;
    std::string fault;  // the fault's name as in command(), or empty
};

class EndpointServer {
  public:
    // A store in a fresh temporary directory, removed again by the destructor.
    EndpointServer();
    // The given store directory (created if missing, left in place), and credentials.
    explicit EndpointServer(std::filesystem::path store, std::string keyId = kTestKeyId,
                            std::string secret = kTestSecret);
    ~EndpointServer();
    EndpointServer(const EndpointServer&) = delete;
    EndpointServer& operator=(const EndpointServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", for OssClient: an IP endpoint, so the path form is used.
    std::string endpoint() const;
    const std::filesystem::path& store() const { return store_; }

    // Sends one control line, a fault and how many requests get it ("fail500 2",
    // "early200 1"; server.js lists them all) or "reset", and returns once the server
    // has answered that it is in force.
    void command(const std::string& line);
    // Returns once count requests in all have been stored and then held without an
    // answer by the "hold" fault. Throws when that has not happened within a minute.
    void awaitHeld(int count);

    // The stored bytes of bucket/key, or empty when there is no such object.
    std::string storedObject(const std::string& bucket, const std::string& key) const;
    // The keys stored in a bucket, sorted.
    std::vector<std::string> storedKeys(const std::string& bucket) const;
    // Every request so far, in arrival order.
    std::vector<RequestRecord> requests() const;

  private:
    void Start(std::filesystem::path store, const std::string& keyId, const std::string& secret);

    std::unique_ptr<cindral::testing::TempDir> ownedStore_;  // when none was given
    std::filesystem::path store_;
    std::unique_ptr<EndpointProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace oss_test

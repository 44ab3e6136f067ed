// PutObject against the local endpoint, whose signature check is the ali-oss
// package's own: every success here is a request signed as the official client signs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "uploader/oss/oss_client.h"
#include "uploader/tests/byte_pattern.h"
#include "uploader/tests/endpoint/endpoint_server.h"
#include "uploader/tests/endpoint/hostile_answers.h"
#include "uploader/tests/file_system_fixtures.h"
#include "uploader/tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using oss_test::EndpointServer;

// Every upload goes to this bucket, and stored keys and recorded requests are looked up under it.
constexpr const char* kBucket = "test-bucket";

using cindral::testing::BytePattern;
using cindral::testing::TempDir;

// Short waits, so that retries do not slow the tests down; limits are the defaults.
oss::ClientConfiguration QuickRetries() {
    // Default configuration apart from the retry scale. By the pattern WaitsLongerBeforeEachRetry
    // expects (100, 200 and 400 ms for scale 100), three retries here wait 20, 40 and 80 ms.
    oss::ClientConfiguration conf;
    conf.retryScaleMs = 20;
    return conf;
}

// Each test gets a fresh temporary directory and a local endpoint storing into its store
// subdirectory. dir_ is declared before server_, so it exists when the server is built from its
// path and outlives the server.
class PutObjectTest : public ::testing::Test {
  protected:
    // Written in binary mode so the bytes stay exact. The temporary stream closes, and so flushes,
    // before the path is returned and uploaded.
    fs::path writeFile(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A new client for each call. Tests that need other limits or a wrong secret pass them in.
    oss::OssClient client(oss::ClientConfiguration conf = QuickRetries(),
                          const std::string& secret = oss_test::kTestSecret) const {
        return oss::OssClient(server_.endpoint(), oss_test::kTestKeyId, secret, conf);
    }

    TempDir dir_;
    EndpointServer server_{dir_.path() / "store"};
};

struct UploadCase {
    const char* name;
    std::size_t size;
    const char* key;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const UploadCase& c, std::ostream* os) {
    *os << c.name;
}

class UploadTest : public PutObjectTest, public ::testing::WithParamInterface<UploadCase> {};

// Besides succeeding, one upload must be exactly one signed PUT whose body length matches the
// file, and the store must hold the file's exact bytes.
TEST_P(UploadTest, StoresExactlyTheBytesOfTheFile) {
    const auto& c = GetParam();
    const std::string bytes = BytePattern(c.size, 7);
    const fs::path file = writeFile("upload.dmp", bytes);

    const auto outcome = client().PutObject(kBucket, c.key, file.string());

    ASSERT_TRUE(outcome.isSuccess()) << outcome.errorMessage();
    EXPECT_EQ(outcome.httpStatus(), 200);
    EXPECT_EQ(outcome.attempts(), 1u);
    EXPECT_FALSE(outcome.etag().empty());
    EXPECT_TRUE(outcome.errorMessage().empty());
    // The store lists the key byte for byte as given, even for the keys with spaces, reserved or
    // non-ASCII characters.
    EXPECT_EQ(server_.storedKeys(kBucket), std::vector<std::string>{c.key});
    // Compared with == inside EXPECT_TRUE, so a mismatch in the 5 MiB case prints the short
    // message rather than both byte strings.
    EXPECT_TRUE(server_.storedObject(kBucket, c.key) == bytes) << "stored bytes differ";
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].bucket, kBucket);
    EXPECT_EQ(requests[0].key, c.key);
    EXPECT_TRUE(requests[0].signatureOk);
    EXPECT_EQ(requests[0].bytes, c.size);
}

// The sizes cover an empty body, a small one and 5 MiB. The keys cover the characters that need
// percent-encoding in a URL.
INSTANTIATE_TEST_SUITE_P(
    Files, UploadTest,
    ::testing::Values(
        UploadCase{"EmptyFile", 0, "admin.Ostrel/1.0/empty-1.0-UUID.dmp"},
        UploadCase{"SmallFile", 1000, "admin.Ostrel/1.0/small-1.0-UUID.dmp"},
        UploadCase{"FiveMebibyteFile", 5 * 1024 * 1024, "admin.Ostrel/1.0/big-1.0-UUID.dmp"},
        UploadCase{"KeyWithSpaces", 10, "dir with spaces/crash 1.dmp"},
        UploadCase{"KeyWithReservedCharacters", 10, "a+b%c&d=e;f,g@h!i'j(k)l*m$n.dmp"},
        UploadCase{"KeyWithNonAsciiBytes", 10, "\xE6\x97\xA5\xE6\x9C\xAC/d\xC3\xBCmp.dmp"},
        UploadCase{"KeyWithoutDirectory", 10, "plain.dmp"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PutObjectTest, RetriesServerErrorsInsideOneCall) {
    // The endpoint answers its next two requests with 500. Both retries stay inside the one
    // PutObject call, which makes three attempts.
    server_.command("fail500 2");
    const fs::path file = writeFile("a.dmp", "dump bytes");

    const auto outcome = client().PutObject(kBucket, "k/a.dmp", file.string());

    ASSERT_TRUE(outcome.isSuccess()) << outcome.errorMessage();
    EXPECT_EQ(outcome.attempts(), 3u);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].status, 500);
    EXPECT_EQ(requests[1].status, 500);
    EXPECT_EQ(requests[2].status, 200);
    EXPECT_EQ(server_.storedObject(kBucket, "k/a.dmp"), "dump bytes");
}

TEST_F(PutObjectTest, FailsAfterThreeRetriesOfServerErrors) {
    // Four 500s outlast the default three retries. The result is four attempts, the last status
    // reported, and nothing stored.
    server_.command("fail500 4");
    const fs::path file = writeFile("a.dmp", "dump bytes");

    const auto outcome = client().PutObject(kBucket, "k/a.dmp", file.string());

    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.httpStatus(), 500);
    EXPECT_EQ(outcome.attempts(), 4u);
    EXPECT_NE(outcome.errorMessage().find("HTTP 500 InternalError"), std::string::npos)
        << outcome.errorMessage();
    EXPECT_NE(outcome.errorMessage().find("after 4 attempts"), std::string::npos)
        << outcome.errorMessage();
    EXPECT_EQ(server_.requests().size(), 4u);
    EXPECT_TRUE(server_.storedKeys(kBucket).empty());
}

TEST_F(PutObjectTest, WaitsLongerBeforeEachRetry) {
    server_.command("fail500 3");
    const fs::path file = writeFile("a.dmp", "x");
    // The default configuration rather than QuickRetries, with the scale set so the waits are long
    // enough to measure.
    oss::ClientConfiguration conf;
    conf.retryScaleMs = 100;

    const auto start = std::chrono::steady_clock::now();
    const auto outcome = client(conf).PutObject(kBucket, "a.dmp", file.string());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(outcome.isSuccess()) << outcome.errorMessage();
    // 100 + 200 + 400 ms between the four requests.
    EXPECT_GE(elapsed, std::chrono::milliseconds(700));
}

TEST_F(PutObjectTest, RetriesADroppedConnection) {
    // Only the first connection is dropped. The second attempt must send the whole 100000-byte
    // file again, as the stored bytes show.
    server_.command("drop 1");
    const fs::path file = writeFile("a.dmp", BytePattern(100000, 3));

    const auto outcome = client().PutObject(kBucket, "a.dmp", file.string());

    ASSERT_TRUE(outcome.isSuccess()) << outcome.errorMessage();
    EXPECT_EQ(outcome.attempts(), 2u);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].fault, "drop");
    EXPECT_EQ(requests[1].status, 200);
    EXPECT_TRUE(server_.storedObject(kBucket, "a.dmp") == BytePattern(100000, 3));
}

// The request time-out, 500 ms here: a request ends when nothing moved for that
// long, or when its answer is not whole that long after the file's last byte.
struct TimeOutCase {
    const char* name;
    const char* fault;
    bool success;
    // Requests made, counted both by the outcome and by the endpoint.
    unsigned attempts;
    // Lower bound on the call's duration: one time-out for each timed-out request, for example 4 ×
    // 500 ms = 2000 ms when every request stalls.
    std::chrono::milliseconds atLeast;
    long status;      // of a failure: 0 when no answer came
    const char* why;  // in the error message of a failure
};

void PrintTo(const TimeOutCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeOutTest : public PutObjectTest, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(TimeOutTest, EndsARequestThatStopsOrDrags) {
    const auto& c = GetParam();
    // The fault, such as "stall 1", applies to that many requests, the first ones.
    server_.command(c.fault);
    const fs::path file = writeFile("a.dmp", "dump bytes");
    oss::ClientConfiguration conf = QuickRetries();
    // 500 ms serves as both the stall and the answer bound. With 1 byte per second, the 10-byte
    // file gets a whole limit of 500 + 10000 = 10500 ms.
    conf.requestTimeoutMs = 500;
    // The whole request's limit far beyond the two bounds under test, so that
    // neither is named for the other when both pass together.
    conf.minimumBytesPerSecond = 1;

    const auto start = std::chrono::steady_clock::now();
    const auto outcome = client(conf).PutObject(kBucket, "a.dmp", file.string());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(outcome.isSuccess(), c.success) << outcome.errorMessage();
    EXPECT_EQ(outcome.attempts(), c.attempts);
    EXPECT_EQ(server_.requests().size(), c.attempts);
    EXPECT_GE(elapsed, c.atLeast);
    if (!c.success) {
        EXPECT_EQ(outcome.httpStatus(), c.status);
        EXPECT_NE(outcome.errorMessage().find(c.why), std::string::npos) << outcome.errorMessage();
    }
}

// The why texts are the ones RequestBounds::PassedAt writes, so changing that wording breaks these
// cases. A trickled answer fails with status 200, since a status arrived but the answer never
// became whole. A stalled request fails with status 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, TimeOutTest,
    ::testing::Values(TimeOutCase{"StalledRequestIsRetried", "stall 1", true, 2,
                                  std::chrono::milliseconds(500), 0, ""},
                      TimeOutCase{"EveryRequestStalled", "stall 4", false, 4,
                                  std::chrono::milliseconds(2000), 0, "nothing moved for 500 ms"},
                      // A byte every 100 ms for 1.5 s: never idle for the time-out, yet too slow.
                      TimeOutCase{"AnswerThatTricklesIsRetried", "trickle 1", true, 2,
                                  std::chrono::milliseconds(500), 0, ""},
                      TimeOutCase{"EveryAnswerTrickles", "trickle 4", false, 4,
                                  std::chrono::milliseconds(2000), 200,
                                  "no whole answer within 500 ms of the file's last byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// A service that takes the body at a crawl, yet never stops, is given the
// time-out plus the file at the minimum rate, not more.
TEST_F(PutObjectTest, UploadThatCrawlsEndsAtItsLimit) {
    // Only the first request is slowed, and with no retries allowed it is the only request.
    server_.command("slowread 1");
    // More than the loopback's socket buffers take in at once.
    const fs::path file = writeFile("a.dmp", BytePattern(24 * 1024 * 1024, 9));
    oss::ClientConfiguration conf = QuickRetries();
    conf.requestTimeoutMs = 500;
    // The client names this limit with the file size: 25165824 bytes at 16777216 bytes per second
    // is 1500 ms, plus the 500 ms time-out.
    conf.minimumBytesPerSecond = 16 * 1024 * 1024;
    // No retries, so the elapsed time covers one request only.
    conf.maxRetries = 0;

    const auto start = std::chrono::steady_clock::now();
    const auto outcome = client(conf).PutObject(kBucket, "a.dmp", file.string());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(outcome.isSuccess());
    // 500 ms + 24 MiB at 16 MiB/s, and at most a second late.
    EXPECT_NE(outcome.errorMessage().find("lasted its limit"), std::string::npos)
        << outcome.errorMessage();
    EXPECT_NE(outcome.errorMessage().find("limit 2000 ms for 25165824 bytes"), std::string::npos)
        << outcome.errorMessage();
    EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(10000));
}

// Answers that look like a stored object to a client that checks only the status:
// each is one failed attempt, and the dump behind it must not count as stored.
class HostileAnswerTest : public PutObjectTest,
                          public ::testing::WithParamInterface<oss_test::HostileAnswer> {
  protected:
    // Short limits, so that the answers without end are cut quickly.
    static oss::ClientConfiguration ShortLimits(unsigned maxRetries) {
        oss::ClientConfiguration conf = QuickRetries();
        conf.requestTimeoutMs = 500;
        // maxRetries 0 isolates the one hostile attempt, while 3 lets the retry after it succeed.
        conf.maxRetries = maxRetries;
        return conf;
    }
};

TEST_P(HostileAnswerTest, IsAFailedAttempt) {
    const auto& c = GetParam();
    // Only the first request gets the hostile answer.
    server_.command(std::string(c.fault) + " 1");
    const fs::path file = writeFile("a.dmp", BytePattern(c.fileSize, 5));

    const auto outcome = client(ShortLimits(0)).PutObject(kBucket, "a.dmp", file.string());

    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.attempts(), 1u);
    EXPECT_FALSE(outcome.errorMessage().empty());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fault, c.fault);
}

// The retry must send the whole file again: the second recorded request carries all fileSize
// bytes, and the store holds them exactly.
TEST_P(HostileAnswerTest, RetryOnAFreshConnectionStoresTheWholeFile) {
    const auto& c = GetParam();
    server_.command(std::string(c.fault) + " 1");
    const std::string bytes = BytePattern(c.fileSize, 6);
    const fs::path file = writeFile("a.dmp", bytes);

    const auto outcome = client(ShortLimits(3)).PutObject(kBucket, "a.dmp", file.string());

    ASSERT_TRUE(outcome.isSuccess()) << outcome.errorMessage();
    EXPECT_EQ(outcome.attempts(), 2u);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].bytes, c.fileSize);
    EXPECT_TRUE(server_.storedObject(kBucket, "a.dmp") == bytes) << "stored bytes differ";
}

// One instance per entry of kHostileAnswers, named by its name field.
INSTANTIATE_TEST_SUITE_P(Answers, HostileAnswerTest, ::testing::ValuesIn(oss_test::kHostileAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PutObjectTest, RetriesWhenTheServiceReportsAnotherCrc) {
    // A CRC-64 reported by the service that differs from the file's makes a 200 answer a failed
    // attempt, and that attempt is retried like a 500.
    server_.command("badcrc 1");
    const fs::path file = writeFile("a.dmp", "dump bytes");

    const auto outcome = client().PutObject(kBucket, "a.dmp", file.string());

    ASSERT_TRUE(outcome.isSuccess()) << outcome.errorMessage();
    EXPECT_EQ(outcome.attempts(), 2u);
}

TEST_F(PutObjectTest, FailsWhenTheCrcNeverMatches) {
    server_.command("badcrc 4");
    const fs::path file = writeFile("a.dmp", "dump bytes");

    const auto outcome = client().PutObject(kBucket, "a.dmp", file.string());

    EXPECT_FALSE(outcome.isSuccess());
    // The status stays 200, because the failure is the checksum and not the HTTP answer.
    EXPECT_EQ(outcome.httpStatus(), 200);
    EXPECT_NE(outcome.errorMessage().find("CRC-64 mismatch"), std::string::npos)
        << outcome.errorMessage();
    EXPECT_EQ(server_.requests().size(), 4u);
}

// Unlike a 500, a 403 for a bad signature is given up after one attempt. The endpoint's own check
// records the signature as wrong.
TEST_F(PutObjectTest, WrongSecretIsRefusedWithoutRetry) {
    const fs::path file = writeFile("a.dmp", "dump bytes");

    const auto outcome =
        client(QuickRetries(), "WRONGSECRET").PutObject(kBucket, "a.dmp", file.string());

    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.httpStatus(), 403);
    EXPECT_EQ(outcome.attempts(), 1u);
    EXPECT_NE(outcome.errorMessage().find("SignatureDoesNotMatch"), std::string::npos)
        << outcome.errorMessage();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].signatureOk);
    EXPECT_TRUE(server_.storedKeys(kBucket).empty());
}

// The local file is checked before any request: zero attempts, status 0, and the message names the
// path.
TEST_F(PutObjectTest, MissingLocalFileIsAFailedOutcome) {
    const fs::path missing = dir_.path() / "no-such.dmp";

    const auto outcome = client().PutObject(kBucket, "a.dmp", missing.string());

    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.httpStatus(), 0);
    EXPECT_EQ(outcome.attempts(), 0u);
    EXPECT_NE(outcome.errorMessage().find("cannot open local file"), std::string::npos)
        << outcome.errorMessage();
    EXPECT_NE(outcome.errorMessage().find(missing.string()), std::string::npos);
    EXPECT_TRUE(server_.requests().empty());
}

// Neither is opened: a FIFO without a writer would hold the upload forever.
TEST_F(PutObjectTest, LocalFileThatIsNoRegularFileFailsAtOnce) {
    const fs::path fifo = dir_.path() / "fifo.dmp";
    // The directory is always tried. The FIFO is tried only when it could be made, and why says
    // otherwise.
    std::vector<fs::path> paths = {dir_.path()};
    std::string why;
    if (cindral::testing::MakeFifo(fifo, why)) paths.push_back(fifo);
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        const auto outcome = client().PutObject(kBucket, "a.dmp", path.string());
        EXPECT_FALSE(outcome.isSuccess());
        EXPECT_EQ(outcome.attempts(), 0u);
        EXPECT_NE(outcome.errorMessage().find("is not a regular file"), std::string::npos)
            << outcome.errorMessage();
        EXPECT_NE(outcome.errorMessage().find(path.string()), std::string::npos);
    }
    EXPECT_TRUE(server_.requests().empty());
    // Skipping after the checks keeps the directory's results. It only marks that the FIFO case
    // did not run.
    if (paths.size() == 1) GTEST_SKIP() << "only a directory tried: " << why;
}

// A key climbing out with ../ is answered with 400 and not retried. The file appears neither
// beside the store nor inside it.
TEST_F(PutObjectTest, EndpointRefusesAKeyThatWouldLeaveItsStore) {
    const fs::path file = writeFile("a.dmp", "dump bytes");

    const auto outcome = client().PutObject(kBucket, "../../escaped.dmp", file.string());

    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.httpStatus(), 400);
    EXPECT_EQ(outcome.attempts(), 1u);
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped.dmp"));
    EXPECT_FALSE(fs::exists(dir_.path() / "store" / "escaped.dmp"));
}

// 24 threads share one const client, which is more uploads than its default 16 connections, each
// to its own key.
TEST_F(PutObjectTest, ConcurrentUploadsShareOneClient) {
    const auto shared = client();
    std::vector<std::string> keys;
    std::vector<std::thread> threads;
    // int rather than vector<bool>, whose packed bits would turn writes from different threads to
    // neighbouring elements into a data race.
    std::vector<int> ok(24, 0);
    for (int i = 0; i < 24; ++i) {
        keys.push_back("many/" + std::to_string(100 + i) + ".dmp");
        writeFile(std::to_string(i) + ".dmp", BytePattern(20000, static_cast<std::uint32_t>(i)));
    }
    for (int i = 0; i < 24; ++i) {
        // Each thread copies i and takes everything else by reference. All threads are joined
        // before those values are read.
        threads.emplace_back([&, i] {
            const auto file = dir_.path() / (std::to_string(i) + ".dmp");
            ok[i] = shared.PutObject(kBucket, keys[i], file.string()).isSuccess() ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(ok[i], 1) << keys[i];
        EXPECT_TRUE(server_.storedObject(kBucket, keys[i]) ==
                    BytePattern(20000, static_cast<std::uint32_t>(i)));
    }
    // The keys run from many/100.dmp to many/123.dmp, three digits each, so their creation order
    // is also their string order.
    EXPECT_EQ(server_.storedKeys(kBucket), keys);
}

TEST(PutObjectWithoutServer, UnreachableEndpointIsAFailedOutcomeAfterRetries) {
    TempDir dir;
    const fs::path file = dir.path() / "a.dmp";
    std::ofstream(file, std::ios::binary) << "dump bytes";
    std::string endpoint;
    {
        // A port that was just in use and is now closed refuses connections.
        EndpointServer gone(dir.path() / "store");
        // Only the endpoint text outlives the server, whose port is closed before the client is
        // built.
        endpoint = gone.endpoint();
    }
    const oss::OssClient client(endpoint, oss_test::kTestKeyId, oss_test::kTestSecret,
                                QuickRetries());

    const auto outcome = client.PutObject(kBucket, "a.dmp", file.string());

    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.httpStatus(), 0);
    // One attempt plus the default three retries, all refused, with no HTTP status.
    EXPECT_EQ(outcome.attempts(), 4u);
    EXPECT_NE(outcome.errorMessage().find("network error"), std::string::npos)
        << outcome.errorMessage();
}

TEST(ClientConfiguration, DefaultsAreThoseTheUploaderReliesOn) {
    const oss::ClientConfiguration conf;
    EXPECT_EQ(conf.scheme, "http");
    EXPECT_EQ(conf.maxConnections, 16u);
    EXPECT_EQ(conf.requestTimeoutMs, 10000);
    // With the default 10000 ms time-out and 32768 bytes per second, a 1 MiB dump may take 10000 +
    // 32000 = 42000 ms in all.
    EXPECT_EQ(conf.minimumBytesPerSecond, 32u * 1024u);
    EXPECT_EQ(conf.connectTimeoutMs, 5000);
    EXPECT_EQ(conf.maxRetries, 3u);
    EXPECT_EQ(conf.retryScaleMs, 300);
    EXPECT_STREQ(oss::kDefaultEndpoint, "oss-cn-hangzhou.aliyuncs.com");
}

}  // namespace

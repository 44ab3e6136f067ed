// Closing the service while its reader waits and its senders are busy: nothing
// hangs, nothing touches a closed handle, nothing spins.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "router/channel/channel_objects.h"
#include "router/channel/sem_share_memory.h"
#include "router/channel/tests/channel_test_util.h"

namespace channeltest {
namespace {

// Well under the 3000 ms a reader waits for its doorbell, and far above what a
// prompt stop takes even in the sanitizer build.
constexpr int64_t kPromptMs = 1500;

int64_t CpuTimeMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000LL + t.tv_usec / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

class ShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer->Start());
        ASSERT_TRUE(peer->Do("reader", "DONE reader"));
        ASSERT_TRUE(service->init());
    }

    processcomtest::LogCapture log;
    std::unique_ptr<PeerProcess> peer = PeerProcess::Literal();
    LocalService service;
};

TEST_F(ShutdownTest, UninitWhileTheReaderWaitsForItsDoorbellReturnsPromptly) {
    auto start = std::chrono::steady_clock::now();
    service->uninit();
    EXPECT_LT(ElapsedMs(start), kPromptMs);
    EXPECT_EQ(log.Count("startRemoteMemoryThread need exit thread \n"), 1);
}

TEST_F(ShutdownTest, UninitWhileTheReaderWaitsForATextReturnsPromptly) {
    // A ring without a text parks our reader in the read handshake, whose wait
    // for a text has no time limit.
    ASSERT_TRUE(peer->Do("ring-remote", "DONE ring-remote"));
    ASSERT_TRUE(Eventually([] { return EventIsSet(semShareMemory::kClientReadOverName); }));
    auto start = std::chrono::steady_clock::now();
    service->uninit();
    EXPECT_LT(ElapsedMs(start), kPromptMs);
    EXPECT_EQ(log.Count("startRemoteMemoryThread need exit thread \n"), 1);
}

TEST_F(ShutdownTest, UninitRacingSendersAndTheReaderNeitherHangsNorBreaksTheNextStart) {
    peer->Command("flood 2 100000 P");
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> closed{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 6; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; !closed; ++i) {
                    if (service.Send("R" + std::to_string(round) + "-" + std::to_string(t) + "-" +
                                     std::to_string(i))) {
                        ++sent;
                    }
                }
            });
        }
        ASSERT_TRUE(Eventually([&] { return sent >= 20; }));
        auto start = std::chrono::steady_clock::now();
        service->uninit();
        EXPECT_LT(ElapsedMs(start), kPromptMs);
        closed = true;
        // A send on a closed end returns at once; one inside a wait wakes up.
        for (auto& sender : senders) sender.join();
        EXPECT_LT(ElapsedMs(start), kPromptMs);
        ASSERT_TRUE(service->init());
    }
    ASSERT_TRUE(service.Send("last"));
    EXPECT_TRUE(peer->WaitForLine("RECV last"));
}

TEST_F(ShutdownTest, AReaderWhoseEndClosedUnderItNeitherSpinsNorMissesItsStop) {
    // What a failed read does: close the whole end under the reader.
    semShareMemory::closeShareMemory();
    int64_t cpuBefore = CpuTimeMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(CpuTimeMs() - cpuBefore, 100);

    EXPECT_FALSE(service.Send("closed"));
    EXPECT_EQ(log.Count("SemShareMemoryService::send hTnwSemServer is null\n"), 1);
    auto start = std::chrono::steady_clock::now();
    service->stopRecvThread();
    EXPECT_LT(ElapsedMs(start), kPromptMs);
    EXPECT_EQ(log.Count("startRemoteMemoryThread need exit thread \n"), 1);
}

}  // namespace
}  // namespace channeltest

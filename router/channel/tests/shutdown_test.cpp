// Closing the service while its reader waits and its senders are busy: nothing
// hangs, nothing touches a closed handle, nothing spins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "router/channel/channel_objects.h"
#include "router/channel/sem_share_memory.h"
#include "router/channel/tests/channel_test_util.h"
#include "tests/support/own_process.h"

namespace channeltest {
namespace {

// Well under the 3000 ms a reader waits for its doorbell, and far above what a
// prompt stop takes even in the sanitizer build.
constexpr int64_t kPromptMs = 1500;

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

// Against an end of ours, as the router meets the desktop client's addon.
class ShutdownWithOurPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer->Start());
        ASSERT_TRUE(service->init());
    }

    processcomtest::LogCapture log;
    std::unique_ptr<PeerProcess> peer = PeerProcess::Ours("server");
    LocalService service;
};

// (Against a plain peer a restart while that peer's writer
// holds the token puts a second one into circulation, since a starting client
// end gives one as that peer expects; its writer, which does not look whether a
// text is unread, can then write over one of ours.)
TEST_F(ShutdownWithOurPeerTest, UninitRacingSendersAndTheReaderNeitherHangsNorBreaksTheNextStart) {
    peer->Command("flood 2 400 P");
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
        bool flowing = Eventually([&] { return sent >= 20; });
        auto start = std::chrono::steady_clock::now();
        service->uninit();
        EXPECT_LT(ElapsedMs(start), kPromptMs);
        closed = true;
        // A send on a closed end returns at once; one inside a wait wakes up.
        for (auto& sender : senders) sender.join();
        EXPECT_LT(ElapsedMs(start), kPromptMs);
        ASSERT_TRUE(flowing) << "round " << round;
        ASSERT_TRUE(service->init());
    }
    ASSERT_TRUE(service.Send("last"));
    EXPECT_TRUE(peer->WaitForLine("RECV last"));
    ASSERT_TRUE(peer->Do("send back", "SENT back 1"));
    EXPECT_TRUE(Eventually([&] { return service.ReceivedCounts()["back"] == 1; }));
}

TEST_F(ShutdownTest, AReaderWhoseEndClosedUnderItNeitherSpinsNorMissesItsStop) {
    // What a failed read does: close the whole end under the reader.
    semShareMemory::closeShareMemory();
    const auto cpuBefore = testsupport::OwnProcessorTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT((testsupport::OwnProcessorTime() - cpuBefore).count(), 100);

    EXPECT_FALSE(service.Send("closed"));
    EXPECT_EQ(log.Count("SemShareMemoryService::send hTnwSemServer is null\n"), 1);
    auto start = std::chrono::steady_clock::now();
    service->stopRecvThread();
    EXPECT_LT(ElapsedMs(start), kPromptMs);
    EXPECT_EQ(log.Count("startRemoteMemoryThread need exit thread \n"), 1);
}

TEST_F(ShutdownWithOurPeerTest, APeerKilledMidTrafficLeavesEverySendBoundedAndUninitPrompt) {
    peer->Command("flood 2 100000 P");

    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            while (!done) {
                if (service.Send("busy")) ++sent;
            }
        });
    }
    bool flowing = Eventually([&] { return sent >= 20 && service.Received().size() >= 20; });
    peer->Kill();
    // Every send that was under way ends within its token wait and write deadline.
    auto start = std::chrono::steady_clock::now();
    done = true;
    for (auto& sender : senders) sender.join();
    EXPECT_LT(ElapsedMs(start), 3 * 3000 + kPromptMs);
    start = std::chrono::steady_clock::now();
    service->uninit();
    EXPECT_LT(ElapsedMs(start), kPromptMs);
    EXPECT_TRUE(flowing);
}

// The router killed while it sends and receives, and started again: the new
// client end takes the abandoned lock on its second attempt and the channel
// carries texts both ways again.
TEST(Shutdown, AClientEndKilledMidTrafficIsFollowedByOneThatWorks) {
    processcomtest::LogCapture log;
    auto peer = PeerProcess::Literal();
    ASSERT_TRUE(peer->Start());
    ASSERT_TRUE(peer->Do("reader", "DONE reader"));
    auto first = PeerProcess::Ours("client");
    ASSERT_TRUE(first->Start());
    first->Command("flood 2 100000 F");
    peer->Command("flood 1 400 P");
    ASSERT_TRUE(Eventually([&] { return peer->Received().size() >= 20; }));
    first->Kill();

    LocalService service;
    ASSERT_TRUE(service->init());
    // Whatever the killed end left in the buffer or held of the token is
    // settled within a few sends.
    bool through = false;
    for (int i = 0; i < 5 && !through; ++i) {
        std::string text = "after-" + std::to_string(i);
        through = service.Send(text) && peer->WaitForLine("RECV " + text, 10s);
    }
    EXPECT_TRUE(through);
    ASSERT_TRUE(peer->WaitForPrefix("FLOOD-DONE"));
    ASSERT_TRUE(peer->Do("send back", "SENT back 1"));
    EXPECT_TRUE(Eventually([&] { return service.ReceivedCounts()["back"] == 1; }));
}

}  // namespace
}  // namespace channeltest

// Two ends of ours against each other: the service as the client end here, and
// the same service as the server end in another process.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/semaphore.h"
#include "platform/wait.h"
#include "router/channel/channel_end.h"
#include "router/channel/channel_objects.h"
#include "router/channel/handshake.h"
#include "router/channel/tests/channel_test_util.h"

namespace channeltest {
namespace {

class OurEndsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer->Start());
        ASSERT_TRUE(service->init());
    }

    processcomtest::LogCapture log;
    std::unique_ptr<PeerProcess> peer = PeerProcess::Ours("server");
    LocalService service;
};

TEST_F(OurEndsTest, EveryTextArrivesExactlyOnceBothWaysUnderConcurrentTraffic) {
    peer->Command("flood 4 150 P");
    std::map<std::string, bool> ours = service.SendFromThreads(4, 150, "B");
    ASSERT_TRUE(peer->WaitForPrefix("FLOOD-DONE"));
    ASSERT_TRUE(service.Send("settle"));
    ASSERT_TRUE(peer->WaitForLine("RECV settle"));

    std::map<std::string, bool> theirs = peer->Sent();
    ASSERT_EQ(theirs.size(), 600u);
    ASSERT_TRUE(service.WaitForCount(600));
    std::map<std::string, int> atPeer = peer->Received();
    std::map<std::string, int> here = service.ReceivedCounts();
    for (const auto& [text, sent] : ours) {
        EXPECT_TRUE(sent) << text;
        EXPECT_EQ(atPeer[text], 1) << text;
        EXPECT_EQ(here.count(text), 0u) << text;
    }
    for (const auto& [text, sent] : theirs) {
        EXPECT_TRUE(sent) << text;
        EXPECT_EQ(here[text], 1) << text;
        EXPECT_EQ(atPeer.count(text), 0u) << text;
    }
    EXPECT_EQ(here.size(), 600u);
    // For the figures of the stress runs: how many texts were counted.
    RecordProperty("texts", static_cast<int>(ours.size() + theirs.size()));
}

// Each end's reader is made to wait for a text (a ring without a text) before
// its own end writes: the text still goes to the other end only.
TEST_F(OurEndsTest, ATextWrittenWhileItsWritersReaderWaitsGoesToTheOtherEndOnly) {
    ASSERT_TRUE(peer->Do("ring", "DONE ring"));
    ASSERT_TRUE(Eventually([] { return EventIsSet(semShareMemory::kClientReadOverName); }));
    ASSERT_TRUE(service.Send("from-client"));
    ASSERT_TRUE(peer->WaitForLine("RECV from-client"));

    semShareMemory::RingPeer(*semShareMemory::OpenEnd());
    ASSERT_TRUE(Eventually([] { return EventIsSet(semShareMemory::kClientReadOverName); }));
    ASSERT_TRUE(peer->Do("send from-server", "SENT from-server 1"));
    ASSERT_TRUE(service.WaitForCount(1));

    ASSERT_TRUE(service.Send("settle"));
    ASSERT_TRUE(peer->WaitForLine("RECV settle"));
    EXPECT_EQ(service.Received(), std::vector<std::string>{"from-server"});
    EXPECT_EQ(peer->Received(), (std::map<std::string, int>{{"from-client", 1}, {"settle", 1}}));
}

// The client end restarted while a writer of the peer holds the one token (here
// the test holds it): a second token would let that writer and one of ours both
// answer one ready reader, and one text would overwrite the other.
TEST_F(OurEndsTest, ARestartWhileTheTokenIsOutPutsNoSecondOneIntoCirculation) {
    platform::UniqueHandle token(platform::OpenSemaphore(semShareMemory::kSemServerName));
    ASSERT_TRUE(token);
    ASSERT_EQ(platform::WaitForSingleObject(token.get(), 30000), platform::kWaitObject0);
    service->uninit();
    ASSERT_TRUE(service->init());
    // The new reader gives its token at once when it gives one; waiting for
    // something that must not come has no event to wait for but this bound.
    EXPECT_EQ(platform::WaitForSingleObject(token.get(), 1000), platform::kWaitTimeout);

    ASSERT_TRUE(platform::ReleaseSemaphore(token.get(), 1, nullptr));
    ASSERT_TRUE(service.Send("after"));
    ASSERT_TRUE(peer->WaitForLine("RECV after"));
    ASSERT_TRUE(peer->Do("send back", "SENT back 1"));
    EXPECT_TRUE(service.WaitForCount(1));
    EXPECT_EQ(service.Received(), std::vector<std::string>{"back"});
}

}  // namespace
}  // namespace channeltest

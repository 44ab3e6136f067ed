// Two ends of ours against each other: the service as the client end here, and
// the same service as the server end in another process.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "router/channel/tests/channel_test_util.h"

namespace channeltest {
namespace {

TEST(OurEnds, EveryTextArrivesExactlyOnceBothWaysUnderConcurrentTraffic) {
    processcomtest::LogCapture log;
    auto peer = PeerProcess::Ours("server");
    ASSERT_TRUE(peer->Start());
    LocalService service;
    ASSERT_TRUE(service->init());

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
}

}  // namespace
}  // namespace channeltest

// The service against a server end built literally to the description, which
// stands for a desktop client built to it: its reader takes any text written
// while it waits, its own included, and its writer polls before it rings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "router/channel/channel_objects.h"
#include "router/channel/tests/channel_test_util.h"
#include "router/channel/tests/helpers/peer_lines.h"

namespace channeltest {
namespace {

class LiteralPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer->Start());
        ASSERT_TRUE(peer->Do("reader", "DONE reader"));
        ASSERT_TRUE(service->init());
    }

    // Everything before a text of ours that the peer has taken is through: the
    // buffer holds one text at a time.
    void Settle() {
        ASSERT_TRUE(service.Send("settle"));
        ASSERT_TRUE(peer->WaitForLine("RECV settle"));
    }

    processcomtest::LogCapture log;
    std::unique_ptr<PeerProcess> peer = PeerProcess::Literal();
    LocalService service;
};

TEST_F(LiteralPeerTest, EveryTextOfOursReachesThePeerOnceAndNoneOfOursComesBack) {
    peer->Command("flood 2 150 P");
    std::map<std::string, bool> ours = service.SendFromThreads(4, 150, "B");
    ASSERT_TRUE(peer->WaitForPrefix("FLOOD-DONE"));
    Settle();

    std::map<std::string, int> atPeer = peer->Received();
    for (const auto& [text, sent] : ours) {
        EXPECT_TRUE(sent) << text;
        EXPECT_EQ(atPeer[text], 1) << text;
    }
    std::map<std::string, int> here = service.ReceivedCounts();
    std::map<std::string, bool> theirs = peer->Sent();
    for (const auto& [text, count] : here) {
        EXPECT_EQ(text.rfind("P-", 0), 0u) << "not a text of the peer: " << text;
        EXPECT_EQ(count, 1) << text;
        EXPECT_TRUE(theirs[text]) << text;
    }
    // A text of the peer that did not come here went to its own reader: that is
    // the limit of a peer built to the description, not of ours.
    for (const auto& [text, sent] : theirs) {
        if (sent && here[text] == 0) {
            EXPECT_EQ(atPeer[text], 1) << text;
        }
    }
}

TEST_F(LiteralPeerTest, ATextWrittenWhileOurReaderWaitsGoesToThePeerAlone) {
    // A ring without a text: our reader announces itself and waits.
    ASSERT_TRUE(peer->Do("ring-remote", "DONE ring-remote"));
    ASSERT_TRUE(Eventually([] { return EventIsSet(semShareMemory::kClientReadOverName); }));

    ASSERT_TRUE(service.Send("while-we-wait"));
    ASSERT_TRUE(peer->WaitForLine("RECV while-we-wait"));
    // The peer's texts still come to our reader afterwards.
    ASSERT_TRUE(peer->Do("send after", "SENT after 1"));
    ASSERT_TRUE(service.WaitForCount(1));
    Settle();
    EXPECT_EQ(service.Received(), std::vector<std::string>{"after"});
    EXPECT_EQ(peer->Received()["while-we-wait"], 1);
}

TEST_F(LiteralPeerTest, AWriterWithNoReaderTimesOutAndTheNextSendWaitsForTheToken) {
    // A peer without a reader: it has the server end, nobody reads there.
    auto deaf = PeerProcess::Literal();
    service->uninit();
    peer.reset();
    ASSERT_TRUE(deaf->Start());
    ASSERT_TRUE(service->init());
    log.Clear();

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.Send("unheard"));
    EXPECT_GE(ElapsedMs(start), 2900);
    EXPECT_EQ(log.Count("semShareMemory_writeShareMemory: send data to client timeout!"), 1);
    EXPECT_EQ(log.Count(" SemShareMemoryService::send fail as writeShareMemory fail!!!\n"), 1);
    // The token went with the write that timed out.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.Send("no-token"));
    EXPECT_GE(ElapsedMs(start), 2900);
    EXPECT_EQ(log.Count("SemShareMemoryService::send onWaitSemaphore TIMEOUT \n"), 1);
}

// The edge cases of the channel with a running peer, one per row.
struct EdgeCase {
    const char* name;
    std::function<void(PeerProcess& peer, LocalService& service, processcomtest::LogCapture& log)>
        check;
};

class LiteralPeerEdgeCase : public LiteralPeerTest,
                            public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(LiteralPeerEdgeCase, Holds) {
    GetParam().check(*peer, service, log);
    Settle();
}

const EdgeCase kEdgeCases[] = {
    {"TheLongestTextArrivesWholeBothWays",
     [](PeerProcess& peer, LocalService& service, processcomtest::LogCapture&) {
         ASSERT_TRUE(service.Send(LongText(semShareMemory::kMaxTextLength, 3)));
         ASSERT_TRUE(peer.WaitForLine("RECV-SIZE 1048575 3 ok"));
         ASSERT_TRUE(peer.Do("send-size 1048575 5", "SENT 1048575 1"));
         ASSERT_TRUE(service.WaitForCount(1));
         EXPECT_EQ(service.Received()[0], LongText(semShareMemory::kMaxTextLength, 5));
     }},
    {"ALongerTextIsRefusedBeforeItTouchesTheBuffer",
     [](PeerProcess& peer, LocalService& service, processcomtest::LogCapture& log) {
         ASSERT_TRUE(service.Send("before"));
         ASSERT_TRUE(peer.WaitForLine("RECV before"));
         auto start = std::chrono::steady_clock::now();
         EXPECT_FALSE(service.Send(LongText(semShareMemory::kMaxTextLength + 1, 4)));
         EXPECT_EQ(log.CountContaining("refuse a text of 1048576 bytes"), 1);
         // The token was not taken: the next text goes at once.
         ASSERT_TRUE(service.Send("after"));
         EXPECT_LT(ElapsedMs(start), 2000);
         ASSERT_TRUE(peer.WaitForLine("RECV after"));
         EXPECT_EQ(peer.Count("RECV-SIZE 1048576 4 ok") + peer.Count("RECV-SIZE 1048576 4 bad"), 0);
     }},
    {"AnEmptyTextReachesNoConsumerAndTheTokenStillGoesBack",
     [](PeerProcess& peer, LocalService& service, processcomtest::LogCapture&) {
         ASSERT_TRUE(peer.Do("send-empty", "SENT - 1"));
         ASSERT_TRUE(peer.Do("send from-peer", "SENT from-peer 1"));
         ASSERT_TRUE(service.WaitForCount(1));
         EXPECT_EQ(service.Received(), std::vector<std::string>{"from-peer"});
         ASSERT_TRUE(service.Send(""));
         ASSERT_TRUE(service.Send("from-us"));
         ASSERT_TRUE(peer.WaitForLine("RECV from-us"));
         EXPECT_EQ(peer.Count("RECV "), 0);
     }},
    {"ANulInsideCutsTheTextAtIt",
     [](PeerProcess& peer, LocalService& service, processcomtest::LogCapture&) {
         ASSERT_TRUE(peer.Do("send-nul head tail", "SENT head\\0tail 1"));
         ASSERT_TRUE(service.WaitForCount(1));
         EXPECT_EQ(service.Received(), std::vector<std::string>{"head"});
         ASSERT_TRUE(service.Send(std::string("ours\0rest", 9)));
         ASSERT_TRUE(peer.WaitForLine("RECV ours"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Channel, LiteralPeerEdgeCase, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace channeltest

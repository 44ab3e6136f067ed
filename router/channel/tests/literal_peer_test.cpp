// The service against a plain server end (built to the protocol alone), which
// stands for a desktop client built that way: its reader takes any text written
// while it waits, its own included, and its writer polls before it rings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "platform/platform.h"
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
    // Our reader gives the token back before it hands the text on, so the last
    // texts of the peer may still be on their way to our callable.
    std::map<std::string, bool> theirs = peer->Sent();
    EXPECT_TRUE(Eventually([&] {
        std::map<std::string, int> here = service.ReceivedCounts();
        std::map<std::string, int> atPeer = peer->Received();
        for (const auto& [text, sent] : theirs) {
            if (sent && here[text] + atPeer[text] == 0) return false;
        }
        return true;
    }));

    std::map<std::string, int> atPeer = peer->Received();
    for (const auto& [text, sent] : ours) {
        EXPECT_TRUE(sent) << text;
        EXPECT_EQ(atPeer[text], 1) << text;
    }
    std::map<std::string, int> here = service.ReceivedCounts();
    for (const auto& [text, count] : here) {
        EXPECT_EQ(text.rfind("P-", 0), 0u) << "not a text of the peer: " << text;
        EXPECT_TRUE(theirs[text]) << text;
    }
    // A text of the peer that did not come here went to its own reader: that is
    // the limit of a plain peer, not of ours. Either way it arrived once.
    for (const auto& [text, sent] : theirs) {
        if (sent) {
            EXPECT_EQ(here[text] + atPeer[text], 1) << text;
        }
    }
    // For the figures of the stress runs: how many texts were counted.
    RecordProperty("texts", static_cast<int>(ours.size() + theirs.size()));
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

// A writer resets the ready flag when it writes, whichever reader then takes the
// text: a reader still waiting has lost its announcement. When a writer that
// polls for a ready reader rings it, it must announce itself again.
TEST_F(LiteralPeerTest, AWaitingReaderWhoseAnnouncementWasTakenAnnouncesAgainWhenRung) {
    ASSERT_TRUE(peer->Do("ring-remote", "DONE ring-remote"));
    ASSERT_TRUE(Eventually([] { return EventIsSet(semShareMemory::kClientReadOverName); }));
    platform::UniqueHandle ready(platform::OpenEvent(semShareMemory::kClientReadOverName));
    ASSERT_TRUE(platform::ResetEvent(ready.get()));

    ASSERT_TRUE(peer->Do("send polled", "SENT polled 1"));
    ASSERT_TRUE(service.WaitForCount(1));
    EXPECT_EQ(service.Received(), std::vector<std::string>{"polled"});
}

// Each ring of ours brings the peer's reader for one text. A ring more would
// leave it waiting after our text, and a plain peer would
// then take its own next text itself, out of our reader's reach.
TEST_F(LiteralPeerTest, OurTextLeavesThePeersReaderIdleSoItsNextTextComesHere) {
    for (int i = 0; i < 5; ++i) {
        std::string ours = "ours-" + std::to_string(i);
        std::string theirs = "theirs-" + std::to_string(i);
        ASSERT_TRUE(service.Send(ours));
        ASSERT_TRUE(peer->WaitForLine("RECV " + ours));
        ASSERT_TRUE(peer->Do("send " + theirs, "SENT " + theirs + " 1"));
        ASSERT_TRUE(service.WaitForCount(i + 1));
        EXPECT_EQ(service.Received().back(), theirs);
        EXPECT_EQ(peer->Count("RECV " + theirs), 0);
    }
}

// A server end whose reader never runs: whatever is written stays unread.
class DeafPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer->Start());
        ASSERT_TRUE(service->init());
        log.Clear();
    }

    processcomtest::LogCapture log;
    std::unique_ptr<PeerProcess> peer = PeerProcess::Literal();
    LocalService service;
};

// A write that finds no reader gives its token back: kept, it would leave every
// later send of either end waiting for it in vain, the channel wedged for good
// by one reader that was late once.
TEST_F(DeafPeerTest, AWriterWithNoReaderTimesOutAndGivesTheTokenBack) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.Send("unheard"));
    EXPECT_GE(ElapsedMs(start), 2900);
    EXPECT_EQ(log.Count("semShareMemory_writeShareMemory: send data to client timeout!"), 1);
    EXPECT_EQ(log.Count(" SemShareMemoryService::send fail as writeShareMemory fail!!!\n"), 1);
    // No ring of that write is left to bring the peer's reader for nothing.
    platform::UniqueHandle peerDoorbell(platform::OpenSemaphore(semShareMemory::kSemClientName));
    EXPECT_EQ(platform::WaitForSingleObject(peerDoorbell.get(), 0), platform::kWaitTimeout);
    // Once the peer reads, the next send has the token at once.
    ASSERT_TRUE(peer->Do("reader", "DONE reader"));
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(service.Send("heard"));
    EXPECT_LT(ElapsedMs(start), 2000);
    EXPECT_TRUE(peer->WaitForLine("RECV heard"));
    EXPECT_EQ(log.Count("SemShareMemoryService::send onWaitSemaphore TIMEOUT \n"), 0);
}

// A plain peer returns the token twice when both readers take
// the same text, so a writer can get a token while another writer's text is still
// unread. It must not write over that text; the text goes to the reader it is
// for (here ours: it is not our text), which gives the one token back.
TEST_F(DeafPeerTest, ASecondTokenIsDroppedAndTheUnreadTextTakenBeforeOursIsWritten) {
    using namespace platform;
    UniqueHandle token(OpenSemaphore(semShareMemory::kSemServerName));
    UniqueHandle written(OpenEvent(semShareMemory::kServerWriteOverName));
    UniqueHandle ready(OpenEvent(semShareMemory::kClientReadOverName));
    UniqueHandle mapping(OpenFileMapping(semShareMemory::kMappingName));
    UniqueView view(MapViewOfFile(mapping.get(), semShareMemory::kTextAreaSize));
    ASSERT_TRUE(token && written && ready && view);
    // A writer with the token leaves a text that nobody has read yet, a reader
    // is announced, and a second token comes back.
    ASSERT_EQ(WaitForSingleObject(token.get(), static_cast<uint32_t>(kWait.count())), kWaitObject0);
    std::memcpy(view.get(), "unread", 7);
    ASSERT_TRUE(SetEvent(written.get()));
    ASSERT_TRUE(SetEvent(ready.get()));
    ASSERT_TRUE(ReleaseSemaphore(token.get(), 1, nullptr));

    EXPECT_TRUE(service.Send("ours"));
    EXPECT_EQ(log.Count("SemShareMemoryService::send drop a second token, the buffer holds an "
                        "unread text \n"),
              1);
    ASSERT_TRUE(service.WaitForCount(1));
    EXPECT_EQ(service.Received(), std::vector<std::string>{"unread"});
    EXPECT_STREQ(static_cast<const char*>(view.get()), "ours");
}

// A text put into the buffer by hand, as a peer's writer would, optionally with
// the ring that brings our reader.
void PutText(const std::string& bytes, bool ring) {
    using namespace platform;
    UniqueHandle mapping(OpenFileMapping(semShareMemory::kMappingName));
    UniqueView view(MapViewOfFile(mapping.get(), semShareMemory::kTextAreaSize));
    UniqueHandle written(OpenEvent(semShareMemory::kServerWriteOverName));
    UniqueHandle doorbell(OpenSemaphore(semShareMemory::kSemRemoteName));
    ASSERT_TRUE(view && written && doorbell);
    std::memcpy(view.get(), bytes.data(), bytes.size());
    ASSERT_TRUE(SetEvent(written.get()));
    if (ring) {
        ASSERT_TRUE(ReleaseSemaphore(doorbell.get(), 1, nullptr));
    }
}

// A client end that starts while a text waits unread, its writer's token still
// out, must not put another token into circulation: a plain peer's next writer
// would write over that text. It takes the text first, and that read gives the
// one token back.
TEST_F(DeafPeerTest, AClientEndStartingWhileATextIsUnreadTakesItBeforeAnyTokenComesOut) {
    using namespace platform;
    UniqueHandle token(OpenSemaphore(semShareMemory::kSemServerName));
    ASSERT_TRUE(token);
    // The peer's writer takes the token and writes; our end goes and comes back
    // before anyone reads.
    ASSERT_EQ(WaitForSingleObject(token.get(), static_cast<uint32_t>(kWait.count())), kWaitObject0);
    service->uninit();
    PutText(std::string("left-unread", 12), false);
    ASSERT_TRUE(service->init());

    ASSERT_EQ(WaitForSingleObject(token.get(), static_cast<uint32_t>(kWait.count())), kWaitObject0);
    EXPECT_FALSE(EventIsSet(semShareMemory::kServerWriteOverName))
        << "a token came out while the text was still unread";
    ASSERT_TRUE(ReleaseSemaphore(token.get(), 1, nullptr));
    ASSERT_TRUE(service.WaitForCount(1));
    EXPECT_EQ(service.Received(), std::vector<std::string>{"left-unread"});
}

// Its end is lost, and what is left is not the text that was sent.
TEST_F(DeafPeerTest, ATextWithoutAnEndInTheTextAreaIsDroppedAndItsTokenGoesBack) {
    using namespace platform;
    UniqueHandle token(OpenSemaphore(semShareMemory::kSemServerName));
    ASSERT_TRUE(token);
    // As the text's writer, the test holds the token.
    ASSERT_EQ(WaitForSingleObject(token.get(), static_cast<uint32_t>(kWait.count())), kWaitObject0);
    PutText(std::string(semShareMemory::kTextAreaSize, 'x'), true);
    ASSERT_EQ(WaitForSingleObject(token.get(), static_cast<uint32_t>(kWait.count())), kWaitObject0);
    PutText(std::string("after", 6), true);
    ASSERT_TRUE(service.WaitForCount(1));
    EXPECT_EQ(service.Received(), std::vector<std::string>{"after"});
    EXPECT_EQ(
        log.Count("semShareMemory_readShareMemory: no end of text within 1048576 bytes, dropped\n"),
        1);
}

// A text whose ring went with a reader that ended (or never came) is not left
// in the buffer for good: the reader takes it after a doorbell wait.
TEST_F(DeafPeerTest, AnUnreadTextWithoutRingIsTakenAfterADoorbellWait) {
    PutText(std::string("stranded", 9), false);
    ASSERT_TRUE(service.WaitForCount(1));
    EXPECT_EQ(service.Received(), std::vector<std::string>{"stranded"});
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
         // The peer's reader took the empty text as one, and gave the token back for it.
         EXPECT_EQ(peer.Count("RECV-EMPTY"), 1);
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

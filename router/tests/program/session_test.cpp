// The CECP session in the test's process, with the desktop client's end of the
// channel in a helper process: waited sends and their replies, the receive path
// of the session's own client, the texts that come back from the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "processcom/processCom.h"
#include "program_fixture.h"
#include "router/cecp_session.h"
#include "router/navigation_operator.h"
#include "tests/support/own_process.h"

namespace {

using namespace programtest;

// Keeps what it is handed; answers with `reply` when one is set.
class RecordingOperator : public CECP::Operator {
  public:
    std::shared_ptr<CECP::CECPPacket> handle(std::shared_ptr<CECP::CECPPacket> packet) override {
        std::lock_guard lock(mutex);
        handled.push_back(packet);
        return answer ? packet : nullptr;
    }
    std::vector<std::shared_ptr<CECP::CECPPacket>> Handled() {
        std::lock_guard lock(mutex);
        return handled;
    }
    bool answer = false;

  private:
    std::mutex mutex;
    std::vector<std::shared_ptr<CECP::CECPPacket>> handled;
};

class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desktop.ready());
        factory->registerOperator(11, navigation);
        factory->registerOperator(200, fallback);
        ASSERT_TRUE(session->init(true, {}));
    }

    // A text as it arrives at the session's own client.
    void Deliver(std::string text) { session->onRecvData(nullptr, text.data(), int(text.size())); }
    void Deliver(std::string bytes, int length) {
        session->onRecvData(nullptr, bytes.data(), length);
    }

    std::future<bool> WaitedSend(std::int32_t seq, std::uint32_t timeout = 60000) {
        return std::async(std::launch::async, [this, seq, timeout] {
            return session->sendPacketAndWait(seq, 11, "request " + std::to_string(seq), timeout);
        });
    }

    LogLines log;
    DesktopEnd desktop;
    std::shared_ptr<CECP::OperatorFactory> factory = std::make_shared<CECP::OperatorFactory>();
    std::shared_ptr<RecordingOperator> navigation = std::make_shared<RecordingOperator>();
    std::shared_ptr<RecordingOperator> fallback = std::make_shared<RecordingOperator>();
    std::shared_ptr<CECP::CECPSession> session = std::make_shared<CECP::CECPSession>(factory);
};

TEST_F(Session, AWaitedSendIsMatchedToItsReplyBySequenceNumberAlsoAboveSixteenBits) {
    struct Case {
        std::int32_t seq;
        std::string replySeq;  // as the peer writes it
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {65535, "65535"},
        {65536, "65536"},
        {70000, "70000"},
        {70001, "4465"},  // a peer that keeps only the low 16 bits
        {2147483647, "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seq);
        auto done = WaitedSend(c.seq);
        ASSERT_EQ(desktop.NextText(), "request " + std::to_string(c.seq));
        std::string data = "r" + std::to_string(c.seq);
        Deliver("1111 44332211 " + c.replySeq + " 11 0 " + std::to_string(data.size()) + " " +
                data);
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(done.get());
    }
    auto handled = navigation->Handled();
    ASSERT_EQ(handled.size(), std::size(cases));
    for (size_t i = 0; i < handled.size(); ++i) {
        EXPECT_EQ(handled[i]->getSeq(), static_cast<std::uint16_t>(cases[i].seq));
        EXPECT_EQ(handled[i]->getCode(), 0);
    }
    EXPECT_EQ(handled[4]->getData(), "r70000");
    EXPECT_EQ(handled[5]->getData(), "r70001");
}

TEST_F(Session, AWaitedSendGivesUpAfterThreeSecondsAndItsLateReplyIsKeptWithinTheBound) {
    auto start = Clock::now();
    EXPECT_FALSE(session->sendPacket(5, 11, "waits in vain", true));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 3000ms);
    // A wait that began its three seconds again, or kept to a longer bound, would
    // take twice as long; what is below that leaves room for a busy machine.
    EXPECT_LT(waited, 6000ms);
    EXPECT_EQ(desktop.NextText(), "waits in vain");

    // The late reply is kept, and so are fifteen more that nobody asked for; the
    // seventeenth pushes out the oldest, which is the late one.
    Deliver("1111 44332211 5 11 0 4 late");
    for (int seq = 100; seq < 115; ++seq)
        Deliver("1111 44332211 " + std::to_string(seq) + " 11 0 0 ");
    EXPECT_TRUE(log.Matching("CECPSession::onRecvData drop").empty());
    Deliver("1111 44332211 115 11 0 0 ");
    Deliver("1111 44332211 116 11 0 0 ");
    EXPECT_EQ(
        log.Matching("CECPSession::onRecvData drop"),
        (std::vector<std::string>{"CECPSession::onRecvData drop the unclaimed reply seq 5 \n",
                                  "CECPSession::onRecvData drop the unclaimed reply seq 100 \n"}));
    EXPECT_TRUE(navigation->Handled().empty());
}

// Whether a text reached the session is seen from the bound on unclaimed
// replies: with a kept reply before them, sixteen more push it out.
TEST_F(Session, ShortForeignAndCutTextsAreDroppedWithoutAWord) {
    struct Case {
        const char* name;
        std::string bytes;
        int length;
        bool kept;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"Shortest22", "1111 44332211 1 0 0 0 ", 22, true},
        {"Of21Bytes", "1111 44332211 1 0 0 0", 21, false},
        {"OurOwnDirection", "1111 11223344 1 0 0 2 ab", 24, false},
        {"WrongMagic", "1112 44332211 1 0 0 2 ab", 24, false},
        {"CutByItsLengthTo21", "1111 44332211 1 0 0 2 ab", 21, false},
        {"CutAtANul", "1111 44332211 1 0 0 0\0 xyz"s, 26, false},
        {"NulAfter22Bytes", "1111 44332211 1 0 0 0 \0xyz"s, 26, true},
        {"NoLength", "1111 44332211 1 0 0 2 ab", 0, false},
        {"DirectionNotAtByte5", "1111  44332211 1 0 0 0", 22, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CECP::CECPSession fresh(factory);
        size_t before = log.Matching("CECPSession::onRecvData drop").size();
        std::string bytes = c.bytes;
        fresh.onRecvData(nullptr, bytes.data(), c.length);
        for (int seq = 1000; seq < 1016; ++seq) {
            std::string filler = "1111 44332211 " + std::to_string(seq) + " 0 0 0 ";
            fresh.onRecvData(nullptr, filler.data(), int(filler.size()));
        }
        auto drops = log.Matching("CECPSession::onRecvData drop");
        drops.erase(drops.begin(), drops.begin() + long(before));
        EXPECT_EQ(drops, c.kept ? std::vector<std::string>{"CECPSession::onRecvData drop the "
                                                           "unclaimed reply seq 1 \n"}
                                : std::vector<std::string>{});
    }
}

TEST_F(Session, ARequestWithoutAnOperatorGoesToTheFallbackAndIsNotAnswered) {
    fallback->answer = true;
    navigation->answer = true;
    Deliver("1111 44332211 3 0 65535 4 zero");
    Deliver("1111 44332211 4 11 65535 3 nav");
    // Replies leave in order, so the first text that arrives is the fallback's
    // answer if it was sent.
    EXPECT_EQ(desktop.NextText(), "1111 11223344 4 11 65535 3 nav");
    ASSERT_EQ(fallback->Handled().size(), 1u);
    EXPECT_EQ(fallback->Handled()[0]->getData(), "zero");
}

TEST_F(Session, ARequestAboveSixteenBitsIsAnsweredUnderItsFullNumber) {
    navigation->answer = true;
    Deliver("1111 44332211 70000 11 65535 3 abc");
    EXPECT_EQ(desktop.NextText(), "1111 11223344 70000 11 65535 3 abc");
    ASSERT_EQ(navigation->Handled().size(), 1u);
    EXPECT_EQ(navigation->Handled()[0]->getSeq(), 70000 & 0xFFFF);
    EXPECT_EQ(navigation->Handled()[0]->getType(), 11);
}

// A full queue is the matter of the flood below.
TEST_F(Session, SendsThatNobodyWaitsForLeaveInOrder) {
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(session->sendPacket(i, 0, "async " + std::to_string(i), false));
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(desktop.NextText(), "async " + std::to_string(i));
}

// Texts from the desktop client go to every participant, unless a participant is
// registered under our own process id: then to that one alone.
TEST_F(Session, TextsFromTheChannelReachEveryParticipantOrTheOneOfOurOwnProcess) {
    ASSERT_TRUE(session->initNewServer([](char*, char*, int) { return 1; }));
    Participant a;
    Participant b;
    ASSERT_TRUE(a.Ok("client alpha 1048576"));
    ASSERT_TRUE(b.Ok("client beta 1048576"));
    ASSERT_TRUE(desktop.Write("1111 44332211 0 11 0 2 hi"));
    EXPECT_TRUE(a.Expect("MSG qmrplateform 3 25 1 0 1111 44332211 0 11 0 2 hi"));
    EXPECT_TRUE(b.Expect("MSG qmrplateform 3 25 1 0 1111 44332211 0 11 0 2 hi"));

    std::promise<std::string> received;
    processCom::MultiProcessComunicateWrapClient own;
    ASSERT_TRUE(own.Init("own", 1048576, [&](char*, char* data, int len) {
        received.set_value(std::string(data, len));
        return 0;
    }));
    ASSERT_TRUE(own.Register());
    ASSERT_TRUE(desktop.Write("1111 44332211 1 11 0 3 own"));
    auto text = received.get_future();
    ASSERT_EQ(text.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(text.get(), "1111 44332211 1 11 0 3 own");
    EXPECT_EQ(log.Matching("CECPSession::onReceivePacket"),
              std::vector<std::string>{"CECPSession::onReceivePacket curPID " +
                                       std::to_string(platform::GetCurrentProcessId()) +
                                       " item.id own item.pid " +
                                       std::to_string(platform::GetCurrentProcessId()) +
                                       " data 1111 44332211 1 11 0 3 own\n"});
}

// The router's threads add and remove participants while texts from the channel
// look up the one of our own process; run under the sanitizers, a lookup that
// used a removed entry would be caught.
TEST_F(Session, TheParticipantLookupStaysSoundWhileTheTableChanges) {
    ASSERT_TRUE(session->initNewServer([](char*, char*, int) { return 1; }));
    std::atomic<bool> done{false};
    std::thread texts([&] {
        while (!done) session->onReceivePacket("1111 44332211 1 11 0 4 busy");
    });
    for (int round = 0; round < 3; ++round) {
        processCom::MultiProcessComunicateWrapClient own;
        ASSERT_TRUE(own.Init(("own" + std::to_string(round)).c_str(), 1048576,
                             [](char*, char*, int) { return 0; }));
        ASSERT_TRUE(own.Register());
    }
    // The liveness pass removes each of them within 3 s of its going.
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && log.Matching("server client [own2]  unalive").empty()) {
        std::this_thread::sleep_for(50ms);
    }
    done = true;
    texts.join();
    EXPECT_EQ(log.Matching("server client [own2]  unalive").size(), 1u);
}

// The session as a client of another router: it registers as "client_" and the
// time, and a reply that a suite process sends it reaches the request waiting
// for it.
TEST_F(Session, ItsOwnClientRegistersAndTakesTheReplyToAWaitedSend) {
    Participant router;
    router.Do("router");
    ASSERT_TRUE(router.Expect("READY"));
    Participant peer;
    ASSERT_TRUE(peer.Ok("client peer 1048576"));

    const auto now = std::time(nullptr);
    ASSERT_TRUE(session->init(false, {}));
    auto ids = log.Matching("initNewClient .................");
    ASSERT_EQ(ids.size(), 1u);
    const std::string id =
        ids[0].substr(ids[0].find("client_"), ids[0].size() - 1 - ids[0].find("client_"));
    EXPECT_GE(std::stoll(id.substr(7)), now);
    ASSERT_TRUE(session->init(true, {}));

    auto done = WaitedSend(9);
    ASSERT_EQ(desktop.NextText(), "request 9");
    peer.Do("list");
    ASSERT_TRUE(peer.Expect("LIST"));
    ASSERT_TRUE(peer.Ok("send " + id + " 1111 44332211 9 11 0 5 reply"));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    ASSERT_EQ(navigation->Handled().size(), 1u);
    EXPECT_EQ(navigation->Handled()[0]->getData(), "reply");
}

// A desktop client that stops reading while the router floods it: the sends
// queue up behind one sending thread, up to the bound, and the rest is refused
// and said. When the session goes, its sending thread goes with it, at once.
TEST_F(Session, AFloodWaitsForOneSendingThreadWithinTheBoundAndNothingOutlivesTheSession) {
    ASSERT_TRUE(desktop.StopReading());
    const int threadsBefore = testsupport::OwnThreadCount();
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        if (!session->sendPacket(i, 0, "flood " + std::to_string(i), false)) ++refused;
    }
    // The sending thread holds one text blocked in its write, and may have
    // written one more before the desktop's last read; when it comes late, the
    // queue is full before it takes its first, which then frees a place.
    EXPECT_GE(refused, 2000 - 1026);
    EXPECT_LE(refused, 2000 - 1024);
    // Said once per spell of refusals, not once for each refused text.
    const size_t fullSaid = log.Matching("PacketSender::post the send queue is full").size();
    const auto againSaid = log.Matching("PacketSender::post the send queue takes packets again");
    EXPECT_GE(fullSaid, 1u);
    EXPECT_LE(fullSaid, 3u);
    EXPECT_EQ(fullSaid, againSaid.size() + 1);
    // Each spell's refusals are counted when the next spell ends.
    int droppedSaid = 0;
    for (const std::string& line : againSaid) {
        droppedSaid += std::atoi(line.substr(line.find(" ,") + 2).c_str());
    }
    EXPECT_EQ(testsupport::OwnThreadCount(), threadsBefore);

    auto start = Clock::now();
    session.reset();
    EXPECT_LT(Clock::now() - start, 3000ms);
    auto said = log.Matching("PacketSender::stop drop");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].ends_with(" packets that were not sent ," +
                                  std::to_string(refused - droppedSaid) +
                                  " were dropped before while the queue was full\n"))
        << said[0];
    // The session's sending thread and the channel's reader are gone with it.
    // A joined thread leaves the process's list a moment after it has ended.
    auto deadline = Clock::now() + 10s;
    while (testsupport::OwnThreadCount() > threadsBefore - 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(testsupport::OwnThreadCount(), threadsBefore - 2);
}

// Large texts are held back by their bytes long before their number counts.
TEST_F(Session, LargeTextsAreBoundedByTheirBytes) {
    ASSERT_TRUE(desktop.StopReading());
    // The longest text the channel carries.
    std::string longest(1048575, 'x');
    int taken = 0;
    while (taken < 1000 && session->sendPacketAsync(0, longest)) ++taken;
    // 64 MiB hold 64 of them in the queue, and one more may already be on its way.
    EXPECT_GE(taken, 64);
    EXPECT_LE(taken, 65);
}

}  // namespace

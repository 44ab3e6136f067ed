// The largest payloads a mailbox takes in one message, and what happens to one
// byte more: the sender cuts it into pieces, which arrive as separate messages.
#include <gtest/gtest.h>

#include <string>

#include "processcom/tests/helpers/scenario_driver.h"

namespace {

using scenario::Log;
using scenario::Participant;
using scenario::PatternHash;

constexpr int kHeader = 160;
constexpr int kRouterCapacity = 5 * 1024 * 1024 - kHeader;  // 5,242,720
constexpr int kSmallMailbox = 4096;
constexpr int kSmallCapacity = kSmallMailbox - kHeader;

// The participant prints short text payloads as they are and longer ones as a hash.
std::string Payload(size_t offset, int len) {
    if (len > 256) return PatternHash(offset, static_cast<size_t>(len));
    std::string text;
    for (size_t i = offset; i < offset + static_cast<size_t>(len); ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}

std::string Msg(const char* prefix, const std::string& from, int len, int count, int index,
                size_t offset) {
    return std::string(prefix) + " " + from + " 3 " + std::to_string(len) + " " +
           std::to_string(count) + " " + std::to_string(index) + " " + Payload(offset, len);
}

class ScenarioRouterAndTwoClients : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
        sender.Send("init sender " + std::to_string(scenario::kMailboxSize));
        small.Send("init small " + std::to_string(kSmallMailbox));
        for (auto* p : {&sender, &small}) ASSERT_TRUE(p->WaitForLine("OK init")) << p->Transcript();
        for (auto* p : {&sender, &small}) ASSERT_TRUE(p->Ok("register")) << p->Transcript();
        for (auto* p : {&sender, &small}) ASSERT_EQ(p->List().size(), 2u) << p->Transcript();
    }

    Participant router{"router"};
    Participant sender{"sender"};
    Participant small{"small"};
};

TEST_F(ScenarioRouterAndTwoClients, TheRouterTakesFiveMebibytesLessTheHeaderInOneMessage) {
    ASSERT_EQ(sender.Command("tocecp-size " + std::to_string(kRouterCapacity)), "OK tocecp-size")
        << sender.Transcript();
    EXPECT_TRUE(router.WaitForLine(Msg("ROUTER-MSG", "sender", kRouterCapacity, 1, 0, 0)))
        << router.Transcript();
}

TEST_F(ScenarioRouterAndTwoClients, APayloadOfExactlyTheCapacityTravelsWhole) {
    ASSERT_EQ(sender.Command("send-size small " + std::to_string(kSmallCapacity)), "OK send-size");
    EXPECT_TRUE(small.WaitForLine(Msg("MSG", "sender", kSmallCapacity, 1, 0, 0)))
        << small.Transcript();
}

TEST_F(ScenarioRouterAndTwoClients, OneByteOverTheCapacityGoesInTwoPieces) {
    // The sender does not wait for the receiver between pieces, so the second one
    // is refused when the first is still in the mailbox; the test repeats until
    // both have made it, and checks every attempt's first piece.
    const std::string first = Msg("MSG", "sender", kSmallCapacity, 2, 0, 0);
    const std::string second = Msg("MSG", "sender", 1, 2, 1, kSmallCapacity);
    bool bothArrived = false;
    for (int attempt = 0; attempt < 50 && !bothArrived; ++attempt) {
        auto answer = sender.Command("send-size small " + std::to_string(kSmallCapacity + 1));
        ASSERT_TRUE(answer) << sender.Transcript();
        ASSERT_TRUE(small.WaitForLine(first)) << small.Transcript();
        if (*answer == "OK send-size") {
            ASSERT_TRUE(small.WaitForLine(second)) << small.Transcript();
            bothArrived = true;
        } else {
            ASSERT_TRUE(sender.WaitForLine(Log("ProcessCrossBase::SendData to small  error\n")))
                << sender.Transcript();
        }
    }
    EXPECT_TRUE(bothArrived) << small.Transcript();
    EXPECT_FALSE(small.Seen([](const std::string& l) {
        return scenario::StartsWith(l, "MSG sender 3 " + std::to_string(kSmallCapacity + 1));
    }));
}

TEST_F(ScenarioRouterAndTwoClients, ABroadcastTooLargeForAMailboxIsRefusedForThatMailboxOnly) {
    // The sender's own mailbox is larger; broadcasts are never cut. The sender
    // is told that not everybody took it.
    Participant big("big");
    ASSERT_TRUE(big.Ok("client big " + std::to_string(scenario::kMailboxSize))) << big.Transcript();
    ASSERT_EQ(sender.List().size(), 3u);
    std::string text(static_cast<size_t>(kSmallCapacity + 1), 'b');
    ASSERT_EQ(sender.Command("broadcast " + text), "FAIL broadcast") << sender.Transcript();
    EXPECT_TRUE(big.WaitForPrefix("MSG sender 3 " + std::to_string(kSmallCapacity + 1) + " 1 0 "))
        << big.Transcript();
    EXPECT_TRUE(sender.WaitForPrefix(Log(
        "SendDataToOtherClient the buffer size " + std::to_string(kSmallCapacity + 1 + kHeader) +
        " more the max buffersize " + std::to_string(kSmallMailbox))))
        << sender.Transcript();

    // Anything the broadcast had put into small's mailbox would be read before this.
    ASSERT_TRUE(sender.Ok("send small marker"));
    ASSERT_TRUE(small.WaitForLine("MSG sender 3 6 1 0 marker")) << small.Transcript();
    EXPECT_FALSE(small.Seen(
        [](const std::string& l) { return scenario::StartsWith(l, "MSG sender 3 3937"); }));
}

}  // namespace

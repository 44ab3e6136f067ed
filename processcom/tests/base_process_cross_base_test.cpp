// The participant base: the receive queue, sending to one participant, sending
// by id with the cut into pieces, and broadcasting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "processcom/process_cross_base.h"
#include "processcom/records.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::FakeParticipant;
using coretest::HeaderOf;
using coretest::LogCapture;

// A participant base whose own id is set at construction and whose router identity can be set
// through SetRouterItem, so the tests need no running router.
class TestBase : public ProcessCrossBase {
  public:
    explicit TestBase(const std::string& ownId) { id = ownId; }
    void SetRouterItem(const IdentificationItem& item) { routerItem = item; }
};

// Builds a header that is zero except for its sender, copied up to the size of the from field. For
// "first", 5 bytes are copied and the zeros after them end the string; a sender as long as the
// field would leave no NUL in it.
std::vector<char> Header(const char* from) {
    ProcessComMsgHeader header{};
    std::memcpy(header.from, from, strnlen(from, sizeof(header.from)));
    std::vector<char> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

// RecvData hands messages back first in, first out, each with the sender named in its own header.
// Each payload is a buffer the caller frees with std::free.
TEST(ParticipantBase, QueuedMessagesComeBackInArrivalOrderWithTheirSenders) {
    TestBase base("me");
    base.PushRecvData(Header("first").data(), "one", 3);
    base.PushRecvData(Header("second").data(), "two!", 4);
    char from[32];
    char* data = nullptr;
    int len = 0;
    ASSERT_TRUE(base.RecvData(from, &data, len));
    EXPECT_STREQ(from, "first");
    EXPECT_EQ(std::string(data, len), "one");
    std::free(data);
    ASSERT_TRUE(base.RecvData(from, &data, len));
    EXPECT_STREQ(from, "second");
    EXPECT_EQ(std::string(data, len), "two!");
    std::free(data);
}

// With nothing queued, RecvData returns false and writes none of from, data or len. The sentinel
// values prove that each is left as it was.
TEST(ParticipantBase, AnEmptyQueueLeavesTheCallersArgumentsUntouched) {
    TestBase base("me");
    char from[32] = "unchanged";
    char sentinel = 0;
    char* data = &sentinel;
    int len = 77;
    EXPECT_FALSE(base.RecvData(from, &data, len));
    EXPECT_STREQ(from, "unchanged");
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(len, 77);
}

// A header filled with 'S' has no NUL in its from field, yet the sender comes back as 31
// characters and a terminator in the 32-byte buffer. An empty payload still yields a non-null
// buffer, which must be freed.
TEST(ParticipantBase, ASenderIdWithoutNulIsCutTo31Characters) {
    TestBase base("me");
    char header[kMsgHeaderSize];
    std::memset(header, 'S', sizeof(header));
    base.PushRecvData(header, "", 0);
    char from[32];
    char* data = nullptr;
    int len = -1;
    ASSERT_TRUE(base.RecvData(from, &data, len));
    EXPECT_EQ(std::string(from), std::string(31, 'S'));
    EXPECT_EQ(len, 0);
    EXPECT_NE(data, nullptr);
    std::free(data);
}

// An id found in neither the table nor the router identity makes the send return false and leaves
// the log empty.
TEST(ParticipantBase, SendingToAnUnknownIdFailsWithoutALogLine) {
    LogCapture log;
    TestBase base("me");
    EXPECT_FALSE(base.SendDataByName("nobody", PROCESS_COM_MSG, "x", 1));
    EXPECT_TRUE(log.Lines().empty());
}

// kRouterId is not in the table, so the send goes to the router identity given by SetRouterItem.
// The header carries the command, this base's id as sender, kRouterId as receiver, and then the
// payload.
TEST(ParticipantBase, TheRouterIdReachesTheRouterIdentityWhenNotInTheTable) {
    LogCapture log;
    FakeParticipant router("fake-router");
    ASSERT_TRUE(router.ok());
    TestBase base("me");
    base.SetRouterItem(router.Item());
    ASSERT_TRUE(base.SendDataByName(kRouterId, PROCESS_COM_MSG, "hello", 5));
    std::vector<char> message;
    ASSERT_TRUE(router.Receive(&message));
    EXPECT_EQ(HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_COM_MSG));
    EXPECT_STREQ(HeaderOf(message).from, "me");
    EXPECT_STREQ(HeaderOf(message).to, kRouterId);
    EXPECT_EQ(std::string(message.data() + kMsgHeaderSize, 5), "hello");
}

// With a 1000-byte mailbox, a payload of 1000 - kMsgHeaderSize bytes plus its header fills it
// exactly, so it goes as a single piece with packetCount 1 and packetIndex 0.
TEST(ParticipantBase, APayloadOfExactlyTheCapacityGoesAsOneMessage) {
    constexpr int kSize = 1000;
    FakeParticipant receiver("receiver", kSize);
    ASSERT_TRUE(receiver.ok());
    TestBase base("me");
    auto item = receiver.Item();
    base.AddClient(&item);
    const std::string payload(kSize - kMsgHeaderSize, 'p');
    ASSERT_TRUE(base.SendDataByName("receiver", PROCESS_COM_MSG, payload.data(),
                                    static_cast<int>(payload.size())));
    std::vector<char> message;
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(HeaderOf(message).packetCount, 1u);
    EXPECT_EQ(HeaderOf(message).packetIndex, 0u);
    EXPECT_EQ(HeaderOf(message).dataLen, payload.size());
}

// One byte over the capacity makes two pieces: the first carries kSize - kMsgHeaderSize bytes and
// the second carries 1 byte. The second piece finds the first still unread and fails at once
// instead of waiting, which the one success line and the one error line show.
TEST(ParticipantBase, OneByteMoreIsCutIntoTwoPiecesThatDoNotWaitForTheReceiver) {
    constexpr int kSize = 1000;
    LogCapture log;
    FakeParticipant receiver("receiver", kSize);
    ASSERT_TRUE(receiver.ok());
    TestBase base("me");
    auto item = receiver.Item();
    base.AddClient(&item);
    const std::string payload(kSize - kMsgHeaderSize + 1, 'p');
    // The second piece finds the first still unread and is refused; the result
    // is that of the last piece.
    EXPECT_FALSE(base.SendDataByName("receiver", PROCESS_COM_MSG, payload.data(),
                                     static_cast<int>(payload.size())));
    EXPECT_EQ(log.Count("ProcessCrossBase::SendData to receiver  success\n"), 1);
    EXPECT_EQ(log.Count("ProcessCrossBase::SendData to receiver  error\n"), 1);
    std::vector<char> message;
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(HeaderOf(message).packetCount, 2u);
    EXPECT_EQ(HeaderOf(message).packetIndex, 0u);
    EXPECT_EQ(HeaderOf(message).dataLen, static_cast<uint32_t>(kSize - kMsgHeaderSize));
}

// SendData is called directly with the whole message. 501 bytes exceed the 500-byte mailbox, so
// nothing is written, the line is logged, and the wake-up event is never set.
TEST(ParticipantBase, AMessageLongerThanTheReceiversMailboxIsNotWritten) {
    LogCapture log;
    FakeParticipant receiver("small", 500);
    ASSERT_TRUE(receiver.ok());
    auto item = receiver.Item();
    std::vector<char> message(501, 'm');
    EXPECT_FALSE(ProcessCrossBase::SendData(&item, message.data(), 501));
    EXPECT_EQ(log.Count("SendDataToOtherClient the buffer size 501 more the max buffersize 500 "
                        ",the packet need spit ,but not support\n"),
              1);
    EXPECT_FALSE(receiver.Signalled());
}

// The identity claims 1 MiB, but the mailbox was made with 4096 bytes. The refusal and the logged
// limit of 4096 show that the check uses the size of the mailbox itself, not the size the identity
// claims.
TEST(ParticipantBase, AnIdentityClaimingALargerMailboxThanItsOwnerMadeIsHeldToTheRealSize) {
    LogCapture log;
    FakeParticipant receiver("liar", 4096);
    ASSERT_TRUE(receiver.ok());
    auto item = receiver.Item();
    item.bufferSize = 1 << 20;
    std::vector<char> message(8000, 'm');
    EXPECT_FALSE(ProcessCrossBase::SendData(&item, message.data(), 8000));
    EXPECT_EQ(log.CountContaining("SendDataToOtherClient the buffer size 8000 more the max "
                                  "buffersize 4096"),
              1);
    EXPECT_FALSE(receiver.Signalled());
}

// No mailbox exists under this id, so SendData fails and logs a line naming the missing client.
TEST(ParticipantBase, AReceiverThatDoesNotExistIsReported) {
    LogCapture log;
    auto item = coretest::MakeItem("absent");
    std::vector<char> message(200, 'm');
    EXPECT_FALSE(ProcessCrossBase::SendData(&item, message.data(), 200));
    EXPECT_EQ(
        log.Count("ProcessCrossBase::SendData error ,make sure the client absent started...\n"), 1);
}

// The receiver is woken again although nothing new was written: it may have
// missed the wake-up of the message that fills its mailbox, and would otherwise
// never read again.
TEST(ParticipantBase, AFullMailboxRefusesTheNextMessageAndWakesTheReceiverAgain) {
    LogCapture log;
    FakeParticipant receiver("busy", 4096);
    ASSERT_TRUE(receiver.ok());
    auto item = receiver.Item();
    auto first = coretest::Pack(PROCESS_COM_MSG, "me", "busy", "first");
    auto second = coretest::Pack(PROCESS_COM_MSG, "me", "busy", "second");
    ASSERT_TRUE(ProcessCrossBase::SendData(&item, first.data(), static_cast<int>(first.size())));
    ASSERT_TRUE(receiver.Signalled());
    // The event set by the first message is cleared here. Signalled afterwards can then only be
    // true if the refused second send woke the receiver again.
    platform::UniqueHandle event(platform::OpenEvent("busy_NotifyEvent"));
    platform::ResetEvent(event.get());
    // The mailbox still holds the unread first message, so the second is refused. Both refusal
    // lines are logged, and the first message stays intact.
    EXPECT_FALSE(ProcessCrossBase::SendData(&item, second.data(), static_cast<int>(second.size())));
    EXPECT_EQ(log.Count("isCanWriteMemory ther memory have data ,cannot write the memory \n"), 1);
    EXPECT_EQ(log.Count("ProcessCrossBase::SendData to busy  error\n"), 1);
    EXPECT_TRUE(receiver.Signalled());
    std::vector<char> message;
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(std::string(message.data() + kMsgHeaderSize), "first");
}

// A mailbox is made but no wake-up event exists under this id. The write still succeeds and only
// the missing event is logged. isCanWriteMemory being false shows that the message sits in the
// mailbox.
TEST(ParticipantBase, AMissingWakeUpEventIsLoggedButTheMessageIsDelivered) {
    LogCapture log;
    CacheBlock mailbox;
    ASSERT_TRUE(mailbox.InitMemory("mute_CacheName", 4096, "mute_CacheLockName", true));
    auto item = coretest::MakeItem("mute");
    auto message = coretest::Pack(PROCESS_COM_MSG, "me", "mute", "text");
    EXPECT_TRUE(
        ProcessCrossBase::SendData(&item, message.data(), static_cast<int>(message.size())));
    EXPECT_EQ(log.Count("NotifyClientByName OpenEventA error ,make sure the client started...\n"),
              1);
    EXPECT_FALSE(mailbox.isCanWriteMemory());
}

// The table holds this base's own entry as well. The broadcast reaches the two others, each with
// its own id as receiver, while the own entry is never signalled.
TEST(ParticipantBase, ABroadcastSkipsTheOwnEntryAndAddressesEachOther) {
    FakeParticipant self("me");
    FakeParticipant one("one");
    FakeParticipant two("two");
    ASSERT_TRUE(self.ok() && one.ok() && two.ok());
    TestBase base("me");
    for (auto* participant : {&self, &one, &two}) {
        auto item = participant->Item();
        base.AddClient(&item);
    }
    EXPECT_TRUE(base.BroadcastMsg("all", 3));
    for (auto [participant, name] : {std::pair{&one, "one"}, std::pair{&two, "two"}}) {
        std::vector<char> message;
        ASSERT_TRUE(participant->Receive(&message));
        EXPECT_STREQ(HeaderOf(message).to, name);
        EXPECT_STREQ(HeaderOf(message).from, "me");
        EXPECT_EQ(std::string(message.data() + kMsgHeaderSize, 3), "all");
    }
    EXPECT_FALSE(self.Signalled());
}

// An empty table gives nothing to send, so the broadcast counts as a success and writes no log
// line.
TEST(ParticipantBase, ABroadcastToAnEmptyTableSendsNothingAndSucceeds) {
    LogCapture log;
    TestBase base("me");
    EXPECT_TRUE(base.BroadcastCmd(PROCESS_COM_MSG, "x", 1));
    EXPECT_TRUE(log.Lines().empty());
}

// The lookup by process number returns a pointer to the table's own entry, the same one FindById
// gives. An unknown process number returns null.
TEST(ParticipantBase, LookupByProcessIdGivesTheTablesOwnEntry) {
    TestBase base("me");
    auto item = coretest::MakeItem("someone", 321);
    base.AddClient(&item);
    IdentificationItem* found = base.GetIdentificationByPId(321);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->id, "someone");
    EXPECT_EQ(found, base.GetTable()->FindById("someone"));
    EXPECT_EQ(base.GetIdentificationByPId(322), nullptr);
}

// A negative length, or a null payload with a positive length, makes the send fail before anything
// reaches the receiver, whose event stays unset.
TEST(ParticipantBase, NegativeLengthsSendNothing) {
    TestBase base("me");
    FakeParticipant receiver("receiver");
    auto item = receiver.Item();
    base.AddClient(&item);
    EXPECT_FALSE(base.SendDataByName("receiver", PROCESS_COM_MSG, "x", -1));
    EXPECT_FALSE(base.SendDataByName("receiver", PROCESS_COM_MSG, nullptr, 5));
    EXPECT_FALSE(receiver.Signalled());
}

}  // namespace
}  // namespace processCom

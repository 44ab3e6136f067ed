// A client's receive thread fed with messages written straight into the
// client's mailbox, as any process could write them: lists, announcements,
// application messages, unknown commands and lengths that lie.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "processcom/client.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::Craft;
using coretest::LogCapture;
using coretest::MakeItem;
using coretest::NotSupported;
using coretest::Pack;

// Mailbox size for the client under test and for every write into it. The drop line in the length
// test names 65376 as the buffer, which is 160 bytes below this.
constexpr int kMailbox = 64 * 1024;
// Id of the client under test. Its mailbox, lock and wake-up event take names built from it, such
// as victim_CacheName and victim_NotifyEvent.
constexpr const char* kVictim = "victim";

// Builds a client list as if the router sent it: a ClientListData header holding whatever count
// and itemSize the test chooses, then one entry of entryBytes bytes per item. The header may
// disagree with the entries that follow, which is how lying lists are made.
std::vector<char> ListMessage(uint32_t count, uint32_t itemSize,
                              const std::vector<IdentificationItem>& items,
                              size_t entryBytes = kItemSize) {
    // The payload starts zero-filled at header size, so any padding in the header is zero too.
    std::string payload(sizeof(ClientListData), '\0');
    const ClientListData header{count, itemSize};
    std::memcpy(payload.data(), &header, sizeof(header));
    for (const auto& item : items) {
        std::string entry(entryBytes, '\0');
        // Copying the smaller of the two sizes lets entryBytes cut an item short or pad it with
        // zeros.
        std::memcpy(entry.data(), &item, std::min<size_t>(entryBytes, sizeof(item)));
        payload += entry;
    }
    // Sent under kRouterId, so the client takes it for the router's answer to a list request.
    return Pack(PROCESS_COM_GET_ALL_CLIENT, kRouterId, kVictim, payload);
}

// Builds a departure list of fixed kIdSize slots, one id per slot. A nonzero bytes argument then
// trims the payload or zero-extends it to that length, producing lists that end inside a slot.
std::vector<char> Unreg(const std::vector<std::string>& ids, size_t bytes = 0) {
    std::string payload(ids.size() * kIdSize, '\0');
    for (size_t i = 0; i < ids.size(); ++i) {
        // Only the id's own characters are copied, and the rest of the slot stays zero. An id as
        // long as the slot therefore has no terminating NUL.
        std::memcpy(payload.data() + i * kIdSize, ids[i].data(), ids[i].size());
    }
    if (bytes != 0) payload.resize(bytes);
    return Pack(PROCESS_ONE_PROCESS_UNREG, kRouterId, kVictim, payload);
}

// Each test gets a fresh log capture and a client initialised as victim with no callback. The log
// is declared before the client, so it is destroyed after it and still catches what the client
// logs while shutting down.
class ClientInputTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(client.InitClient(kVictim, kMailbox, nullptr)); }

    // Writes into the client's mailbox, retrying while it holds the previous message.
    void Deliver(const std::vector<char>& message) {
        // Eventually keeps calling Write until it succeeds. Each message then has to wait for the
        // client to empty the mailbox.
        ASSERT_TRUE(coretest::Eventually([&] { return Write(message); }));
    }
    // One attempt, false while the mailbox holds the previous message.
    static bool Write(const std::vector<char>& message) {
        return coretest::Deliver(kVictim, kMailbox, message);
    }
    // Everything written before has been handled once this is logged.
    void Settle() {
        ++marker;
        // A command the client does not serve, with no payload. It is only logged and then
        // dropped, so it leaves the table and the queue alone.
        Deliver(Craft(static_cast<uint32_t>(marker), 0, ""));
        ASSERT_TRUE(log.WaitFor(NotSupported(marker)));
    }
    std::vector<std::string> Ids() { return coretest::TableIds(client); }
    int AnnouncedCount() {
        // The receive thread writes the table, so reading it needs the table mutex.
        std::lock_guard<std::mutex> lock(client.GetTableMutex());
        // This is the count the last list claimed, not the number of entries stored. The
        // short-list test shows 5000 here while only two entries are kept.
        return client.GetTable()->count;
    }
    void Announce(const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            IdentificationItem item = MakeItem(id);
            // Each announcement carries a whole item from the router. Deliver waits for the
            // mailbox between them.
            Deliver(Pack(PROCESS_ONE_PROCESS_REG, kRouterId, kVictim, &item, kItemSize));
        }
        Settle();
    }

    LogCapture log;
    Client client;
    int marker = 1000;
};

// A sender killed between writing into the client's mailbox and setting its
// wake-up event left a message nobody was woken for: the client never read it,
// and every later message to it was refused.
TEST_F(ClientInputTest, AMessageWhoseWakeUpWasLostIsReadWithinAPeriod) {
    // Timing starts before the write, so the measured time includes the client finding the message
    // on its own.
    const auto start = std::chrono::steady_clock::now();
    // Writes through the mailbox's cache and lock names but leaves the wake-up event unset, as a
    // sender killed midway would. The sender ghost was never announced, so this also checks that
    // unknown senders are read.
    ASSERT_TRUE(coretest::WriteWithoutWakeUp(
        std::string(kVictim) + kCacheNameSuffix, std::string(kVictim) + kCacheLockNameSuffix,
        kMailbox, Pack(PROCESS_COM_MSG, "ghost", kVictim, "unannounced")));
    ASSERT_TRUE(
        log.WaitFor("client::RecvDataThread ....PROCESS_COM_MSG from ghost data : unannounced \n"));
    // One receive period (a second) and what a loaded machine adds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000 + 1500));
    // The recovery is logged once, not on every later period.
    EXPECT_EQ(log.Count("client::RecvDataThread a msg was waiting without its wake-up\n"), 1);
    // The mailbox takes messages again.
    ASSERT_TRUE(Write(Pack(PROCESS_COM_MSG, "later", kVictim, "woken normally")));
    EXPECT_TRUE(log.WaitFor(
        "client::RecvDataThread ....PROCESS_COM_MSG from later data : woken normally \n"));
}

TEST_F(ClientInputTest, AListWithItemSizeZeroAndAHugeCountIsHandledInBoundedTime) {
    // Deliver comes before start, so only the handling of the list and the marker is timed.
    Deliver(ListMessage(0xFFFFFFFFu, 0, {}));
    const auto start = std::chrono::steady_clock::now();
    Settle();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(Ids().empty());
    // The list is still accepted and logged exactly once, with the sender as the log prints it.
    EXPECT_EQ(log.Count("client::RecvDataThread PROCESS_COM_GET_ALL_CLIENT from  qmrplateform \n"),
              1);
}

TEST_F(ClientInputTest, AListWithFewerEntriesThanAnnouncedKeepsWhatArrived) {
    // The header announces 5000 entries of 200 bytes, but only two kItemSize entries arrive. The
    // two that arrived are stored, and the announced count is kept as it came.
    Deliver(ListMessage(5000, 200, {MakeItem("one"), MakeItem("two")}));
    Settle();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(AnnouncedCount(), 5000);
}

TEST_F(ClientInputTest, AListWithAHugeItemSizeAddsNothing) {
    // An item size of 0x80000000 cannot fit in any message. Nothing is added, even though one
    // entry is present.
    Deliver(ListMessage(2, 0x80000000u, {MakeItem("one")}));
    Settle();
    EXPECT_TRUE(Ids().empty());
}

TEST_F(ClientInputTest, AListReplacesTheWholeTableAlsoAnnouncedEntries) {
    Announce({"announced"});
    EXPECT_EQ(Ids(), std::vector<std::string>{"announced"});
    // The list arrives after an announcement, and the announced entry does not survive it.
    Deliver(ListMessage(1, 200, {MakeItem("listed")}));
    Settle();
    EXPECT_EQ(Ids(), std::vector<std::string>{"listed"});
}

TEST_F(ClientInputTest, AnnouncementsWithoutNulsAreCutInsideTheirFields) {
    // An item with no NUL anywhere, so every text field runs to its end.
    std::string bytes(kItemSize, 'N');
    Deliver(Pack(PROCESS_ONE_PROCESS_REG, kRouterId, kVictim, bytes));
    Settle();
    // The stored id stops at 31 characters, which leaves room for a NUL inside its field. The log
    // line shows the same cut id.
    const std::string id(31, 'N');
    EXPECT_EQ(Ids(), std::vector<std::string>{id});
    EXPECT_EQ(
        log.Count("client::RecvDataThread PROCESS_ONE_PROCESS_REG add a client: " + id + "\n"), 1);
}

TEST_F(ClientInputTest, AShortAnnouncementAddsAnItemWhoseRestIsZero) {
    // MakeItem sets pid 9 and registerTime 5. Only the first 40 bytes are sent.
    IdentificationItem item = MakeItem("brief", 9, 4096, 5);
    Deliver(Pack(PROCESS_ONE_PROCESS_REG, kRouterId, kVictim, &item, 40));
    Settle();
    std::lock_guard<std::mutex> lock(client.GetTableMutex());
    const IdentificationItem* entry = client.GetTable()->FindById("brief");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pid, 9u);
    // Of notifyEvent only its first four characters fall inside the 40 bytes. cacheName and
    // bufferSize come out zero, so the client zero-fills what was cut off.
    EXPECT_EQ(std::string(entry->notifyEvent), "brie");
    EXPECT_EQ(entry->cacheName[0], 0);
    EXPECT_EQ(entry->bufferSize, 0);
}

TEST_F(ClientInputTest, ADepartureListOfThreeRemovesThemAndLogsTheFirst) {
    Announce({"a", "b", "c", "d"});
    Deliver(Unreg({"b", "c", "d"}));
    Settle();
    EXPECT_EQ(Ids(), std::vector<std::string>{"a"});
    // All three listed ids leave the table, but only the first one is logged.
    EXPECT_EQ(log.Count("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: b\n"), 1);
}

TEST_F(ClientInputTest, ADepartureListLongerThan256BytesRemovesTheFirstEight) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back("p" + std::to_string(i));
    Announce(ids);
    // Ten slots go past 256 bytes. Only as many slots as fit in the first 256 bytes are acted on,
    // which leaves p8 and p9.
    Deliver(Unreg(ids));
    Settle();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"p8", "p9"}));
}

TEST_F(ClientInputTest, ADepartureListOf40BytesRemovesOneEntry) {
    Announce({"first", "second"});
    // Forty bytes hold one whole slot and part of a second. The partial slot is ignored, so second
    // stays.
    Deliver(Unreg({"first", "second"}, 40));
    Settle();
    EXPECT_EQ(Ids(), std::vector<std::string>{"second"});
}

TEST_F(ClientInputTest, ADepartureIdWithoutNulIsCutAndUnknownIdsAreIgnored) {
    Announce({std::string(31, 'Q'), "kept"});
    // The 32 Qs fill the slot with no NUL and are cut to 31, which matches the announced id. The
    // unknown id absent is ignored and does not stop the rest.
    Deliver(Unreg({std::string(32, 'Q'), "absent"}));
    Settle();
    EXPECT_EQ(Ids(), std::vector<std::string>{"kept"});
}

TEST_F(ClientInputTest, CommandsTheClientDoesNotServeAreLoggedAndDropped) {
    // Each command is logged as not supported with its value read as a signed int. 0x7FFFFFFF is
    // the largest value that stays positive.
    for (uint32_t cmd : {1u, 6u, 7u, 9u, 0x7FFFFFFFu}) {
        Deliver(Craft(cmd, 4, "abcd"));
        EXPECT_TRUE(log.WaitFor(NotSupported(static_cast<int>(cmd))));
    }
    // 0x80000000 read as signed is INT32_MIN, and that is the value the log shows.
    Deliver(Craft(0x80000000u, 0, ""));
    EXPECT_TRUE(log.WaitFor(NotSupported(INT32_MIN)));
}

TEST_F(ClientInputTest, ALengthBeyondTheMailboxIsLoggedAndTheMessageDropped) {
    std::atomic<int> calls{0};
    // Counts callback calls, so the test can show that a dropped message never reaches the
    // application.
    client.SetRecvDataCallBack([&calls](char*, char*, int) {
        ++calls;
        return 0;
    });
    // The header claims kMailbox bytes, one full mailbox, which is more than the payload room the
    // log names. The message is dropped.
    Deliver(Craft(PROCESS_COM_MSG, kMailbox, "lies about its length"));
    EXPECT_TRUE(
        log.WaitFor("client::RecvDataThread the msg from crafter datalen 65536 more than "
                    "the buffer 65376 ,drop it\n"));
    // A registration that claims 0xFFFFFFFF bytes is dropped in the same way. The log prints the
    // length as unsigned, and no item is added.
    Deliver(Craft(PROCESS_ONE_PROCESS_REG, 0xFFFFFFFFu, std::string(kItemSize, 'x')));
    EXPECT_TRUE(log.WaitForContaining("datalen 4294967295 more than the buffer"));
    Settle();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(Ids().empty());
    char from[32];
    char* data = nullptr;
    int len = 0;
    // Nothing was queued either, so RecvData finds nothing.
    EXPECT_FALSE(client.RecvData(from, &data, len));
}

TEST_F(ClientInputTest, AMessageWithoutACallbackIsQueuedWithItsSender) {
    // No callback is set, so the message has to go to the queue.
    Deliver(Pack(PROCESS_COM_MSG, "sender", kVictim, "for the queue"));
    EXPECT_TRUE(log.WaitFor(
        "client::RecvDataThread ....PROCESS_COM_MSG from sender data : for the queue \n"));
    char from[32];
    char* data = nullptr;
    int len = 0;
    // Eventually is used because the message may be queued after its log line appears.
    ASSERT_TRUE(coretest::Eventually([&] { return client.RecvData(from, &data, len); }));
    EXPECT_STREQ(from, "sender");
    EXPECT_EQ(std::string(data, len), "for the queue");
    // The payload handed out by RecvData belongs to the caller and is released with free.
    std::free(data);
}

TEST_F(ClientInputTest, AMessageWithACallbackReachesItOnceAndIsNotQueued) {
    std::mutex mutex;
    std::vector<std::string> seen;
    // The callback runs on the receive thread, so seen is guarded. The header is read as a
    // ProcessComMsgHeader to get the sender and the length.
    client.SetRecvDataCallBack([&](char* header, char* payload, int len) {
        const auto* h = reinterpret_cast<const ProcessComMsgHeader*>(header);
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::string(h->from) + "|" + std::to_string(h->dataLen) + "|" +
                       std::string(payload, len));
        return 0;
    });
    Deliver(Pack(PROCESS_COM_MSG, "sender", kVictim, "direct"));
    Settle();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Exactly one call, with dataLen 6 matching the payload "direct".
        EXPECT_EQ(seen, std::vector<std::string>{"sender|6|direct"});
    }
    char from[32];
    char* data = nullptr;
    int len = 0;
    // A message given to the callback is not queued as well.
    EXPECT_FALSE(client.RecvData(from, &data, len));
}

TEST_F(ClientInputTest, APayloadWithoutNulIsLoggedOnlyAsFarAsItsLength) {
    auto message = Pack(PROCESS_COM_MSG, "sender", kVictim, "abc");
    // Bytes behind the message that the sender did not count must not show.
    message.push_back('Z');
    message.push_back('Z');
    Deliver(message);
    EXPECT_TRUE(
        log.WaitFor("client::RecvDataThread ....PROCESS_COM_MSG from sender data : abc \n"));
}

TEST_F(ClientInputTest, AShortMessageAfterALongOneShowsNoBytesOfIt) {
    // A 30000-byte message followed by a short one. Settle lets the helper wait until each has
    // been handled.
    coretest::ExpectAShortMessageAfterALongOneToShowNoBytesOfIt(client, kVictim, Write, 30000,
                                                                [this] { Settle(); });
}

TEST_F(ClientInputTest, AWakeUpWhileAMessageIsHandledLeadsToAnotherPass) {
    coretest::ExpectAWakeUpWhileAMessageIsHandledToLeadToAnotherPass(client, kVictim, Write);
}

TEST_F(ClientInputTest, AWakeUpWithoutAMessageIsPassedOverAndLeavesTheClientResponsive) {
    // The helper gets the event name to set with no message behind it, Settle to check the client
    // still responds, and UnInitClient to end the client.
    coretest::ExpectAWakeUpWithoutAMessageToBePassedOver(
        log, "victim_NotifyEvent", [this] { Settle(); }, [this] { client.UnInitClient(); });
}

// The log, flood and client are declared in this order, so the client is destroyed before the
// flood's counter and before the log capture.
TEST(ClientStop, DestroyingAClientWhileMessagesArriveAndItsCallbackChangesEndsPromptly) {
    LogCapture log;
    coretest::Flood flood;
    // Held in a unique_ptr so its destruction can be timed with reset.
    auto client = std::make_unique<Client>();
    // The flood's counter is the initial callback, so WaitForCalls can see messages arriving.
    ASSERT_TRUE(client->InitClient(kVictim, kMailbox, flood.Counter()));
    // One task keeps writing 2000-byte messages while the other keeps replacing the callback. The
    // client is destroyed while both are going on.
    flood.Start(
        [message = Pack(PROCESS_COM_MSG, "flood", kVictim, std::string(2000, 'f'))] {
            coretest::Deliver(kVictim, kMailbox, message);
        },
        [&client](RecvDataCallBack callback) { client->SetRecvDataCallBack(std::move(callback)); });
    EXPECT_GE(flood.WaitForCalls(50), 50);
    flood.Stop();
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The writer is joined only after reset, so its last writes may race the client's teardown.
    flood.JoinWriter();
    // The mailbox went with the client.
    EXPECT_FALSE(coretest::MappingExists("victim_CacheName"));
}

}  // namespace
}  // namespace processCom

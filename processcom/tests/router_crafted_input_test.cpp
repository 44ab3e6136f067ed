// The router server fed with messages written straight into its mailbox, as any
// process could write them: registrations, list requests, routing, unknown
// commands and lengths that lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/process.h"
#include "processcom/router_server.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::Craft;
using coretest::DeliverToRouter;
using coretest::FakeParticipant;
using coretest::HeaderOf;
using coretest::LogCapture;
using coretest::NotSupported;
using coretest::Pack;

// A registration as a client sends it.
std::vector<char> Registration(const IdentificationItem& item) {
    return Pack(PROCESS_COM_REG, item.id, nullptr, &item, kItemSize);
}

// Writes a message into the router's mailbox, retrying while the router has not
// yet taken the previous one.
void Deliver(const std::vector<char>& message) {
    ASSERT_TRUE(coretest::Eventually([&] { return DeliverToRouter(message); }));
}

// Registers `participant` and takes the router's announcement of it out of its
// mailbox.
void Register(FakeParticipant& participant) {
    ASSERT_TRUE(participant.ok());
    Deliver(Registration(participant.Item()));
    std::vector<char> announcement;
    ASSERT_TRUE(participant.Receive(&announcement));
}

// Once the router logged that it does not support this, everything written
// before it has been handled.
void Settle(LogCapture& log) {
    static int marker = 100;
    ++marker;
    Deliver(Craft(static_cast<uint32_t>(marker), 0, ""));
    ASSERT_TRUE(log.WaitFor(NotSupported(marker)));
}

class RouterTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(router.startServer(nullptr)); }

    bool InTable(const char* id) {
        std::lock_guard<std::mutex> lock(router.GetTableMutex());
        return router.GetTable()->FindById(id) != nullptr;
    }
    IdentificationItem Entry(const char* id) {
        std::lock_guard<std::mutex> lock(router.GetTableMutex());
        const IdentificationItem* entry = router.GetTable()->FindById(id);
        return entry != nullptr ? *entry : IdentificationItem{};
    }

    LogCapture log;
    Platform router;
};

TEST(RouterStart, FailsWhileAnotherRouterHoldsTheMailbox) {
    LogCapture log;
    CacheBlock other;
    ASSERT_TRUE(other.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, true));
    Platform router;
    EXPECT_FALSE(router.startServer(nullptr));
    EXPECT_EQ(log.Count("InitMemory ................ KTXROUTERMEMORY \n "), 1);
    EXPECT_EQ(log.Count("platform::startServer ...............InitMemory error \n"), 1);
    EXPECT_FALSE(router.IsServing());
    EXPECT_FALSE(router.GetInitStatus());
    platform::UniqueHandle event(platform::OpenEvent(kRouterNotifyEvent));
    EXPECT_FALSE(event);
}

TEST_F(RouterTest, ASecondStartFailsAndLeavesTheServiceRunning) {
    EXPECT_FALSE(router.startServer(nullptr));
    EXPECT_EQ(log.Count("platform::startServer ...............InitMemory error \n"), 1);
    EXPECT_TRUE(router.IsServing());
    Settle(log);
}

TEST_F(RouterTest, TheRegisteringParticipantAndEarlierOnesHearOfIt) {
    FakeParticipant first("first");
    FakeParticipant second("second");
    ASSERT_TRUE(first.ok() && second.ok());
    Deliver(Registration(first.Item(11)));
    std::vector<char> message;
    ASSERT_TRUE(first.Receive(&message));
    EXPECT_EQ(HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_ONE_PROCESS_REG));
    EXPECT_STREQ(HeaderOf(message).to, "first");
    EXPECT_STREQ(HeaderOf(message).from, kRouterId);

    Deliver(Registration(second.Item(22)));
    for (auto* participant : {&first, &second}) {
        ASSERT_TRUE(participant->Receive(&message));
        IdentificationItem announced{};
        std::memcpy(&announced, message.data() + kMsgHeaderSize, kItemSize);
        EXPECT_STREQ(announced.id, "second");
        EXPECT_EQ(announced.pid, 22u);
    }
    EXPECT_EQ(log.Count("PROCESS_COM_REG   ....datalen 200  iditem.id second \n"), 1);
}

TEST_F(RouterTest, AShortRegistrationIsStoredZeroPaddedAndExtraBytesAreIgnored) {
    IdentificationItem item = coretest::MakeItem("short", 5, 4096, 77);
    // Alive for the router's liveness pass, which runs meanwhile.
    platform::UniqueHandle alive(platform::CreateEvent("short_NotifyEvent", true, false));
    Deliver(Pack(PROCESS_COM_REG, "short", nullptr, &item, 60));
    std::string longer(reinterpret_cast<const char*>(&item), kItemSize);
    std::memcpy(longer.data() + 4, "long", 5);
    longer += std::string(300, 'z');
    Deliver(Pack(PROCESS_COM_REG, "long", nullptr, longer));
    Settle(log);
    EXPECT_EQ(log.Count("PROCESS_COM_REG   ....datalen 60  iditem.id short \n"), 1);
    const IdentificationItem shortEntry = Entry("short");
    EXPECT_EQ(shortEntry.pid, 5u);
    EXPECT_STREQ(shortEntry.notifyEvent, "short_NotifyEvent");
    EXPECT_EQ(shortEntry.cacheName[0], 0);
    EXPECT_EQ(shortEntry.bufferSize, 0);
    EXPECT_EQ(shortEntry.registerTime, 0);
    EXPECT_EQ(Entry("long").registerTime, 77);
}

TEST_F(RouterTest, ARegistrationWithoutNulsIsCutInsideItsFields) {
    std::string bytes(kItemSize, 'R');
    platform::UniqueHandle alive(platform::CreateEvent(std::string(49, 'R').c_str(), true, false));
    Deliver(Pack(PROCESS_COM_REG, "x", nullptr, bytes));
    Settle(log);
    const std::string id(31, 'R');
    ASSERT_TRUE(InTable(id.c_str()));
    const IdentificationItem entry = Entry(id.c_str());
    EXPECT_EQ(std::strlen(entry.notifyEvent), 49u);
    EXPECT_EQ(log.Count("PROCESS_COM_REG   ....datalen 200  iditem.id " + id + " \n"), 1);
}

// A hostile writer registered thousands of made-up participants: each was
// announced to everybody and listed, and the liveness pass took them out 8 every
// 3 s; lists outgrew the clients' mailboxes and registrations crawled.
TEST_F(RouterTest, ARegistrationOfAParticipantWithoutAWakeUpEventIsRefused) {
    FakeParticipant witness("witness");
    ASSERT_NO_FATAL_FAILURE(Register(witness));
    IdentificationItem ghost = coretest::MakeItem("ghost", 77);
    Deliver(Registration(ghost));
    EXPECT_TRUE(
        log.WaitFor("PROCESS_COM_REG the client ghost has no wake-up event ,not registered\n"));
    Settle(log);
    EXPECT_FALSE(InTable("ghost"));
    EXPECT_FALSE(witness.Signalled());
}

// The first entry's process lives (this one): the second registration under its
// id is not the same participant come back.
TEST_F(RouterTest, ARegistrationUnderAKnownIdKeepsTheEntryButIsAnnounced) {
    FakeParticipant participant("dup");
    ASSERT_TRUE(participant.ok());
    const uint32_t self = platform::GetCurrentProcessId();
    Deliver(Registration(participant.Item(self)));
    std::vector<char> message;
    ASSERT_TRUE(participant.Receive(&message));
    Deliver(Registration(participant.Item(self + 1)));
    ASSERT_TRUE(participant.Receive(&message));
    IdentificationItem announced{};
    std::memcpy(&announced, message.data() + kMsgHeaderSize, kItemSize);
    EXPECT_EQ(announced.pid, self + 1);
    EXPECT_EQ(Entry("dup").pid, self);
    EXPECT_EQ(log.Count("AddOneIdentification  ....dup exisit"), 1);
}

TEST_F(RouterTest, AListRequestIsAnsweredToTheRequesterOnly) {
    FakeParticipant asker("asker");
    ASSERT_NO_FATAL_FAILURE(Register(asker));

    IdentificationItem item = asker.Item();
    Deliver(Pack(PROCESS_COM_GET_ALL_CLIENT, "asker", nullptr, &item, kItemSize));
    std::vector<char> message;
    ASSERT_TRUE(asker.Receive(&message));
    EXPECT_EQ(HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_COM_GET_ALL_CLIENT));
    EXPECT_EQ(HeaderOf(message).dataLen, 8u + 200u);
    ClientListData list{};
    std::memcpy(&list, message.data() + kMsgHeaderSize, sizeof(list));
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.itemSize, 200u);
    EXPECT_EQ(log.Count("RecvDataThread the cmd PROCESS_COM_GET_ALL_CLIENT 2\n"), 1);

    // A requester that never registered gets no answer and causes no line.
    FakeParticipant stranger("stranger");
    IdentificationItem strangerItem = stranger.Item();
    Deliver(Pack(PROCESS_COM_GET_ALL_CLIENT, "stranger", nullptr, &strangerItem, kItemSize));
    Settle(log);
    EXPECT_FALSE(stranger.Signalled());
}

TEST_F(RouterTest, ARoutedMessageReachesItsReceiverUnchanged) {
    FakeParticipant receiver("receiver");
    ASSERT_NO_FATAL_FAILURE(Register(receiver));
    auto inner = Pack(PROCESS_COM_MSG, "sender", "receiver", "through the router");
    Deliver(Pack(PROCESS_COM_ROUTE_MSG, "sender", kRouterId, inner.data(),
                 static_cast<int>(inner.size())));
    std::vector<char> message;
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(std::memcmp(message.data(), inner.data(), inner.size()), 0);
}

// A router that has just started serves participants of the router before it
// that have not come back yet: what is routed to one of them (it lives: its
// wake-up event is there) waits for its registration instead of being dropped.
TEST_F(RouterTest, AMessageForAParticipantThatHasNotComeBackYetWaitsForItsRegistration) {
    FakeParticipant receiver("comeback");
    ASSERT_TRUE(receiver.ok());
    auto inner = Pack(PROCESS_COM_MSG, "sender", "comeback", "while away");
    Deliver(Pack(PROCESS_COM_ROUTE_MSG, "sender", kRouterId, inner.data(),
                 static_cast<int>(inner.size())));
    ASSERT_NO_FATAL_FAILURE(Settle(log));
    EXPECT_EQ(log.CountContaining("not online"), 0);
    EXPECT_FALSE(receiver.Signalled());
    EXPECT_EQ(router.Waiting("comeback"), 1u);

    ASSERT_NO_FATAL_FAILURE(Register(receiver));
    std::vector<char> message;
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(std::memcmp(message.data(), inner.data(), inner.size()), 0);
}

TEST_F(RouterTest, AMessageForAnIdThatDoesNotLiveIsNotOnline) {
    auto inner = Pack(PROCESS_COM_MSG, "sender", "nobody", "lost");
    Deliver(Pack(PROCESS_COM_ROUTE_MSG, "sender", kRouterId, inner.data(),
                 static_cast<int>(inner.size())));
    EXPECT_TRUE(
        log.WaitFor("RecvDataThread PROCESS_COM_ROUTE_MSG \xA3\xAC"
                    "the dst client nobody not online \n"));
    EXPECT_EQ(router.Waiting("nobody"), 0u);
}

// The desktop client's texts that the router broadcasts in its first moments
// also reach the participants of the router before it as they come back (they
// registered before this router started); one that starts now missed nothing.
TEST_F(RouterTest, AnEarlyBroadcastReachesParticipantsThatComeBackButNotNewOnes) {
    const std::string text = "1111 44332211 0 11 0 5 early";
    router.BroadcastMsg(text.data(), static_cast<int>(text.size()));
    FakeParticipant old("old");
    ASSERT_TRUE(old.ok());
    Deliver(Registration(old.Item(0, 1)));
    std::vector<char> message;
    ASSERT_TRUE(old.Receive(&message));
    EXPECT_EQ(HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_ONE_PROCESS_REG));
    ASSERT_TRUE(old.Receive(&message));
    EXPECT_EQ(HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_COM_MSG));
    EXPECT_STREQ(HeaderOf(message).from, kRouterId);
    EXPECT_EQ(std::string(message.data() + kMsgHeaderSize, HeaderOf(message).dataLen), text);

    FakeParticipant fresh("fresh");
    ASSERT_TRUE(fresh.ok());
    Deliver(Registration(fresh.Item(0, static_cast<int64_t>(std::time(nullptr)) + 1)));
    ASSERT_TRUE(fresh.Receive(&message));
    EXPECT_EQ(HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_ONE_PROCESS_REG));
    ASSERT_NO_FATAL_FAILURE(Settle(log));
    EXPECT_FALSE(fresh.Signalled());
}

// A participant that died and started again under its id registers anew: the
// entry of the process that ended makes way for it, or the liveness pass would
// drop the id that lives.
TEST_F(RouterTest, AParticipantThatStartsAgainUnderItsIdReplacesTheEntryOfAnEndedProcess) {
    FakeParticipant participant("again");
    ASSERT_TRUE(participant.ok());
    constexpr uint32_t kEndedPid = 0x7ffffff0;  // beyond any process id in use
    Deliver(Registration(participant.Item(kEndedPid)));
    std::vector<char> message;
    ASSERT_TRUE(participant.Receive(&message));
    const uint32_t self = platform::GetCurrentProcessId();
    Deliver(Registration(participant.Item(self)));
    ASSERT_TRUE(participant.Receive(&message));
    EXPECT_EQ(log.Count("PROCESS_COM_REG the client again came back ,its entry is renewed\n"), 1);
    EXPECT_EQ(Entry("again").pid, self);
    // A second registration of a process that lives keeps the first entry.
    Deliver(Registration(participant.Item(self + 1)));
    ASSERT_TRUE(participant.Receive(&message));
    EXPECT_EQ(Entry("again").pid, self);
    // One that started again in this process has a start time of its own.
    Deliver(Registration(participant.Item(self, 2)));
    ASSERT_TRUE(participant.Receive(&message));
    EXPECT_EQ(log.Count("PROCESS_COM_REG the client again came back ,its entry is renewed\n"), 2);
    EXPECT_EQ(Entry("again").registerTime, 2);
}

TEST_F(RouterTest, RoutingToTheRouterItselfFindsNobody) {
    auto inner = Pack(PROCESS_COM_MSG, "sender", kRouterId, "to the router");
    Deliver(Pack(PROCESS_COM_ROUTE_MSG, "sender", kRouterId, inner.data(),
                 static_cast<int>(inner.size())));
    EXPECT_TRUE(
        log.WaitFor("RecvDataThread PROCESS_COM_ROUTE_MSG \xA3\xAC"
                    "the dst client qmrplateform not online \n"));
}

TEST_F(RouterTest, ARoutedMessageShorterThanAHeaderIsDropped) {
    FakeParticipant receiver("receiver");
    ASSERT_NO_FATAL_FAILURE(Register(receiver));
    auto inner = Pack(PROCESS_COM_MSG, "sender", "receiver", "");
    Deliver(Pack(PROCESS_COM_ROUTE_MSG, "sender", kRouterId, inner.data(), 100));
    EXPECT_TRUE(
        log.WaitFor("RecvDataThread PROCESS_COM_ROUTE_MSG \xA3\xAC"
                    "the inner msg len 100 less then the header ,drop it\n"));
    Settle(log);
    EXPECT_FALSE(receiver.Signalled());
}

// The router used to try a full mailbox once and drop the message, although
// its sender had been told it was taken: it now waits in the receiver's queue
// until the mailbox empties, and the router goes on serving meanwhile.
TEST_F(RouterTest, ARoutedMessageToAFullMailboxWaitsForItAndComesInOrder) {
    FakeParticipant receiver("receiver");
    ASSERT_TRUE(receiver.ok());
    Deliver(Registration(receiver.Item()));
    // The announcement stays unread, so the mailbox is full.
    for (const char* text : {"first", "second"}) {
        auto inner = Pack(PROCESS_COM_MSG, "sender", "receiver", text);
        Deliver(Pack(PROCESS_COM_ROUTE_MSG, "sender", kRouterId, inner.data(),
                     static_cast<int>(inner.size())));
    }
    Settle(log);
    EXPECT_EQ(router.Waiting("receiver"), 2u);
    std::vector<char> message;
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_ONE_PROCESS_REG));
    for (const char* text : {"first", "second"}) {
        ASSERT_TRUE(receiver.Receive(&message));
        EXPECT_EQ(std::string(message.data() + kMsgHeaderSize, HeaderOf(message).dataLen), text);
    }
    EXPECT_EQ(log.CountContaining("route msg to  client receiver error"), 0);
}

// A routed message whose header claims fewer payload bytes than came with it is
// written as its header describes it: the bytes behind would stay in the
// receiver's mailbox after its read, and a reader that wants the whole block
// zero would find it full for ever.
TEST_F(RouterTest, ARoutedMessageIsWrittenOnlyAsFarAsItsHeaderSays) {
    FakeParticipant receiver("receiver");
    ASSERT_NO_FATAL_FAILURE(Register(receiver));
    auto inner = Pack(PROCESS_COM_MSG, "sender", "receiver", "short and then trailing bytes");
    reinterpret_cast<ProcessComMsgHeader*>(inner.data())->dataLen = 5;
    Deliver(Pack(PROCESS_COM_ROUTE_MSG, "sender", kRouterId, inner.data(),
                 static_cast<int>(inner.size())));
    std::vector<char> message;
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(std::string(message.data() + kMsgHeaderSize, 5), "short");
    // Nothing behind the message was written, so nothing is left behind after it.
    platform::UniqueHandle mapping(platform::OpenFileMapping("receiver_CacheName"));
    platform::UniqueView view(platform::MapViewOfFile(mapping.get(), 4096));
    ASSERT_TRUE(view);
    const char* bytes = static_cast<const char*>(view.get());
    EXPECT_TRUE(std::all_of(bytes, bytes + 4096, [](char c) { return c == 0; }));

    // One that claims more than it carries is dropped.
    reinterpret_cast<ProcessComMsgHeader*>(inner.data())->dataLen = 1000;
    Deliver(Pack(PROCESS_COM_ROUTE_MSG, "sender", kRouterId, inner.data(),
                 static_cast<int>(inner.size())));
    EXPECT_TRUE(log.WaitForContaining(
        "the inner msg to receiver datalen 1000 more than its 29 bytes ,drop it"));
    Settle(log);
    EXPECT_FALSE(receiver.Signalled());
}

// A sender killed between writing into the router's mailbox and setting its
// wake-up event wedged the router for good: it waited for the event without a
// limit, and every later sender found the mailbox full.
TEST_F(RouterTest, AMessageWhoseWakeUpWasLostIsReadWithinAPeriod) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        coretest::WriteWithoutWakeUp(kRouterCacheName, kRouterCacheLockName, kRouterBufferSize,
                                     Pack(PROCESS_COM_MSG, "ghost", kRouterId, "unannounced")));
    ASSERT_TRUE(log.WaitFor("platform::RecvDataThread data: unannounced datalen 11 \n "));
    // One receive period (half a second) and what a loaded machine adds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500 + 1500));
    EXPECT_EQ(log.Count("platform::RecvDataThread a msg was waiting without its wake-up\n"), 1);
    // Registration works again at once.
    FakeParticipant latecomer("latecomer");
    ASSERT_NO_FATAL_FAILURE(Register(latecomer));
}

// The receive thread used to end on a stop request with a message that had
// already been written into its mailbox left unread, though its sender had been
// told it was taken. It is served first; a writer after that is refused.
TEST_F(RouterTest, AMessageWaitingWhenTheRouterStopsIsServedAndLaterOnesAreRefused) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<std::string> seen;
    router.SetRecvDataCallBack([&](char*, char* payload, int len) {
        std::unique_lock<std::mutex> lock(mutex);
        seen.emplace_back(payload, len);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return 0;
    });
    Deliver(Pack(PROCESS_COM_MSG, "x", kRouterId, "being handled"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, coretest::kWait, [&] { return seen.size() == 1; }));
    }
    // Held open here, the mailbox outlives the router's close.
    CacheBlock mailbox;
    ASSERT_TRUE(
        mailbox.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false));
    auto waiting = Pack(PROCESS_COM_MSG, "x", kRouterId, "waiting at the stop");
    ASSERT_TRUE(mailbox.WriteCache(waiting.data(), static_cast<int>(waiting.size())));
    std::thread stopper([&] { router.stopServer(); });
    // The stop request is in before the receive thread goes on.
    ASSERT_TRUE(coretest::Eventually([&] { return router.IsStopping(); }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    stopper.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"being handled", "waiting at the stop"}));
    }
    auto late = Pack(PROCESS_COM_MSG, "x", kRouterId, "too late");
    EXPECT_FALSE(mailbox.WriteCache(late.data(), static_cast<int>(late.size())));
}

TEST_F(RouterTest, CommandsTheRouterDoesNotServeAreLoggedAndDropped) {
    for (uint32_t cmd : {4u, 5u, 8u, 0x7FFFFFFFu}) {
        Deliver(Craft(cmd, 3, "abc"));
        EXPECT_TRUE(log.WaitFor(NotSupported(static_cast<int>(cmd))));
    }
    Deliver(Craft(0xFFFFFFFFu, 0, ""));
    EXPECT_TRUE(log.WaitFor(NotSupported(-1)));
    EXPECT_TRUE(router.IsServing());
}

TEST_F(RouterTest, ALengthBeyondTheMailboxIsLoggedAndTheMessageDropped) {
    std::atomic<int> calls{0};
    router.SetRecvDataCallBack([&calls](char*, char*, int) {
        ++calls;
        return 0;
    });
    Deliver(Craft(PROCESS_COM_MSG, 0xFFFFFFF0u, "claims far more"));
    EXPECT_TRUE(log.WaitForContaining("datalen 4294967280 more than the buffer 5242720 ,drop it"));
    Settle(log);
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(RouterTest, MessagesForTheRouterGoToTheCallbackOrTheQueue) {
    Deliver(Pack(PROCESS_COM_MSG, "early", kRouterId, "queued"));
    EXPECT_TRUE(log.WaitFor("platform::RecvDataThread data: queued datalen 6 \n "));
    char from[32];
    char* data = nullptr;
    int len = 0;
    ASSERT_TRUE(coretest::Eventually([&] { return router.RecvData(from, &data, len); }));
    EXPECT_STREQ(from, "early");
    EXPECT_EQ(std::string(data, len), "queued");
    std::free(data);

    std::mutex mutex;
    std::vector<std::string> seen;
    router.SetRecvDataCallBack([&](char* header, char* payload, int length) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::string(header) + ":" + std::string(payload, length));
        return 0;
    });
    Deliver(Pack(PROCESS_COM_MSG, "late", kRouterId, "to the callback"));
    EXPECT_TRUE(
        log.WaitFor("platform::RecvDataThread callback data:to the callback datalen 15\n "));
    EXPECT_TRUE(coretest::Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, std::vector<std::string>{"late:to the callback"});
    EXPECT_FALSE(router.RecvData(from, &data, len));
}

// A long message is handed to the callback from the mailbox itself, not from a
// copy: the callback sees it whole, and the mailbox is all zero afterwards.
TEST_F(RouterTest, ALongMessageIsHandedOnFromTheMailboxWholeAndLeavesItEmpty) {
    std::string text(1 << 20, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    std::mutex mutex;
    std::string seen;
    bool inMailbox = false;
    router.SetRecvDataCallBack([&](char*, char* payload, int length) {
        platform::UniqueHandle mapping(platform::OpenFileMapping(kRouterCacheName));
        platform::UniqueView view(platform::MapViewOfFile(mapping.get(), 0));
        std::lock_guard<std::mutex> lock(mutex);
        seen.assign(payload, static_cast<size_t>(length));
        // The same bytes are still in the mailbox while the callback runs.
        inMailbox = std::memcmp(static_cast<char*>(view.get()) + kMsgHeaderSize, payload,
                                static_cast<size_t>(length)) == 0;
        return 0;
    });
    Deliver(Pack(PROCESS_COM_MSG, "long", kRouterId, text.data(), static_cast<int>(text.size())));
    ASSERT_TRUE(coretest::Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(seen == text);
        EXPECT_TRUE(inMailbox);
    }
    ASSERT_NO_FATAL_FAILURE(Settle(log));
    platform::UniqueHandle mapping(platform::OpenFileMapping(kRouterCacheName));
    platform::UniqueView view(platform::MapViewOfFile(mapping.get(), 0));
    const char* bytes = static_cast<const char*>(view.get());
    EXPECT_TRUE(std::all_of(bytes, bytes + kRouterBufferSize, [](char c) { return c == 0; }));
}

TEST_F(RouterTest, AShortMessageAfterALongOneShowsNoBytesOfIt) {
    coretest::ExpectAShortMessageAfterALongOneToShowNoBytesOfIt(router, kRouterId, DeliverToRouter,
                                                                100000, [] {});
}

TEST_F(RouterTest, AWakeUpWhileAMessageIsHandledLeadsToAnotherPass) {
    coretest::ExpectAWakeUpWhileAMessageIsHandledToLeadToAnotherPass(router, kRouterId,
                                                                     DeliverToRouter);
}

TEST_F(RouterTest, RouterOnlineStopsTheService) {
    Deliver(Craft(PROCESS_COM_ROUTER_ONLINE, 0, ""));
    EXPECT_TRUE(log.WaitFor("The router will online ,i should exit the route service\n"));
    EXPECT_TRUE(log.WaitFor("RecvDataThread exit success....", 1, std::chrono::seconds(11)));
    EXPECT_TRUE(log.WaitFor("MonitorClientThread exit success....", 1, std::chrono::seconds(11)));
    const auto deadline = std::chrono::steady_clock::now() + coretest::kWait;
    while (router.IsServing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(router.IsServing());
    // The mailbox is gone and a new router can take the name.
    Platform successor;
    EXPECT_TRUE(successor.startServer(nullptr));
}

TEST_F(RouterTest, AStoppedRouterCanServeAgain) {
    router.stopServer();
    EXPECT_FALSE(router.IsServing());
    ASSERT_TRUE(router.startServer(nullptr));
    Settle(log);
}

TEST_F(RouterTest, StoppingWhileMessagesArriveEndsPromptly) {
    coretest::Flood flood;
    router.SetRecvDataCallBack(flood.Counter());
    flood.Start(
        [message = Pack(PROCESS_COM_MSG, "flood", kRouterId, std::string(5000, 'f'))] {
            DeliverToRouter(message);
        },
        [this](RecvDataCallBack callback) { router.SetRecvDataCallBack(std::move(callback)); });
    EXPECT_GE(flood.WaitForCalls(50), 50);
    const auto start = std::chrono::steady_clock::now();
    router.stopServer();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    flood.Stop();
    flood.JoinWriter();
    EXPECT_EQ(log.Count("RecvDataThread exit success...."), 1);
}

TEST_F(RouterTest, AWakeUpWithoutAMessageIsPassedOverAndLeavesTheRouterResponsive) {
    coretest::ExpectAWakeUpWithoutAMessageToBePassedOver(
        log, kRouterNotifyEvent, [this] { Settle(log); }, [this] { router.stopServer(); });
}

class LivenessTest : public ::testing::Test {
  protected:
    void Add(const IdentificationItem& item) { router.AddClient(&item); }
    int Entries() {
        std::lock_guard<std::mutex> lock(router.GetTableMutex());
        return router.GetTable()->EntryCount();
    }
    LogCapture log;
    Platform router;  // not started: the test runs the passes itself
};

TEST_F(LivenessTest, APassThatFindsNobodyGoneSendsNothing) {
    FakeParticipant alive("alive");
    ASSERT_TRUE(alive.ok());
    Add(alive.Item());
    EXPECT_TRUE(router.CheckClientAlive());
    EXPECT_EQ(Entries(), 1);
    EXPECT_FALSE(alive.Signalled());
}

// A departure list holds 8 ids; ten that vanish together all leave the table
// in one pass, and the others hear of them in two lists.
TEST_F(LivenessTest, TenVanishedParticipantsLeaveInOnePassAnnouncedEightAndTwo) {
    FakeParticipant alive("zz-alive");
    ASSERT_TRUE(alive.ok());
    Add(alive.Item());
    for (int i = 0; i < 10; ++i) Add(coretest::MakeItem("gone" + std::to_string(i)));

    router.CheckClientAlive();
    EXPECT_EQ(log.CountContaining("unalive"), 10);
    EXPECT_EQ(log.Count("server client [gone0]  unalive \n"), 1);
    EXPECT_EQ(Entries(), 1);
    std::vector<char> message;
    ASSERT_TRUE(alive.Receive(&message));
    EXPECT_EQ(HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_ONE_PROCESS_UNREG));
    EXPECT_EQ(HeaderOf(message).dataLen, 256u);
    EXPECT_STREQ(message.data() + kMsgHeaderSize + 7 * kIdSize, "gone7");
    ASSERT_TRUE(alive.Receive(&message));
    EXPECT_EQ(HeaderOf(message).dataLen, 64u);
    EXPECT_STREQ(message.data() + kMsgHeaderSize, "gone8");
    EXPECT_STREQ(message.data() + kMsgHeaderSize + kIdSize, "gone9");
}

// Run under AddressSanitizer: a read of a released entry would end the test.
TEST_F(LivenessTest, AnEntryHandedOutByProcessIdStaysReadableAfterTheLivenessPassRemovesIt) {
    Add(coretest::MakeItem("vanished", 5150));
    IdentificationItem* found = router.GetIdentificationByPId(5150);
    ASSERT_NE(found, nullptr);
    router.CheckClientAlive();
    EXPECT_EQ(Entries(), 0);
    // Readable until this thread looks up again.
    EXPECT_STREQ(found->id, "vanished");
    EXPECT_EQ(found->pid, 5150u);
    EXPECT_EQ(router.GetIdentificationByPId(5150), nullptr);
}

}  // namespace
}  // namespace processCom

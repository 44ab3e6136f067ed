// A client's set-up, registration and requests, with and without a router.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/file_mapping.h"
#include "processcom/client.h"
#include "processcom/router_server.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::LogCapture;
using coretest::MappingExists;
using Clock = std::chrono::steady_clock;

// Mailbox size for every client in these tests.
constexpr int kMailbox = 64 * 1024;

TEST(ClientSetUp, AnIdOf31CharactersIsAcceptedAndOf32Refused) {
    LogCapture log;
    Client refused;
    // Thirty-two characters is refused, logged, and creates no mapping under that name.
    EXPECT_FALSE(refused.InitClient(std::string(32, 'x').c_str(), kMailbox, nullptr));
    EXPECT_EQ(log.Count("client::InitClient the id len 32 more then 32"), 1);
    EXPECT_FALSE(MappingExists(std::string(32, 'x') + "_CacheName"));

    Client accepted;
    const std::string id(31, 'y');
    EXPECT_TRUE(accepted.InitClient(id.c_str(), kMailbox, nullptr));
    EXPECT_TRUE(MappingExists(id + "_CacheName"));
    // The self item takes its buffer size and its lock name from the id and size passed in.
    EXPECT_EQ(accepted.GetSelfItem().bufferSize, kMailbox);
    EXPECT_STREQ(accepted.GetSelfItem().cacheLockName, (id + "_CacheLockName").c_str());
}

TEST(ClientSetUp, TheEmptyIdNamesTheObjectsBySuffixAlone) {
    Client client;
    // An empty id is accepted, so the mapping and the event are named by their suffixes alone.
    ASSERT_TRUE(client.InitClient("", kMailbox, nullptr));
    EXPECT_TRUE(MappingExists("_CacheName"));
    platform::UniqueHandle event(platform::OpenEvent("_NotifyEvent"));
    EXPECT_TRUE(event);
}

TEST(ClientSetUp, ASecondInitKeepsTheFirstIdentity) {
    LogCapture log;
    Client client;
    ASSERT_TRUE(client.InitClient("first", kMailbox, nullptr));
    // The second call still returns true, but it only logs and keeps the first id and size. No
    // mapping is made for second.
    EXPECT_TRUE(client.InitClient("second", 1024, nullptr));
    EXPECT_EQ(log.Count("client::InitClient the id  second had init "), 1);
    EXPECT_EQ(client.GetId(), "first");
    EXPECT_EQ(client.GetSelfItem().bufferSize, kMailbox);
    EXPECT_FALSE(MappingExists("second_CacheName"));
}

TEST(ClientSetUp, TheIdOfARunningParticipantIsRefusedAndAnotherIdThenWorks) {
    LogCapture log;
    Client running;
    ASSERT_TRUE(running.InitClient("taken", kMailbox, nullptr));
    Client client;
    // The mailbox name is already held by running, so this init fails and logs both lines.
    EXPECT_FALSE(client.InitClient("taken", kMailbox, nullptr));
    EXPECT_EQ(log.Count("InitMemory ................ taken_CacheName \n "), 1);
    EXPECT_EQ(log.Count("InitClient InitMemory error ,make sure the router started...\n"), 1);
    // A failed init leaves the same object free to try again with another id.
    EXPECT_TRUE(client.InitClient("free", kMailbox, nullptr));
    EXPECT_EQ(client.GetId(), "free");
}

TEST(ClientSetUp, InitReturnsNoEarlierThanASecondAfterTheCall) {
    Client client;
    const auto start = Clock::now();
    ASSERT_TRUE(client.InitClient("timed", kMailbox, nullptr));
    // InitClient pauses for at least a second before returning.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(ClientWithoutRouter, RegistrationFailsAndLeavesTheClientUnregistered) {
    LogCapture log;
    Client client;
    ASSERT_TRUE(client.InitClient("lonely", kMailbox, nullptr));
    // There is no router mailbox to open, so registration fails. The open error is logged along
    // with the hint.
    EXPECT_FALSE(client.RegToRouter());
    EXPECT_FALSE(client.GetInitStatus());
    EXPECT_EQ(log.Count(" InitMemory OpenFileMapping errorCode 2\n"), 1);
    EXPECT_EQ(log.Count("RegToRouter error ,make sure the router started...\n"), 1);
    EXPECT_FALSE(client.IsServerOnline());
    // Neither check reports a server, since nothing was ever reached.
    EXPECT_FALSE(client.IsServerAlive());
}

TEST(ClientWithoutRouter, AListRequestFailsAndLeavesTheTableEmpty) {
    Client client;
    ASSERT_TRUE(client.InitClient("lonely", kMailbox, nullptr));
    EXPECT_FALSE(client.GetAllOnlineClient());
    std::lock_guard<std::mutex> lock(client.GetTableMutex());
    // EntryCount counts stored entries, and it stays zero after the failed request.
    EXPECT_EQ(client.GetTable()->EntryCount(), 0);
}

TEST(ClientWithoutRouter, RoutingToAnUnknownParticipantSendsNothing) {
    LogCapture log;
    Client client;
    ASSERT_TRUE(client.InitClient("lonely", kMailbox, nullptr));
    char dst[] = "nobody";
    char data[] = "x";
    // The receiver is not in the client's table, so the send is refused and logged before anything
    // is written.
    EXPECT_FALSE(client.RouterMsg(dst, data, 1));
    EXPECT_EQ(log.Count("RouterMsg the client nobody not online \n"), 1);
}

TEST(ClientWithoutRouter, TheRouterProgramsEventMakesTheCecpServerOnline) {
    LogCapture log;
    Client client;
    EXPECT_FALSE(client.CECPServerOnline());
    EXPECT_EQ(log.Count("The Brannock instance is running \n"), 0);
    // The event is created unsignalled, so its existence is what the check responds to. Before it
    // existed the check was false and logged nothing.
    platform::UniqueHandle instance(platform::CreateEvent("BrannockExisitEvent", true, false));
    ASSERT_TRUE(instance);
    EXPECT_TRUE(client.CECPServerOnline());
    EXPECT_TRUE(client.CECPServerOnline());
    // Each positive check logs the line once, so two checks give two lines.
    EXPECT_EQ(log.Count("The Brannock instance is running \n"), 2);
}

TEST(ClientWithoutRouter, AListRequestThatIsNeverAnsweredGivesUpAfterAboutTenSeconds) {
    LogCapture log;
    // A mailbox under the router's names, but nobody who answers.
    coretest::FakeParticipant silent("silent");
    CacheBlock routerMailbox;
    // The router's mailbox and event exist, so the request can be written, but nothing ever
    // answers it.
    ASSERT_TRUE(
        routerMailbox.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, true));
    platform::UniqueHandle routerEvent(platform::CreateEvent(kRouterNotifyEvent, true, false));
    Client client;
    ASSERT_TRUE(client.InitClient("patient", kMailbox, nullptr));
    const auto start = Clock::now();
    EXPECT_FALSE(client.GetAllOnlineClient());
    const auto waited = Clock::now() - start;
    // The client waits about ten seconds before it gives up. The upper bound allows for a loaded
    // machine.
    EXPECT_GE(waited, std::chrono::seconds(9));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(log.Count("GetAllOnlineClient wait the client list time out\n"), 1);
    // A request that was never answered does not mark the server online.
    EXPECT_FALSE(client.IsServerOnline());
}

class ClientWithRouter : public ::testing::Test {
  protected:
    // Every test here starts with a running router that has no callback. The log is declared
    // first, so it outlives the router.
    void SetUp() override { ASSERT_TRUE(router.startServer(nullptr)); }
    LogCapture log;
    Platform router;
};

TEST_F(ClientWithRouter, RegistrationTakesASecondAndAnnouncesTheClientToItself) {
    Client client;
    ASSERT_TRUE(client.InitClient("joiner", kMailbox, nullptr));
    // Init alone does not mark the server online. Registration is a separate step.
    EXPECT_FALSE(client.IsServerOnline());
    const auto start = Clock::now();
    ASSERT_TRUE(client.RegToRouter());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(client.GetInitStatus());
    // The router announces the new client to everyone, the client itself included, and the client
    // logs adding itself.
    EXPECT_TRUE(
        log.WaitFor("client::RecvDataThread PROCESS_ONE_PROCESS_REG add a client: joiner\n"));
    EXPECT_TRUE(client.RegToRouter());
    // Registering again still returns true, and the router logs that the id already exists.
    EXPECT_TRUE(log.WaitFor("AddOneIdentification  ....joiner exisit"));
}

TEST_F(ClientWithRouter, AFailedRegistrationCanBeFollowedByASuccessfulOne) {
    // The router is stopped before the client starts, so the first registration has nothing to
    // reach.
    router.stopServer();
    Client client;
    ASSERT_TRUE(client.InitClient("retry", kMailbox, nullptr));
    EXPECT_FALSE(client.RegToRouter());
    EXPECT_FALSE(client.GetInitStatus());
    // The same Platform object can be started again after stopServer.
    ASSERT_TRUE(router.startServer(nullptr));
    EXPECT_TRUE(client.RegToRouter());
    EXPECT_TRUE(client.GetInitStatus());
}

TEST_F(ClientWithRouter, RoutingWorksOnceTheReceiverIsAnnounced) {
    Client sender;
    Client receiver;
    ASSERT_TRUE(sender.InitClient("sender", kMailbox, nullptr));
    ASSERT_TRUE(receiver.InitClient("receiver", kMailbox, nullptr));
    ASSERT_TRUE(sender.RegToRouter());
    char dst[] = "receiver";
    char data[] = "hi";
    // Sending fails while receiver is not in sender's table, even though receiver's mailbox
    // already exists.
    EXPECT_FALSE(sender.RouterMsg(dst, data, 2));
    ASSERT_TRUE(receiver.RegToRouter());
    // Waits for the router's announcement of receiver to reach sender's table. Only after that
    // does RouterMsg find it.
    ASSERT_TRUE(coretest::Eventually([&] {
        std::lock_guard<std::mutex> lock(sender.GetTableMutex());
        return sender.GetTable()->FindById("receiver") != nullptr;
    }));
    EXPECT_TRUE(sender.RouterMsg(dst, data, 2));
    // This line is logged by receiver's thread, which shares the capture with the rest of the
    // test.
    EXPECT_TRUE(log.WaitFor("client::RecvDataThread ....PROCESS_COM_MSG from sender data : hi \n"));
}

TEST_F(ClientWithRouter, MessagesToTheRouterReachItsCallback) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::string got;
    router.SetRecvDataCallBack([&](char* header, char* payload, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        // The header is read as a C string up to its first NUL. The expected text shows it begins
        // with the sender's id.
        got = std::string(header) + ":" + std::string(payload, len);
        arrived.notify_all();
        return 0;
    });
    Client client;
    ASSERT_TRUE(client.InitClient("cecp-user", kMailbox, nullptr));
    char data[] = "HTTP_POST x";
    // The client never registered, and the data still reaches the router's callback.
    ASSERT_TRUE(client.RouteDataToCECPClient(data, 11));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, coretest::kWait, [&] { return !got.empty(); }));
    EXPECT_EQ(got, "cecp-user:HTTP_POST x");
}

TEST_F(ClientWithRouter, AMessageArrivingBeforeTheCallbackIsStoredIsQueued) {
    // InitClient stores its callback only after its one-second pause.
    std::atomic<int> calls{0};
    Client client;
    std::thread init([&] {
        client.InitClient("early", kMailbox, [&calls](char*, char*, int) {
            ++calls;
            return 0;
        });
    });
    // The wake-up event comes right after the mailbox: a message written between
    // the two would find nobody to wake, so the write waits for the event.
    const bool ready = coretest::Eventually([] {
        return static_cast<bool>(platform::UniqueHandle(platform::OpenEvent("early_NotifyEvent")));
    });
    // If the event never appeared, nothing is written and the assertion below fails.
    const bool delivered =
        ready &&
        coretest::Deliver("early", kMailbox, coretest::Pack(PROCESS_COM_MSG, "x", "early", "soon"));
    // Joining before the checks makes sure InitClient has stored its callback.
    init.join();
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(log.WaitFor("client::RecvDataThread ....PROCESS_COM_MSG from x data : soon \n"));
    char from[32];
    char* data = nullptr;
    int len = 0;
    ASSERT_TRUE(coretest::Eventually([&] { return client.RecvData(from, &data, len); }));
    EXPECT_EQ(std::string(data, len), "soon");
    std::free(data);
    // The message was queued before the callback existed, and the callback never received it.
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ClientWithRouter, DestroyingARegisteredClientEndsItsThreadsPromptly) {
    auto client = std::make_unique<Client>();
    ASSERT_TRUE(client->InitClient("leaver", kMailbox, nullptr));
    ASSERT_TRUE(client->RegToRouter());
    const auto start = Clock::now();
    // A registered client is destroyed within two seconds, and its mailbox and event go with it.
    client.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(MappingExists("leaver_CacheName"));
    platform::UniqueHandle event(platform::OpenEvent("leaver_NotifyEvent"));
    EXPECT_FALSE(event);
}

}  // namespace
}  // namespace processCom

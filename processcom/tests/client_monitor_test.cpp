// A client's monitor: the loss and return of the router, pruning, and the
// successor election with its two callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "processcom/client.h"
#include "processcom/router_server.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::Eventually;
using coretest::LogCapture;
using Clock = std::chrono::steady_clock;

constexpr int kMailbox = 64 * 1024;

// Starts `router` and registers `client` under `id` with it.
void StartAndRegister(Platform& router, Client& client, const char* id) {
    ASSERT_TRUE(router.startServer(nullptr));
    ASSERT_TRUE(client.InitClient(id, kMailbox, nullptr));
    ASSERT_TRUE(client.RegToRouter());
}

// The line a client logs when it hears of `id`'s registration.
std::string AddedLine(const std::string& id) {
    return "client::RecvDataThread PROCESS_ONE_PROCESS_REG add a client: " + id + "\n";
}

TEST(ClientMonitor, NoticesTheRouterGoingAndRegistersAgainWhenItReturns) {
    LogCapture log;
    Platform router;
    Client client;
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(router, client, "watcher"));
    ASSERT_TRUE(client.GetAllOnlineClient());
    EXPECT_TRUE(client.IsServerOnline());

    router.stopServer();
    ASSERT_TRUE(log.WaitFor("MonitorServerThread the server out line \n"));
    EXPECT_TRUE(Eventually([&] { return !client.IsServerOnline() && !client.GetInitStatus(); }));

    ASSERT_TRUE(router.startServer(nullptr));
    EXPECT_TRUE(Eventually([&] { return client.IsServerOnline() && client.GetInitStatus(); }));
    std::lock_guard<std::mutex> lock(router.GetTableMutex());
    EXPECT_NE(router.GetTable()->FindById("watcher"), nullptr);
}

// A router that goes and is replaced before the client's monitor looks again
// used to leave the client registered with nobody: both looks found a router.
// The client's kept way to its router saw the old one go.
TEST(ClientMonitor, RegistersWithARouterThatTookTheGoneOnesPlaceBetweenTwoLooks) {
    LogCapture log;
    Platform router;
    Client client;
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(router, client, "watcher"));
    // The monitor's first look has passed; the next is five seconds away.
    ASSERT_TRUE(client.GetAllOnlineClient());

    router.stopServer();
    ASSERT_TRUE(router.startServer(nullptr));
    // A second registration, this time with the router that took the place.
    EXPECT_TRUE(log.WaitFor("PROCESS_COM_REG   ....datalen 200  iditem.id watcher \n", 2));
    EXPECT_EQ(log.Count("MonitorServerThread the server out line \n"), 1);
    EXPECT_TRUE(Eventually([&] { return client.IsServerOnline() && client.GetInitStatus(); }));
}

TEST(ClientMonitor, OnlyTheEarliestClientRunsTheCallbacksAndRegistersWithItsNewRouter) {
    LogCapture log;
    auto router = std::make_unique<Platform>();
    ASSERT_TRUE(router->startServer(nullptr));
    // What the callbacks touch goes after the clients, whose monitors may call
    // them again until they have gone.
    std::atomic<int> elderCecp{0};
    std::atomic<int> youngerCecp{0};
    std::atomic<int> youngerServer{0};
    Platform successor;
    Client elder;
    Client younger;
    ASSERT_TRUE(elder.InitClient("a-elder", kMailbox, nullptr));
    ASSERT_TRUE(younger.InitClient("b-younger", kMailbox, nullptr));
    ASSERT_TRUE(elder.RegToRouter());
    ASSERT_TRUE(younger.RegToRouter());
    ASSERT_TRUE(elder.GetAllOnlineClient());
    ASSERT_TRUE(younger.GetAllOnlineClient());

    elder.SetCECPInitCallBack([&] {
        ++elderCecp;
        return true;
    });
    elder.SetNewServerInitCallBack([&] { return successor.startServer(nullptr); });
    younger.SetCECPInitCallBack([&] {
        ++youngerCecp;
        return true;
    });
    younger.SetNewServerInitCallBack([&] {
        ++youngerServer;
        return false;
    });

    router.reset();
    ASSERT_TRUE(log.WaitFor("The client CECP client success \n"));
    ASSERT_TRUE(log.WaitFor("The new server start service success \n"));
    EXPECT_TRUE(elder.CECPServerOnline());
    // The younger client may never notice: its next pass can already find the
    // new router, and a router replaced between two passes goes unnoticed.
    EXPECT_TRUE(Eventually([&] { return elder.IsServerOnline() && elder.GetInitStatus(); }));
    EXPECT_EQ(youngerCecp.load(), 0);
    EXPECT_EQ(youngerServer.load(), 0);
    EXPECT_GE(elderCecp.load(), 1);
    std::lock_guard<std::mutex> lock(successor.GetTableMutex());
    EXPECT_NE(successor.GetTable()->FindById("a-elder"), nullptr);
}

TEST(ClientMonitor, WhileTheRouterProgramRunsNoNewServerIsStartedAndAFailedTakeOverIsRetried) {
    LogCapture log;
    // Declared before the client, whose monitor may call the callbacks until
    // it has gone.
    std::atomic<int> cecp{0};
    std::atomic<int> server{0};
    Platform router;
    Client client;
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(router, client, "only"));
    ASSERT_TRUE(log.WaitFor(AddedLine("only")));
    client.SetCECPInitCallBack([&] {
        ++cecp;
        return false;
    });
    client.SetNewServerInitCallBack([&] {
        ++server;
        return true;
    });
    platform::UniqueHandle instance(platform::CreateEvent("BrannockExisitEvent", true, false));
    router.stopServer();
    ASSERT_TRUE(log.WaitFor("Please try to close all old version  Domora.exe \n", 2));
    EXPECT_TRUE(log.WaitFor("The Brannock instance is running \n", 2));
    EXPECT_EQ(server.load(), 0);
    EXPECT_GE(cecp.load(), 2);
    EXPECT_FALSE(client.CECPServerOnline() && cecp.load() == 0);
}

TEST(ClientMonitor, StoringCallbacksWhileTheMonitorRunsThemIsSafe) {
    LogCapture log;
    std::atomic<int> calls{0};
    Platform router;
    Client client;
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(router, client, "busy"));
    ASSERT_TRUE(log.WaitFor(AddedLine("busy")));
    std::atomic<bool> running{true};
    std::thread setter([&] {
        while (running.load()) {
            client.SetCECPInitCallBack([&calls] {
                ++calls;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return false;
            });
            client.SetNewServerInitCallBack(nullptr);
        }
    });
    router.stopServer();
    EXPECT_TRUE(Eventually([&] { return calls.load() >= 1; }));
    running.store(false);
    setter.join();
}

TEST(ClientMonitor, DestroyingAClientWhoseRouterIsGoneEndsPromptly) {
    LogCapture log;
    Platform router;
    auto client = std::make_unique<Client>();
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(router, *client, "quitter"));
    router.stopServer();
    ASSERT_TRUE(log.WaitFor("MonitorServerThread the server out line \n"));
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(ClientPrune, ParticipantsWhoseMailboxIsGoneLeaveTheTable) {
    LogCapture log;
    coretest::FakeParticipant alive("alive");
    ASSERT_TRUE(alive.ok());
    Client client;
    ASSERT_TRUE(client.InitClient("pruner", kMailbox, nullptr));
    for (const auto& item : {alive.Item(), coretest::MakeItem("dead"), client.GetSelfItem()}) {
        client.AddClient(&item);
    }
    EXPECT_TRUE(client.PruneOfflineClients());
    EXPECT_EQ(coretest::TableIds(client), (std::vector<std::string>{"alive", "pruner"}));
    EXPECT_EQ(log.Count(" InitMemory OpenFileMapping errorCode 2\n"), 1);
}

TEST(ClientElection, AnEmptyTableElectsOnlyAClientWithTheEmptyId) {
    Client named;
    ASSERT_TRUE(named.InitClient("named", kMailbox, nullptr));
    EXPECT_FALSE(named.ElectSuccessor());
    Client anonymous;
    ASSERT_TRUE(anonymous.InitClient("", kMailbox, nullptr));
    EXPECT_TRUE(anonymous.ElectSuccessor());
}

TEST(ClientElection, TheEarliestRegistrationTimeIsElected) {
    Client client;
    ASSERT_TRUE(client.InitClient("me", kMailbox, nullptr));
    auto mine = client.GetSelfItem();
    auto older = coretest::MakeItem("zz-older", 0, 4096, mine.registerTime - 10);
    client.AddClient(&mine);
    EXPECT_TRUE(client.ElectSuccessor());
    client.AddClient(&older);
    EXPECT_FALSE(client.ElectSuccessor());
}

}  // namespace
}  // namespace processCom

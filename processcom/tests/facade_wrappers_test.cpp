// The exported facades: forwarding, shared implementations after assignment,
// and a server facade that stops its server when it goes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "platform/file_mapping.h"
#include "platform/process.h"
#include "processcom/processCom.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::LogCapture;
using coretest::MappingExists;

// Mailbox size passed to every Init in these tests.
constexpr int kMailbox = 64 * 1024;

// A 40-character id is over the 32-character limit. Init still logs its own line before the client
// refuses the id, and afterwards neither the init status nor the server-online flag is set.
TEST(ClientFacade, InitLogsItsLineEvenWhenTheIdIsRefused) {
    LogCapture log;
    MultiProcessComunicateWrapClient client;
    EXPECT_FALSE(client.Init(std::string(40, 'i').c_str(), kMailbox, nullptr));
    EXPECT_EQ(log.Count("MultiProcessComunicateWrapClient::Init  SetRecvDataCallBack\n"), 1);
    EXPECT_EQ(log.Count("client::InitClient the id len 40 more then 32"), 1);
    EXPECT_FALSE(client.GetInitStatus());
    EXPECT_FALSE(client.IsServerOnline());
}

// A client that was never initialised: RecvData returns false and leaves the id, pointer and
// length exactly as they were.
TEST(ClientFacade, RecvDataOnAnEmptyQueueLeavesTheOutputsAlone) {
    MultiProcessComunicateWrapClient client;
    char from[32] = "kept";
    char* data = nullptr;
    int len = 5;
    EXPECT_FALSE(client.RecvData(from, &data, len));
    EXPECT_STREQ(from, "kept");
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 5);
}

// After assignment the target shares the source's client and releases its own, so "own"'s mapping
// is gone. A further Init on the target returns true but only logs that the shared client was
// already initialised.
TEST(ClientFacade, AfterAssignmentBothFacadesUseTheOthersClient) {
    LogCapture log;
    auto source = std::make_unique<MultiProcessComunicateWrapClient>();
    ASSERT_TRUE(source->Init("shared", kMailbox, nullptr));
    auto target = std::make_unique<MultiProcessComunicateWrapClient>();
    ASSERT_TRUE(target->Init("own", kMailbox, nullptr));

    *target = *source;
    // The client the target held before went with the assignment.
    EXPECT_FALSE(MappingExists("own_CacheName"));
    EXPECT_TRUE(target->Init("another", kMailbox, nullptr));
    EXPECT_EQ(log.Count("client::InitClient the id  another had init "), 1);

    *target = *target;
    // Self-assignment changed nothing. The shared client outlives the source facade while the
    // target still holds it.
    source.reset();
    EXPECT_TRUE(MappingExists("shared_CacheName"));
    target.reset();
    // The shared client's mapping disappears only when its last facade does.
    EXPECT_FALSE(MappingExists("shared_CacheName"));
}

// Only one server per process: the second StartServer fails when its mailbox cannot be set up, and
// that is logged exactly once.
TEST(ServerFacade, ASecondServerInOneProcessFailsToStart) {
    LogCapture log;
    MultiProcessComunicateWrapServer first;
    MultiProcessComunicateWrapServer second;
    EXPECT_TRUE(first.StartServer(nullptr));
    EXPECT_FALSE(second.StartServer(nullptr));
    EXPECT_EQ(log.Count("platform::startServer ...............InitMemory error \n"), 1);
}

// The server runs but no client has registered, so even this process's own id finds no entry.
TEST(ServerFacade, LookupOfAnUnregisteredProcessIdGivesNull) {
    MultiProcessComunicateWrapServer server;
    ASSERT_TRUE(server.StartServer(nullptr));
    EXPECT_EQ(server.GetIdentificationByPId(platform::GetCurrentProcessId()), nullptr);
    // Beyond every process id (and beyond 32 bits where the type has more).
    EXPECT_EQ(server.GetIdentificationByPId(std::numeric_limits<unsigned long>::max()), nullptr);
    // On an empty router queue RecvData returns false and leaves from and len untouched.
    char from[32] = "kept";
    char* data = nullptr;
    int len = 3;
    EXPECT_FALSE(server.RecvData(from, &data, len));
    EXPECT_STREQ(from, "kept");
    EXPECT_EQ(len, 3);
}

// A copied server facade keeps the server alive: after the first facade goes, the mapping remains
// and neither thread has exited.
TEST(ServerFacade, TheLastFacadeOfAServerStopsIt) {
    LogCapture log;
    auto first = std::make_unique<MultiProcessComunicateWrapServer>();
    ASSERT_TRUE(first->StartServer(nullptr));
    auto second = std::make_unique<MultiProcessComunicateWrapServer>();
    *second = *first;
    first.reset();
    EXPECT_TRUE(MappingExists(kRouterCacheName));
    EXPECT_EQ(log.Count("RecvDataThread exit success...."), 0);

    const auto start = std::chrono::steady_clock::now();
    // Dropping the last facade must stop both threads and remove the mapping within 3 seconds. A
    // new server can then start in the same process.
    second.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(MappingExists(kRouterCacheName));
    EXPECT_EQ(log.Count("RecvDataThread exit success...."), 1);
    EXPECT_EQ(log.Count("MonitorClientThread exit success...."), 1);
    MultiProcessComunicateWrapServer next;
    EXPECT_TRUE(next.StartServer(nullptr));
}

// One client's full path: Init, Register, fetch the online list, then a message to the server, one
// back, and a broadcast.
TEST(Facades, AClientRegistersListsAndExchangesMessagesWithTheServer) {
    LogCapture log;
    MultiProcessComunicateWrapServer server;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> atServer;
    ASSERT_TRUE(server.StartServer([&](char* header, char* payload, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        atServer.push_back(std::string(header) + ":" + std::string(payload, len));
        arrived.notify_all();
        return 0;
    }));
    MultiProcessComunicateWrapClient client;
    ASSERT_TRUE(client.Init("member", kMailbox, nullptr));
    ASSERT_TRUE(client.Register());
    ASSERT_TRUE(client.GetAllOnlineClient());
    EXPECT_TRUE(client.GetInitStatus());
    EXPECT_TRUE(client.IsServerOnline());
    // False here, since only "member" has registered in this test.
    EXPECT_FALSE(client.CECPServerOnline());

    IdentificationItem* member = server.GetIdentificationByPId(platform::GetCurrentProcessId());
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->id, "member");

    char text[] = "to the router";
    ASSERT_TRUE(client.RouteDataToCECPClient(text, static_cast<int>(std::strlen(text))));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to kWait for the server callback. Its header starts with the sender id, so the
        // entry reads "member:...".
        ASSERT_TRUE(arrived.wait_for(lock, coretest::kWait, [&] { return !atServer.empty(); }));
        EXPECT_EQ(atServer[0], "member:to the router");
    }

    char id[] = "member";
    // 15 is the length of "from the router".
    ASSERT_TRUE(server.SendData(id, "from the router", 15));
    // The log line shows the client's receive thread has taken the message before RecvData is
    // polled for it.
    ASSERT_TRUE(log.WaitFor(
        "client::RecvDataThread ....PROCESS_COM_MSG from qmrplateform data : from the router \n"));
    char from[32];
    char* data = nullptr;
    int len = 0;
    // Retries until RecvData yields the message. The buffer it returns is released here with
    // std::free.
    ASSERT_TRUE(coretest::Eventually([&] { return client.RecvData(from, &data, len); }));
    EXPECT_STREQ(from, kRouterId);
    EXPECT_EQ(std::string(data, len), "from the router");
    std::free(data);

    // 8 is the length of "everyone". The broadcast also reaches this client, which the log line
    // confirms.
    EXPECT_TRUE(server.BroadcastMsg("everyone", 8));
    ASSERT_TRUE(log.WaitFor(
        "client::RecvDataThread ....PROCESS_COM_MSG from qmrplateform data : everyone \n"));
}

}  // namespace
}  // namespace processCom

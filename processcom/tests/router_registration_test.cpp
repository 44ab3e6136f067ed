// A router and clients in one process: registration, the list, sending and
// routing between clients, as the suite's processes do it across processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/event.h"
#include "processcom/client.h"
#include "processcom/router_server.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::LogCapture;

constexpr int kClientMailbox = 64 * 1024;

TEST(RouterRegistration, ClientRegistersListsAndHearsOfItself) {
    LogCapture log;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    EXPECT_TRUE(log.WaitFor("server startServer success \n"));

    Client client;
    ASSERT_TRUE(client.InitClient("alpha", kClientMailbox, nullptr));
    ASSERT_TRUE(client.RegToRouter());
    EXPECT_TRUE(client.GetInitStatus());
    EXPECT_TRUE(
        log.WaitFor("client::RecvDataThread PROCESS_ONE_PROCESS_REG add a client: alpha\n"));
    ASSERT_TRUE(client.GetAllOnlineClient());
    EXPECT_TRUE(client.IsServerOnline());
    {
        std::lock_guard<std::mutex> lock(client.GetTableMutex());
        EXPECT_EQ(client.GetTable()->count, 1);
        ASSERT_NE(client.GetTable()->FindById("alpha"), nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(router.GetTableMutex());
        EXPECT_NE(router.GetTable()->FindById("alpha"), nullptr);
    }
}

// Clients that come back to a new router together meet its mailbox full. A
// registration or list request that found it so was lost: the list request for
// good, leaving the client's table unfilled.
TEST(RouterRegistration, RequestsMeetingAFullRouterMailboxGoInOnceItIsEmptied) {
    LogCapture log;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    Client client;
    ASSERT_TRUE(client.InitClient("alpha", kClientMailbox, nullptr));

    // A message the router has not been woken for keeps its mailbox full.
    auto fillRouterMailbox = [] {
        processCom::CacheBlock block;
        ASSERT_TRUE(
            block.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false));
        auto filler = coretest::Pack(PROCESS_COM_MSG, "filler", kRouterId, "x");
        ASSERT_TRUE(block.WriteCache(filler.data(), static_cast<int>(filler.size())));
    };
    auto wakeRouterLater = [] {
        return std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            platform::UniqueHandle event(platform::OpenEvent(kRouterNotifyEvent));
            platform::SetEvent(event.get());
        });
    };

    fillRouterMailbox();
    std::thread waker = wakeRouterLater();
    EXPECT_TRUE(client.RegToRouter());
    waker.join();
    EXPECT_TRUE(
        log.WaitFor("client::RecvDataThread PROCESS_ONE_PROCESS_REG add a client: alpha\n"));

    fillRouterMailbox();
    waker = wakeRouterLater();
    EXPECT_TRUE(client.GetAllOnlineClient());
    waker.join();
    EXPECT_EQ(log.Count("isCanWriteMemory ther memory have data ,cannot write the memory \n"), 0);
}

// An announcement that met a client's mailbox still holding the previous message
// was lost: the client never learnt of the newcomer and could not route to it.
TEST(RouterRegistration, AnAnnouncementWaitsForAMailboxThatIsStillFull) {
    LogCapture log;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    Client alpha;
    Client beta;
    ASSERT_TRUE(alpha.InitClient("alpha", kClientMailbox, nullptr));
    ASSERT_TRUE(beta.InitClient("beta", kClientMailbox, nullptr));
    ASSERT_TRUE(alpha.RegToRouter());

    // A message alpha has not been woken for keeps its mailbox full.
    {
        processCom::CacheBlock block;
        ASSERT_TRUE(
            block.InitMemory("alpha_CacheName", kClientMailbox, "alpha_CacheLockName", false));
        auto filler = coretest::Pack(PROCESS_COM_MSG, "filler", "alpha", "x");
        ASSERT_TRUE(block.WriteCache(filler.data(), static_cast<int>(filler.size())));
    }
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::UniqueHandle event(platform::OpenEvent("alpha_NotifyEvent"));
        platform::SetEvent(event.get());
    });
    ASSERT_TRUE(beta.RegToRouter());
    waker.join();
    EXPECT_TRUE(coretest::Eventually([&] {
        std::lock_guard<std::mutex> lock(alpha.GetTableMutex());
        return alpha.GetTable()->FindById("beta") != nullptr;
    }));
}

TEST(RouterRegistration, RoutedAndDirectMessagesReachTheOtherClient) {
    LogCapture log;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    Client alpha;
    Client beta;
    ASSERT_TRUE(alpha.InitClient("alpha", kClientMailbox, nullptr));
    ASSERT_TRUE(beta.InitClient("beta", kClientMailbox, nullptr));
    ASSERT_TRUE(alpha.RegToRouter());
    ASSERT_TRUE(beta.RegToRouter());
    ASSERT_TRUE(alpha.GetAllOnlineClient());

    char payload[] = "routed hello";
    char dst[] = "beta";
    ASSERT_TRUE(alpha.RouterMsg(dst, payload, static_cast<int>(sizeof(payload))));
    EXPECT_TRUE(log.WaitFor(
        "client::RecvDataThread ....PROCESS_COM_MSG from alpha data : routed hello \n"));
    char from[32] = {};
    char* data = nullptr;
    int len = 0;
    ASSERT_TRUE(log.WaitFor("ProcessCrossBase::SendData to beta  success\n"));
    for (int i = 0; i < 300 && !beta.RecvData(from, &data, len); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(from, "alpha");
    EXPECT_EQ(len, static_cast<int>(sizeof(payload)));
    EXPECT_STREQ(data, "routed hello");
    std::free(data);
}

}  // namespace
}  // namespace processCom

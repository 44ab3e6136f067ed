// The channel's single-client lock "SM_Mutex": who may start which end, and
// which thread holds the lock of a client end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/semaphore.h"
#include "router/channel/channel_objects.h"
#include "router/channel/tests/channel_test_util.h"

namespace channeltest {
namespace {

TEST(ClientLock, AClientEndBeforeAnyServerEndFailsAtTheLockOpenFiveTimes) {
    processcomtest::LogCapture log;
    LocalService service;
    EXPECT_FALSE(service->init());
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(log.Count("SemShareMemoryService::startServer fail " + std::to_string(attempt) +
                            " times: startShareMemoryClient fail\n"),
                  1);
    }
    EXPECT_EQ(log.CountContaining("startShareMemoryClient   ...curPID "), 5);
    // Nobody else holds the semaphores, so every attempt finds them missing.
    EXPECT_EQ(log.Count("onOpenSemaphore  lpName error 2 \n"), 15);
    EXPECT_EQ(log.CountContaining("WAIT_TIMEOUT"), 0);
    EXPECT_EQ(log.Count("   SemShareMemoryService::init fail for startServer fail!!!\n"), 1);
    EXPECT_EQ(log.Count("startRemoteMemoryThread need exit thread \n"), 0);
}

TEST(ClientLock, AnInitWithoutCallableFailsAndOpensNothing) {
    processcomtest::LogCapture log;
    auto server = PeerProcess::Literal();
    ASSERT_TRUE(server->Start());
    CECP::SemShareMemoryService service(nullptr);
    EXPECT_FALSE(service.init());
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{
                  "   SemShareMemoryService::init fail for _onRecvCallBack is null!!!\n"});
    // The lock is free for a client end.
    auto client = PeerProcess::Ours("client");
    EXPECT_TRUE(client->Start());
}

TEST(ClientLock, ASecondClientEndWaitsHalfASecondPerAttemptAndFails) {
    processcomtest::LogCapture log;
    auto server = PeerProcess::Literal();
    ASSERT_TRUE(server->Start());
    auto first = PeerProcess::Ours("client");
    ASSERT_TRUE(first->Start());

    LocalService service;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service->init());
    EXPECT_GE(ElapsedMs(start), 5 * 490);
    EXPECT_EQ(
        log.Count("startShareMemoryClient   WaitForSingleObject hMutex error WAIT_TIMEOUT \n"), 5);
}

TEST(ClientLock, AServerEndFailsWhileTheLockExists) {
    processcomtest::LogCapture log;
    auto server = PeerProcess::Literal();
    ASSERT_TRUE(server->Start());
    LocalService service;
    EXPECT_FALSE(service->startServer(true));
    EXPECT_EQ(log.Count("SemShareMemoryService::startServer fail 5 times: startShareMemoryServer "
                        "fail\n"),
              1);
    // The first server end is untouched: a client end still starts against it.
    EXPECT_TRUE(service->init());
}

TEST(ClientLock, APredecessorKilledHoldingTheLockCostsOneAttempt) {
    processcomtest::LogCapture log;
    auto server = PeerProcess::Literal();
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(server->Do("reader", "DONE reader"));
    auto predecessor = PeerProcess::Ours("client");
    ASSERT_TRUE(predecessor->Start());
    predecessor->Kill();

    LocalService service;
    ASSERT_TRUE(service->init());
    EXPECT_EQ(log.Count("startShareMemoryClient   WaitForSingleObject hMutex error  128 \n"), 1);
    EXPECT_EQ(log.Count("SemShareMemoryService::startServer fail 1 times: startShareMemoryClient "
                        "fail\n"),
              1);
    EXPECT_EQ(log.CountContaining("startServer fail 2 times"), 0);
    ASSERT_TRUE(service.Send("alive"));
    EXPECT_TRUE(server->WaitForLine("RECV alive"));
}

// A client end after a killed one cannot tell whether the buffer token went with
// it. Here the test holds the token, as a writer of the server end in its
// handshake would, while the next client end starts: a second token given then
// would let two writers answer one ready reader and overwrite an acknowledged text.
void StartAfterAKilledClientEndWhileTheTokenIsHeld(bool holderGivesItBack) {
    processcomtest::LogCapture log;
    auto server = PeerProcess::Literal();
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(server->Do("reader", "DONE reader"));
    auto predecessor = PeerProcess::Ours("client");
    ASSERT_TRUE(predecessor->Start());
    // A text across puts the token in circulation and, read, back at rest.
    ASSERT_TRUE(predecessor->Do("send before", "SENT before 1"));
    ASSERT_TRUE(server->WaitForLine("RECV before"));
    predecessor->Kill();
    platform::UniqueHandle token(platform::OpenSemaphore(semShareMemory::kSemServerName));
    ASSERT_TRUE(token);
    ASSERT_EQ(platform::WaitForSingleObject(token.get(), 5000), platform::kWaitObject0);

    LocalService service;
    // The start ends once the token is in order, so it runs beside the holder.
    bool started = false;
    std::thread starting([&] { started = service->init(); });
    const bool looking = log.WaitFor(
        "startRemoteMemoryThread the client end before was killed, looking for the buffer "
        "token \n");
    // While the one lives, no other is to be found.
    EXPECT_EQ(platform::WaitForSingleObject(token.get(), 1500), platform::kWaitTimeout);
    EXPECT_TRUE(looking);
    const std::string given =
        "startRemoteMemoryThread the buffer token went with a killed client end, a new one "
        "given \n";
    if (holderGivesItBack) {
        EXPECT_TRUE(platform::ReleaseSemaphore(token.get(), 1, nullptr));
    } else {
        EXPECT_TRUE(log.WaitFor(given));
    }
    starting.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(service.Send("alive"));
    EXPECT_TRUE(server->WaitForLine("RECV alive"));
    EXPECT_EQ(log.Count(given), holderGivesItBack ? 0 : 1);
}

TEST(ClientLock, AClientEndAfterAKilledOneGivesNoTokenWhileTheOneLives) {
    StartAfterAKilledClientEndWhileTheTokenIsHeld(true);
}

TEST(ClientLock, AClientEndAfterAKilledOneGivesATokenWhenTheOneWentWithIt) {
    StartAfterAKilledClientEndWhileTheTokenIsHeld(false);
}

TEST(ClientLock, UninitOnTheInitThreadFreesTheLockAtOnce) {
    processcomtest::LogCapture log;
    auto server = PeerProcess::Literal();
    ASSERT_TRUE(server->Start());
    LocalService service;
    ASSERT_TRUE(service->init());
    service->uninit();
    auto next = PeerProcess::Ours("client", true);
    ASSERT_TRUE(next->Start());
    EXPECT_EQ(next->Count("LOG startShareMemoryClient   WaitForSingleObject hMutex error  128 \\n"),
              0);
}

// The lock belongs to the thread whose wait took it: a close on another thread
// cannot give it up, and it is freed (abandoned) when that thread ends.
TEST(ClientLock, UninitOnAnotherThreadLeavesTheLockWithTheInitThreadUntilItEnds) {
    processcomtest::LogCapture log;
    auto server = PeerProcess::Literal();
    ASSERT_TRUE(server->Start());
    LocalService service;

    std::mutex mutex;
    std::condition_variable changed;
    bool initDone = false, initOk = false, mayEnd = false;
    std::thread initThread([&] {
        bool ok = service->init();
        std::unique_lock<std::mutex> lock(mutex);
        initOk = ok;
        initDone = true;
        changed.notify_all();
        changed.wait(lock, [&] { return mayEnd; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return initDone; });
    }
    ASSERT_TRUE(initOk);
    service->uninit();

    auto blocked = PeerProcess::Ours("client", true);
    EXPECT_FALSE(blocked->Start());
    {
        std::lock_guard<std::mutex> lock(mutex);
        mayEnd = true;
    }
    changed.notify_all();
    initThread.join();

    auto next = PeerProcess::Ours("client", true);
    ASSERT_TRUE(next->Start());
    EXPECT_EQ(next->Count("LOG startShareMemoryClient   WaitForSingleObject hMutex error  128 \\n"),
              1);
}

}  // namespace
}  // namespace channeltest

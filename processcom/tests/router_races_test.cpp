// A router and participants in one process, with a router thread held in the
// window of a race by a test point, so that what another thread does meanwhile
// happens there every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/handle.h"
#include "processcom/cache_block.h"
#include "processcom/client.h"
#include "processcom/router_server.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using namespace std::chrono_literals;
using coretest::Bytes;
using coretest::DeliverToRouter;
using coretest::Eventually;
using coretest::FakeParticipant;
using coretest::LogCapture;
using coretest::Pack;
using coretest::TableIds;
using coretest::TestPoints;

constexpr int kClientMailbox = 64 * 1024;

template <typename Owner>
bool Lists(Owner& owner, const std::string& id) {
    const std::vector<std::string> ids = TableIds(owner);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool RegisterBare(const IdentificationItem& item) {
    return Eventually([&] {
        return DeliverToRouter(Pack(PROCESS_COM_REG, item.id, "", Bytes(&item, sizeof item)));
    });
}

// A participant that went and registered again under its id while the
// liveness pass was dropping its old entry: the pass forgot the id's queue and
// announced the leave after the new registration, so every peer struck the
// participant that lives from its table.
TEST(RouterRaces, AParticipantRegisteringAgainWhileALivenessPassDropsItsOldEntryStaysListed) {
    LogCapture log;
    TestPoints points;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    Client observer;
    ASSERT_TRUE(observer.InitClient("observer", kClientMailbox, nullptr));
    ASSERT_TRUE(observer.RegToRouter());

    auto first = std::make_unique<FakeParticipant>("phoenix");
    ASSERT_TRUE(first->ok());
    ASSERT_TRUE(RegisterBare(first->Item(0, 1)));
    ASSERT_TRUE(Eventually([&] { return Lists(observer, "phoenix"); }));

    // The pass that drops the first is held where it has decided; the second
    // registers meanwhile, and is let through if the router takes it at once.
    std::unique_ptr<FakeParticipant> second;
    bool once = false;
    points.At("router.liveness-removed", [&] {
        if (std::exchange(once, true)) return;
        const int registered = points.Count("router.registered");
        second = std::make_unique<FakeParticipant>("phoenix");
        if (!second->ok() || !RegisterBare(second->Item(0, 2))) return;
        points.WaitFor("router.registered", registered + 1, 2s);
    });
    first->Vanish();
    ASSERT_TRUE(log.WaitFor("server client [phoenix]  unalive \n"));
    ASSERT_TRUE(second && second->ok());
    ASSERT_TRUE(
        log.WaitFor("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: phoenix\n"));
    ASSERT_TRUE(
        log.WaitFor("client::RecvDataThread PROCESS_ONE_PROCESS_REG add a client: phoenix\n", 2));
    // The router lists the second.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(router.GetTableMutex());
        const IdentificationItem* entry = router.GetTable()->FindById("phoenix");
        return entry != nullptr && entry->registerTime == 2;
    }));
    // So does every peer, once it has taken everything the router sent it
    // before this.
    const std::vector<char> sync = Pack(PROCESS_COM_MSG, "bare", "observer", "sync");
    ASSERT_TRUE(Eventually([&] {
        return DeliverToRouter(
            Pack(PROCESS_COM_ROUTE_MSG, "bare", "", sync.data(), static_cast<int>(sync.size())));
    }));
    ASSERT_TRUE(log.WaitFor("client::RecvDataThread ....PROCESS_COM_MSG from bare data : sync \n"));
    EXPECT_TRUE(Lists(observer, "phoenix"));
}

// A peer that ignores the gates fills one receiver's queue to its bound while
// the receiver reads nothing. The router's one receive thread waited for room
// in that queue, and registrations, list requests and every other route waited
// with it until the receiver counted as stuck.
TEST(RouterRaces, ARouteToAQueueAtItsBoundIsDroppedWithALineAndTheRouterGoesOnServing) {
    LogCapture log;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    // Never reads: its mailbox holds the first message, its queue the rest.
    constexpr int kSinkMailbox = 2 << 20;
    FakeParticipant sink("sink", kSinkMailbox);
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(RegisterBare(sink.Item(0, 1)));
    ASSERT_TRUE(Eventually([&] { return Lists(router, "sink"); }));

    // A 1 MiB message a time: 16 of them fill what a queue takes.
    const std::string payload(1 << 20, 'x');
    const std::vector<char> inner =
        Pack(PROCESS_COM_MSG, "bare", "sink", payload.data(), static_cast<int>(payload.size()));
    const std::vector<char> route =
        Pack(PROCESS_COM_ROUTE_MSG, "bare", "", inner.data(), static_cast<int>(inner.size()));
    constexpr int kRoutes = 20;
    for (int i = 0; i < kRoutes; ++i)
        ASSERT_TRUE(Eventually([&] { return DeliverToRouter(route); }));
    ASSERT_TRUE(log.WaitForContaining("the queue to sink is full"));
    const size_t queued = router.Waiting("sink");
    EXPECT_GE(queued, 14u);

    // Meanwhile somebody registers, lists, and is routed to.
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    Client other;
    ASSERT_TRUE(other.InitClient("other", kClientMailbox, [&](char*, char*, int) {
        std::lock_guard<std::mutex> lock(mutex);
        arrived = true;
        changed.notify_all();
        return 0;
    }));
    ASSERT_TRUE(other.RegToRouter());
    ASSERT_TRUE(other.GetAllOnlineClient());
    EXPECT_TRUE(Lists(other, "sink"));
    const std::vector<char> hello = Pack(PROCESS_COM_MSG, "bare", "other", "hello");
    ASSERT_TRUE(Eventually([&] {
        return DeliverToRouter(
            Pack(PROCESS_COM_ROUTE_MSG, "bare", "", hello.data(), static_cast<int>(hello.size())));
    }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return arrived; }));
    }
    // All that while the receiver was not dropped as stuck: its queue is there,
    // and the arrival of the new participant was queued for it too.
    EXPECT_GT(router.Waiting("sink"), queued);
    EXPECT_EQ(log.CountContaining("has taken nothing"), 0);
    EXPECT_EQ(log.CountContaining("holds too much for sink"), 0);
}

// A participant that started again under its id replaces its old entry. The
// router forgot what waited for the old entry after letting go of the table,
// so a message sent meanwhile to the new one (queued, its mailbox being full)
// went with the old one's queue.
TEST(RouterRaces, AMessageToAParticipantWhoseEntryIsBeingReplacedIsNotDroppedWithTheOldOne) {
    LogCapture log;
    TestPoints points;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    FakeParticipant first("phoenix");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(RegisterBare(first.Item(0, 1)));
    ASSERT_TRUE(Eventually([&] { return Lists(router, "phoenix"); }));
    // The same id started again: objects of its own, a later registration time.
    FakeParticipant second("phoenix-again");
    ASSERT_TRUE(second.ok());
    IdentificationItem again = second.Item(0, 2);
    std::strcpy(again.id, "phoenix");
    // Its mailbox is full: what the router sends it waits in its queue.
    ASSERT_TRUE(coretest::Deliver("phoenix-again", 4096,
                                  Pack(PROCESS_COM_MSG, "filler", "phoenix", "filler")));

    std::thread sender;
    bool once = false;
    points.At("router.replaced", [&] {
        if (std::exchange(once, true)) return;
        sender = std::thread([&] {
            const std::string text = "hello";
            router.SendDataByName("phoenix", PROCESS_COM_MSG, text.data(),
                                  static_cast<int>(text.size()));
        });
        // Queued at once where nothing keeps it from the table.
        Eventually([&] { return router.Waiting("phoenix") > 0; }, 1s);
    });
    ASSERT_TRUE(RegisterBare(again));
    ASSERT_TRUE(
        log.WaitFor("PROCESS_COM_REG the client phoenix came back ,its entry is renewed\n"));
    ASSERT_TRUE(Eventually([&] { return sender.joinable(); }));
    sender.join();
    std::vector<char> message;
    std::vector<std::string> texts;
    while (texts.size() < 3 && second.Receive(&message, 5s)) {
        texts.emplace_back(message.data() + kMsgHeaderSize, coretest::HeaderOf(message).dataLen);
    }
    ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(texts[0], "filler");
    EXPECT_EQ(texts[2], "hello");
    EXPECT_EQ(log.CountContaining("msgs to phoenix are dropped"), 0);
}

// In its first seconds a router keeps what its application broadcasts for the
// participants of the router before it that come back. The broadcast took the
// table once to note who had it and again to send it: one that registered in
// between got it from both.
TEST(RouterRaces, ABroadcastKeptForLatecomersReachesOneThatRegistersMeanwhileOnce) {
    LogCapture log;
    TestPoints points;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    FakeParticipant latecomer("latecomer");
    ASSERT_TRUE(latecomer.ok());
    bool once = false;
    points.At("router.broadcast-decided", [&] {
        if (std::exchange(once, true)) return;
        const int registered = points.Count("router.registered");
        // Registered before this router started: it comes back.
        if (RegisterBare(latecomer.Item(0, 1))) {
            points.WaitFor("router.registered", registered + 1, 2s);
        }
    });
    const std::string text = "to everybody";
    EXPECT_TRUE(router.BroadcastMsg(text.data(), static_cast<int>(text.size())));
    ASSERT_TRUE(once);
    // Its own arrival, then the broadcast: once.
    std::vector<char> message;
    ASSERT_TRUE(latecomer.Receive(&message));
    EXPECT_EQ(coretest::HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_ONE_PROCESS_REG));
    ASSERT_TRUE(latecomer.Receive(&message));
    EXPECT_EQ(coretest::HeaderOf(message).cmd, static_cast<uint32_t>(PROCESS_COM_MSG));
    EXPECT_TRUE(Eventually([&] { return router.Waiting("latecomer") == 0; }));
    EXPECT_FALSE(latecomer.Signalled());
}

// A router that stops leaves its mailbox sealed (marked full for good), and
// one that takes the mailbox over takes the seal away. It did so on the
// starting thread while the new receive thread already looked at the mailbox,
// and that thread could take the seal for a message.
TEST(RouterRaces, ARouterTakingOverASealedMailboxNeverTakesTheSealForAMessage) {
    LogCapture log;
    TestPoints points;
    CacheBlock held;
    {
        Platform first;
        ASSERT_TRUE(first.startServer(nullptr));
        // Somebody else keeps the mailbox in existence past the first's stop.
        ASSERT_TRUE(
            held.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false));
        ASSERT_TRUE(first.stopServer());
    }
    ASSERT_TRUE(held.HasMessage());
    points.At("router.serving", [&] {
        // The receive thread has been woken for what the mailbox holds.
        log.WaitForContaining("RecvDataThread the cmd not support", 1, 2s);
    });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> served;
    Platform next;
    ASSERT_TRUE(next.startServer([&](char*, char* data, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        served.emplace_back(data, static_cast<size_t>(len));
        changed.notify_all();
        return 0;
    }));
    ASSERT_EQ(log.Count("platform::startServer the mailbox KTXROUTERMEMORY of a router that has "
                        "gone is taken over\n"),
              1);
    const std::vector<char> hello = Pack(PROCESS_COM_MSG, "sender", kRouterId, "hello");
    ASSERT_TRUE(Eventually([&] { return DeliverToRouter(hello); }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !served.empty(); }));
        EXPECT_EQ(served, std::vector<std::string>{"hello"});
    }
    EXPECT_EQ(log.CountContaining("RecvDataThread the cmd not support"), 0);
}

// While messages follow closely the receive thread looks at its mailbox
// instead of sleeping, and resets its wake-up event after a message it found
// so. It reset it after taking the message: the wake-up of the next one,
// written in between, went with the reset, and the thread, whose next look the
// long pass had called off, slept on a full mailbox until its periodic look.
TEST(RouterRaces, AMessageWrittenBetweenALookedForTakeAndTheWakeUpResetIsReadAtOnce) {
    LogCapture log;
    TestPoints points;
    std::mutex mutex;
    std::condition_variable changed;
    int served = 0;
    Platform router;
    ASSERT_TRUE(router.startServer([&](char*, char*, int) {
        std::lock_guard<std::mutex> lock(mutex);
        ++served;
        changed.notify_all();
        return 0;
    }));
    // A sender that keeps the mailbox and the wake-up event open.
    CacheBlock mailbox;
    ASSERT_TRUE(
        mailbox.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false));
    const platform::UniqueHandle wakeUp(platform::OpenEvent(kRouterNotifyEvent));
    ASSERT_TRUE(wakeUp);
    const std::vector<char> message = Pack(PROCESS_COM_MSG, "sender", kRouterId, "next");
    auto send = [&] {
        return mailbox.WriteCache(message.data(), static_cast<int>(message.size())) &&
               platform::SetEvent(wakeUp.get());
    };

    // The first message found by looking holds the thread between the take and
    // the reset, long enough that it makes no look after it, while one more is
    // sent (unless the last of the stream lies there already, its wake-up set).
    std::atomic<bool> found{false};
    std::atomic<bool> streamOver{false};
    int sent = 0;
    points.At("router.found-by-look", [&] {
        if (found.exchange(true)) return;
        Eventually([&] { return streamOver.load(); });
        std::this_thread::sleep_for(1ms);
        if (!mailbox.HasMessage() && send()) ++sent;
    });
    // Each message as soon as the mailbox is free: the gaps are short, so the
    // thread takes to looking after a few.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!found.load() && std::chrono::steady_clock::now() < deadline) {
        if (!mailbox.HasMessage() && send()) ++sent;
    }
    streamOver = true;
    if (!found.load()) {
        // Under Wine a wake-up takes longer than the longest look, so the
        // thread never takes to looking and the window is never open.
        GTEST_SKIP() << "the receive thread did not look for a message in 30 s of a stream";
    }
    ASSERT_TRUE(points.WaitFor("router.found-by-look"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return served == sent; }))
            << served << " of " << sent;
    }
    EXPECT_EQ(log.Count("platform::RecvDataThread a msg was waiting without its wake-up\n"), 0);
}

}  // namespace
}  // namespace processCom

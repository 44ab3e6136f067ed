// Waits for processes handed to the platform's wait thread: the callback comes
// when the process ends, however it ends, and never after its wait is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/tests/peer.h"
#include "tests/support/thread_state.h"

namespace {

using namespace platform;
using platformtest::Peer;
using namespace std::chrono_literals;

// Counts the callbacks it gets and lets a test wait for them; can hold a
// callback inside until released.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool timedOut = false;
    bool hold = false;
    bool inside = false;

    static void Callback(void* context, bool timedOut) {
        auto* self = static_cast<Calls*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->inside = true;
        self->timedOut = self->timedOut || timedOut;
        self->changed.notify_all();
        self->changed.wait(lock, [self] { return !self->hold; });
        ++self->count;
        self->inside = false;
        self->changed.notify_all();
    }
    bool WaitFor(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return count >= n; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
};

uint32_t PidOf(Peer& peer) {
    return static_cast<uint32_t>(std::stoul(peer.Do("pid")));
}

// Returns once the wait thread has seen everything that happened before the
// call: a wait registered now on a process that has already ended is called back
// after any callback that was due before it. A callback that must not come has
// come by then if it ever does.
void WaitThreadGoesRound() {
    Peer ended;
    UniqueHandle process(OpenProcess(PidOf(ended)));
    ended.Kill();
    Calls witness;
    Handle wait;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, process.get(), Calls::Callback, &witness,
                                            kInfinite, kWtExecuteOnlyOnce));
    ASSERT_TRUE(witness.WaitFor(1, 30s));
    ASSERT_TRUE(UnregisterWaitEx(wait, true));
}

TEST(RegisteredWait, TheCallbackComesOnceWhenTheProcessIsKilled) {
    Peer peer;
    UniqueHandle process(OpenProcess(PidOf(peer)));
    ASSERT_TRUE(process);
    Calls calls;
    Handle wait;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, process.get(), Calls::Callback, &calls,
                                            kInfinite, kWtExecuteOnlyOnce));
    // The wait holds the process on its own.
    process.reset();
    WaitThreadGoesRound();
    EXPECT_EQ(calls.Count(), 0);

    peer.Kill();
    EXPECT_TRUE(calls.WaitFor(1, 30s));
    WaitThreadGoesRound();
    EXPECT_EQ(calls.Count(), 1);
    EXPECT_FALSE(calls.timedOut);
    EXPECT_TRUE(UnregisterWaitEx(wait, true));
}

TEST(RegisteredWait, SeveralWaitsOnOneProcessAllComeWhenItExits) {
    Peer peer;
    UniqueHandle process(OpenProcess(PidOf(peer)));
    Calls calls;
    Handle waits[3];
    for (Handle& wait : waits) {
        ASSERT_TRUE(RegisterWaitForSingleObject(&wait, process.get(), Calls::Callback, &calls,
                                                kInfinite, kWtExecuteOnlyOnce));
    }
    peer.Send("exit 0");
    EXPECT_TRUE(calls.WaitFor(3, 30s));
    for (Handle wait : waits) EXPECT_TRUE(UnregisterWaitEx(wait, true));
}

TEST(RegisteredWait, AWaitGivenBackBeforeTheEndNeverCallsBack) {
    Peer peer;
    UniqueHandle process(OpenProcess(PidOf(peer)));
    Calls calls;
    Handle wait;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, process.get(), Calls::Callback, &calls,
                                            kInfinite, kWtExecuteOnlyOnce));
    ASSERT_TRUE(UnregisterWaitEx(wait, false));
    peer.Kill();
    EXPECT_EQ(WaitForSingleObject(process.get(), 30000), kWaitObject0);
    WaitThreadGoesRound();
    EXPECT_EQ(calls.Count(), 0);
    // Given back already: the handle names nothing any more.
    EXPECT_FALSE(UnregisterWaitEx(wait, true));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST(RegisteredWait, GivingBackWithWaitReturnsOnlyAfterACallbackUnderWay) {
    Peer peer;
    UniqueHandle process(OpenProcess(PidOf(peer)));
    Calls calls;
    calls.hold = true;
    Handle wait;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, process.get(), Calls::Callback, &calls,
                                            kInfinite, kWtExecuteOnlyOnce));
    peer.Kill();
    {
        std::unique_lock<std::mutex> lock(calls.mutex);
        ASSERT_TRUE(calls.changed.wait_for(lock, 30s, [&] { return calls.inside; }));
    }
    std::atomic<uint64_t> giverThread{0};
    std::atomic<bool> returned{false};
    int callsWhenReturned = -1;
    std::thread giver([&] {
        giverThread = testsupport::CurrentThreadId();
        UnregisterWaitEx(wait, true);
        callsWhenReturned = calls.Count();
        returned = true;
    });
    // The callback is let go only once the giver waits for it. Where the system
    // does not show that, it may be let go before the giver has even begun, and
    // the test proves less.
    if (testsupport::CanSeeThreadsAsleep()) {
        while (!returned && (giverThread == 0 || !testsupport::ThreadIsAsleep(giverThread))) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(returned.load());
    }
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.hold = false;
    }
    calls.changed.notify_all();
    giver.join();
    EXPECT_EQ(callsWhenReturned, 1);
}

TEST(RegisteredWait, OnlyProcessesWithoutATimeLimitAreWaitedOn) {
    Calls calls;
    Handle wait;
    UniqueHandle event(CreateEvent(nullptr, true, false));
    EXPECT_FALSE(RegisterWaitForSingleObject(&wait, event.get(), Calls::Callback, &calls, kInfinite,
                                             kWtExecuteOnlyOnce));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

    Peer peer;
    UniqueHandle process(OpenProcess(PidOf(peer)));
    EXPECT_FALSE(RegisterWaitForSingleObject(&wait, process.get(), Calls::Callback, &calls, 1000,
                                             kWtExecuteOnlyOnce));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

    EXPECT_FALSE(RegisterWaitForSingleObject(&wait, Handle(0x12345678), Calls::Callback, &calls,
                                             kInfinite, kWtExecuteOnlyOnce));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    // A wait handle is not something to wait on.
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, process.get(), Calls::Callback, &calls,
                                            kInfinite, kWtExecuteOnlyOnce));
    EXPECT_EQ(WaitForSingleObject(wait, 0), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_TRUE(UnregisterWaitEx(wait, true));
}

}  // namespace

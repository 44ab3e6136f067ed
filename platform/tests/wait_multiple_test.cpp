// Waits on several events and semaphores at once, within a process and across
// processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/tests/peer.h"
#include "tests/support/thread_state.h"

namespace {

using namespace platform;
using platformtest::Peer;
using namespace std::chrono_literals;

// Returns once the thread that stored its id in `tid` sleeps, in the wait it was
// about to enter. Only where the system shows it; the tests that need it skip
// elsewhere (kAsleepNotShown).
void WaitUntilAsleep(const std::atomic<uint64_t>& tid) {
    while (tid == 0 || !testsupport::ThreadIsAsleep(tid)) std::this_thread::yield();
}

constexpr const char* kAsleepNotShown =
    "the system does not show when a waiter is asleep in its wait";

TEST(WaitMultiple, TakesOnlyTheFirstSignalledObjectAndLeavesTheOthers) {
    UniqueHandle first(CreateEvent(nullptr, false, true));
    UniqueHandle second(CreateSemaphore(nullptr, 2, 2));
    UniqueHandle manual(CreateEvent(nullptr, true, true));
    Handle all[] = {first.get(), second.get(), manual.get()};
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), kWaitObject0 + 0);
    // The auto-reset event is taken; the semaphore is untouched until its turn.
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), kWaitObject0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), kWaitObject0 + 1);
    // A manual-reset event stays set however often it is seen.
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), kWaitObject0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), kWaitObject0 + 2);
    ResetEvent(manual.get());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 100), kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
}

TEST(WaitMultiple, ARingFromAnotherProcessWakesTheWaiterAtItsIndex) {
    UniqueHandle stop(CreateEvent(nullptr, true, false));
    UniqueHandle doorbell(CreateSemaphore("doorbell", 0, 1));
    Peer ringer;
    ASSERT_EQ(ringer.Do("open-semaphore x doorbell"), "ok 0");
    std::atomic<uint32_t> result{kWaitFailed};
    std::thread waiter([&] {
        Handle both[] = {stop.get(), doorbell.get()};
        result = WaitForMultipleObjects(2, both, false, kInfinite);
    });
    ASSERT_EQ(ringer.Do("release x 1"), "ok 0");
    waiter.join();
    EXPECT_EQ(result.load(), kWaitObject0 + 1);
    EXPECT_EQ(WaitForSingleObject(doorbell.get(), 0), kWaitTimeout);  // taken once
}

TEST(WaitMultiple, AStopEventEndsAWaitWithoutTakingTheOtherObject) {
    if (!testsupport::CanSeeThreadsAsleep()) GTEST_SKIP() << kAsleepNotShown;
    UniqueHandle stop(CreateEvent(nullptr, true, false));
    UniqueHandle written(CreateEvent("written", true, false));
    std::atomic<uint64_t> tid{0};
    std::atomic<uint32_t> result{kWaitFailed};
    std::thread waiter([&] {
        tid = testsupport::CurrentThreadId();
        Handle both[] = {stop.get(), written.get()};
        result = WaitForMultipleObjects(2, both, false, kInfinite);
    });
    WaitUntilAsleep(tid);
    SetEvent(stop.get());
    waiter.join();
    EXPECT_EQ(result.load(), kWaitObject0 + 0);
}

TEST(WaitMultiple, OfSeveralSignalledObjectsTheLowerIndexWinsEveryTime) {
    UniqueHandle stop(CreateEvent(nullptr, true, true));
    UniqueHandle written(CreateEvent("written", true, true));
    Handle both[] = {stop.get(), written.get()};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), kWaitObject0);
}

TEST(WaitMultiple, AHandleClosedDuringTheWaitLeavesTheWaitBoundedAndSafe) {
    if (!testsupport::CanSeeThreadsAsleep()) GTEST_SKIP() << kAsleepNotShown;
    Handle event = CreateEvent(nullptr, false, false);
    UniqueHandle other(CreateEvent(nullptr, false, false));
    std::atomic<uint64_t> tid{0};
    std::atomic<uint32_t> result{kWaitFailed};
    // Long enough that the close comes inside the wait on a busy machine too.
    std::thread waiter([&] {
        tid = testsupport::CurrentThreadId();
        Handle both[] = {event, other.get()};
        result = WaitForMultipleObjects(2, both, false, 1000);
    });
    WaitUntilAsleep(tid);
    ASSERT_TRUE(CloseHandle(event));
    waiter.join();
    EXPECT_EQ(result.load(), kWaitTimeout);
    Handle both[] = {event, other.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST(WaitMultiple, RefusesWhatItCannotWaitOn) {
    UniqueHandle event(CreateEvent(nullptr, false, false));
    UniqueHandle mutex(CreateMutex(nullptr));
    Handle withMutex[] = {event.get(), mutex.get()};
    std::vector<Handle> tooMany(kMaximumWaitObjects + 1, event.get());
    struct Case {
        const char* what;
        uint32_t count;
        const Handle* handles;
        bool waitAll;
    } cases[] = {
        {"no handles", 0, withMutex, false},
        {"too many handles", kMaximumWaitObjects + 1, tooMany.data(), false},
        {"wait for all", 1, withMutex, true},
        {"a mutex", 2, withMutex, false},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), kWaitFailed) << c.what;
        EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << c.what;
    }
}

TEST(WaitMultiple, AManualResetEventSetAndResetAtOnceReleasesEveryoneWhoWasWaiting) {
    // Every thread that was waiting when the event was set is released, even
    // though the event is reset before any of them runs again; single and
    // multiple waits alike.
    if (!testsupport::CanSeeThreadsAsleep()) GTEST_SKIP() << kAsleepNotShown;
    UniqueHandle event(CreateEvent("pulse", true, false));
    UniqueHandle quiet(CreateEvent(nullptr, true, false));
    constexpr int kWaiters = 6;
    std::vector<std::atomic<uint64_t>> tids(kWaiters);
    std::vector<std::atomic<uint32_t>> results(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        results[i] = kWaitFailed;
        threads.emplace_back([&, i] {
            tids[i] = testsupport::CurrentThreadId();
            Handle both[] = {quiet.get(), event.get()};
            results[i] = i % 2 == 0 ? WaitForSingleObject(event.get(), 30000)
                                    : WaitForMultipleObjects(2, both, false, 30000);
        });
    }
    for (const auto& tid : tids) WaitUntilAsleep(tid);
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_TRUE(ResetEvent(event.get()));
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(results[i].load(), i % 2 == 0 ? kWaitObject0 : kWaitObject0 + 1)
            << "waiter " << i;
    }
    // A wait that begins after the reset is not released by that set.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitTimeout);
}

}  // namespace

// Waits on events, semaphores and mutexes, within a process and across processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/tests/ended_process.h"
#include "platform/tests/peer.h"

namespace {

using namespace platform;
using platformtest::Peer;
using namespace std::chrono_literals;

// Starts `n` peers that each open `name` as `kind` and wait on it without limit;
// returns once all of them are inside their wait (or close to it).
std::vector<std::unique_ptr<Peer>> Waiters(int n, const std::string& open) {
    // The open command must answer "ok 0" before the wait is sent, so each peer holds the object
    // before it blocks.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < n; ++i) {
        peers.push_back(std::make_unique<Peer>());
        EXPECT_EQ(peers.back()->Do(open), "ok 0");
        // Send does not wait for an answer, so the peer stays blocked here. 4294967295 is
        // kInfinite.
        peers.back()->Send("wait x 4294967295");
    }
    return peers;
}

// Gives each peer up to `within` in turn, so the whole call can take as long as peers.size() times
// `within`. It counts only "wait 0" answers; a silent peer or any other answer adds nothing.
int CountWoken(std::vector<std::unique_ptr<Peer>>& peers, std::chrono::milliseconds within) {
    int woken = 0;
    for (auto& p : peers) {
        if (p->Answer(within) == "wait 0") ++woken;
    }
    return woken;
}

// Waits until one of the peers answers; returns how many answered "wait 0".
int NextWoken(std::vector<std::unique_ptr<Peer>>& peers, std::vector<bool>& done) {
    // Peers are polled in turn, 5 ms each, until one answers or 30 s pass. With 4 peers, one pass
    // takes at most 20 ms. A peer marked done is never asked again, so an answer already read is
    // not taken for a later wake.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < peers.size(); ++i) {
            if (done[i]) continue;
            std::string answer = peers[i]->Answer(5ms);
            if (!answer.empty()) {
                done[i] = true;
                return answer == "wait 0" ? 1 : 0;
            }
        }
    }
    // Returns 0 when no peer answered within the 30 s, just as for an answer other than "wait 0".
    return 0;
}

TEST(Wait, AnAutoResetEventLetsExactlyOneWaiterThroughPerSet) {
    // The event is named so that the peers can open it by that name.
    UniqueHandle event(CreateEvent("auto", false, false));
    auto peers = Waiters(4, "open-event x auto");
    std::vector<bool> done(peers.size(), false);
    // Each of the four sets must wake exactly one new peer, so the fourth round wakes the last
    // one.
    for (int round = 1; round <= 4; ++round) {
        ASSERT_TRUE(SetEvent(event.get()));
        ASSERT_EQ(NextWoken(peers, done), 1) << "round " << round;
        // No second waiter gets through on the same set.
        for (size_t i = 0; i < peers.size(); ++i) {
            if (!done[i]) {
                // A peer still waiting must stay silent for 100 ms after the set that woke
                // another.
                EXPECT_EQ(peers[i]->Answer(100ms), "") << "round " << round;
            }
        }
    }
    // Every set was consumed by exactly one waiter: nothing is left signalled.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitTimeout);
}

TEST(Wait, AManualResetEventReleasesEveryWaiterAndStaysSet) {
    UniqueHandle event(CreateEvent("manual", true, false));
    auto peers = Waiters(4, "open-event x manual");
    ASSERT_TRUE(SetEvent(event.get()));
    // One set must release all four peers.
    EXPECT_EQ(CountWoken(peers, 30s), 4);
    // A zero-timeout wait still passes, because a manual-reset event stays signalled until
    // ResetEvent.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitObject0);
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitTimeout);
}

TEST(Wait, ASetInAnotherProcessWakesAWaiterInThisOne) {
    UniqueHandle event(CreateEvent("cross", false, false));
    Peer setter;
    ASSERT_EQ(setter.Do("open-event x cross"), "ok 0");
    // The result starts at 1, which is none of the wait results, so a wait that never stores fails
    // the check.
    std::atomic<uint32_t> result{1};
    // The set may come before this thread waits. An auto-reset event stays signalled until a wait
    // takes it, so either order ends in kWaitObject0.
    std::thread waiter([&] { result = WaitForSingleObject(event.get(), kInfinite); });
    ASSERT_EQ(setter.Do("set x"), "ok 0");
    waiter.join();
    EXPECT_EQ(result.load(), kWaitObject0);
}

TEST(Wait, TimesOutWhenNothingHappens) {
    UniqueHandle event(CreateEvent(nullptr, false, false));
    UniqueHandle semaphore(CreateSemaphore(nullptr, 0, 1));
    for (Handle h : {event.get(), semaphore.get()}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(h, 100), kWaitTimeout);
        // The timed-out wait must have lasted at least 95 ms of the 100 asked for.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
        // With nothing signalled, a zero-timeout wait must return kWaitTimeout at once.
        EXPECT_EQ(WaitForSingleObject(h, 0), kWaitTimeout);
    }
}

TEST(Wait, ABlockedWaiterUsesNoProcessorTime) {
    Peer waiter;
    UniqueHandle event(CreateEvent("idle", false, false));
    ASSERT_EQ(waiter.Do("open-event x idle"), "ok 0");
    waiter.Send("wait x 4294967295");
    // The pause gives the peer time to enter its wait before the processor time is measured.
    std::this_thread::sleep_for(100ms);
    auto before = waiter.process().ProcessorTime();
    std::this_thread::sleep_for(1s);
    auto after = waiter.process().ProcessorTime();
    // Two ticks of the system's accounting: a waiter that polls burns far more.
    EXPECT_LE(after - before, 20ms) << "a waiter that polls burns processor time";
    // The set lets the peer answer, so the test ends without the peer still blocked.
    SetEvent(event.get());
    EXPECT_EQ(waiter.Answer(), "wait 0");
}

TEST(Wait, ASemaphoreNeverPassesItsMaximum) {
    // The count starts at 1, with a maximum of 2.
    UniqueHandle s(CreateSemaphore("sem", 1, 2));
    int32_t previous = -1;
    // The count goes from 1 to 2, and `previous` receives 1.
    ASSERT_TRUE(ReleaseSemaphore(s.get(), 1, &previous));
    EXPECT_EQ(previous, 1);
    // A further release would make the count 3, above the maximum of 2, so it fails.
    EXPECT_FALSE(ReleaseSemaphore(s.get(), 1, &previous));
    EXPECT_EQ(GetLastError(), kErrorTooManyPosts);
    EXPECT_EQ(previous, 1);  // untouched by the failed release
    // The count stayed at 2: exactly two waits pass.
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), kWaitTimeout);
    // A release of more than the room left fails whole.
    ASSERT_TRUE(ReleaseSemaphore(s.get(), 1, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(s.get(), 2, nullptr));
    EXPECT_EQ(GetLastError(), kErrorTooManyPosts);
    // An initial count of 2 above a maximum of 1 is refused, and the null handle tests false.
    EXPECT_FALSE(CreateSemaphore("bad", 2, 1));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST(Wait, SemaphoreReleasesWakeWaitersInOtherProcesses) {
    UniqueHandle s(CreateSemaphore("wake", 0, 3));
    auto peers = Waiters(3, "open-semaphore x wake");
    // A single release of 3 lets all three blocked peers through.
    ASSERT_TRUE(ReleaseSemaphore(s.get(), 3, nullptr));
    EXPECT_EQ(CountWoken(peers, 30s), 3);
    // Each peer took one count, so the count is back at 0.
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), kWaitTimeout);
}

TEST(Wait, AMutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
    UniqueHandle m(CreateMutex("rec"));
    // Two zero-timeout waits by the same thread both pass; the thread now owns the mutex twice.
    ASSERT_EQ(WaitForSingleObject(m.get(), 0), kWaitObject0);
    ASSERT_EQ(WaitForSingleObject(m.get(), 0), kWaitObject0);
    std::thread other([&] {
        EXPECT_EQ(WaitForSingleObject(m.get(), 50), kWaitTimeout);
        // Another thread of the same process is not the owner, so its release fails.
        EXPECT_FALSE(ReleaseMutex(m.get()));
        EXPECT_EQ(GetLastError(), kErrorNotOwner);
    });
    other.join();
    // One release leaves the mutex still owned once.
    EXPECT_TRUE(ReleaseMutex(m.get()));
    Peer peer;
    ASSERT_EQ(peer.Do("open-mutex x rec"), "ok 0");
    EXPECT_EQ(peer.Do("wait x 50"), "wait 258");  // still owned once
    EXPECT_TRUE(ReleaseMutex(m.get()));
    // The mutex is now unowned, so a further release by this thread fails.
    EXPECT_FALSE(ReleaseMutex(m.get()));
    EXPECT_EQ(GetLastError(), kErrorNotOwner);
    // The peer now takes the mutex and owns it once.
    EXPECT_EQ(peer.Do("wait x 5000"), "wait 0");
    EXPECT_EQ(peer.Do("release-mutex x"), "ok 0");
    // The peer owned the mutex once, so its second release fails.
    EXPECT_EQ(peer.Do("release-mutex x"), "fail 288");
}

TEST(Wait, AMutexWhoseOwnerProcessIsKilledIsAbandonedToTheNextWaiter) {
    UniqueHandle m(CreateMutex("abandon"));
    Peer owner;
    ASSERT_EQ(owner.Do("open-mutex x abandon"), "ok 0");
    // With a zero timeout, the peer takes the free mutex at once and becomes its owner.
    ASSERT_EQ(owner.Do("wait x 0"), "wait 0");
    EXPECT_EQ(WaitForSingleObject(m.get(), 50), kWaitTimeout);
    owner.Kill();
    // Killing the owner hands the mutex to this thread, marked as abandoned.
    EXPECT_EQ(WaitForSingleObject(m.get(), 30000), kWaitAbandoned);
    // The new owner holds it normally now.
    EXPECT_TRUE(ReleaseMutex(m.get()));
    // The owner may wait again recursively.
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), kWaitObject0);
    EXPECT_TRUE(ReleaseMutex(m.get()));
}

TEST(Wait, AMutexWhoseOwnerThreadEndsIsAbandoned) {
    UniqueHandle m(CreateMutex("thread"));
    // The thread takes the mutex and ends without releasing it.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m.get(), 0), kWaitObject0); }).join();
    Peer peer;
    ASSERT_EQ(peer.Do("open-mutex x thread"), "ok 0");
    // 128 is kWaitAbandoned: the peer now owns the mutex.
    EXPECT_EQ(peer.Do("wait x 30000"), "wait 128");
    EXPECT_EQ(peer.Do("release-mutex x"), "ok 0");
}

TEST(Wait, AnOwnedMutexOutlivesItsClosedHandleSafely) {
    // Closing the handle while owning the mutex, then ending the owning thread,
    // must neither crash nor lose the abandonment.
    Handle h = CreateMutex("closed-owned");
    // This second handle keeps the object open after `h` is closed.
    UniqueHandle keep(OpenMutex("closed-owned"));
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(h, 0), kWaitObject0);
        EXPECT_TRUE(CloseHandle(h));
    }).join();
    EXPECT_EQ(WaitForSingleObject(keep.get(), 30000), kWaitAbandoned);
    EXPECT_TRUE(ReleaseMutex(keep.get()));
}

TEST(Wait, AMutexHandedFromThreadToThreadIsAbandonedWhenItsNewOwnerEnds) {
    // One thread releases the mutex while another of this process takes it at
    // once, with other threads busy opening objects meanwhile. The new owner
    // closes its handle and ends only after the process has mapped many other
    // objects; its end must still be seen as abandonment in another process.
    Peer peer;
    // Two threads create and close events until `stop` is set, so other threads keep opening
    // objects during each hand-over.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i) {
        busy.emplace_back([&] {
            while (!stop) UniqueHandle(CreateEvent(nullptr, false, false));
        });
    }
    int lost = 0;
    // Each round uses a new name, so no mutex from an earlier round is met again.
    for (int round = 0; round < 100; ++round) {
        std::string name = "handed" + std::to_string(round);
        Handle h = CreateMutex(name.c_str());
        ASSERT_TRUE(h);
        ASSERT_EQ(peer.Do("open-mutex x " + name), "ok 0");
        ASSERT_EQ(WaitForSingleObject(h, 0), kWaitObject0);
        std::atomic<int> stage{0};
        std::thread next([&] {
            // Stage 1 is set before the spin, so the release below comes while `next` is already
            // trying to take the mutex.
            stage = 1;
            while (WaitForSingleObject(h, 0) != kWaitObject0) {
            }
            stage = 2;
            while (stage != 3) std::this_thread::yield();
        });
        while (stage != 1) std::this_thread::yield();
        // This thread releases its ownership; `next` takes the mutex on one of its zero-timeout
        // waits.
        ASSERT_TRUE(ReleaseMutex(h));
        while (stage != 2) std::this_thread::yield();
        ASSERT_TRUE(CloseHandle(h));
        // The process maps 100 more objects before the new owner may end.
        for (int i = 0; i < 100; ++i) UniqueHandle(CreateEvent(nullptr, false, false));
        // Stage 3 lets `next` end while it still owns the mutex.
        stage = 3;
        next.join();
        std::string answer = peer.Do("wait x 2000");
        // Any answer but "wait 128", a timeout included, counts as a lost abandonment.
        if (answer != "wait 128") ++lost;
        // Unless the wait timed out, the peer owns the mutex and must release it before closing
        // its handle.
        if (answer != "wait 258") {
            ASSERT_EQ(peer.Do("release-mutex x"), "ok 0");
        }
        ASSERT_EQ(peer.Do("close x"), "ok 0");
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(lost, 0) << "abandonments lost out of 100";
}

TEST(Wait, WaitingForAProcessEndsWhenItEnds) {
    Peer peer;
    // The peer reports its process id in answer to "pid".
    uint32_t pid = static_cast<uint32_t>(std::stoul(peer.Do("pid")));
    UniqueHandle process(OpenProcess(pid));
    ASSERT_TRUE(process);
    // While the peer runs, the process object is not signalled.
    EXPECT_EQ(WaitForSingleObject(process.get(), 50), kWaitTimeout);
    peer.Send("exit 7");
    EXPECT_EQ(WaitForSingleObject(process.get(), 30000), kWaitObject0);
    // The exit code the peer was told to use comes back as 7.
    EXPECT_EQ(peer.process().Wait(30s), 7);
    // A process that has ended stays signalled.
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), kWaitObject0);
}

TEST(Wait, OpeningAProcessThatDoesNotRunFails) {
    Peer peer;
    uint32_t pid = static_cast<uint32_t>(std::stoul(peer.Do("pid")));
    // After the kill, platformtest::StopsOpening must hold for that id.
    peer.Kill();
    EXPECT_TRUE(platformtest::StopsOpening(pid));
    // Process id 0 is refused with kErrorInvalidParameter.
    EXPECT_FALSE(OpenProcess(0));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

}  // namespace

#include "platform/wait.h"

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <span>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/posix/futex.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/process_object.h"
#include "platform/posix/thread_sanitizer.h"

namespace platform {
namespace {

// ThreadSanitizer intercepts pthread_mutex_lock and trylock but not
// pthread_mutex_clocklock: a timed wait for a mutex is told to it by hand, so
// that it knows who holds the mutex (and sees that thread's unlock as valid)
// and what the mutex orders between threads.
int TimedLock(pthread_mutex_t* mutex, const timespec* deadline) {
#ifdef PLATFORM_TSAN
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
    const int r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
#ifdef PLATFORM_TSAN
    __tsan_mutex_post_lock(
        mutex, r == 0 || r == EOWNERDEAD ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
    return r;
}

using posix::ObjectHeader;
using posix::ObjectKind;

timespec Deadline(uint32_t milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long nsec = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000LL;
    timespec deadline{now.tv_sec + static_cast<time_t>(milliseconds / 1000) + nsec / 1000000000LL,
                      static_cast<long>(nsec % 1000000000LL)};
    return deadline;
}

bool IsEvent(const ObjectHeader* header) {
    return static_cast<ObjectKind>(header->kind) == ObjectKind::kEvent;
}

// One object of a wait: its header and its state word when the wait began.
struct Waited {
    ObjectHeader* header;
    uint32_t start;
};

// Takes a signalled event or semaphore whose state word read `seen`; false when
// it is not signalled or another waiter took it first.
bool TryTake(const Waited& waited, uint32_t seen) {
    ObjectHeader* header = waited.header;
    if (IsEvent(header)) {
        if (header->manualReset != 0) {
            // Released also when it was set and reset since the wait began.
            return (seen & posix::kEventSignalled) != 0 || (seen >> 1) != (waited.start >> 1);
        }
        return (seen & posix::kEventSignalled) != 0 &&
               header->state.compare_exchange_strong(seen, seen & ~posix::kEventSignalled);
    }
    return seen > 0 && header->state.compare_exchange_strong(seen, seen - 1);
}

// Sleeps until one of the state words differs from what was seen, or the
// deadline (null: none) passes. False only on time-out.
bool FutexWaitAny(std::span<const Waited> objects, const uint32_t* seen, const timespec* deadline) {
    if (objects.size() == 1) return posix::FutexWait(&objects[0].header->state, seen[0], deadline);
    std::array<futex_waitv, kMaximumWaitObjects> waiters{};
    for (size_t i = 0; i < objects.size(); ++i) {
        waiters[i] = futex_waitv{seen[i], reinterpret_cast<uint64_t>(&objects[i].header->state),
                                 FUTEX_32, 0};
    }
    long r = syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(objects.size()), 0u,
                     deadline, CLOCK_MONOTONIC);
    if (r >= 0 || errno == EAGAIN || errno == EINTR) return true;
    if (errno == ETIMEDOUT) return false;
    // A kernel without vectored waits (or one that refuses them): look again a
    // millisecond later rather than spin.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (deadline && (now.tv_sec > deadline->tv_sec ||
                     (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))) {
        return false;
    }
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    return true;
}

// Takes the first of the objects that is signalled; otherwise sleeps until one
// of their state words changes, the deadline passes or (kInfinite) forever.
uint32_t WaitAny(std::span<Waited> objects, uint32_t milliseconds) {
    timespec deadline = Deadline(milliseconds == kInfinite ? 0 : milliseconds);
    const timespec* limit = milliseconds == kInfinite ? nullptr : &deadline;
    for (Waited& waited : objects) waited.start = waited.header->state.load();
    std::array<uint32_t, kMaximumWaitObjects> seen{};
    for (;;) {
        for (size_t i = 0; i < objects.size(); ++i) {
            seen[i] = objects[i].header->state.load();
            if (TryTake(objects[i], seen[i])) return kWaitObject0 + static_cast<uint32_t>(i);
        }
        if (milliseconds == 0) return kWaitTimeout;
        for (Waited& waited : objects) waited.header->waiters.fetch_add(1);
        bool woken = FutexWaitAny(objects, seen.data(), limit);
        for (Waited& waited : objects) waited.header->waiters.fetch_sub(1);
        if (!woken) {
            // One last look: a set that raced with the time-out still counts.
            for (size_t i = 0; i < objects.size(); ++i) {
                if (TryTake(objects[i], objects[i].header->state.load())) {
                    return kWaitObject0 + static_cast<uint32_t>(i);
                }
            }
            return kWaitTimeout;
        }
    }
}

uint32_t WaitMutex(posix::KernelObject& object, uint32_t milliseconds) {
    pthread_mutex_t* mutex = &object.header()->mutex;
    int r;
    if (milliseconds == kInfinite) {
        r = pthread_mutex_lock(mutex);
    } else if (milliseconds == 0) {
        r = pthread_mutex_trylock(mutex);
    } else {
        timespec deadline = Deadline(milliseconds);
        r = TimedLock(mutex, &deadline);
    }
    switch (r) {
        case 0:
            object.headerMapping().Acquired(object.headerMappingPtr());
            return kWaitObject0;
        case EOWNERDEAD:
            // The owner ended inside; the state it guarded is the new owner's to judge.
            pthread_mutex_consistent(mutex);
            object.headerMapping().Acquired(object.headerMappingPtr());
            return kWaitAbandoned;
        case EBUSY:
        case ETIMEDOUT:
            return kWaitTimeout;
        default:
            SetLastError(kErrorInvalidHandle);
            return kWaitFailed;
    }
}

uint32_t WaitProcess(int pidfd, uint32_t milliseconds) {
    uint64_t start = GetTickCount64();
    for (;;) {
        int timeout = -1;
        if (milliseconds != kInfinite) {
            uint64_t elapsed = GetTickCount64() - start;
            // poll() takes an int; longer waits run in several rounds.
            timeout = elapsed >= milliseconds
                          ? 0
                          : static_cast<int>(std::min<uint64_t>(milliseconds - elapsed, INT_MAX));
        }
        pollfd pfd{pidfd, POLLIN, 0};
        int r = poll(&pfd, 1, timeout);
        if (r > 0) return kWaitObject0;
        if (r == 0) {
            if (GetTickCount64() - start >= milliseconds) return kWaitTimeout;
            continue;
        }
        if (errno != EINTR) {
            SetLastError(kErrorInvalidHandle);
            return kWaitFailed;
        }
    }
}

}  // namespace

uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds) {
    auto target = posix::LookUpHandle(handle);
    if (!target) return kWaitFailed;
    if (auto process = std::dynamic_pointer_cast<posix::ProcessObject>(target)) {
        return WaitProcess(process->pidfd(), milliseconds);
    }
    auto object = std::dynamic_pointer_cast<posix::KernelObject>(target);
    if (!object) {
        // A handle that names nothing to wait on (a registered wait).
        SetLastError(kErrorInvalidHandle);
        return kWaitFailed;
    }
    switch (object->kind()) {
        case ObjectKind::kEvent:
        case ObjectKind::kSemaphore: {
            Waited waited{object->header(), 0};
            return WaitAny(std::span(&waited, 1), milliseconds);
        }
        case ObjectKind::kMutex:
            return WaitMutex(*object, milliseconds);
        case ObjectKind::kMapping:
            break;
    }
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll,
                                uint32_t milliseconds) {
    if (count == 0 || count > kMaximumWaitObjects || waitAll || handles == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    // The objects stay alive for the whole wait, whatever other threads close.
    std::array<std::shared_ptr<posix::HandleTarget>, kMaximumWaitObjects> targets;
    std::array<Waited, kMaximumWaitObjects> objects{};
    for (uint32_t i = 0; i < count; ++i) {
        targets[i] = posix::LookUpHandle(handles[i]);
        if (!targets[i]) return kWaitFailed;
        auto* object = dynamic_cast<posix::KernelObject*>(targets[i].get());
        if (!object ||
            (object->kind() != ObjectKind::kEvent && object->kind() != ObjectKind::kSemaphore)) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
        objects[i].header = object->header();
    }

    return WaitAny(std::span(objects.data(), count), milliseconds);
}

}  // namespace platform

#include "platform/wait.h"

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/posix/futex.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/process_object.h"

namespace platform {
namespace {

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

// Takes the object if `take` succeeds; otherwise sleeps on the state word until it
// changes, the deadline passes or (for kInfinite) forever.
template <typename TryTake>
uint32_t WaitOnState(ObjectHeader* header, uint32_t milliseconds, TryTake take) {
    timespec deadline = Deadline(milliseconds == kInfinite ? 0 : milliseconds);
    const timespec* limit = milliseconds == kInfinite ? nullptr : &deadline;
    for (;;) {
        uint32_t seen = header->state.load();
        if (take(seen)) return kWaitObject0;
        if (seen != header->state.load()) continue;
        if (milliseconds == 0) return kWaitTimeout;
        header->waiters.fetch_add(1);
        bool woken = posix::FutexWait(&header->state, seen, limit);
        header->waiters.fetch_sub(1);
        if (!woken) {
            // One last look: a set that raced with the time-out still counts.
            seen = header->state.load();
            return take(seen) ? kWaitObject0 : kWaitTimeout;
        }
    }
}

// Takes a signalled event or semaphore whose state word read `seen`; false when
// it is not signalled or another waiter took it first.
bool TryTake(ObjectHeader* header, uint32_t seen) {
    if (static_cast<ObjectKind>(header->kind) == ObjectKind::kEvent) {
        if (seen == 0) return false;
        if (header->manualReset != 0) return true;
        return header->state.compare_exchange_strong(seen, 0);
    }
    return seen > 0 && header->state.compare_exchange_strong(seen, seen - 1);
}

uint32_t WaitEventOrSemaphore(ObjectHeader* header, uint32_t milliseconds) {
    return WaitOnState(header, milliseconds,
                       [header](uint32_t seen) { return TryTake(header, seen); });
}

// Sleeps until one of the state words differs from what was seen, or the
// deadline (null: none) passes. False only on time-out.
bool FutexWaitAny(const std::vector<ObjectHeader*>& headers, const std::vector<uint32_t>& seen,
                  const timespec* deadline) {
    std::vector<futex_waitv> waiters(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        waiters[i] =
            futex_waitv{seen[i], reinterpret_cast<uint64_t>(&headers[i]->state), FUTEX_32, 0};
    }
    long r = syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(waiters.size()), 0u,
                     deadline, CLOCK_MONOTONIC);
    if (r >= 0 || errno != ENOSYS) return !(r == -1 && errno == ETIMEDOUT);
    // A kernel without vectored waits: look again a millisecond later.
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

uint32_t WaitMutex(posix::KernelObject& object, uint32_t milliseconds) {
    pthread_mutex_t* mutex = &object.header()->mutex;
    int r;
    if (milliseconds == kInfinite) {
        r = pthread_mutex_lock(mutex);
    } else if (milliseconds == 0) {
        r = pthread_mutex_trylock(mutex);
    } else {
        timespec deadline = Deadline(milliseconds);
        r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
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
        case ObjectKind::kSemaphore:
            return WaitEventOrSemaphore(object->header(), milliseconds);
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
    std::vector<std::shared_ptr<posix::HandleTarget>> targets(count);
    std::vector<ObjectHeader*> headers(count);
    for (uint32_t i = 0; i < count; ++i) {
        targets[i] = posix::LookUpHandle(handles[i]);
        if (!targets[i]) return kWaitFailed;
        auto* object = dynamic_cast<posix::KernelObject*>(targets[i].get());
        if (!object ||
            (object->kind() != ObjectKind::kEvent && object->kind() != ObjectKind::kSemaphore)) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
        headers[i] = object->header();
    }

    timespec deadline = Deadline(milliseconds == kInfinite ? 0 : milliseconds);
    const timespec* limit = milliseconds == kInfinite ? nullptr : &deadline;
    std::vector<uint32_t> seen(count);
    for (;;) {
        for (uint32_t i = 0; i < count; ++i) {
            seen[i] = headers[i]->state.load();
            if (TryTake(headers[i], seen[i])) return kWaitObject0 + i;
        }
        if (milliseconds == 0) return kWaitTimeout;
        for (ObjectHeader* header : headers) header->waiters.fetch_add(1);
        bool woken = FutexWaitAny(headers, seen, limit);
        for (ObjectHeader* header : headers) header->waiters.fetch_sub(1);
        if (!woken) {
            // One last look: a set that raced with the time-out still counts.
            for (uint32_t i = 0; i < count; ++i) {
                if (TryTake(headers[i], headers[i]->state.load())) return kWaitObject0 + i;
            }
            return kWaitTimeout;
        }
    }
}

}  // namespace platform

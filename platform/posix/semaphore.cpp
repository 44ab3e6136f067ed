/*
 * Creates, opens and releases named counting semaphores whose state lives in a
 * posix::ObjectHeader. CreateSemaphore checks the counts, then passes InitSemaphore and a
 * SemaphoreInit to posix::CreateObject so the header gets its count and ceiling. The header's
 * state word holds the current count and maximumCount holds the ceiling. ReleaseSemaphore raises
 * the count with a compare-exchange loop. It wakes futex sleepers only when the header's waiters
 * counter is nonzero, a counter that WaitAny raises around each sleep.
 */
#include "platform/semaphore.h"

#include "platform/errors.h"
#include "platform/posix/futex.h"
#include "platform/posix/handle_table.h"

namespace platform {
namespace {

struct SemaphoreInit {
    int32_t initial;
    int32_t maximum;
};

// Fills a header from the SemaphoreInit passed as `context`, storing the initial count into the
// same state word that waits decrement.
void InitSemaphore(posix::ObjectHeader* header, const void* context) {
    auto* init = static_cast<const SemaphoreInit*>(context);
    header->maximumCount = init->maximum;
    header->state.store(static_cast<uint32_t>(init->initial));
}

}  // namespace

Handle CreateSemaphore(const char* name, int32_t initialCount, int32_t maximumCount) {
    if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(kErrorInvalidParameter);
        return kNullHandle;
    }
    SemaphoreInit init{initialCount, maximumCount};
    return posix::HandleFor(
        posix::CreateObject(posix::ObjectKind::kSemaphore, name, 0, InitSemaphore, &init));
}

Handle OpenSemaphore(const char* name) {
    return posix::HandleFor(posix::OpenObject(posix::ObjectKind::kSemaphore, name));
}

bool ReleaseSemaphore(Handle semaphore, int32_t releaseCount, int32_t* previousCount) {
    auto object = posix::LookUpObject(semaphore, posix::ObjectKind::kSemaphore);
    if (!object) return false;
    if (releaseCount < 1) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    posix::ObjectHeader* header = object->header();
    uint32_t count = header->state.load();
    for (;;) {
        // Widening to int64_t keeps count + releaseCount from wrapping. For example, count 3 plus
        // release 2 against maximum 4 gives 5 > 4, so the call fails and leaves the count at 3.
        if (static_cast<int64_t>(count) + releaseCount > header->maximumCount) {
            SetLastError(kErrorTooManyPosts);
            return false;
        }
        // On failure compare_exchange_weak reloads `count`, so the next pass checks the maximum
        // again against the fresh value. A spurious failure simply loops.
        if (header->state.compare_exchange_weak(count,
                                                count + static_cast<uint32_t>(releaseCount))) {
            break;
        }
    }
    // `count` is the value the successful exchange replaced, so it is the count just before this
    // release.
    if (previousCount) *previousCount = static_cast<int32_t>(count);
    // Wakes every sleeper, because a release of several units can satisfy several waiters, and
    // each one retries its own take.
    if (header->waiters.load() != 0) posix::FutexWakeAll(&header->state);
    return true;
}

}  // namespace platform

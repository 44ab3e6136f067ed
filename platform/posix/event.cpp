#include "platform/event.h"

#include "platform/errors.h"
#include "platform/posix/futex.h"
#include "platform/posix/handle_table.h"

namespace platform {
namespace {

struct EventInit {
    bool manualReset;
    bool initialState;
};

void InitEvent(posix::ObjectHeader* header, const void* context) {
    auto* init = static_cast<const EventInit*>(context);
    header->manualReset = init->manualReset ? 1 : 0;
    header->state.store(init->initialState ? posix::kEventSignalled : 0);
}

}  // namespace

Handle CreateEvent(const char* name, bool manualReset, bool initialState) {
    EventInit init{manualReset, initialState};
    return posix::HandleFor(
        posix::CreateObject(posix::ObjectKind::kEvent, name, 0, InitEvent, &init));
}

Handle OpenEvent(const char* name) {
    return posix::HandleFor(posix::OpenObject(posix::ObjectKind::kEvent, name));
}

bool SetEvent(Handle event) {
    auto object = posix::LookUpObject(event, posix::ObjectKind::kEvent);
    if (!object) return false;
    posix::ObjectHeader* header = object->header();
    // Counting the set lets a manual-reset event release the threads that were
    // waiting, even if it is reset before they run.
    uint32_t state = header->state.load();
    while (!header->state.compare_exchange_weak(state,
                                                ((state >> 1) + 1) << 1 | posix::kEventSignalled)) {
    }
    // Wake everybody: an auto-reset event still lets only one through (they race
    // for the flag), and no wake-up can be lost to a waiter that has just timed out
    // or died.
    if (header->waiters.load() != 0) posix::FutexWakeAll(&header->state);
    return true;
}

bool ResetEvent(Handle event) {
    auto object = posix::LookUpObject(event, posix::ObjectKind::kEvent);
    if (!object) return false;
    object->header()->state.fetch_and(~posix::kEventSignalled);
    return true;
}

}  // namespace platform

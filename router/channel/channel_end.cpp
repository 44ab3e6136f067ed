/*
 * Keeps this process's single channel end in one slot and moves it through staged, open and closed
 * states. Starting code fills the end from StagedEnd, then PublishEnd opens it to OpenEnd's
 * callers, while FailStart, DropStagedEnd or CloseEnd take it back out. The slot's mutex guards
 * the end pointer, the open flag, the close count, the abandoned-lock note and each end's
 * lock-owner fields.
 */
#include "router/channel/channel_end.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"

namespace semShareMemory {
namespace {

// A client lock that a thread took for an end that another thread has closed.
struct HeldLock {
    // Only this thread may release the lock, so the entry waits until that thread calls in.
    std::thread::id owner;
    int levels;
    platform::UniqueHandle lock;
};

struct EndSlot {
    std::mutex mutex;
    std::shared_ptr<ChannelEnd> end;
    // False while the end is only staged, so OpenEnd hands out null until PublishEnd.
    bool open = false;
    bool lockAbandoned = false;
    // Never reset: a start compares ClosesSoFar before and after to see whether a close happened
    // meanwhile.
    uint64_t closes = 0;
    std::vector<HeldLock> heldLocks;
};

// A function-local static, so the slot exists on first use whichever routine runs first.
EndSlot& Slot() {
    static EndSlot slot;
    return slot;
}

// Called with the slot's lock held: gives back the client lock levels the
// calling thread took for `end`, or keeps them aside for the thread that took
// them.
void LetGoOfLock(EndSlot& slot, ChannelEnd& end) {
    if (end.lockLevels == 0) return;
    if (end.lockOwner == std::this_thread::get_id()) {
        for (; end.lockLevels > 0; --end.lockLevels) platform::ReleaseMutex(end.clientLock.get());
        return;
    }
    // Moving the handle here keeps it open after the end's destructor runs, so the owning thread
    // can still release it.
    slot.heldLocks.push_back(
        {end.lockOwner, std::exchange(end.lockLevels, 0), std::move(end.clientLock)});
}

// Called with the slot's lock held.
void ReleaseLocksHeldHere(EndSlot& slot) {
    std::erase_if(slot.heldLocks, [](HeldLock& held) {
        if (held.owner != std::this_thread::get_id()) return false;
        for (; held.levels > 0; --held.levels) platform::ReleaseMutex(held.lock.get());
        return true;
    });
}

}  // namespace

ChannelEnd::ChannelEnd() : stop(platform::CreateEvent(nullptr, true, false)) {}

ChannelEnd::~ChannelEnd() {
    serverWriteOver.reset();
    clientReadOver.reset();
    view.reset();
    mapping.reset();
    clientLock.reset();
    semServer.reset();
    semClient.reset();
    semRemote.reset();
}

std::shared_ptr<ChannelEnd> OpenEnd() {
    EndSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.open ? slot.end : nullptr;
}

std::shared_ptr<ChannelEnd> StagedEnd() {
    EndSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // An end already in the slot is returned as it is, whether or not it has opened.
    if (!slot.end) slot.end = std::make_shared<ChannelEnd>();
    return slot.end;
}

bool PublishEnd(const std::shared_ptr<ChannelEnd>& end) {
    EndSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // A close in between nulls the slot, and a later StagedEnd makes a new end, so either way the
    // pointers differ.
    if (slot.end != end) return false;
    slot.open = true;
    return true;
}

void FailStart(const std::shared_ptr<ChannelEnd>& end) {
    EndSlot& slot = Slot();
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.open && slot.end == end) return;
        if (slot.end == end) slot.end = nullptr;
        LetGoOfLock(slot, *end);
    }
    // Set outside the slot's lock: waiters wake and may take their leases off the end without
    // contending for it.
    platform::SetEvent(end->stop.get());
}

void DropStagedEnd() {
    EndSlot& slot = Slot();
    std::shared_ptr<ChannelEnd> staged;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.open || !slot.end) return;
        staged = slot.end;
    }
    // Called after the lock is dropped, since FailStart locks the same non-recursive mutex.
    FailStart(staged);
}

uint64_t ClosesSoFar() {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    return Slot().closes;
}

void NoteLockTaken(ChannelEnd& end) {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    end.lockOwner = std::this_thread::get_id();
    ++end.lockLevels;
}

void ReleaseLocksHeldHere() {
    EndSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    ReleaseLocksHeldHere(slot);
}

void NoteLockAbandoned() {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    Slot().lockAbandoned = true;
}

bool TakeLockAbandonedNote() {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    return std::exchange(Slot().lockAbandoned, false);
}

void CloseEnd() {
    std::shared_ptr<ChannelEnd> end;
    EndSlot& slot = Slot();
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        // Counted even when the slot is empty, so a start that has not staged its end yet still
        // sees it was called off.
        ++slot.closes;
        slot.open = false;
        ReleaseLocksHeldHere(slot);
        end = std::exchange(slot.end, nullptr);
        if (!end) return;
        LetGoOfLock(slot, *end);
    }
    platform::SetEvent(end->stop.get());
    // The handles close here, or when the last user lets go of its lease.
}

}  // namespace semShareMemory

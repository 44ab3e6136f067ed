#include "router/channel/channel_end.h"

#include <mutex>
#include <utility>

#include "platform/event.h"
#include "platform/mutex.h"

namespace semShareMemory {
namespace {

struct EndSlot {
    std::mutex mutex;
    std::shared_ptr<ChannelEnd> end;
    bool open = false;
    bool lockAbandoned = false;
};

EndSlot& Slot() {
    static EndSlot slot;
    return slot;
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
    if (!slot.end) slot.end = std::make_shared<ChannelEnd>();
    return slot.end;
}

bool PublishEnd(const std::shared_ptr<ChannelEnd>& end) {
    EndSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.end != end) return false;
    slot.open = true;
    return true;
}

void NoteLockTaken(ChannelEnd& end) {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    end.lockOwner = std::this_thread::get_id();
    ++end.lockLevels;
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
        slot.open = false;
        end = std::exchange(slot.end, nullptr);
        if (!end) return;
        if (end->lockLevels > 0 && end->lockOwner == std::this_thread::get_id()) {
            for (; end->lockLevels > 0; --end->lockLevels) {
                platform::ReleaseMutex(end->clientLock.get());
            }
        }
    }
    platform::SetEvent(end->stop.get());
    // The handles close here, or when the last user lets go of its lease.
}

}  // namespace semShareMemory

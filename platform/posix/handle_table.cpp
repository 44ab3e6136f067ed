/*
 * Keeps the process's handles in a slot table under one lock. A handle's low 32 bits hold the slot
 * index plus one, and its high 32 bits hold the slot's generation. Inserting reuses a freed slot
 * when there is one. Removing empties the slot and bumps its generation, so older handles to that
 * slot stop matching. Lookups hand out a shared reference, so a target outlives a concurrent close
 * until the caller drops it.
 */
#include "platform/posix/handle_table.h"

#include <mutex>
#include <vector>

#include "platform/errors.h"

namespace platform::posix {
namespace {

struct Slot {
    uint32_t generation = 1;
    std::shared_ptr<HandleTarget> target;
};

struct Table {
    std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<uint32_t> free;
};

Table& GetTable() {
    // Never destroyed: threads may still close handles while the process exits.
    static Table* table = new Table;  // NOLINT: intentional process-lifetime object
    return *table;
}

bool Decode(Handle handle, uint32_t* index, uint32_t* generation) {
    uint64_t bits = handle.bits();
    uint32_t low = static_cast<uint32_t>(bits);
    // A low word of 0 is the null handle; e.g. bits 0x0000000300000005 decode to index 4,
    // generation 3.
    if (low == 0) return false;
    *index = low - 1;
    *generation = static_cast<uint32_t>(bits >> 32);
    return true;
}

// The slot that `handle` names, or null (kErrorInvalidHandle). Caller holds the
// table's lock.
Slot* FindSlot(Table& t, Handle handle) {
    uint32_t index, generation;
    if (!Decode(handle, &index, &generation) || index >= t.slots.size() ||
        t.slots[index].generation != generation || !t.slots[index].target) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return &t.slots[index];
}

}  // namespace

Handle InsertHandle(std::shared_ptr<HandleTarget> target) {
    Table& t = GetTable();
    std::lock_guard lock(t.mutex);
    uint32_t index;
    if (!t.free.empty()) {
        index = t.free.back();
        t.free.pop_back();
    } else {
        index = static_cast<uint32_t>(t.slots.size());
        t.slots.emplace_back();
    }
    Slot& slot = t.slots[index];
    slot.target = std::move(target);
    // Index plus one keeps every issued handle's low word non-zero; slot 0 at generation 1 gives
    // 0x100000001.
    return Handle((static_cast<uint64_t>(slot.generation) << 32) | (index + 1));
}

std::shared_ptr<HandleTarget> LookUpHandle(Handle handle) {
    Table& t = GetTable();
    std::lock_guard lock(t.mutex);
    Slot* slot = FindSlot(t, handle);
    return slot ? slot->target : nullptr;
}

std::shared_ptr<HandleTarget> RemoveHandle(Handle handle) {
    Table& t = GetTable();
    std::lock_guard lock(t.mutex);
    Slot* slot = FindSlot(t, handle);
    if (!slot) return nullptr;
    auto target = std::move(slot->target);
    slot->target.reset();
    // Bumping the generation turns every handle issued for this slot stale; on wrap-around it
    // restarts at 1, never 0.
    if (++slot->generation == 0) slot->generation = 1;
    t.free.push_back(static_cast<uint32_t>(slot - t.slots.data()));
    return target;
}

Handle HandleFor(CreateResult result) {
    if (!result.object) return kNullHandle;
    uint32_t error = GetLastError();  // a create reports whether the object existed
    Handle handle = InsertHandle(std::move(result.object));
    SetLastError(error);
    return handle;
}

Handle HandleFor(std::shared_ptr<KernelObject> object) {
    return object ? InsertHandle(std::move(object)) : kNullHandle;
}

std::shared_ptr<KernelObject> LookUpObject(Handle handle, ObjectKind kind) {
    // A target that is no kernel object, or one of another kind, fails alike with
    // kErrorInvalidHandle, overriding what LookUpHandle set.
    auto object = std::dynamic_pointer_cast<KernelObject>(LookUpHandle(handle));
    if (!object || object->kind() != kind) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return object;
}

}  // namespace platform::posix

namespace platform {

bool CloseHandle(Handle handle) {
    // The target is destroyed here, outside the table's lock: releasing a named
    // object makes system calls.
    auto target = posix::RemoveHandle(handle);
    // False for a handle already closed or never issued, with FindSlot having set
    // kErrorInvalidHandle.
    return target != nullptr;
}

}  // namespace platform

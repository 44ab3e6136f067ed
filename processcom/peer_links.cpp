/*
 * Keeps one MailboxLink per participant id, each in a shared Slot with its own mutex, in a map
 * guarded by a separate mutex. Send locks only its own slot, so sends to different ids run side by
 * side. After each use, a slot whose link has closed is dropped from the map. Release and
 * CloseLinksTo copy the map first, then try each slot's lock, so they never wait for a sender.
 */
#include "processcom/peer_links.h"

#include <vector>

namespace processCom {

std::shared_ptr<PeerLinks::Slot> PeerLinks::SlotFor(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts an empty pointer for a new id, and that pointer is filled below.
    std::shared_ptr<Slot>& slot = slots[id];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
}

void PeerLinks::DropIfClosed(const std::string& id, const std::shared_ptr<Slot>& slot) {
    // The caller holds the slot mutex, so the link cannot change between this check and the erase.
    if (slot->link.IsOpen()) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = slots.find(id);
    // The pointers are compared, so a slot made for the same id after a Close is not removed.
    if (it != slots.end() && it->second == slot) slots.erase(it);
}

bool PeerLinks::Send(const IdentificationItem& item, const ProcessComMsgHeader& header,
                     const char* payload, Clock::time_point deadline) {
    const std::string id = item.id;
    // The shared pointer keeps the slot alive even if Close erases it from the map during the
    // send.
    const std::shared_ptr<Slot> slot = SlotFor(id);
    std::lock_guard<std::mutex> lock(slot->mutex);
    MailboxLink& link = slot->link;
    if (!link.Open(item)) {
        DropIfClosed(id, slot);
        return false;
    }
    const bool written = link.WriteWithin(item, header, payload, deadline);
    link.Release();
    DropIfClosed(id, slot);
    return written;
}

void PeerLinks::Release() {
    std::vector<std::pair<std::string, std::shared_ptr<Slot>>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The slot mutexes are taken outside the map mutex. Send holds its slot mutex while
        // DropIfClosed takes the map mutex, so taking them in the other order could deadlock.
        all.assign(slots.begin(), slots.end());
    }
    for (auto& [id, slot] : all) {
        // A sender inside finds the mailbox unserved and closes the link itself.
        std::unique_lock<std::mutex> lock(slot->mutex, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        slot->link.Release();
        DropIfClosed(id, slot);
    }
}

void PeerLinks::Close(const std::string& id) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = slots.find(id);
        if (it == slots.end()) return;
        slot = std::move(it->second);
        slots.erase(it);
    }
    // A send under way keeps the slot until it is done; the link goes with it.
    std::unique_lock<std::mutex> lock(slot->mutex, std::try_to_lock);
    if (lock.owns_lock()) slot->link.Close();
}

void PeerLinks::CloseAll() {
    std::map<std::string, std::shared_ptr<Slot>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        all.swap(slots);
    }
    for (auto& [id, slot] : all) {
        // Unlike the sweeps, this waits for a send under way to finish.
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->link.Close();
    }
}

void PeerLinks::CloseLinksTo(const std::string& lockName) {
    std::vector<std::pair<std::string, std::shared_ptr<Slot>>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        all.assign(slots.begin(), slots.end());
    }
    for (auto& [id, slot] : all) {
        std::unique_lock<std::mutex> lock(slot->mutex, std::try_to_lock);
        if (!lock.owns_lock() || !slot->link.IsOpen() ||
            slot->link.Block().GetLockName() != lockName) {
            continue;
        }
        slot->link.Release();
        DropIfClosed(id, slot);
    }
}

}  // namespace processCom

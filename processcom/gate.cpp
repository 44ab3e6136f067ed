#include "processcom/gate.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "processcom/router_state.h"
#include "processcom/stop_signal.h"

namespace processCom {
namespace {

// A receiver's gate closes when this much waits for it, or when all queues
// together hold kGateBytesInAll and anything waits for it; it opens again once
// its queue (and all of them) are down to half. A stream of 1 KiB messages runs
// at most this far ahead of its receiver: enough that the sender, woken late by
// a busy machine when the gate opens, still finds the queue not yet empty. The
// delivery's hard bounds (delivery_service.cpp) lie far above.
constexpr size_t kGateMessages = 4096;
constexpr size_t kGateBytes = 4u << 20;
constexpr size_t kGateBytesInAll = 32u << 20;

// A sender that finds the gate of its receiver closed looks again after these
// pauses, doubling: the gate opens once the router's queue for the receiver is
// down to half, which a receiver that keeps pace reaches within a millisecond
// or two, and a sender that comes back late leaves the receiver idle. A look
// is a read of the router's page, so even a receiver that is stuck costs a
// waiting sender no more than five hundred of them a second.
constexpr auto kFirstGatePause = std::chrono::milliseconds(1);
constexpr auto kLongestGatePause = std::chrono::milliseconds(2);

// The key a receiver's gate is known by on the page: never 0.
uint64_t GateKey(const std::string& id) {
    // FNV-1a over the id as a participant's table holds it (at most 31 bytes).
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < id.size() && i < 31; ++i) {
        hash ^= static_cast<unsigned char>(id[i]);
        hash *= 1099511628211ull;
    }
    return hash != 0 ? hash : 1;
}

}  // namespace

void Gates::Attach(RouterState* newPage) {
    page = newPage;
    // Shown again on the new page; one without room keeps the gate open.
    const std::vector<std::string> shut(closed.begin(), closed.end());
    for (const std::string& id : shut) {
        if (!CloseOnPage(id)) closed.erase(id);
    }
}

void Gates::Update(const std::string& id, Load load, size_t total) {
    if (closed.count(id) == 0) {
        if (load.messages >= kGateMessages || load.bytes >= kGateBytes ||
            (load.messages > 0 && total >= kGateBytesInAll)) {
            if (CloseOnPage(id)) closed.insert(id);
        }
        return;
    }
    if (load.messages <= kGateMessages / 2 && load.bytes <= kGateBytes / 2 &&
        total <= kGateBytesInAll / 2) {
        OpenOnPage(id);
        closed.erase(id);
    }
}

void Gates::Shrunk(const std::function<Load(const std::string&)>& loadOf, size_t total,
                   bool force) {
    if (closed.empty() || (!force && total > kGateBytesInAll / 2)) return;
    // Copied: opening erases from the set.
    const std::vector<std::string> shut(closed.begin(), closed.end());
    for (const std::string& id : shut) Update(id, loadOf(id), total);
}

bool Gates::IsClosed(const RouterState& state, const std::string& id) {
    if (state.closedGates.load(std::memory_order_acquire) == 0) return false;
    const uint64_t key = GateKey(id);
    for (const auto& gate : state.gates) {
        if (gate.load(std::memory_order_relaxed) == key) return true;
    }
    return false;
}

bool Gates::WaitOpen(const std::function<bool()>& isClosed, Clock::time_point deadline,
                     StopSignal& stop) {
    auto pause = kFirstGatePause;
    while (isClosed()) {
        if (Clock::now() >= deadline) return false;
        if (stop.WaitFor(static_cast<uint32_t>(pause.count()))) return false;
        pause = std::min(pause * 2, kLongestGatePause);
    }
    return true;
}

bool Gates::CloseOnPage(const std::string& id) {
    if (page == nullptr) return false;
    const uint64_t key = GateKey(id);
    for (auto& gate : page->gates) {
        if (gate.load() == key) return true;
    }
    for (auto& gate : page->gates) {
        uint64_t expected = 0;
        if (gate.compare_exchange_strong(expected, key)) {
            page->closedGates.fetch_add(1);
            return true;
        }
    }
    return false;
}

void Gates::OpenOnPage(const std::string& id) {
    if (page == nullptr) return;
    const uint64_t key = GateKey(id);
    for (auto& gate : page->gates) {
        uint64_t expected = key;
        if (gate.compare_exchange_strong(expected, 0)) {
            // Written by others too: the count never wraps below 0.
            uint32_t count = page->closedGates.load();
            while (count > 0 && !page->closedGates.compare_exchange_weak(count, count - 1)) {
            }
            return;
        }
    }
}

}  // namespace processCom

// What a router of ours shows its participants beyond the end of its mailbox,
// where no message reaches: which router it is (a number of its own, and its
// process, so that a participant can watch that process end), and the
// receivers whose gates are closed (gate.h).
//
// A router built without this library makes its mailbox exactly as large as a
// mailbox: there is nothing beyond it, and participants go by the mailbox and
// its reader alone. The page is written by the router and read by participants
// without a lock; every field is a whole atomic word. Any process that opens the
// mailbox can write here too, so what a participant reads only ever makes it
// look again or wait within its own bounds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace processCom {

class CacheBlock;

inline constexpr size_t kRouterStateBytes = 4096;
inline constexpr size_t kRouterGateSlots = (kRouterStateBytes - 24) / 8;

struct RouterState {
    char magic[8];
    // A number of the serving router's own, new at every start; never 0.
    std::atomic<uint64_t> instance;
    std::atomic<uint32_t> pid;
    // How many slots hold a closed gate; readers skip the slots while it is 0.
    std::atomic<uint32_t> closedGates;
    // The key (gate.cpp) of each receiver whose gate is closed; 0 in a free slot.
    std::atomic<uint64_t> gates[kRouterGateSlots];
};
static_assert(sizeof(RouterState) <= kRouterStateBytes);
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

// The router's page of the router mailbox `block`, or null when it has none.
RouterState* RouterStateOf(const CacheBlock& block);

// What a look at the router mailbox found, without a log line.
struct RouterSight {
    // A router serves it: its reader mutex is held and the process its page
    // names has not ended, or (a router built without this library, which makes
    // neither a reader mutex nor a page) it exists.
    bool served = false;
    // The page's instance and process; 0 when the mailbox has no page.
    uint64_t instance = 0;
    uint32_t pid = 0;
};
RouterSight LookAtRouter();

// Whether the router mailbox `block` (open) is served, by the same rule; with
// `patienceMs`, surely (see IsServed).
bool RouterServes(const CacheBlock& block, uint32_t patienceMs = 0);

// The same, and the router process its page names has not ended. Somebody else
// looking at the reader mutex of a router that has just been killed holds it
// for a moment, which alone would pass for the router's hold; where a wrong yes
// costs more than a look at the process (registering, taking a mailbox over,
// a router's loss), that look settles it.
bool RouterSurelyServes(const CacheBlock& block, uint32_t patienceMs = 0);

// Makes the page a new router's: its instance and process, every gate open.
// Returns the instance.
uint64_t PublishRouter(void* page, uint32_t pid);

}  // namespace processCom

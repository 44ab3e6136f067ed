#include "processcom/router_state.h"

#include <chrono>
#include <cstring>
#include <random>

#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/mutex.h"
#include "processcom/cache_block.h"
#include "processcom/handle_cache.h"
#include "processcom/process_watch.h"
#include "processcom/records.h"

namespace processCom {
namespace {

constexpr char kMagic[8] = {'R', 'T', 'R', 'S', 'T', 'A', 'T', '1'};

uint64_t NewInstance() {
    std::random_device device;
    uint64_t value =
        (static_cast<uint64_t>(device()) << 32) ^ device() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return value != 0 ? value : 1;
}

}  // namespace

RouterState* RouterStateOf(const CacheBlock& block) {
    auto* state = static_cast<RouterState*>(block.Beyond(kRouterStateBytes));
    if (state == nullptr) return nullptr;
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::memcmp(state->magic, kMagic, sizeof kMagic) == 0 ? state : nullptr;
}

namespace {

// A mailbox with our page belongs to a router of ours, which serves it for
// exactly as long as it holds its reader mutex: without the mutex (everybody
// has closed it) nobody serves it, even while others still hold the mailbox.
bool Served(bool hasPage, uint32_t patienceMs) {
    const SharedHandle reader =
        KeptHandle(std::string(kRouterCacheLockName) + kReaderSuffix, platform::OpenMutex);
    if (reader) return IsServed(reader->get(), patienceMs);
    return !hasPage;
}

}  // namespace

RouterSight LookAtRouter() {
    RouterSight sight;
    platform::UniqueHandle mapping(platform::OpenFileMapping(kRouterCacheName));
    if (!mapping) return sight;
    platform::UniqueView view(platform::MapViewOfFile(mapping.get(), 0));
    if (!view) return sight;
    bool hasPage = false;
    const size_t end = static_cast<size_t>(kRouterBufferSize) + kRouterStateBytes;
    if (platform::QueryViewSize(view.get()) >= end) {
        const auto* state = reinterpret_cast<const RouterState*>(
            static_cast<const char*>(view.get()) + kRouterBufferSize);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (std::memcmp(state->magic, kMagic, sizeof kMagic) == 0) {
            hasPage = true;
            sight.instance = state->instance.load();
            sight.pid = state->pid.load();
        }
    }
    sight.served = Served(hasPage, 0) && !(hasPage && ProcessEnded(sight.pid));
    return sight;
}

bool RouterServes(const CacheBlock& block, uint32_t patienceMs) {
    // The reader mutex the block holds is the one to look at, without a lookup
    // by name.
    if (const platform::Handle reader = block.GetReader()) return IsServed(reader, patienceMs);
    return Served(RouterStateOf(block) != nullptr, patienceMs);
}

bool RouterSurelyServes(const CacheBlock& block, uint32_t patienceMs) {
    if (!RouterServes(block, patienceMs)) return false;
    const RouterState* state = RouterStateOf(block);
    return state == nullptr || !ProcessEnded(state->pid.load());
}

uint64_t PublishRouter(void* page, uint32_t pid) {
    auto* state = static_cast<RouterState*>(page);
    const uint64_t instance = NewInstance();
    for (auto& gate : state->gates) gate.store(0);
    state->closedGates.store(0);
    state->pid.store(pid);
    state->instance.store(instance);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(state->magic, kMagic, sizeof kMagic);
    return instance;
}

}  // namespace processCom

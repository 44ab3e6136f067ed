#include "processcom/handle_cache.h"

#include <list>
#include <mutex>
#include <utility>

namespace processCom {
namespace {

// Participants come and go under new ids; the bound keeps the process from
// collecting their objects for ever.
constexpr size_t kKeptHandles = 128;

struct Cache {
    std::mutex mutex;
    std::list<std::pair<std::string, SharedHandle>> entries;  // most recently used first
};

Cache& GetCache() {
    static Cache* cache = new Cache;  // NOLINT: used until the process ends
    return *cache;
}

}  // namespace

SharedHandle KeptHandle(const std::string& name, platform::Handle (*open)(const char*)) {
    Cache& cache = GetCache();
    {
        std::lock_guard lock(cache.mutex);
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
            if (it->first == name) {
                cache.entries.splice(cache.entries.begin(), cache.entries, it);
                return it->second;
            }
        }
    }
    platform::Handle handle = open(name.c_str());
    if (!handle) return nullptr;
    auto kept = std::make_shared<const platform::UniqueHandle>(handle);
    SharedHandle evicted;  // closed outside the lock
    std::lock_guard lock(cache.mutex);
    cache.entries.emplace_front(name, kept);
    if (cache.entries.size() > kKeptHandles) {
        evicted = std::move(cache.entries.back().second);
        cache.entries.pop_back();
    }
    return kept;
}

}  // namespace processCom

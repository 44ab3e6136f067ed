#include "processcom/handle_cache.h"

#include <list>
#include <mutex>
#include <utility>

#include "processcom/cache_block.h"

namespace processCom {
namespace {

// Participants come and go under new ids; the bound keeps the process from
// collecting their objects for ever.
constexpr size_t kKeptHandles = 128;

using Entries = std::list<std::pair<std::string, SharedHandle>>;  // most recently used first

struct Cache {
    std::mutex mutex;
    Entries entries;
    int users = 0;
};

Cache& GetCache() {
    static Cache* cache = new Cache;  // NOLINT: used until the process ends
    return *cache;
}

// Takes out the entries that `drop` selects; the caller lets them go outside the
// lock, since closing a handle may remove its object's file.
template <typename Drop>
Entries TakeOut(Drop drop) {
    Cache& cache = GetCache();
    Entries taken;
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
        auto next = std::next(it);
        if (drop(it->first)) taken.splice(taken.end(), cache.entries, it);
        it = next;
    }
    return taken;
}

// A normal exit closes what is kept, so that the objects of mailboxes this
// process wrote to do not outlive it. The cache itself stays: threads still
// running at exit may look into it (and open again).
struct CloseAtExit {
    ~CloseAtExit() { ForgetAllKeptHandles(); }
};
[[maybe_unused]] CloseAtExit closeAtExit;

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

void ForgetMailboxHandles(const std::string& lockName) {
    const std::string holderName = lockName + kLockHolderSuffix;
    const std::string readerName = lockName + kReaderSuffix;
    TakeOut([&](const std::string& name) {
        return name == lockName || name == holderName || name == readerName;
    });
}

void ForgetKeptHandle(const std::string& name) {
    TakeOut([&](const std::string& kept) { return kept == name; });
}

void ForgetAllKeptHandles() {
    TakeOut([](const std::string&) { return true; });
}

KeptHandlesUser::KeptHandlesUser() {
    Cache& cache = GetCache();
    std::lock_guard lock(cache.mutex);
    ++cache.users;
}

KeptHandlesUser::~KeptHandlesUser() {
    Cache& cache = GetCache();
    {
        std::lock_guard lock(cache.mutex);
        if (--cache.users > 0) return;
    }
    ForgetAllKeptHandles();
}

}  // namespace processCom

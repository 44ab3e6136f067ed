#include "processcom/link_keeper.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace processCom {
namespace {

struct Keepers {
    std::mutex mutex;
    std::vector<LinkKeeper*> all;
};

Keepers& GetKeepers() {
    static Keepers* keepers = new Keepers;  // NOLINT: used until the process ends
    return *keepers;
}

}  // namespace

LinkKeeper::LinkKeeper(CloseLinksTo closeLinksTo) : closeLinksTo(std::move(closeLinksTo)) {
    Keepers& keepers = GetKeepers();
    std::lock_guard<std::mutex> lock(keepers.mutex);
    keepers.all.push_back(this);
}

LinkKeeper::~LinkKeeper() {
    Keepers& keepers = GetKeepers();
    std::lock_guard<std::mutex> lock(keepers.mutex);
    keepers.all.erase(std::remove(keepers.all.begin(), keepers.all.end(), this), keepers.all.end());
}

void ReaderStopped(const std::string& lockName) {
    // Under the registry's lock, so that no keeper goes while it is told; a
    // keeper never registers or leaves from inside its function.
    Keepers& keepers = GetKeepers();
    std::lock_guard<std::mutex> lock(keepers.mutex);
    for (LinkKeeper* keeper : keepers.all) keeper->closeLinksTo(lockName);
}

}  // namespace processCom

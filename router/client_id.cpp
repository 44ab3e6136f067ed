/*
 * Formats participant ids from the Unix time, the process id and a per-process count that an
 * atomic counter hands out across threads.
 */
#include "router/client_id.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "platform/process.h"

namespace CECP {
namespace {

constexpr unsigned kCountsBeforeGoingRound = 100;
std::atomic<unsigned> made{0};

}  // namespace

std::string newClientId() {
    char id[32];
    // The 101st call (made was 100) gets count 0 again.
    const unsigned count = made.fetch_add(1) % kCountsBeforeGoingRound;
    std::snprintf(id, sizeof id, "client_%lld_%u_%u", static_cast<long long>(std::time(nullptr)),
                  static_cast<unsigned>(platform::GetCurrentProcessId()), count);
    return id;
}

}  // namespace CECP

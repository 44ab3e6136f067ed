// The receiving end of a stream: counts what arrives, with the moments of the
// first and the last arrival, and waits, bounded, for what was accepted.
//
// Arrive() is called on the one thread that delivers messages (the library's
// receive thread, or the dbus pump); Wait() and Reset() on the command thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bench/processcom/role_io.h"

namespace bench {

class Arrivals {
  public:
    void Arrive(int64_t nowNs) {
        if (count_.load(std::memory_order_relaxed) == 0)
            first_.store(nowNs, std::memory_order_relaxed);
        last_.store(nowNs, std::memory_order_relaxed);
        count_.fetch_add(1, std::memory_order_release);
    }

    // Stragglers of an earlier phase may still come in after this; the phases
    // of the benchmark are far enough apart that none do in practice.
    void Reset() {
        count_ = 0;
        first_ = 0;
        last_ = 0;
    }

    // Until `total` have arrived, or nothing has arrived for `quietMs` (the
    // rest is taken for lost), or `limitMs` have passed (a system that still
    // trickles). Answers "GOT <count> <first ns> <last ns>".
    std::string Wait(int64_t total, int64_t quietMs, int64_t limitMs) {
        const int64_t start = NowNs();
        const int64_t quietNs = quietMs * 1000000;
        const int64_t limit = start + limitMs * 1000000;
        for (;;) {
            const int64_t now = NowNs();
            const int64_t count = count_.load(std::memory_order_acquire);
            const int64_t lastSeen = std::max(start, last_.load(std::memory_order_relaxed));
            if (count >= total || now - lastSeen >= quietNs || now >= limit) break;
            // The arrival times are stamped by the arrivals themselves; this
            // look only decides when to answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return "GOT " + std::to_string(count_.load()) + " " + std::to_string(first_.load()) + " " +
               std::to_string(last_.load());
    }

  private:
    std::atomic<int64_t> count_{0};
    std::atomic<int64_t> first_{0};
    std::atomic<int64_t> last_{0};
};

// The commands of a receiving role: "wait <total> <quiet ms> <limit ms>" and
// "reset" (answers "RESET").
inline std::map<std::string, CommandHandler> ArrivalCommands(Arrivals& arrivals) {
    return {
        {"wait",
         [&arrivals](std::istringstream& words) {
             int64_t total = 0, quietMs = 0, limitMs = 0;
             words >> total >> quietMs >> limitMs;
             Say(arrivals.Wait(total, quietMs, limitMs));
         }},
        {"reset",
         [&arrivals](std::istringstream&) {
             arrivals.Reset();
             Say("RESET");
         }},
    };
}

}  // namespace bench

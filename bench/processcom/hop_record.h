// What a ping learns: one routed hop per answered round trip (half of it), and
// the round trips that found no answer within kAnswerWaitMs.
//
//   hops <count> <warm-up>          round trips back to back, each sent as soon
//                                   as the last answer is in
//   sparse <count> <interval us>    one round trip every <interval us>
//
// both answer "HOPS <answered> <lost> <p50 us> <p99 us>"; warm-up round trips
// are not counted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/percentiles.h"
#include "bench/processcom/role_io.h"

namespace bench {

// A round trip takes well under a millisecond; one that has no answer after
// this long is taken for lost, and the ping goes on with the next, until this
// many are lost: then the system is taken for stalled and the ping stops (the
// round trips not made count as lost too).
constexpr int64_t kAnswerWaitMs = 1000;
constexpr int kLostLimit = 20;

class HopRecord {
  public:
    explicit HopRecord(int count) { hopUs_.reserve(static_cast<size_t>(count)); }

    void Answered(int64_t roundTripNs) { hopUs_.push_back(static_cast<double>(roundTripNs) / 2e3); }
    void Lost() { ++lost_; }
    bool Stalled() const { return lost_ >= kLostLimit; }

    std::string Report() const {
        const Percentiles hop = Summarise(hopUs_);
        char line[128];
        std::snprintf(line, sizeof line, "HOPS %zu %d %.2f %.2f", hopUs_.size(), lost_, hop.p50,
                      hop.p99);
        return line;
    }

  private:
    std::vector<double> hopUs_;
    int lost_ = 0;
};

// The ping's commands, for a `ping` with Hops(count, warm-up) and
// Sparse(count, warm-up, interval us).
template <typename Ping>
std::map<std::string, CommandHandler> PingCommands(Ping& ping) {
    return {
        {"hops",
         [&ping](std::istringstream& words) {
             int count = 0, warmUp = 0;
             words >> count >> warmUp;
             ping.Hops(count, warmUp);
         }},
        {"sparse",
         [&ping](std::istringstream& words) {
             int count = 0, warmUp = 0;
             int64_t intervalUs = 0;
             words >> count >> warmUp >> intervalUs;
             ping.Sparse(count, warmUp, intervalUs);
         }},
    };
}

}  // namespace bench

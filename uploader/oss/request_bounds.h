// RequestBounds: the three bounds on one request, which together keep bytes
// that trickle either way from holding a request alive for ever:
//  - stall: nothing has moved either way for this long;
//  - answer: the whole answer has not come within this long of the body's last
//    byte going out;
//  - whole: the request has lasted its limit, a time-out plus the body at the
//    slowest rate waited for.
// A connection reports what moved, asks how long it may wait before it looks
// again, and ends the request once Check fails.
//
// Threads: one request, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace oss {

class RequestBounds {
  public:
    using Clock = std::chrono::steady_clock;

    // The clock starts now.
    RequestBounds(std::chrono::milliseconds stallLimit, std::chrono::milliseconds answerLimit,
                  std::chrono::milliseconds wholeLimit, std::uint64_t bodySize);

    // Notes the running totals of body bytes sent and answer bytes received.
    void Moved(std::uint64_t sent, std::uint64_t received);

    // False once a bound has passed, and from then on; timedOut() says which.
    bool Check();

    // How long a connection may wait now, for anything to move or the answer to
    // come, before it must look again: the time left to the nearest bound, and at
    // least a millisecond.
    std::chrono::milliseconds Allowance() const;

    // A wait of Allowance() ended with nothing moved: the nearest bound counts
    // as passed, whatever a coarse clock says.
    void Expired();

    // Why the request was ended; empty while no bound has passed.
    const std::string& timedOut() const { return timedOut_; }
    std::chrono::milliseconds wholeLimit() const { return wholeLimit_; }

  private:
    // When the first bound passes.
    Clock::time_point Nearest() const;
    // Names a bound that has passed by when; false when none has.
    bool PassedAt(Clock::time_point when);

    std::chrono::milliseconds stallLimit_;
    std::chrono::milliseconds answerLimit_;
    std::chrono::milliseconds wholeLimit_;
    std::uint64_t bodySize_;
    Clock::time_point deadline_;
    Clock::time_point lastMove_;
    std::optional<Clock::time_point> allSent_;
    std::uint64_t moved_ = 0;
    std::string timedOut_;
};

}  // namespace oss

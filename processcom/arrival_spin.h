// How long the router's receive thread looks at its mailbox before it sleeps.
//
// A sleeping thread costs its waker a system call and itself a wake-up, which
// on a virtual machine with idle processors takes tens of microseconds. While
// messages follow one another closely (a sender that waits for the answer to
// its last one, a flood), looking at the mailbox for a moment after each
// message catches the next one without either. The look is bounded
// (kLongestLook) and follows the gaps seen lately: about twice the usual gap,
// and none at all while messages come further apart than the longest look, so
// an idle router, or one with sparse traffic, never spins. The most it costs is
// one longest look per message. Between looks the processor is paused, not
// yielded (see LookForMessage in router_server.cpp), so a participant woken
// onto the same processor waits at most one look.
#pragma once

#include <algorithm>
#include <chrono>

namespace processCom {

class ArrivalSpin {
  public:
    using Duration = std::chrono::nanoseconds;

    // The longest look after a message: beyond it a sleep and a wake-up cost
    // less than looking.
    static constexpr Duration kLongestLook = std::chrono::microseconds(50);

    // How long to look for the next message right after one was handled.
    Duration Budget() const {
        if (usualGap > kLongestLook) return Duration::zero();
        return std::min(kLongestLook, 2 * usualGap);
    }

    // A message arrived `gap` after the one before it was handled.
    void Arrived(Duration gap) {
        // A long pause counts as no more than a few longest looks, so that
        // looking resumes a few messages into the next burst.
        gap = std::min(gap, kGapCeiling);
        usualGap += (gap - usualGap) / kWeight;
    }

  private:
    static constexpr Duration kGapCeiling = 4 * kLongestLook;
    // Each gap moves the usual one a quarter of the way.
    static constexpr int kWeight = 4;

    // Starts as after a long pause: no look before messages come close.
    Duration usualGap = kGapCeiling;
};

}  // namespace processCom

/*
 * Keeps the stall, answer and whole-request bounds of one request on the steady clock. Moved
 * records progress and the moment the body was all sent. Nearest folds the bounds into the first
 * instant to pass, which Allowance turns into a wait. Check and Expired both go through PassedAt,
 * and the first reason it writes stays in timedOut_.
 */
#include "uploader/oss/request_bounds.h"

#include <algorithm>

namespace oss {

RequestBounds::RequestBounds(std::chrono::milliseconds stallLimit,
                             std::chrono::milliseconds answerLimit,
                             std::chrono::milliseconds wholeLimit, std::uint64_t bodySize)
    : stallLimit_(stallLimit),
      answerLimit_(answerLimit),
      wholeLimit_(wholeLimit),
      bodySize_(bodySize),
      deadline_(Clock::now() + wholeLimit),
      lastMove_(Clock::now()) {}

void RequestBounds::Moved(std::uint64_t sent, std::uint64_t received) {
    const auto now = Clock::now();
    // A zero-byte body counts as all sent at the first call. The moment is kept from then on and
    // never moved later.
    if (!allSent_ && sent >= bodySize_) allSent_ = now;
    // Only a change in the combined total counts as movement, so repeated reports of the same
    // totals leave the stall bound where it was.
    if (sent + received != moved_) {
        moved_ = sent + received;
        lastMove_ = now;
    }
}

RequestBounds::Clock::time_point RequestBounds::Nearest() const {
    Clock::time_point nearest = std::min(lastMove_ + stallLimit_, deadline_);
    // For example, with the last move at 0, stall 500, deadline 2000 and the body all sent at 100
    // with answer 500, the nearest bound is min(500, 2000, 600) = 500 ms.
    if (allSent_) nearest = std::min(nearest, *allSent_ + answerLimit_);
    return nearest;
}

bool RequestBounds::PassedAt(Clock::time_point when) {
    const auto ms = [](std::chrono::milliseconds limit) {
        return std::to_string(limit.count()) + " ms";
    };
    // Of bounds that passed together, the one that says most about what went wrong
    // is named.
    if (when >= lastMove_ + stallLimit_) {
        timedOut_ = "nothing moved for " + ms(stallLimit_);
    } else if (allSent_ && when >= *allSent_ + answerLimit_) {
        timedOut_ = "no whole answer within " + ms(answerLimit_) + " of the file's last byte";
    } else if (when >= deadline_) {
        timedOut_ = "the request lasted its limit for this file";
    }
    return !timedOut_.empty();
}

bool RequestBounds::Check() {
    return timedOut_.empty() && !PassedAt(Clock::now());
}

std::chrono::milliseconds RequestBounds::Allowance() const {
    // Rounded up, so the wait does not end before the bound. A bound already past still gives 1
    // ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(Nearest() - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

void RequestBounds::Expired() {
    // Taking the later of now and Nearest() makes at least one branch of PassedAt match, even when
    // the clock reads just short of the bound.
    if (timedOut_.empty()) PassedAt(std::max(Clock::now(), Nearest()));
}

}  // namespace oss

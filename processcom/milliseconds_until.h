// What is left of a deadline, in whole milliseconds (rounded up, so that a wait
// does not end just before it), for the platform's waits; 0 once it has passed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace processCom {

inline uint32_t MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<uint32_t>(
        std::clamp<int64_t>(left.count(), 0, std::numeric_limits<uint32_t>::max() - 1));
}

}  // namespace processCom

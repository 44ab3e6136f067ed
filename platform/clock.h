// Clocks and sleeping.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds of a monotonic clock (since an arbitrary start). On Windows it
// moves in steps of up to 16 ms.
uint64_t GetTickCount64();

// Milliseconds since 1970-01-01 00:00:00 UTC.
uint64_t GetSystemTimeMilliseconds();

void Sleep(uint32_t milliseconds);

}  // namespace platform

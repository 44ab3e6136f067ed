/*
 * Passes the system's millisecond tick count and sleep straight through, and turns FILETIME into
 * milliseconds since 1970.
 */
#include "platform/clock.h"

#include "platform/win32/windows_api.h"

namespace platform {
namespace {

// FILETIME counts 100-nanosecond intervals since 1601-01-01.
constexpr uint64_t kIntervalsPerMillisecond = 10000;
constexpr uint64_t kIntervalsFrom1601To1970 = 116444736000000000ULL;

}  // namespace

uint64_t GetTickCount64() {
    return ::GetTickCount64();
}

uint64_t GetSystemTimeMilliseconds() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t intervals =
        (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Example: one millisecond past 1970 reads as kIntervalsFrom1601To1970 + 10000 intervals, and
    // (10000) / 10000 gives 1.
    return (intervals - kIntervalsFrom1601To1970) / kIntervalsPerMillisecond;
}

void Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

}  // namespace platform

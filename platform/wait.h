// Waiting on an event, semaphore, mutex or process.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned = 0x80;  // 128
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// Blocks (without using CPU) until the object is signalled or `milliseconds`
// have passed (kInfinite: no limit). Results:
//  - kWaitObject0: signalled; an auto-reset event is reset, a semaphore's count
//    drops by one, a mutex is now owned by the calling thread;
//  - kWaitAbandoned: the mutex's previous owner thread ended without releasing
//    it; the calling thread owns it now;
//  - kWaitTimeout;
//  - kWaitFailed: the handle is invalid or cannot be waited on (GetLastError).
uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds);

}  // namespace platform

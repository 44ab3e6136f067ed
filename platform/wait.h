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

// Most handles one WaitForMultipleObjects call takes.
inline constexpr uint32_t kMaximumWaitObjects = 64;

// Blocks until any one of `count` objects is signalled or `milliseconds` have
// passed. Only that one object is taken (an auto-reset event reset, a semaphore
// decremented); the others are left as they are. When several are signalled,
// the one with the lowest index wins, so a stop event placed first is never
// starved by a busy object after it. Results:
//  - kWaitObject0 + i: handles[i] was signalled and taken;
//  - kWaitTimeout;
//  - kWaitFailed (GetLastError): kErrorInvalidHandle when any handle is not open;
//    kErrorInvalidParameter when `count` is 0 or above kMaximumWaitObjects, when
//    `waitAll` is true, or when a handle is neither an event nor a semaphore (the
//    only kinds callers wait on together).
// A handle closed by another thread during the wait does not end it; the object
// stays valid for the waiter until the wait returns.
uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll,
                                uint32_t milliseconds);

}  // namespace platform

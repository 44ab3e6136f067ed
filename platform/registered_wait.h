// Waits handed to a thread of the platform's own, as Win32's thread-pool waits
// (RegisterWaitForSingleObject, UnregisterWaitEx): the caller is told that an
// object was signalled without keeping a thread of its own blocked on it.
//
// Contract:
//  - Only process handles are waited on this way here: the callback runs when
//    the process has ended. Any other kind of handle, a time limit other than
//    kInfinite, or flags other than kWtExecuteOnlyOnce fail with
//    kErrorInvalidParameter; a closed or forged handle with kErrorInvalidHandle.
//  - The callback runs at most once, on the platform's wait thread, with
//    `timedOut` false. It must return promptly (every registered wait of the
//    process shares that thread) and must not unregister its own wait with
//    `waitForCallback` set (it would wait for itself; the call then returns at
//    once instead).
//  - The wait handle is the caller's to give back with UnregisterWaitEx, also
//    after the callback has run. Until then the wait holds its own reference to
//    the object, so closing the object's handle does not end the wait.
//  - UnregisterWaitEx cancels a callback that has not started. With
//    `waitForCallback` it returns only once a callback under way has returned,
//    after which the callback is not called; without, it returns at once.
//    A closed or forged wait handle fails with kErrorInvalidHandle.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

using WaitOrTimerCallback = void (*)(void* context, bool timedOut);

// The only flag: the callback runs once (a process ends once).
inline constexpr uint32_t kWtExecuteOnlyOnce = 0x8;

bool RegisterWaitForSingleObject(Handle* waitHandle, Handle object, WaitOrTimerCallback callback,
                                 void* context, uint32_t milliseconds, uint32_t flags);

bool UnregisterWaitEx(Handle waitHandle, bool waitForCallback);

}  // namespace platform

// The Windows API as this backend calls it. <windows.h> names many of its
// functions by macros (CreateEvent stands for CreateEventA, YieldProcessor for
// the pause instruction...) that would rename this layer's own functions of the
// same names, so they are removed here and the backend calls the W functions by
// their full names. Every file of the backend includes this instead of
// <windows.h>.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>, which they need before them.
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdint>

#include "platform/handle.h"

namespace platform::win32 {

// Kept before the macro goes: the pause instruction the system's own spin loops use.
inline void PauseProcessor() {
    YieldProcessor();
}

// A Handle carries the HANDLE's bits unchanged, so either side reads the same value.
inline HANDLE ToWin(Handle handle) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle.bits()));
}
inline Handle FromWin(HANDLE handle) {
    return Handle(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
}

}  // namespace platform::win32

#undef CreateEvent
#undef OpenEvent
#undef CreateMutex
#undef OpenMutex
#undef CreateSemaphore
#undef OpenSemaphore
#undef CreateFileMapping
#undef OpenFileMapping
#undef GetModuleFileName
#undef YieldProcessor

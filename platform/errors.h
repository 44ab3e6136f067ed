// Error codes and the per-thread last error, with the numbers Win32 uses so that
// log lines print the values that peers and operators expect.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorTooManyPosts = 298;

// Last error of the calling thread. Every platform call that fails sets it; a
// create that opened an existing object sets kErrorAlreadyExists, any other
// successful create sets kErrorSuccess.
uint32_t GetLastError();
void SetLastError(uint32_t error);

}  // namespace platform

// Files' HANDLEs as NativeFile holds them, and the system's error of a failed
// file call.
#pragma once

#include <cstdint>
#include <system_error>

#include "platform/native_file.h"
#include "platform/win32/windows_api.h"

namespace platform::win32 {

// INVALID_HANDLE_VALUE, what a failed open returns, is -1: it holds nothing.
inline NativeFile OwnFile(HANDLE handle) {
    return NativeFile(reinterpret_cast<std::intptr_t>(handle));
}
inline HANDLE HandleOf(const NativeFile& file) {
    return reinterpret_cast<HANDLE>(file.get());
}

// The calling thread's last error, as an error code whose message is the system's.
inline std::error_code LastError() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace platform::win32

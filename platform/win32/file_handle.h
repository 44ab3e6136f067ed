// FileHandle: owns one HANDLE of an open file or directory and closes it on
// destruction. Kept apart from the kernel-object handles of platform::Handle:
// files are the uploader's, and never cross into the named-object layer.
#pragma once

#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/win32/windows_api.h"

namespace platform::win32 {

class FileHandle {
  public:
    FileHandle() = default;
    // Takes over handle; INVALID_HANDLE_VALUE (a failed open) holds nothing.
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    explicit FileHandle(std::intptr_t bits) : handle_(reinterpret_cast<HANDLE>(bits)) {}
    FileHandle(FileHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            (void)close();
            handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~FileHandle() { (void)close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    std::intptr_t release() {
        return reinterpret_cast<std::intptr_t>(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }
    // Closes now; false when the system reports an error on closing.
    bool close() {
        return handle_ == INVALID_HANDLE_VALUE ||
               ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != FALSE;
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The calling thread's last error, as an error code whose message is the system's.
inline std::error_code LastError() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace platform::win32

// NativeFile: owns one open file of the system's, a descriptor on POSIX or a
// HANDLE on Windows (both -1 when none, and never inherited by child
// processes), and closes it when it goes. The file classes of this layer hold
// their files in it; the backends make and use them.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

class NativeFile {
  public:
    NativeFile() = default;
    // Takes over native; -1 (a failed open on either system) holds nothing.
    explicit NativeFile(std::intptr_t native) : native_(native) {}
    NativeFile(NativeFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
    NativeFile& operator=(NativeFile&& other) noexcept {
        if (this != &other) {
            (void)Close();
            native_ = std::exchange(other.native_, -1);
        }
        return *this;
    }
    ~NativeFile() { (void)Close(); }
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    std::intptr_t get() const { return native_; }
    explicit operator bool() const { return native_ != -1; }
    std::intptr_t release() { return std::exchange(native_, -1); }
    // Closes now. False when the system reports an error on closing, as it may
    // for a write that failed late; true when nothing was held.
    bool Close();

  private:
    std::intptr_t native_ = -1;
};

}  // namespace platform

// Handles on kernel objects. A Handle is a plain value (like a Win32 HANDLE):
// copying it does not duplicate anything and it must be closed exactly once.
// UniqueHandle owns one and closes it when it goes.
//
// A closed or forged handle is detected: every call given one fails with
// kErrorInvalidHandle instead of touching freed state. On Windows, as in Win32, a
// closed handle's value may come back for a newer object: never use one.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

class Handle {
  public:
    constexpr Handle() = default;
    constexpr explicit Handle(uint64_t bits) : bits_(bits) {}
    constexpr uint64_t bits() const { return bits_; }
    constexpr explicit operator bool() const { return bits_ != 0; }
    friend constexpr bool operator==(Handle, Handle) = default;

  private:
    uint64_t bits_ = 0;
};

inline constexpr Handle kNullHandle{};

// Closes a handle of any kind. False with kErrorInvalidHandle when the handle is
// not open. The object goes when its last handle and view in any process close.
bool CloseHandle(Handle handle);

class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    Handle get() const { return handle_; }
    explicit operator bool() const { return static_cast<bool>(handle_); }
    Handle release() { return std::exchange(handle_, kNullHandle); }
    void reset(Handle handle = kNullHandle) {
        Handle old = std::exchange(handle_, handle);
        if (old) CloseHandle(old);
    }

  private:
    Handle handle_;
};

}  // namespace platform

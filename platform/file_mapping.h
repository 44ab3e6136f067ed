// Named shared memory backed by memory (the paging file on Win32).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"

namespace platform {

// Creates the mapping `name` of `size` bytes, zero-filled. If a mapping of that
// name exists it is opened instead, keeps the size it has, and the last error is
// kErrorAlreadyExists. A name held by another kind of object fails with
// kErrorInvalidHandle. A null name makes an unnamed mapping.
Handle CreateFileMapping(const char* name, uint64_t size);

// Opens an existing mapping; kErrorFileNotFound when there is none.
Handle OpenFileMapping(const char* name);

// Maps `length` bytes from offset 0, or the whole mapping when `length` is 0.
// A view keeps the mapping's memory alive after its handle is closed (its name as
// well on POSIX; on Windows the name goes with the last handle). Null on failure
// (kErrorAccessDenied when `length` exceeds the mapping; Windows, under Wine,
// measures that in whole pages).
void* MapViewOfFile(Handle mapping, size_t length);

bool UnmapViewOfFile(const void* view);

// Length in bytes of the view that starts at `view`; 0 when `view` is not the
// start of a view (kErrorInvalidParameter). A whole-mapping view on Windows is as
// long as the system made it: the mapping's size rounded up to whole pages.
size_t QueryViewSize(const void* view);

// Owns a view and unmaps it when it goes.
class UniqueView {
  public:
    UniqueView() = default;
    explicit UniqueView(void* view) : view_(view) {}
    ~UniqueView() { reset(); }
    UniqueView(const UniqueView&) = delete;
    UniqueView& operator=(const UniqueView&) = delete;
    UniqueView(UniqueView&& other) noexcept : view_(other.release()) {}
    UniqueView& operator=(UniqueView&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    void* get() const { return view_; }
    explicit operator bool() const { return view_ != nullptr; }
    void* release() {
        void* view = view_;
        view_ = nullptr;
        return view;
    }
    void reset(void* view = nullptr) {
        void* old = view_;
        view_ = view;
        if (old) UnmapViewOfFile(old);
    }

  private:
    void* view_ = nullptr;
};

}  // namespace platform

// A file opened for appending only, as a log that several threads and processes
// write at once needs it: every Append lands whole at the end of the file as it
// is at that moment, never inside or over another writer's text. The file stays
// open while the object lives and is closed when it goes; moving hands it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform {

class AppendOnlyFile {
  public:
    AppendOnlyFile() = default;
    // Opens `path` for appending and makes it (empty) when it does not exist;
    // test the object to learn whether it opened. Other programs may read,
    // write, rename and delete the file while it is open.
    explicit AppendOnlyFile(const char* path);
    ~AppendOnlyFile() { Close(); }
    AppendOnlyFile(AppendOnlyFile&& other) noexcept
        : native_(std::exchange(other.native_, kClosed)) {}
    AppendOnlyFile& operator=(AppendOnlyFile&& other) noexcept {
        if (this != &other) {
            Close();
            native_ = std::exchange(other.native_, kClosed);
        }
        return *this;
    }
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    explicit operator bool() const { return native_ != kClosed; }

    // Appends `length` bytes of `text` in one write. False when the file is not
    // open or the system took less than all of it.
    bool Append(const char* text, size_t length);

  private:
    static constexpr intptr_t kClosed = -1;
    void Close();

    intptr_t native_ = kClosed;  // the system's descriptor or handle
};

}  // namespace platform

// A file opened for appending only, as a log that several threads and processes
// write at once needs it: every Append lands whole at the end of the file as it
// is at that moment, never inside or over another writer's text. The file stays
// open while the object lives (its NativeFile) and is closed when it goes.
#pragma once

#include <cstddef>

#include "platform/native_file.h"

namespace platform {

class AppendOnlyFile {
  public:
    AppendOnlyFile() = default;
    // Opens `path` for appending and makes it (empty) when it does not exist;
    // test the object to learn whether it opened. Other programs may read,
    // write, rename and delete the file while it is open.
    explicit AppendOnlyFile(const char* path);

    explicit operator bool() const { return static_cast<bool>(file_); }

    // Appends `length` bytes of `text` in one write. False when the file is not
    // open or the system took less than all of it.
    bool Append(const char* text, size_t length);

  private:
    NativeFile file_;
};

}  // namespace platform

// RegularFile: a regular file open for reading, read by offset. Reads never
// move a shared position, so one open file can be sent again from its first
// byte, and read from several threads at once.
//
// Open follows links, as opening a path does anywhere; LinkFreeFile opens
// without them. Anything but a regular file (a directory, a FIFO, a device) is
// refused without waiting on it: opening a FIFO for reading would wait for a
// writer for ever.
//
// Owns its file (NativeFile) and closes it when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/native_file.h"

namespace platform {

class RegularFile {
  public:
    // Empty when path names no regular file or cannot be opened; why then says
    // so, in words that follow "<path>: ".
    static std::optional<RegularFile> Open(const std::filesystem::path& path, std::string& why);

    // The size the file had when it was opened.
    std::uint64_t size() const { return size_; }

    // Reads up to size bytes at offset: fewer only at the file's end, 0 at or
    // past it. A failed read sets ec and returns 0.
    std::size_t ReadAt(void* buffer, std::size_t size, std::uint64_t offset,
                       std::error_code& ec) const;

  private:
    friend class LinkFreeFile;
    RegularFile(NativeFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    NativeFile file_;
    std::uint64_t size_ = 0;
};

}  // namespace platform

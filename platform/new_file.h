// NewFile: a file created for writing where nothing stood under its name, and
// RenameOver, which puts it in another file's place in one step. Together they
// replace a file so that a reader, or a program that dies midway, finds the old
// file or the new one whole, and so that whatever stood under either name (a
// link, a FIFO) is replaced, never written through.
//
// Threads: one NewFile per thread; it owns its file (NativeFile), which an
// object that goes without Close closes, an error then going unnoticed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/native_file.h"

namespace platform {

class NewFile {
  public:
    // Creates path for writing. Fails (ec set) when anything stands under the
    // name, a link or a dangling link included, which is neither followed nor
    // touched.
    static std::optional<NewFile> Create(const std::filesystem::path& path, std::error_code& ec);

    // Writes all of bytes at the end of what was written. False, ec set, when
    // the system takes less.
    bool Write(std::string_view bytes, std::error_code& ec);
    // Returns once what was written is on the disk, not only in the system's
    // cache: a rename after it never leaves an empty or partial file behind.
    bool FlushToDisk(std::error_code& ec);
    // Closes the file now. False, ec set, when the system reports a late write
    // error on closing.
    bool Close(std::error_code& ec);

  private:
    explicit NewFile(NativeFile file) : file_(std::move(file)) {}

    NativeFile file_;
};

// Renames from to to, in place of whatever stands under to (a file, or a link,
// which is replaced, never followed). One step: to names the old file or the new
// one at any moment. Both lie in the same directory.
bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to,
                std::error_code& ec);

}  // namespace platform

// ReplacementFile: a file written anew under a temporary name beside its final
// one, flushed to disk and renamed over the final name in Commit. A reader, or a
// run that dies midway, finds the old file or the new one whole; and whatever
// stood under either name (a link, a FIFO) is replaced, never written through.
//
// Threads: one object per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/new_file.h"

namespace cindral {

class ReplacementFile {
  public:
    // Creates path + ".new", in place of anything that stood there. On failure a
    // line goes to standard error and the object stays closed: nothing is
    // written and path stays as it was.
    explicit ReplacementFile(std::filesystem::path path);
    // Removes the temporary file when Commit was not reached.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool isOpen() const { return file_.has_value(); }
    // Nothing happens when the file is not open.
    void Append(std::string_view bytes);
    // Appends everything that is left to read in source.
    void Append(std::streambuf& source);
    // Puts the new file in the old one's place. On any failure the old file stays,
    // a line goes to standard error and false is returned.
    bool Commit();

    // Bytes appended so far.
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& temporaryPath() const { return temporaryPath_; }

  private:
    void Flush();
    void Discard();

    std::filesystem::path path_;
    // Not ending in ".tmp", which would make it look like a leftover's upload file.
    std::filesystem::path temporaryPath_;
    std::optional<platform::NewFile> file_;
    std::string pending_;
    std::uint64_t size_ = 0;
    std::error_code writeError_;  // of the first failed write
};

}  // namespace cindral

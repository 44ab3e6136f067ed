// LinkFreeFile: a regular file below the working directory, opened for reading
// without following a link at any step of its path, and deleted only while its
// name still names that file, unchanged.
//
// Whoever can write into a directory can plant links in it. A link must never
// lead a program to read, send or delete a file elsewhere, so a path is refused
// where any step is a link (on Windows: any reparse point, which is what
// symbolic links, junctions and mount points are) or is not a directory, and
// where the file itself is a link or anything but a regular file. What is
// refused is left where it is. The directories on the way stay open with the
// file, so none of them can be swapped for a link while it is held.
//
// Threads: one object per thread; it owns its handles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/native_file.h"
#include "platform/regular_file.h"

namespace platform {

// What tells a file's content apart from the content it had: its identity (the
// volume and the file's number on it), its size, and its last-write and
// status-change times, in the system's own units.
struct FileStamp {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t written = 0;
    std::int64_t changed = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class LinkFreeFile {
  public:
    // relative: the file's path below the working directory, relative, with no
    // root and no "." or ".." step; anything else is refused. Empty when it names
    // no regular file reached that way or cannot be opened; why then says so, in
    // words that follow "<path>: ".
    static std::optional<LinkFreeFile> Open(const std::filesystem::path& relative,
                                            std::string& why);

    const RegularFile& file() const { return file_; }
    // As the file was when it was opened.
    const FileStamp& stamp() const { return stamp_; }

    // True while the open file's stamp is the one it had when it was opened, and
    // its name still names it.
    bool Unchanged() const;

    enum class Removal { kRemoved, kChanged, kFailed };
    // Deletes the name, only while Unchanged(): kChanged when it is not (nothing
    // is deleted), kFailed with why when the deletion itself fails. A system that
    // cannot take the name of a file still open (Windows before 10) takes it
    // when this object goes.
    Removal Remove(std::string& why) const;

  private:
    LinkFreeFile(std::vector<NativeFile> directories, std::filesystem::path name, RegularFile file,
                 FileStamp stamp)
        : directories_(std::move(directories)),
          name_(std::move(name)),
          file_(std::move(file)),
          stamp_(stamp) {}

    // The directories on the way that stay open with the file, the one that holds
    // the name last.
    std::vector<NativeFile> directories_;
    std::filesystem::path name_;  // as the system is given it
    RegularFile file_;
    FileStamp stamp_;
};

}  // namespace platform

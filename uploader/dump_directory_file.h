// DumpDirectoryFile: a regular file below the dump directory (the run's working
// directory), opened for reading without following a link at any step of its
// path, and deleted only while its name still names that file, unchanged.
//
// Anyone who can write into the dump directory can plant links there. A link
// must never lead the run to read, send or delete a file elsewhere, and a FIFO
// must never hold it, so a dump, a leftover's upload file or the ledger that is
// anything but a regular file reached through directories is refused and left
// where it is.
//
// Threads: one object per thread; it owns its two descriptors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "uploader/oss/file_descriptor.h"

namespace cindral {

class DumpDirectoryFile {
  public:
    // relative: the file's path below the working directory, without "." or ".."
    // steps. Empty when it names no regular file reached that way or cannot be
    // opened; why then says so, in words that follow "<path>: ".
    static std::optional<DumpDirectoryFile> Open(const std::filesystem::path& relative,
                                                 std::string& why);

    int descriptor() const { return file_.get(); }

    // True while the file's size, last-write and status-change times are those it
    // had when it was opened, and its name still names it.
    bool Unchanged() const;

    enum class Removal { kRemoved, kChanged, kFailed };
    // Deletes the name, only while Unchanged(): kChanged when it is not (nothing
    // is deleted), kFailed with why when the deletion itself fails.
    Removal Remove(std::string& why) const;

  private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec written{};
        timespec changed{};
    };
    static Stamp StampOf(const struct stat& info);
    static bool Same(const Stamp& a, const Stamp& b);

    DumpDirectoryFile(oss::FileDescriptor directory, std::string name, oss::FileDescriptor file,
                      Stamp stamp);

    oss::FileDescriptor directory_;  // the directory that holds the name
    std::string name_;
    oss::FileDescriptor file_;
    Stamp stamp_;
};

}  // namespace cindral

/*
 * Opens a file below the working directory one directory at a time through descriptors, and
 * refuses links, steps that are not directories, and files that are not regular. After the open,
 * fstat checks that the opened file is the one examined by name. Open records a Stamp of the
 * opened file. Unchanged compares that stamp both with the descriptor and with the name as the
 * held directory resolves it, and Remove deletes the name only while both still match. Keeping the
 * directory descriptor means the name is resolved relative to it, never through the path again.
 */
#include "uploader/dump_directory_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace cindral {
namespace {

// Joins a description with the system's text for error, giving the why strings that follow
// "<path>: ".
std::string Reason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

// Equal only when device, inode, size and both timestamps match to the nanosecond; a rewrite that
// keeps the size still moves the status-change time.
bool DumpDirectoryFile::Same(const Stamp& a, const Stamp& b) {
    const auto sameTime = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           sameTime(a.written, b.written) && sameTime(a.changed, b.changed);
}

DumpDirectoryFile::Stamp DumpDirectoryFile::StampOf(const struct stat& info) {
    Stamp stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.written = info.st_mtim;
    stamp.changed = info.st_ctim;
    return stamp;
}

DumpDirectoryFile::DumpDirectoryFile(oss::FileDescriptor directory, std::string name,
                                     oss::FileDescriptor file, Stamp stamp)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      file_(std::move(file)),
      stamp_(stamp) {}

std::optional<DumpDirectoryFile> DumpDirectoryFile::Open(const std::filesystem::path& relative,
                                                         std::string& why) {
    // Splits the path into its components: "a/b.dmp" gives {"a", "b.dmp"}, where the last is the
    // name to open and the rest are directories.
    std::vector<std::string> steps;
    for (const std::filesystem::path& step : relative) steps.push_back(step.native());
    if (relative.is_absolute() || steps.empty()) {
        why = "it is not inside the dump directory";
        return std::nullopt;
    }
    for (const std::string& step : steps) {
        // A "." or ".." step could leave or loop within the directory, and an empty step comes
        // from a trailing '/', as in "a/" giving {"a", ""}.
        if (step.empty() || step == "." || step == "..") {
            why = "it is not inside the dump directory";
            return std::nullopt;
        }
    }
    // The walk starts from the working directory, and O_CLOEXEC keeps the descriptor out of any
    // child process.
    oss::FileDescriptor directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        why = Reason("cannot open the dump directory", errno);
        return std::nullopt;
    }
    const std::string name = steps.back();
    steps.pop_back();
    // Each intermediate step is opened relative to the previous one with O_NOFOLLOW, so a link at
    // any level fails with ELOOP instead of leading elsewhere.
    for (const std::string& step : steps) {
        oss::FileDescriptor inner(::openat(directory.get(), step.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.get() < 0) {
            const int error = errno;
            // ELOOP is a link refused by O_NOFOLLOW and ENOTDIR is a step that is no directory;
            // any other error keeps the system's text.
            why = error == ELOOP || error == ENOTDIR
                      ? "its directory " + step + " is a link or no directory"
                      : Reason("cannot open its directory " + step, error);
            return std::nullopt;
        }
        directory = std::move(inner);
    }
    // Looked at before it is opened: opening a device or a FIFO can have effects of
    // its own.
    struct stat before {};
    // AT_SYMLINK_NOFOLLOW examines the final name itself, not the target of a link.
    if (::fstatat(directory.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        why = Reason("cannot examine it", errno);
        return std::nullopt;
    }
    if (S_ISLNK(before.st_mode)) {
        why = "it is a link";
        return std::nullopt;
    }
    if (!S_ISREG(before.st_mode)) {
        why = "it is not a regular file";
        return std::nullopt;
    }
    oss::FileDescriptor file(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        why = error == ELOOP ? "it is a link" : Reason("cannot open it", error);
        return std::nullopt;
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) {
        why = Reason("cannot examine it", errno);
        return std::nullopt;
    }
    // Comparing the opened file's device and inode with those seen by fstatat catches a name that
    // was replaced between the two calls.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        why = "it was replaced while it was opened";
        return std::nullopt;
    }
    // The stamp comes from the opened descriptor, so Unchanged compares against what was actually
    // opened.
    return DumpDirectoryFile(std::move(directory), name, std::move(file), StampOf(opened));
}

bool DumpDirectoryFile::Unchanged() const {
    struct stat now {};
    // Both must match: a write through the file changes the descriptor's stamp, while a rename or
    // replacement changes what the name resolves to.
    if (::fstat(file_.get(), &now) != 0 || !Same(StampOf(now), stamp_)) return false;
    struct stat named {};
    if (::fstatat(directory_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return Same(StampOf(named), stamp_);
}

DumpDirectoryFile::Removal DumpDirectoryFile::Remove(std::string& why) const {
    if (!Unchanged()) return Removal::kChanged;
    // Flags 0 make unlinkat remove a non-directory name in the held directory, never a path
    // resolved again from the working directory.
    if (::unlinkat(directory_.get(), name_.c_str(), 0) != 0) {
        why = std::strerror(errno);
        return Removal::kFailed;
    }
    return Removal::kRemoved;
}

}  // namespace cindral

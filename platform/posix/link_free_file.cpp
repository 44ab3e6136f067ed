/*
 * Opens a regular file below the working directory without passing through any symbolic link, and
 * keeps the directory that holds it and a stamp of its identity, so it can later be checked and
 * removed. Open walks the path one directory at a time relative to the last, inspects the final
 * name before opening it, then compares the opened file with what it inspected. Unchanged and
 * Remove rely on the stamp taken at opening, and removal is refused when the open file or the
 * entry under its name no longer matches it.
 */
#include "platform/link_free_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/descriptor.h"

namespace platform {

using posix::Fd;
namespace {

std::string Reason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Device, inode, size and both modification times in nanoseconds (2 s and 5 ns give 2000000005).
// Two stamps are equal only when all five agree.
FileStamp StampOf(const struct stat& info) {
    const auto nanoseconds = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    FileStamp stamp;
    stamp.volume = static_cast<std::uint64_t>(info.st_dev);
    stamp.index = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.written = nanoseconds(info.st_mtim);
    stamp.changed = nanoseconds(info.st_ctim);
    return stamp;
}

}  // namespace

std::optional<LinkFreeFile> LinkFreeFile::Open(const std::filesystem::path& relative,
                                               std::string& why) {
    std::vector<std::string> steps;
    for (const std::filesystem::path& step : relative) steps.push_back(step.native());
    // Rejects absolute and empty paths and any step that is empty, "." or "..", so every step
    // descends: "a/../b" fails, and so does "a/", whose last step is empty.
    bool below = !relative.has_root_path() && !steps.empty();
    for (const std::string& step : steps) {
        below = below && !step.empty() && step != "." && step != "..";
    }
    if (!below) {
        why = "it is not below the working directory";
        return std::nullopt;
    }
    NativeFile directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        why = Reason("cannot open the working directory", errno);
        return std::nullopt;
    }
    const std::string name = steps.back();
    steps.pop_back();
    // Each directory is opened relative to the one before with O_NOFOLLOW, so a link anywhere on
    // the way fails with ELOOP or ENOTDIR.
    for (const std::string& step : steps) {
        NativeFile inner(
            ::openat(Fd(directory), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) {
            const int error = errno;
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
    if (::fstatat(Fd(directory), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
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
    // O_NONBLOCK keeps the open from waiting if the name was swapped for a FIFO after the check.
    NativeFile file(
        ::openat(Fd(directory), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        why = error == ELOOP ? "it is a link" : Reason("cannot open it", error);
        return std::nullopt;
    }
    struct stat opened {};
    if (::fstat(Fd(file), &opened) != 0) {
        why = Reason("cannot examine it", errno);
        return std::nullopt;
    }
    // A different device or inode means the name was replaced between fstatat and openat.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        why = "it was replaced while it was opened";
        return std::nullopt;
    }
    const FileStamp stamp = StampOf(opened);
    // Only the directory that holds the name is needed: the name is reached from it.
    std::vector<NativeFile> directories;
    directories.push_back(std::move(directory));
    return LinkFreeFile(std::move(directories), name, RegularFile(std::move(file), stamp.size),
                        stamp);
}

// True only when both the open file and whatever now sits under the name still match the stamp
// from Open; a failed stat counts as changed.
bool LinkFreeFile::Unchanged() const {
    struct stat now {};
    if (::fstat(Fd(file_.file_), &now) != 0 || StampOf(now) != stamp_) {
        return false;
    }
    struct stat named {};
    if (::fstatat(Fd(directories_.back()), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    return StampOf(named) == stamp_;
}

// kChanged leaves the file in place; why is set only on kFailed.
LinkFreeFile::Removal LinkFreeFile::Remove(std::string& why) const {
    if (!Unchanged()) return Removal::kChanged;
    if (::unlinkat(Fd(directories_.back()), name_.c_str(), 0) != 0) {
        why = std::strerror(errno);
        return Removal::kFailed;
    }
    return Removal::kRemoved;
}

}  // namespace platform

/*
 * Creates a new file, writes it and puts it in place: Create makes it, Write and FlushToDisk fill
 * and persist it, Close ends it, and RenameOver moves it over its target.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/descriptor.h"

namespace platform {

using posix::Fd;
namespace {

std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

}  // namespace

std::optional<NewFile> NewFile::Create(const std::filesystem::path& path, std::error_code& ec) {
    // Exclusive creation without following links: the file is ours or there is none.
    NativeFile file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
        ec = LastError();
        return std::nullopt;
    }
    return NewFile(std::move(file));
}

// Loops until every byte is written, since write may take fewer; an interrupted call is retried.
bool NewFile::Write(std::string_view bytes, std::error_code& ec) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(Fd(file_), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = LastError();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns only after fsync has pushed the file's data to storage.
bool NewFile::FlushToDisk(std::error_code& ec) {
    if (::fsync(Fd(file_)) != 0) {
        ec = LastError();
        return false;
    }
    return true;
}

bool NewFile::Close(std::error_code& ec) {
    if (!file_.Close()) {
        ec = LastError();
        return false;
    }
    return true;
}

// rename replaces an existing target in one step; both paths must be on one file system.
bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to,
                std::error_code& ec) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ec = LastError();
        return false;
    }
    return true;
}

}  // namespace platform

/*
 * Opens a path for reading only if it is a regular file, noting its size, and reads it at given
 * offsets.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/descriptor.h"

namespace platform {

using posix::Fd;

std::optional<RegularFile> RegularFile::Open(const std::filesystem::path& path, std::string& why) {
    // Without blocking: opening a FIFO would wait for a writer for ever.
    NativeFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(Fd(file), &info) != 0) {
        why = std::string("cannot examine it: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Checked on the open descriptor, so the type judged is that of the file actually opened.
    if (!S_ISREG(info.st_mode)) {
        why = "it is not a regular file";
        return std::nullopt;
    }
    return RegularFile(std::move(file), static_cast<std::uint64_t>(info.st_size));
}

// Returns the bytes read, fewer than size only at end of file; on error it returns 0 with ec set,
// even if some bytes had been read.
std::size_t RegularFile::ReadAt(void* buffer, std::size_t size, std::uint64_t offset,
                                std::error_code& ec) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(Fd(file_), static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec.assign(errno, std::generic_category());
            return 0;
        }
        // pread returns 0 at end of file: asking 10 bytes at offset 95 of a 100-byte file gives 5.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace platform

#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/file_descriptor.h"

namespace platform {

std::optional<RegularFile> RegularFile::Open(const std::filesystem::path& path, std::string& why) {
    // Without blocking: opening a FIFO would wait for a writer for ever.
    posix::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        why = std::string("cannot examine it: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        why = "it is not a regular file";
        return std::nullopt;
    }
    return RegularFile(file.release(), static_cast<std::uint64_t>(info.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        posix::FileDescriptor old(static_cast<int>(std::exchange(native_, other.native_)));
        other.native_ = -1;
        size_ = other.size_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    posix::FileDescriptor owned(static_cast<int>(native_));
}

std::size_t RegularFile::ReadAt(void* buffer, std::size_t size, std::uint64_t offset,
                                std::error_code& ec) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(static_cast<int>(native_), static_cast<char*>(buffer) + done,
                                  size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec.assign(errno, std::generic_category());
            return 0;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace platform

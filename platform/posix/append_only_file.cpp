#include "platform/append_only_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

AppendOnlyFile::AppendOnlyFile(const char* path) {
    // O_APPEND makes the seek to the end and the write one step for every
    // writer of the file; the mode is the one fopen gives a new file.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) native_ = fd;
}

void AppendOnlyFile::Close() {
    if (native_ != kClosed) ::close(static_cast<int>(std::exchange(native_, kClosed)));
}

bool AppendOnlyFile::Append(const char* text, size_t length) {
    if (native_ == kClosed) return false;
    ssize_t written;
    do {
        written = ::write(static_cast<int>(native_), text, length);
    } while (written < 0 && errno == EINTR);
    return written >= 0 && static_cast<size_t>(written) == length;
}

}  // namespace platform

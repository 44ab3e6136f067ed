#include "platform/append_only_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

AppendOnlyFile::AppendOnlyFile(const char* path)
    // O_APPEND makes the seek to the end and the write one step for every
    // writer of the file; the mode is the one fopen gives a new file.
    : file_(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}

bool AppendOnlyFile::Append(const char* text, size_t length) {
    if (!file_) return false;
    ssize_t written;
    do {
        written = ::write(static_cast<int>(file_.get()), text, length);
    } while (written < 0 && errno == EINTR);
    return written >= 0 && static_cast<size_t>(written) == length;
}

}  // namespace platform

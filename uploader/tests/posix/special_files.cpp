/*
 * Makes file links, directory links and FIFOs for tests. Each returns false with the system's
 * reason in why when the system refuses. The checks tell whether a name is itself a link or FIFO
 * without following it, and a missing name reads as neither.
 */
#include "uploader/tests/special_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace cindral::testing {
namespace fs = std::filesystem;

bool MakeFileLink(const fs::path& target, const fs::path& link, std::string& why) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) why = "cannot make a link: " + ec.message();
    return !ec;
}

bool MakeDirectoryLink(const fs::path& target, const fs::path& link, std::string& why) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    if (ec) why = "cannot make a link: " + ec.message();
    return !ec;
}

bool MakeFifo(const fs::path& path, std::string& why) {
    // errno is read right after mkfifo fails, before any other call can change it.
    if (::mkfifo(path.c_str(), 0600) != 0) {
        why = std::string("cannot make a FIFO: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool IsLink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

bool IsFifo(const fs::path& path) {
    std::error_code ec;
    return fs::is_fifo(fs::symlink_status(path, ec));
}

}  // namespace cindral::testing

#include "platform/module.h"

#include <limits.h>
#include <unistd.h>

namespace platform {

// Returns the running executable's path from /proc, or empty when it cannot be read; readlink adds
// no terminator, hence the resize.
std::string GetModuleFileName() {
    std::string path(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return {};
    path.resize(static_cast<size_t>(n));
    return path;
}

}  // namespace platform

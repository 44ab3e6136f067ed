/*
 * Picks the per-user directory that holds named objects and turns object names into file names
 * within it. The directory comes from the environment variable, or defaults to one named after the
 * user id under /dev/shm, else /tmp, and is checked before use. Names are escaped byte by byte,
 * and replaced by a double hash when the escaped form is too long.
 */
#include "platform/posix/object_namespace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/errors.h"
#include "platform/object_namespace.h"

namespace platform::posix {
namespace {

std::string DefaultDirectory() {
    // For user id 1000 this gives /dev/shm/kobj-1000, or /tmp/kobj-1000 when /dev/shm is not
    // writable and searchable.
    const char* base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(base) + "/kobj-" + std::to_string(getuid());
}

// Makes sure the directory exists, is a real directory (not a link) owned by us
// and closed to everybody else.
bool CheckDirectory(const std::string& dir) {
    // An existing path is accepted here and judged by lstat, so a link, another user's directory
    // or one open to group or others fails.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

uint64_t Fnv1a(std::string_view text, uint64_t seed) {
    uint64_t hash = seed;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::string NamespaceDirectory() {
    const char* env = std::getenv(kObjectDirEnv);
    std::string dir = env && *env ? env : DefaultDirectory();
    // Checking costs a few system calls; remember the last directory that passed.
    static std::mutex mutex;
    static std::string checked;
    std::lock_guard lock(mutex);
    // Only the last passing directory is cached; a changed variable is checked afresh.
    if (dir == checked) return dir;
    if (!CheckDirectory(dir)) {
        SetLastError(kErrorAccessDenied);
        return {};
    }
    checked = dir;
    return dir;
}

std::string EncodeObjectName(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "o_";
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // Escaping can triple a name's length; beyond 200 characters it becomes "h_" plus 32 hex
    // digits from two hashes with different seeds.
    if (out.size() <= 200) return out;
    std::string hashed = "h_";
    for (uint64_t h : {Fnv1a(name, 0xcbf29ce484222325ULL), Fnv1a(name, 0x84222325cbf29ce4ULL)}) {
        for (int shift = 60; shift >= 0; shift -= 4) hashed += kHex[(h >> shift) & 15];
    }
    return hashed;
}

}  // namespace platform::posix

namespace platform {

std::string ObjectNamespaceDirectory() {
    return posix::NamespaceDirectory();
}

}  // namespace platform

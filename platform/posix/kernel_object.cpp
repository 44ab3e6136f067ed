#include "platform/posix/kernel_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/errors.h"
#include "platform/posix/object_namespace.h"
#include "platform/posix/thread_sanitizer.h"

namespace platform::posix {
namespace {

// Opening and closing the same objects again and again is the router's daily
// work (every send opens the receiver's mailbox); keeping the last header pages
// mapped spares a map and an unmap per open.
constexpr size_t kRecentHeaders = 64;

// Objects come and go under new files all the time (every participant that
// joins makes new ones): entries of unmapped pages are swept out whenever the
// index has doubled since the last sweep, so that it follows the pages that are
// mapped rather than every file ever looked up.
constexpr size_t kFirstSweepAt = 256;

struct HeaderCache {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<HeaderMapping>> byFile;
    size_t sweepAt = kFirstSweepAt;
    std::deque<std::shared_ptr<HeaderMapping>> recent;
    // Mutex pages that a thread of this process owns; see HeaderMapping.
    std::set<std::shared_ptr<HeaderMapping>> owned;
};

HeaderCache& Cache() {
    static HeaderCache* cache = new HeaderCache;  // NOLINT: lives as long as the process
    return *cache;
}

}  // namespace

size_t HeaderCacheEntries() {
    HeaderCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    return cache.byFile.size();
}

int OpenMappingDescription(int fd) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return open(self.c_str(), O_RDWR | O_CLOEXEC);
}

namespace {

std::shared_ptr<HeaderMapping> MapHeader(int fd, const struct stat& st) {
    HeaderCache& cache = Cache();
    std::shared_ptr<HeaderMapping> dropped;  // unmapped after the lock is gone
    std::lock_guard lock(cache.mutex);
    auto key = std::make_pair(st.st_dev, st.st_ino);
    if (auto it = cache.byFile.find(key); it != cache.byFile.end()) {
        if (auto mapping = it->second.lock()) return mapping;
        cache.byFile.erase(it);
    }
    int mappingFd = OpenMappingDescription(fd);
    if (mappingFd < 0) return nullptr;
    void* page = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, mappingFd, 0);
    close(mappingFd);
    if (page == MAP_FAILED) return nullptr;
    auto mapping =
        std::make_shared<HeaderMapping>(static_cast<ObjectHeader*>(page), st.st_dev, st.st_ino);
    if (cache.byFile.size() >= cache.sweepAt) {
        std::erase_if(cache.byFile, [](const auto& entry) { return entry.second.expired(); });
        cache.sweepAt = std::max(kFirstSweepAt, 2 * cache.byFile.size());
    }
    cache.byFile[key] = mapping;
    cache.recent.push_back(mapping);
    if (cache.recent.size() > kRecentHeaders) {
        dropped = std::move(cache.recent.front());
        cache.recent.pop_front();
    }
    return mapping;
}

void CloseQuietly(int fd) {
    if (fd >= 0) close(fd);
}

uint32_t ErrnoToError(int err) {
    switch (err) {
        case ENOENT:
            return kErrorFileNotFound;
        case ENOMEM:
        case ENOSPC:
            return kErrorNotEnoughMemory;
        default:
            return kErrorAccessDenied;
    }
}

bool TakeShared(int fd) {
    while (flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Removes the name of the file behind `fd` when nobody else holds it. The caller
// gives up its own shared lock here (a failed conversion drops it). Holding the
// exclusive lock, a link count above 0 proves that `path` still names this file:
// only a holder of that lock can remove the name.
void RemoveIfUnheld(int fd, const std::string& path) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) unlink(path.c_str());
    flock(fd, LOCK_UN);
}

void InitMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

bool NameMatches(const ObjectHeader* header, std::string_view name) {
    return header->magic == kHeaderMagic && header->nameLength == name.size() &&
           std::memcmp(header->name, name.data(), name.size()) == 0;
}

// Validates a name: null or empty means unnamed; too long fails.
bool CheckName(const char* name, std::string_view* out) {
    *out = name ? std::string_view(name) : std::string_view();
    if (out->size() > kMaxNameLength) {
        SetLastError(kErrorFilenameExcedRange);
        return false;
    }
    return true;
}

enum class Attach { kAttached, kGone, kFailed };

// Takes a holder's lock on an object file just opened by name. A file nobody
// holds is a leftover of processes that ended without closing: its name is
// removed and it counts as gone, as does a file whose name was removed between
// our open and our lock.
Attach AttachExisting(int fd, const std::string& path, struct stat* st) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (fstat(fd, st) == 0 && st->st_nlink > 0) unlink(path.c_str());
        flock(fd, LOCK_UN);
        return Attach::kGone;
    }
    if (!TakeShared(fd) || fstat(fd, st) != 0) {
        SetLastError(ErrnoToError(errno));
        return Attach::kFailed;
    }
    return st->st_nlink > 0 ? Attach::kAttached : Attach::kGone;
}

std::shared_ptr<KernelObject> Wrap(int fd, std::string path, const struct stat& st) {
    auto header = MapHeader(fd, st);
    if (!header) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    return std::make_shared<KernelObject>(fd, std::move(path), std::move(header));
}

// Builds a complete object in a nameless file (locked by us), to be linked under
// `path`; null on failure. Until it is linked, its release removes nothing: its
// link count is 0.
std::shared_ptr<KernelObject> BuildObject(const std::string& dir, const std::string& path,
                                          ObjectKind kind, std::string_view name,
                                          uint64_t extraBytes, HeaderInitializer init,
                                          const void* context) {
    // The file holds the header and then the contents: a size that does not fit
    // behind the header in a file offset would wrap around to a short file, and
    // touching the memory past its end kills the process.
    constexpr uint64_t kMaxFileSize = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (extraBytes > kMaxFileSize - kHeaderSize) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    int fd = dir.empty() ? memfd_create("kobj", MFD_CLOEXEC)
                         : open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kHeaderSize + extraBytes)) != 0 ||
        !TakeShared(fd) || fstat(fd, &st) != 0) {
        SetLastError(ErrnoToError(errno));
        CloseQuietly(fd);
        return nullptr;
    }
    auto header = MapHeader(fd, st);
    if (!header) {
        SetLastError(kErrorNotEnoughMemory);
        CloseQuietly(fd);
        return nullptr;
    }
    ObjectHeader* h = header->get();
    h->kind = static_cast<uint32_t>(kind);
    h->mappingSize = extraBytes;
    h->nameLength = static_cast<uint32_t>(name.size());
    if (!name.empty()) std::memcpy(h->name, name.data(), name.size());
    if (kind == ObjectKind::kMutex) InitMutex(&h->mutex);
    if (init) init(h, context);
    h->magic = kHeaderMagic;
    // Another thread of this process that opens the object once it is linked
    // under its name reads this header through the same page.
    TsanRelease(h);
    return std::make_shared<KernelObject>(fd, path, std::move(header));
}

// Attaches to the object named `path` if it exists. Returns the object (kind and
// name checked), or null with `missing` set when there is none.
std::shared_ptr<KernelObject> OpenExisting(ObjectKind kind, std::string_view name,
                                           const std::string& path, bool* missing) {
    *missing = false;
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                *missing = true;
            } else {
                SetLastError(ErrnoToError(errno));
            }
            return nullptr;
        }
        struct stat st {};
        Attach state = AttachExisting(fd, path, &st);
        if (state == Attach::kGone) {
            close(fd);
            continue;
        }
        if (state == Attach::kFailed) {
            close(fd);
            return nullptr;
        }
        auto object = Wrap(fd, path, st);
        if (!object) {
            close(fd);
            return nullptr;
        }
        TsanAcquire(object->header());
        if (!NameMatches(object->header(), name) || object->kind() != kind) {
            SetLastError(kErrorInvalidHandle);
            return nullptr;
        }
        return object;
    }
}

}  // namespace

HeaderMapping::~HeaderMapping() {
    munmap(header_, kHeaderSize);
}

// The count changes under the cache's lock, together with the set: counted
// apart, a release that brings it to 0 and the next owner's acquisition that
// raises it again could reach the set in the opposite order, and the page would
// leave the set while a thread owns it.
void HeaderMapping::Acquired(const std::shared_ptr<HeaderMapping>& self) {
    HeaderCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    if (owned_++ == 0) cache.owned.insert(self);
}

void HeaderMapping::Released() {
    std::shared_ptr<HeaderMapping> keep;  // destroyed after the cache's lock is gone
    HeaderCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    if (--owned_ != 0) return;
    for (auto it = cache.owned.begin(); it != cache.owned.end(); ++it) {
        if (it->get() == this) {
            keep = *it;
            cache.owned.erase(it);
            break;
        }
    }
}

KernelObject::KernelObject(int fd, std::string path, std::shared_ptr<HeaderMapping> header)
    : fd_(fd), path_(std::move(path)), header_(std::move(header)) {}

KernelObject::~KernelObject() {
    if (!path_.empty()) RemoveIfUnheld(fd_, path_);
    CloseQuietly(fd_);
}

CreateResult CreateObject(ObjectKind kind, const char* rawName, uint64_t extraBytes,
                          HeaderInitializer init, const void* context) {
    std::string_view name;
    if (!CheckName(rawName, &name)) return {};
    if (name.empty()) {
        auto object = BuildObject({}, {}, kind, name, extraBytes, init, context);
        if (object) SetLastError(kErrorSuccess);
        return {object, false};
    }
    std::string dir = NamespaceDirectory();
    if (dir.empty()) return {};
    std::string path = dir + "/" + EncodeObjectName(name);
    for (;;) {
        bool missing = false;
        if (auto object = OpenExisting(kind, name, path, &missing)) {
            SetLastError(kErrorAlreadyExists);
            return {object, true};
        }
        if (!missing) return {};
        auto built = BuildObject(dir, path, kind, name, extraBytes, init, context);
        if (!built) return {};
        std::string self = "/proc/self/fd/" + std::to_string(built->fd());
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            SetLastError(kErrorSuccess);
            return {built, false};
        }
        if (errno != EEXIST) {
            SetLastError(ErrnoToError(errno));
            return {};
        }
        // Somebody else created it first: drop ours and open theirs.
    }
}

std::shared_ptr<KernelObject> OpenObject(ObjectKind kind, const char* rawName) {
    std::string_view name;
    if (!CheckName(rawName, &name)) return nullptr;
    if (name.empty()) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::string dir = NamespaceDirectory();
    if (dir.empty()) return nullptr;
    bool missing = false;
    auto object = OpenExisting(kind, name, dir + "/" + EncodeObjectName(name), &missing);
    if (object) SetLastError(kErrorSuccess);
    if (missing) SetLastError(kErrorFileNotFound);
    return object;
}

}  // namespace platform::posix

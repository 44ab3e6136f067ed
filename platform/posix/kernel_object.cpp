#include "platform/posix/kernel_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/errors.h"
#include "platform/posix/object_namespace.h"

namespace platform::posix {
namespace {

struct HeaderCache {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<HeaderMapping>> byFile;
    // Mutex pages that a thread of this process owns; see HeaderMapping.
    std::set<std::shared_ptr<HeaderMapping>> owned;
};

HeaderCache& Cache() {
    static HeaderCache* cache = new HeaderCache;  // NOLINT: lives as long as the process
    return *cache;
}

std::shared_ptr<HeaderMapping> MapHeader(int fd, dev_t dev, ino_t ino) {
    HeaderCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    auto key = std::make_pair(dev, ino);
    if (auto it = cache.byFile.find(key); it != cache.byFile.end()) {
        if (auto mapping = it->second.lock()) return mapping;
    }
    void* page = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return nullptr;
    auto mapping = std::make_shared<HeaderMapping>(static_cast<ObjectHeader*>(page));
    cache.byFile[key] = mapping;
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

// An object file that no process holds any more is a leftover of processes that
// ended without closing; it no longer exists as an object.
bool NobodyHolds(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool TakeShared(int fd) {
    while (flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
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

// Wraps an open, locked object file; null (with the last error) on failure.
std::shared_ptr<KernelObject> Wrap(int fd, std::string path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        SetLastError(ErrnoToError(errno));
        CloseQuietly(fd);
        return nullptr;
    }
    auto header = MapHeader(fd, st.st_dev, st.st_ino);
    if (!header) {
        SetLastError(kErrorNotEnoughMemory);
        CloseQuietly(fd);
        return nullptr;
    }
    return std::make_shared<KernelObject>(fd, std::move(path), st.st_dev, st.st_ino,
                                          std::move(header));
}

bool NameMatches(const ObjectHeader* header, std::string_view name) {
    return header->magic == kHeaderMagic && header->nameLength == name.size() &&
           std::memcmp(header->name, name.data(), name.size()) == 0;
}

std::shared_ptr<KernelObject> CreateFresh(int fd, std::string path, ObjectKind kind,
                                          std::string_view name, uint64_t extraBytes,
                                          HeaderInitializer init, const void* context) {
    if (ftruncate(fd, static_cast<off_t>(kHeaderSize + extraBytes)) != 0 || !TakeShared(fd)) {
        SetLastError(ErrnoToError(errno));
        if (!path.empty()) unlink(path.c_str());
        CloseQuietly(fd);
        return nullptr;
    }
    auto object = Wrap(fd, path);
    if (!object) {
        if (!path.empty()) unlink(path.c_str());
        return nullptr;
    }
    ObjectHeader* header = object->header();
    header->kind = static_cast<uint32_t>(kind);
    header->mappingSize = extraBytes;
    header->nameLength = static_cast<uint32_t>(name.size());
    std::memcpy(header->name, name.data(), name.size());
    if (kind == ObjectKind::kMutex) InitMutex(&header->mutex);
    if (init) init(header, context);
    header->magic = kHeaderMagic;
    return object;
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

}  // namespace

HeaderMapping::~HeaderMapping() {
    munmap(header_, kHeaderSize);
}

void HeaderMapping::Acquired(const std::shared_ptr<HeaderMapping>& self) {
    if (owned_.fetch_add(1) == 0) {
        HeaderCache& cache = Cache();
        std::lock_guard lock(cache.mutex);
        cache.owned.insert(self);
    }
}

void HeaderMapping::Released() {
    if (owned_.fetch_sub(1) == 1) {
        std::shared_ptr<HeaderMapping> keep;  // destroyed after the cache's lock is gone
        HeaderCache& cache = Cache();
        std::lock_guard lock(cache.mutex);
        for (auto it = cache.owned.begin(); it != cache.owned.end(); ++it) {
            if (it->get() == this) {
                keep = *it;
                cache.owned.erase(it);
                break;
            }
        }
    }
}

KernelObject::KernelObject(int fd, std::string path, dev_t dev, ino_t ino,
                           std::shared_ptr<HeaderMapping> header)
    : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino), header_(std::move(header)) {}

KernelObject::~KernelObject() {
    if (path_.empty()) {
        CloseQuietly(fd_);
        return;
    }
    std::string dir = path_.substr(0, path_.rfind('/'));
    NamespaceLock lock(dir);
    CloseQuietly(fd_);
    // Were we the last holder anywhere? Then the object goes with us.
    int probe = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (probe >= 0) {
        struct stat st {};
        if (fstat(probe, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
            NobodyHolds(probe)) {
            unlink(path_.c_str());
        }
        close(probe);
    }
}

std::shared_ptr<KernelObject> KernelObject::Duplicate() const {
    // A new open file description (not dup(), which would share our lock).
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int fd = open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !TakeShared(fd)) {
        SetLastError(ErrnoToError(errno));
        CloseQuietly(fd);
        return nullptr;
    }
    return std::make_shared<KernelObject>(fd, path_, dev_, ino_, header_);
}

CreateResult CreateObject(ObjectKind kind, const char* rawName, uint64_t extraBytes,
                          HeaderInitializer init, const void* context) {
    std::string_view name;
    if (!CheckName(rawName, &name)) return {};
    if (name.empty()) {
        int fd = memfd_create("kobj", MFD_CLOEXEC);
        if (fd < 0) {
            SetLastError(ErrnoToError(errno));
            return {};
        }
        auto object = CreateFresh(fd, {}, kind, name, extraBytes, init, context);
        if (object) SetLastError(kErrorSuccess);
        return {object, false};
    }
    std::string dir = NamespaceDirectory();
    if (dir.empty()) return {};
    std::string path = dir + "/" + EncodeObjectName(name);
    // An object refused below must be released after the namespace lock: its
    // release takes that lock too.
    std::shared_ptr<KernelObject> refused;
    NamespaceLock lock(dir);
    if (!lock.locked()) return {};
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            if (NobodyHolds(fd)) {
                unlink(path.c_str());
                close(fd);
                continue;
            }
            if (!TakeShared(fd)) {
                SetLastError(ErrnoToError(errno));
                close(fd);
                return {};
            }
            auto object = Wrap(fd, path);
            if (!object) return {};
            if (!NameMatches(object->header(), name) || object->kind() != kind) {
                refused = std::move(object);
                SetLastError(kErrorInvalidHandle);
                return {};
            }
            SetLastError(kErrorAlreadyExists);
            return {object, true};
        }
        if (errno != ENOENT) {
            SetLastError(ErrnoToError(errno));
            return {};
        }
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            SetLastError(ErrnoToError(errno));
            return {};
        }
        auto object = CreateFresh(fd, path, kind, name, extraBytes, init, context);
        if (object) SetLastError(kErrorSuccess);
        return {object, false};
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
    std::string path = dir + "/" + EncodeObjectName(name);
    std::shared_ptr<KernelObject> refused;  // released after the lock, as above
    NamespaceLock lock(dir);
    if (!lock.locked()) return nullptr;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrnoToError(errno));
        return nullptr;
    }
    if (NobodyHolds(fd)) {
        unlink(path.c_str());
        close(fd);
        SetLastError(kErrorFileNotFound);
        return nullptr;
    }
    if (!TakeShared(fd)) {
        SetLastError(ErrnoToError(errno));
        close(fd);
        return nullptr;
    }
    auto object = Wrap(fd, path);
    if (!object) return nullptr;
    if (!NameMatches(object->header(), name) || object->kind() != kind) {
        refused = std::move(object);
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    SetLastError(kErrorSuccess);
    return object;
}

}  // namespace platform::posix

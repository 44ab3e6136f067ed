// The state behind a handle. Named objects are files in the namespace directory:
// the file's first page holds the object's header (kind, name and the shared
// state of events, semaphores and mutexes), and a mapping's bytes follow it.
//
// Lifetime across processes: every handle (and the views mapped through it)
// holds its own open file description with a shared flock() on the file; memory
// is mapped through other, unlocked descriptions. The kernel drops those
// locks when a process ends, however it ends, so "nobody holds this object any
// more" is exactly "an exclusive flock() succeeds". Whoever finds that (the last
// closer, or an opener that meets a leftover of killed processes) removes the
// name. A new object is fully built under a nameless file and only then linked
// under its name, so nobody sees a half-made object; an opener that took its
// lock on a file whose name was removed meanwhile (link count 0) starts again.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::posix {

enum class ObjectKind : uint32_t { kMapping = 1, kEvent = 2, kSemaphore = 3, kMutex = 4 };

inline constexpr size_t kMaxNameLength = 260;
inline constexpr size_t kHeaderSize = 4096;  // the mapping's bytes start here
inline constexpr uint32_t kHeaderMagic = 0x4a424f4b;

inline constexpr uint32_t kEventSignalled = 1;

struct ObjectHeader {
    uint32_t magic;
    uint32_t kind;
    uint64_t mappingSize;
    // Event: bit 0 (kEventSignalled) while set, the bits above count the sets.
    // Semaphore: the count.
    std::atomic<uint32_t> state;
    // Threads (in any process) inside a futex wait on `state`; setters skip the
    // wake-up call when there are none. A waiter killed inside leaves it too high,
    // which costs only a spare wake-up.
    std::atomic<uint32_t> waiters;
    uint32_t manualReset;
    int32_t maximumCount;
    pthread_mutex_t mutex;  // robust, recursive, process-shared
    uint32_t nameLength;
    char name[kMaxNameLength + 1];
};
static_assert(sizeof(ObjectHeader) <= kHeaderSize);

// Anything a handle can refer to.
class HandleTarget {
  public:
    virtual ~HandleTarget() = default;
};

// The header page of one object, mapped once per process: all handles of a
// process on one mutex must use one address, because the kernel's list of
// robust mutexes a thread owns holds addresses.
class HeaderMapping {
  public:
    HeaderMapping(ObjectHeader* header, dev_t dev, ino_t ino)
        : header_(header), dev_(dev), ino_(ino) {}
    ~HeaderMapping();
    HeaderMapping(const HeaderMapping&) = delete;
    HeaderMapping& operator=(const HeaderMapping&) = delete;
    ObjectHeader* get() const { return header_; }
    // The object's file: what identifies an object within the process.
    dev_t dev() const { return dev_; }
    ino_t ino() const { return ino_; }

    // A thread of this process now owns the mutex one level more / less. While
    // any is owned the page stays mapped, even after the last handle: the kernel
    // writes to it if the owner thread ends without releasing.
    void Acquired(const std::shared_ptr<HeaderMapping>& self);
    void Released();

  private:
    ObjectHeader* header_;
    dev_t dev_;
    ino_t ino_;
    int owned_ = 0;  // guarded by the header cache's lock
};

class KernelObject : public HandleTarget {
  public:
    KernelObject(int fd, std::string path, std::shared_ptr<HeaderMapping> header);
    ~KernelObject() override;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectHeader* header() const { return header_->get(); }
    HeaderMapping& headerMapping() const { return *header_; }
    const std::shared_ptr<HeaderMapping>& headerMappingPtr() const { return header_; }
    ObjectKind kind() const { return static_cast<ObjectKind>(header()->kind); }
    int fd() const { return fd_; }

  private:
    int fd_;
    std::string path_;  // empty for an unnamed object
    std::shared_ptr<HeaderMapping> header_;
};

struct CreateResult {
    std::shared_ptr<KernelObject> object;
    bool existed = false;
};

// A new open file description of the object behind `fd`, without any lock, for
// mmap(). A mapping keeps the description it was made from alive after its
// descriptor is closed, and a lock on that description with it: mapping a
// holder's locked description would keep the object alive, or keep a remover's
// exclusive lock, for as long as the memory stays mapped. -1 on failure.
int OpenMappingDescription(int fd);

// How many objects the process's index of header pages knows: those whose
// page is mapped, and at most as many again that have gone since the last sweep.
size_t HeaderCacheEntries();

// Fills a new object's header; runs once, by the creator, before anyone else can
// open it.
using HeaderInitializer = void (*)(ObjectHeader* header, const void* context);

// Creates (or opens, existed = true) the named object. `extraBytes` is the size
// of a mapping's contents. Sets the last error and returns a null object on
// failure.
CreateResult CreateObject(ObjectKind kind, const char* name, uint64_t extraBytes,
                          HeaderInitializer init, const void* context);
std::shared_ptr<KernelObject> OpenObject(ObjectKind kind, const char* name);

}  // namespace platform::posix

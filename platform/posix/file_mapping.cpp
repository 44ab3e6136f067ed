#include "platform/file_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/errors.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/kernel_object.h"

namespace platform {
namespace {

struct View {
    std::shared_ptr<posix::KernelObject> object;  // keeps the mapping alive
    size_t length;
};

// Senders map the receiver's mailbox for every message. Unmapping a view costs
// every thread of the process a TLB flush, so the address range of an unmapped
// view is kept for a while and handed out again when the same object is mapped
// with the same length. A kept range is memory only: it holds no reference, so
// the object still goes when its last handle and view close.
struct KeptRange {
    dev_t dev;
    ino_t ino;
    size_t length;
    void* address;
};
constexpr size_t kKeptRanges = 32;
constexpr size_t kKeptBytes = 64u << 20;

struct ViewTable {
    std::mutex mutex;
    std::map<const void*, View> views;
    std::deque<KeptRange> kept;  // most recently unmapped first
    size_t keptBytes = 0;
};

ViewTable& Views() {
    static ViewTable* table = new ViewTable;  // NOLINT: lives as long as the process
    return *table;
}

// A kept range of this object and length, taken out of the table; null if none.
void* TakeKept(ViewTable& table, const posix::HeaderMapping& object, size_t length) {
    for (auto it = table.kept.begin(); it != table.kept.end(); ++it) {
        if (it->dev == object.dev() && it->ino == object.ino() && it->length == length) {
            void* address = it->address;
            table.keptBytes -= it->length;
            table.kept.erase(it);
            return address;
        }
    }
    return nullptr;
}

}  // namespace

Handle CreateFileMapping(const char* name, uint64_t size) {
    if (size == 0) {
        SetLastError(kErrorInvalidParameter);
        return kNullHandle;
    }
    return posix::HandleFor(
        posix::CreateObject(posix::ObjectKind::kMapping, name, size, nullptr, nullptr));
}

Handle OpenFileMapping(const char* name) {
    return posix::HandleFor(posix::OpenObject(posix::ObjectKind::kMapping, name));
}

void* MapViewOfFile(Handle mapping, size_t length) {
    auto object = posix::LookUpObject(mapping, posix::ObjectKind::kMapping);
    if (!object) return nullptr;
    uint64_t size = object->header()->mappingSize;
    if (length == 0) length = static_cast<size_t>(size);
    if (length > size) {
        SetLastError(kErrorAccessDenied);
        return nullptr;
    }
    ViewTable& table = Views();
    void* view;
    {
        std::lock_guard lock(table.mutex);
        view = TakeKept(table, object->headerMapping(), length);
    }
    if (!view) {
        int mappingFd = posix::OpenMappingDescription(object->fd());
        view = mappingFd < 0 ? MAP_FAILED
                             : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, mappingFd,
                                    static_cast<off_t>(posix::kHeaderSize));
        if (mappingFd >= 0) close(mappingFd);
        if (view == MAP_FAILED) {
            SetLastError(kErrorNotEnoughMemory);
            return nullptr;
        }
    }
    // The view shares the handle's reference: the object lives while either does.
    std::lock_guard lock(table.mutex);
    table.views[view] = View{std::move(object), length};
    return view;
}

bool UnmapViewOfFile(const void* view) {
    View removed;
    std::deque<KeptRange> evicted;
    {
        ViewTable& table = Views();
        std::lock_guard lock(table.mutex);
        auto it = table.views.find(view);
        if (it == table.views.end()) {
            SetLastError(kErrorInvalidParameter);
            return false;
        }
        removed = std::move(it->second);
        table.views.erase(it);
        const posix::HeaderMapping& object = removed.object->headerMapping();
        table.kept.push_front(
            {object.dev(), object.ino(), removed.length, const_cast<void*>(view)});
        table.keptBytes += removed.length;
        while (table.kept.size() > kKeptRanges || table.keptBytes > kKeptBytes) {
            table.keptBytes -= table.kept.back().length;
            evicted.push_back(table.kept.back());
            table.kept.pop_back();
        }
    }
    for (const KeptRange& range : evicted) munmap(range.address, range.length);
    return true;  // the reference goes here, outside the table's lock
}

size_t QueryViewSize(const void* view) {
    ViewTable& table = Views();
    std::lock_guard lock(table.mutex);
    auto it = table.views.find(view);
    if (it == table.views.end()) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    return it->second.length;
}

}  // namespace platform

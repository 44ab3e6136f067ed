#include "platform/file_mapping.h"

#include <sys/mman.h>

#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/kernel_object.h"

namespace platform {
namespace {

struct View {
    std::shared_ptr<posix::KernelObject> object;  // keeps the mapping alive
    size_t length;
};

struct ViewTable {
    std::mutex mutex;
    std::map<const void*, View> views;
};

ViewTable& Views() {
    static ViewTable* table = new ViewTable;  // NOLINT: lives as long as the process
    return *table;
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
    // The view shares the handle's reference: the object lives while either does.
    void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd(),
                      static_cast<off_t>(posix::kHeaderSize));
    if (view == MAP_FAILED) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    ViewTable& table = Views();
    std::lock_guard lock(table.mutex);
    table.views[view] = View{std::move(object), length};
    return view;
}

bool UnmapViewOfFile(const void* view) {
    View removed;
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
    }
    munmap(const_cast<void*>(view), removed.length);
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

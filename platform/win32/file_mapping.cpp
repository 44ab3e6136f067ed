#include "platform/file_mapping.h"

#include <map>
#include <mutex>

#include "platform/win32/named.h"

namespace platform {
namespace {

// No view of a larger mapping fits in the 128 TiB of a process's address space;
// the system would make a section that large (lazily) and fail only later, or,
// where the size wraps when rounded to pages, make a smaller one.
constexpr uint64_t kLargestMapping = uint64_t{1} << 47;

// The length of every view this process mapped, by its start. The system knows a
// view only in whole pages; the callers bound their reads by the length they
// asked for, and an address inside a view is not the view (the system would
// unmap the view around any address given).
struct ViewTable {
    std::mutex mutex;
    std::map<const void*, size_t> lengths;
};

ViewTable& Views() {
    static ViewTable* table = new ViewTable;  // NOLINT: used until the process ends
    return *table;
}

}  // namespace

Handle CreateFileMapping(const char* name, uint64_t size) {
    if (size > kLargestMapping) {
        ::SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    const std::optional<std::wstring> objectName = win32::ObjectName(name);
    if (!objectName) return kNullHandle;
    return win32::Remember(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                             static_cast<DWORD>(size >> 32), static_cast<DWORD>(size),
                             win32::NameOrNull(*objectName)),
        win32::ObjectKind::kMapping);
}

Handle OpenFileMapping(const char* name) {
    return win32::OpenNamed(name, win32::ObjectKind::kMapping, [](const wchar_t* objectName) {
        return ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, objectName);
    });
}

void* MapViewOfFile(Handle mapping, size_t length) {
    void* view =
        ::MapViewOfFile(win32::ToWin(mapping), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, length);
    if (!view) return nullptr;
    if (length == 0) {
        // The whole mapping, as long as the system made it.
        MEMORY_BASIC_INFORMATION region{};
        ::VirtualQuery(view, &region, sizeof region);
        length = region.RegionSize;
    }
    ViewTable& table = Views();
    std::lock_guard lock(table.mutex);
    table.lengths[view] = length;
    return view;
}

bool UnmapViewOfFile(const void* view) {
    {
        ViewTable& table = Views();
        std::lock_guard lock(table.mutex);
        if (table.lengths.erase(view) == 0) {
            ::SetLastError(kErrorInvalidParameter);
            return false;
        }
    }
    return ::UnmapViewOfFile(view) != FALSE;
}

size_t QueryViewSize(const void* view) {
    ViewTable& table = Views();
    std::lock_guard lock(table.mutex);
    auto it = table.lengths.find(view);
    if (it == table.lengths.end()) {
        ::SetLastError(kErrorInvalidParameter);
        return 0;
    }
    return it->second;
}

}  // namespace platform

/*
 * Keeps a process-wide map from handle bits to the kind of object each handle was made for. KindOf
 * answers from this map and asks the kernel through NtQueryObject only about handles it has not
 * recorded. Remember adds an entry when a create or open succeeds, and Forget removes it before
 * the handle closes; all three hold the table's mutex.
 */
#include "platform/win32/object_kind.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/errors.h"

namespace platform::win32 {
namespace {

struct KindTable {
    std::mutex mutex;
    std::unordered_map<uint64_t, ObjectKind> kinds;
};

KindTable& Kinds() {
    static KindTable* table = new KindTable;  // NOLINT: handles close until the process ends
    return *table;
}

ObjectKind AskTheSystem(Handle handle) {
    // The type information is the name's counted string followed by its text.
    alignas(PUBLIC_OBJECT_TYPE_INFORMATION) unsigned char buffer[512];
    ULONG length = 0;
    const NTSTATUS status =
        NtQueryObject(ToWin(handle), ObjectTypeInformation, buffer, sizeof buffer, &length);
    // Any failure, including a type name too long for the buffer, is reported as an invalid
    // handle.
    if (status != 0) {
        ::SetLastError(kErrorInvalidHandle);
        return ObjectKind::kInvalid;
    }
    const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    const std::wstring_view type(info->TypeName.Buffer, info->TypeName.Length / sizeof(wchar_t));
    // The kernel's type names differ from the API's: a mutex is a Mutant and a file mapping is a
    // Section.
    if (type == L"Event") return ObjectKind::kEvent;
    if (type == L"Semaphore") return ObjectKind::kSemaphore;
    if (type == L"Mutant") return ObjectKind::kMutex;
    if (type == L"Process") return ObjectKind::kProcess;
    if (type == L"Thread") return ObjectKind::kThread;
    if (type == L"Section") return ObjectKind::kMapping;
    return ObjectKind::kOther;
}

}  // namespace

ObjectKind KindOf(Handle handle) {
    {
        KindTable& table = Kinds();
        std::lock_guard lock(table.mutex);
        auto it = table.kinds.find(handle.bits());
        if (it != table.kinds.end()) return it->second;
    }
    return AskTheSystem(handle);
}

Handle Remember(HANDLE handle, ObjectKind kind) {
    if (handle) {
        const DWORD error = ::GetLastError();  // says whether the object existed
        {
            KindTable& table = Kinds();
            std::lock_guard lock(table.mutex);
            // A reused handle value overwrites the kind left by an earlier handle that was never
            // forgotten.
            table.kinds[FromWin(handle).bits()] = kind;
        }
        ::SetLastError(error);
    }
    return FromWin(handle);
}

void Forget(Handle handle) {
    KindTable& table = Kinds();
    std::lock_guard lock(table.mutex);
    table.kinds.erase(handle.bits());
}

}  // namespace platform::win32

#include "platform/win32/object_kind.h"

#include <string_view>

#include "platform/errors.h"
#include "platform/win32/windows_api.h"

namespace platform::win32 {

ObjectKind KindOf(Handle handle) {
    // The type information is the name's counted string followed by its text.
    alignas(PUBLIC_OBJECT_TYPE_INFORMATION) unsigned char buffer[512];
    ULONG length = 0;
    const NTSTATUS status =
        NtQueryObject(ToWin(handle), ObjectTypeInformation, buffer, sizeof buffer, &length);
    if (status != 0) {
        ::SetLastError(kErrorInvalidHandle);
        return ObjectKind::kInvalid;
    }
    const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    const std::wstring_view type(info->TypeName.Buffer, info->TypeName.Length / sizeof(wchar_t));
    if (type == L"Event") return ObjectKind::kEvent;
    if (type == L"Semaphore") return ObjectKind::kSemaphore;
    if (type == L"Mutant") return ObjectKind::kMutex;
    if (type == L"Process") return ObjectKind::kProcess;
    if (type == L"Thread") return ObjectKind::kThread;
    if (type == L"Section") return ObjectKind::kMapping;
    return ObjectKind::kOther;
}

}  // namespace platform::win32

// What the create and open calls of every kind of named object share.
#pragma once

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/win32/object_kind.h"
#include "platform/win32/object_name.h"
#include "platform/win32/windows_api.h"

namespace platform::win32 {

// An open leaves the last error alone on success in Windows; the platform's
// callers read kErrorSuccess after every successful create or open.
inline Handle Opened(HANDLE handle, ObjectKind kind) {
    if (handle) ::SetLastError(kErrorSuccess);
    return Remember(handle, kind);
}

// Opens the object named `name` with `open` (an Open...W function); an empty or
// null name names nothing (kErrorInvalidParameter).
template <typename OpenW>
Handle OpenNamed(const char* name, ObjectKind kind, OpenW open) {
    const std::optional<std::wstring> objectName = ObjectName(name);
    if (!objectName) return kNullHandle;
    if (objectName->empty()) {
        ::SetLastError(kErrorInvalidParameter);
        return kNullHandle;
    }
    return Opened(open(objectName->c_str()), kind);
}

}  // namespace platform::win32

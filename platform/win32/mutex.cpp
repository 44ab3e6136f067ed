/*
 * Creates, opens and releases Windows mutexes, with names passed through ObjectName, and notes
 * each new handle as a mutex so that waits need not ask the system about it.
 */
#include "platform/mutex.h"

#include "platform/win32/named.h"

namespace platform {

Handle CreateMutex(const char* name) {
    const std::optional<std::wstring> objectName = win32::ObjectName(name);
    if (!objectName) return kNullHandle;
    return win32::Remember(::CreateMutexW(nullptr, FALSE, win32::NameOrNull(*objectName)),
                           win32::ObjectKind::kMutex);
}

Handle OpenMutex(const char* name) {
    return win32::OpenNamed(name, win32::ObjectKind::kMutex, [](const wchar_t* objectName) {
        // These rights are enough to wait on the mutex and to release it.
        return ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, objectName);
    });
}

bool ReleaseMutex(Handle mutex) {
    return ::ReleaseMutex(win32::ToWin(mutex)) != FALSE;
}

}  // namespace platform

#include "platform/semaphore.h"

#include "platform/win32/named.h"

namespace platform {

Handle CreateSemaphore(const char* name, int32_t initialCount, int32_t maximumCount) {
    const std::optional<std::wstring> objectName = win32::ObjectName(name);
    if (!objectName) return kNullHandle;
    return win32::Remember(
        ::CreateSemaphoreW(nullptr, initialCount, maximumCount, win32::NameOrNull(*objectName)),
        win32::ObjectKind::kSemaphore);
}

Handle OpenSemaphore(const char* name) {
    return win32::OpenNamed(name, win32::ObjectKind::kSemaphore, [](const wchar_t* objectName) {
        return ::OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, objectName);
    });
}

bool ReleaseSemaphore(Handle semaphore, int32_t releaseCount, int32_t* previousCount) {
    // A release of nothing is refused as on POSIX (some versions of the system
    // let it pass as a no-op).
    if (releaseCount < 1) {
        ::SetLastError(kErrorInvalidParameter);
        return false;
    }
    // The count before is written only when the release succeeds.
    LONG previous = 0;
    if (!::ReleaseSemaphore(win32::ToWin(semaphore), releaseCount, &previous)) return false;
    if (previousCount) *previousCount = previous;
    return true;
}

}  // namespace platform

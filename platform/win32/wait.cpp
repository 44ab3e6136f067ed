#include "platform/wait.h"

#include <array>

#include "platform/errors.h"
#include "platform/win32/object_kind.h"
#include "platform/win32/windows_api.h"

namespace platform {

static_assert(kInfinite == INFINITE);
static_assert(kWaitObject0 == WAIT_OBJECT_0);
static_assert(kWaitAbandoned == WAIT_ABANDONED);
static_assert(kWaitTimeout == WAIT_TIMEOUT);
static_assert(kWaitFailed == WAIT_FAILED);
static_assert(kMaximumWaitObjects == MAXIMUM_WAIT_OBJECTS);

uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds) {
    const DWORD result = ::WaitForSingleObject(win32::ToWin(handle), milliseconds);
    if (result == WAIT_FAILED) {
        // The system refuses an object that cannot be waited on (a mapping) by the
        // rights of its handle; callers are told what POSIX tells them.
        const DWORD error = ::GetLastError();
        switch (win32::KindOf(handle)) {
            case win32::ObjectKind::kEvent:
            case win32::ObjectKind::kSemaphore:
            case win32::ObjectKind::kMutex:
            case win32::ObjectKind::kProcess:
            case win32::ObjectKind::kThread:
                ::SetLastError(error);
                break;
            default:
                ::SetLastError(kErrorInvalidHandle);
                break;
        }
    }
    return result;
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll,
                                uint32_t milliseconds) {
    // The contract is the one the POSIX backend can keep: any one of up to 64
    // events and semaphores. The system would take more kinds, and waits for all;
    // code that relied on that here would fail on POSIX.
    if (count == 0 || count > kMaximumWaitObjects || waitAll || handles == nullptr) {
        ::SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    std::array<HANDLE, kMaximumWaitObjects> objects{};
    for (uint32_t i = 0; i < count; ++i) {
        switch (win32::KindOf(handles[i])) {
            case win32::ObjectKind::kInvalid:
                return kWaitFailed;
            case win32::ObjectKind::kEvent:
            case win32::ObjectKind::kSemaphore:
                objects[i] = win32::ToWin(handles[i]);
                break;
            default:
                ::SetLastError(kErrorInvalidParameter);
                return kWaitFailed;
        }
    }
    return ::WaitForMultipleObjects(count, objects.data(), FALSE, milliseconds);
}

}  // namespace platform

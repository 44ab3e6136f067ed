#include "platform/registered_wait.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/wait.h"
#include "platform/win32/object_kind.h"
#include "platform/win32/windows_api.h"

namespace platform {
namespace {

// One registered wait. The system's wait is given a handle of its own on the
// process (the caller may close theirs), and calls the trampoline, which keeps
// the platform's promises the system does not: a callback not yet started when
// the wait is given back never runs, and giving the wait back from inside its own
// callback does not wait for itself.
struct Registration {
    HANDLE systemWait = nullptr;
    UniqueHandle process;
    WaitOrTimerCallback callback = nullptr;
    void* context = nullptr;
    bool givenBack = false;
    DWORD runningThread = 0;  // the thread inside the callback, 0 when none
};

// Every registration until both its caller has given it back and no callback of
// it can run any more. Keyed by the system's wait handle, which is also the
// caller's: a handle not found here is closed or forged and never reaches the
// system, which would take it for a pointer.
struct Registry {
    std::mutex mutex;
    std::map<HANDLE, std::unique_ptr<Registration>> waits;
};

Registry& GetRegistry() {
    static Registry* registry = new Registry;  // NOLINT: callbacks may run until the process ends
    return *registry;
}

void CALLBACK Trampoline(void* context, BOOLEAN timedOut) {
    auto* registration = static_cast<Registration*>(context);
    Registry& registry = GetRegistry();
    {
        std::lock_guard lock(registry.mutex);
        if (registration->givenBack) {
            // Given back before it started: it does not run, and nothing else will
            // touch the registration.
            registry.waits.erase(registration->systemWait);
            return;
        }
        registration->runningThread = ::GetCurrentThreadId();
    }
    registration->callback(registration->context, timedOut != FALSE);
    std::lock_guard lock(registry.mutex);
    registration->runningThread = 0;
    if (registration->givenBack) registry.waits.erase(registration->systemWait);
}

}  // namespace

bool RegisterWaitForSingleObject(Handle* waitHandle, Handle object, WaitOrTimerCallback callback,
                                 void* context, uint32_t milliseconds, uint32_t flags) {
    if (waitHandle == nullptr || callback == nullptr || milliseconds != kInfinite ||
        flags != kWtExecuteOnlyOnce) {
        ::SetLastError(kErrorInvalidParameter);
        return false;
    }
    switch (win32::KindOf(object)) {
        case win32::ObjectKind::kInvalid:
            return false;
        case win32::ObjectKind::kProcess:
            break;
        default:
            ::SetLastError(kErrorInvalidParameter);
            return false;
    }
    auto registration = std::make_unique<Registration>();
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), win32::ToWin(object), ::GetCurrentProcess(), &own,
                           SYNCHRONIZE, FALSE, 0)) {
        return false;
    }
    registration->process.reset(win32::FromWin(own));
    registration->callback = callback;
    registration->context = context;
    Registration* raw = registration.get();
    Registry& registry = GetRegistry();
    // Held until the registration is in the table: its callback may come at once.
    std::lock_guard lock(registry.mutex);
    HANDLE systemWait = nullptr;
    if (!::RegisterWaitForSingleObject(&systemWait, own, Trampoline, raw, INFINITE,
                                       WT_EXECUTEONLYONCE)) {
        return false;
    }
    raw->systemWait = systemWait;
    registry.waits.emplace(systemWait, std::move(registration));
    *waitHandle = win32::FromWin(systemWait);
    return true;
}

bool UnregisterWaitEx(Handle waitHandle, bool waitForCallback) {
    HANDLE systemWait = win32::ToWin(waitHandle);
    Registry& registry = GetRegistry();
    bool ownCallback = false;
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.waits.find(systemWait);
        if (it == registry.waits.end() || it->second->givenBack) {
            ::SetLastError(kErrorInvalidHandle);
            return false;
        }
        it->second->givenBack = true;
        ownCallback = it->second->runningThread == ::GetCurrentThreadId();
    }
    // Waiting for the callbacks from inside the callback would wait forever.
    const bool waitHere = waitForCallback && !ownCallback;
    const BOOL done = ::UnregisterWaitEx(systemWait, waitHere ? INVALID_HANDLE_VALUE : nullptr);
    // Not done (ERROR_IO_PENDING): a callback is queued or under way; the
    // trampoline sees the wait given back and lets go of it when it ends.
    if (done || waitHere) {
        std::lock_guard lock(registry.mutex);
        auto it = registry.waits.find(systemWait);
        if (it != registry.waits.end() && it->second->runningThread == 0) registry.waits.erase(it);
    }
    return true;
}

}  // namespace platform

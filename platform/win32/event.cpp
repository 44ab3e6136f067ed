/*
 * Creates, opens, sets and resets events through the system's event calls. Each handle, created or
 * opened, goes to the win32 helpers with ObjectKind::kEvent, which records it as an event.
 */
#include "platform/event.h"

#include "platform/win32/named.h"

namespace platform {

Handle CreateEvent(const char* name, bool manualReset, bool initialState) {
    const std::optional<std::wstring> objectName = win32::ObjectName(name);
    // A name that ObjectName rejects creates nothing and returns kNullHandle.
    if (!objectName) return kNullHandle;
    return win32::Remember(
        ::CreateEventW(nullptr, manualReset, initialState, win32::NameOrNull(*objectName)),
        win32::ObjectKind::kEvent);
}

Handle OpenEvent(const char* name) {
    return win32::OpenNamed(name, win32::ObjectKind::kEvent, [](const wchar_t* objectName) {
        // SYNCHRONIZE lets the handle be waited on, and EVENT_MODIFY_STATE lets SetEvent and
        // ResetEvent work on it. FALSE means the handle is not inherited.
        return ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, objectName);
    });
}

bool SetEvent(Handle event) {
    return ::SetEvent(win32::ToWin(event)) != FALSE;
}

bool ResetEvent(Handle event) {
    return ::ResetEvent(win32::ToWin(event)) != FALSE;
}

}  // namespace platform

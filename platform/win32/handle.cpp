#include "platform/handle.h"

#include "platform/win32/object_kind.h"
#include "platform/win32/windows_api.h"

namespace platform {

bool CloseHandle(Handle handle) {
    // Forgotten first: once closed, the value may come back for another object.
    win32::Forget(handle);
    return ::CloseHandle(win32::ToWin(handle)) != FALSE;
}

}  // namespace platform

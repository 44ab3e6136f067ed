#include "platform/handle.h"

#include "platform/win32/windows_api.h"

namespace platform {

bool CloseHandle(Handle handle) {
    return ::CloseHandle(win32::ToWin(handle)) != FALSE;
}

}  // namespace platform

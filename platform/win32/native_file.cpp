/*
 * Closes the Windows handle behind a NativeFile; -1 means none, so a repeated Close succeeds.
 */
#include "platform/native_file.h"

#include "platform/win32/windows_api.h"

namespace platform {

bool NativeFile::Close() {
    return native_ == -1 ||
           ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1))) != FALSE;
}

}  // namespace platform

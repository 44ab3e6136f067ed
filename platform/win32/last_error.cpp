/*
 * Checks at compile time that each platform error constant equals the system's code of the same
 * meaning. GetLastError results can then be compared with the platform constants directly.
 * GetLastError and SetLastError forward to the system unchanged.
 */
#include "platform/errors.h"
#include "platform/win32/windows_api.h"

namespace platform {

// The platform's codes are the system's own: nothing is translated.
static_assert(kErrorSuccess == ERROR_SUCCESS);
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE);
static_assert(kErrorNotOwner == ERROR_NOT_OWNER);
static_assert(kErrorTooManyPosts == ERROR_TOO_MANY_POSTS);

// This returns the calling thread's last error, as set by the failed system call or by
// SetLastError.
uint32_t GetLastError() {
    return ::GetLastError();
}

void SetLastError(uint32_t error) {
    ::SetLastError(error);
}

}  // namespace platform

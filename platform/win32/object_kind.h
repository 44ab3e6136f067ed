// What kind of object a handle names. The calls that accept only some kinds (the
// multi-object wait, the registered wait) ask here, so that they refuse the others
// as they do on POSIX instead of waiting on them.
//
// Asking the system costs a round trip to the kernel (under Wine, to its server)
// for every handle of every wait, more than the wait itself. So the platform notes
// the kind of every handle it creates or opens, and forgets it when the handle is
// closed through it; only handles it did not make are asked about.
#pragma once

#include "platform/handle.h"
#include "platform/win32/windows_api.h"

namespace platform::win32 {

enum class ObjectKind { kInvalid, kEvent, kSemaphore, kMutex, kProcess, kThread, kMapping, kOther };

// kInvalid (with kErrorInvalidHandle as the last error) when the handle is not open.
ObjectKind KindOf(Handle handle);

// Notes the kind of a handle just made (none when `handle` is null) and returns
// it. The last error stays as the call that made the handle left it.
Handle Remember(HANDLE handle, ObjectKind kind);

// Forgets a handle about to be closed.
void Forget(Handle handle);

}  // namespace platform::win32

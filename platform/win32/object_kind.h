// What kind of object a handle names, as the system reports it. The calls that
// accept only some kinds (the multi-object wait, the registered wait) ask here,
// so that they refuse the others as they do on POSIX instead of waiting on them.
#pragma once

#include "platform/handle.h"

namespace platform::win32 {

enum class ObjectKind { kInvalid, kEvent, kSemaphore, kMutex, kProcess, kThread, kMapping, kOther };

// kInvalid (with kErrorInvalidHandle as the last error) when the handle is not open.
ObjectKind KindOf(Handle handle);

}  // namespace platform::win32

// The process's table of open handles. A handle value names a slot and the
// slot's generation, so a closed or forged handle is recognised rather than
// reaching freed state.
#pragma once

#include <memory>

#include "platform/handle.h"
#include "platform/posix/kernel_object.h"

namespace platform::posix {

Handle InsertHandle(std::shared_ptr<HandleTarget> target);
std::shared_ptr<HandleTarget> LookUpHandle(Handle handle);
std::shared_ptr<HandleTarget> RemoveHandle(Handle handle);

// A new handle on a created or opened object; null when there is none. A
// create's last error (whether the object existed) survives the insertion.
Handle HandleFor(CreateResult result);
Handle HandleFor(std::shared_ptr<KernelObject> object);

// The kernel object behind `handle` if it is of `kind`; otherwise null with
// kErrorInvalidHandle.
std::shared_ptr<KernelObject> LookUpObject(Handle handle, ObjectKind kind);

}  // namespace platform::posix

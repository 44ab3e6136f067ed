// Named mutexes: owned by the thread whose wait succeeded, recursive, released
// only by their owner. A mutex whose owner thread (or process) ends without
// releasing it is abandoned: the next wait returns kWaitAbandoned and owns it.
#pragma once

#include "platform/handle.h"

namespace platform {

// Creates (not owned) or (kErrorAlreadyExists) opens the mutex `name`.
Handle CreateMutex(const char* name);
Handle OpenMutex(const char* name);

// Releases one level of ownership; kErrorNotOwner when the calling thread does
// not own it.
bool ReleaseMutex(Handle mutex);

}  // namespace platform

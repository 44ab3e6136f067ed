// Named counting semaphores.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// Creates or (kErrorAlreadyExists) opens the semaphore `name`. kErrorInvalidParameter
// when maximum < 1 or initial is outside 0..maximum.
Handle CreateSemaphore(const char* name, int32_t initialCount, int32_t maximumCount);
Handle OpenSemaphore(const char* name);

// Raises the count by `releaseCount`. Fails with kErrorTooManyPosts, leaving the
// count unchanged, when that would pass the maximum. `previousCount` may be null.
bool ReleaseSemaphore(Handle semaphore, int32_t releaseCount, int32_t* previousCount);

}  // namespace platform

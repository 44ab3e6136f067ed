// Named events. An auto-reset event lets exactly one waiter through per set and
// then resets itself; a manual-reset event stays set until it is reset.
#pragma once

#include "platform/handle.h"

namespace platform {

// Creates or (kErrorAlreadyExists) opens the event `name`; the flags apply only
// when it is created. Null name: an unnamed event.
Handle CreateEvent(const char* name, bool manualReset, bool initialState);
Handle OpenEvent(const char* name);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

}  // namespace platform

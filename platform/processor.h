// The processor itself, for the few places that wait by looking at memory
// instead of sleeping in the kernel.
#pragma once

namespace platform {

// Tells the processor that the calling thread is in a busy-wait loop (as
// Win32's YieldProcessor does): it lets a sibling hardware thread run and saves
// power, and it does not give up the thread's time slice. Loops that call it
// must bound themselves.
void YieldProcessor();

}  // namespace platform

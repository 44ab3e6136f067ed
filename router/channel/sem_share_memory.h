// The routines of one end of the shared-memory text channel. The server end
// creates the buffer and its handshake objects, the client end opens them and
// holds the single-client lock; both ends read and write. Routines return 1 for
// success and 0 for failure, and close their whole end after any failed step
// (the close always returns 0, so a failing routine can return it).
//
// The end's handles are process-wide (one end per process) and may be used by
// any thread; see channel_end.h for how a close on one thread stays safe for the
// others. Every line goes through the router's log writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace semShareMemory {

// Opens the semaphore `name`; none on failure, with a log line.
platform::Handle onOpenSemaphore(const char* name);

// Opens, or creates when it does not exist, each of the three semaphores of this
// end. 0 when one can be neither opened nor created.
int onSemaphorInit();

// Starts the server end: creates the buffer, the client lock (which must be new)
// and the two events.
int startShareMemoryServer();

// Starts the client end: takes the client lock (waiting at most 500 ms) on the
// calling thread, which keeps it until this end closes on that thread, and
// opens the buffer and the two events.
int startShareMemoryClient();

// Read handshake: announces a reader, waits for a text and appends it to `text`.
// A text that this process wrote itself is left for the peer (1, nothing
// appended).
int semShareMemory_readShareMemory(std::string& text);

// Write handshake, for a writer that holds the buffer token: places the text
// within 3000 ms. A text longer than 1,048,575 bytes is refused untouched.
int semShareMemory_writeShareMemory(const char* text, size_t length);

// Waits for one object; the wait's result.
uint32_t onWaitSemaphore(platform::Handle handle, uint32_t milliseconds);

// Raises a semaphore's count; nonzero on success.
int onReleaseSemaphore(platform::Handle handle, int32_t count);

// Closes the whole end. Always 0.
int closeShareMemory();

}  // namespace semShareMemory

// What the system says of the test process itself: what it has used so far, for
// tests that prove a mechanism neither spins nor keeps what it should let go, and
// its parent, as the system's own call for it tells.
#pragma once

#include <chrono>
#include <cstdint>

namespace testsupport {

// Processor time (user and system) of all threads of the calling process.
std::chrono::milliseconds OwnProcessorTime();

// Memory of the calling process that is resident now, in KiB (the working set
// on Windows); 0 when the system does not say.
int64_t OwnResidentKilobytes();

// The id of the process that started the calling one; 0 when the system names
// none (a Windows program that Wine started from outside its own processes).
uint32_t OwnParentProcessId();

// The threads of the calling process that the system lists at this moment.
int OwnThreadCount();

}  // namespace testsupport

// Whether a thread of the test process sleeps in the kernel, for tests that must
// act only once their waiting threads are really waiting.
#pragma once

#include <cstdint>

namespace testsupport {

// The calling thread's id as the system knows it.
uint64_t CurrentThreadId();

// False where the system does not show it (Windows, under Wine: every thread
// reads as running); tests that need it skip there.
bool CanSeeThreadsAsleep();

// True once the thread `id` of this process is asleep.
bool ThreadIsAsleep(uint64_t id);

}  // namespace testsupport

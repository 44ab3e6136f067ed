#include "tests/support/thread_state.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace testsupport {

uint64_t CurrentThreadId() {
    return GetCurrentThreadId();
}

// The system's process list has a state for every thread, but Wine fills in none.
bool CanSeeThreadsAsleep() {
    return false;
}

bool ThreadIsAsleep(uint64_t) {
    return false;
}

}  // namespace testsupport

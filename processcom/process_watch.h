// Tells when a process ends, without a thread of its own blocked on it: the
// platform's wait thread runs the callback once the process has ended.
//
// Threads: the callback runs on the platform's wait thread and must return
// promptly; it must not destroy its own watch. The destructor returns only once
// a callback under way has returned, after which the callback is not called.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/handle.h"

namespace processCom {

// Whether the process `pid` has ended (or cannot be opened at all, as one that
// has gone long since). False for 0, which names no process.
bool ProcessEnded(uint32_t pid);

class ProcessWatch {
  public:
    ProcessWatch(uint32_t pid, std::function<void()> ended);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // False when the process could not be opened (it has ended already, or is
    // not ours to watch) or the wait could not be registered.
    bool Watching() const { return wait != platform::kNullHandle; }

  private:
    static void Ended(void* context, bool timedOut);

    std::function<void()> ended;
    platform::UniqueHandle process;
    platform::Handle wait = platform::kNullHandle;
};

}  // namespace processCom

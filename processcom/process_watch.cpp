/*
 * Reports whether a process has ended, and watches one without a blocking thread: the constructor
 * opens the process and registers a one-shot wait whose callback runs the stored function, and the
 * destructor unregisters, waiting for a running callback.
 */
#include "processcom/process_watch.h"

#include <utility>

#include "platform/process.h"
#include "platform/registered_wait.h"
#include "platform/wait.h"

namespace processCom {

bool ProcessEnded(uint32_t pid) {
    if (pid == 0) return false;
    platform::UniqueHandle process(platform::OpenProcess(pid));
    // A process that cannot be opened counts as ended; otherwise a zero-timeout wait tests whether
    // it is already signalled.
    return !process || platform::WaitForSingleObject(process.get(), 0) == platform::kWaitObject0;
}

ProcessWatch::ProcessWatch(uint32_t pid, std::function<void()> ended)
    : ended(std::move(ended)),
      process(pid != 0 ? platform::OpenProcess(pid) : platform::kNullHandle) {
    if (process &&
        !platform::RegisterWaitForSingleObject(&wait, process.get(), Ended, this,
                                               platform::kInfinite, platform::kWtExecuteOnlyOnce)) {
        // Cleared so Watching reports false and the destructor unregisters nothing.
        wait = platform::kNullHandle;
    }
}

ProcessWatch::~ProcessWatch() {
    if (wait) platform::UnregisterWaitEx(wait, true);
}

void ProcessWatch::Ended(void* context, bool) {
    static_cast<ProcessWatch*>(context)->ended();
}

}  // namespace processCom

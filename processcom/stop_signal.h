// A stop request for a worker thread of this process, with waits that end early
// when the stop is requested. The threads of a participant sleep on it instead of
// sleeping blindly, so that a stop never waits out a 3 or 5 second pause. A
// nudge ends the current (or next) wait early too, without asking for a stop:
// something the sleeping thread looks at has changed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace processCom {

class StopSignal {
  public:
    void Request() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested.store(true);
        }
        changed.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        requested.store(false);
    }
    bool Requested() const { return requested.load(); }

    void Nudge() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            nudged = true;
        }
        changed.notify_all();
    }

    // Waits `milliseconds`, or until a stop is requested (true) or a nudge comes
    // (false; the nudge is taken).
    bool WaitFor(uint32_t milliseconds) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [this] { return requested.load() || nudged; });
        nudged = false;
        return requested.load();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> requested{false};
    bool nudged = false;
};

}  // namespace processCom

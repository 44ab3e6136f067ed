// A stop request for a worker thread of this process, with waits that end early
// when the stop is requested. The threads of a participant sleep on it instead of
// sleeping blindly, so that a stop never waits out a 3 or 5 second pause.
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

    // Waits `milliseconds` or until a stop is requested; true when it is.
    bool WaitFor(uint32_t milliseconds) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return requested.load(); });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> requested{false};
};

}  // namespace processCom

// Shared by every processcom test that looks at log lines: the lines this process
// logs, captured through the receiver, with waits on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "processcom/processCom.h"

namespace processcomtest {

using namespace std::chrono_literals;

// Long enough for a loaded machine and the sanitizer build; a passing test never
// waits this long.
inline constexpr std::chrono::milliseconds kWait = 30s;

// Collects every log line of this process while it lives.
class LogCapture {
  public:
    LogCapture() {
        processCom::SetLogReciver([this](char* line) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.emplace_back(line);
            }
            changed_.notify_all();
            return 0;
        });
    }
    ~LogCapture() { processCom::SetLogReciver(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int Count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(line, false);
    }
    int CountContaining(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(part, true);
    }
    // Waits until `line` has been logged at least `times` times.
    bool WaitFor(const std::string& line, int times = 1,
                 std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return CountLocked(line, false) >= times; });
    }
    bool WaitForContaining(const std::string& part, int times = 1,
                           std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return CountLocked(part, true) >= times; });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    // Lines equal to `text`, or containing it; the caller holds the mutex.
    int CountLocked(const std::string& text, bool containing) const {
        int n = 0;
        for (const auto& l : lines_) {
            n += (containing ? l.find(text) != std::string::npos : l == text) ? 1 : 0;
        }
        return n;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace processcomtest

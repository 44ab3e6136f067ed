// Shared by the channel tests: a test peer in a process of its own whose lines are
// collected as they come, and the service of this process with what reached its
// callable.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "processcom/tests/log_capture.h"
#include "router/channel/sem_share_memory_service.h"
#include "tests/support/child_process.h"

namespace channeltest {

using namespace std::chrono_literals;
using processcomtest::kWait;

// A peer program: the literal server end, or an end of ours (see helpers/).
class PeerProcess {
  public:
    PeerProcess(const std::string& program, const std::vector<std::string>& args)
        : child_(testsupport::HelperPath(program), args), pump_([this] { Pump(); }) {}
    ~PeerProcess() {
        Kill();
        pump_.join();
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    static std::unique_ptr<PeerProcess> Literal() {
        return std::make_unique<PeerProcess>("literal_server_end", std::vector<std::string>{});
    }
    static std::unique_ptr<PeerProcess> Ours(const std::string& role, bool log = false) {
        std::vector<std::string> args{role};
        if (log) args.push_back("log");
        return std::make_unique<PeerProcess>("channel_end_peer", args);
    }

    void Command(const std::string& line) { child_.WriteLine(line); }

    // Sends `command` and waits for the line `answer`.
    bool Do(const std::string& command, const std::string& answer) {
        size_t seen = Lines().size();
        Command(command);
        return WaitFor([&](const std::vector<std::string>& lines) {
            for (size_t i = seen; i < lines.size(); ++i) {
                if (lines[i] == answer) return true;
            }
            return false;
        });
    }
    bool Start() {
        size_t seen = Lines().size();
        Command("start");
        bool answered = WaitFor([&](const std::vector<std::string>& lines) {
            for (size_t i = seen; i < lines.size(); ++i) {
                if (lines[i] == "READY" || lines[i] == "FAILED") return true;
            }
            return false;
        });
        return answered && Count("READY") > 0;
    }

    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
    }
    bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = kWait) {
        return WaitFor([&](const auto&) { return CountLocked(line) > 0; }, timeout);
    }
    bool WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = kWait) {
        return WaitFor(
            [&](const auto& lines) {
                for (const auto& l : lines) {
                    if (l.rfind(prefix, 0) == 0) return true;
                }
                return false;
            },
            timeout);
    }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int Count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(line);
    }
    // How often each text reached the peer's consumer ("RECV <text>").
    std::map<std::string, int> Received() const {
        std::map<std::string, int> received;
        for (const auto& l : Lines()) {
            if (l.rfind("RECV ", 0) == 0) ++received[l.substr(5)];
        }
        return received;
    }
    // The texts the peer sent, with whether its send reported them written.
    std::map<std::string, bool> Sent() const {
        std::map<std::string, bool> sent;
        for (const auto& l : Lines()) {
            if (l.rfind("SENT ", 0) != 0) continue;
            size_t blank = l.rfind(' ');
            sent[l.substr(5, blank - 5)] = l.substr(blank + 1) == "1";
        }
        return sent;
    }

    void Kill() {
        child_.Kill(9);
        child_.Wait(30s);
    }
    testsupport::ChildProcess& process() { return child_; }

  private:
    void Pump() {
        for (;;) {
            auto line = child_.ReadLine(1h);
            if (!line) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(*line);
            }
            changed_.notify_all();
        }
    }
    int CountLocked(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines_) n += l == line ? 1 : 0;
        return n;
    }

    testsupport::ChildProcess child_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::thread pump_;
};

// True when the named manual-reset event of the channel is set (seen through a
// handle of our own, without touching it).
inline bool EventIsSet(const char* name) {
    platform::UniqueHandle event(platform::OpenEvent(name));
    return event && platform::WaitForSingleObject(event.get(), 0) == platform::kWaitObject0;
}

// Waits until `done` holds, looking every millisecond; false after `timeout`.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Milliseconds since `start`.
inline int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// The service of this process and every text its callable got.
class LocalService {
  public:
    LocalService()
        : service_([this](const char* text) {
              {
                  std::lock_guard<std::mutex> lock(mutex_);
                  received_.emplace_back(text);
              }
              changed_.notify_all();
          }) {}

    CECP::SemShareMemoryService& operator*() { return service_; }
    CECP::SemShareMemoryService* operator->() { return &service_; }

    bool Send(const std::string& text) { return service_.send(text.data(), text.size()); }

    // Sends `count` texts "<prefix>-<thread>-<i>" from each of `threads` threads
    // at once; the texts with whether send reported them sent.
    std::map<std::string, bool> SendFromThreads(int threads, int count, const std::string& prefix) {
        std::mutex mutex;
        std::map<std::string, bool> sent;
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < count; ++i) {
                    std::string text = prefix + "-" + std::to_string(t) + "-" + std::to_string(i);
                    bool ok = Send(text);
                    std::lock_guard<std::mutex> lock(mutex);
                    sent[text] = ok;
                }
            });
        }
        for (auto& sender : senders) sender.join();
        return sent;
    }

    // How often each text reached the callable.
    std::map<std::string, int> ReceivedCounts() const {
        std::map<std::string, int> counts;
        for (const auto& text : Received()) ++counts[text];
        return counts;
    }

    std::vector<std::string> Received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> received_;
    CECP::SemShareMemoryService service_;
};

}  // namespace channeltest

// The processes around the router program in its tests: the desktop client's end
// of the channel, suite participants, and the program's log file (the program
// itself under a parent that reports its end is in posix/router_program.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processcom/processCom.h"
#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"

namespace programtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh folder for one program run (its working directory and log).
inline std::string NewDirectory(const std::string& name) {
    std::string dir = testsupport::TempDirectory() + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::chrono::milliseconds Left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : 0ms;
}

// Reads lines of `child` until one for which `wanted` is true; nullopt when the
// time is up or the output ends. Every other line goes to `passed`.
template <typename Wanted, typename Passed>
std::optional<std::string> ReadUntil(testsupport::ChildProcess& child,
                                     std::chrono::milliseconds timeout, Wanted wanted,
                                     Passed passed) {
    auto deadline = Clock::now() + timeout;
    while (auto line = child.ReadLine(Left(deadline))) {
        if (wanted(*line)) return line;
        passed(*line);
    }
    return std::nullopt;
}

inline bool StartsWith(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
}

// Every log line of this process, for as long as it lives.
class LogLines {
  public:
    LogLines() {
        processCom::SetLogReciver([this](char* line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            return 0;
        });
    }
    ~LogLines() { processCom::SetLogReciver({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> Matching(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& line : lines_) {
            if (StartsWith(line, prefix)) found.push_back(line);
        }
        return found;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The router program's log, "brannock.log" in its working directory (or another
// file there that a process appends to).
class LogFile {
  public:
    explicit LogFile(const std::string& directory, const std::string& name = "brannock.log")
        : path_(directory + "/" + name) {}

    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    // The log is a file that other processes append to; it is looked at every
    // 20 ms until it holds `text`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 60s) const {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (Contains(text)) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    int Count(const std::string& text) const {
        std::string all = Text();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

  private:
    std::string path_;
};

// The desktop client's end of the channel (helper channel_server_end).
class DesktopEnd {
  public:
    DesktopEnd() : child_(testsupport::HelperPath("channel_server_end"), {}) {
        ready_ = child_.WaitForLine("READY", 60s);
    }
    bool ready() const { return ready_; }

    // The next text the router's end wrote, in arrival order.
    std::optional<std::string> NextText(std::chrono::milliseconds timeout = 60s) {
        if (texts_.empty()) {
            auto line = ReadUntil(
                child_, timeout, [](const std::string& l) { return StartsWith(l, "RECV "); },
                [](const std::string&) {});
            if (!line) return std::nullopt;
            Keep(*line);
        }
        return Take();
    }
    bool Write(const std::string& text) {
        if (!child_.WriteLine("write " + text)) return false;
        auto answer = ReadUntil(
            child_, 60s, [](const std::string& l) { return l == "OK write" || l == "FAIL write"; },
            [this](const std::string& l) { Keep(l); });
        return answer == "OK write";
    }

    // From now on the desktop client takes no more texts, as one that hangs.
    bool StopReading() {
        child_.WriteLine("stop-reading");
        return ReadUntil(
                   child_, 60s, [](const std::string& l) { return l == "OK stop-reading"; },
                   [this](const std::string& l) { Keep(l); })
            .has_value();
    }

  private:
    void Keep(const std::string& line) {
        if (StartsWith(line, "RECV ")) texts_.push_back(line.substr(5));
    }
    std::string Take() {
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        return text;
    }

    testsupport::ChildProcess child_;
    std::deque<std::string> texts_;
    bool ready_ = false;
};

// A suite participant: processcom's participant helper, driven line by line.
class Participant {
  public:
    Participant() : child_(PARTICIPANT_PROGRAM, {}) {}

    void Do(const std::string& command) { child_.WriteLine(command); }
    // Reads lines until one starts with `prefix`; the line, or nullopt.
    std::optional<std::string> Expect(const std::string& prefix,
                                      std::chrono::milliseconds timeout = 60s) {
        return ReadUntil(
            child_, timeout, [&](const std::string& l) { return StartsWith(l, prefix); },
            [](const std::string&) {});
    }
    bool Ok(const std::string& command, std::chrono::milliseconds timeout = 60s) {
        Do(command);
        std::string verb = command.substr(0, command.find(' '));
        auto line = Expect("OK " + verb, timeout);
        return line.has_value();
    }
    testsupport::ChildProcess& process() { return child_; }

  private:
    testsupport::ChildProcess child_;
};

}  // namespace programtest

// Drives one participant helper process (helpers/participant.cpp) for the
// scenario tests: sends it commands, keeps every line it prints (read on a thread
// of its own), and waits for lines in any order. A line is taken once: the next
// wait for the same text needs a new line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"

namespace scenario {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine and the sanitizer build; a passing run never
// waits this long.
inline constexpr Millis kWait{30000};

// What a loaded machine may add to a router's or a client's period.
inline constexpr Millis kMargin{5000};

// A participant's table, as its list command prints it.
using Ids = std::vector<std::string>;

inline constexpr int kMailboxSize = 1024 * 1024;

// The bytes that the helper's send-size and tocecp-size commands carry, and the
// hash it prints for payloads that are not short text.
inline std::string PatternHash(size_t offset, size_t n) {
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = offset; i < offset + n; ++i) {
        hash ^= static_cast<unsigned char>('a' + i % 26);
        hash *= 1099511628211ull;
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "#%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// The helper prints log lines with their line ends as the two characters \n.
inline std::string Log(const std::string& text) {
    std::string line = "LOG ";
    for (char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    return line;
}

inline bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

class Participant {
  public:
    explicit Participant(std::string name) : name_(std::move(name)), child_(Program(), {}) {
        reader_ = std::thread([this] { ReadAll(); });
    }

    // Any other program that prints lines (a desktop host, a parent of the router
    // program), watched the same way; it inherits this process's object namespace.
    Participant(std::string name, const std::string& program, const std::vector<std::string>& args,
                const std::string& workingDirectory = "")
        : name_(std::move(name)), child_(Launch(program), args, workingDirectory) {
        reader_ = std::thread([this] { ReadAll(); });
    }

    // How many lines it has printed so far; with LinesSince, a way to read what
    // came after a moment without taking anything.
    size_t LineCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    std::vector<std::string> LinesSince(size_t first) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first >= lines_.size()) return {};
        return {lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.end()};
    }

    ~Participant() {
        stopReading_ = true;
        reader_.join();
    }

    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

    const std::string& name() const { return name_; }
    testsupport::ChildProcess& process() { return child_; }

    bool Send(const std::string& command) { return child_.WriteLine(command); }

    // The first line not taken yet that satisfies `match`, waiting for more lines
    // as needed.
    std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match,
                                       Millis timeout = kWait) {
        auto deadline = Clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        for (size_t i = 0;; ++i) {
            while (i >= lines_.size()) {
                if (ended_ || !arrived_.wait_until(lock, deadline,
                                                   [&] { return i < lines_.size() || ended_; })) {
                    return std::nullopt;
                }
                if (i >= lines_.size()) return std::nullopt;
            }
            if (!taken_[i] && match(lines_[i])) {
                taken_[i] = true;
                return lines_[i];
            }
        }
    }

    bool WaitForLine(const std::string& line, Millis timeout = kWait) {
        return WaitFor([&](const std::string& l) { return l == line; }, timeout).has_value();
    }

    std::optional<std::string> WaitForPrefix(const std::string& prefix, Millis timeout = kWait) {
        return WaitFor([&](const std::string& l) { return StartsWith(l, prefix); }, timeout);
    }

    // Whether any line printed so far, taken or not, satisfies `match`.
    bool Seen(const std::function<bool(const std::string&)>& match) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_) {
            if (match(l)) return true;
        }
        return false;
    }
    bool SeenLine(const std::string& line) {
        return Seen([&](const std::string& l) { return l == line; });
    }

    // Sends a command and returns its answer line (see the helper for the forms);
    // nullopt when none came.
    std::optional<std::string> Command(const std::string& command, Millis timeout = kWait) {
        std::string verb = command.substr(0, command.find(' '));
        std::vector<std::string> answers;
        if (verb == "router") {
            answers = {"READY", "FAIL router"};
        } else if (verb == "list") {
            answers = {"LIST", "FAIL list"};
        } else if (verb == "table") {
            answers = {"TABLE"};
        } else if (verb == "status") {
            answers = {"STATUS", "FAIL status"};
        } else if (verb == "recv") {
            answers = {"RECV", "RECV-EMPTY"};
        } else if (verb == "counts") {
            answers = {"COUNTS"};
        } else if (verb == "exit") {
            answers = {"BYE"};
        } else if (verb == "tallied") {
            answers = {"TALLY"};
        } else if (verb == "serving") {
            answers = {"SERVING"};
        } else {
            answers = {"OK " + verb, "FAIL " + verb};
        }
        if (!Send(command)) return std::nullopt;
        return WaitFor(
            [&](const std::string& l) {
                for (const auto& a : answers) {
                    if (l == a || StartsWith(l, a + " ")) return true;
                }
                return false;
            },
            timeout);
    }

    // True when the command's answer is not a FAIL.
    bool Ok(const std::string& command, Millis timeout = kWait) {
        auto answer = Command(command, timeout);
        return answer && !StartsWith(*answer, "FAIL");
    }

    // Asks for the status until it reads `expected`, or for the table until it
    // holds `expected`. Flags and table change without a line of their own (the
    // log line of an announcement comes before the table changes, the monitor
    // sets the flags after its list request returns), so these are the places
    // that ask again after a short pause.
    bool WaitForStatus(const std::string& expected, Millis timeout = kWait) {
        return AskUntil([&] { return Command("status") == expected; }, timeout);
    }
    bool WaitForTable(const std::vector<std::string>& expected, Millis timeout = kWait) {
        return AskUntil([&] { return Table() == expected; }, timeout);
    }

    // The client's table as the helper sees it now.
    std::vector<std::string> Table() { return Ids(Command("table")); }
    // The table after a list request to the router.
    std::vector<std::string> List() { return Ids(Command("list")); }

    // The last lines the helper printed, for failure messages.
    std::string Transcript(size_t last = 80) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream out;
        out << "--- " << name_ << " (last " << last << " of " << lines_.size() << " lines) ---\n";
        size_t from = lines_.size() > last ? lines_.size() - last : 0;
        for (size_t i = from; i < lines_.size(); ++i) {
            // Logged payloads can be megabytes long.
            out << lines_[i].substr(0, 400) << (lines_[i].size() > 400 ? " ...\n" : "\n");
        }
        return out.str();
    }

  private:
    bool AskUntil(const std::function<bool()>& ask, Millis timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (ask()) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(Millis(50));
        }
    }

    static const std::string& Launch(const std::string& program) {
        (void)testsupport::IsolatedNamespace();
        return program;
    }

    static std::string Program() {
        // The helpers inherit this test process's own object namespace; naming it
        // here makes sure it is set up before the first helper starts.
        (void)testsupport::IsolatedNamespace();
        return testsupport::HelperPath("participant");
    }

    // Reads the helper's output all the time, so that a helper never stalls on a
    // full pipe while the test is busy with another one.
    void ReadAll() {
        constexpr Millis kSlice{100};
        while (!stopReading_) {
            auto start = Clock::now();
            auto line = child_.ReadLine(kSlice);
            if (line) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(std::move(*line));
                taken_.push_back(false);
                arrived_.notify_all();
            } else if (Clock::now() - start < kSlice / 2) {
                break;  // end of output: nullopt long before the time-out
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        arrived_.notify_all();
    }

    static std::vector<std::string> Ids(const std::optional<std::string>& answer) {
        std::vector<std::string> ids;
        if (!answer || StartsWith(*answer, "FAIL")) return ids;
        std::istringstream in(*answer);
        std::string word;
        in >> word;  // LIST or TABLE
        while (in >> word) ids.push_back(word);
        return ids;
    }

    std::string name_;
    testsupport::ChildProcess child_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
    bool ended_ = false;
    std::atomic<bool> stopReading_{false};
    std::thread reader_;
};

// The fields of a participant's COUNTS line (see the helper); -1 where none came.
struct Counts {
    long total = -1;
    long senders = -1;
    long disorder = -1;
    long drops = -1;
};

inline Counts ReadCounts(Participant& p) {
    Counts counts;
    if (auto line = p.Command("counts")) {
        std::sscanf(line->c_str(), "COUNTS total=%ld senders=%ld disorder=%ld drops=%ld",
                    &counts.total, &counts.senders, &counts.disorder, &counts.drops);
    }
    return counts;
}

}  // namespace scenario

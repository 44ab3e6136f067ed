// What the role processes of the router benchmark share, whichever system they
// drive (our library or dbus-daemon): their options, the clock, one line per
// event on stdout, the command loop on stdin, and the sequence number at the
// front of every payload.
//
// A role prints READY once it can take part (registered, or its bus name
// owned) and then serves one command per line until "exit" or the end of its
// input. Every wait a role makes has a bound, so that a system that loses
// messages or stalls ends the run with a figure that says so, never a hang.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace bench {

// The monotonic clock, which every process of the machine reads alike, so that
// a sender's stamp and a receiver's can be subtracted.
inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void SleepUntilNs(int64_t ns) {
    timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

inline void Say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] inline void Fail(const std::string& program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
    std::exit(1);
}

struct RoleOptions {
    std::string role;
    std::string id;
    std::string peer;  // the participant a ping talks to
    int boardFd = -1;  // the broadcast board, inherited from the driver
    int slot = 0;      // this listener's column on the board
    bool logToFile = false;
};

// --role=, --id=, --peer=, --board-fd=, --slot=, --log=none|file.
inline RoleOptions ParseRoleOptions(const std::string& program, int argc, char** argv) {
    RoleOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto eq = a.find('=');
        const std::string key = a.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (key == "--role") {
            options.role = value;
        } else if (key == "--id") {
            options.id = value;
        } else if (key == "--peer") {
            options.peer = value;
        } else if (key == "--board-fd") {
            options.boardFd = std::atoi(value.c_str());
        } else if (key == "--slot") {
            options.slot = std::atoi(value.c_str());
        } else if (key == "--log") {
            options.logToFile = value == "file";
        } else {
            Fail(program, "unknown argument " + a);
        }
    }
    return options;
}

using CommandHandler = std::function<void(std::istringstream&)>;

// Serves commands from stdin until "exit" or its end; each line's first word
// picks the handler, which reads its arguments from the rest of the line.
inline void ServeCommands(const std::map<std::string, CommandHandler>& handlers) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "exit") break;
        const auto handler = handlers.find(command);
        if (handler == handlers.end()) {
            Say("FAILED unknown command " + command);
            continue;
        }
        handler->second(words);
    }
}

// The commands of two tables in one (a role that receives and lists, say).
inline std::map<std::string, CommandHandler> Merge(std::map<std::string, CommandHandler> a,
                                                   const std::map<std::string, CommandHandler>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Every payload starts with its sequence number, so that a late answer is
// told from the awaited one and a broadcast from the next.
inline void WriteSequence(char* payload, uint64_t sequence) {
    std::memcpy(payload, &sequence, sizeof sequence);
}

inline uint64_t ReadSequence(const char* payload, int len) {
    uint64_t sequence = UINT64_MAX;
    if (len >= static_cast<int>(sizeof sequence)) std::memcpy(&sequence, payload, sizeof sequence);
    return sequence;
}

// The smallest payload: room for the sequence number.
constexpr int kMinPayload = sizeof(uint64_t);

}  // namespace bench

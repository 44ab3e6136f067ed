// The sending commands that every channel test peer understands, over the send
// routine of the peer's own kind of end:
//   send <text> | send-nul <a> <b> | send-empty | send-size <n> <seed>
//   flood <threads> <count> <prefix>   each thread sends <prefix>-<thread>-<i>;
//                                      runs in the background, ends with FLOOD-DONE
#pragma once

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "router/channel/tests/helpers/peer_lines.h"

namespace channeltest {

using SendFunction = std::function<bool(const std::string& text)>;

inline void SaySent(const std::string& label, bool ok) {
    Say("SENT " + label + (ok ? " 1" : " 0"));
}

inline void Flood(int threads, int count, const std::string& prefix, const SendFunction& send) {
    std::atomic<int> sent{0}, failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < count; ++i) {
                std::string text = prefix + "-" + std::to_string(t) + "-" + std::to_string(i);
                bool ok = send(text);
                SaySent(text, ok);
                ++(ok ? sent : failed);
            }
        });
    }
    for (auto& sender : senders) sender.join();
    Say("FLOOD-DONE " + std::to_string(sent) + " " + std::to_string(failed));
}

// True when `command` was one of the sending commands (and has been run or
// started).
inline bool HandleSendCommand(const std::string& command, std::istringstream& in,
                              const SendFunction& send) {
    if (command == "send") {
        std::string text;
        in >> text;
        SaySent(text, send(text));
    } else if (command == "send-nul") {
        std::string a, b;
        in >> a >> b;
        SaySent(a + "\\0" + b, send(a + std::string(1, '\0') + b));
    } else if (command == "send-empty") {
        SaySent("-", send(""));
    } else if (command == "send-size") {
        size_t length = 0;
        unsigned seed = 0;
        in >> length >> seed;
        SaySent(std::to_string(length), send(LongText(length, seed)));
    } else if (command == "flood") {
        int threads = 0, count = 0;
        std::string prefix;
        in >> threads >> count >> prefix;
        std::thread(Flood, threads, count, prefix, send).detach();
    } else {
        return false;
    }
    return true;
}

}  // namespace channeltest

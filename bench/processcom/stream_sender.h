// The sending end of a stream: as many messages as the system accepts, as fast
// as it accepts them, each refused one tried again.
//
//   send <dst> <count> <size> <start ns> <stop ns>
//
// starts at <start ns> (every sender of a fan-in at the same moment), stops
// after <count> messages or at <stop ns>, and answers
// "SENT <accepted> <refused tries> <end ns> <gave up: 0|1>". A sender gives up
// when one message has been refused for kGiveUpMs on end (the system stalls).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/processcom/role_io.h"

namespace bench {

// Longer than any wait the library makes inside one call (3 s for the
// router's mailbox), so that a message is given up only after several.
constexpr int64_t kGiveUpMs = 10000;

// `send(destination, payload, size)` returns whether the system took the
// message; `finish()` pushes out what the sender's side may still hold.
template <typename Send, typename Finish>
void ServeSend(std::istringstream& words, Send& send, Finish& finish) {
    std::string destination;
    int64_t count = 0, size = 0, startNs = 0, stopNs = 0;
    words >> destination >> count >> size >> startNs >> stopNs;
    std::vector<char> payload(static_cast<size_t>(std::max<int64_t>(size, kMinPayload)), 's');
    SleepUntilNs(startNs);
    int64_t accepted = 0, refused = 0;
    bool gaveUp = false;
    while (accepted < count && !gaveUp && NowNs() < stopNs) {
        WriteSequence(payload.data(), static_cast<uint64_t>(accepted));
        int64_t refusedSince = 0;
        while (!send(destination, payload.data(), static_cast<int>(payload.size()))) {
            ++refused;
            const int64_t now = NowNs();
            if (refusedSince == 0) refusedSince = now;
            if (now - refusedSince >= kGiveUpMs * 1000000) {
                gaveUp = true;
                break;
            }
            std::this_thread::yield();
        }
        if (!gaveUp) ++accepted;
    }
    finish();
    Say("SENT " + std::to_string(accepted) + " " + std::to_string(refused) + " " +
        std::to_string(NowNs()) + " " + (gaveUp ? "1" : "0"));
}

// The sender's command table.
template <typename Send, typename Finish>
std::map<std::string, CommandHandler> SendCommands(Send send, Finish finish) {
    return {{"send", [send, finish](std::istringstream& words) mutable {
                 ServeSend(words, send, finish);
             }}};
}

}  // namespace bench

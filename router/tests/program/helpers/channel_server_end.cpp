// The desktop client's end of the channel (the server end) in a process of its
// own, so that the router program and its session have a peer to talk to. One
// line each on stdout:
//
//   READY              the server end runs
//   FAIL start         it could not be started
//   RECV <text>        a text from the router's end
//   OK write / FAIL write   the answer to a write
//
// Commands on stdin: "write <text>" (the rest of the line), "stop-reading" (the
// reader takes no more texts, as a desktop client that hangs), "exit".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/semaphore.h"
#include "platform/wait.h"
#include "router/channel/channel_objects.h"
#include "router/channel/sem_share_memory.h"

namespace {

std::mutex outputMutex;

void Say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    using namespace semShareMemory;
    if (onSemaphorInit() == 0 || startShareMemoryServer() == 0) {
        Say("FAIL start");
        return 1;
    }
    platform::UniqueHandle token(platform::OpenSemaphore(kSemServerName));
    platform::UniqueHandle ownDoorbell(platform::OpenSemaphore(kSemClientName));
    platform::UniqueHandle peerDoorbell(platform::OpenSemaphore(kSemRemoteName));
    if (!token || !ownDoorbell || !peerDoorbell) {
        Say("FAIL start");
        return 1;
    }
    Say("READY");
    std::atomic<bool> reading{true};

    // The server end's reader: every doorbell a read, and the token back after it.
    std::thread([&] {
        for (;;) {
            if (platform::WaitForSingleObject(ownDoorbell.get(), kDoorbellWaitMilliseconds) !=
                platform::kWaitObject0) {
                continue;
            }
            while (!reading) std::this_thread::sleep_for(std::chrono::hours(1));
            std::string text;
            semShareMemory_readShareMemory(text);
            platform::ReleaseSemaphore(token.get(), 1, nullptr);
            if (!text.empty()) Say("RECV " + text);
        }
    }).detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "exit") break;
        if (line == "stop-reading") {
            reading = false;
            Say("OK stop-reading");
            continue;
        }
        if (line.rfind("write ", 0) != 0) continue;
        std::string text = line.substr(6);
        bool written = false;
        if (platform::WaitForSingleObject(token.get(), kTokenWaitMilliseconds) ==
            platform::kWaitObject0) {
            written = semShareMemory_writeShareMemory(text.c_str(), text.size()) == 1;
            platform::ReleaseSemaphore(peerDoorbell.get(), 1, nullptr);
        }
        Say(written ? "OK write" : "FAIL write");
    }
    // The reader may be parked in the read handshake; the process ends under it.
    std::fflush(stdout);
    std::_Exit(0);
}

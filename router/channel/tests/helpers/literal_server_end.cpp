// A plain server end: written straight to the channel's protocol, with that
// protocol's limit and nothing of ours. It stands for a desktop client built to
// the protocol alone. Its reader takes whatever text is written while it waits,
// its own texts included; its writer polls for a ready reader before it rings.
// The handles are plain process-wide values used without a lock, as the protocol has them.
//
// Commands, one per stdin line (lines printed: see peer_lines.h):
//   start                  open the semaphores and start the server end
//   reader                 start the server end's reader thread
//   send <text>            send protocol: token, write handshake, doorbell
//   send-nul <a> <b>       send the text a, NUL, b
//   send-empty             send an empty text
//   send-size <n> <seed>   send a long pattern text
//   flood <threads> <count> <prefix>   each thread sends <prefix>-<thread>-<i>
//   send-unended           send a text that fills the text area with no NUL after it,
//                          as no peer should                          -> SENT unended 1|0
//   ring-remote            ring the client end's doorbell without writing
//   take-ring <ms>         take a ring of this end's doorbell, as its reader does,
//                          waiting at most <ms>                       -> RUNG 1|0
//   read-once              one read handshake (waiting at most 10 s), the token given
//                          back after it             -> READ <text> | READ-EMPTY | READ-NONE
//   take-token <ms>        take the buffer token, waiting at most <ms> -> TOKEN 1|0
//   give-token             raise the buffer token by one               -> DONE give-token
//   exit
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "router/channel/tests/helpers/peer_commands.h"
#include "router/channel/tests/helpers/peer_lines.h"

namespace {

using namespace platform;
using channeltest::Say;

Handle semServer, semClient, semRemote, mapping, mutex, serverWriteOver, clientReadOver;
char* view = nullptr;

int closeShareMemory() {
    for (Handle* h : {&serverWriteOver, &clientReadOver}) {
        if (*h) CloseHandle(*h);
        *h = kNullHandle;
    }
    if (view) UnmapViewOfFile(view);
    view = nullptr;
    if (mapping) CloseHandle(mapping);
    mapping = kNullHandle;
    if (mutex) ReleaseMutex(mutex);
    mutex = kNullHandle;
    for (Handle* h : {&semServer, &semClient, &semRemote}) {
        if (*h) CloseHandle(*h);
        *h = kNullHandle;
    }
    return 0;
}

int onSemaphorInit() {
    for (auto [name, handle] : {std::pair{"Global\\OstrelGlobalSemServer", &semServer},
                                std::pair{"Global\\OstrelGlobalSemClient", &semClient},
                                std::pair{"Global\\OstrelGlobalSemRemote", &semRemote}}) {
        *handle = OpenSemaphore(name);
        if (!*handle) *handle = CreateSemaphore(name, 0, 1);
        if (!*handle) return 0;
    }
    return 1;
}

int startShareMemoryServer() {
    mapping = CreateFileMapping("TamselMemory", 4194304);
    if (!mapping) return closeShareMemory();
    view = static_cast<char*>(MapViewOfFile(mapping, 1048576));
    if (!view) return closeShareMemory();
    mutex = CreateMutex("SM_Mutex");
    if (!mutex || GetLastError() == kErrorAlreadyExists) return closeShareMemory();
    serverWriteOver = CreateEvent("ServerWriteOver", true, false);
    clientReadOver = CreateEvent("ClientReadOver", true, false);
    if (serverWriteOver && clientReadOver) return 1;
    return closeShareMemory();
}

int semShareMemory_readShareMemory(std::string& text) {
    if (!SetEvent(clientReadOver)) return closeShareMemory();
    uint32_t result = WaitForSingleObject(serverWriteOver, kInfinite);
    if (result != kWaitObject0) return closeShareMemory();
    text.append(view);
    if (ResetEvent(serverWriteOver)) return 1;
    return closeShareMemory();
}

// With `ended` false the text is written without its NUL (it must fill the view).
int semShareMemory_writeShareMemory(const std::string& text, bool ended = true) {
    // A steady clock: a step of the wall clock would end the write at once, and a
    // write that runs out of time keeps the token, which would stall every test
    // that runs on this machine at that moment.
    uint64_t start = GetTickCount64();
    for (;;) {
        uint32_t result = WaitForSingleObject(clientReadOver, 10);
        if (result == kWaitObject0) {
            std::memcpy(view, text.data(), text.size());
            if (ended) view[text.size()] = '\0';
            bool reset = ResetEvent(clientReadOver);
            bool set = SetEvent(serverWriteOver);
            if (reset && set) return 1;
            return closeShareMemory();
        }
        if (result != kWaitTimeout) return closeShareMemory();
        Sleep(50);
        ReleaseSemaphore(semRemote, 1, nullptr);
        if (GetTickCount64() - start >= 3000) {
            std::cerr << "semShareMemory_writeShareMemory: send data to client timeout!";
            return 0;
        }
    }
}

// The send protocol. True when the text was written; the ring after it is a
// wake-up only.
bool Send(const std::string& text, bool ended) {
    if (WaitForSingleObject(semServer, 3000) != kWaitObject0) {
        return false;
    }
    if (!semShareMemory_writeShareMemory(text, ended)) {
        return false;
    }
    ReleaseSemaphore(semRemote, 1, nullptr);
    return true;
}

void ReaderThread() {
    for (;;) {
        if (WaitForSingleObject(semClient, 3000) != kWaitObject0) continue;
        std::string text;
        semShareMemory_readShareMemory(text);
        ReleaseSemaphore(semServer, 1, nullptr);
        if (text.empty()) {
            Say("RECV-EMPTY");
        } else {
            channeltest::SayReceived(text);
        }
    }
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "start") {
            bool ok = startShareMemoryServer() && onSemaphorInit();
            Say(ok ? "READY" : "FAILED");
        } else if (command == "reader") {
            std::thread(ReaderThread).detach();
            Say("DONE reader");
        } else if (channeltest::HandleSendCommand(
                       command, in, [](const std::string& text) { return Send(text, true); })) {
        } else if (command == "ring-remote") {
            ReleaseSemaphore(semRemote, 1, nullptr);
            Say("DONE ring-remote");
        } else if (command == "send-unended") {
            channeltest::SaySent("unended", Send(std::string(1048576, 'x'), false));
        } else if (command == "take-ring") {
            uint32_t milliseconds = 0;
            in >> milliseconds;
            Say(WaitForSingleObject(semClient, milliseconds) == kWaitObject0 ? "RUNG 1" : "RUNG 0");
        } else if (command == "read-once") {
            SetEvent(clientReadOver);
            if (WaitForSingleObject(serverWriteOver, 10000) != kWaitObject0) {
                Say("READ-NONE");
                continue;
            }
            std::string text(view);
            ResetEvent(serverWriteOver);
            ReleaseSemaphore(semServer, 1, nullptr);
            Say(text.empty() ? "READ-EMPTY" : "READ " + text);
        } else if (command == "take-token") {
            uint32_t milliseconds = 0;
            in >> milliseconds;
            Say(WaitForSingleObject(semServer, milliseconds) == kWaitObject0 ? "TOKEN 1"
                                                                             : "TOKEN 0");
        } else if (command == "give-token") {
            ReleaseSemaphore(semServer, 1, nullptr);
            Say("DONE give-token");
        } else if (command == "exit") {
            break;
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
}

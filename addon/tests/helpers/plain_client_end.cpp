// A client end of the text channel that keeps to the plain handshake, with none of our
// own additions (no writer stamp, no stop events): it stands for any peer that speaks the plain
// protocol. Its own reader may take its own texts; that is the plain protocol's limit.
//
// Commands, one per line on standard input; each answers with one line on standard output:
//   start          open the client end            -> "started 1" / "started 0"
//   reader         start the reader thread        -> "reader"; then "text <text>" per text read
//   token          give the buffer token once     -> "token"
//   read           one read handshake, no doorbell wait, token given back after it
//                                                 -> "text <text>" (or "read 0" after 10 s)
//   write <text>   send protocol                  -> "write 1" / "write 0"
// and single steps of the protocol, for a test to set the channel up as it needs it:
//   take           take the buffer token (10 s)   -> "take 1" / "take 0"
//   put <text>     place a text and set the written-flag, as a writer with the token does, but
//                  ring nobody                    -> "put"
//   ring           ring the server end's doorbell -> "ring"
//   rung           take a ring of our own doorbell, if one waits -> "rung 1" / "rung 0"
//   set <flag>, reset <flag>   ready (ClientReadOver) or written (ServerWriteOver)
//                                                 -> "set <flag>" / "reset <flag>"
//   flags          -> "flags <ready> <written>", each 1 when set
//   buffer         -> "buffer <the text in the buffer>"
//   leave          release "SM_Mutex", so that another client end can start -> "leave"
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

platform::Handle mutexHandle, mapping, semServer, semClient, semRemote, written, ready;
char* view = nullptr;
std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

platform::Handle openOrCreateSemaphore(const char* name) {
    platform::Handle h = platform::OpenSemaphore(name);
    return h ? h : platform::CreateSemaphore(name, 0, 1);
}

bool start() {
    mutexHandle = platform::OpenMutex("SM_Mutex");
    if (!mutexHandle || platform::WaitForSingleObject(mutexHandle, 500) != platform::kWaitObject0) {
        return false;
    }
    mapping = platform::OpenFileMapping("TamselMemory");
    view = mapping ? static_cast<char*>(platform::MapViewOfFile(mapping, 0)) : nullptr;
    written = platform::CreateEvent("ServerWriteOver", true, false);
    ready = platform::CreateEvent("ClientReadOver", true, false);
    semServer = openOrCreateSemaphore("Global\\OstrelGlobalSemServer");
    semClient = openOrCreateSemaphore("Global\\OstrelGlobalSemClient");
    semRemote = openOrCreateSemaphore("Global\\OstrelGlobalSemRemote");
    return view && written && ready && semServer && semClient && semRemote;
}

bool readHandshake(std::string& text, uint32_t milliseconds) {
    platform::SetEvent(ready);
    if (platform::WaitForSingleObject(written, milliseconds) != platform::kWaitObject0) {
        return false;
    }
    text = view;
    platform::ResetEvent(written);
    return true;
}

int writeHandshake(const std::string& text) {
    uint64_t begin = platform::GetTickCount64();
    for (;;) {
        if (platform::WaitForSingleObject(ready, 10) == platform::kWaitObject0) {
            std::memcpy(view, text.c_str(), text.size() + 1);
            platform::ResetEvent(ready);
            platform::SetEvent(written);
            return 1;
        }
        platform::Sleep(50);
        platform::ReleaseSemaphore(semClient, 1, nullptr);
        if (platform::GetTickCount64() - begin >= 3000) return 0;
    }
}

void reader() {
    platform::ReleaseSemaphore(semServer, 1, nullptr);
    for (;;) {
        if (platform::WaitForSingleObject(semRemote, 3000) != platform::kWaitObject0) continue;
        std::string text;
        readHandshake(text, platform::kInfinite);
        platform::ReleaseSemaphore(semServer, 1, nullptr);
        if (!text.empty()) say("text " + text);
    }
}

}  // namespace

int main() {
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "start") {
            say(start() ? "started 1" : "started 0");
        } else if (line == "reader") {
            std::thread(reader).detach();
            say("reader");
        } else if (line == "token") {
            platform::ReleaseSemaphore(semServer, 1, nullptr);
            say("token");
        } else if (line == "read") {
            std::string text;
            if (readHandshake(text, 10000)) {
                platform::ReleaseSemaphore(semServer, 1, nullptr);
                say("text " + text);
            } else {
                say("read 0");
            }
        } else if (line == "take") {
            bool taken = platform::WaitForSingleObject(semServer, 10000) == platform::kWaitObject0;
            say(taken ? "take 1" : "take 0");
        } else if (line.rfind("put ", 0) == 0) {
            std::string text = line.substr(4);
            std::memcpy(view, text.c_str(), text.size() + 1);
            platform::SetEvent(written);
            say("put");
        } else if (line == "ring") {
            platform::ReleaseSemaphore(semClient, 1, nullptr);
            say("ring");
        } else if (line == "rung") {
            bool rung = platform::WaitForSingleObject(semRemote, 0) == platform::kWaitObject0;
            say(rung ? "rung 1" : "rung 0");
        } else if (line.rfind("set ", 0) == 0 || line.rfind("reset ", 0) == 0) {
            bool set = line[0] == 's';
            std::string flag = line.substr(set ? 4 : 6);
            platform::Handle event = flag == "ready" ? ready : written;
            if (set) {
                platform::SetEvent(event);
            } else {
                platform::ResetEvent(event);
            }
            say(line);
        } else if (line == "flags") {
            auto isSet = [](platform::Handle event) {
                return platform::WaitForSingleObject(event, 0) == platform::kWaitObject0 ? "1"
                                                                                         : "0";
            };
            say(std::string("flags ") + isSet(ready) + " " + isSet(written));
        } else if (line == "buffer") {
            say(std::string("buffer ") + view);
        } else if (line == "leave") {
            platform::ReleaseMutex(mutexHandle);
            say("leave");
        } else if (line.rfind("write ", 0) == 0) {
            int result = 0;
            if (platform::WaitForSingleObject(semServer, 3000) == platform::kWaitObject0) {
                result = writeHandshake(line.substr(6));
                platform::ReleaseSemaphore(semClient, 1, nullptr);
            }
            say("write " + std::to_string(result));
        }
    }
    return 0;
}

// Holds named kernel objects for a test, as some other process on the machine would: each
// argument is kind:name[:size] with kind mapping, event, semaphore or mutex (made if missing),
// own:name (a mutex, taken and kept), ring:name (a semaphore, raised by one, as a writer rings a
// doorbell), take:name[:ms] (a semaphore, taken within ms, 5000 if not given, and kept, as a writer
// holds the buffer token), set:name (an event, set) or await:name (an event, waited for until it is
// set, at most 10 s). Prints "ready" when all are held, then holds them until its standard input
// ends; the line "give" gives back what take took, and is answered "given"; the line "again MS"
// tries to take each of them once more within MS milliseconds, and is answered "again 1" when
// that took one more (kept, and given back by "give"), "again 0" otherwise. A test may kill it
// while it holds a mutex, to leave that mutex abandoned, or a token, to lose it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"

int main(int argc, char** argv) {
    std::vector<platform::UniqueHandle> held;
    std::vector<platform::Handle> taken;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        size_t colon = argument.find(':');
        std::string kind = argument.substr(0, colon);
        std::string name = argument.substr(colon + 1);
        uint64_t size = kind == "take" ? 5000 : 4096;
        if (size_t second = name.find(':'); second != std::string::npos) {
            size = std::stoull(name.substr(second + 1));
            name = name.substr(0, second);
        }
        platform::Handle handle;
        if (kind == "mapping") handle = platform::CreateFileMapping(name.c_str(), size);
        if (kind == "event") handle = platform::CreateEvent(name.c_str(), true, false);
        if (kind == "semaphore" || kind == "ring") {
            handle = platform::CreateSemaphore(name.c_str(), 0, 1);
        }
        if (handle && kind == "ring" && !platform::ReleaseSemaphore(handle, 1, nullptr)) {
            handle = platform::kNullHandle;
        }
        if (kind == "set" || kind == "await") {
            handle = platform::CreateEvent(name.c_str(), true, false);
        }
        if (kind == "take") {
            handle = platform::CreateSemaphore(name.c_str(), 0, 1);
            if (handle && platform::WaitForSingleObject(handle, static_cast<uint32_t>(size)) !=
                              platform::kWaitObject0) {
                platform::CloseHandle(handle);
                handle = platform::kNullHandle;
            }
            if (handle) taken.push_back(handle);
        }
        if (handle && kind == "set" && !platform::SetEvent(handle)) handle = platform::kNullHandle;
        if (handle && kind == "await" &&
            platform::WaitForSingleObject(handle, 10000) != platform::kWaitObject0) {
            handle = platform::kNullHandle;
        }
        if (kind == "mutex" || kind == "own") handle = platform::CreateMutex(name.c_str());
        if (handle && kind == "own" &&
            platform::WaitForSingleObject(handle, 5000) != platform::kWaitObject0) {
            handle = platform::kNullHandle;
        }
        if (!handle) {
            std::printf("failed %s %u\n", argument.c_str(), platform::GetLastError());
            return 1;
        }
        held.emplace_back(handle);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line.rfind("again ", 0) == 0) {
            const auto milliseconds = static_cast<uint32_t>(std::stoul(line.substr(6)));
            std::vector<platform::Handle> more;
            for (platform::Handle handle : taken) {
                if (platform::WaitForSingleObject(handle, milliseconds) == platform::kWaitObject0) {
                    more.push_back(handle);
                }
            }
            taken.insert(taken.end(), more.begin(), more.end());
            std::printf("again %d\n", more.empty() ? 0 : 1);
            std::fflush(stdout);
            continue;
        }
        if (line != "give") continue;
        for (platform::Handle handle : taken) platform::ReleaseSemaphore(handle, 1, nullptr);
        taken.clear();
        std::printf("given\n");
        std::fflush(stdout);
    }
    return 0;
}

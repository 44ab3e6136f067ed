// The far end of the desktop client's round trip: Brannock's channel service, sending every text
// it receives straight back. Prints "ready" once the service runs; ends when its standard input
// ends.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "processcom/processCom.h"
#include "router/channel/sem_share_memory_service.h"

int main() {
    // One log line per text would measure the log file, not the channel.
    processCom::SetLogReciver([](char*) { return 0; });
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> texts;
    // Sent back from a thread of its own, as the router's sender threads do: the reader goes
    // straight back to the channel.
    CECP::SemShareMemoryService service([&](const char* text) {
        {
            std::lock_guard lock(mutex);
            texts.emplace_back(text);
        }
        wake.notify_one();
    });
    if (!service.init()) {
        std::fprintf(stderr, "tamsel_echo_peer: the channel's client end did not open\n");
        return 1;
    }
    std::thread([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return !texts.empty(); });
            std::string text = std::move(texts.front());
            texts.pop_front();
            lock.unlock();
            service.send(text.data(), text.size());
        }
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    service.uninit();
    std::_Exit(0);
}

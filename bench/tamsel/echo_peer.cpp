// The far end of the desktop client's round trips, one program for both kinds so that they
// compare like with like:
//   tamsel_echo_peer channel         Brannock's channel service as the client end, sending every
//                                    text it receives straight back
//   tamsel_echo_peer socket <path>   a Unix stream socket listening at <path>, sending every byte
//                                    it receives straight back
// Prints "ready" once it serves; ends when its standard input ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "processcom/processCom.h"
#include "router/channel/sem_share_memory_service.h"

namespace {

void WaitForEndOfInput() {
    for (std::string line; std::getline(std::cin, line);) {
    }
}

int ServeChannel() {
    // One log line per text would measure the log file, not the channel.
    processCom::SetLogReciver([](char*) { return 0; });
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> texts;
    // Sent back from a thread of its own, as the router's sending thread does: the reader goes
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
    WaitForEndOfInput();
    service.uninit();
    std::_Exit(0);
}

int ServeSocket(const char* path) {
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || std::strlen(path) >= sizeof address.sun_path) return 1;
    std::strcpy(address.sun_path, path);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        std::perror("tamsel_echo_peer: socket");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread([listener] {
        int connection = accept(listener, nullptr, nullptr);
        char buffer[65536];
        for (ssize_t n; connection >= 0 && (n = read(connection, buffer, sizeof buffer)) > 0;) {
            for (ssize_t sent = 0; sent < n;) {
                ssize_t m = write(connection, buffer + sent, static_cast<size_t>(n - sent));
                if (m <= 0) return;
                sent += m;
            }
        }
    }).detach();
    WaitForEndOfInput();
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "channel") == 0) return ServeChannel();
    if (argc == 3 && std::strcmp(argv[1], "socket") == 0) return ServeSocket(argv[2]);
    std::fprintf(stderr, "usage: tamsel_echo_peer channel | socket <path>\n");
    return 2;
}

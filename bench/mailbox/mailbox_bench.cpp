// WriteCache + ReadCache round trips between two processes, against memcpy of the
// same size in this process.
//
// The parent writes a message into the child's mailbox and sets the child's
// wake-up event; the child reads it, writes it back into the parent's mailbox and
// sets the parent's event; the parent reads it. One round trip is therefore two
// writes, two reads and two wake-ups. Mailboxes are 5 MiB like the router's, and
// 64 KiB for comparison: the cost must follow the message, not the mailbox.
//
// Usage: mailbox_bench [--small=N] [--large=N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/wait.h"
#include "processcom/cache_block.h"
#include "processcom/log_writer.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRouterSize = 5 * 1024 * 1024;
constexpr int kSmallMailbox = 64 * 1024;
constexpr uint32_t kStopCmd = 99;

struct Names {
    std::string cache, lock, notify;
};

Names NamesOf(const std::string& prefix, const char* side) {
    std::string id = prefix + side;
    return {id + "_CacheName", id + "_CacheLockName", id + "_NotifyEvent"};
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Echoes every message of its own mailbox back into the parent's until told to
// stop. Reports on `ready` once its mailbox exists.
int Echo(const std::string& prefix, int mailboxSize, int ready) {
    Names own = NamesOf(prefix, "child");
    Names parent = NamesOf(prefix, "parent");
    processCom::CacheBlock inbox;
    if (!inbox.InitMemory(own.cache.c_str(), mailboxSize, own.lock.c_str(), true)) return 1;
    platform::UniqueHandle wake(platform::CreateEvent(own.notify.c_str(), false, false));
    char byte = 1;
    if (write(ready, &byte, 1) != 1) return 1;

    processCom::CacheBlock outbox;
    std::vector<char> buffer(static_cast<size_t>(mailboxSize));
    platform::UniqueHandle parentWake;
    for (;;) {
        platform::WaitForSingleObject(wake.get(), platform::kInfinite);
        inbox.ReadCache(buffer.data(), mailboxSize);
        processCom::ProcessComMsgHeader header{};
        processCom::UnpackMsgHeader(buffer.data(), static_cast<unsigned>(mailboxSize), &header);
        if (header.cmd == kStopCmd) return 0;
        if (!parentWake) {
            outbox.InitMemory(parent.cache.c_str(), mailboxSize, parent.lock.c_str(), false);
            parentWake.reset(platform::OpenEvent(parent.notify.c_str()));
        }
        int length = processCom::kMsgHeaderSize +
                     static_cast<int>(std::min<uint32_t>(header.dataLen, mailboxSize - 160));
        if (!outbox.WriteCache(buffer.data(), length)) return 1;
        platform::SetEvent(parentWake.get());
    }
}

struct Result {
    double roundTripUs = 0;
    double memcpyUs = 0;
};

// Round trips of `payload` bytes through mailboxes of `mailboxSize` bytes.
// temporary: the sender opens and closes its block for every message, as a
// sending participant does.
Result Measure(int payload, int mailboxSize, int rounds, bool temporary) {
    static int run = 0;
    std::string prefix = "mbbench" + std::to_string(getpid()) + "_" + std::to_string(run++) + "_";
    Names own = NamesOf(prefix, "parent");
    Names child = NamesOf(prefix, "child");

    int pipeFds[2];
    if (pipe(pipeFds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        _exit(Echo(prefix, mailboxSize, pipeFds[1]));
    }
    close(pipeFds[1]);
    char byte = 0;
    if (read(pipeFds[0], &byte, 1) != 1) std::exit(1);
    close(pipeFds[0]);

    processCom::CacheBlock inbox;
    if (!inbox.InitMemory(own.cache.c_str(), mailboxSize, own.lock.c_str(), true)) std::exit(1);
    platform::UniqueHandle wake(platform::CreateEvent(own.notify.c_str(), false, false));
    platform::UniqueHandle childWake(platform::OpenEvent(child.notify.c_str()));
    processCom::CacheBlock outbox;
    if (!temporary &&
        !outbox.InitMemory(child.cache.c_str(), mailboxSize, child.lock.c_str(), false)) {
        std::exit(1);
    }

    std::string data(static_cast<size_t>(payload), 'p');
    char* packed = nullptr;
    int packedLen = 0;
    processCom::PackMsg(processCom::PROCESS_COM_MSG, "parent", "child", data.data(), payload, 1, 0,
                        &packed, &packedLen);
    std::vector<char> reply(static_cast<size_t>(mailboxSize));

    auto send = [&](const char* message, int length) {
        if (temporary) {
            processCom::CacheBlock block;
            block.InitMemory(child.cache.c_str(), mailboxSize, child.lock.c_str(), false);
            if (!block.WriteCache(message, length)) std::exit(1);
        } else if (!outbox.WriteCache(message, length)) {
            std::exit(1);
        }
        platform::SetEvent(childWake.get());
    };
    auto roundTrip = [&] {
        send(packed, packedLen);
        platform::WaitForSingleObject(wake.get(), platform::kInfinite);
        inbox.ReadCache(reply.data(), mailboxSize);
    };

    for (int i = 0; i < std::max(1, rounds / 10); ++i) roundTrip();  // warm-up
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) roundTrip();
    Result result;
    result.roundTripUs = Micros(Clock::now() - start) / rounds;
    if (std::memcmp(reply.data() + 160, data.data(), static_cast<size_t>(payload)) != 0) {
        std::exit(1);
    }

    char* stop = nullptr;
    int stopLen = 0;
    processCom::PackMsg(kStopCmd, "parent", "child", nullptr, 0, 1, 0, &stop, &stopLen);
    send(stop, stopLen);
    std::free(stop);
    std::free(packed);
    int status = 0;
    waitpid(pid, &status, 0);

    // memcpy of the message, the same number of times, into a buffer that is
    // read afterwards so the copies cannot be dropped.
    std::vector<char> target(static_cast<size_t>(packedLen));
    std::vector<char> source(static_cast<size_t>(packedLen), 's');
    unsigned checksum = 0;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        source[0] = static_cast<char>(i);
        std::memcpy(target.data(), source.data(), source.size());
        checksum += static_cast<unsigned char>(target[static_cast<size_t>(i) % target.size()]);
    }
    result.memcpyUs = Micros(Clock::now() - start) / rounds;
    if (checksum == 0xFFFFFFFFu) std::puts("");
    return result;
}

int ArgValue(int argc, char** argv, const std::string& key, int fallback) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind(key + "=", 0) == 0) return std::atoi(arg.c_str() + key.size() + 1);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    processCom::SetLogReciver([](char*) { return 0; });
    const int small = ArgValue(argc, argv, "--small", 20000);
    const int large = ArgValue(argc, argv, "--large", 50);

    struct Case {
        const char* label;
        const char* key;  // of the machine-readable lines
        int payload, mailbox, rounds;
        bool temporary;
    };
    const Case cases[] = {
        {"1 KiB, 5 MiB mailboxes", "small_5mib", 1024, kRouterSize, small, false},
        {"1 KiB, 64 KiB mailboxes", "small_64kib", 1024, kSmallMailbox, small, false},
        {"1 KiB, 5 MiB, sender block opened per message", "small_5mib_opened", 1024, kRouterSize,
         small, true},
        {"1 KiB, 64 KiB, sender block opened per message", "small_64kib_opened", 1024,
         kSmallMailbox, small, true},
        {"4 MiB, 5 MiB mailboxes", "large_5mib", 4 * 1024 * 1024, kRouterSize, large, false},
    };
    std::printf("%-48s %14s %12s %10s\n", "round trip (2 writes, 2 reads, 2 wake-ups)",
                "round trip us", "memcpy us", "ratio");
    std::string lines;
    for (const Case& c : cases) {
        Result r = Measure(c.payload, c.mailbox, c.rounds, c.temporary);
        std::printf("%-48s %14.2f %12.3f %10.1f\n", c.label, r.roundTripUs, r.memcpyUs,
                    r.roundTripUs / r.memcpyUs);
        char line[160];
        std::snprintf(line, sizeof line, "%s_round_trip_us=%.2f\n%s_memcpy_us=%.3f\n", c.key,
                      r.roundTripUs, c.key, r.memcpyUs);
        lines += line;
    }
    std::fputs(lines.c_str(), stdout);
    processCom::SetLogReciver(nullptr);
    return 0;
}

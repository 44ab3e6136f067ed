// Timed runs of the shared-memory text channel, with the router's service (the
// client end) in this process and a server end of ours in another process (this
// program started again with --peer), which sends every text straight back from
// its reader:
//   - round trip of a 100-byte text and of a 1 MiB text, p50 and p99, the next
//     text sent from the reader that took the previous reply, and the CPU time of
//     both processes per round trip;
//   - the same round trips through a Unix stream socket to an echo process,
//     interleaved with the channel's in blocks, so that both meet the same load;
//     both socket ends look for the next bytes as long as the channel's ends look
//     for their doorbell before they sleep, so that neither pays a wake-up the
//     other is spared;
//   - latency of one text to an idle peer (its reader waiting for its doorbell),
//     with the writer ringing first and with the writer polling first, as a
//     writer without a doorbell does.
// Results are printed as "key=value" lines after a readable summary.
//
// Usage: channel_bench [--rounds=N] [--large-rounds=N] [--idle=N] [--log=none|file]
// --log=none (default) gives both processes a log receiver that drops the lines;
// --log=file keeps the router's default, a log file in the working directory.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/processcom/cpu_time.h"
#include "platform/processor.h"
#include "processcom/processCom.h"
#include "router/channel/handshake.h"
#include "router/channel/sem_share_memory_service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Options {
    bool logToFile = false;
    int rounds = 20000;
    int largeRounds = 300;
    int idle = 200;
};

constexpr size_t kSmall = 100;
constexpr size_t kLarge = 1048575;  // the longest text the channel carries
// Idle-peer texts start with this; the peer answers with its arrival time.
constexpr const char* kIdleTag = "idle:";
// Gap before each idle-peer text, so that the peer's reader is back waiting for
// its doorbell and no earlier ring is pending.
constexpr auto kIdleGap = std::chrono::milliseconds(3);

void InstallLogging(const Options& options) {
    if (!options.logToFile) processCom::SetLogReciver([](char*) { return 0; });
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles Summarise(std::vector<int64_t> ns) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        return ns.empty()
                   ? 0.0
                   : ns[std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()))] / 1000.0;
    };
    return {at(0.50), at(0.99)};
}

// ---------------------------------------------------------------- peers

// The server end: every text goes straight back, an idle-peer text as its
// arrival time.
int RunChannelPeer(const Options& options) {
    InstallLogging(options);
    CECP::SemShareMemoryService* self = nullptr;
    CECP::SemShareMemoryService service([&self](const char* text) {
        int64_t arrival = NowNs();
        if (std::strncmp(text, kIdleTag, std::strlen(kIdleTag)) == 0) {
            std::string reply = "at:" + std::to_string(arrival);
            self->send(reply.data(), reply.size());
        } else {
            self->send(text, std::strlen(text));
        }
    });
    self = &service;
    if (!service.startServer(true)) {
        std::puts("FAILED");
        return 1;
    }
    service.startRecvThread();
    std::puts("READY");
    std::fflush(stdout);
    // Ends when the benchmark closes our stdin.
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    }
    service.uninit();
    return 0;
}

// Looks for readable bytes for as long as the channel's ends look for their
// doorbell (without sleeping, offering the processor to a sibling thread in
// between), as the channel does before it sleeps.
void LookForBytes(int fd) {
    const auto until = std::chrono::steady_clock::now() + semShareMemory::kDoorbellLookMicroseconds;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) != 0) return;
        if (std::chrono::steady_clock::now() >= until) return;
        platform::YieldProcessor();
    }
}

bool ReadAll(int fd, char* data, size_t length) {
    while (length > 0) {
        LookForBytes(fd);
        ssize_t n = read(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The socket peer: length-prefixed messages echoed back.
void RunSocketPeer(int fd) {
    std::vector<char> buffer;
    for (;;) {
        uint32_t length = 0;
        if (!ReadAll(fd, reinterpret_cast<char*>(&length), sizeof length)) break;
        buffer.resize(length);
        if (!ReadAll(fd, buffer.data(), length)) break;
        if (!WriteAll(fd, reinterpret_cast<char*>(&length), sizeof length) ||
            !WriteAll(fd, buffer.data(), length)) {
            break;
        }
    }
    _exit(0);
}

// ---------------------------------------------------------------- the runs

// Replies reach this process on the service's reader thread; the run waits for
// them here.
class Replies {
  public:
    // Called for each reply; returns what the reader should do next.
    std::function<void(const char*)> onReply;

    void Deliver(const char* text) {
        if (onReply) onReply(text);
    }
};

struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        done.notify_all();
    }
    bool Wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        bool ok = done.wait_for(lock, limit, [&] { return finished; });
        finished = false;
        return ok;
    }
};

// Round trips of `text`, each next one sent by the reader that took the reply.
std::vector<int64_t> ChannelRoundTrips(CECP::SemShareMemoryService& service, Replies& replies,
                                       const std::string& text, int rounds) {
    std::vector<int64_t> samples;
    samples.reserve(rounds);
    Waiter waiter;
    int64_t sentAt = 0;
    bool broken = false;
    replies.onReply = [&](const char* reply) {
        samples.push_back(NowNs() - sentAt);
        if (std::strlen(reply) != text.size()) broken = true;
        if (broken || static_cast<int>(samples.size()) == rounds) {
            waiter.Finish();
            return;
        }
        sentAt = NowNs();
        if (!service.send(text.data(), text.size())) broken = true;
    };
    sentAt = NowNs();
    if (!service.send(text.data(), text.size()) || !waiter.Wait(std::chrono::seconds(600)) ||
        broken) {
        std::fprintf(stderr, "channel round trips of %zu bytes failed\n", text.size());
        std::exit(1);
    }
    replies.onReply = nullptr;
    return samples;
}

std::vector<int64_t> IdlePeerLatencies(CECP::SemShareMemoryService& service, Replies& replies,
                                       int count) {
    std::vector<int64_t> samples;
    Waiter waiter;
    int64_t arrival = 0;
    replies.onReply = [&](const char* reply) {
        arrival = std::atoll(reply + 3);
        waiter.Finish();
    };
    const std::string text = std::string(kIdleTag) + std::string(kSmall - 5, 'i');
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(kIdleGap);
        int64_t sentAt = NowNs();
        if (!service.send(text.data(), text.size()) || !waiter.Wait(std::chrono::seconds(30))) {
            std::fprintf(stderr, "idle-peer text %d failed\n", i);
            std::exit(1);
        }
        samples.push_back(arrival - sentAt);
    }
    replies.onReply = nullptr;
    return samples;
}

std::vector<int64_t> SocketRoundTrips(int fd, size_t size, int rounds) {
    std::vector<int64_t> samples;
    samples.reserve(rounds);
    std::string text(size, 'x');
    std::vector<char> reply(size);
    for (int i = 0; i < rounds; ++i) {
        int64_t start = NowNs();
        uint32_t length = static_cast<uint32_t>(size);
        if (!WriteAll(fd, reinterpret_cast<char*>(&length), sizeof length) ||
            !WriteAll(fd, text.data(), size) ||
            !ReadAll(fd, reinterpret_cast<char*>(&length), sizeof length) ||
            !ReadAll(fd, reply.data(), length)) {
            std::fprintf(stderr, "socket round trip failed\n");
            std::exit(1);
        }
        samples.push_back(NowNs() - start);
    }
    return samples;
}

// Round trips of one kind taken block by block, with the CPU time that both of
// its processes spent on them.
struct Runs {
    std::vector<int64_t> samples;
    int64_t cpuNs = 0;

    template <typename Block>
    void Add(pid_t peer, Block block) {
        const int64_t before = bench::CpuNs(getpid()) + bench::CpuNs(peer);
        std::vector<int64_t> taken = block();
        cpuNs += bench::CpuNs(getpid()) + bench::CpuNs(peer) - before;
        samples.insert(samples.end(), taken.begin(), taken.end());
    }
    double CpuPerRoundTripUs() const {
        return samples.empty() ? 0 : cpuNs / 1000.0 / static_cast<double>(samples.size());
    }
};

// Both kinds in turn, `blocks` blocks of each, `rounds` round trips in all of
// each: a load that comes and goes meets both alike.
void Interleave(int rounds, int blocks, pid_t channelPeer, pid_t socketPeer,
                const std::function<std::vector<int64_t>(int)>& channel,
                const std::function<std::vector<int64_t>(int)>& socket, Runs& channelRuns,
                Runs& socketRuns) {
    blocks = std::max(1, std::min(blocks, rounds));
    for (int block = 0; block < blocks; ++block) {
        const int count = rounds / blocks + (block < rounds % blocks ? 1 : 0);
        channelRuns.Add(channelPeer, [&] { return channel(count); });
        socketRuns.Add(socketPeer, [&] { return socket(count); });
    }
}

void Report(const char* title, const char* key, const Percentiles& p) {
    std::printf("%-52s p50 %9.1f us   p99 %9.1f us\n", title, p.p50, p.p99);
    std::printf("%s_p50_us=%.1f\n%s_p99_us=%.1f\n", key, p.p50, key, p.p99);
}

int RunBenchmark(const Options& options, const char* self) {
    InstallLogging(options);

    // The socket peer: a forked echo process.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
    pid_t socketPeer = fork();
    if (socketPeer == 0) {
        close(pair[0]);
        RunSocketPeer(pair[1]);
    }
    close(pair[1]);

    // The channel peer: this program again, talking to us through its stdin and
    // stdout only to say it is ready and to be told to end.
    int toPeer[2], fromPeer[2];
    if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
    posix_spawn_file_actions_addclose(&actions, toPeer[1]);
    posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
    std::string logArg = options.logToFile ? "--log=file" : "--log=none";
    std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--peer"), logArg.data(),
                            nullptr};
    pid_t channelPeer = 0;
    if (posix_spawn(&channelPeer, self, &actions, nullptr, argv.data(), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    close(toPeer[0]);
    close(fromPeer[1]);
    char ready[16] = {};
    if (read(fromPeer[0], ready, sizeof ready - 1) <= 0 || std::strncmp(ready, "READY", 5) != 0) {
        std::fprintf(stderr, "the channel peer did not start\n");
        return 1;
    }

    Replies replies;
    CECP::SemShareMemoryService service([&replies](const char* text) { replies.Deliver(text); });
    if (!service.init()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }

    const std::string small(kSmall, 's');
    const std::string large(kLarge, 'L');
    ChannelRoundTrips(service, replies, small, 1000);  // warm-up
    SocketRoundTrips(pair[0], kSmall, 1000);           // warm-up
    Runs channelSmallRuns, socketSmallRuns, channelLargeRuns, socketLargeRuns;
    Interleave(
        options.rounds, 100, channelPeer, socketPeer,
        [&](int count) { return ChannelRoundTrips(service, replies, small, count); },
        [&](int count) { return SocketRoundTrips(pair[0], kSmall, count); }, channelSmallRuns,
        socketSmallRuns);
    Interleave(
        options.largeRounds, 10, channelPeer, socketPeer,
        [&](int count) { return ChannelRoundTrips(service, replies, large, count); },
        [&](int count) { return SocketRoundTrips(pair[0], kLarge, count); }, channelLargeRuns,
        socketLargeRuns);
    Percentiles channelSmall = Summarise(channelSmallRuns.samples);
    Percentiles socketSmall = Summarise(socketSmallRuns.samples);
    Percentiles channelLarge = Summarise(channelLargeRuns.samples);
    Percentiles socketLarge = Summarise(socketLargeRuns.samples);
    semShareMemory::SetRingFirst(true);
    Percentiles idleRingFirst = Summarise(IdlePeerLatencies(service, replies, options.idle));
    semShareMemory::SetRingFirst(false);
    Percentiles idlePollFirst =
        Summarise(IdlePeerLatencies(service, replies, std::min(options.idle, 100)));
    semShareMemory::SetRingFirst(true);

    std::printf("== round trips (%d of 100 bytes, %d of 1 MiB) and idle-peer texts (%d)\n",
                options.rounds, options.largeRounds, options.idle);
    Report("channel round trip, 100 bytes", "channel_rtt_100", channelSmall);
    Report("unix socket round trip, 100 bytes", "socket_rtt_100", socketSmall);
    Report("channel round trip, 1 MiB", "channel_rtt_1m", channelLarge);
    Report("unix socket round trip, 1 MiB", "socket_rtt_1m", socketLarge);
    Report("idle peer, one text, ring first", "idle_ring_first", idleRingFirst);
    Report("idle peer, one text, poll first (protocol default)", "idle_poll_first", idlePollFirst);
    std::printf("%-52s channel %9.1f us   socket %9.1f us\n",
                "CPU of both processes per round trip, 100 bytes",
                channelSmallRuns.CpuPerRoundTripUs(), socketSmallRuns.CpuPerRoundTripUs());
    std::printf("channel_cpu_100_us=%.1f\nsocket_cpu_100_us=%.1f\n",
                channelSmallRuns.CpuPerRoundTripUs(), socketSmallRuns.CpuPerRoundTripUs());
    std::printf("channel_cpu_1m_us=%.1f\nsocket_cpu_1m_us=%.1f\n",
                channelLargeRuns.CpuPerRoundTripUs(), socketLargeRuns.CpuPerRoundTripUs());
    std::printf("channel_vs_socket_100_p50=%.2f\nchannel_vs_socket_1m_p50=%.2f\n",
                channelSmall.p50 / socketSmall.p50, channelLarge.p50 / socketLarge.p50);

    service.uninit();
    close(toPeer[1]);
    close(pair[0]);
    waitpid(channelPeer, nullptr, 0);
    waitpid(socketPeer, nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool peer = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) { return std::atoi(arg.c_str() + std::strlen(name)); };
        if (arg == "--peer") {
            peer = true;
        } else if (arg == "--log=file") {
            options.logToFile = true;
        } else if (arg == "--log=none") {
            options.logToFile = false;
        } else if (arg.rfind("--rounds=", 0) == 0) {
            options.rounds = value("--rounds=");
        } else if (arg.rfind("--large-rounds=", 0) == 0) {
            options.largeRounds = value("--large-rounds=");
        } else if (arg.rfind("--idle=", 0) == 0) {
            options.idle = value("--idle=");
        } else {
            std::fprintf(stderr,
                         "usage: channel_bench [--rounds=N] [--large-rounds=N] [--idle=N] "
                         "[--log=none|file]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (peer) return RunChannelPeer(options);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    return RunBenchmark(options, self);
}

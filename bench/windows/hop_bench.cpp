// The router hop and the event wake-up that carries it, timed the same way on
// every system, so that run.sh can set the Windows build under Wine beside the
// native Linux build in one run. Each role is a process of its own, started by
// run.sh; they find each other by name only (no pipes, nothing system-specific):
//
//   hop_bench event-pong ROUNDS    answers every wake-up of event-ping
//   hop_bench event-ping ROUNDS    times them: prints event_p50_us=...
//   hop_bench router               a router until the ping is done
//   hop_bench pong                 a client that sends every message back
//   hop_bench ping HOPS            times RouterMsg round trips to the pong,
//                                  1 KiB each: prints hop_p50_us=, hop_p99_us=
//
// Every wait is bounded: a role whose partner does not come ends with code 1.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentiles.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "processcom/processCom.h"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a partner started a moment later, even under Wine.
constexpr uint32_t kPartnerWaitMs = 30000;
// Round trips before the timed ones: the first wake-ups pay for page faults and
// the scheduler's first placement.
constexpr int kWarmUp = 1000;
constexpr int kPayload = 1024;

constexpr char kPingEvent[] = "hop-bench-ping";
constexpr char kPongEvent[] = "hop-bench-pong";
// Set by the ping when it is done: the router and the pong end then.
constexpr char kDoneEvent[] = "hop-bench-done";
char kPongId[] = "hop_bench_pong";

using bench::Percentiles;
using bench::Summarise;

int Fail(const char* what) {
    std::fprintf(stderr, "hop_bench: %s\n", what);
    return 1;
}

// Log lines would cost file appends inside the timed hops.
void QuietLog() {
    processCom::SetLogReciver([](char*) { return 0; });
}

int EventPong(int rounds) {
    platform::UniqueHandle ping(platform::CreateEvent(kPingEvent, false, false));
    platform::UniqueHandle pong(platform::CreateEvent(kPongEvent, false, false));
    if (!ping || !pong) return Fail("events not made");
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        if (platform::WaitForSingleObject(ping.get(), kPartnerWaitMs) != platform::kWaitObject0) {
            return Fail("the ping stopped");
        }
        platform::SetEvent(pong.get());
    }
    return 0;
}

// One hop is half a round trip: set, and the other process's set back.
int EventPing(int rounds) {
    platform::UniqueHandle ping(platform::CreateEvent(kPingEvent, false, false));
    platform::UniqueHandle pong(platform::CreateEvent(kPongEvent, false, false));
    if (!ping || !pong) return Fail("events not made");
    std::vector<double> hops;
    hops.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        const auto start = Clock::now();
        platform::SetEvent(ping.get());
        if (platform::WaitForSingleObject(pong.get(), kPartnerWaitMs) != platform::kWaitObject0) {
            return Fail("the pong did not answer");
        }
        if (i >= kWarmUp) {
            hops.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                           2);
        }
    }
    const Percentiles event = Summarise(std::move(hops));
    std::printf("event set -> wake, other process: p50 %.2f us, p99 %.2f us (%d hops)\n", event.p50,
                event.p99, rounds);
    std::printf("event_p50_us=%.2f\nevent_p99_us=%.2f\n", event.p50, event.p99);
    return 0;
}

bool WaitForDone() {
    platform::UniqueHandle done(platform::CreateEvent(kDoneEvent, true, false));
    // The ping's whole run, with room to spare.
    constexpr uint32_t kRunMs = 600000;
    return done && platform::WaitForSingleObject(done.get(), kRunMs) == platform::kWaitObject0;
}

int Router() {
    QuietLog();
    processCom::MultiProcessComunicateWrapServer server;
    if (!server.StartServer([](char*, char*, int) { return 0; })) {
        return Fail("no router (does another one run here?)");
    }
    return WaitForDone() ? 0 : Fail("the ping never finished");
}

// Registers once the router is there.
bool Join(processCom::MultiProcessComunicateWrapClient& client) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPartnerWaitMs);
    while (!client.Register()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return client.GetAllOnlineClient();
}

int Pong() {
    QuietLog();
    processCom::MultiProcessComunicateWrapClient client;
    auto* self = &client;
    const bool ok = client.Init(kPongId, 1024 * 1024, [self](char* header, char* data, int len) {
        char from[32];
        std::memcpy(from, header, sizeof from);
        from[31] = '\0';
        // Refused while the router's mailbox is full, or while this table does
        // not know the ping (a hello before the router's word of it is lost;
        // the ping says hello again).
        for (int attempt = 0; attempt < 1000000 && !self->RouterMsg(from, data, len); ++attempt) {
            std::this_thread::yield();
        }
        return 0;
    });
    if (!ok || !Join(client)) return Fail("the pong could not join");
    // The router tells it of the ping when that joins. (No listing meanwhile: a
    // listing empties the table until its answer, which this receive thread
    // would only read after the echo it cannot send.)
    return WaitForDone() ? 0 : Fail("the ping never finished");
}

int Ping(int hops) {
    QuietLog();
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int answers = 0;
        int remaining = 0;
        Clock::time_point sentAt;
        std::vector<double> hopUs;
    } state;
    processCom::MultiProcessComunicateWrapClient client;
    std::vector<char> kib(kPayload, 'p');
    // Timed from the callback, which sends the next ping itself, as a
    // single-threaded peer does: no hand-over to another thread is timed.
    auto send = [&] {
        state.sentAt = Clock::now();
        for (int attempt = 0; attempt < 1000000; ++attempt) {
            if (client.RouterMsg(kPongId, kib.data(), kPayload)) return;
            std::this_thread::yield();
        }
    };
    const bool ok = client.Init("hop_bench_ping", 1024 * 1024, [&](char*, char*, int len) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.answers;
        if (len == kPayload && state.remaining > 0) {
            if (state.answers > kWarmUp) {
                state.hopUs.push_back(
                    std::chrono::duration<double, std::micro>(now - state.sentAt).count() / 2);
                --state.remaining;
            }
            if (state.remaining > 0) send();
        }
        state.changed.notify_all();
        return 0;
    });
    if (!ok || !Join(client)) return Fail("the ping could not join");

    // The first answer to a short hello shows that both tables know each other
    // (the router tells every participant of one that joins).
    char hello[] = "hello";
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPartnerWaitMs);
    for (;;) {
        if (Clock::now() > deadline) return Fail("the pong did not answer");
        if (client.RouterMsg(kPongId, hello, sizeof hello)) {
            std::unique_lock<std::mutex> lock(state.mutex);
            if (state.changed.wait_for(lock, std::chrono::seconds(1),
                                       [&] { return state.answers > 0; })) {
                break;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.answers = 0;
        state.remaining = hops;
        state.hopUs.reserve(static_cast<size_t>(hops));
        send();
        if (!state.changed.wait_for(lock, std::chrono::minutes(5),
                                    [&] { return state.remaining == 0; })) {
            return Fail("the ping-pong stalled");
        }
    }
    const Percentiles hop = Summarise(state.hopUs);
    std::printf("routed hop, RouterMsg 1 KiB: p50 %.1f us, p99 %.1f us (%d hops)\n", hop.p50,
                hop.p99, hops);
    std::printf("hop_p50_us=%.2f\nhop_p99_us=%.2f\n", hop.p50, hop.p99);
    std::fflush(stdout);
    platform::UniqueHandle done(platform::CreateEvent(kDoneEvent, true, false));
    platform::SetEvent(done.get());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
    if (role == "event-pong") return EventPong(count);
    if (role == "event-ping") return EventPing(count);
    if (role == "router") return Router();
    if (role == "pong") return Pong();
    if (role == "ping") return Ping(count);
    std::fprintf(stderr, "usage: hop_bench event-pong|event-ping|router|pong|ping [count]\n");
    return 2;
}

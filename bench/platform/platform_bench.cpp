// How fast the named objects are where it matters to the router: a wake-up from
// one process to another (two events ping-ponging, beside a pipe ping-pong in
// the same run), and a sender's open + map + close of an existing 5 MiB mailbox.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    double p50, p99, mean;
};

// Sorts its own copy and picks order statistics by index: with 20000 samples, p50 is v[10000] and
// p99 is v[19800]; the mean is the plain average of all samples.
Stats Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[v.size() / 2], v[v.size() * 99 / 100], sum / static_cast<double>(v.size())};
}

// One round trip = two one-way wake-ups; results are per one-way hop in µs.
Stats EventPingPong(int rounds) {
    // Both events are made before the fork so the child can open them by name; the parent only
    // ever sets ping and waits on pong.
    UniqueHandle ping(CreateEvent("bench-ping", false, false));
    UniqueHandle pong(CreateEvent("bench-pong", false, false));
    pid_t child = fork();
    // The child runs exactly `rounds` wait-then-set cycles, matching the parent's loop, so neither
    // side is left waiting at the end.
    if (child == 0) {
        UniqueHandle a(OpenEvent("bench-ping"));
        UniqueHandle b(OpenEvent("bench-pong"));
        for (int i = 0; i < rounds; ++i) {
            WaitForSingleObject(a.get(), kInfinite);
            SetEvent(b.get());
        }
        _exit(0);
    }
    std::vector<double> hops;
    hops.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        SetEvent(ping.get());
        WaitForSingleObject(pong.get(), kInfinite);
        // Each sample spans set, the child's wake and set back, and the parent's wake, so it is
        // halved; a 10 µs round trip is recorded as a 5 µs hop.
        hops.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
    }
    waitpid(child, nullptr, 0);
    return Summarise(hops);
}

Stats PipePingPong(int rounds) {
    int there[2], back[2];
    // One pipe for each direction, so a byte written by one side can only be read by the other.
    if (pipe(there) != 0 || pipe(back) != 0) std::exit(1);
    pid_t child = fork();
    char byte = 'x';
    if (child == 0) {
        for (int i = 0; i < rounds; ++i) {
            // A short read or write ends the child with status 1, but the parent does not look at
            // its exit status.
            if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1) _exit(1);
        }
        _exit(0);
    }
    std::vector<double> hops;
    hops.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) std::exit(1);
        hops.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
    }
    waitpid(child, nullptr, 0);
    // All four ends are closed only after the child is reaped.
    for (int fd : {there[0], there[1], back[0], back[1]}) close(fd);
    return Summarise(hops);
}

Stats OpenMapClose(int rounds) {
    // The owner keeps the 5 MiB mapping alive for the whole loop, so each iteration times only a
    // sender's open of an existing object, not its creation.
    UniqueHandle owner(CreateFileMapping("bench-mailbox", 5 * 1024 * 1024));
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        UniqueHandle h(OpenFileMapping("bench-mailbox"));
        UniqueView v(MapViewOfFile(h.get(), 0));
        // The volatile read forces an access through the view, so the timing includes touching the
        // mapped memory and not just setting it up.
        static_cast<volatile char*>(v.get())[0];
        // The view is released before its handle, and both releases fall inside the timed span.
        v.reset();
        h.reset();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return Summarise(times);
}

void Print(const char* what, Stats s) {
    std::printf("%-40s p50 %7.2f us   p99 %7.2f us   mean %7.2f us\n", what, s.p50, s.p99, s.mean);
}

}  // namespace

int main(int argc, char** argv) {
    // The default is 20000 rounds; the open-map-close test runs a quarter of them, 5000 by
    // default.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    // A per-process directory under /dev/shm is put in the environment before any named object is
    // made, and it is removed at the end.
    std::string dir = "/dev/shm/kobj-bench-" + std::to_string(getpid());
    setenv(kObjectDirEnv, dir.c_str(), 1);

    Stats events = EventPingPong(rounds);
    Stats pipes = PipePingPong(rounds);
    Stats open = OpenMapClose(rounds / 4);
    Print("event set -> wake, other process (hop)", events);
    Print("pipe write -> read, other process (hop)", pipes);
    std::printf("event / pipe (p50): %.2f\n", events.p50 / pipes.p50);
    Print("open + map + close of a 5 MiB mapping", open);
    // Key=value lines with the medians, for tools that read the output.
    std::printf("event_p50_us=%.2f\npipe_p50_us=%.2f\nopen_map_close_p50_us=%.2f\n", events.p50,
                pipes.p50, open.p50);
    // The exit status is 0 only if the directory removal succeeds.
    std::string cleanup = "rm -rf " + dir;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

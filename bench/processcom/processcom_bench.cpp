// Timed runs of the router, with the router and a peer client in processes of
// their own (this program started again in another role):
//   - RouterMsg ping-pong between two clients through the router, 1 KiB payloads:
//     latency of one routed hop (half a round trip), p50 and p99. The ping is
//     timed and the next one sent from the receive callback, as a
//     single-threaded peer does it: no hand-over to another thread is timed;
//   - the CPU time all three processes spent per round trip meanwhile, and
//     while the three sit idle for two seconds afterwards;
//   - one-way RouteDataToCECPClient to the router, 1 KiB payloads: messages per
//     second, the sender retrying each write the full mailbox refuses;
//   - the same with 4 MiB payloads, against a memcpy of 4 MiB in this process.
// Results are printed as "key=value" lines after a readable summary.
//
// Usage: processcom_bench [--log=none|file] [--hops=N] [--small=N] [--large=N]
// --log=none (default) gives every process a log receiver that drops the lines;
// --log=file keeps the library's default, a log file in the working directory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentiles.h"
#include "bench/processcom/cpu_time.h"
#include "processcom/processCom.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Options {
    bool logToFile = false;
    int hops = 20000;
    int small = 20000;
    int large = 200;
};

void InstallLogging(const Options& options) {
    if (!options.logToFile) processCom::SetLogReciver([](char*) { return 0; });
}

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// ---------------------------------------------------------------- child roles

// The router: counts the application messages its callback gets. "expect N"
// restarts the count; when the Nth has arrived it prints
// "GOT <N> <first arrival ns> <last arrival ns>" (steady clock, shared by all
// processes of the machine).
int RunRouter(const Options& options) {
    InstallLogging(options);
    std::atomic<int64_t> expected{-1};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> first{0};
    std::atomic<int64_t> bytes{0};
    processCom::MultiProcessComunicateWrapServer server;
    bool ok = server.StartServer([&](char*, char* data, int len) {
        int64_t now = NowNs();
        // Touch the payload as a consumer would.
        volatile char sink = len > 0 ? data[len - 1] : 0;
        (void)sink;
        int64_t n = count.fetch_add(1) + 1;
        if (n == 1) first = now;
        bytes += len;
        if (n == expected.load()) {
            Say("GOT " + std::to_string(n) + " " + std::to_string(first.load()) + " " +
                std::to_string(now) + " " + std::to_string(bytes.load()));
        }
        return 0;
    });
    Say(ok ? "READY" : "FAILED");
    if (!ok) return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("expect ", 0) == 0) {
            count = 0;
            bytes = 0;
            expected = std::stoll(line.substr(7));
            Say("EXPECTING");
        } else if (line == "exit") {
            break;
        }
    }
    return 0;
}

// The pong client: sends every message it gets back to its sender through the
// router.
int RunPong(const Options& options, const std::string& id) {
    InstallLogging(options);
    processCom::MultiProcessComunicateWrapClient client;
    auto* self = &client;
    bool ok = client.Init(id.c_str(), 1024 * 1024, [self](char* header, char* data, int len) {
        char from[32];
        std::memcpy(from, header, sizeof from);
        from[31] = '\0';
        for (int attempt = 0; attempt < 1000000; ++attempt) {
            if (self->RouterMsg(from, data, len)) break;
            std::this_thread::yield();
        }
        return 0;
    });
    ok = ok && client.Register();
    Say(ok ? "READY" : "FAILED");
    if (!ok) return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "list") {
            Say(client.GetAllOnlineClient() ? "LISTED" : "FAILED");
        } else if (line == "exit") {
            break;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- orchestration

class Child {
  public:
    Child(const std::string& self, const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argvStrings{self};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argvStrings) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            std::abort();
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        Write("exit");
        close(stdin_);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        close(stdout_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    void Write(const std::string& line) {
        std::string data = line + "\n";
        if (write(stdin_, data.data(), data.size()) < 0) return;
    }

    std::optional<std::string> ReadLine(int timeoutMs = 60000) {
        for (;;) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd pfd{stdout_, POLLIN, 0};
            if (poll(&pfd, 1, timeoutMs) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    bool Expect(const std::string& prefix, std::string* line = nullptr, int timeoutMs = 60000) {
        auto got = ReadLine(timeoutMs);
        if (got && line) *line = *got;
        return got && got->rfind(prefix, 0) == 0;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

using bench::Percentiles;
using bench::Summarise;

void Fail(const std::string& what) {
    std::fprintf(stderr, "processcom_bench: %s\n", what.c_str());
    std::exit(1);
}

// Sends until the router mailbox takes the message.
void SendToRouter(processCom::MultiProcessComunicateWrapClient& client, char* data, int len) {
    while (!client.RouteDataToCECPClient(data, len)) std::this_thread::yield();
}

double MemcpyGigabytesPerSecond(size_t size, int rounds) {
    std::vector<char> from(size, 'x');
    std::vector<char> to(size, 0);
    std::memcpy(to.data(), from.data(), size);  // both buffers faulted in
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        from[static_cast<size_t>(i) % size] = static_cast<char>(i);
        std::memcpy(to.data(), from.data(), size);
    }
    std::chrono::duration<double> took = Clock::now() - start;
    volatile char sink = to[static_cast<size_t>(rounds) % size];
    (void)sink;
    return static_cast<double>(size) * rounds / took.count() / 1e9;
}

int RunAll(const Options& options, const std::string& self, const std::vector<std::string>& pass) {
    signal(SIGPIPE, SIG_IGN);
    InstallLogging(options);
    Child router(self, [&] {
        auto a = pass;
        a.insert(a.begin(), "--role=router");
        return a;
    }());
    if (!router.Expect("READY")) Fail("router did not start (is another router running here?)");
    Child pong(self, [&] {
        auto a = pass;
        a.insert(a.begin(), {"--role=pong", "--id=bench_pong"});
        return a;
    }());
    if (!pong.Expect("READY")) Fail("pong client did not start");

    // The ping: each reply is timed in the callback, which sends the next ping
    // itself, the way a single-threaded ping-pong does.
    struct PingState {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        int warmUp = 0;
        int remaining = 0;
        int64_t sentAt = 0;
        std::vector<double> hopUs;
    } state;
    processCom::MultiProcessComunicateWrapClient ping;
    std::vector<char> kib(1024, 'p');
    char pongId[] = "bench_pong";
    auto sendPing = [&] {
        state.sentAt = NowNs();
        while (!ping.RouterMsg(pongId, kib.data(), static_cast<int>(kib.size()))) {
            std::this_thread::yield();
        }
    };
    if (!ping.Init("bench_ping", 1024 * 1024,
                   [&](char*, char*, int) {
                       const int64_t now = NowNs();
                       if (state.remaining == 0) return 0;  // a stray reply
                       if (state.warmUp > 0) {
                           --state.warmUp;
                       } else {
                           state.hopUs.push_back(static_cast<double>(now - state.sentAt) / 2e3);
                           --state.remaining;
                       }
                       if (state.remaining > 0) {
                           sendPing();
                       } else {
                           std::lock_guard<std::mutex> lock(state.mutex);
                           state.done = true;
                           state.finished.notify_one();
                       }
                       return 0;
                   }) ||
        !ping.Register() || !ping.GetAllOnlineClient()) {
        Fail("ping client did not start");
    }
    pong.Write("list");
    if (!pong.Expect("LISTED")) Fail("pong client could not list");

    const pid_t pids[] = {getpid(), router.pid(), pong.pid()};
    auto cpuOfAll = [&] {
        int64_t total = 0;
        for (pid_t pid : pids) total += bench::CpuNs(pid);
        return total;
    };

    // Routed hops.
    state.hopUs.reserve(static_cast<size_t>(options.hops));
    state.warmUp = std::min(1000, options.hops);
    state.remaining = options.hops;
    const int64_t cpuBefore = cpuOfAll();
    sendPing();
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        if (!state.finished.wait_for(lock, std::chrono::seconds(120), [&] { return state.done; })) {
            Fail("the ping-pong stalled");
        }
    }
    // The warm-up round trips ran inside the CPU window as well.
    const double cpuPerRoundTripUs = static_cast<double>(cpuOfAll() - cpuBefore) / 1e3 /
                                     (options.hops + std::min(1000, options.hops));
    auto hop = Summarise(state.hopUs);

    // Idle: nothing is sent for two seconds; what the three processes spend
    // meanwhile is what an idle suite costs.
    const auto idleWindow = std::chrono::seconds(2);
    const int64_t idleBefore = cpuOfAll();
    std::this_thread::sleep_for(idleWindow);
    const double idlePercent = static_cast<double>(cpuOfAll() - idleBefore) / 1e7 /
                               std::chrono::duration<double>(idleWindow).count();

    // One-way 1 KiB to the router.
    router.Write("expect " + std::to_string(options.small));
    if (!router.Expect("EXPECTING")) Fail("router did not answer");
    int64_t start = NowNs();
    for (int i = 0; i < options.small; ++i) SendToRouter(ping, kib.data(), 1024);
    std::string got;
    if (!router.Expect("GOT", &got)) Fail("router did not get every 1 KiB message");
    long long n = 0, first = 0, last = 0, bytes = 0;
    std::sscanf(got.c_str(), "GOT %lld %lld %lld %lld", &n, &first, &last, &bytes);
    double smallSeconds = static_cast<double>(last - start) / 1e9;
    double smallRate = static_cast<double>(options.small) / smallSeconds;

    // 4 MiB to the router.
    const size_t large = 4u << 20;
    std::vector<char> mib4(large);
    for (size_t i = 0; i < large; ++i) mib4[i] = static_cast<char>(i * 31);
    // One message first, so that the pages of both mailbox views are in place.
    router.Write("expect 1");
    if (!router.Expect("EXPECTING")) Fail("router did not answer");
    SendToRouter(ping, mib4.data(), static_cast<int>(large));
    if (!router.Expect("GOT")) Fail("router did not get the first 4 MiB message");
    router.Write("expect " + std::to_string(options.large));
    if (!router.Expect("EXPECTING")) Fail("router did not answer");
    start = NowNs();
    for (int i = 0; i < options.large; ++i)
        SendToRouter(ping, mib4.data(), static_cast<int>(large));
    if (!router.Expect("GOT", &got)) Fail("router did not get every 4 MiB message");
    std::sscanf(got.c_str(), "GOT %lld %lld %lld %lld", &n, &first, &last, &bytes);
    double largeSeconds = static_cast<double>(last - start) / 1e9;
    double largeGBs = static_cast<double>(large) * options.large / largeSeconds / 1e9;
    double memcpyGBs = MemcpyGigabytesPerSecond(large, 200);

    std::printf("processcom (%s logging)\n", options.logToFile ? "file" : "no");
    std::printf("  routed hop, RouterMsg 1 KiB:         p50 %8.1f us   p99 %8.1f us  (%d hops)\n",
                hop.p50, hop.p99, options.hops);
    std::printf("  CPU per round trip, 3 processes:     %8.1f us\n", cpuPerRoundTripUs);
    std::printf("  CPU while idle, 3 processes:         %8.2f %% of one core\n", idlePercent);
    std::printf("  to the router, 1 KiB one-way:        %10.0f msg/s  (%.1f MB/s)\n", smallRate,
                smallRate * 1024 / 1e6);
    std::printf("  to the router, 4 MiB one-way:        %8.2f GB/s   (%d messages)\n", largeGBs,
                options.large);
    std::printf("  memcpy 4 MiB, same run:              %8.2f GB/s\n", memcpyGBs);
    std::printf("  4 MiB to the router / memcpy:        %8.1f %%\n", 100 * largeGBs / memcpyGBs);
    std::printf("hop_p50_us=%.2f\nhop_p99_us=%.2f\nsmall_msgs_per_s=%.0f\n", hop.p50, hop.p99,
                smallRate);
    std::printf("cpu_per_round_trip_us=%.2f\nidle_cpu_percent=%.3f\n", cpuPerRoundTripUs,
                idlePercent);
    std::printf("large_gb_per_s=%.3f\nmemcpy_gb_per_s=%.3f\nlarge_vs_memcpy=%.3f\n", largeGBs,
                memcpyGBs, largeGBs / memcpyGBs);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string role;
    std::string id;
    std::vector<std::string> pass;  // options handed on to the child roles
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* key) -> std::optional<std::string> {
            std::string k = std::string(key) + "=";
            if (a.rfind(k, 0) == 0) return a.substr(k.size());
            return std::nullopt;
        };
        if (auto v = value("--role")) {
            role = *v;
        } else if (auto v = value("--id")) {
            id = *v;
        } else if (auto v = value("--log")) {
            options.logToFile = *v == "file";
            pass.push_back(a);
        } else if (auto v = value("--hops")) {
            options.hops = std::max(1, std::stoi(*v));
        } else if (auto v = value("--small")) {
            options.small = std::max(1, std::stoi(*v));
        } else if (auto v = value("--large")) {
            options.large = std::max(1, std::stoi(*v));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (role == "router") return RunRouter(options);
    if (role == "pong") return RunPong(options, id);

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    return RunAll(options, self, pass);
}

// The driver of the router benchmark: runs one scenario on one system, every
// participant a process of its own, and prints what it measured as "key=value"
// lines after a readable summary. run.sh runs each scenario on ours and on the
// peer one after the other, so that both meet the same moment of the machine.
//
//   processcom_bench --system=ours|dbus --scenario=NAME [options]
//
// Systems: "ours" is a router (the library's server facade) and clients of the
// library, in an object namespace made for this run alone; "dbus" is a
// dbus-daemon started for this run alone and clients of libdbus. The roles are
// the programs processcom_roles and dbus_roles beside this one, which play the
// same parts with the same commands.
//
// Scenarios, all with 1 KiB messages unless --size says otherwise:
//   hop        --hops=N round trips back to back between two clients through
//              the router, after --warmup=N; a hop is half a round trip. Then,
//              unless --idle-ms=0, the three processes sit idle that long.
//   sparse     the same, one round trip every --interval-us.
//   stream     --senders=K clients route to one receiver as fast as the system
//              takes messages, --messages=N over all of them (or until
//              --seconds have passed), after --warmup=N messages each; a
//              refused message is tried again. The receiver waits for what
//              was accepted, at most until nothing has come for 2 s.
//              --to=router streams to the router's own callback instead (ours).
//   broadcast  one client broadcasts --broadcasts=N times to --receivers=R
//              others, each once every receiver has the one before and
//              --gap-us more have passed; timed until the last receiver has it.
// --log=file keeps the library's log file in the working directory (ours);
// --objects-in=DIR is where ours makes its object namespace (default /dev/shm).
//
// CPU is the scheduler's run time of every process of the system (the router
// or the daemon, and every client) over the timed part.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentiles.h"
#include "bench/processcom/broadcast_board.h"
#include "bench/processcom/cpu_time.h"
#include "bench/processcom/role_io.h"
#include "bench/processcom/role_process.h"
#include "bench/processcom/stream_sender.h"

namespace {

using bench::NowNs;
using bench::RoleGroup;
using bench::RoleProcess;

constexpr char kProgram[] = "processcom_bench";

// A run that cannot go on ends through this, so that every role, the router
// or the daemon, and the namespace go with it.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

// A role answers READY once registered; 64 of them registering at once on a
// loaded machine take a while.
constexpr int64_t kReadyMs = 60000;
// Commands that answer at once (list, reset).
constexpr int64_t kAnswerMs = 30000;
// What was accepted but has not arrived after nothing has come for this long
// is taken for lost; the end of a run waits at most kStragglerLimitMs for it.
constexpr int64_t kQuietMs = 2000;
constexpr int64_t kStragglerLimitMs = 30000;
// A broadcast that has not reached every receiver after this long is counted
// incomplete (a complete one takes milliseconds), and the run goes on.
constexpr int64_t kBroadcastWaitMs = 250;
// The senders of a fan-in are told when to start, this far ahead, so that they
// all start at the same moment.
constexpr int64_t kStartAheadMs = 50;

class Options {
  public:
    Options(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            const auto eq = a.find('=');
            if (a.rfind("--", 0) != 0 || eq == std::string::npos) Fail("bad argument " + a);
            values_[a.substr(2, eq - 2)] = a.substr(eq + 1);
        }
    }
    std::string Text(const std::string& key, const std::string& otherwise) const {
        const auto it = values_.find(key);
        return it == values_.end() ? otherwise : it->second;
    }
    int64_t Number(const std::string& key, int64_t otherwise) const {
        const auto it = values_.find(key);
        return it == values_.end() ? otherwise
                                   : std::max<int64_t>(0, std::atoll(it->second.c_str()));
    }

  private:
    std::map<std::string, std::string> values_;
};

void Print(const std::string& key, double value) {
    std::printf("%s=%.3f\n", key.c_str(), value);
}

std::string ProgramDir() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) Fail("cannot find this program's folder");
    self[n] = '\0';
    return std::filesystem::path(self).parent_path().string();
}

int64_t CpuNs(const std::vector<pid_t>& pids) {
    int64_t total = 0;
    for (pid_t pid : pids) total += bench::CpuNs(pid);
    return total;
}

void Ready(RoleProcess* role, const std::string& what) {
    if (role == nullptr || !role->Expect("READY", kReadyMs)) Fail(what + " did not start");
}

// Roles started together register side by side: a client of ours takes about
// two seconds to initialise and register, however busy the router is.
void AllReady(const RoleGroup& roles, const std::string& what) {
    for (const auto& role : roles.members()) Ready(role.get(), what);
}

std::vector<pid_t> Pids(pid_t server, const std::vector<const RoleGroup*>& groups) {
    std::vector<pid_t> pids{server};
    for (const RoleGroup* group : groups) {
        for (const auto& role : group->members()) pids.push_back(role->pid());
    }
    return pids;
}

void Ask(RoleProcess& role, const std::string& command, const std::string& answer,
         const std::string& what) {
    role.Write(command);
    if (!role.Expect(answer, kAnswerMs)) Fail(what + " did not answer " + command);
}

// ---------------------------------------------------------------- the systems

// A folder that goes with its owner.
class ScratchFolder {
  public:
    ScratchFolder() = default;
    explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

  private:
    std::string path_;
};

// The router or the daemon, and how to start the clients of this system.
class System {
  public:
    System(const std::string& kind, const Options& options) : kind_(kind) {
        if (kind != "ours" && kind != "dbus") Fail("unknown system " + kind);
        roles_ = ProgramDir() + (kind == "ours" ? "/processcom_roles" : "/dbus_roles");
        if (access(roles_.c_str(), X_OK) != 0) Fail("build " + roles_ + " first");
        if (kind == "ours") {
            if (options.Text("log", "none") == "file") logArgs_ = {"--log=file"};
            // A namespace of this run's own: it meets no router of this machine
            // and no other run, and whatever is left in it goes with it (and,
            // should this run be killed, with the folder it was made in).
            std::string objects =
                options.Text("objects-in", "/dev/shm") + "/processcom-bench-XXXXXX";
            if (mkdtemp(objects.data()) == nullptr) Fail("cannot make an object namespace");
            objects_ = std::make_unique<ScratchFolder>(objects);
            setenv("PLATFORM_OBJECT_DIR", objects.c_str(), 1);
            std::vector<std::string> args{"--role=router"};
            args.insert(args.end(), logArgs_.begin(), logArgs_.end());
            server_ = RoleProcess::Start(roles_, args);
            Ready(server_.get(), "the router");
        } else {
            // A daemon of this run's own, on the session bus's configuration.
            server_ =
                RoleProcess::Start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
            if (server_) server_->EndWithSignal(SIGTERM);
            auto address = server_ ? server_->ReadLine(kReadyMs) : std::nullopt;
            if (!address || address->empty()) Fail("dbus-daemon did not start");
            setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        }
    }

    System(const System&) = delete;
    System& operator=(const System&) = delete;

    std::unique_ptr<RoleProcess> Start(const std::string& role, const std::string& id,
                                       std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--role=" + role, "--id=" + id};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), logArgs_.begin(), logArgs_.end());
        return RoleProcess::Start(roles_, args);
    }

    // Ours only: the router, which also counts what comes to its own callback.
    RoleProcess* router() { return kind_ == "ours" ? server_.get() : nullptr; }
    pid_t serverPid() const { return server_->pid(); }

  private:
    std::string kind_;
    std::string roles_;
    std::vector<std::string> logArgs_;
    // Declared before the server, so that it goes after it.
    std::unique_ptr<ScratchFolder> objects_;
    std::unique_ptr<RoleProcess> server_;
};

// ---------------------------------------------------------------- scenarios

// A ping can lose a round trip (it then waits 1 s for nothing) and gives up
// after a few lost; the whole lot is bounded by this on top of the ticks.
constexpr int64_t kPingSlackMs = 120000;

void RunHop(System& system, const Options& options, bool sparse) {
    const int64_t hops = options.Number("hops", sparse ? 2000 : 20000);
    const int64_t warmUp = options.Number("warmup", sparse ? 20 : 1000);
    const int64_t intervalUs = options.Number("interval-us", 2000);
    const int64_t idleMs = sparse ? 0 : options.Number("idle-ms", 2000);

    RoleGroup roles;
    RoleProcess* pong = roles.Add(system.Start("pong", "bench_pong"));
    RoleProcess* ping = roles.Add(system.Start("ping", "bench_ping", {"--peer=bench_pong"}));
    AllReady(roles, "the ping or the pong");
    // Each needs the other in its table to route to it.
    Ask(*ping, "list", "LISTED", "the ping");
    Ask(*pong, "list", "LISTED", "the pong");
    const std::vector<pid_t> pids = Pids(system.serverPid(), {&roles});

    const int64_t cpuBefore = CpuNs(pids);
    ping->Write(sparse ? "sparse " + std::to_string(hops) + " " + std::to_string(warmUp) + " " +
                             std::to_string(intervalUs)
                       : "hops " + std::to_string(hops) + " " + std::to_string(warmUp));
    auto line =
        ping->Expect("HOPS", kPingSlackMs + (sparse ? (hops + warmUp) * intervalUs / 1000 : 0));
    if (!line) Fail("the ping did not finish");
    const int64_t cpu = CpuNs(pids) - cpuBefore;
    long long answered = 0, lost = 0;
    double p50 = 0, p99 = 0;
    std::sscanf(line->c_str(), "HOPS %lld %lld %lf %lf", &answered, &lost, &p50, &p99);

    double idlePercent = 0;
    if (idleMs > 0) {
        const int64_t idleBefore = CpuNs(pids);
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
        idlePercent =
            static_cast<double>(CpuNs(pids) - idleBefore) / 1e4 / static_cast<double>(idleMs);
    }
    roles.Stop(RoleGroup::kStopMs);

    const double perRoundTripUs = static_cast<double>(cpu) / 1e3 /
                                  static_cast<double>(std::max<int64_t>(1, answered + warmUp));
    std::printf(
        "routed hop, %s, 1 KiB:  p50 %.1f us  p99 %.1f us  (%lld of %lld answered)\n",
        sparse ? ("one ping every " + std::to_string(intervalUs) + " us").c_str() : "back to back",
        p50, p99, answered, static_cast<long long>(hops));
    std::printf("CPU per round trip, 3 processes: %.1f us\n", perRoundTripUs);
    if (idleMs > 0) std::printf("CPU while idle, 3 processes: %.3f %% of one core\n", idlePercent);
    Print("hop_p50_us", p50);
    Print("hop_p99_us", p99);
    Print("hops_answered", static_cast<double>(answered));
    Print("hops_lost", static_cast<double>(hops - answered));
    Print("cpu_per_round_trip_us", perRoundTripUs);
    if (idleMs > 0) Print("idle_cpu_percent", idlePercent);
}

double MemcpyGigabytesPerSecond(size_t size, int rounds) {
    std::vector<char> from(size, 'x');
    std::vector<char> to(size, 0);
    std::memcpy(to.data(), from.data(), size);  // both buffers faulted in
    const int64_t start = NowNs();
    for (int i = 0; i < rounds; ++i) {
        from[static_cast<size_t>(i) % size] = static_cast<char>(i);
        std::memcpy(to.data(), from.data(), size);
    }
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    volatile char sink = to[static_cast<size_t>(rounds) % size];
    (void)sink;
    return static_cast<double>(size) * rounds / seconds / 1e9;
}

struct Sent {
    int64_t accepted = 0;
    int64_t refused = 0;
    int64_t lastEndNs = 0;
    int64_t gaveUp = 0;  // senders that gave up a message refused for 10 s
};

// Every sender streams `each` messages to `destination` from `startNs` on, until `stopNs`.
Sent Stream(const RoleGroup& senders, const std::string& destination, int64_t each, int64_t size,
            int64_t startNs, int64_t stopNs) {
    for (const auto& sender : senders.members()) {
        sender->Write("send " + destination + " " + std::to_string(each) + " " +
                      std::to_string(size) + " " + std::to_string(startNs) + " " +
                      std::to_string(stopNs));
    }
    Sent sent;
    // A sender ends by stopNs, or gives up on a message refused for 10 s.
    const int64_t boundMs = (stopNs - NowNs()) / 1000000 + 2 * bench::kGiveUpMs + kAnswerMs;
    for (const auto& sender : senders.members()) {
        auto line = sender->Expect("SENT", boundMs);
        if (!line) Fail("a sender did not finish");
        long long accepted = 0, refused = 0, end = 0;
        int gaveUp = 0;
        std::sscanf(line->c_str(), "SENT %lld %lld %lld %d", &accepted, &refused, &end, &gaveUp);
        sent.accepted += accepted;
        sent.refused += refused;
        sent.lastEndNs = std::max<int64_t>(sent.lastEndNs, end);
        sent.gaveUp += gaveUp != 0 ? 1 : 0;
    }
    return sent;
}

struct Got {
    int64_t count = 0;
    int64_t firstNs = 0;
    int64_t lastNs = 0;
};

Got AwaitArrivals(RoleProcess& receiver, int64_t total) {
    receiver.Write("wait " + std::to_string(total) + " " + std::to_string(kQuietMs) + " " +
                   std::to_string(kStragglerLimitMs));
    auto line = receiver.Expect("GOT", kStragglerLimitMs + kAnswerMs);
    if (!line) Fail("the receiver did not answer");
    long long count = 0, first = 0, last = 0;
    std::sscanf(line->c_str(), "GOT %lld %lld %lld", &count, &first, &last);
    return {count, first, last};
}

void RunStream(System& system, const Options& options) {
    const int64_t senderCount = std::max<int64_t>(1, options.Number("senders", 1));
    const int64_t messages = options.Number("messages", 200000);
    const int64_t size = std::max<int64_t>(bench::kMinPayload, options.Number("size", 1024));
    const int64_t seconds = options.Number("seconds", 3);
    const int64_t warmUp = options.Number("warmup", 100);
    const bool toRouter = options.Text("to", "client") == "router";
    if (toRouter && system.router() == nullptr) Fail("--to=router needs --system=ours");

    RoleGroup receivers;
    RoleProcess* receiver =
        toRouter ? system.router() : receivers.Add(system.Start("receiver", "bench_recv"));
    RoleGroup senders;
    for (int64_t k = 0; k < senderCount; ++k) {
        senders.Add(system.Start("sender", "bench_send_" + std::to_string(k)));
    }
    AllReady(receivers, "the receiver");
    AllReady(senders, "a sender");
    // After the receiver registered, so that every sender's table has it.
    for (const auto& sender : senders.members()) Ask(*sender, "list", "LISTED", "a sender");
    const std::string destination = toRouter ? "router" : "bench_recv";

    const std::vector<pid_t> pids = Pids(system.serverPid(), {&receivers, &senders});

    // Warm-up: links opened, pages in place, the first placements made.
    if (warmUp > 0) {
        const int64_t at = NowNs() + kStartAheadMs * 1000000;
        const Sent sent = Stream(senders, destination, warmUp, size, at, at + 30000000000);
        AwaitArrivals(*receiver, sent.accepted);
        Ask(*receiver, "reset", "RESET", "the receiver");
    }

    const int64_t cpuBefore = CpuNs(pids);
    const int64_t start = NowNs() + kStartAheadMs * 1000000;
    const Sent sent = Stream(senders, destination, std::max<int64_t>(1, messages / senderCount),
                             size, start, start + seconds * 1000000000);
    const Got got = AwaitArrivals(*receiver, sent.accepted);
    const int64_t cpu = CpuNs(pids) - cpuBefore;
    senders.Stop(RoleGroup::kStopMs);
    receivers.Stop(RoleGroup::kStopMs);

    const double tookSeconds = static_cast<double>(std::max<int64_t>(1, got.lastNs - start)) / 1e9;
    const double rate = got.count > 0 ? static_cast<double>(got.count) / tookSeconds : 0;
    const double acceptRate =
        static_cast<double>(sent.accepted) /
        (static_cast<double>(std::max<int64_t>(1, sent.lastEndNs - start)) / 1e9);
    const double arrivedPercent = sent.accepted > 0 ? 100.0 * static_cast<double>(got.count) /
                                                          static_cast<double>(sent.accepted)
                                                    : 0;
    const double refusedPerAccepted = static_cast<double>(sent.refused) /
                                      static_cast<double>(std::max<int64_t>(1, sent.accepted));
    const double cpuPerMessageUs =
        got.count > 0 ? static_cast<double>(cpu) / 1e3 / static_cast<double>(got.count) : 0;
    const double gbPerSecond = rate * static_cast<double>(size) / 1e9;

    std::printf("stream of %lld-byte messages, %lld sender(s) to %s:\n",
                static_cast<long long>(size), static_cast<long long>(senderCount),
                toRouter ? "the router" : "one receiver");
    std::printf("  accepted %lld (%.0f msg/s), refused tries %lld, senders that gave up %lld\n",
                static_cast<long long>(sent.accepted), acceptRate,
                static_cast<long long>(sent.refused), static_cast<long long>(sent.gaveUp));
    std::printf("  arrived  %lld (%.2f %% of accepted), %.0f msg/s, %.3f GB/s\n",
                static_cast<long long>(got.count), arrivedPercent, rate, gbPerSecond);
    std::printf("  CPU per delivered message: %.2f us\n", cpuPerMessageUs);
    Print("stream_msgs_per_s", rate);
    Print("stream_gb_per_s", gbPerSecond);
    Print("stream_accepted", static_cast<double>(sent.accepted));
    Print("stream_accepted_per_s", acceptRate);
    Print("stream_arrived", static_cast<double>(got.count));
    Print("stream_arrived_percent", arrivedPercent);
    Print("stream_refused_per_accepted", refusedPerAccepted);
    Print("stream_senders_gave_up", static_cast<double>(sent.gaveUp));
    Print("cpu_per_message_us", cpuPerMessageUs);
    // The peer of a large message is a plain copy of it in one process.
    if (size >= (1 << 20)) {
        const double copy = MemcpyGigabytesPerSecond(static_cast<size_t>(size), 200);
        std::printf("  memcpy of as much, same run: %.3f GB/s\n", copy);
        Print("memcpy_gb_per_s", copy);
    }
}

void RunBroadcast(System& system, const Options& options) {
    const auto receivers =
        static_cast<uint32_t>(std::max<int64_t>(1, options.Number("receivers", 16)));
    const auto broadcasts =
        static_cast<uint32_t>(std::max<int64_t>(1, options.Number("broadcasts", 1000)));
    const auto warmUp = static_cast<uint32_t>(options.Number("warmup", 20));
    const int64_t size = std::max<int64_t>(bench::kMinPayload, options.Number("size", 1024));
    const int64_t gapUs = options.Number("gap-us", 2000);

    auto board = bench::BroadcastBoard::Create(warmUp + broadcasts, receivers);
    if (!board) Fail("cannot make the broadcast board");
    const std::string boardArg = "--board-fd=" + std::to_string(board->fd());
    RoleGroup roles;
    for (uint32_t r = 0; r < receivers; ++r) {
        roles.Add(system.Start("listener", "bench_l" + std::to_string(r),
                               {boardArg, "--slot=" + std::to_string(r)}));
    }
    RoleProcess* broadcaster = roles.Add(system.Start("broadcaster", "bench_bcast", {boardArg}));
    AllReady(roles, "a listener or the broadcaster");
    // After every listener registered, so that its table has them all.
    Ask(*broadcaster, "list", "LISTED", "the broadcaster");
    const std::vector<pid_t> pids = Pids(system.serverPid(), {&roles});

    // Every broadcast is bounded, and so is the lot.
    const int64_t limitMs = 60000;
    const int64_t cpuBefore = CpuNs(pids);
    broadcaster->Write("broadcast " + std::to_string(warmUp + broadcasts) + " " +
                       std::to_string(size) + " " + std::to_string(gapUs) + " " +
                       std::to_string(kBroadcastWaitMs) + " " +
                       std::to_string(NowNs() + limitMs * 1000000));
    auto line = broadcaster->Expect("BROADCAST", limitMs + kAnswerMs);
    if (!line) Fail("the broadcaster did not finish");
    const int64_t cpu = CpuNs(pids) - cpuBefore;
    long long sent = 0;
    std::sscanf(line->c_str(), "BROADCAST %lld", &sent);
    roles.Stop(RoleGroup::kStopMs);

    const auto outcome = board->Collect(warmUp, static_cast<uint32_t>(sent));
    const auto untilAll = bench::Summarise(outcome.untilAllUs);
    const double completePercent =
        100.0 * static_cast<double>(outcome.untilAllUs.size()) / broadcasts;
    const double cpuPerBroadcastUs =
        static_cast<double>(cpu) / 1e3 / static_cast<double>(std::max(1LL, sent));
    std::printf("broadcast of %lld bytes to %u receivers, %u times:\n",
                static_cast<long long>(size), receivers, broadcasts);
    std::printf("  until every receiver has it: p50 %.1f us  p99 %.1f us\n", untilAll.p50,
                untilAll.p99);
    std::printf("  reached every receiver: %zu of %u (%.2f %%)\n", outcome.untilAllUs.size(),
                broadcasts, completePercent);
    std::printf("  CPU per broadcast: %.1f us\n", cpuPerBroadcastUs);
    Print("broadcast_p50_us", untilAll.p50);
    Print("broadcast_p99_us", untilAll.p99);
    Print("broadcast_complete_percent", completePercent);
    Print("cpu_per_broadcast_us", cpuPerBroadcastUs);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a role that has gone is noticed by its silence
    try {
        const Options options(argc, argv);
        const std::string scenario = options.Text("scenario", "");
        if (scenario != "hop" && scenario != "sparse" && scenario != "stream" &&
            scenario != "broadcast") {
            Fail("unknown scenario '" + scenario + "'");
        }
        System system(options.Text("system", "ours"), options);
        std::printf("== %s, %s\n", options.Text("system", "ours").c_str(), scenario.c_str());
        if (scenario == "stream") {
            RunStream(system, options);
        } else if (scenario == "broadcast") {
            RunBroadcast(system, options);
        } else {
            RunHop(system, options, scenario == "sparse");
        }
    } catch (const std::exception& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, failure.what());
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

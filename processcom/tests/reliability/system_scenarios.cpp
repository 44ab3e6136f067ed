// The whole system under faults: the router program (brannock) started by the
// desktop side's Node host with Tamsel (scripts/desktop_host.js), which keeps the
// channel's server end and starts brannock again a second after it ends, as the
// demonstration's host is told to; suite participants as participant helpers.
// The serving router (brannock, or the participant elected to succeed it) is
// killed at random moments under traffic; the desktop side writes into the
// channel meanwhile; a participant sends the router-online command; and clients
// join and leave by the hundred thousand while brannock's memory is watched.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processcom/tests/reliability/driver_support.h"

namespace reliability {
namespace {

// Each round's bound on the wait for routing to come back: far beyond the
// requirement, so that the figure says how long it took.
constexpr Millis kRecoveryBound{30000};
constexpr double kRoutingBackGoalMs = 6000;

#if defined(BRANNOCK_PROGRAM) && defined(NODE_PROGRAM) && defined(TAMSEL_ADDON) && \
    defined(DESKTOP_HOST_SCRIPT)
constexpr bool kHostBuilt = true;
const char* const kHostArgs[] = {NODE_PROGRAM, DESKTOP_HOST_SCRIPT, TAMSEL_ADDON, BRANNOCK_PROGRAM};
#else
constexpr bool kHostBuilt = false;
const char* const kHostArgs[] = {"", "", "", ""};
#endif

bool StartsWith(const std::string& s, const std::string& prefix) {
    return scenario::StartsWith(s, prefix);
}

// brannock.log in the run's folder: the lines written after a mark.
class BrannockLog {
  public:
    explicit BrannockLog(std::string path) : path_(std::move(path)) {}
    size_t Mark() const {
        std::error_code error;
        const auto size = std::filesystem::file_size(path_, error);
        return error ? 0 : static_cast<size_t>(size);
    }
    // The log grows by a line a message under traffic: read from the mark on.
    std::string Since(size_t mark) const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mark));
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool HasSince(size_t mark, const std::string& piece) const {
        return Since(mark).find(piece) != std::string::npos;
    }
    bool WaitFor(size_t mark, const std::string& piece, Millis timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (HasSince(mark, piece)) return true;
            std::this_thread::sleep_for(Millis(50));
        }
        return false;
    }
    // The losses its lines report for participant `id`, summed: those that name
    // it, and those of texts that reached nobody or broadcasts kept for
    // participants that come back, which are everybody's.
    long DroppedFor(const std::string& id) const {
        long sum = 0;
        std::istringstream in(Since(0));
        std::string line;
        while (std::getline(in, line)) {
            const bool everybodys = line.find("texts dropped") != std::string::npos ||
                                    line.find("kept for participants that come back") !=
                                        std::string::npos;
            if (everybodys || line.find(" " + id + " ") != std::string::npos) {
                sum += DroppedIn(line);
            }
        }
        return sum;
    }
    // Lines that hold `piece`, from a mark on.
    long Count(size_t mark, const std::string& piece) const {
        long n = 0;
        std::istringstream in(Since(mark));
        std::string line;
        while (std::getline(in, line)) n += line.find(piece) != std::string::npos ? 1 : 0;
        return n;
    }

  private:
    std::string path_;
};

// Resident memory of a process in KiB (VmRSS), or -1.
long ResidentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (StartsWith(line, "VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The desktop side: the Node host with Tamsel, which starts brannock. A watcher
// reads its lines: it learns each brannock's pid, notes every end of one that
// the scenario did not kill, and starts brannock again a second after any end.
class DesktopSide {
  public:
    explicit DesktopSide(const std::string& folder)
        : folder_(folder),
          log_(folder + "/brannock.log"),
          host_("desktop", "/usr/bin/env",
                {kHostArgs[0], kHostArgs[1], kHostArgs[2], kHostArgs[3], folder}) {
        Check(kHostBuilt, "built without Node, Tamsel or brannock");
        auto started = host_.WaitForPrefix("js  : started brannock (pid ", Millis(60000));
        Check(started.has_value(), "the desktop host did not start brannock");
        pid_ = PidIn(*started);
        Check(log_.WaitFor(0, "initNewServer success.", Millis(30000)),
              "brannock did not start its router");
        watcher_ = std::thread([this] { Watch(); });
    }

    ~DesktopSide() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        watcher_.join();
        host_.Send("exit");
        host_.process().Wait(Millis(10000));
    }

    DesktopSide(const DesktopSide&) = delete;
    DesktopSide& operator=(const DesktopSide&) = delete;

    const BrannockLog& log() const { return log_; }
    Participant& host() { return host_; }

    // The running brannock's pid, or -1 between an end and its restart.
    int Pid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pid_;
    }

    void Kill() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ <= 0) return;
        killed_.insert(pid_);
        ::kill(pid_, SIGKILL);
    }

    // Waits until a brannock started after `since` restarts runs, at most `timeout`.
    bool WaitForRestart(int restarts, Millis timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return restarts_ >= restarts && pid_ > 0; });
    }
    int Restarts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return restarts_;
    }
    // Ends of a brannock that nobody killed: "pid <n> exit code <c>".
    std::vector<std::string> Exits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return exits_;
    }

  private:
    static int PidIn(const std::string& line) {
        const size_t at = line.find("(pid ");
        return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 5);
    }

    void Watch() {
        size_t seen = host_.LineCount();
        // When to start brannock again; none pending at the far end of time.
        Clock::time_point restartAt = Clock::time_point::max();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            lock.unlock();
            const auto lines = host_.LinesSince(seen);
            seen += lines.size();
            lock.lock();
            for (const auto& whole : lines) {
                // The addon's own output may stand before ours on a line.
                const size_t ours = whole.find("js  : ");
                if (ours == std::string::npos) continue;
                const std::string line = whole.substr(ours);
                if (StartsWith(line, "js  : started brannock (pid ")) {
                    pid_ = PidIn(line);
                    ++restarts_;
                } else if (StartsWith(line, "js  : brannock (pid ")) {
                    const int pid = PidIn(line);
                    if (!killed_.count(pid)) exits_.push_back(line.substr(6));
                    if (pid == pid_) pid_ = -1;
                    restartAt = Clock::now() + Millis(1000);
                }
            }
            if (Clock::now() >= restartAt) {
                restartAt = Clock::time_point::max();
                host_.Send("start-brannock");
            }
            changed_.notify_all();
            changed_.wait_for(lock, Millis(50), [this] { return stop_; });
        }
    }

    std::string folder_;
    BrannockLog log_;
    Participant host_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int pid_ = -1;
    int restarts_ = 0;
    std::set<int> killed_;
    std::vector<std::string> exits_;
    bool stop_ = false;
    std::thread watcher_;
};

// A scratch folder of its own under the run's working folder (the script gives
// every run a fresh one), where brannock writes its log.
std::string Folder(const std::string& name) {
    static int serial = 0;
    const auto folder = std::filesystem::current_path() / (name + "-" + std::to_string(++serial));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    Check(!error, "cannot make " + folder.string());
    return folder.string();
}

// The suite around brannock: a participant that registered first and would
// start a router of its own when elected, and two clients that talk.
struct Suite {
    std::unique_ptr<Participant> successor;
    std::unique_ptr<Participant> talker0;
    std::unique_ptr<Participant> talker1;

    void Start() {
        successor = std::make_unique<Participant>("successor");
        Check(successor->Ok("client successor 65536"), "the successor did not register");
        Check(successor->Ok("elect-callbacks cecp=false newserver=start-router"), "callbacks");
        // Registration times are whole seconds: the successor stays the earliest.
        std::this_thread::sleep_for(Millis(1100));
        talker0 = std::make_unique<Participant>("talker0");
        talker1 = std::make_unique<Participant>("talker1");
        talker0->Send("client talker0 65536");
        talker1->Send("client talker1 65536");
        Check(talker0->WaitForLine("OK client") && talker1->WaitForLine("OK client"),
              "the talkers did not register");
        Check(!talker0->List().empty(), "talker0 could not list");
    }

    bool SuccessorServes() {
        return successor && successor->process().Wait(Millis(0)) == std::nullopt &&
               successor->Command("serving", Millis(5000)) == "SERVING 1";
    }
};

// Kills whichever process serves as the router; its name.
std::string KillServing(DesktopSide& desktop, Suite& suite) {
    if (suite.SuccessorServes()) {
        suite.successor->process().Kill(9);
        suite.successor->process().Wait(scenario::kWait);
        suite.successor.reset();
        return "the successor";
    }
    const int pid = desktop.Pid();
    if (pid <= 0) return "nothing (no brannock ran)";
    desktop.Kill();
    return "brannock (pid " + std::to_string(pid) + ")";
}

// Which process serves now, as far as can be seen: the successor's own word,
// or brannock's last line about its role since `mark`.
std::string Serving(DesktopSide& desktop, Suite& suite, size_t mark) {
    if (suite.SuccessorServes()) return "the successor";
    const std::string since = desktop.log().Since(mark);
    const bool serves = since.find("initNewServer success.") != std::string::npos ||
                        since.find("will start new server") != std::string::npos;
    if (serves && desktop.Pid() > 0) return "brannock";
    return "nobody that says so";
}

// Watches, from a kill on, for the first process to say that it serves as the
// router: the successor's line, or brannock's in its log. The time it took.
class TakeoverWatch {
  public:
    // `mark`: where brannock's log stood before the kill (by default, now).
    TakeoverWatch(DesktopSide& desktop, Suite& suite, Clock::time_point killed,
                  std::optional<size_t> mark = std::nullopt)
        : killed_(killed), mark_(mark.value_or(desktop.log().Mark())) {
        Participant* successor = suite.successor.get();
        const size_t seen = successor ? successor->LineCount() : 0;
        thread_ = std::thread([this, &desktop, successor, seen] {
            while (!stop_ && Clock::now() - killed_ < kRecoveryBound) {
                bool serves = false;
                if (successor) {
                    for (const auto& l : successor->LinesSince(seen)) {
                        serves = serves || l == "NEW-SERVER-STARTED";
                    }
                }
                const std::string since = desktop.log().Since(mark_);
                serves = serves || since.find("initNewServer success.") != std::string::npos ||
                         since.find("will start new server") != std::string::npos;
                if (serves) {
                    ms_ = MillisSince(killed_);
                    return;
                }
                std::this_thread::sleep_for(Millis(10));
            }
        });
    }
    ~TakeoverWatch() { Ms(); }
    TakeoverWatch(const TakeoverWatch&) = delete;
    TakeoverWatch& operator=(const TakeoverWatch&) = delete;

    // Milliseconds from the kill until a router served, or -1; gives the watch
    // up to `grace` to see it first (the line may follow the routing).
    double Ms(Millis grace = Millis(0)) {
        const auto deadline = Clock::now() + grace;
        while (ms_ < 0 && Clock::now() < deadline && thread_.joinable()) {
            std::this_thread::sleep_for(Millis(10));
        }
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return ms_;
    }

  private:
    Clock::time_point killed_;
    size_t mark_;
    std::atomic<bool> stop_{false};
    std::atomic<double> ms_{-1};
    std::thread thread_;
};

// What became of each brannock started again: serving, standing by as the
// channel's client, or ended while its parent lives.
struct RestartWatch {
    int serving = 0;
    int standingBy = 0;
    int undecided = 0;
    void Look(DesktopSide& desktop, size_t mark, Millis timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const std::string since = desktop.log().Since(mark);
            if (since.find("initNewServer success.") != std::string::npos ||
                since.find("will start new server") != std::string::npos) {
                ++serving;
                return;
            }
            if (since.find("platform start cecp client success") != std::string::npos) {
                ++standingBy;
                return;
            }
            std::this_thread::sleep_for(Millis(100));
        }
        ++undecided;
    }
};

void KillUnderTraffic(const std::string& name, int senderCount) {
    const int n = RoundsOr(3);
    DesktopSide desktop(Folder(name));
    Suite suite;
    suite.Start();
    Participant receiver("receiver");
    Check(receiver.Ok("quiet") && receiver.Ok("client receiver 65536"), "receiver");
    Fleet senders = StartClients("s", senderCount, true);
    for (auto& s : senders) s->Send("flood route receiver 3600000");
    Check(ProbeUntil(*suite.talker0, *suite.talker1, Clock::now() + kRecoveryBound).has_value(),
          "the talkers could not talk before any kill");

    Stats back;
    RestartWatch restarts;
    int recovered = 0;
    for (int round = 0; round < n; ++round) {
        std::this_thread::sleep_for(Millis(2000 + Below(3000)));
        const size_t mark = desktop.log().Mark();
        const int restartsBefore = desktop.Restarts();
        const auto killed = Clock::now();
        const std::string victim = KillServing(desktop, suite);
        TakeoverWatch takeover(desktop, suite, killed);
        auto got = ProbeUntil(*suite.talker0, *suite.talker1, killed + kRecoveryBound);
        const double ms = got ? std::chrono::duration<double, std::milli>(*got - killed).count()
                              : static_cast<double>(kRecoveryBound.count());
        back.Add(ms);
        recovered += got ? 1 : 0;
        const std::string label = "round" + std::to_string(round + 1);
        Figure(name, label + "_router_serving_ms", takeover.Ms());
        Figure(name, label + "_routing_back_ms", ms);
        Note(name, "round " + std::to_string(round + 1) + ": killed " + victim + "; " +
                       (got ? "routing back" : "no routing within the bound") +
                       "; serving: " + Serving(desktop, suite, mark));
        // The restarted brannock: serving or standing by, not gone.
        if (desktop.WaitForRestart(restartsBefore + 1, Millis(10000))) {
            restarts.Look(desktop, mark, Millis(10000));
        }
    }
    Figure(name, "rounds", n);
    Figure(name, "senders", senderCount);
    back.Print(name, "routing_back");
    Figure(name, "rounds_without_routing_back", n - recovered);
    Figure(name, "restarts_serving", restarts.serving);
    Figure(name, "restarts_standing_by", restarts.standingBy);
    Figure(name, "restarts_neither", restarts.undecided);

    // Later still: routing between the talkers, and the flood still arriving.
    auto countOf = [&] { return std::max(scenario::ReadCounts(receiver).total, 0L); };
    const long before = countOf();
    std::this_thread::sleep_for(Millis(15000));
    const long during = countOf() - before;
    const bool flows = ProbeUntil(*suite.talker0, *suite.talker1,
                                  Clock::now() + Millis(static_cast<int>(kRoutingBackGoalMs)))
                           .has_value();
    Figure(name, "flood_arrived_in_15s_after", static_cast<double>(during));
    Figure(name, "talkers_route_15s_after", flows ? 1 : 0);
    const auto exits = desktop.Exits();
    Figure(name, "brannock_exits_not_killed", static_cast<double>(exits.size()));
    for (size_t i = 0; i < exits.size() && i < 5; ++i) Note(name, exits[i]);
    if (suite.successor) {
        auto count = [&](const std::string& line) {
            long n = 0;
            for (const auto& l : suite.successor->LinesSince(0)) n += l == line ? 1 : 0;
            return static_cast<double>(n);
        };
        Figure(name, "successor_elected", count("NEW-SERVER-INIT"));
        Figure(name, "successor_started_router", count("NEW-SERVER-STARTED"));
        Figure(name, "successor_failed_router", count("NEW-SERVER-FAILED"));
    }
    Figure(name, "brannock_lines_instance_running",
           static_cast<double>(desktop.log().Count(0, "The Brannock instance is running")));
    Figure(name, "brannock_lines_initmemory_error",
           static_cast<double>(desktop.log().Count(0, "InitMemory error")));

    Check(recovered == n, std::to_string(n - recovered) + " of " + std::to_string(n) +
                              " kills left the talkers without routing for " +
                              std::to_string(kRecoveryBound.count() / 1000) + " s");
    Check(back.Median() <= kRoutingBackGoalMs,
          "routing came back after a median of " + std::to_string(back.Median() / 1000) + " s");
    Check(exits.empty(), "a brannock ended while its parent lives: " +
                             (exits.empty() ? std::string() : exits.front()));
    Check(restarts.undecided == 0, "a restarted brannock neither served nor stood by");
    Check(flows && during > 0, "routing did not flow 15 s after the last kill");
}


// Fail-over figures taken at a finer grain than ProbeUntil's: `from` routes a
// fresh text to `to` every kFineProbeStep, and the moment any of them arrives
// is the moment routing is back. The texts routed into a router that has just
// died may be lost; later ones are not held up by them.
constexpr Millis kFineProbeStep{20};
std::optional<Clock::time_point> FineProbeUntil(Participant& from, Participant& to,
                                                Clock::time_point deadline) {
    std::set<std::string> sent;
    while (Clock::now() < deadline) {
        const std::string text = FreshText("fine");
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (from.Ok("route " + to.name() + " " + text, std::max(left, Millis(1)))) {
            sent.insert(" " + text);
        }
        auto got = to.WaitFor(
            [&](const std::string& l) {
                for (const auto& t : sent) {
                    if (l.size() >= t.size() && l.compare(l.size() - t.size(), t.size(), t) == 0) {
                        return true;
                    }
                }
                return false;
            },
            kFineProbeStep);
        if (got) return Clock::now();
    }
    return std::nullopt;
}

double MillisBetween(Clock::time_point from, std::optional<Clock::time_point> to, Millis bound) {
    return to ? std::chrono::duration<double, std::milli>(*to - from).count()
              : static_cast<double>(bound.count());
}

// Ten fresh systems, in each the serving brannock killed once at a random
// moment: routing between two participants that were not elected comes back
// within 1 s every time.
void FreshServingKills(const std::string& name) {
    constexpr double kGoalMs = 1000;
    const int n = RoundsOr(10);
    Stats back;
    Stats serving;
    for (int round = 0; round < n; ++round) {
        DesktopSide desktop(Folder(name));
        Suite suite;
        suite.Start();
        Check(ProbeUntil(*suite.talker0, *suite.talker1, Clock::now() + kRecoveryBound).has_value(),
              "the talkers could not talk before the kill");
        std::this_thread::sleep_for(Millis(200 + Below(1000)));
        // Watching from before the kill: the successor may say that it serves
        // within milliseconds. Brannock is the victim; the successor lives on.
        const auto killed = Clock::now();
        TakeoverWatch takeover(desktop, suite, killed);
        const std::string victim = KillServing(desktop, suite);
        const auto got = FineProbeUntil(*suite.talker0, *suite.talker1, killed + kRecoveryBound);
        back.Add(MillisBetween(killed, got, kRecoveryBound));
        serving.Add(takeover.Ms(Millis(5000)));
        const std::string label = "system" + std::to_string(round + 1);
        Figure(name, label + "_routing_back_ms", back.values.back());
        Figure(name, label + "_router_serving_ms", serving.values.back());
        Note(name, label + ": killed " + victim);
    }
    Figure(name, "systems", n);
    back.Print(name, "routing_back");
    serving.Print(name, "router_serving");
    Check(back.Max() <= kGoalMs, "routing came back after " + std::to_string(back.Max()) +
                                     " ms at worst, beyond " + std::to_string(kGoalMs) + " ms");
}

// Fresh systems: brannock killed, the elected participant serves, the host
// starts brannock again and it stands by; 1.2 s later the participant that
// serves is killed. Routing between the two other participants comes back
// within 1.5 s every time: the standing-by brannock watches the router's
// process and takes the role at once.
void StandbyTakesOver(const std::string& name) {
    constexpr double kGoalMs = 1500;
    const int n = RoundsOr(5);
    Stats back;
    Stats serving;
    for (int round = 0; round < n; ++round) {
        DesktopSide desktop(Folder(name));
        Suite suite;
        suite.Start();
        const int restarts = desktop.Restarts();
        size_t mark = desktop.log().Mark();
        KillServing(desktop, suite);
        Check(ProbeUntil(*suite.talker0, *suite.talker1, Clock::now() + kRecoveryBound).has_value(),
              "routing did not come back after brannock was killed");
        bool successorServes = false;
        for (int look = 0; look < 20 && !successorServes; ++look) {
            successorServes = suite.SuccessorServes();
            if (!successorServes) std::this_thread::sleep_for(Millis(500));
        }
        Check(successorServes, "the elected participant does not serve; brannock's log since: " +
                                   desktop.log().Since(mark).substr(0, 4000));
        Check(desktop.WaitForRestart(restarts + 1, Millis(30000)), "brannock was not restarted");
        Check(desktop.log().WaitFor(mark, "platform start cecp client success", Millis(30000)),
              "the restarted brannock did not stand by");
        std::this_thread::sleep_for(Millis(1200));
        mark = desktop.log().Mark();
        const auto killed = Clock::now();
        const std::string victim = KillServing(desktop, suite);
        TakeoverWatch takeover(desktop, suite, killed, mark);
        const auto got = FineProbeUntil(*suite.talker0, *suite.talker1, killed + kRecoveryBound);
        back.Add(MillisBetween(killed, got, kRecoveryBound));
        serving.Add(takeover.Ms(Millis(5000)));
        const std::string label = "system" + std::to_string(round + 1);
        Figure(name, label + "_routing_back_ms", back.values.back());
        Figure(name, label + "_brannock_serving_ms", serving.values.back());
        Note(name, label + ": killed " + victim + "; serving: " + Serving(desktop, suite, mark));
    }
    Figure(name, "systems", n);
    back.Print(name, "routing_back");
    serving.Print(name, "brannock_serving");
    Check(back.Max() <= kGoalMs, "routing came back after " + std::to_string(back.Max()) +
                                     " ms at worst, beyond " + std::to_string(kGoalMs) + " ms");
}

// A participant that uses only the mailbox protocol (its own mailbox, lock and
// wake-up event, a registration written into the router's mailbox, every 5 s a
// look whether that mailbox exists) across kills of whichever process serves:
// after each, routed messages reach it within 15 s and the new router lists it.
// Two rounds: brannock killed (the elected participant takes over), then that
// participant killed (brannock, restarted and standing by, takes over); a third
// kill would find no successor but a brannock started afresh.
void BareAcrossFailover(const std::string& name) {
    constexpr Millis kGoal{15000};
    const int n = RoundsOr(2);
    DesktopSide desktop(Folder(name));
    Suite suite;
    suite.Start();
    // Named after its id: the probes route to it by its name.
    Participant bare("bareone");
    Check(bare.Ok("bare bareone"), "the bare participant did not start");
    Check(suite.talker0->WaitForTable({"bareone", "successor", "talker0", "talker1"}),
          "talker0 did not learn of the bare participant");
    Check(ProbeUntil(*suite.talker0, bare, Clock::now() + kRecoveryBound).has_value(),
          "the bare participant got nothing before any kill");
    Stats back;
    int listed = 0;
    for (int round = 0; round < n; ++round) {
        std::this_thread::sleep_for(Millis(2000 + Below(2000)));
        const size_t mark = desktop.log().Mark();
        const auto killed = Clock::now();
        const std::string victim = KillServing(desktop, suite);
        const auto got = FineProbeUntil(*suite.talker0, bare, killed + kRecoveryBound);
        back.Add(MillisBetween(killed, got, kRecoveryBound));
        Participant fresh("fresh" + std::to_string(round));
        const bool joined = fresh.Ok("client " + fresh.name() + " 65536");
        const auto ids = joined ? fresh.List() : scenario::Ids{};
        const bool inList = std::find(ids.begin(), ids.end(), "bareone") != ids.end();
        listed += inList ? 1 : 0;
        const std::string label = "round" + std::to_string(round + 1);
        Figure(name, label + "_bare_receives_ms", back.values.back());
        Note(name, label + ": killed " + victim + "; serving: " + Serving(desktop, suite, mark) +
                       "; the new router " + (inList ? "lists" : "does not list") + " it");
    }
    Figure(name, "rounds", n);
    back.Print(name, "bare_receives");
    Figure(name, "rounds_listed", listed);
    Figure(name, "bare_registered_again",
           bare.SeenLine("BARE-REGISTERED-AGAIN") ? 1 : 0);
    Check(back.Max() <= static_cast<double>(kGoal.count()),
          "the bare participant received again only after " + std::to_string(back.Max()) + " ms");
    Check(listed == n, "the new router did not list the bare participant in " +
                           std::to_string(n - listed) + " rounds");
}

// Brannock stands by (the elected participant serves) and forwards the
// desktop client's texts while one participant has stopped reading: the
// desktop client's writes are taken within 1 s throughout, everybody else
// gets every text, and what the stuck one misses is in brannock's log with a
// count.
void StuckWhileStandingBy(const std::string& name) {
    constexpr double kGoalMs = 1000;
    const int texts = RoundsOr(1000);
    DesktopSide desktop(Folder(name));
    Suite suite;
    suite.Start();
    const int restarts = desktop.Restarts();
    const size_t mark = desktop.log().Mark();
    KillServing(desktop, suite);
    Check(ProbeUntil(*suite.talker0, *suite.talker1, Clock::now() + kRecoveryBound).has_value(),
          "routing did not come back after brannock was killed");
    Check(desktop.WaitForRestart(restarts + 1, Millis(30000)), "brannock was not restarted");
    Participant stuck("stuck");
    Check(stuck.Ok("client stuck 65536") && stuck.Ok("hang"), "the stuck participant");
    Participant listener("listener");
    Check(listener.Ok("quiet") && listener.Ok("tally") && listener.Ok("client listener 65536"),
          "the listener");
    Check(desktop.log().WaitFor(mark, "texts reach the participants through", Millis(30000)),
          "the restarted brannock did not forward");
    // The forwarding participant learns of the two as the router announces them.
    std::this_thread::sleep_for(Millis(1000));

    Participant& host = desktop.host();
    Stats write;
    std::vector<long> written;
    for (long i = 0; i < texts; ++i) {
        const std::string payload = "desk:" + std::to_string(i);
        const std::string text = "1111 44332211 " + std::to_string(i % 60000) + " 11 0 " +
                                 std::to_string(payload.size()) + " " + payload;
        const auto start = Clock::now();
        host.Send("write " + text);
        const std::string echo = "js  -> brannock: " + text + "  (";
        auto answer = host.WaitFor(
            [&](const std::string& l) { return l.find(echo) != std::string::npos; },
            Millis(60000));
        Check(answer.has_value(), "the desktop host stopped answering its writes");
        write.Add(MillisSince(start));
        if (answer->find("(written)") != std::string::npos) written.push_back(i);
        std::this_thread::sleep_for(Millis(2));
    }
    long got = 0;
    for (int tries = 0; tries < 30; ++tries) {
        const Tallied seen = TallyOf(listener)["desk"];
        got = 0;
        for (long i : written) got += seen.Has(i) ? 1 : 0;
        if (got == static_cast<long>(written.size())) break;
        std::this_thread::sleep_for(Millis(1000));
    }
    // The stuck participant is dropped once it has taken nothing for a while.
    desktop.log().WaitFor(mark, "stuck has taken nothing", Millis(30000));
    const long logged = desktop.log().DroppedFor("stuck");
    Figure(name, "texts", texts);
    Figure(name, "texts_written", static_cast<double>(written.size()));
    write.Print(name, "desktop_write");
    Figure(name, "listener_received", static_cast<double>(got));
    Figure(name, "stuck_losses_logged", static_cast<double>(logged));
    Check(write.Max() <= kGoalMs, "a desktop write took " + std::to_string(write.Max()) + " ms");
    Check(got == static_cast<long>(written.size()),
          std::to_string(static_cast<long>(written.size()) - got) + " texts missed the listener");
    Check(logged >= static_cast<long>(written.size()) - 2,
          "brannock logged " + std::to_string(logged) + " losses for the stuck participant");
}
}  // namespace

// How many desktop texts a killed brannock may take with it unlogged: the one
// in the channel and the one it was handing on.
constexpr long kTextsInFlightPerKill = 2;

// The desktop side writes numbered texts into the channel, one every 2 ms, each
// waited for, while the serving router is killed in rounds: each text brannock
// took reaches every listening participant, or its loss is in brannock.log with
// a count.
static void DesktopAcrossFailover(const std::string& name, int listenerCount) {
    const int n = RoundsOr(3);
    DesktopSide desktop(Folder(name));
    Note(name, "the desktop side is the Node host with Tamsel (scripts/desktop_host.js)");
    Suite suite;
    suite.Start();
    Fleet listeners;
    for (int i = 0; i < listenerCount; ++i) {
        listeners.push_back(std::make_unique<Participant>("listener" + std::to_string(i)));
        Check(listeners.back()->Ok("quiet") && listeners.back()->Ok("tally") &&
                  listeners.back()->Ok("client " + listeners.back()->name() + " 65536"),
              "a listener did not register");
    }

    std::atomic<bool> writing{true};
    std::vector<long> written;
    long notWritten = 0;
    bool hostAnswered = true;
    std::thread writer([&] {
        Participant& host = desktop.host();
        for (long i = 0; writing; ++i) {
            const std::string payload = "desk:" + std::to_string(i);
            const std::string text = "1111 44332211 " + std::to_string(i % 60000) + " 11 0 " +
                                     std::to_string(payload.size()) + " " + payload;
            host.Send("write " + text);
            // The addon prints lines of its own without a line end before ours.
            const std::string echo = "js  -> brannock: " + text + "  (";
            auto answer = host.WaitFor(
                [&](const std::string& l) { return l.find(echo) != std::string::npos; },
                Millis(60000));
            if (!answer) {
                hostAnswered = false;
                return;
            }
            if (answer->find("(written)") != std::string::npos) {
                written.push_back(i);
            } else {
                ++notWritten;
            }
            std::this_thread::sleep_for(Millis(2));
        }
    });

    Stats back;
    for (int round = 0; round < n; ++round) {
        std::this_thread::sleep_for(Millis(3000 + Below(3000)));
        const size_t mark = desktop.log().Mark();
        const auto killed = Clock::now();
        const std::string victim = KillServing(desktop, suite);
        TakeoverWatch takeover(desktop, suite, killed);
        auto got = ProbeUntil(*suite.talker0, *suite.talker1, killed + kRecoveryBound);
        back.Add(got ? std::chrono::duration<double, std::milli>(*got - killed).count()
                     : static_cast<double>(kRecoveryBound.count()));
        const std::string label = "round" + std::to_string(round + 1);
        Figure(name, label + "_router_serving_ms", takeover.Ms());
        Figure(name, label + "_routing_back_ms", back.values.back());
        Note(name, "round " + std::to_string(round + 1) + ": killed " + victim +
                       "; serving: " + Serving(desktop, suite, mark));
    }
    std::this_thread::sleep_for(Millis(3000));
    writing = false;
    writer.join();
    Check(hostAnswered, "the desktop host stopped answering its writes");

    // Until the listeners' tallies stop growing.
    auto received = [&](Participant& p) {
        const Tallied got = TallyOf(p)["desk"];
        long n = 0;
        for (long i : written) n += got.Has(i) ? 1 : 0;
        return std::make_pair(n, got.duplicates);
    };
    long missingMost = 0;
    long loggedMost = 0;
    long unloggedMost = 0;
    long duplicates = 0;
    for (auto& l : listeners) {
        long last = -1;
        std::pair<long, long> now{0, 0};
        const auto deadline = Clock::now() + Millis(30000);
        while ((now = received(*l)).first != last && Clock::now() < deadline) {
            last = now.first;
            std::this_thread::sleep_for(Millis(2000));
        }
        Figure(name, l->name() + "_received", static_cast<double>(now.first));
        const long missing = static_cast<long>(written.size()) - now.first;
        const long logged = desktop.log().DroppedFor(l->name());
        missingMost = std::max(missingMost, missing);
        loggedMost = std::max(loggedMost, logged);
        unloggedMost = std::max(unloggedMost, missing - logged);
        duplicates += now.second;
    }
    Figure(name, "rounds", n);
    Figure(name, "texts_written", static_cast<double>(written.size()));
    Figure(name, "texts_not_written", static_cast<double>(notWritten));
    Figure(name, "texts_missing_at_a_listener_most", static_cast<double>(missingMost));
    Figure(name, "losses_logged_by_brannock_for_a_listener_most",
           static_cast<double>(loggedMost));
    Figure(name, "allowed_in_flight_per_kill", kTextsInFlightPerKill);
    Figure(name, "duplicates", static_cast<double>(duplicates));
    back.Print(name, "routing_back");
    Check(unloggedMost <= kTextsInFlightPerKill * n,
          std::to_string(missingMost) + " of " + std::to_string(written.size()) +
              " texts written missed a listener, " + std::to_string(unloggedMost) +
              " of them beyond the losses brannock logged for it");
    Check(duplicates == 0, std::to_string(duplicates) + " texts reached a listener twice");
}

// A participant writes the router-online command into the router's mailbox; a
// pair of fresh clients then registers and routes within the bound, each round.
void RouterOnline(const std::string& name) {
    constexpr Millis kBound{10000};
    constexpr Millis kLook{30000};
    const int n = RoundsOr(3);
    DesktopSide desktop(Folder(name));
    Suite suite;
    suite.Start();
    Participant announcer("announcer");
    Stats back;
    int recovered = 0;
    for (int round = 0; round < n; ++round) {
        const size_t mark = desktop.log().Mark();
        Check(announcer.Ok("router-online"), "the router-online command could not be written");
        const auto sent = Clock::now();
        const auto deadline = sent + kLook;
        Participant a("fresh" + std::to_string(round) + "a");
        Participant b("fresh" + std::to_string(round) + "b");
        auto join = [&](Participant& p) {
            auto left = [&] {
                return std::max(Millis(1),
                                std::chrono::duration_cast<Millis>(deadline - Clock::now()));
            };
            if (p.Ok("client " + p.name() + " 65536", left())) return true;
            while (Clock::now() < deadline) {
                std::this_thread::sleep_for(Millis(200));
                if (p.Ok("register", left())) return true;
            }
            return false;
        };
        bool bJoined = false;
        std::thread other([&] { bJoined = join(b); });
        const bool aJoined = join(a);
        other.join();
        std::optional<Clock::time_point> got;
        if (aJoined && bJoined) got = ProbeUntil(a, b, deadline);
        const double ms = got ? std::chrono::duration<double, std::milli>(*got - sent).count()
                              : static_cast<double>(kLook.count());
        back.Add(ms);
        const bool inTime = got && ms <= static_cast<double>(kBound.count());
        recovered += inTime ? 1 : 0;
        const bool talkers =
            ProbeUntil(*suite.talker0, *suite.talker1, Clock::now() + Millis(6000)).has_value();
        Figure(name, "round" + std::to_string(round + 1) + "_fresh_pair_routes_ms", ms);
        Note(name, "round " + std::to_string(round + 1) + ": fresh clients " +
                       (aJoined && bJoined ? "registered" : "did not register") + ", " +
                       (got ? "routed" : "did not route") + "; the talkers " +
                       (talkers ? "route" : "do not route") +
                       "; serving: " + Serving(desktop, suite, mark) + "; brannock " +
                       (desktop.log().HasSince(mark, "i should exit the route service")
                            ? "stopped its service"
                            : "kept its service"));
        if (!got) break;  // nothing serves; later rounds would say the same
    }
    Figure(name, "rounds", n);
    back.Print(name, "fresh_pair_routes");
    Figure(name, "brannock_exits_not_killed", static_cast<double>(desktop.Exits().size()));
    Check(recovered == n, "after router-online, fresh clients did not register and route within " +
                              std::to_string(kBound.count() / 1000) + " s");
}

// Join and leave cycles by helper processes against brannock while its resident
// memory is read: half of them over 64 ids, then half over ids never used before.
// Brannock stays within 10 MB of its start.
void JoinLeave(const std::string& name) {
    constexpr long kAllowedGrowthKiB = 10 * 1024;
    constexpr int kHelpers = 4;
    constexpr int kThreads = 16;
    constexpr Millis kStall{60000};
    // A phase that would take longer than this is cut short and judged a failure;
    // its figures still print. Over 64 ids a join costs the router a look at
    // every other entry (its announcement goes to each), so that phase is the
    // slower one.
    constexpr auto kPhaseLimit = std::chrono::minutes(45);
    const long cycles = RoundsOr(1000000);
    const char* modeVariable = std::getenv("JOIN_LEAVE_MODE");
    const std::string mode = modeVariable != nullptr ? modeVariable : "raw";
    DesktopSide desktop(Folder(name));
    Note(name, "cycles by " +
                   std::string(mode == "raw" ? "participants that know only the mailboxes"
                                             : "the library's client facade") +
                   ", " + std::to_string(kHelpers) + " processes of " + std::to_string(kThreads) +
                   " threads");
    std::this_thread::sleep_for(Millis(2000));
    const int pid = desktop.Pid();
    const long start = ResidentKiB(pid);
    Check(start > 0, "cannot read brannock's resident memory");
    Figure(name, "rss_start_kb", static_cast<double>(start));
    long most = start;
    long unconfirmed = 0;
    std::vector<std::string> cutShort;

    struct Phase {
        std::string label;
        std::string prefix;
        bool distinct;
    };
    for (const Phase& phase : {Phase{"ids64", "jl", false}, Phase{"distinct", "jd", true}}) {
        const long each = (cycles / 2 + kHelpers - 1) / kHelpers;
        const long ids =
            phase.distinct ? (each + kThreads - 1) / kThreads * kThreads : 64 / kHelpers;
        Fleet helpers;
        for (int h = 0; h < kHelpers; ++h) {
            helpers.push_back(std::make_unique<Participant>("joiner" + std::to_string(h)));
            helpers.back()->Send("join-leave " + mode + " " + phase.prefix + std::to_string(h) +
                                 "-" + " 0 " + std::to_string(ids) + " " +
                                 std::to_string(kThreads) + " " + std::to_string(each));
        }
        std::vector<size_t> seen(kHelpers, 0);
        std::vector<long> progress(kHelpers, 0);
        std::vector<bool> finished(kHelpers, false);
        const auto began = Clock::now();
        auto lastProgress = Clock::now();
        long lastTotal = 0;
        const long step = std::max(1L, cycles / 20);
        long nextCheckpoint = step;
        for (;;) {
            std::this_thread::sleep_for(Millis(500));
            for (int h = 0; h < kHelpers; ++h) {
                const auto lines = helpers[h]->LinesSince(seen[h]);
                seen[h] += lines.size();
                for (const auto& line : lines) {
                    if (StartsWith(line, "JOINED ")) progress[h] = std::atol(line.c_str() + 7);
                    if (StartsWith(line, "OK join-leave")) {
                        finished[h] = true;
                        long c = 0, u = 0;
                        std::sscanf(line.c_str(), "OK join-leave cycles=%ld unconfirmed=%ld", &c,
                                    &u);
                        progress[h] = c;
                        unconfirmed += u;
                    }
                    if (StartsWith(line, "UNCONFIRMED ")) {
                        std::printf("unconfirmed %s %s after %ld cycles\n", name.c_str(),
                                    line.c_str() + 12, progress[h]);
                    }
                    Check(!StartsWith(line, "FAIL join-leave"), "a helper refused the cycles");
                }
            }
            long total = 0;
            for (long p : progress) total += p;
            const long rss = ResidentKiB(pid);
            Check(rss > 0 && desktop.Pid() == pid, "brannock ended during the cycles");
            most = std::max(most, rss);
            if (total >= nextCheckpoint) {
                const double seconds = MillisSince(began) / 1000;
                std::printf("checkpoint %s %s cycles=%ld rss_kb=%ld cycles_per_s=%.0f\n",
                            name.c_str(), phase.label.c_str(), total, rss, total / seconds);
                std::fflush(stdout);
                Figure(name, phase.label + "_rss_kb_at_" + std::to_string(total),
                       static_cast<double>(rss));
                nextCheckpoint = (total / step + 1) * step;
            }
            if (total != lastTotal) {
                lastTotal = total;
                lastProgress = Clock::now();
            }
            if (std::all_of(finished.begin(), finished.end(), [](bool f) { return f; })) break;
            if (Clock::now() - began > kPhaseLimit) {
                cutShort.push_back(
                    phase.label + " ended after " + std::to_string(total) + " cycles at " +
                    std::to_string(static_cast<long>(total / (MillisSince(began) / 1000))) +
                    " a second");
                break;
            }
            Check(Clock::now() - lastProgress < kStall,
                  "no join or leave for " + std::to_string(kStall.count() / 1000) + " s in phase " +
                      phase.label + " after " + std::to_string(total) + " cycles");
        }
        const double seconds = MillisSince(began) / 1000;
        Figure(name, phase.label + "_cycles", static_cast<double>(lastTotal));
        Figure(name, phase.label + "_cycles_per_s", lastTotal / seconds);
        Figure(name, phase.label + "_seconds", seconds);
    }
    // The liveness passes clear the last departures: a client that joins now
    // soon lists none of the joiners.
    Participant fresh("fresh");
    const bool joins = fresh.Ok("client fresh 65536");
    scenario::Ids table;
    size_t leftover = 0;
    const auto clearedBy = Clock::now() + Millis(60000);
    while (joins) {
        table = fresh.List();
        leftover = static_cast<size_t>(std::count_if(table.begin(), table.end(), [](const auto& id) {
            return StartsWith(id, "jl") || StartsWith(id, "jd");
        }));
        if (leftover == 0 || Clock::now() >= clearedBy) break;
        std::this_thread::sleep_for(Millis(500));
    }
    const long end = ResidentKiB(pid);
    most = std::max(most, end);
    Figure(name, "rss_end_kb", static_cast<double>(end));
    Figure(name, "rss_most_kb", static_cast<double>(most));
    Figure(name, "rss_growth_kb", static_cast<double>(most - start));
    Figure(name, "unconfirmed_joins", static_cast<double>(unconfirmed));
    Figure(name, "fresh_client_table_size", static_cast<double>(table.size()));
    Check(most - start <= kAllowedGrowthKiB,
          "brannock's resident memory grew by " + std::to_string((most - start) / 1024) + " MB");
    Figure(name, "joiners_left_in_the_table", static_cast<double>(leftover));
    Check(joins && !table.empty(), "a fresh client could not register and list afterwards");
    Check(leftover == 0, std::to_string(leftover) +
                             " joiners that left were still listed a minute after the last cycle");
    Check(cutShort.empty(), "a phase took longer than " +
                                std::to_string(std::chrono::minutes(kPhaseLimit).count()) +
                                " minutes: " + (cutShort.empty() ? "" : cutShort.front()));
    Check(unconfirmed == 0,
          std::to_string(unconfirmed) + " registrations were not announced within 10 s");
}

void KillUnderTraffic(const std::string& name) {
    KillUnderTraffic(name, 4);
}

void KillUnderTrafficSixtyFour(const std::string& name) {
    KillUnderTraffic(name, 64);
}

void DesktopAcrossFailover(const std::string& name) {
    DesktopAcrossFailover(name, 3);
}

void FreshServingKillsScenario(const std::string& name) {
    FreshServingKills(name);
}

void StandbyTakesOverScenario(const std::string& name) {
    StandbyTakesOver(name);
}

void BareAcrossFailoverScenario(const std::string& name) {
    BareAcrossFailover(name);
}

void StuckWhileStandingByScenario(const std::string& name) {
    StuckWhileStandingBy(name);
}

}  // namespace reliability

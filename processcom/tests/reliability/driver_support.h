// What the reliability scenarios share: the pass/fail check, the figure lines,
// the random moments, the rounds asked for, and the ways of starting routers and
// clients as participant helper processes and of proving that routing works.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "processcom/tests/helpers/scenario_driver.h"

namespace reliability {

using scenario::Clock;
using scenario::Log;
using scenario::Millis;
using scenario::Participant;

using Fleet = std::vector<std::unique_ptr<Participant>>;

struct Failure {
    std::string why;
};

inline std::mt19937 generator;
inline int rounds = 0;

inline void Check(bool ok, const std::string& why) {
    if (!ok) throw Failure{why};
}

inline void Figure(const std::string& scenario, const std::string& name, double value) {
    std::printf("figure %s %s=%.0f\n", scenario.c_str(), name.c_str(), value);
    std::fflush(stdout);
}

// A line of its own for what a figure cannot say (which process took a role).
inline void Note(const std::string& scenario, const std::string& text) {
    std::printf("note %s %s\n", scenario.c_str(), text.c_str());
    std::fflush(stdout);
}

inline double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline int Below(int bound) {
    return static_cast<int>(generator() % static_cast<unsigned>(bound));
}

inline int RoundsOr(int fallback) {
    return rounds > 0 ? rounds : fallback;
}

inline std::unique_ptr<Participant> StartRouter() {
    auto router = std::make_unique<Participant>("router");
    Check(router->Command("router") == "READY", "the router did not start");
    return router;
}

// Clients named `prefix`0.. registered and listed together.
inline Fleet StartClients(const std::string& prefix, int n, bool quiet) {
    Fleet clients;
    for (int i = 0; i < n; ++i)
        clients.push_back(std::make_unique<Participant>(prefix + std::to_string(i)));
    if (quiet) {
        for (auto& c : clients) Check(c->Ok("quiet"), "quiet");
    }
    for (auto& c : clients) c->Send("client " + c->name() + " 65536");
    for (auto& c : clients) Check(c->WaitForLine("OK client"), c->name() + " did not register");
    for (auto& c : clients) c->Send("list");
    for (auto& c : clients)
        Check(c->WaitForPrefix("LIST").has_value(), c->name() + " did not list");
    return clients;
}

inline std::string FreshText(const std::string& stem) {
    static int serial = 0;
    return stem + std::to_string(++serial);
}

// `from` routes a fresh text to `to` and `to` receives it; the time it took.
inline double RouteAndReceive(Participant& from, Participant& to,
                              Millis timeout = scenario::kWait) {
    const std::string text = FreshText("probe");
    const auto start = Clock::now();
    for (;;) {
        if (from.Ok("route " + to.name() + " " + text, timeout)) break;
        Check(Clock::now() - start < timeout, from.name() + " could not route to " + to.name());
        from.List();
    }
    Check(to.WaitFor([&](const std::string& l) { return l.find(" " + text) != std::string::npos; },
                     timeout)
              .has_value(),
          to.name() + " did not get " + text);
    return MillisSince(start);
}

// Until `deadline`: `from` routes a fresh text to `to` and waits a moment for
// it; each try is a new text, so a message lost on the way does not hold up the
// next. The client is not asked for a list: that call waits up to 10 s on a
// router that has gone, which would hide when routing came back, and the
// clients are to find their way to a new router by themselves. The moment `to`
// got one, or nullopt.
inline std::optional<Clock::time_point> ProbeUntil(Participant& from, Participant& to,
                                                   Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        const std::string text = FreshText("probe");
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (!from.Ok("route " + to.name() + " " + text, std::max(left, Millis(1)))) {
            std::this_thread::sleep_for(Millis(100));
            continue;
        }
        auto got = to.WaitFor(
            [&](const std::string& l) { return l.find(" " + text) != std::string::npos; },
            std::min(Millis(1000), std::max(left, Millis(1))));
        if (got) return Clock::now();
    }
    return std::nullopt;
}

// Waits for every client's "<answer> sent=<n> refused=<r>" line; the sums of
// the messages sent and of the calls refused.
inline std::pair<long, long> SentAndRefused(Fleet& fleet, const std::string& answer,
                                            Millis timeout) {
    long sent = 0;
    long refused = 0;
    for (auto& c : fleet) {
        auto line = c->WaitForPrefix(answer + " sent=", timeout);
        Check(line.has_value(), c->name() + " did not finish within " +
                                    std::to_string(timeout.count() / 1000) + " s");
        long n = 0;
        long again = 0;
        std::sscanf(line->c_str() + answer.size(), " sent=%ld refused=%ld", &n, &again);
        sent += n;
        refused += again;
    }
    return {sent, refused};
}

struct Stats {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    double Max() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    double Median() const {
        if (values.empty()) return 0;
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    void Print(const std::string& scenario, const std::string& name) const {
        Figure(scenario, name + "_median_ms", Median());
        Figure(scenario, name + "_max_ms", Max());
    }
};

// The numbers a helper's tally saw under one key, as its TALLY line gives them.
struct Tallied {
    long distinct = 0;
    long duplicates = 0;
    std::vector<std::pair<long, long>> ranges;
    bool Has(long n) const {
        for (const auto& [from, to] : ranges) {
            if (n >= from && n <= to) return true;
        }
        return false;
    }
};

// "a-b,c-d" ("-" when empty).
inline std::vector<std::pair<long, long>> ParseRanges(const std::string& text) {
    std::vector<std::pair<long, long>> ranges;
    std::istringstream in(text);
    std::string range;
    while (std::getline(in, range, ',')) {
        long from = 0;
        long to = 0;
        if (std::sscanf(range.c_str(), "%ld-%ld", &from, &to) == 2) ranges.emplace_back(from, to);
    }
    return ranges;
}

// The helper's tally by key ("TALLY key=distinct/duplicates/ranges ...").
inline std::map<std::string, Tallied> TallyOf(Participant& p) {
    std::map<std::string, Tallied> result;
    auto line = p.Command("tallied");
    if (!line) return result;
    std::istringstream in(*line);
    std::string word;
    in >> word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) continue;
        Tallied t;
        const std::string rest = word.substr(eq + 1);
        const size_t slash1 = rest.find('/');
        const size_t slash2 = rest.find('/', slash1 + 1);
        if (slash1 == std::string::npos || slash2 == std::string::npos) continue;
        t.distinct = std::atol(rest.substr(0, slash1).c_str());
        t.duplicates = std::atol(rest.substr(slash1 + 1, slash2 - slash1 - 1).c_str());
        t.ranges = ParseRanges(rest.substr(slash2 + 1));
        result[word.substr(0, eq)] = t;
    }
    return result;
}

// How many messages a log line reports dropped or lost: the count it names
// ("... 12 msgs to x are dropped"), or one for a line about one message (a
// routed message whose receiver is "not online" is one).
inline long DroppedIn(const std::string& line) {
    const bool loss = line.find("drop") != std::string::npos ||
                      line.find("lost") != std::string::npos ||
                      line.find("loss") != std::string::npos;
    if (!loss) return line.find(" not online") != std::string::npos ? 1 : 0;
    if (line.find("is dropped") != std::string::npos) return 1;
    for (const char* unit : {" msgs", " messages", " texts", " msg", " text"}) {
        const size_t at = line.find(unit);
        if (at == std::string::npos || at == 0) continue;
        size_t start = at;
        while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
        if (start < at) return std::atol(line.substr(start, at - start).c_str());
    }
    return 1;
}

// The receiver's count of messages, polled until it reaches `expected` or stops
// growing for `still`; the last count.
inline long CountWhenSettled(Participant& receiver, long expected, Millis still,
                             Millis limit = Millis(120000)) {
    long total = -1;
    long last = -1;
    auto lastChange = Clock::now();
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (const long counted = scenario::ReadCounts(receiver).total; counted >= 0) {
            total = counted;
        }
        if (total != last) {
            last = total;
            lastChange = Clock::now();
        }
        if (total >= expected || Clock::now() - lastChange > still || Clock::now() > deadline) {
            return total;
        }
        std::this_thread::sleep_for(Millis(100));
    }
}

// Scenarios outside reliability.cpp.
void Outpace(const std::string& name);
void OutpaceEight(const std::string& name);
void StuckReceiver(const std::string& name);
void KillMidStream(const std::string& name);
void KillUnderTraffic(const std::string& name);
void KillUnderTrafficSixtyFour(const std::string& name);
void DesktopAcrossFailover(const std::string& name);
void FreshServingKillsScenario(const std::string& name);
void StandbyTakesOverScenario(const std::string& name);
void BareAcrossFailoverScenario(const std::string& name);
void StuckWhileStandingByScenario(const std::string& name);
void RouterOnline(const std::string& name);
void JoinLeave(const std::string& name);

}  // namespace reliability

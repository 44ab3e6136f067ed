// The reliability suite: the router and its clients, each a participant helper
// process, under kill -9 at random moments, many clients at once, a routed
// flood and hostile mailboxes. Each scenario prints its figures as
// "figure <scenario> <name>=<value>" lines and ends with "PASS <scenario>" or
// "FAIL <scenario> <why>"; the exit code is the number of failed scenarios.
//
// Usage: processcom_reliability <scenario>... [--rounds=N] [--seed=S]
// Scenarios: kill-participant kill-router kill-sender kill-lock-holder
//            kill-mid-broadcast start-64 flood fuzz; outpace outpace-8
//            stuck-receiver kill-mid-stream (stream_scenarios.cpp); and with the
//            router program under the desktop host: kill-under-traffic
//            kill-under-traffic-64 desktop-across-failover router-online join-leave
//            (system_scenarios.cpp) (or: all)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "processcom/tests/reliability/driver_support.h"

using namespace reliability;

namespace {

// A client killed at a random moment while two others flood it with routed
// messages: the router drops it within its liveness period, the others go on,
// and a new process under the same id registers and is reached again.
void KillParticipant(const std::string& name) {
    auto router = StartRouter();
    Fleet clients = StartClients("c", 3, false);
    Stats dropped;
    Stats rejoined;
    const int n = RoundsOr(10);
    for (int round = 0; round < n; ++round) {
        auto victim = std::make_unique<Participant>("victim");
        Check(victim->Ok("quiet") && victim->Ok("client victim 65536"), "victim did not register");
        for (int i = 0; i < 2; ++i) {
            clients[i]->List();
            clients[i]->Send("flood route victim 1500");
        }
        std::this_thread::sleep_for(Millis(Below(1200)));
        const auto killed = Clock::now();
        victim->process().Kill(9);
        Check(victim->process().Wait(scenario::kWait).has_value(), "victim did not die");
        Check(router->WaitForLine(Log("server client [victim]  unalive \n")),
              "the router did not drop the victim");
        dropped.Add(MillisSince(killed));
        for (int i = 0; i < 2; ++i)
            Check(clients[i]->WaitForPrefix("OK flood").has_value(), "flood");
        RouteAndReceive(*clients[0], *clients[2]);
        victim.reset();
        const auto back = Clock::now();
        auto again = std::make_unique<Participant>("victim");
        Check(again->Ok("client victim 65536"), "the victim's id could not register again");
        RouteAndReceive(*clients[1], *again);
        rejoined.Add(MillisSince(back));
        Check(again->Command("exit") == "BYE", "exit");
        Check(router->WaitForLine(Log("server client [victim]  unalive \n")), "clean leave");
    }
    Figure(name, "rounds", n);
    dropped.Print(name, "dropped_after_kill");
    rejoined.Print(name, "same_id_back_and_reached");
}

// The router killed at a random moment under routed traffic: the earliest
// client takes over with a router of its own, the others register with it, and
// routing works again.
void KillRouter(const std::string& name) {
    Stats takeover;
    Stats routing;
    const int n = RoundsOr(3);
    for (int round = 0; round < n; ++round) {
        auto router = StartRouter();
        Fleet clients = StartClients("c", 3, false);
        Check(clients[0]->Ok("elect-callbacks cecp=true newserver=start-router"), "callbacks");
        clients[1]->Send("flood route c2 3000");
        std::this_thread::sleep_for(Millis(Below(2000)));
        const auto killed = Clock::now();
        router->process().Kill(9);
        Check(router->process().Wait(scenario::kWait).has_value(), "router did not die");
        Check(clients[0]->WaitForLine("NEW-SERVER-STARTED", Millis(60000)), "no successor started");
        takeover.Add(MillisSince(killed));
        for (auto& c : clients) {
            Check(c->WaitForStatus("STATUS registered=1 online=1", Millis(60000)),
                  c->name() + " did not come back");
        }
        RouteAndReceive(*clients[1], *clients[2]);
        routing.Add(MillisSince(killed));
        for (auto& c : clients) c->Command("exit");
    }
    Figure(name, "rounds", n);
    takeover.Print(name, "successor_router");
    routing.Print(name, "routing_again");
}

// A sender killed between writing a message and setting the wake-up event,
// into the router's mailbox and into a client's; and a flooding client killed
// at a random moment, after which a fresh client must register and list.
void KillSender(const std::string& name) {
    auto router = StartRouter();
    Fleet clients = StartClients("c", 2, false);
    Stats routerRead;
    Stats clientRead;
    Stats fresh;
    const int n = RoundsOr(10);
    for (int round = 0; round < n; ++round) {
        for (const std::string target : {"router", "c1"}) {
            Participant ghost("ghost");
            const std::string text = "ghost" + std::to_string(round);
            ghost.Send("write-nowake " + target + " " + text);
            Check(ghost.WaitForLine("WRITTEN"), "the ghost did not write");
            const auto killed = Clock::now();
            ghost.process().Kill(9);
            Participant& owner = target == "router" ? *router : *clients[1];
            Check(owner
                      .WaitFor([&](const std::string& l) {
                          return l.find(" " + text) != std::string::npos;
                      })
                      .has_value(),
                  target + " never read the message without its wake-up");
            (target == "router" ? routerRead : clientRead).Add(MillisSince(killed));
        }
        Participant flooder("flooder");
        Check(flooder.Ok("quiet") && flooder.Ok("client flooder 65536"), "flooder");
        flooder.List();
        flooder.Send(Below(2) == 0 ? "flood tocecp - 3000" : "flood route c1 3000");
        std::this_thread::sleep_for(Millis(Below(1000)));
        flooder.process().Kill(9);
        flooder.process().Wait(scenario::kWait);
        const auto start = Clock::now();
        Participant newcomer("newcomer" + std::to_string(round));
        Check(newcomer.Ok("client " + newcomer.name() + " 65536"),
              "a fresh client could not register");
        Check(!newcomer.List().empty(), "a fresh client could not list");
        fresh.Add(MillisSince(start));
        newcomer.Command("exit");
    }
    Figure(name, "rounds", n);
    routerRead.Print(name, "router_reads_unwoken_message");
    clientRead.Print(name, "client_reads_unwoken_message");
    fresh.Print(name, "fresh_client_registers_and_lists");
}

// A process killed inside a mailbox's lock, as one of ours (holder mutex and
// event) and as a participant that takes only the event: the mailbox takes
// messages again once the lock has been held longer than anyone may hold it.
void KillLockHolder(const std::string& name) {
    auto router = StartRouter();
    Fleet clients = StartClients("c", 2, false);
    for (const std::string mode : {"ours", "event-only"}) {
        for (const std::string target : {"c1", "router"}) {
            Participant holder("holder");
            holder.Send("hold-lock " + target + " " + mode);
            Check(holder.WaitForLine("HOLDING"), "could not take the lock");
            const auto killed = Clock::now();
            holder.process().Kill(9);
            holder.process().Wait(scenario::kWait);
            if (target == "c1") {
                RouteAndReceive(*clients[0], *clients[1], Millis(60000));
            } else {
                Check(clients[0]->Ok("tocecp through the router", Millis(60000)),
                      "the router's mailbox stayed locked");
                Check(
                    router->WaitForLine("ROUTER-MSG c0 3 18 1 0 through the router", Millis(60000)),
                    "the router did not get the message");
            }
            Figure(name,
                   mode + "_" + (target == "router" ? "router" : "client") + "_usable_after_ms",
                   MillisSince(killed));
        }
    }
}

// A client killed at a random moment while it broadcasts: everybody else's
// mailbox goes on taking messages.
void KillMidBroadcast(const std::string& name) {
    auto router = StartRouter();
    Fleet clients = StartClients("c", 4, true);
    Stats reached;
    const int n = RoundsOr(10);
    for (int round = 0; round < n; ++round) {
        auto caster = std::make_unique<Participant>("caster");
        Check(caster->Ok("quiet") && caster->Ok("client caster 65536") && !caster->List().empty(),
              "caster");
        caster->Send("flood broadcast - 3000");
        std::this_thread::sleep_for(Millis(Below(1500)));
        const auto killed = Clock::now();
        caster->process().Kill(9);
        caster->process().Wait(scenario::kWait);
        // Each of the others takes a direct message again.
        for (size_t i = 1; i < clients.size(); ++i) {
            clients[0]->List();
            const auto start = Clock::now();
            for (;;) {
                if (clients[0]->Ok("send " + clients[i]->name() + " after" + std::to_string(round)))
                    break;
                Check(Clock::now() - start < Millis(60000), clients[i]->name() + " stayed full");
                std::this_thread::sleep_for(Millis(20));
            }
        }
        reached.Add(MillisSince(killed));
    }
    Figure(name, "rounds", n);
    reached.Print(name, "all_mailboxes_take_messages_again");
}

void StartSixtyFour(const std::string& name) {
    auto router = StartRouter();
    Check(router->Ok("quiet"), "quiet");
    Fleet clients;
    for (int i = 0; i < 64; ++i)
        clients.push_back(std::make_unique<Participant>("c" + std::to_string(i)));
    for (auto& c : clients) Check(c->Ok("quiet"), "quiet");
    const auto start = Clock::now();
    for (auto& c : clients) c->Send("client " + c->name() + " 65536");
    int registered = 0;
    for (auto& c : clients) registered += c->WaitForLine("OK client") ? 1 : 0;
    Figure(name, "registered", registered);
    Figure(name, "all_registered_ms", MillisSince(start));
    const auto listStart = Clock::now();
    for (auto& c : clients) c->Send("list");
    int listed = 0;
    for (auto& c : clients) listed += c->WaitForPrefix("LIST").has_value() ? 1 : 0;
    Figure(name, "listed", listed);
    Figure(name, "all_listed_ms", MillisSince(listStart));
    int complete = 0;
    for (auto& c : clients) complete += c->List().size() == 64 ? 1 : 0;
    Figure(name, "lists_with_all_64", complete);
    Check(registered == 64 && listed == 64 && complete == 64, "not all registered and listed");
}

void Flood(const std::string& name) {
    constexpr long kPerSender = 1000;
    auto router = StartRouter();
    Check(router->Ok("quiet"), "quiet");
    Participant receiver("receiver");
    Check(receiver.Ok("quiet") && receiver.Ok("client receiver 65536"), "receiver");
    Fleet senders = StartClients("s", 64, true);
    const auto start = Clock::now();
    for (auto& s : senders) s->Send("flood-n route receiver " + std::to_string(kPerSender));
    const auto [acknowledged, refused] = SentAndRefused(senders, "OK flood-n", Millis(600000));
    const double sendMs = MillisSince(start);
    long total = 0;
    long disorder = 0;
    const auto deadline = Clock::now() + scenario::kWait;
    for (;;) {
        if (const scenario::Counts counts = scenario::ReadCounts(receiver); counts.total >= 0) {
            total = counts.total;
            disorder = counts.disorder;
        }
        if (total >= acknowledged || Clock::now() > deadline) break;
        std::this_thread::sleep_for(Millis(50));
    }
    const double deliverMs = MillisSince(start);
    const long drops = scenario::ReadCounts(*router).drops;
    Figure(name, "acknowledged", static_cast<double>(acknowledged));
    Figure(name, "delivered", static_cast<double>(total));
    Figure(name, "out_of_order", static_cast<double>(disorder));
    Figure(name, "router_drops", static_cast<double>(drops));
    Figure(name, "sender_retries", static_cast<double>(refused));
    Figure(name, "all_sent_ms", sendMs);
    Figure(name, "all_delivered_ms", deliverMs);
    Figure(name, "delivered_per_s", total / (deliverMs / 1000));
    Check(total == acknowledged && acknowledged == 64 * kPerSender && disorder == 0 && drops == 0,
          "messages were lost or out of order");
}

// Random headers and payloads written without the lock into the router's
// mailbox and a client's, each followed by a wake-up: afterwards both still
// serve.
void Fuzz(const std::string& name) {
    auto router = StartRouter();
    Check(router->Ok("quiet"), "quiet");
    Fleet clients = StartClients("c", 2, true);
    const long n = RoundsOr(50000);
    const auto start = Clock::now();
    Participant fuzzer("fuzzer");
    for (const std::string target : {"router", "c1"}) {
        Check(fuzzer.Ok(
                  "fuzz " + target + " " + std::to_string(n) + " " + std::to_string(generator()),
                  Millis(600000)),
              "the fuzzer failed on " + target);
    }
    Figure(name, "hostile_messages", 2.0 * static_cast<double>(n));
    Figure(name, "fuzz_ms", MillisSince(start));
    // The router's liveness pass clears the made-up participants meanwhile.
    Participant newcomer("newcomer");
    Check(newcomer.Ok("quiet") && newcomer.Ok("client newcomer 65536"),
          "no registration after fuzzing");
    Check(!newcomer.List().empty(), "no list after fuzzing");
    auto counted = [&] { return scenario::ReadCounts(*clients[1]).total; };
    const long before = counted();
    clients[0]->List();
    Check(clients[0]->Ok("route c1 after the storm"), "no routing after fuzzing");
    const auto deadline = Clock::now() + scenario::kWait;
    long total = before;
    while (Clock::now() < deadline && (total = counted()) <= before)
        std::this_thread::sleep_for(Millis(50));
    Check(total > before, "the fuzzed client did not get a routed message");
    Figure(name, "fuzzed_client_messages", static_cast<double>(total));
    Check(router->Command("status").has_value(), "the router does not answer");
    Check(router->process().Wait(Millis(0)) == std::nullopt, "the router died");
    Check(clients[1]->process().Wait(Millis(0)) == std::nullopt, "the client died");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> scenarios = {
        {"kill-participant", KillParticipant},
        {"kill-router", KillRouter},
        {"kill-sender", KillSender},
        {"kill-lock-holder", KillLockHolder},
        {"kill-mid-broadcast", KillMidBroadcast},
        {"start-64", StartSixtyFour},
        {"flood", Flood},
        {"fuzz", Fuzz},
        {"outpace", Outpace},
        {"outpace-8", OutpaceEight},
        {"stuck-receiver", StuckReceiver},
        {"kill-mid-stream", KillMidStream},
#ifndef _WIN32
        {"kill-under-traffic", KillUnderTraffic},
        {"kill-under-traffic-64", KillUnderTrafficSixtyFour},
        {"desktop-across-failover", DesktopAcrossFailover},
        {"serving-kill-10", FreshServingKillsScenario},
        {"standby-takes-over", StandbyTakesOverScenario},
        {"bare-across-failover", BareAcrossFailoverScenario},
        {"stuck-standing-by", StuckWhileStandingByScenario},
        {"router-online", RouterOnline},
        {"join-leave", JoinLeave},
#endif
    };
    std::vector<std::string> wanted;
    unsigned seed =
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::atoi(arg.c_str() + 9);
        } else if (arg.rfind("--seed=", 0) == 0) {
            seed = static_cast<unsigned>(std::strtoul(arg.c_str() + 7, nullptr, 10));
        } else if (arg == "all") {
            for (const auto& s : scenarios) wanted.push_back(s.first);
        } else {
            wanted.push_back(arg);
        }
    }
    generator.seed(seed);
    std::printf("seed %u\n", seed);
    int failed = 0;
    for (const std::string& name : wanted) {
        auto it = std::find_if(scenarios.begin(), scenarios.end(),
                               [&](const auto& s) { return s.first == name; });
        if (it == scenarios.end()) {
            std::printf("FAIL %s unknown scenario\n", name.c_str());
            ++failed;
            continue;
        }
        const auto start = Clock::now();
        try {
            it->second(name);
            std::printf("PASS %s (%.1f s)\n", name.c_str(), MillisSince(start) / 1000);
        } catch (const Failure& failure) {
            std::printf("FAIL %s %s\n", name.c_str(), failure.why.c_str());
            ++failed;
        }
        std::fflush(stdout);
    }
    return failed;
}

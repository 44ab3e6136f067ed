// Routed streams against a router in a participant helper: a sender that
// outpaces its receiver, a receiver that stops taking messages among live ones,
// and the router killed in the middle of a stream. What is checked is the
// promise of the send calls: a message they took is delivered, or its loss is
// logged with a count.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "processcom/tests/reliability/driver_support.h"

namespace reliability {
namespace {

constexpr int kKiB = 1024;

// The router's log lines that report losses, summed; only lines that name
// `receiver` when one is given.
long LoggedDrops(Participant& router, const std::string& receiver = "") {
    long sum = 0;
    for (const auto& line : router.LinesSince(0)) {
        if (!scenario::StartsWith(line, "LOG ")) continue;
        if (!receiver.empty() && line.find(receiver) == std::string::npos) continue;
        sum += DroppedIn(line);
    }
    return sum;
}

long LossLines(Participant& router, const std::string& receiver) {
    long lines = 0;
    for (const auto& line : router.LinesSince(0)) {
        if (scenario::StartsWith(line, "LOG ") && line.find(receiver) != std::string::npos &&
            DroppedIn(line) > 0) {
            ++lines;
        }
    }
    return lines;
}

// A router whose loss lines are printed although it is otherwise quiet.
std::unique_ptr<Participant> QuietRouter() {
    auto router = StartRouter();
    Check(router->Ok("quiet") && router->Ok("log-lines drop") && router->Ok("log-lines lost") &&
              router->Ok("log-lines not online"),
          "quiet router");
    return router;
}

// `senders` clients route `total` 1 KiB messages between them to one receiver,
// each as fast as the library takes it, a refused one again at once.
void Outpace(const std::string& name, int senders) {
    const long total = RoundsOr(60000);
    const long each = total / senders;
    auto router = QuietRouter();
    Participant receiver("receiver");
    Check(receiver.Ok("quiet") && receiver.Ok("client receiver 65536"), "receiver");
    Fleet fleet = StartClients("s", senders, true);
    const auto start = Clock::now();
    for (auto& s : fleet) {
        s->Send("flood-n-size route receiver " + std::to_string(each) + " " + std::to_string(kKiB));
    }
    const auto [accepted, refused] = SentAndRefused(fleet, "OK flood-n-size", Millis(300000));
    const double sendMs = MillisSince(start);
    const long arrived = CountWhenSettled(receiver, accepted, Millis(10000));
    const double deliverMs = MillisSince(start);
    const long disorder = std::max(scenario::ReadCounts(receiver).disorder, 0L);
    Figure(name, "senders", senders);
    Figure(name, "accepted", static_cast<double>(accepted));
    Figure(name, "arrived", static_cast<double>(arrived));
    Figure(name, "lost", static_cast<double>(accepted - arrived));
    Figure(name, "logged_drops", static_cast<double>(LoggedDrops(*router)));
    // A gap counts as a break too: with nothing lost, each break is a message out of order.
    Figure(name, "sequence_breaks", static_cast<double>(disorder));
    Figure(name, "refused_calls", static_cast<double>(refused));
    Figure(name, "accepted_per_s", accepted / (sendMs / 1000));
    Figure(name, "arrived_per_s", arrived / (deliverMs / 1000));
    Check(arrived == accepted, std::to_string(accepted - arrived) + " of " +
                                   std::to_string(accepted) + " accepted messages did not arrive");
    Check(disorder == 0, std::to_string(disorder) + " messages arrived out of order");
}

}  // namespace

void Outpace(const std::string& name) {
    Outpace(name, 1);
}

void OutpaceEight(const std::string& name) {
    Outpace(name, 8);
}

// Two senders stream to two live receivers, first alone, then while a third
// client stops taking messages (its callback never returns) and a fourth floods
// it. The live pair's pace while the stuck one is flooded stays at least half of
// what it was before, nothing accepted for them is lost, and what was accepted
// for the stuck one is logged as dropped, with counts, within a bounded time.
void StuckReceiver(const std::string& name) {
    constexpr int kPhaseMs = 8000;
    constexpr double kLeastShare = 0.5;
    // A line that says how many, once the receiver is judged stuck; a few more
    // if it is judged so more than once while the flood goes on.
    constexpr long kMostLossLines = 10;
    const Millis dropBound(30000);
    auto router = QuietRouter();
    Fleet live = StartClients("r", 2, true);
    Participant stuck("stuck");
    Check(stuck.Ok("client stuck 65536"), "the stuck client did not register");
    Fleet senders = StartClients("s", 3, true);

    auto countOf = [](Participant& p) { return std::max(scenario::ReadCounts(p).total, 0L); };
    auto livePhase = [&](const std::string& label) {
        const long before = countOf(*live[0]) + countOf(*live[1]);
        const auto start = Clock::now();
        for (int i = 0; i < 2; ++i) {
            senders[i]->Send("flood route " + live[i]->name() + " " + std::to_string(kPhaseMs));
        }
        long sent = 0;
        for (int i = 0; i < 2; ++i) {
            auto line = senders[i]->WaitForPrefix("OK flood", Millis(kPhaseMs + 60000));
            Check(line.has_value(),
                  senders[i]->name() + " did not finish its flood (" + label + ")");
            long n = 0;
            std::sscanf(line->c_str(), "OK flood sent=%ld", &n);
            sent += n;
        }
        const double ms = MillisSince(start);
        const long arrived = countOf(*live[0]) + countOf(*live[1]) - before;
        Figure(name, label + "_live_accepted", static_cast<double>(sent));
        Figure(name, label + "_live_arrived_in_phase", static_cast<double>(arrived));
        Figure(name, label + "_live_per_s", arrived / (ms / 1000));
        return std::make_pair(sent, arrived / (ms / 1000));
    };

    auto [sentBefore, paceBefore] = livePhase("before");
    Check(stuck.Ok("hang"), "hang");
    senders[2]->Send("flood route stuck " + std::to_string(kPhaseMs + 4000));
    std::this_thread::sleep_for(Millis(2000));  // the stuck one's mailbox and queue fill
    auto [sentWhile, paceWhile] = livePhase("while_stuck");
    auto stuckLine = senders[2]->WaitForPrefix("OK flood", Millis(60000));
    Check(stuckLine.has_value(), "the sender to the stuck client did not finish");
    long toStuck = 0;
    std::sscanf(stuckLine->c_str(), "OK flood sent=%ld", &toStuck);

    const long liveAccepted = sentBefore + sentWhile;
    long arrivedLive = 0;
    const auto settleDeadline = Clock::now() + Millis(30000);
    while ((arrivedLive = countOf(*live[0]) + countOf(*live[1])) < liveAccepted &&
           Clock::now() < settleDeadline) {
        std::this_thread::sleep_for(Millis(200));
    }
    // The stuck client holds one message in its callback and one more sits in
    // its mailbox: those two were delivered; every other one must be dropped.
    constexpr long kHeldByTheStuck = 2;
    const auto dropDeadline = Clock::now() + dropBound;
    long dropped = 0;
    while ((dropped = LoggedDrops(*router, "stuck")) < toStuck - kHeldByTheStuck &&
           Clock::now() < dropDeadline) {
        std::this_thread::sleep_for(Millis(200));
    }
    Figure(name, "live_accepted", static_cast<double>(liveAccepted));
    Figure(name, "live_arrived", static_cast<double>(arrivedLive));
    Figure(name, "pace_while_stuck_percent", 100 * paceWhile / std::max(paceBefore, 1.0));
    Figure(name, "accepted_for_stuck", static_cast<double>(toStuck));
    Figure(name, "stuck_logged_drops", static_cast<double>(dropped));
    Figure(name, "stuck_loss_lines", static_cast<double>(LossLines(*router, "stuck")));
    Figure(name, "all_logged_drops", static_cast<double>(LoggedDrops(*router)));
    Check(arrivedLive == liveAccepted,
          std::to_string(liveAccepted - arrivedLive) + " messages for live receivers were lost");
    Check(paceWhile >= kLeastShare * paceBefore,
          "the live receivers' pace fell below half while a receiver was stuck");
    Check(LossLines(*router, "stuck") <= kMostLossLines,
          "the stuck client's losses took " + std::to_string(LossLines(*router, "stuck")) +
              " log lines rather than a line with a count");
    Check(dropped >= toStuck - kHeldByTheStuck,
          "of " + std::to_string(toStuck) + " messages accepted for the stuck client, " +
              std::to_string(dropped) + " were logged as dropped within " +
              std::to_string(dropBound.count() / 1000) + " s");
}

// What a killed router may have taken for one receiver and not yet written
// into its mailbox, as processCom.h states it: what the receiver's gate lets
// through before it closes.
constexpr long kInFlightBoundPerKill = 4096;

// The router killed at a random moment of a stream of 1 KiB messages, each tried
// once: every message whose call said it was taken arrives (the stream may stall
// while a successor is elected), but for what the killed router held: never
// more than the stated bound per kill. Several rounds, each with a fresh system.
void KillMidStream(const std::string& name) {
    constexpr int kStreamMs = 15000;
    const int n = RoundsOr(3);
    long attemptedAll = 0;
    long acceptedAll = 0;
    long lostAll = 0;
    long refusedArrivedAll = 0;
    long duplicatesAll = 0;
    long loggedAll = 0;
    long lostMostInARound = 0;
    Stats takeover;
    for (int round = 0; round < n; ++round) {
        auto router = QuietRouter();
        // The successor: quiet, as it routes the rest of the stream (a log line
        // a message), but it shows its losses.
        Fleet clients = StartClients("c", 1, true);
        Check(clients[0]->Ok("log-lines drop") && clients[0]->Ok("log-lines lost") &&
                  clients[0]->Ok("log-lines not online") &&
                  clients[0]->Ok("elect-callbacks cecp=true newserver=start-router"),
              "callbacks");
        Participant receiver("receiver");
        Check(receiver.Ok("quiet") && receiver.Ok("tally") && receiver.Ok("client receiver 65536"),
              "receiver");
        Participant sender("sender");
        Check(sender.Ok("quiet") && sender.Ok("client sender 65536") && !sender.List().empty(),
              "sender");
        sender.Send("stream route receiver " + std::to_string(kStreamMs) + " " +
                    std::to_string(kKiB));
        std::this_thread::sleep_for(Millis(1000 + Below(4000)));
        const auto killed = Clock::now();
        router->process().Kill(9);
        Check(router->process().Wait(scenario::kWait).has_value(), "the router did not die");
        if (clients[0]->WaitForLine("NEW-SERVER-STARTED", Millis(kStreamMs + 30000))) {
            takeover.Add(MillisSince(killed));
        }
        auto line = sender.WaitForPrefix("OK stream", Millis(kStreamMs + 120000));
        Check(line.has_value(), "the stream did not end");
        long attempted = 0;
        long accepted = 0;
        long refusedCount = 0;
        std::sscanf(line->c_str(), "OK stream attempted=%ld accepted=%ld refused=%ld", &attempted,
                    &accepted, &refusedCount);
        const std::string rangesField = "refused-ranges=";
        const size_t at = line->find(rangesField);
        const auto refused =
            ParseRanges(at == std::string::npos ? "" : line->substr(at + rangesField.size()));
        auto isRefused = [&](long i) {
            for (const auto& [from, to] : refused) {
                if (i >= from && i <= to) return true;
            }
            return false;
        };
        CountWhenSettled(receiver, accepted, Millis(5000));
        const Tallied got = TallyOf(receiver)["sender"];
        long lost = 0;
        long refusedArrived = 0;
        for (long i = 0; i < attempted; ++i) {
            const bool arrived = got.Has(i);
            if (isRefused(i)) {
                refusedArrived += arrived ? 1 : 0;
            } else {
                lost += arrived ? 0 : 1;
            }
        }
        Note(name,
             "round " + std::to_string(round + 1) + ": attempted=" + std::to_string(attempted) +
                 " accepted=" + std::to_string(accepted) +
                 " refused=" + std::to_string(refusedCount) +
                 " arrived=" + std::to_string(got.distinct) + " lost=" + std::to_string(lost));
        loggedAll += LoggedDrops(*router) + LoggedDrops(*clients[0]);
        attemptedAll += attempted;
        acceptedAll += accepted;
        lostAll += lost;
        lostMostInARound = std::max(lostMostInARound, lost);
        refusedArrivedAll += refusedArrived;
        duplicatesAll += got.duplicates;
    }
    Figure(name, "rounds", n);
    Figure(name, "attempted", static_cast<double>(attemptedAll));
    Figure(name, "accepted", static_cast<double>(acceptedAll));
    Figure(name, "accepted_lost", static_cast<double>(lostAll));
    Figure(name, "losses_logged_by_the_routers", static_cast<double>(loggedAll));
    // What went with the killed router, without a word.
    Figure(name, "lost_unlogged", static_cast<double>(std::max(0L, lostAll - loggedAll)));
    Figure(name, "lost_in_a_round_most", static_cast<double>(lostMostInARound));
    Figure(name, "in_flight_bound_per_kill", static_cast<double>(kInFlightBoundPerKill));
    Figure(name, "refused_yet_arrived", static_cast<double>(refusedArrivedAll));
    Figure(name, "duplicates", static_cast<double>(duplicatesAll));
    takeover.Print(name, "successor_router");
    Check(static_cast<int>(takeover.values.size()) == n,
          "a successor did not start in every round");
    Check(lostMostInARound <= kInFlightBoundPerKill,
          std::to_string(lostMostInARound) +
              " accepted messages went with one killed router, more "
              "than the " +
              std::to_string(kInFlightBoundPerKill) + " it may hold");
    Check(refusedArrivedAll == 0, std::to_string(refusedArrivedAll) +
                                      " messages arrived that their call said were refused");
    Check(duplicatesAll == 0, std::to_string(duplicatesAll) + " messages arrived twice");
}

}  // namespace reliability

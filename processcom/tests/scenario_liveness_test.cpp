// Clients that vanish without a word (kill -9): the router notices within one
// liveness period, announces them, and the remaining clients drop them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processcom/tests/helpers/scenario_driver.h"

namespace {

using scenario::Clock;
using scenario::Ids;
using scenario::kMargin;
using scenario::Log;
using scenario::Millis;
using scenario::Participant;

// The router checks every 3000 ms.
constexpr Millis kLivenessPeriod{3000};

// Fixture: a router and four clients that have each initialised, registered and asked for the
// list, so every test starts from four equal, complete tables.
class ScenarioRouterAndFourClients : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
        for (auto* c : clients()) {
            // All four init commands go out before any reply is awaited, so the clients initialise
            // side by side rather than one after another.
            c->Send("init " + c->name() + " " + std::to_string(scenario::kMailboxSize));
        }
        for (auto* c : clients()) ASSERT_TRUE(c->WaitForLine("OK init")) << c->Transcript();
        // Registration runs one client at a time, since each Ok waits for its own reply before the
        // next client registers.
        for (auto* c : clients()) ASSERT_TRUE(c->Ok("register")) << c->Transcript();
        for (auto* c : clients()) {
            // Each list comes back in id order and holds every client, the asker included.
            ASSERT_EQ(c->List(), (Ids{"alpha", "bravo", "charlie", "delta"})) << c->Transcript();
        }
    }

    std::vector<Participant*> clients() { return {&alpha, &bravo, &charlie, &delta}; }

    Participant router{"router"};
    Participant alpha{"alpha"};
    Participant bravo{"bravo"};
    Participant charlie{"charlie"};
    Participant delta{"delta"};
};

TEST_F(ScenarioRouterAndFourClients, KilledClientIsDroppedByTheRouterAndTheOthersWithinOnePeriod) {
    // Taken before the kill, so the elapsed time checked below covers the kill, the wait for the
    // process and the router's detection together.
    auto killed = Clock::now();
    charlie.process().Kill(9);
    // The driver is expected to report a death by signal 9 as 128 + 9 = 137.
    ASSERT_EQ(charlie.process().Wait(scenario::kWait), 128 + 9);

    ASSERT_TRUE(router.WaitForLine(Log("server client [charlie]  unalive \n")))
        << router.Transcript();
    // With the 3000 ms period, the router must have announced the death within 3000 ms plus the
    // driver's margin of the kill.
    EXPECT_LT(Clock::now() - killed, kLivenessPeriod + kMargin);

    const std::string dropped =
        Log("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: charlie\n");
    for (auto* c : {&alpha, &bravo, &delta}) {
        // Each survivor must log the drop within one period of the kill, and its table must shrink
        // to the other three.
        ASSERT_TRUE(c->WaitForLine(dropped)) << c->Transcript();
        EXPECT_LT(Clock::now() - killed, kLivenessPeriod + kMargin);
        EXPECT_TRUE(c->WaitForTable(Ids{"alpha", "bravo", "delta"})) << c->Transcript();
    }

    // The router's table lost it too, and later passes announce nothing more.
    EXPECT_EQ(alpha.List(), (Ids{"alpha", "bravo", "delta"})) << alpha.Transcript();
    // A direct send needs the target in alpha's own table, so with charlie gone from it the send
    // is refused.
    EXPECT_EQ(alpha.Command("send charlie anyone there"), "FAIL send");
}

TEST_F(ScenarioRouterAndFourClients, ClientsKilledTogetherLeaveEveryTable) {
    auto killed = Clock::now();
    bravo.process().Kill(9);
    delta.process().Kill(9);
    // Only that each process ended within the wait is checked here, not its exit status.
    ASSERT_TRUE(bravo.process().Wait(scenario::kWait));
    ASSERT_TRUE(delta.process().Wait(scenario::kWait));

    for (const char* id : {"bravo", "delta"}) {
        ASSERT_TRUE(router.WaitForLine(Log(std::string("server client [") + id + "]  unalive \n")))
            << router.Transcript();
    }
    EXPECT_LT(Clock::now() - killed, kLivenessPeriod + kMargin);

    // One pass removes both and announces them together (the log names the first).
    for (auto* c : {&alpha, &charlie}) {
        // Only the common prefix is matched because the single announcement names just one of the
        // two, whichever comes first.
        ASSERT_TRUE(c->WaitForPrefix(
            Log("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: ")))
            << c->Transcript();
        EXPECT_TRUE(c->WaitForTable(Ids{"alpha", "charlie"})) << c->Transcript();
    }
    EXPECT_EQ(charlie.List(), (Ids{"alpha", "charlie"}));

    // The survivors still talk through the router.
    ASSERT_TRUE(alpha.Ok("route charlie still here"));
    EXPECT_TRUE(charlie.WaitForLine("MSG alpha 3 10 1 0 still here")) << charlie.Transcript();
}

TEST_F(ScenarioRouterAndFourClients, AClientThatStopsCleanlyIsDroppedTheSameWay) {
    // stop ends the client's part without ending its process: the router still logs it as unalive,
    // and the process afterwards answers exit with BYE and status 0.
    ASSERT_TRUE(delta.Ok("stop")) << delta.Transcript();
    ASSERT_TRUE(router.WaitForLine(Log("server client [delta]  unalive \n")))
        << router.Transcript();
    ASSERT_TRUE(alpha.WaitForLine(
        Log("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: delta\n")))
        << alpha.Transcript();
    EXPECT_TRUE(alpha.WaitForTable(Ids{"alpha", "bravo", "charlie"}));
    EXPECT_EQ(delta.Command("exit"), "BYE");
    EXPECT_EQ(delta.process().Wait(scenario::kWait), 0);
}

}  // namespace

// The router vanishes (kill -9): the clients notice within one monitor period,
// prune their tables, and the earliest-registered client alone runs the
// successor callbacks. When it starts a router in its own process, the others
// register with it and get their tables back.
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

// The clients' monitor looks every 5000 ms.
constexpr Millis kMonitorPeriod{5000};
constexpr Millis kSuccession{60000};

class ScenarioRouterAndThreeSuccessors : public ::testing::Test {
  protected:
    // zulu registers first and so is the one to succeed, although its id sorts
    // last: the election goes by registration time, ids only break ties. The
    // registration times (whole seconds) differ because each Init takes a second
    // and the next one starts after it.
    void SetUp() override {
        ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
        for (auto* c : clients()) {
            ASSERT_TRUE(c->Ok("elect-callbacks cecp=true newserver=start-router"));
            ASSERT_TRUE(c->Ok("init " + c->name() + " " + std::to_string(scenario::kMailboxSize)))
                << c->Transcript();
        }
        for (auto* c : clients()) ASSERT_TRUE(c->Ok("register")) << c->Transcript();
        for (auto* c : clients()) {
            ASSERT_EQ(c->List(), (Ids{"alpha", "bravo", "zulu"})) << c->Transcript();
        }
    }

    std::vector<Participant*> clients() { return {&zulu, &alpha, &bravo}; }

    Participant router{"router"};
    Participant zulu{"zulu"};
    Participant alpha{"alpha"};
    Participant bravo{"bravo"};
};

bool IsCallbackLine(const std::string& l) {
    return l == "CECP-INIT" || l == "NEW-SERVER-INIT";
}

TEST_F(ScenarioRouterAndThreeSuccessors, EarliestClientTakesOverAndTheOthersRegisterWithIt) {
    // Each client notices the router's end, also one that looks only after
    // zulu's router has taken its place: it sees another router than the one it
    // registered with.
    auto killed = Clock::now();
    router.process().Kill(9);
    ASSERT_EQ(router.process().Wait(scenario::kWait), 128 + 9);

    const std::string lost = Log("MonitorServerThread the server out line \n");
    for (auto* c : clients()) {
        ASSERT_TRUE(c->WaitForLine(lost)) << c->Transcript();
        EXPECT_LT(Clock::now() - killed, kMonitorPeriod + kMargin) << c->name();
    }

    ASSERT_TRUE(zulu.WaitForLine("CECP-INIT")) << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine(Log("The client CECP client success \n"))) << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine("NEW-SERVER-INIT")) << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine("NEW-SERVER-STARTED")) << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine(Log("The new server start service success \n")))
        << zulu.Transcript();

    // Everyone registers with the new router, which runs in zulu's process and so
    // logs there, and then fetches the list from it.
    for (const char* id : {"zulu", "alpha", "bravo"}) {
        ASSERT_TRUE(zulu.WaitForLine(
            Log(std::string("PROCESS_COM_REG   ....datalen 200  iditem.id ") + id + " \n"),
            kSuccession))
            << zulu.Transcript();
    }
    const std::string listed =
        Log("client::RecvDataThread PROCESS_COM_GET_ALL_CLIENT from  qmrplateform \n");
    for (auto* c : clients()) {
        // The first list reply came before the kill.
        ASSERT_TRUE(c->WaitForLine(listed)) << c->Transcript();
        ASSERT_TRUE(c->WaitForLine(listed, kSuccession)) << c->Transcript();
    }
    for (auto* c : clients()) {
        EXPECT_TRUE(c->WaitForStatus("STATUS registered=1 online=1")) << c->Transcript();
        EXPECT_TRUE(c->WaitForTable(Ids{"alpha", "bravo", "zulu"})) << c->Transcript();
    }

    // Only zulu was ever elected.
    EXPECT_FALSE(alpha.Seen(IsCallbackLine)) << alpha.Transcript();
    EXPECT_FALSE(bravo.Seen(IsCallbackLine)) << bravo.Transcript();

    // The new router routes and takes messages for itself.
    ASSERT_TRUE(alpha.Ok("route bravo through the new router"));
    EXPECT_TRUE(bravo.WaitForLine("MSG alpha 3 22 1 0 through the new router"))
        << bravo.Transcript();
    ASSERT_TRUE(bravo.Ok("tocecp to the successor"));
    EXPECT_TRUE(zulu.WaitForLine("ROUTER-MSG bravo 3 16 1 0 to the successor"))
        << zulu.Transcript();
}

TEST_F(ScenarioRouterAndThreeSuccessors, ClientsForgetVanishedPeersWhenTheRouterIsGone) {
    // With the router gone nobody announces departures: each client prunes its
    // own table by probing the mailboxes.
    ASSERT_TRUE(alpha.Ok("elect-callbacks cecp=false newserver=false"));
    ASSERT_TRUE(zulu.Ok("elect-callbacks cecp=false newserver=false"));
    router.process().Kill(9);
    bravo.process().Kill(9);
    ASSERT_TRUE(router.process().Wait(scenario::kWait));
    ASSERT_TRUE(bravo.process().Wait(scenario::kWait));

    // zulu is elected in every pass that finds the router lost, after its pruning,
    // and refuses the role each time.
    const std::string lost = Log("MonitorServerThread the server out line \n");
    ASSERT_TRUE(zulu.WaitForLine(lost)) << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine("CECP-INIT")) << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine(Log("Please try to close all old version  Domora.exe \n")))
        << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine("NEW-SERVER-INIT")) << zulu.Transcript();
    EXPECT_TRUE(zulu.WaitForTable(Ids{"alpha", "zulu"})) << zulu.Transcript();
    EXPECT_EQ(zulu.Command("status"), "STATUS registered=0 online=0") << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine(lost)) << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine("CECP-INIT")) << zulu.Transcript();

    // alpha only prunes; its second lost pass comes after the first one's pruning.
    ASSERT_TRUE(alpha.WaitForLine(lost)) << alpha.Transcript();
    ASSERT_TRUE(alpha.WaitForLine(lost)) << alpha.Transcript();
    EXPECT_TRUE(alpha.WaitForTable(Ids{"alpha", "zulu"})) << alpha.Transcript();
    EXPECT_EQ(alpha.Command("status"), "STATUS registered=0 online=0") << alpha.Transcript();
    EXPECT_FALSE(alpha.Seen(IsCallbackLine)) << alpha.Transcript();
}

}  // namespace

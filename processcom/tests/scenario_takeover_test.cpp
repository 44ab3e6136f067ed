// The router dies (kill -9) and another takes its place: the elected client does
// not leave the role to a router program that only seems to run (its instance
// event outlives it for a moment, or somebody holds the event open), and looks
// again at once when it found one running; the router it starts carries on with
// the participants that were registered, also one that uses no gates and no
// doorbell and only looks now and then whether the router's mailbox exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "processcom/tests/helpers/scenario_driver.h"

namespace {

using scenario::Ids;
using scenario::Log;
using scenario::Millis;
using scenario::Participant;

const std::string kLost = Log("MonitorServerThread the server out line \n");
const std::string kInstanceRuns = Log("The Brannock instance is running \n");

// A router program stand-in (instance event, its mark, a router server), zulu
// registered first and so elected, and alpha.
class ScenarioRouterProgramAndSuccessors : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(program.Ok("instance")) << program.Transcript();
        ASSERT_EQ(program.Command("router"), "READY") << program.Transcript();
        ASSERT_TRUE(zulu.Ok("elect-callbacks cecp=false newserver=start-router"));
        ASSERT_TRUE(alpha.Ok("elect-callbacks cecp=false newserver=false"));
        ASSERT_TRUE(zulu.Ok("client zulu " + std::to_string(scenario::kMailboxSize)));
        ASSERT_TRUE(alpha.Ok("client alpha " + std::to_string(scenario::kMailboxSize)));
        ASSERT_EQ(alpha.List(), (Ids{"alpha", "zulu"})) << alpha.Transcript();
    }

    void KillProgram() {
        program.process().Kill(9);
        ASSERT_EQ(program.process().Wait(scenario::kWait), 128 + 9);
    }

    // The successor started its router after its first lost pass and before a
    // second one: it did not wait out a monitor period.
    void ExpectStartedWithinTheFirstPass() {
        ASSERT_TRUE(zulu.WaitForLine(kLost)) << zulu.Transcript();
        ASSERT_TRUE(zulu.WaitForLine("NEW-SERVER-STARTED")) << zulu.Transcript();
        EXPECT_FALSE(zulu.WaitForLine(kLost, Millis(0))) << zulu.Transcript();
        EXPECT_TRUE(alpha.WaitForStatus("STATUS registered=1 online=1")) << alpha.Transcript();
        ASSERT_TRUE(alpha.Ok("route zulu after-the-takeover"));
        EXPECT_TRUE(zulu.WaitForLine("MSG alpha 3 18 1 0 after-the-takeover")) << zulu.Transcript();
    }

    Participant program{"program"};
    Participant zulu{"zulu"};
    Participant alpha{"alpha"};
};

TEST_F(ScenarioRouterProgramAndSuccessors, AKilledRouterProgramWhoseEventIsHeldOpenIsNotTakenForRunning) {
    // Somebody keeps the program's instance objects open, as anybody who
    // looks at them does for a moment: they outlive the program for as long,
    // and the event alone would say that the program runs. Its mark, given up
    // by the killed program, says that it does not.
    Participant looker("looker");
    ASSERT_TRUE(looker.Ok("hold-event BrannockExisitEvent")) << looker.Transcript();
    ASSERT_TRUE(looker.Ok("hold-mutex BrannockExisitEvent_Reader")) << looker.Transcript();
    KillProgram();
    ExpectStartedWithinTheFirstPass();
}

TEST_F(ScenarioRouterProgramAndSuccessors, TheSuccessorLooksAgainAtOnceWhenTheProgramItFoundRunningEnds) {
    // The router alone goes first (the program stops it and lives on): zulu
    // leaves the role to the program. Then the program goes too, and zulu
    // takes the role at one of its quick looks, not at its next pass five
    // seconds later.
    ASSERT_TRUE(program.Ok("stop"));
    ASSERT_TRUE(zulu.WaitForLine(kLost)) << zulu.Transcript();
    ASSERT_TRUE(zulu.WaitForLine(kInstanceRuns)) << zulu.Transcript();
    EXPECT_FALSE(zulu.SeenLine("NEW-SERVER-STARTED")) << zulu.Transcript();

    const size_t before = zulu.LineCount();
    KillProgram();
    ASSERT_TRUE(zulu.WaitForLine("NEW-SERVER-STARTED")) << zulu.Transcript();
    // Started at a quick look: no pass (a loss line) came between the kill and
    // the start. A loaded machine may have made one before the kill.
    const std::vector<std::string> since = zulu.LinesSince(before);
    const auto started = std::find(since.begin(), since.end(), "NEW-SERVER-STARTED");
    EXPECT_EQ(std::find(since.begin(), started, kLost), started) << zulu.Transcript();
}

TEST_F(ScenarioRouterProgramAndSuccessors,
       AParticipantThatUsesNoGatesAndNoDoorbellKeepsReceivingAcrossATakeover) {
    Participant bare("bare");
    ASSERT_TRUE(bare.Ok("bare bareone")) << bare.Transcript();
    ASSERT_TRUE(alpha.WaitForTable(Ids{"alpha", "bareone", "zulu"})) << alpha.Transcript();
    ASSERT_TRUE(zulu.WaitForTable(Ids{"alpha", "bareone", "zulu"})) << zulu.Transcript();
    ASSERT_TRUE(alpha.Ok("route bareone before"));
    ASSERT_TRUE(bare.WaitForLine("MSG alpha 3 6 1 0 before")) << bare.Transcript();

    KillProgram();
    ASSERT_TRUE(zulu.WaitForLine("NEW-SERVER-STARTED")) << zulu.Transcript();
    ASSERT_TRUE(alpha.WaitForStatus("STATUS registered=1 online=1")) << alpha.Transcript();
    // The new router knows it without its registering again: routed messages
    // reach it, and a participant that joins now finds it in the list.
    ASSERT_TRUE(alpha.Ok("route bareone after"));
    EXPECT_TRUE(bare.WaitForLine("MSG alpha 3 5 1 0 after")) << bare.Transcript();
    Participant late("late");
    ASSERT_TRUE(late.Ok("client late " + std::to_string(scenario::kMailboxSize)));
    EXPECT_EQ(late.List(), (Ids{"alpha", "bareone", "late", "zulu"})) << late.Transcript();
    EXPECT_FALSE(bare.SeenLine("BARE-REGISTERED-AGAIN")) << bare.Transcript();
}

}  // namespace

// A sender killed (kill -9) between writing a message into a mailbox and
// setting the owner's wake-up event: the owner finds the message on its next
// periodic look, and nobody is held up for longer than that.
#include <gtest/gtest.h>

#include <string>

#include "processcom/tests/helpers/scenario_driver.h"

namespace {

using scenario::Clock;
using scenario::Log;
using scenario::Millis;
using scenario::Participant;

// What a loaded machine (and the sanitizer build) may add to a period.
constexpr Millis kMargin{1500};

class ScenarioLostWakeUp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
        for (auto* c : {&alpha, &bravo}) c->Send("client " + c->name() + " 65536");
        for (auto* c : {&alpha, &bravo}) ASSERT_TRUE(c->WaitForLine("OK client"));
        for (auto* c : {&alpha, &bravo}) ASSERT_EQ(c->List().size(), 2u) << c->Transcript();
    }

    // The ghost writes into `target`'s mailbox and is killed before it wakes it.
    void KillAfterTheWrite(const std::string& target) {
        Participant ghost("ghost");
        ASSERT_TRUE(ghost.Send("write-nowake " + target + " left behind"));
        ASSERT_TRUE(ghost.WaitForLine("WRITTEN")) << ghost.Transcript();
        written = Clock::now();
        ghost.process().Kill(9);
        ASSERT_EQ(ghost.process().Wait(scenario::kWait), 128 + 9);
    }

    Participant router{"router"};
    Participant alpha{"alpha"};
    Participant bravo{"bravo"};
    Clock::time_point written;
};

// The router waited on its wake-up event without a limit; every later sender
// found its mailbox full, and registration, lists and routing failed for good.
TEST_F(ScenarioLostWakeUp, TheRouterReadsTheMessageWithinItsPeriodAndServesOn) {
    ASSERT_NO_FATAL_FAILURE(KillAfterTheWrite("router"));
    ASSERT_TRUE(router.WaitForLine("ROUTER-MSG ghost 3 11 1 0 left behind")) << router.Transcript();
    EXPECT_LT(Clock::now() - written, Millis(500) + kMargin);
    ASSERT_TRUE(alpha.Ok("route bravo after the ghost")) << alpha.Transcript();
    EXPECT_TRUE(bravo.WaitForLine("MSG alpha 3 15 1 0 after the ghost")) << bravo.Transcript();
    EXPECT_EQ(alpha.List().size(), 2u);
}

TEST_F(ScenarioLostWakeUp, AClientReadsTheMessageWithinItsPeriodAndReceivesOn) {
    ASSERT_NO_FATAL_FAILURE(KillAfterTheWrite("bravo"));
    ASSERT_TRUE(bravo.WaitForLine("MSG ghost 3 11 1 0 left behind")) << bravo.Transcript();
    EXPECT_LT(Clock::now() - written, Millis(1000) + kMargin);
    ASSERT_TRUE(alpha.Ok("route bravo after the ghost")) << alpha.Transcript();
    EXPECT_TRUE(bravo.WaitForLine("MSG alpha 3 15 1 0 after the ghost")) << bravo.Transcript();
}

}  // namespace

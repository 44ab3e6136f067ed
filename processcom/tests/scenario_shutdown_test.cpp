// Stopping a client or a router while messages keep arriving must neither hang
// nor crash, and the process must end normally afterwards (the sanitizer build
// also reports leaks and races at exit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processcom/tests/helpers/scenario_driver.h"

namespace {

using scenario::Participant;

class ScenarioRouterAndFlooders : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
        for (auto* p : {&first, &second, &target}) {
            p->Send("init " + p->name() + " 65536");
        }
        for (auto* p : {&first, &second, &target}) {
            ASSERT_TRUE(p->WaitForLine("OK init")) << p->Transcript();
        }
        for (auto* p : {&first, &second, &target})
            ASSERT_TRUE(p->Ok("register")) << p->Transcript();
        for (auto* p : {&first, &second, &target})
            ASSERT_EQ(p->List().size(), 3u) << p->Transcript();
    }

    // Stops `who` while the flooders are sending, then lets it exit.
    void StopWhileFlooded(Participant& who, const std::string& firstFlood,
                          const std::string& secondFlood) {
        first.Send(firstFlood);
        second.Send(secondFlood);
        ASSERT_TRUE(first.WaitForLine("FLOODING")) << first.Transcript();
        ASSERT_TRUE(second.WaitForLine("FLOODING")) << second.Transcript();
        // Messages are arriving; a short wait on the target's own output (its
        // message lines) makes sure of it.
        ASSERT_TRUE(who.WaitForPrefix(&who == &router ? "ROUTER-MSG" : "MSG")) << who.Transcript();
        ASSERT_EQ(who.Command("stop"), "OK stop") << who.Transcript();
        ASSERT_EQ(who.Command("exit"), "BYE") << who.Transcript();
        EXPECT_EQ(who.process().Wait(scenario::kWait), 0);
        EXPECT_TRUE(first.WaitForPrefix("OK flood")) << first.Transcript();
        EXPECT_TRUE(second.WaitForPrefix("OK flood")) << second.Transcript();
    }

    Participant router{"router"};
    Participant first{"first"};
    Participant second{"second"};
    Participant target{"target"};
};

TEST_F(ScenarioRouterAndFlooders, StoppingAClientUnderDirectSendsEndsCleanly) {
    StopWhileFlooded(target, "flood send target 4000", "flood send target 4000");
}

TEST_F(ScenarioRouterAndFlooders, StoppingAClientUnderRoutedMessagesEndsCleanly) {
    StopWhileFlooded(target, "flood route target 4000", "flood route target 4000");
}

TEST_F(ScenarioRouterAndFlooders, StoppingTheRouterUnderMessagesEndsCleanly) {
    StopWhileFlooded(router, "flood tocecp - 4000", "flood route target 4000");
    // The clients carry on without it and can still be stopped.
    for (auto* p : {&first, &second, &target}) {
        EXPECT_EQ(p->Command("exit"), "BYE") << p->Transcript();
        EXPECT_EQ(p->process().Wait(scenario::kWait), 0);
    }
}

TEST_F(ScenarioRouterAndFlooders, ExitingWithoutStopWhileFloodedEndsCleanly) {
    first.Send("flood send target 3000");
    ASSERT_TRUE(first.WaitForLine("FLOODING"));
    ASSERT_TRUE(target.WaitForPrefix("MSG")) << target.Transcript();
    ASSERT_EQ(target.Command("exit"), "BYE") << target.Transcript();
    EXPECT_EQ(target.process().Wait(scenario::kWait), 0);
    EXPECT_TRUE(first.WaitForPrefix("OK flood")) << first.Transcript();
}

}  // namespace

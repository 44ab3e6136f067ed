// The router program's role in the test's process, with the desktop client's
// end of the channel and a suite participant in helper processes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "processcom/tests/core_test_util.h"
#include "program_fixture.h"
#include "router/brannock_role.h"
#include "router/cecp_manager.h"

namespace {

using namespace programtest;

// The channel opens before the program serves: a text the desktop client
// writes in between used to be broadcast by a router server that had not
// started, to nobody, with no line. It is kept and goes out once the program
// serves, to the participants of the router before it as they come back.
TEST(Role, ATextReadBeforeTheProgramServesGoesOutOnceItDoes) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    // A participant of a router before this one: set up now, registering once
    // this program serves. Registration times are whole seconds.
    Participant suite;
    ASSERT_TRUE(suite.Ok("init suite 1048576"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    coretest::TestPoints points;
    bool written = false;
    points.At("role.channel-open",
              [&] { written = desktop.Write("1111 44332211 0 11 0 5 early"); });
    CECPManager manager;
    BrannockRole role(manager);
    ASSERT_TRUE(role.begin());
    EXPECT_TRUE(written);
    EXPECT_EQ(role.state(), BrannockRole::State::kServing);

    // The text may come before the answer to the registration does.
    suite.Do("register");
    EXPECT_TRUE(suite.Expect("MSG qmrplateform 3 28 1 0 1111 44332211 0 11 0 5 early"));
}

// The probe found no router, and another started before this program's own
// router server did (a participant elected while this program was away, say):
// the program stands by as the desktop client's CECP client instead of ending.
TEST(Role, AStartThatFindsAnotherRouterServingAfterAllStandsByInsteadOfEnding) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    LogLines log;
    Participant agent;
    coretest::TestPoints points;
    bool agentServes = false;
    points.At("role.channel-open", [&] {
        agent.Do("router");
        agentServes = agent.Expect("READY").has_value();
    });
    CECPManager manager;
    BrannockRole role(manager);
    ASSERT_TRUE(role.begin());
    ASSERT_TRUE(agentServes);
    EXPECT_EQ(role.state(), BrannockRole::State::kStandingBy);
    EXPECT_EQ(log.Matching("   initNewServer error.").size(), 1u);
    EXPECT_EQ(log.Matching("The Brannock instance is running").size(), 1u);
    EXPECT_EQ(log.Matching("The AgentServer is online ,current platform only start cecp client")
                  .size(),
              1u);
    // The desktop client's texts wait for the forwarding participant meanwhile.
    EXPECT_TRUE(desktop.Write("1111 44332211 0 11 0 4 wait"));
}

}  // namespace

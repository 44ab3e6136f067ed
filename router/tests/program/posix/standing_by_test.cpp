// The router program beside other routers: it stands by as the CECP client
// while another router serves, and the desktop client's texts reach the
// participants all the same; it comes back as the router when a participant's
// message stopped its service and no other router takes its place; and a start
// that finds another router serving after all does not end it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "router/tests/program/posix/router_program.h"

namespace {

using namespace programtest;

const std::string kStoodBy = "platform start cecp client success\n";
const std::string kForwarding =
    "BrannockRole::joinAsForwarder texts reach the participants through";
const std::string kServerStarted = "   initNewServer success.\n";
const std::string kTookOver = "The AgentServerOnline outline ,will start new server \n";

TEST(StandingBy, TextsFromTheDesktopClientReachTheParticipantsOfTheOtherRouter) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    Participant agent;
    agent.Do("router");
    ASSERT_TRUE(agent.Expect("READY"));
    Participant suite;
    ASSERT_TRUE(suite.Ok("client suite 1048576"));

    RouterProgram program(NewDirectory("forwarding"));
    ASSERT_TRUE(program.log().WaitFor(kStoodBy)) << program.log().Text();
    // A text that comes before the program can reach anybody waits for it.
    ASSERT_TRUE(desktop.Write("1111 44332211 0 11 0 5 early"));
    ASSERT_TRUE(program.log().WaitFor(kForwarding)) << program.log().Text();
    ASSERT_TRUE(desktop.Write("1111 44332211 1 11 0 5 later"));
    EXPECT_TRUE(suite.Expect("MSG qmrplateform 3 28 1 0 1111 44332211 0 11 0 5 early"));
    EXPECT_TRUE(suite.Expect("MSG qmrplateform 3 28 1 0 1111 44332211 1 11 0 5 later"));
    EXPECT_FALSE(program.log().Contains("initNewServer"));
}

TEST(StandingBy, ARouterStoppedByAParticipantComesBackWhenNoOtherServes) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    RouterProgram program(NewDirectory("router-online"));
    ASSERT_TRUE(program.log().WaitFor(kServerStarted)) << program.log().Text();
    Participant announcer;
    ASSERT_TRUE(announcer.Ok("client announcer 1048576"));
    ASSERT_TRUE(announcer.Ok("router-online"));
    ASSERT_TRUE(program.log().WaitFor("The router will online ,i should exit the route service\n"));
    ASSERT_TRUE(program.log().WaitFor(kTookOver)) << program.log().Text();

    // Routing works again: a participant that starts now registers, lists and
    // is routed to, and the first one reaches the desktop client.
    Participant late;
    ASSERT_TRUE(late.Ok("client late 1048576"));
    ASSERT_TRUE(announcer.Ok("register"));
    announcer.Do("list");
    ASSERT_TRUE(announcer.Expect("LIST"));
    ASSERT_TRUE(announcer.Ok("route late back-again"));
    EXPECT_TRUE(late.Expect("MSG announcer 3 10 1 0 back-again"));
    ASSERT_TRUE(announcer.Ok("tocecp restart_client"));
    EXPECT_EQ(desktop.NextText(), "1111 11223344 0 20 65535 14 restart_client");
}

TEST(StandingBy, AParticipantThatStopsReadingHoldsUpNeitherTheDesktopClientNorTheOthers) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    Participant agent;
    agent.Do("router");
    ASSERT_TRUE(agent.Expect("READY"));
    Participant stuck;
    ASSERT_TRUE(stuck.Ok("client stuck 1048576"));
    ASSERT_TRUE(stuck.Ok("hang"));
    Participant suite;
    ASSERT_TRUE(suite.Ok("client suite 1048576"));
    ASSERT_TRUE(suite.Ok("quiet"));
    ASSERT_TRUE(suite.Ok("tally"));

    RouterProgram program(NewDirectory("stuck-while-standing-by"));
    ASSERT_TRUE(program.log().WaitFor(kForwarding)) << program.log().Text();
    // The stuck participant's callback holds its first text for ever, and its
    // mailbox fills with the next. Each text forwarded from the channel's
    // reader thread used to wait for that mailbox, and the desktop client's
    // next write with it: a quarter of a second a text, fifty seconds for
    // these. Now nobody waits for it.
    constexpr int kTexts = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTexts; ++i) {
        const std::string payload = "desk:" + std::to_string(i);
        ASSERT_TRUE(desktop.Write("1111 44332211 " + std::to_string(i) + " 11 0 " +
                                  std::to_string(payload.size()) + " " + payload));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Everybody else gets every text; what the stuck one misses is dropped with
    // a line that names it and counts them.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string tally;
    while (std::chrono::steady_clock::now() < deadline) {
        suite.Do("tallied");
        tally = suite.Expect("TALLY").value_or("");
        if (tally.find("desk=" + std::to_string(kTexts) + "/0/") != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(tally.find("desk=" + std::to_string(kTexts) + "/0/0-" + std::to_string(kTexts - 1)),
              std::string::npos)
        << tally;
    EXPECT_TRUE(program.log().WaitFor("stuck has taken nothing for", 60s)) << program.log().Text();
}

TEST(StandingBy, AProbeWhoseNameWasTakenStillFindsTheOtherRouterAndTheProgramStandsBy) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    Participant agent;
    agent.Do("router");
    ASSERT_TRUE(agent.Expect("READY"));
    // Every name a probe named after the second alone could take is taken: a
    // probe that failed for its name would say that no router serves, and the
    // program would try to start one beside the one that serves.
    std::vector<platform::UniqueHandle> taken;
    const long long now = static_cast<long long>(std::time(nullptr));
    for (long long t = now - 1; t < now + 60; ++t) {
        const std::string name = "client_" + std::to_string(t) + "_CacheName";
        taken.emplace_back(platform::CreateFileMapping(name.c_str(), 4096));
    }

    RouterProgram program(NewDirectory("lost-the-race"));
    ASSERT_TRUE(program.log().WaitFor(kStoodBy)) << program.log().Text();
    EXPECT_TRUE(program.log().Contains(
        "The AgentServer is online ,current platform only start cecp client \n"));
    EXPECT_FALSE(program.log().Contains("initNewServer"));
    taken.clear();
    Participant suite;
    ASSERT_TRUE(suite.Ok("client suite 1048576"));

    agent.process().Kill(SIGKILL);
    ASSERT_EQ(agent.process().Wait(30s), 128 + SIGKILL);
    ASSERT_TRUE(program.log().WaitFor(kTookOver)) << program.log().Text();
    ASSERT_TRUE(suite.Ok("tocecp restart_client", 30s));
    EXPECT_EQ(desktop.NextText(), "1111 11223344 0 20 65535 14 restart_client");
}

}  // namespace

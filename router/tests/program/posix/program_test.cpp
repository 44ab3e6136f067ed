// The router program as a process: start-up, single instance, the end with its
// parent, client-only mode and the takeover of the router role.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "router/tests/program/posix/router_program.h"

namespace {

using namespace programtest;

const std::string kCompileLine = "Brannock compile time : ";
const std::string kInstanceRunning = "The Brannock instance is running \n";
const std::string kServerStarted = "   initNewServer success.\n";
const std::string kWatchEnded = "MonitorCECPServerThread  the cecp server close ,must be close \n";

TEST(Program, StartsAsRouterAndCecpClientBesideTheDesktopClient) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    RouterProgram program(NewDirectory("run"));
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(program.log().WaitFor("get the parent process id " +
                                      std::to_string(program.parent()) + " \n"));
    std::string log = program.log().Text();
    EXPECT_EQ(log.rfind(kCompileLine, 0), 0u) << log;
    EXPECT_NE(
        log.find("   initNewServer init begin.\nserver startServer success \n" + kServerStarted),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("The AgentServer is online"), std::string::npos) << log;

    Participant suite;
    ASSERT_TRUE(suite.Ok("client suite 1048576"));
    ASSERT_TRUE(suite.Ok("tocecp TYPE_NAVIGATION home"));
    EXPECT_EQ(desktop.NextText(), "1111 11223344 0 11 65535 4 home");
    ASSERT_TRUE(desktop.Write("1111 44332211 0 11 0 2 ok"));
    EXPECT_TRUE(suite.Expect("MSG qmrplateform 3 25 1 0 1111 44332211 0 11 0 2 ok"));
}

TEST(Program, ASecondInstanceSaysSoAndEndsAtOnceWithZero) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    RouterProgram first(NewDirectory("first"));
    ASSERT_TRUE(first.log().WaitFor(kServerStarted));

    std::string secondDirectory = NewDirectory("second");
    RouterProgram second(secondDirectory);
    EXPECT_EQ(second.Exit(10s), 0);
    std::string log = second.log().Text();
    EXPECT_EQ(log.rfind(kCompileLine, 0), 0u) << log;
    EXPECT_TRUE(log.ends_with(kInstanceRunning)) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(Program, WithoutTheDesktopClientItEndsWithZero) {
    RouterProgram program(NewDirectory("alone"));
    EXPECT_EQ(program.Exit(60s), 0);
    const LogFile& log = program.log();
    EXPECT_EQ(log.Count("SemShareMemoryService::startServer fail "), 5) << log.Text();
    EXPECT_TRUE(log.Text().ends_with(
        "CECPSession::init the CECP server donnt run ,please run DomoraLogin.exe first \n"
        "Please try to close all old version  Domora.exe \n"))
        << log.Text();
}

TEST(Program, KillingItsParentEndsItWithExitCodeOne) {
    AdoptOrphans();
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    RouterProgram program(NewDirectory("orphan"));
    ASSERT_TRUE(program.log().WaitFor("get the parent process id " +
                                      std::to_string(program.parent()) + " \n"));
    program.parentProcess().Kill(SIGKILL);
    EXPECT_EQ(WaitForAdopted(program.pid(), 10s), 1);
    EXPECT_TRUE(program.log().Text().ends_with(kWatchEnded)) << program.log().Text();
}

TEST(Program, WithAnUnknownParentAndNoDesktopClientItEndsAtOnceWithOne) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    RouterProgram program(NewDirectory("unknown"), {"--unknown-parent"});
    if (program.noNamespace()) GTEST_SKIP() << "no user and pid namespaces on this system";
    EXPECT_EQ(program.Exit(30s), 1);
    EXPECT_TRUE(
        program.log().Text().ends_with("cannt get the parent process id \xA3\xAC"
                                       "will try to get DomoraLogin.exe PID \n"
                                       " get the DomoraLogin.exe process id  0 \n" +
                                       kWatchEnded))
        << program.log().Text();
}

// The desktop client's program file here has the upper-case name: the search
// ignores the case of ASCII letters.
TEST(Program, WithAnUnknownParentItWatchesTheDesktopClient) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    std::string standIn = NewDirectory("desktop-client") + "/DOMORALOGIN.EXE";
    std::filesystem::copy_file(testsupport::HelperPath("image_stand_in"), standIn);
    RouterProgram program(NewDirectory("watching"),
                          {"--unknown-parent", "--desktop-client", standIn});
    if (program.noNamespace()) GTEST_SKIP() << "no user and pid namespaces on this system";
    ASSERT_TRUE(program.log().WaitFor(" get the DomoraLogin.exe process id  "));
    EXPECT_FALSE(program.log().Contains(" get the DomoraLogin.exe process id  0 \n"));
    ASSERT_TRUE(program.log().WaitFor(kServerStarted));
    EXPECT_FALSE(program.log().Contains(kWatchEnded));

    ASSERT_EQ(kill(program.desktopClient(), SIGKILL), 0);
    EXPECT_EQ(program.Exit(10s), 1);
    EXPECT_TRUE(program.log().Text().ends_with(kWatchEnded)) << program.log().Text();
}

TEST(Program, WhileAnotherRouterServesItIsOnlyTheCecpClientAndTakesOverWhenThatGoes) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    Participant agent;
    agent.Do("router");
    ASSERT_TRUE(agent.Expect("READY"));

    RouterProgram program(NewDirectory("client-only"));
    ASSERT_TRUE(program.log().WaitFor("platform start cecp client success\n"))
        << program.log().Text();
    EXPECT_TRUE(program.log().Contains(
        "The AgentServer is online ,current platform only start cecp client \n"));
    EXPECT_FALSE(program.log().Contains("initNewServer"));

    Participant suite;
    ASSERT_TRUE(suite.Ok("client suite 1048576"));
    agent.process().Kill(SIGKILL);
    ASSERT_EQ(agent.process().Wait(30s), 128 + SIGKILL);
    auto gone = Clock::now();
    ASSERT_TRUE(program.log().WaitFor("The AgentServerOnline outline ,will start new server \n"));
    // One pause of 2000 ms and a probe of about a second, with room for a busy
    // machine.
    EXPECT_LT(Clock::now() - gone, 8s);
    EXPECT_TRUE(program.log().Contains(kServerStarted));

    // The participant reaches the desktop client through the new router.
    ASSERT_TRUE(suite.Ok("tocecp restart_client"));
    EXPECT_EQ(desktop.NextText(), "1111 11223344 0 20 65535 14 restart_client");
}

}  // namespace

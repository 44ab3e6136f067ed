// The router program as a process: start-up, single instance, the end with its
// parent, client-only mode and the takeover of the router role.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "router/tests/program/posix/router_program.h"

namespace {

using namespace programtest;

const std::string kCompileLine = "Brannock compile time : ";
const std::string kInstanceRunning = "The Brannock instance is running \n";
const std::string kServerStarted = "   initNewServer success.\n";
const std::string kWatchEnded = "MonitorCECPServerThread  the cecp server close ,must be close \n";

// Options that run the program with the system refusing what `settings` name
// (see posix/preload/refused_starts.cpp); what it did is reported to `report`.
std::vector<std::string> Refusing(const std::string& report, std::vector<std::string> settings) {
    std::vector<std::string> options{"--env", std::string("LD_PRELOAD=") + REFUSED_STARTS_LIBRARY,
                                     "--env", "REFUSED_STARTS_REPORT=" + report};
    for (std::string& setting : settings) {
        options.push_back("--env");
        options.push_back(std::move(setting));
    }
    return options;
}

// Kills the parent of a program that runs on and returns the program's exit
// code, collected here as its adopter; nullopt when it has not ended in time.
std::optional<int> ExitOnceOrphaned(RouterProgram& program, std::chrono::milliseconds timeout) {
    program.parentProcess().Kill(SIGKILL);
    return WaitForAdopted(program.pid(), timeout);
}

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

// What became of the program after a refusal: its exit code once it has ended
// by itself, or `watching` once its parent watch runs; neither when nothing of
// the two has come within `timeout`.
struct Outcome {
    std::optional<int> exitCode;
    bool watching = false;
};

Outcome EndedOrWatching(RouterProgram& program, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (program.log().Contains("get the parent process id ")) return {std::nullopt, true};
        if (auto line = program.parentProcess().ReadLine(20ms)) {
            if (StartsWith(*line, "EXIT ")) return {std::stoi(line->substr(5)), false};
            ADD_FAILURE() << "the router program wrote: " << *line;
        }
    }
    return {};
}

// A thread that the system refuses to start, at any point of the start-up, ends
// the program or leaves it with its parent watch running: it never stays behind
// its parent. The test asks no more than that it ends: how each step of the
// start-up takes the refusal is that step's own matter. A watch that cannot start
// says so and ends the program at once.
TEST(Program, NoThreadThatCannotStartLetsItOutliveItsParent) {
    AdoptOrphans();
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    // How many threads the start-up sets going, up to its parent watch.
    int starts = 0;
    {
        std::string directory = NewDirectory("counted");
        RouterProgram program(directory, Refusing(directory + "/starts", {}));
        ASSERT_TRUE(program.log().WaitFor("get the parent process id "));
        starts = LogFile(directory, "starts").Count("thread ");
        ASSERT_EQ(ExitOnceOrphaned(program, 30s), 1);
    }
    ASSERT_GT(starts, 0);
    int watchesRefused = 0;
    for (int n = 1; n <= starts; ++n) {
        SCOPED_TRACE("thread start " + std::to_string(n) + " of " + std::to_string(starts) +
                     " refused");
        std::string directory = NewDirectory("refused-" + std::to_string(n));
        RouterProgram program(directory, Refusing(directory + "/starts",
                                                  {"REFUSED_STARTS_THREAD=" + std::to_string(n)}));
        ASSERT_TRUE(LogFile(directory, "starts").WaitFor("refused thread " + std::to_string(n)));
        const Outcome outcome = EndedOrWatching(program, 60s);
        if (outcome.watching) {
            EXPECT_EQ(ExitOnceOrphaned(program, 30s), 1) << program.log().Text();
            continue;
        }
        if (!outcome.exitCode) {
            kill(program.pid(), SIGKILL);
            FAIL() << "it runs on without its parent watch:\n" << program.log().Text();
        }
        // A thread the system refuses is a start that fails, said in the log,
        // never a crash.
        EXPECT_TRUE(*outcome.exitCode == 0 || *outcome.exitCode == 1)
            << "exit " << *outcome.exitCode << ":\n"
            << program.log().Text();
        const std::string log = program.log().Text();
        if (log.find("MonitorCECPServerThread cannt start") == std::string::npos) continue;
        ++watchesRefused;
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_TRUE(
            log.ends_with("MonitorCECPServerThread cannt start ,Resource temporarily "
                          "unavailable ,must be close \n"))
            << log;
    }
    EXPECT_EQ(watchesRefused, 1);
}

// The parent that cannot be opened for a wait for any other reason than its end
// cannot be watched: the program says why and ends.
TEST(Program, AParentThatCannotBeOpenedForAWaitIsSaidAndEndsItWithOne) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    std::string directory = NewDirectory("unopened");
    RouterProgram program(
        directory,
        Refusing(directory + "/starts", {"REFUSED_STARTS_PARENT_OPEN=" + std::to_string(EMFILE)}));
    EXPECT_EQ(program.Exit(30s), 1);
    const std::string parent = std::to_string(program.parent());
    EXPECT_TRUE(program.log().Text().ends_with("get the parent process id " + parent + " \n" +
                                               "MonitorCECPServerThread cannt open the process " +
                                               parent + " for a wait ,error 8 \n" + kWatchEnded))
        << program.log().Text();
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

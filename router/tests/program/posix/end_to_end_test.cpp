// The whole system as it runs: the desktop client's Node host loads Tamsel, opens
// the channel's server end and starts the router program as its child; suite
// participants send the router their requests for the desktop client, and the
// desktop client answers all of them at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "router/tests/program/posix/router_program.h"

namespace {

using namespace programtest;

#ifdef TAMSEL_ADDON

// The desktop client's host (scripts/desktop_host.js) under Node.
class DesktopClient {
  public:
    explicit DesktopClient(const std::string& directory)
        : child_("/usr/bin/env", Args(directory)) {}

    // The next line of the host's own that begins with `prefix`; the addon's own
    // lines are passed over.
    std::optional<std::string> Expect(const std::string& prefix) {
        return ReadUntil(
            child_, 60s, [&](const std::string& l) { return StartsWith(l, prefix); },
            [](const std::string&) {});
    }
    void Do(const std::string& command) { child_.WriteLine(command); }
    testsupport::ChildProcess& process() { return child_; }

  private:
    static std::vector<std::string> Args(const std::string& directory) {
        std::vector<std::string> args;
        if (std::string(NODE_PRELOAD).size() > 0) args.push_back("LD_PRELOAD=" NODE_PRELOAD);
        args.insert(args.end(),
                    {NODE_PROGRAM, DESKTOP_HOST_SCRIPT, TAMSEL_ADDON, BRANNOCK_PROGRAM, directory});
        return args;
    }
    testsupport::ChildProcess child_;
};

// Sends until the router's mailbox takes the message: it holds one message at a
// time and refuses the next until the router has read it.
bool SendToRouter(Participant& participant, const std::string& text) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        participant.Do("tocecp " + text);
        auto answer = ReadUntil(
            participant.process(), 60s,
            [](const std::string& l) { return l == "OK tocecp" || l == "FAIL tocecp"; },
            [](const std::string&) {});
        if (!answer) return false;
        if (*answer == "OK tocecp") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(EndToEnd, RequestsReachTheDesktopClientAndItsAnswerReachesEveryParticipant) {
    std::string directory = NewDirectory("system");
    DesktopClient desktop(directory);
    ASSERT_TRUE(desktop.Expect("js  : started brannock"));
    LogFile log(directory);
    ASSERT_TRUE(log.WaitFor("   initNewServer success.\n")) << log.Text();

    std::vector<std::unique_ptr<Participant>> suite;
    for (const char* id : {"editor", "viewer", "sync"}) {
        suite.push_back(std::make_unique<Participant>());
        ASSERT_TRUE(suite.back()->Ok(std::string("client ") + id + " 1048576"));
    }

    // Each participant sends its share at the same time as the others: the
    // router numbers the requests in the order they reach it.
    const std::vector<std::string> requests = {
        "TYPE_NAVIGATION x", "HTTP_POST y",   "HTTP_POST TYPE_NAVIGATION z",
        "restart_client",    "OpenPlugin:zz", "plain words"};
    std::vector<std::thread> senders;
    for (size_t p = 0; p < suite.size(); ++p) {
        senders.emplace_back([&, p] {
            for (size_t r = p; r < requests.size(); r += suite.size()) {
                EXPECT_TRUE(SendToRouter(*suite[p], requests[r])) << requests[r];
            }
        });
    }
    for (auto& sender : senders) sender.join();

    // "1111 11223344 <seq> <type> 65535 <len> <data>"
    const std::regex request(R"(js  <- brannock: 1111 11223344 (\d+) (\d+) 65535 (\d+) (.*))");
    std::multiset<std::pair<int, std::string>> received;
    std::set<int> numbers;
    for (size_t i = 0; i < requests.size(); ++i) {
        auto line = desktop.Expect("js  <- brannock: ");
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, request)) << *line;
        EXPECT_EQ(std::stoul(m[3]), m[4].str().size()) << *line;
        numbers.insert(std::stoi(m[1]));
        received.insert({std::stoi(m[2]), m[4]});
    }
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(received, (std::multiset<std::pair<int, std::string>>{{11, "x"},
                                                                    {10, "y"},
                                                                    {11, "z"},
                                                                    {20, "restart_client"},
                                                                    {204, "zz"},
                                                                    {0, "plain words"}}));

    // The desktop client's answer goes to every participant, and not back to it.
    const std::string answer = "1111 44332211 3 20 0 4 done";
    desktop.Do("write " + answer);
    ASSERT_EQ(desktop.Expect("js  -> brannock: "), "js  -> brannock: " + answer + "  (written)");
    for (auto& participant : suite) {
        EXPECT_TRUE(participant->Expect("MSG qmrplateform 3 27 1 0 " + answer));
    }
    ASSERT_TRUE(SendToRouter(*suite[0], "after the answer"));
    auto next = desktop.Expect("js  <- brannock: ");
    EXPECT_EQ(next, "js  <- brannock: 1111 11223344 6 0 65535 16 after the answer");

    // The router program ends with its host.
    pid_t brannock = -1;
    {
        std::string text = log.Text();
        std::smatch m;
        std::regex pid(R"(startShareMemoryClient   \.\.\.curPID (\d+) )");
        ASSERT_TRUE(std::regex_search(text, m, pid));
        brannock = std::stoi(m[1]);
    }
    AdoptOrphans();
    desktop.process().Kill(SIGKILL);
    EXPECT_EQ(WaitForAdopted(brannock, 10s), 1);
    EXPECT_TRUE(
        log.Text().ends_with("MonitorCECPServerThread  the cecp server close ,must be close \n"));
}

#else

TEST(EndToEnd, RequestsReachTheDesktopClientAndItsAnswerReachesEveryParticipant) {
    GTEST_SKIP() << "built without the addon";
}

#endif

}  // namespace

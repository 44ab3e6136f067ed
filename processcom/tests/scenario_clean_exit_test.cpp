// Nothing of a participant outlives it: after a router and its clients have
// exchanged messages of every kind and ended normally, the object namespace is
// empty; a client that leaves while the others stay takes all its objects along.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/mutex.h"
#include "processcom/cache_block.h"
#include "processcom/records.h"
#include "processcom/tests/helpers/scenario_driver.h"
#include "tests/support/isolated_namespace.h"

namespace {

using scenario::Log;
using scenario::Participant;

// The objects of the mailbox whose notify event, mapping and lock event have
// these names that still open.
void OpenableMailboxObjects(const std::string& notify, const std::string& cache,
                            const std::string& lock, std::vector<std::string>* names) {
    auto probe = [&](const std::string& name, platform::Handle (*open)(const char*)) {
        if (platform::UniqueHandle(open(name.c_str()))) names->push_back(name);
    };
    probe(notify, platform::OpenEvent);
    probe(cache, platform::OpenFileMapping);
    probe(lock, platform::OpenEvent);
    probe(lock + processCom::kLockHolderSuffix, platform::OpenMutex);
    probe(lock + processCom::kReaderSuffix, platform::OpenMutex);
}

// The objects left in the object namespace, by name. On POSIX every file of the
// test's namespace directory; where the namespace is no directory (on Windows
// the system's own, with a name prefix, and nothing to list) those of the
// scenario's participants that still open.
std::vector<std::string> Objects() {
    std::vector<std::string> names;
    const std::string directory = testsupport::IsolatedNamespace();
    if (std::filesystem::is_directory(directory)) {
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    OpenableMailboxObjects(processCom::kRouterNotifyEvent, processCom::kRouterCacheName,
                           processCom::kRouterCacheLockName, &names);
    for (const std::string id : {"alpha", "bravo", "charlie"}) {
        OpenableMailboxObjects(id + processCom::kNotifyEventSuffix,
                               id + processCom::kCacheNameSuffix,
                               id + processCom::kCacheLockNameSuffix, &names);
    }
    return names;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
}

class ScenarioCleanExit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
        for (auto* c : clients()) c->Send("client " + c->name() + " 65536");
        for (auto* c : clients()) ASSERT_TRUE(c->WaitForLine("OK client")) << c->Transcript();
        for (auto* c : clients()) ASSERT_EQ(c->List().size(), 3u) << c->Transcript();
        // Every kind of message, so that every kind of object is opened and kept.
        ASSERT_TRUE(alpha.Ok("send bravo direct"));
        ASSERT_TRUE(alpha.Ok("route charlie routed"));
        ASSERT_TRUE(bravo.Ok("broadcast to all"));
        ASSERT_TRUE(charlie.Ok("tocecp to the router"));
        ASSERT_TRUE(router.Ok("server-send alpha from the router"));
        ASSERT_TRUE(charlie.WaitForLine("MSG alpha 3 6 1 0 routed")) << charlie.Transcript();
        ASSERT_TRUE(alpha.WaitForLine("MSG qmrplateform 3 15 1 0 from the router"));
        ASSERT_TRUE(router.WaitForLine("ROUTER-MSG charlie 3 13 1 0 to the router"));
    }

    std::vector<Participant*> clients() { return {&alpha, &bravo, &charlie}; }

    static void ExitNormally(Participant& p) {
        ASSERT_EQ(p.Command("exit"), "BYE") << p.Transcript();
        ASSERT_EQ(p.process().Wait(scenario::kWait), 0) << p.Transcript();
    }

    Participant router{"router"};
    Participant alpha{"alpha"};
    Participant bravo{"bravo"};
    Participant charlie{"charlie"};
};

// The handles a process kept of other mailboxes (lock events, holder mutexes,
// the router's wake-up event) were never closed: 33 files stayed behind after a
// router and 16 clients had all ended normally.
TEST_F(ScenarioCleanExit, NothingIsLeftInTheNamespaceOnceAllHaveEnded) {
    for (auto* c : clients()) ASSERT_NO_FATAL_FAILURE(ExitNormally(*c));
    ASSERT_NO_FATAL_FAILURE(ExitNormally(router));
    EXPECT_TRUE(Objects().empty()) << Joined(Objects());
}

TEST_F(ScenarioCleanExit, ALeavingClientTakesItsObjectsAlongWhileTheOthersStay) {
    ASSERT_NO_FATAL_FAILURE(ExitNormally(charlie));
    ASSERT_TRUE(router.WaitForLine(Log("server client [charlie]  unalive \n")))
        << router.Transcript();
    for (auto* c : {&alpha, &bravo}) {
        ASSERT_TRUE(c->WaitForLine(
            Log("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: charlie\n")))
            << c->Transcript();
    }
    // The departure is announced after the router has dropped what it kept.
    for (const auto& name : Objects()) EXPECT_EQ(name.find("charlie"), std::string::npos) << name;
    ASSERT_TRUE(alpha.Ok("route bravo still here"));
    EXPECT_TRUE(bravo.WaitForLine("MSG alpha 3 10 1 0 still here")) << bravo.Transcript();
}

// Bravo's broadcast left it a way into charlie's mailbox, kept for the next
// message; charlie killed, that way must not keep its objects in existence.
TEST_F(ScenarioCleanExit, AKilledClientsObjectsGoThoughOthersKeptTheirWayIntoItsMailbox) {
    charlie.process().Kill(9);
    ASSERT_TRUE(charlie.process().Wait(scenario::kWait).has_value());
    const auto deadline = scenario::Clock::now() + scenario::kWait;
    auto charliesObjects = [] {
        std::vector<std::string> left;
        for (const auto& name : Objects()) {
            if (name.find("charlie") != std::string::npos) left.push_back(name);
        }
        return left;
    };
    while (!charliesObjects().empty() && scenario::Clock::now() < deadline) {
        std::this_thread::sleep_for(scenario::Millis(20));
    }
    EXPECT_TRUE(charliesObjects().empty()) << Joined(charliesObjects());
    ASSERT_TRUE(bravo.Ok("broadcast after the kill"));
    EXPECT_TRUE(alpha.WaitForLine("MSG bravo 3 14 1 0 after the kill")) << alpha.Transcript();
}

}  // namespace

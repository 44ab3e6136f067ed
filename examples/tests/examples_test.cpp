// The examples run as a user runs them: a router and two participants, each a
// process of its own, in the test's own object namespace. EXAMPLES_BIN_DIR names
// the folder the programs were built in: by the project, or against the
// installed package.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

constexpr auto kLimit = 60s;

std::string Program(const std::string& name) {
    const char* dir = std::getenv("EXAMPLES_BIN_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + testsupport::ExecutableName(name);
}

TEST(Examples, TwoParticipantsGreetEachOtherAndTheRouter) {
    const std::string work = testsupport::TempDirectory();
    ChildProcess router(Program("example_router"), {}, work);
    ASSERT_TRUE(router.WaitForLine("router ready", kLimit));

    ChildProcess alice(Program("example_client"), {"alice", "bob"}, work);
    ChildProcess bob(Program("example_client"), {"bob", "alice"}, work);
    EXPECT_TRUE(alice.WaitForLine("alice got bob: hello from bob", kLimit));
    EXPECT_TRUE(bob.WaitForLine("bob got alice: hello from alice", kLimit));
    EXPECT_EQ(alice.Wait(kLimit), 0);
    EXPECT_EQ(bob.Wait(kLimit), 0);

    std::set<std::string> expected{"router got from alice: alice is here",
                                   "router got from bob: bob is here"};
    while (!expected.empty()) {
        const std::optional<std::string> line = router.ReadLine(kLimit);
        if (!line) break;
        expected.erase(*line);
    }
    EXPECT_TRUE(expected.empty()) << "the router's callback missed " << *expected.begin();
    router.CloseStdin();
    EXPECT_EQ(router.Wait(kLimit), 0);

    // The router logs to a file named after its program; the participants gave
    // their lines to a receiver, and wrote no file.
    const std::string routerLog = testsupport::ExecutableName("example_router") + ".log";
    const std::string clientLog = testsupport::ExecutableName("example_client") + ".log";
    EXPECT_TRUE(fs::exists(fs::path(work) / routerLog));
    EXPECT_FALSE(fs::exists(fs::path(work) / clientLog));
}

}  // namespace

// The lookup by image name where the system shows a process only by its command
// name, which it cuts to 15 characters: the program file of another user's
// process. Here such a process is one that made itself non-dumpable, looked up
// from a helper that holds no privilege over it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"

namespace {

using namespace std::chrono_literals;

// The stand-in running from a file of the given name, with `startedAs` as the
// program name of its command line (empty: the file's path, as usual).
struct Hidden {
    Hidden(const std::string& folder, const std::string& fileName, const std::string& startedAs)
        : child(Copy(folder, fileName), startedAs.empty()
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{"--as", startedAs}) {
        pid = child.ReadLine(60s).value_or("0");
    }
    static std::string Copy(const std::string& folder, const std::string& fileName) {
        std::string dir = testsupport::TempDirectory() + "/" + folder;
        std::filesystem::create_directories(dir);
        std::string target = dir + "/" + fileName;
        std::filesystem::copy_file(testsupport::HelperPath("unreadable_stand_in"), target);
        return target;
    }
    testsupport::ChildProcess child;
    std::string pid;
};

TEST(ProcessLookup, ANameTheSystemMayHaveCutMatchesOnlyWhereItsWholeNameIsKnown) {
    testsupport::ChildProcess lookup(testsupport::HelperPath("unprivileged_lookup"), {});
    const std::string ready = lookup.ReadLine(60s).value_or("");
    if (ready.rfind("NO-NAMESPACE", 0) == 0) GTEST_SKIP() << "no user namespaces: " << ready;
    ASSERT_EQ(ready, "READY");

    // Exactly as long as a command name can be, as "DomoraLogin.exe" is, and
    // named after this test process so that no other process has it.
    std::string wanted = "Cut" + std::to_string(platform::GetCurrentProcessId());
    wanted += std::string(11 - wanted.size(), 'x') + ".exe";
    ASSERT_EQ(wanted.size(), 15u);
    const std::string shorter = wanted.substr(0, 14);
    struct Case {
        const char* what;
        std::string fileName;
        std::string startedAs;
        std::string query;
        bool found;
    } cases[] = {
        {"a longer name, shown whole by its command line", wanted + ".old", "", wanted, false},
        {"a longer name, which its command line does not show", wanted + ".old", "stand-in", wanted,
         false},
        {"the whole name found from its command line", wanted + ".old", "", wanted + ".old", true},
        {"the name itself, confirmed by its command line", wanted, "", wanted, true},
        {"the name itself, which nothing confirms", wanted, "stand-in", wanted, false},
        {"a shorter name, which the system never cuts", shorter, "stand-in", shorter, true},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hidden process(std::to_string(++folder), c.fileName, c.startedAs);
        ASSERT_NE(process.pid, "0");
        lookup.WriteLine("exe " + process.pid);
        if (lookup.ReadLine(60s) != "unreadable") {
            GTEST_SKIP() << "this system shows the program files of non-dumpable processes";
        }
        lookup.WriteLine("find " + c.query);
        EXPECT_EQ(lookup.ReadLine(60s), c.found ? process.pid : "0");
    }
}

}  // namespace

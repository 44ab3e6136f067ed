// The router's view of the processes around it: its parent, and a process found
// by the image name of its program.
#include "router/process_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"
#include "tests/support/own_process.h"
#include "tests/support/process_list.h"

namespace {

using namespace std::chrono_literals;

// The stand-in program running under the given file name.
struct Named {
    explicit Named(const std::string& fileName, const std::string& folder = "")
        : path(Copy(fileName, folder)), child(path, {}) {
        pid = static_cast<std::uint32_t>(std::stoul(child.ReadLine(60s).value_or("0")));
    }
    static std::string Copy(const std::string& fileName, const std::string& folder) {
        std::string dir = testsupport::TempDirectory() + "/" + folder;
        std::filesystem::create_directories(dir);
        std::string target = dir + "/" + fileName;
        std::filesystem::copy_file(testsupport::HelperPath("image_stand_in"), target,
                                   std::filesystem::copy_options::overwrite_existing);
        return target;
    }
    // Must stay declared before `child`, which is started from it in the initializer list.
    std::string path;
    testsupport::ChildProcess child;
    std::uint32_t pid = 0;
};

// The test's own pid keeps names apart between concurrent runs: stem "Child" and pid 4321 give
// "Child4321.exe".
std::string Unique(const std::string& stem) {
    return stem + std::to_string(platform::GetCurrentProcessId()) + ".exe";
}

TEST(ProcessLookup, TheParentIsTheCreatorAndAnUnknownProcessHasNone) {
    // Where the system names no parent, neither does the lookup.
    const std::uint32_t parent = testsupport::OwnParentProcessId();
    // An own parent id of 0 means the system names none, and the lookup then gives -1.
    EXPECT_EQ(getParentProcessId(platform::GetCurrentProcessId()),
              parent == 0 ? -1 : static_cast<std::int64_t>(parent));
    Named child(Unique("Child"));
    EXPECT_EQ(getParentProcessId(child.pid), platform::GetCurrentProcessId());
    // A pid this large is not expected to belong to any running process.
    EXPECT_EQ(getParentProcessId(0x7fffffff), -1);
}

TEST(ProcessLookup, ImageNamesCompareWholeIgnoringTheCaseOfAsciiLetters) {
    const std::string name = Unique("DomoraLoginStandIn");
    Named child(name);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string query;
        bool found;
    };
    // Only the exact name, in any ASCII case, is found; a longer name, one missing its first
    // letter, one without ".exe" and the empty name all find nothing.
    const Case cases[] = {
        {name, true},
        {upper, true},
        {name + "x", false},
        {name.substr(1), false},
        {name.substr(0, name.size() - 4), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(findProcessIdByName(c.query), c.found ? child.pid : 0u);
    }
}

TEST(ProcessLookup, NamesOfAHundredCharactersOrMoreArePassedOverAndTheSearchGoesOn) {
    std::string tag = std::to_string(platform::GetCurrentProcessId());
    // The pid tag makes each name unique: tag "4321" plus 95 'n' gives 99 characters, plus 96 'h'
    // gives 100.
    std::string ninetyNine = tag + std::string(99 - tag.size(), 'n');
    std::string hundred = tag + std::string(100 - tag.size(), 'h');
    Named fits(ninetyNine);
    Named tooLong(hundred);
    // Started after the too-long one, so a search that stopped at that name would not find it.
    Named after(Unique("After"));
    EXPECT_EQ(findProcessIdByName(ninetyNine), fits.pid);
    EXPECT_EQ(findProcessIdByName(hundred), 0u);
    EXPECT_EQ(findProcessIdByName(hundred + "more"), 0u);
    EXPECT_EQ(findProcessIdByName(Unique("After")), after.pid);
}

TEST(ProcessLookup, OfTwoProcessesWithOneNameTheFirstInSnapshotOrderIsFound) {
    const std::string name = Unique("Twin");
    Named a(name, "one");
    Named b(name, "two");
    // The order is the system's own, which on Windows is not by id.
    std::uint32_t first = 0;
    // The expected twin is whichever of the two pids the system lists first.
    for (std::uint32_t pid : testsupport::SystemProcessOrder()) {
        if (pid == a.pid || pid == b.pid) {
            first = pid;
            break;
        }
    }
    ASSERT_NE(first, 0u);
    EXPECT_EQ(findProcessIdByName(name), first);
}

}  // namespace

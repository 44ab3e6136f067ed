// Process ids, parents, lookup by image name, the program's path and clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/tests/ended_process.h"
#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"
#include "tests/support/process_list.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// A copy of the helper under another file name, started and waiting for input.
struct Renamed {
    explicit Renamed(const std::string& fileName, const std::string& folder = "")
        : path(Folder(folder) + "/" + fileName),
          child((std::filesystem::copy_file(testsupport::HelperPath("platform_helper"), path,
                                            std::filesystem::copy_options::overwrite_existing),
                 path),
                {}) {
        child.WriteLine("pid");
        pid = static_cast<uint32_t>(std::stoul(child.ReadLine(60s).value_or("0")));
    }
    static std::string Folder(const std::string& folder) {
        std::string dir = testsupport::TempDirectory() + "/" + folder;
        std::filesystem::create_directories(dir);
        return dir;
    }
    std::string path;
    testsupport::ChildProcess child;
    uint32_t pid = 0;
};

// The id the system gave a process when it started it.
uint32_t StartedAs(testsupport::ChildProcess& child) {
    return static_cast<uint32_t>(child.pid());
}

TEST(Process, KnowsItsOwnIdAndItsParent) {
    Renamed child(testsupport::ExecutableName("child_of_test"));
    EXPECT_EQ(child.pid, StartedAs(child.child));
    // Its parent as the child itself reads it, and as this process reads it.
    child.child.WriteLine("parent");
    EXPECT_EQ(child.child.ReadLine(60s), std::to_string(GetCurrentProcessId()));
    uint32_t parent = 0;
    ASSERT_TRUE(GetParentProcessId(child.pid, &parent));
    EXPECT_EQ(parent, GetCurrentProcessId());
}

TEST(Process, TheParentOfAProcessThatDoesNotExistCannotBeRead) {
    uint32_t parent = 12345;
    EXPECT_FALSE(GetParentProcessId(0x7fffffff, &parent));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_EQ(parent, 12345u);
}

// POSIX hands an orphan to an adopter; the orphan still names its creator, whose
// id no longer opens once it has ended.
TEST(Process, AProcessWhoseCreatorEndedStillNamesItsCreator) {
    Renamed creator(testsupport::ExecutableName("creator_of_orphan"));
    creator.child.WriteLine("orphan");
    uint32_t orphan = static_cast<uint32_t>(std::stoul(creator.child.ReadLine(60s).value_or("0")));
    ASSERT_NE(orphan, 0u);
    ASSERT_EQ(creator.child.Wait(30s), 0);

    // Others are told what the system keeps: the adopter on POSIX, the creator on
    // Windows.
    uint32_t named = 0;
    ASSERT_TRUE(GetParentProcessId(orphan, &named));
    creator.child.WriteLine("parent");
    EXPECT_EQ(creator.child.ReadLine(60s), std::to_string(creator.pid));
    EXPECT_TRUE(platformtest::StopsOpening(creator.pid));
    creator.child.WriteLine("exit 0");
}

TEST(Process, TheSnapshotListsRunningProcessesInTheSystemsOrder) {
    // Far longer than the 15 characters of a POSIX command name, and short enough
    // that the path in the temporary folder stays within Windows' 260.
    const std::string own = std::to_string(GetCurrentProcessId());
    const std::string longName = testsupport::ExecutableName(std::string(150, 'L') + own);
    const std::string shortName = testsupport::ExecutableName("short" + own);
    Renamed longOne(longName);
    Renamed shortOne(shortName);

    auto snapshot = CreateProcessSnapshot();
    const std::vector<uint32_t> system = testsupport::SystemProcessOrder();
    ASSERT_FALSE(snapshot.empty());
    // Processes start and end between the two lists: those in both come in the
    // same order.
    std::vector<uint32_t> listed;
    for (const auto& entry : snapshot) listed.push_back(entry.processId);
    auto inBoth = [](const std::vector<uint32_t>& list, const std::vector<uint32_t>& other) {
        std::vector<uint32_t> kept;
        for (uint32_t id : list) {
            if (std::find(other.begin(), other.end(), id) != other.end()) kept.push_back(id);
        }
        return kept;
    };
    EXPECT_EQ(inBoth(listed, system), inBoth(system, listed));
    auto find = [&](uint32_t pid) {
        for (const auto& entry : snapshot) {
            if (entry.processId == pid) return entry;
        }
        return ProcessEntry{};
    };
    ProcessEntry self = find(GetCurrentProcessId());
    EXPECT_EQ(self.exeFile, testsupport::ExecutableName("process_test"));
    // Names of any length come whole.
    EXPECT_EQ(find(longOne.pid).exeFile, longName);
    EXPECT_EQ(find(longOne.pid).parentProcessId, GetCurrentProcessId());
    EXPECT_EQ(find(shortOne.pid).exeFile, shortName);
}

TEST(Process, AProcessThatEndedIsNotInTheNextSnapshot) {
    Renamed child(testsupport::ExecutableName("gone" + std::to_string(GetCurrentProcessId())));
    child.child.WriteLine("exit 0");
    ASSERT_EQ(child.child.Wait(30s), 0);
    for (const auto& entry : CreateProcessSnapshot()) EXPECT_NE(entry.processId, child.pid);
}

TEST(Process, ModulePathIsTheRunningProgram) {
    std::string path = GetModuleFileName();
    EXPECT_TRUE(std::filesystem::equivalent(path, testsupport::HelperPath("process_test"))) << path;
    EXPECT_EQ(path.substr(path.rfind('/') + 1), testsupport::ExecutableName("process_test"));
}

TEST(Process, EachThreadHasALastErrorOfItsOwn) {
    // The threads hand over by an atomic alone: starting and joining a thread are
    // system calls that may set the last error themselves (they do on Windows).
    std::atomic<int> stage{0};
    std::thread other([&] {
        EXPECT_EQ(GetLastError(), kErrorSuccess);
        while (stage != 1) {
        }
        EXPECT_FALSE(CloseHandle(Handle(0xdeadbeef12345ULL)));
        EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
        stage = 2;
    });
    EXPECT_FALSE(OpenEvent("nothing-here"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    stage = 1;
    while (stage != 2) {
    }
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    other.join();
}

TEST(Process, ClocksMoveForwardAndSleepSleeps) {
    uint64_t tick = GetTickCount64();
    uint64_t wall = GetSystemTimeMilliseconds();
    auto epochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(epochMs), 1000.0);
    Sleep(50);
    // The tick count of Windows moves in steps of up to 16 ms.
    constexpr uint64_t kTickStep = 16;
    EXPECT_GE(GetTickCount64() - tick + kTickStep, 50u);
}

}  // namespace

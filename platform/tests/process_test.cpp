// Process ids, parents, lookup by image name, the program's path and clocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"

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

TEST(Process, KnowsItsOwnIdAndItsParent) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
    uint32_t parent = 0;
    ASSERT_TRUE(GetParentProcessId(GetCurrentProcessId(), &parent));
    EXPECT_EQ(parent, static_cast<uint32_t>(getppid()));

    Renamed child("child_of_test");
    ASSERT_TRUE(GetParentProcessId(child.pid, &parent));
    EXPECT_EQ(parent, GetCurrentProcessId());
}

TEST(Process, TheParentOfAProcessThatDoesNotExistCannotBeRead) {
    uint32_t parent = 12345;
    EXPECT_FALSE(GetParentProcessId(0x7fffffff, &parent));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_EQ(parent, 12345u);
}

// The system hands an orphan to an adopter; the orphan still names its creator,
// whose id no longer opens once it has ended.
TEST(Process, AProcessWhoseCreatorEndedStillNamesItsCreator) {
    Renamed creator("creator_of_orphan");
    creator.child.WriteLine("orphan");
    uint32_t orphan = static_cast<uint32_t>(std::stoul(creator.child.ReadLine(60s).value_or("0")));
    ASSERT_NE(orphan, 0u);
    ASSERT_EQ(creator.child.Wait(30s), 0);

    uint32_t adopter = 0;
    ASSERT_TRUE(GetParentProcessId(orphan, &adopter));
    EXPECT_NE(adopter, creator.pid);
    creator.child.WriteLine("parent");
    EXPECT_EQ(creator.child.ReadLine(60s), std::to_string(creator.pid));
    EXPECT_FALSE(OpenProcess(creator.pid));
    creator.child.WriteLine("exit 0");
}

TEST(Process, TheSnapshotListsRunningProcessesInAscendingIdOrder) {
    std::string longName(200, 'L');
    longName += std::to_string(getpid());
    Renamed longOne(longName);
    Renamed shortOne("short" + std::to_string(getpid()));

    auto snapshot = CreateProcessSnapshot();
    ASSERT_FALSE(snapshot.empty());
    for (size_t i = 1; i < snapshot.size(); ++i) {
        EXPECT_LT(snapshot[i - 1].processId, snapshot[i].processId);
    }
    auto find = [&](uint32_t pid) {
        for (const auto& entry : snapshot) {
            if (entry.processId == pid) return entry;
        }
        return ProcessEntry{};
    };
    ProcessEntry self = find(GetCurrentProcessId());
    EXPECT_EQ(self.exeFile, "process_test");
    EXPECT_EQ(self.parentProcessId, static_cast<uint32_t>(getppid()));
    // Names of any length come whole.
    EXPECT_EQ(find(longOne.pid).exeFile, longName);
    EXPECT_EQ(find(longOne.pid).parentProcessId, GetCurrentProcessId());
    EXPECT_EQ(find(shortOne.pid).exeFile, "short" + std::to_string(getpid()));
}

TEST(Process, AProcessThatEndedIsNotInTheNextSnapshot) {
    Renamed child("gone" + std::to_string(getpid()));
    child.child.WriteLine("exit 0");
    ASSERT_EQ(child.child.Wait(30s), 0);
    for (const auto& entry : CreateProcessSnapshot()) EXPECT_NE(entry.processId, child.pid);
}

TEST(Process, ModulePathIsTheRunningProgram) {
    std::string path = GetModuleFileName();
    EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "process_test");
}

TEST(Process, EachThreadHasALastErrorOfItsOwn) {
    EXPECT_FALSE(OpenEvent("nothing-here"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    std::thread([] {
        EXPECT_EQ(GetLastError(), kErrorSuccess);
        EXPECT_FALSE(CloseHandle(Handle(42)));
        EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    }).join();
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST(Process, ClocksMoveForwardAndSleepSleeps) {
    uint64_t tick = GetTickCount64();
    uint64_t wall = GetSystemTimeMilliseconds();
    auto epochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(epochMs), 1000.0);
    Sleep(50);
    EXPECT_GE(GetTickCount64() - tick, 50u);
}

}  // namespace

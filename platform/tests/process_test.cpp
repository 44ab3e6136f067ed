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
    EXPECT_EQ(parent, 12345u);
}

TEST(Process, FindsARunningProcessByImageNameIgnoringAsciiCase) {
    std::string unique = "Img" + std::to_string(getpid()) + ".exe";
    Renamed child(unique);
    std::string upper = unique;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string query;
        bool found;
    };
    const Case cases[] = {
        {unique, true}, {upper, true}, {unique + "x", false}, {unique.substr(1), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(FindProcessIdByImageName(c.query), c.found ? child.pid : 0u);
    }
}

TEST(Process, LongImageNamesAreComparedWholeAndDoNotStopTheSearch) {
    std::string longName(200, 'L');
    longName += std::to_string(getpid());
    Renamed longOne(longName);
    std::string shortName = "after" + std::to_string(getpid());
    Renamed shortOne(shortName);
    EXPECT_EQ(FindProcessIdByImageName(longName), longOne.pid);
    EXPECT_EQ(FindProcessIdByImageName(longName.substr(0, 150)), 0u);
    EXPECT_EQ(FindProcessIdByImageName(shortName), shortOne.pid);
}

TEST(Process, TheFirstOfSeveralProcessesWithOneNameIsTheLowestId) {
    std::string name = "twin" + std::to_string(getpid());
    Renamed a(name, "one");
    Renamed b(name, "two");
    EXPECT_EQ(FindProcessIdByImageName(name), std::min(a.pid, b.pid));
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

/*
 * Tests DumpDirectoryFile, which opens a dump by a path relative to the working directory. It
 * later removes the dump only if it is still the file that was opened. Open returns an empty
 * optional and an explanation unless the path stays inside the working directory and reaches a
 * regular file without passing a link. Unchanged and Remove compare the open file with what now
 * stands at the name, and Remove answers kChanged and leaves the name when they differ. The
 * fixture makes the dump directory the working directory for every test.
 */
#include "uploader/dump_directory_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "uploader/tests/test_support.h"

namespace cindral {
namespace {
namespace fs = std::filesystem;

// Runs each test inside a fresh directory, as the run works inside the dump
// directory; a directory beside it stands for everywhere else.
class DumpDirectoryFileTest : public ::testing::Test {
  protected:
    // The old working directory is saved first so the destructor can restore it, and both
    // directories exist before the move into one.
    DumpDirectoryFileTest() : previous_(fs::current_path()) {
        fs::create_directories(dumps());
        fs::create_directories(elsewhere());
        fs::current_path(dumps());
    }
    ~DumpDirectoryFileTest() override { fs::current_path(previous_); }

    fs::path dumps() const { return root_ / "dumps"; }
    fs::path elsewhere() const { return root_ / "elsewhere"; }

    testing::TempDir root_;
    fs::path previous_;
};

struct OpenCase {
    const char* name;
    // Builds the case in the dump directory (the working directory), with dir
    // beside it for files outside.
    std::function<void(const fs::path& elsewhere)> make;
    // The path handed to Open, relative to the dump directory.
    const char* relative;
    const char* why;  // empty when the file opens
};

// Lets the test runner print a case by its name, since the std::function member has no printable
// form.
void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenTest : public DumpDirectoryFileTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, OpensOnlyARegularFileReachedWithoutLinks) {
    const OpenCase& c = GetParam();
    c.make(elsewhere());
    std::string why;
    const std::optional<DumpDirectoryFile> file = DumpDirectoryFile::Open(c.relative, why);
    if (std::string(c.why).empty()) {
        ASSERT_TRUE(file.has_value()) << why;
        char byte = 0;
        // Reads the first byte through the returned descriptor, showing that it refers to the file
        // written, which begins with 'd'.
        EXPECT_EQ(::pread(file->descriptor(), &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'd');
    } else {
        EXPECT_FALSE(file.has_value());
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Each rejection is matched by part of the explanation. The cases cover links, dangling ones
// included, and a link or a file where a directory is expected. They also cover non-regular files,
// paths leaving the directory, and the system's own error text for a missing file.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenTest,
    ::testing::Values(
        OpenCase{"RegularFile", [](const fs::path&) { testing::WriteFile("a.dmp", "dump"); },
                 "a.dmp", ""},
        OpenCase{"RegularFileBelowSubdirectories",
                 [](const fs::path&) { testing::WriteFile("sub/deeper/a.dmp", "dump"); },
                 "sub/deeper/a.dmp", ""},
        OpenCase{"LinkToAFileElsewhere",
                 [](const fs::path& elsewhere) {
                     testing::WriteFile(elsewhere / "secret", "data");
                     fs::create_symlink(elsewhere / "secret", "a.dmp");
                 },
                 "a.dmp", "it is a link"},
        OpenCase{"DanglingLink",
                 [](const fs::path& elsewhere) { fs::create_symlink(elsewhere / "none", "a.dmp"); },
                 "a.dmp", "it is a link"},
        OpenCase{"LinkedDirectoryOnTheWay",
                 [](const fs::path& elsewhere) {
                     testing::WriteFile(elsewhere / "a.dmp", "data");
                     fs::create_directory("sub");
                     fs::create_directory_symlink(elsewhere, "sub/linked");
                 },
                 "sub/linked/a.dmp", "its directory linked is a link or no directory"},
        OpenCase{"FileOnTheWay", [](const fs::path&) { testing::WriteFile("sub", "file"); },
                 "sub/a.dmp", "its directory sub is a link or no directory"},
        // Opening a FIFO for reading would wait for a writer.
        OpenCase{"Fifo", [](const fs::path&) { ASSERT_EQ(::mkfifo("a.dmp", 0600), 0); }, "a.dmp",
                 "it is not a regular file"},
        OpenCase{"Directory", [](const fs::path&) { fs::create_directory("a.dmp"); }, "a.dmp",
                 "it is not a regular file"},
        OpenCase{"Missing", [](const fs::path&) {}, "a.dmp", "No such file"},
        OpenCase{"StepOutOfTheDirectory",
                 [](const fs::path& elsewhere) { testing::WriteFile(elsewhere / "a.dmp", "d"); },
                 "../elsewhere/a.dmp", "not inside the dump directory"},
        OpenCase{"AbsolutePath", [](const fs::path&) {}, "/etc/hostname",
                 "not inside the dump directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unchanged holds right after Open, and Remove of that untouched file reports kRemoved and takes
// the name away.
TEST_F(DumpDirectoryFileTest, RemovesTheFileItOpened) {
    testing::WriteFile("sub/a.dmp", "dump");
    std::string why;
    const auto file = DumpDirectoryFile::Open("sub/a.dmp", why);
    ASSERT_TRUE(file.has_value()) << why;
    EXPECT_TRUE(file->Unchanged());
    EXPECT_EQ(file->Remove(why), DumpDirectoryFile::Removal::kRemoved) << why;
    EXPECT_FALSE(fs::exists("sub/a.dmp"));
}

// File times move with the kernel's coarse clock, a tick of a few milliseconds:
// waits until a change made now gets a status-change time later than path's.
void WaitForTheClockToPass(const fs::path& path) {
    struct stat before {};
    // The loop ends on any difference in seconds or nanoseconds between the probe and path. A
    // change made after it therefore carries a status-change time distinct from path's.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    for (;;) {
        testing::WriteFile("probe", "");
        struct stat now {};
        ASSERT_EQ(::stat("probe", &now), 0);
        if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            break;
        }
    }
    // The probe was written in the dump directory, so it is removed to leave no extra file there.
    fs::remove("probe");
}

// What was sent is not what is there now: the name must survive for the next
// attempt or run.
struct ChangeCase {
    const char* name;
    std::function<void()> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangeTest : public DumpDirectoryFileTest,
                   public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTest, KeepsAFileThatChangedAfterItWasOpened) {
    testing::WriteFile("a.dmp", "dump");
    // A fixed old write time lets a change case put back exactly the same value.
    testing::SetWriteTime("a.dmp", 1000);
    std::string why;
    const auto file = DumpDirectoryFile::Open("a.dmp", why);
    ASSERT_TRUE(file.has_value()) << why;

    GetParam().change();

    EXPECT_FALSE(file->Unchanged());
    EXPECT_EQ(file->Remove(why), DumpDirectoryFile::Removal::kChanged);
    // symlink_status checks the name without following it, so a link put in its place also counts
    // as the name surviving.
    EXPECT_TRUE(fs::exists(fs::symlink_status("a.dmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangeTest,
    ::testing::Values(ChangeCase{"WrittenOn",
                                 [] {
                                     // Appending changes both the size and the write time.
                                     std::ofstream("a.dmp", std::ios::binary | std::ios::app)
                                         << " more";
                                 }},
                      // Same size, last-write time put back: only the status-change time tells.
                      ChangeCase{"RewrittenBehindItsOldTime",
                                 [] {
                                     WaitForTheClockToPass("a.dmp");
                                     testing::WriteFile("a.dmp", "DUMP");
                                     testing::SetWriteTime("a.dmp", 1000);
                                 }},
                      ChangeCase{"AnotherFileRenamedOverItsName",
                                 [] {
                                     testing::WriteFile("other", "dump");
                                     testing::SetWriteTime("other", 1000);
                                     // The replacement has the same content and write time, but
                                     // rename puts a different file under the name.
                                     fs::rename("other", "a.dmp");
                                 }},
                      ChangeCase{"LinkPutInItsPlace",
                                 [] {
                                     fs::remove("a.dmp");
                                     fs::create_symlink("/etc/hostname", "a.dmp");
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cindral

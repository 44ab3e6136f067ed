/*
 * Tests that platform::LinkFreeFile::Open opens only a regular file reached by a relative path
 * below the working directory with no symbolic link at any step, and that Remove deletes it only
 * while it is unchanged. The fixture moves the working directory into a fresh dumps directory and
 * keeps a sibling elsewhere for targets outside it. Each Open row first builds its files through
 * make. A non-empty reason from make skips the row. Otherwise the row expects either the four
 * bytes "dump" or a reason containing its fragment. A second table changes the file after opening
 * and expects Remove to report kChanged and leave the name in place.
 */
#include "platform/link_free_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "uploader/tests/file_system_fixtures.h"
#include "uploader/tests/test_support.h"

namespace cindral {
namespace {
namespace fs = std::filesystem;

// Runs each test inside a fresh directory, as the run works inside the dump
// directory; a directory beside it stands for everywhere else.
class LinkFreeFileTest : public ::testing::Test {
  protected:
    // previous_ is taken in the initializer, before the body changes directory, so the destructor
    // can go back to it. Both directories exist before the switch, so every relative path in a
    // test resolves inside dumps.
    LinkFreeFileTest() : previous_(fs::current_path()) {
        fs::create_directories(dumps());
        fs::create_directories(elsewhere());
        fs::current_path(dumps());
    }
    // The destructor body runs before root_ is destroyed, so the process has already left the
    // temporary directory by then.
    ~LinkFreeFileTest() override { fs::current_path(previous_); }

    fs::path dumps() const { return root_ / "dumps"; }
    fs::path elsewhere() const { return root_ / "elsewhere"; }

    testing::TempDir root_;
    fs::path previous_;
};

// One row of the Open table. The final lambda of the instantiation turns name into the test's
// name.
struct OpenCase {
    const char* name;
    // Builds the case in the dump directory (the working directory), with
    // elsewhere beside it for files outside. Returns why the system cannot build
    // it, or nothing.
    std::function<std::string(const fs::path& elsewhere)> make;
    // Handed to Open as it stands. Every row uses a path relative to dumps except AbsolutePath.
    const char* relative;
    const char* why;  // empty when the file opens
};

// Without this overload gtest would print the row's raw bytes, std::function included; with it,
// failures show only the name.
void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenTest : public LinkFreeFileTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, OpensOnlyARegularFileReachedWithoutLinks) {
    const OpenCase& c = GetParam();
    // A system that refuses to make a link or FIFO turns the row into a skip rather than a
    // failure.
    const std::string cannot = c.make(elsewhere());
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    std::string why;
    const std::optional<platform::LinkFreeFile> file =
        platform::LinkFreeFile::Open(c.relative, why);
    // An empty expected fragment is the success branch; any other row expects Open to fail.
    if (std::string(c.why).empty()) {
        ASSERT_TRUE(file.has_value()) << why;
        char byte = 0;
        std::error_code ec;
        // Every row that opens writes "dump", so the byte at offset 0 is 'd' and the size is 4.
        EXPECT_EQ(file->file().ReadAt(&byte, 1, 0, ec), 1u) << ec.message();
        EXPECT_EQ(byte, 'd');
        EXPECT_EQ(file->file().size(), 4u);
    } else {
        EXPECT_FALSE(file.has_value());
        // Reasons are matched by substring, so a row can give just a fragment such as "cannot ".
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// The make convention: an empty reason means the case was built.
std::string Made() {
    return {};
}

// Adapts MakeFileLink's bool-plus-reason result to the make convention: an empty string on
// success, the system's reason otherwise.
std::string Link(const fs::path& target, const fs::path& link) {
    std::string why;
    return testing::MakeFileLink(target, link, why) ? Made() : why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenTest,
    ::testing::Values(
        OpenCase{"RegularFile",
                 [](const fs::path&) {
                     // The relative name lands in dumps, because the fixture made it the working
                     // directory.
                     testing::WriteFile("a.dmp", "dump");
                     return Made();
                 },
                 "a.dmp", ""},
        OpenCase{"RegularFileBelowSubdirectories",
                 [](const fs::path&) {
                     testing::WriteFile("sub/deeper/a.dmp", "dump");
                     return Made();
                 },
                 "sub/deeper/a.dmp", ""},
        OpenCase{"LinkToAFileElsewhere",
                 [](const fs::path& elsewhere) {
                     // The link lies in dumps but points outside it. Open must refuse because the
                     // name itself is a link, whatever the target holds.
                     testing::WriteFile(elsewhere / "secret", "data");
                     return Link(elsewhere / "secret", "a.dmp");
                 },
                 "a.dmp", "it is a link"},
        OpenCase{"DanglingLink",
                 [](const fs::path& elsewhere) { return Link(elsewhere / "none", "a.dmp"); },
                 "a.dmp", "it is a link"},
        OpenCase{"LinkedDirectoryOnTheWay",
                 [](const fs::path& elsewhere) {
                     // The real file sits elsewhere, so it can only be reached through the
                     // directory link sub/linked.
                     testing::WriteFile(elsewhere / "a.dmp", "data");
                     fs::create_directory("sub");
                     std::string why;
                     return testing::MakeDirectoryLink(elsewhere, "sub/linked", why) ? Made() : why;
                 },
                 "sub/linked/a.dmp", "its directory linked is a link or no directory"},
        OpenCase{"FileOnTheWay",
                 [](const fs::path&) {
                     // sub is a regular file, so the walk cannot step into it. The reason is the
                     // same one given for a linked directory.
                     testing::WriteFile("sub", "file");
                     return Made();
                 },
                 "sub/a.dmp", "its directory sub is a link or no directory"},
        // Opening a FIFO for reading would wait for a writer.
        OpenCase{"Fifo",
                 [](const fs::path&) {
                     // The FIFO is made under the name a.dmp itself, so Open must reject it by its
                     // type.
                     std::string why;
                     return testing::MakeFifo("a.dmp", why) ? Made() : why;
                 },
                 "a.dmp", "it is not a regular file"},
        OpenCase{"Directory",
                 [](const fs::path&) {
                     // A directory named like a dump must be rejected by its type.
                     fs::create_directory("a.dmp");
                     return Made();
                 },
                 "a.dmp", "it is not a regular file"},
        // Each system words it its own way.
        OpenCase{"Missing", [](const fs::path&) { return Made(); }, "a.dmp", "cannot "},
        OpenCase{"StepOutOfTheDirectory",
                 [](const fs::path& elsewhere) {
                     // The target really exists, so the only ground for refusal is the ".." step
                     // out of dumps.
                     testing::WriteFile(elsewhere / "a.dmp", "d");
                     return Made();
                 },
                 "../elsewhere/a.dmp", "not below the working directory"},
        OpenCase{"AbsolutePath", [](const fs::path&) { return Made(); }, "/etc/hostname",
                 "not below the working directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Right after opening, the file counts as unchanged, and Remove deletes it through the handle it
// was opened with.
TEST_F(LinkFreeFileTest, RemovesTheFileItOpened) {
    testing::WriteFile("sub/a.dmp", "dump");
    std::string why;
    {
        // The handle lives in an inner scope, so it is gone before the existence check below.
        const auto file = platform::LinkFreeFile::Open("sub/a.dmp", why);
        ASSERT_TRUE(file.has_value()) << why;
        EXPECT_TRUE(file->Unchanged());
        EXPECT_EQ(file->Remove(why), platform::LinkFreeFile::Removal::kRemoved) << why;
    }
    EXPECT_FALSE(fs::exists("sub/a.dmp"));
}

// File times move with the system's coarse clock, a tick of a few milliseconds:
// waits until a change made now gets a status-change time later than path's.
void WaitForTheClockToPass(const fs::path& path) {
    // Opens path once to take its stamp. Then it rewrites a fresh probe file until the probe's
    // status-change time differs from path's. At that point the clock has ticked, so a change made
    // next gets a newer time.
    std::string why;
    const auto before = platform::LinkFreeFile::Open(path, why);
    ASSERT_TRUE(before.has_value()) << why;
    for (;;) {
        // Rewriting the probe each round makes the system stamp it with the current time.
        testing::WriteFile("probe", "");
        const auto probe = platform::LinkFreeFile::Open("probe", why);
        ASSERT_TRUE(probe.has_value()) << why;
        if (probe->stamp().changed != before->stamp().changed) break;
    }
    // Without this, probe would be left in dumps for the rest of the test.
    fs::remove("probe");
}

// What was sent is not what is there now: the name must survive for the next
// attempt or run.
struct ChangeCase {
    const char* name;
    // Returns why the system cannot make the change, or nothing.
    std::function<std::string()> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangeTest : public LinkFreeFileTest, public ::testing::WithParamInterface<ChangeCase> {};

// The last-write time is pinned to second 1000, so a change row can restore it exactly.
TEST_P(ChangeTest, KeepsAFileThatChangedAfterItWasOpened) {
    testing::WriteFile("a.dmp", "dump");
    testing::SetWriteTime("a.dmp", 1000);
    std::string why;
    const auto file = platform::LinkFreeFile::Open("a.dmp", why);
    ASSERT_TRUE(file.has_value()) << why;

    // The change happens after the handle is taken. Remove must compare what is there now with
    // what was opened.
    const std::string cannot = GetParam().change();
    if (!cannot.empty()) GTEST_SKIP() << cannot;

    EXPECT_FALSE(file->Unchanged());
    EXPECT_EQ(file->Remove(why), platform::LinkFreeFile::Removal::kChanged);
    // symlink_status is used so that a link left under the name counts as present even when its
    // target is missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status("a.dmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangeTest,
    ::testing::Values(ChangeCase{"WrittenOn",
                                 [] {
                                     // Appending " more" grows the file from 4 to 9 bytes.
                                     std::ofstream("a.dmp", std::ios::binary | std::ios::app)
                                         << " more";
                                     return Made();
                                 }},
                      // Same size, last-write time put back: only the status-change time tells.
                      ChangeCase{"RewrittenBehindItsOldTime",
                                 [] {
                                     // Without this wait the rewrite could fall in the same tick
                                     // as the open, and nothing would tell the files apart.
                                     WaitForTheClockToPass("a.dmp");
                                     // "DUMP" keeps the size at 4 bytes.
                                     testing::WriteFile("a.dmp", "DUMP");
                                     testing::SetWriteTime("a.dmp", 1000);
                                     return Made();
                                 }},
                      ChangeCase{"AnotherFileRenamedOverItsName",
                                 [] {
                                     // other has the same size and write time as a.dmp; only its
                                     // identity differs.
                                     testing::WriteFile("other", "dump");
                                     testing::SetWriteTime("other", 1000);
                                     std::error_code ec;
                                     // Renaming over the name of an open file fails on some
                                     // systems. That error becomes a skip.
                                     fs::rename("other", "a.dmp", ec);
                                     return ec ? "the system keeps an open file's name: " +
                                                     ec.message()
                                               : Made();
                                 }},
                      ChangeCase{"LinkPutInItsPlace",
                                 [] {
                                     std::error_code ec;
                                     // The open file's name must be gone before a link can take
                                     // it. A system that refuses the removal skips the row.
                                     fs::remove("a.dmp", ec);
                                     if (ec) {
                                         return "the system keeps an open file's name: " +
                                                ec.message();
                                     }
                                     // The relative target resolves beside the link inside dumps,
                                     // where nothing exists, so the link dangles.
                                     return Link("elsewhere-target", "a.dmp");
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cindral

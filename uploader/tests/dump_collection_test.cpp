/*
 * Tests finding and cleaning up dumps. HasDumpExtension decides by name alone. CollectDumpFiles
 * walks a directory tree, appending every match to a list and printing a "path:" line for each.
 * IsOlderThanVersion compares a file's last-write time with a version time given as text.
 * RemoveOutdatedDumps deletes the older entries of such a list and drops them from it. Tests that
 * need links or unopenable directories skip themselves when the system cannot make them.
 */
#include "uploader/dump_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "uploader/tests/file_system_fixtures.h"
#include "uploader/tests/test_support.h"

namespace cindral {
namespace {
namespace fs = std::filesystem;

// Version time in whole seconds shared by the tables; dumps are set one second either side of it.
constexpr std::int64_t kVersionTime = 1700000000;

// Paths as text relative to base with '/' separators, so expectations read the same on every
// system.
std::vector<std::string> Relative(const std::vector<fs::path>& list, const fs::path& base) {
    std::vector<std::string> names;
    for (const fs::path& p : list) names.push_back(p.lexically_relative(base).generic_string());
    return names;
}

std::set<std::string> AsSet(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
}

struct NameCase {
    std::string name;
    bool dump;
};

class HasDumpExtensionTest : public ::testing::TestWithParam<NameCase> {};

// The suffix must be exactly lower-case ".dmp" and the last part of the name. A name that is only
// ".dmp" counts as having no extension, while "..dmp" counts as having one.
TEST_P(HasDumpExtensionTest, ComparesExtensionExactly) {
    EXPECT_EQ(HasDumpExtension(GetParam().name), GetParam().dump) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HasDumpExtensionTest,
    ::testing::Values(NameCase{"crash.dmp", true}, NameCase{"report.tar.dmp", true},
                      NameCase{"..dmp", true}, NameCase{".dmp", false},
                      NameCase{"crash.DMP", false}, NameCase{"crash.Dmp", false},
                      NameCase{"crash.dmp.bak", false}, NameCase{"crashdmp", false},
                      NameCase{"crash.dmpx", false}, NameCase{"crash.", false},
                      NameCase{".", false}, NameCase{"..", false}, NameCase{"", false}));

TEST(CollectDumpFilesTest, EmptyDirectoryYieldsNothingAndPrintsNothing) {
    testing::TempDir dir;
    std::vector<fs::path> list;
    testing::ConsoleCapture capture;
    CollectDumpFiles(list, dir.path());
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(capture.out(), "");
}

// Files at several depths, names differing only in case, one file name in two directories, and a
// directory itself named old.dmp holding a dump.
TEST(CollectDumpFilesTest, CollectsByNameAtAnyDepth) {
    testing::TempDir dir;
    for (const char* file : {"a.dmp", "report.tar.dmp", ".dmp", "crash.DMP", "crash.Dmp",
                             "notes.txt", "one/two/three/deep.dmp", "one/same.dmp",
                             "other/same.dmp", "old.dmp/inner.dmp", "old.dmp/readme"}) {
        testing::WriteFile(dir / file, "x");
    }
    // An empty directory with a dump name must still be listed, since matching goes by name and
    // not by file type.
    fs::create_directories(dir / "empty.dmp");

    std::vector<fs::path> list;
    testing::ConsoleCapture capture;
    CollectDumpFiles(list, dir.path());

    const std::vector<std::string> found = Relative(list, dir.path());
    // Directories named like dumps are listed as well as entered, and the same file name under two
    // directories gives two entries.
    EXPECT_EQ(AsSet(found), (std::set<std::string>{
                                "a.dmp", "report.tar.dmp", "one/two/three/deep.dmp", "one/same.dmp",
                                "other/same.dmp", "old.dmp", "old.dmp/inner.dmp", "empty.dmp"}));
    EXPECT_EQ(found.size(), 8u) << "each dump exactly once";

    // A directory's contents come right after its own entry.
    const auto old = std::find(found.begin(), found.end(), "old.dmp");
    ASSERT_NE(old, found.end());
    ASSERT_NE(old + 1, found.end());
    EXPECT_EQ(*(old + 1), "old.dmp/inner.dmp");

    // The console must hold one line per listed path in list order, with nothing on the error
    // stream.
    std::string expectedConsole;
    for (const fs::path& p : list) expectedConsole += "path: " + p.string() + "\n";
    EXPECT_EQ(capture.out(), expectedConsole);
    EXPECT_EQ(capture.err(), "");
}

TEST(CollectDumpFilesTest, KeepsTheDirectoryInTheFormGiven) {
    testing::TempDir dir;
    testing::WriteFile(dir / "dumps/sub/a.dmp", "x");
    // The working directory moves into the temporary one so the relative "dumps" resolves there,
    // and it is put back before the list is checked.
    const fs::path start = fs::current_path();
    fs::current_path(dir.path());
    std::vector<fs::path> list;
    {
        testing::ConsoleCapture capture;
        CollectDumpFiles(list, "dumps");
        // As the system joins names.
        EXPECT_EQ(capture.out(), "path: " + (fs::path("dumps") / "sub" / "a.dmp").string() + "\n");
    }
    fs::current_path(start);
    ASSERT_EQ(list.size(), 1u);
    // Listed paths keep the relative form of the argument instead of becoming absolute.
    EXPECT_EQ(list[0], fs::path("dumps/sub/a.dmp"));
}

TEST(CollectDumpFilesTest, DoesNotFollowLinksToDirectoriesButMatchesTheirNames) {
    testing::TempDir dir;
    testing::WriteFile(dir / "outside/x.dmp", "x");
    fs::create_directories(dir / "dumps");
    std::string why;
    if (!testing::MakeDirectoryLink(dir / "outside", dir / "dumps/linked", why) ||
        !testing::MakeDirectoryLink(dir / "outside", dir / "dumps/linked.dmp", why)) {
        GTEST_SKIP() << why;
    }
    std::vector<fs::path> list;
    testing::ConsoleCapture capture;
    CollectDumpFiles(list, dir / "dumps");
    // Neither link is entered, so outside/x.dmp never appears, but the link named linked.dmp still
    // matches by name.
    EXPECT_EQ(Relative(list, dir / "dumps"), std::vector<std::string>{"linked.dmp"});
}

TEST(CollectDumpFilesTest, MissingDirectoryThrows) {
    testing::TempDir dir;
    std::vector<fs::path> list;
    // The missing directory throws before anything is appended.
    EXPECT_THROW(CollectDumpFiles(list, dir / "absent"), fs::filesystem_error);
    EXPECT_TRUE(list.empty());
}

// A subdirectory that cannot be opened must not stop the scan.
TEST(CollectDumpFilesTest, SkipsUnreadableSubdirectoryAndReportsIt) {
    testing::TempDir dir;
    testing::WriteFile(dir / "before.dmp", "x");
    testing::WriteFile(dir / "deep/inside.dmp", "x");
    std::string why;
    if (!testing::MakeTooDeepDirectory(dir / "deep", "lost.dmp", why)) GTEST_SKIP() << why;

    std::vector<fs::path> list;
    {
        testing::ConsoleCapture capture;
        CollectDumpFiles(list, dir.path());
        EXPECT_NE(capture.err().find("skipping directory"), std::string::npos) << capture.err();
    }
    // The scan goes on past the skipped directory and still finds the dumps around it.
    EXPECT_EQ(AsSet(Relative(list, dir.path())),
              (std::set<std::string>{"before.dmp", "deep/inside.dmp"}));
    testing::RemoveTooDeepDirectory(dir / "deep", "lost.dmp");
}

struct TimeCase {
    std::string name;
    std::string time;
    std::int64_t dumpTime;
    bool older;
};

class IsOlderThanVersionTest : public ::testing::TestWithParam<TimeCase> {};

// Each row writes one dump, sets its last-write time and checks the comparison; older means
// strictly earlier in whole seconds.
TEST_P(IsOlderThanVersionTest, ComparesWholeSeconds) {
    const TimeCase& c = GetParam();
    testing::TempDir dir;
    testing::WriteFile(dir / "a.dmp", "x");
    testing::SetWriteTime(dir / "a.dmp", c.dumpTime);
    EXPECT_EQ(IsOlderThanVersion((dir / "a.dmp").string(), c.time), c.older);
}

// The same second is not older. The text is read as a leading integer, so leading spaces, a '+'
// and trailing letters are accepted. With "-5", a dump at time 0 is not older.
INSTANTIATE_TEST_SUITE_P(
    Table, IsOlderThanVersionTest,
    ::testing::Values(TimeCase{"SameSecondIsNotOlder", "1700000000", kVersionTime, false},
                      TimeCase{"OneSecondEarlierIsOlder", "1700000000", kVersionTime - 1, true},
                      TimeCase{"LaterIsNotOlder", "1700000000", kVersionTime + 1, false},
                      TimeCase{"LeadingSpacesAndTrailingLetters", "  1700000000abc",
                               kVersionTime - 1, true},
                      TimeCase{"ExplicitPlus", "+1700000000", kVersionTime - 1, true},
                      TimeCase{"NegativeTimeNothingOlder", "-5", 0, false},
                      TimeCase{"ZeroTime", "0", 0, false}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

TEST(IsOlderThanVersionTest, FractionsOfASecondAreCutOff) {
    testing::TempDir dir;
    const fs::path dump = dir / "a.dmp";
    testing::WriteFile(dump, "x");
    // A write time 900 ms after the version second truncates to that second and is not older. A
    // write time 100 ms before it truncates to the previous second and is older.
    const auto at = std::chrono::sys_seconds(std::chrono::seconds(kVersionTime));
    fs::last_write_time(dump,
                        std::chrono::file_clock::from_sys(at + std::chrono::milliseconds(900)));
    EXPECT_FALSE(IsOlderThanVersion(dump.string(), "1700000000"));
    fs::last_write_time(dump,
                        std::chrono::file_clock::from_sys(at - std::chrono::milliseconds(100)));
    EXPECT_TRUE(IsOlderThanVersion(dump.string(), "1700000000"));
}

struct BadTimeCase {
    std::string name;
    std::string time;
    bool outOfRange;
};

class BadVersionTimeTest : public ::testing::TestWithParam<BadTimeCase> {};

TEST_P(BadVersionTimeTest, RaisesBeforeAnyDumpIsDeleted) {
    const BadTimeCase& c = GetParam();
    testing::TempDir dir;
    std::vector<fs::path> list;
    for (const char* name : {"a.dmp", "b.dmp"}) {
        testing::WriteFile(dir / name, "x");
        testing::SetWriteTime(dir / name, 1000);
        list.push_back(dir / name);
    }
    // A copy of the list, to prove that a bad time leaves both the list and the files untouched.
    const std::vector<fs::path> before = list;
    // A number too large for the integer type gives std::out_of_range, and text with no leading
    // number gives std::invalid_argument. Both functions throw the same type.
    if (c.outOfRange) {
        EXPECT_THROW(RemoveOutdatedDumps(list, c.time), std::out_of_range);
        EXPECT_THROW(IsOlderThanVersion(list[0].string(), c.time), std::out_of_range);
    } else {
        EXPECT_THROW(RemoveOutdatedDumps(list, c.time), std::invalid_argument);
        EXPECT_THROW(IsOlderThanVersion(list[0].string(), c.time), std::invalid_argument);
    }
    EXPECT_EQ(list, before);
    EXPECT_TRUE(fs::exists(dir / "a.dmp"));
    EXPECT_TRUE(fs::exists(dir / "b.dmp"));
}

// The quoted digits fail because the parse does not skip a leading '"'.
INSTANTIATE_TEST_SUITE_P(Table, BadVersionTimeTest,
                         ::testing::Values(BadTimeCase{"Empty", "", false},
                                           BadTimeCase{"Letters", "abc123", false},
                                           BadTimeCase{"OnlySign", "-", false},
                                           BadTimeCase{"QuotedDigits", "\"1700000000\"", false},
                                           BadTimeCase{"TooLarge", "99999999999999999999", true},
                                           BadTimeCase{"TooSmall", "-99999999999999999999", true}),
                         [](const ::testing::TestParamInfo<BadTimeCase>& info) {
                             return info.param.name;
                         });

TEST(RemoveOutdatedDumpsTest, DeletesOlderDumpsAndKeepsTheOrderOfTheRest) {
    testing::TempDir dir;
    // Older and newer dumps are mixed, plus one exactly at the version time, which must stay.
    const std::vector<std::pair<std::string, std::int64_t>> dumps = {
        {"new1.dmp", kVersionTime + 5},
        {"old1.dmp", kVersionTime - 1},
        {"equal.dmp", kVersionTime},
        {"old2.dmp", 0},
        {"new2.dmp", kVersionTime + 1}};
    std::vector<fs::path> list;
    for (const auto& [name, time] : dumps) {
        testing::WriteFile(dir / name, "x");
        testing::SetWriteTime(dir / name, time);
        list.push_back(dir / name);
    }
    testing::ConsoleCapture capture;
    RemoveOutdatedDumps(list, std::to_string(kVersionTime));
    // Survivors keep their order (new1, equal, new2), and deletion prints nothing.
    EXPECT_EQ(Relative(list, dir.path()),
              (std::vector<std::string>{"new1.dmp", "equal.dmp", "new2.dmp"}));
    EXPECT_FALSE(fs::exists(dir / "old1.dmp"));
    EXPECT_FALSE(fs::exists(dir / "old2.dmp"));
    EXPECT_TRUE(fs::exists(dir / "equal.dmp"));
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");
}

TEST(RemoveOutdatedDumpsTest, EveryDumpOlderLeavesAnEmptyList) {
    testing::TempDir dir;
    std::vector<fs::path> list;
    for (const char* name : {"a.dmp", "sub/a.dmp", "b.dmp"}) {
        testing::WriteFile(dir / name, "x");
        testing::SetWriteTime(dir / name, 10);
        list.push_back(dir / name);
    }
    RemoveOutdatedDumps(list, "11");
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(fs::exists(dir / "sub/a.dmp"));
}

TEST(RemoveOutdatedDumpsTest, ReachesRelativeDumpsFromTheGivenBase) {
    testing::TempDir dir;
    testing::WriteFile(dir / "dumps/old.dmp", "x");
    testing::SetWriteTime(dir / "dumps/old.dmp", 10);
    testing::WriteFile(dir / "dumps/new.dmp", "x");
    testing::SetWriteTime(dir / "dumps/new.dmp", 20);
    // Relative entries are found under the given base, and the entries left in the list keep their
    // relative form.
    std::vector<fs::path> list = {"dumps/old.dmp", "dumps/new.dmp"};
    RemoveOutdatedDumps(list, "15", dir.path());
    EXPECT_EQ(list, std::vector<fs::path>{"dumps/new.dmp"});
    EXPECT_FALSE(fs::exists(dir / "dumps/old.dmp"));
}

TEST(RemoveOutdatedDumpsTest, LinkIsNeitherJudgedByItsTargetNorDeleted) {
    testing::TempDir dir;
    testing::WriteFile(dir / "target", "x");
    testing::SetWriteTime(dir / "target", 10);
    std::string why;
    // The target is older than the version time, yet the link stays in the list and on disk and
    // the target is not deleted.
    if (!testing::MakeFileLink(dir / "target", dir / "old.dmp", why)) GTEST_SKIP() << why;
    std::vector<fs::path> list = {dir / "old.dmp"};
    RemoveOutdatedDumps(list, "15");
    EXPECT_EQ(list, std::vector<fs::path>{dir / "old.dmp"});
    EXPECT_TRUE(testing::IsLink(dir / "old.dmp"));
    EXPECT_TRUE(fs::exists(dir / "target"));
}

TEST(RemoveOutdatedDumpsTest, SkipsDumpsItCannotExamineOrDeleteAndGoesOn) {
    testing::TempDir dir;
    testing::WriteFile(dir / "old.dmp/inner.dmp", "x");  // a directory that is not empty
    // The directory's time is set after its file was written, since creating the file changes the
    // directory's write time.
    testing::SetWriteTime(dir / "old.dmp", 10);
    testing::SetWriteTime(dir / "old.dmp/inner.dmp", 20);
    testing::WriteFile(dir / "keep.dmp", "x");
    testing::SetWriteTime(dir / "keep.dmp", 20);
    testing::WriteFile(dir / "drop.dmp", "x");
    testing::SetWriteTime(dir / "drop.dmp", 10);
    // A non-empty directory older than the version, which cannot be deleted. A name with no file.
    // A newer file inside that directory. One file to delete and one to keep.
    std::vector<fs::path> list = {dir / "old.dmp", dir / "gone.dmp", dir / "old.dmp/inner.dmp",
                                  dir / "drop.dmp", dir / "keep.dmp"};
    testing::ConsoleCapture capture;
    RemoveOutdatedDumps(list, "15");
    // Entries that fail are dropped from the list as well as deleted ones. Each failure is
    // reported on the error stream with its path, and the run continues.
    EXPECT_EQ(Relative(list, dir.path()),
              (std::vector<std::string>{"old.dmp/inner.dmp", "keep.dmp"}));
    EXPECT_TRUE(fs::exists(dir / "old.dmp/inner.dmp"));
    EXPECT_FALSE(fs::exists(dir / "drop.dmp"));
    const std::string err = capture.err();
    EXPECT_NE(err.find((dir / "old.dmp").string() + ": cannot delete"), std::string::npos) << err;
    EXPECT_NE(err.find((dir / "gone.dmp").string() + ": cannot read its last-write time"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace cindral

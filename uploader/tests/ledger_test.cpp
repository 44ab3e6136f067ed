/*
 * Tests the ledger, a text file of three-line records (name, outcome, UUID). ReadLedger parses a
 * stream into LedgerContents, writes one line per damaged record to a second stream, and stops at
 * kMaxLedgerRecords, leaving the rest of the stream unread. LedgerWriter writes new records to a
 * temporary file beside the ledger and replaces the ledger only on Commit. CarryOver appends a
 * previous ledger's unread rest unchanged. IsPlainFileName decides which names stay inside the
 * directory.
 */
#include "uploader/ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "uploader/tests/file_system_fixtures.h"
#include "uploader/tests/test_support.h"

namespace cindral {
namespace {
namespace fs = std::filesystem;

// Two well-formed UUIDs that differ, so a test can tell which record kept which UUID.
const std::string kU1 = "11111111-1111-4111-8111-111111111111";
const std::string kU2 = "22222222-2222-4222-8222-222222222222";

// One table row: the ledger text given to ReadLedger, the records expected from it, and the report
// lines expected about damage.
struct ReadCase {
    std::string name;
    std::string file;
    // Each inner vector is in the same order that TakesCompleteRecords builds from a LedgerRecord.
    std::vector<std::vector<std::string>> records;  // name, outcome, uuid
    // Empty by default, so rows without damage can leave it out.
    std::vector<std::string> report = {};           // the lines said about damage
};

class ReadLedgerTest : public ::testing::TestWithParam<ReadCase> {};

// getline drops each newline, so "x\n" gives {"x"} and empty text gives no lines, which matches an
// omitted report.
std::vector<std::string> ReportLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// No row in the table reaches the record bound, so every row expects stoppedAtBound to be false.
TEST_P(ReadLedgerTest, TakesCompleteRecords) {
    std::istringstream in(GetParam().file);
    std::ostringstream report;
    const LedgerContents contents = ReadLedger(in, report);
    std::vector<std::vector<std::string>> got;
    for (const LedgerRecord& r : contents.records) got.push_back({r.name, r.outcome, r.uuid});
    EXPECT_EQ(got, GetParam().records);
    EXPECT_EQ(ReportLines(report.str()), GetParam().report);
    EXPECT_FALSE(contents.stoppedAtBound);
}

// k255 is the longest line that is accepted; k256 is one character over, and the reader reports it
// and skips its whole record.
const std::string k255(255, 'n');
const std::string k256(256, 'n');

INSTANTIATE_TEST_SUITE_P(
    Table, ReadLedgerTest,
    ::testing::Values(
        ReadCase{"TwoRecords",
                 "a.dmp\nsuccess\n" + kU1 + "\nb.dmp\nfail\n" + kU2 + "\n",
                 {{"a.dmp", "success", kU1}, {"b.dmp", "fail", kU2}}},
        ReadCase{"SevenLinesMakeTwoRecords",
                 "a\nfail\n" + kU1 + "\nb\nfail\n" + kU2 + "\nc\n",
                 {{"a", "fail", kU1}, {"b", "fail", kU2}}},
        ReadCase{"CarriageReturnsStayInTheLinesAndSpoilTheUuid",
                 "a.dmp\r\nsuccess\r\n" + kU1 + "\r\n",
                 {{"a.dmp\r", "success\r", ""}},
                 {"cindral: ledger recuuid line 3: not a UUID; it is not reused"}},
        ReadCase{"LastLineWithoutLineEnd", "a\nfail\n" + kU1, {{"a", "fail", kU1}}},
        ReadCase{"BlankLinesAreLines",
                 "\n\n\n",
                 {{"", "", ""}},
                 {"cindral: ledger recuuid line 3: not a UUID; it is not reused"}},
        ReadCase{
            "LineOf255CharactersAccepted", k255 + "\nfail\n" + kU1 + "\n", {{k255, "fail", kU1}}},
        ReadCase{"LongerLineSkipsItsRecordAndTheNextRecordsCount",
                 "a\nfail\n" + kU1 + "\n" + k256 + "\nfail\n" + kU2 + "\nc\nfail\n" + kU2 + "\n",
                 {{"a", "fail", kU1}, {"c", "fail", kU2}},
                 {"cindral: ledger recuuid line 4: longer than 255 characters; its record is "
                  "skipped"}},
        ReadCase{"LongLineInsideRecordDropsThatRecord",
                 "a\nfail\n" + kU1 + "\nb\nfail\n" + k256 + "\n",
                 {{"a", "fail", kU1}},
                 {"cindral: ledger recuuid line 6: longer than 255 characters; its record is "
                  "skipped"}},
        ReadCase{
            "HugeLineIsNotHeldAndStillCostsOnlyItsRecord",
            "a\n" + std::string(4 * 1024 * 1024, 'x') + "\n" + kU1 + "\nb\nfail\n" + kU2 + "\n",
            {{"b", "fail", kU2}},
            {"cindral: ledger recuuid line 2: longer than 255 characters; its record is "
             "skipped"}},
        // Only the text of a UUID may reach an object key; the record stays, its
        // UUID does not.
        ReadCase{"PathInPlaceOfTheUuid",
                 "a.dmp\nfail\n../../../../outside/evil?x=1#frag\nb.dmp\nfail\n" + kU2 + "\n",
                 {{"a.dmp", "fail", ""}, {"b.dmp", "fail", kU2}},
                 {"cindral: ledger recuuid line 3: not a UUID; it is not reused"}},
        ReadCase{"UuidsOfTheWrongShape",
                 "a\nfail\n" + kU1.substr(1) + "\nb\nfail\n" + kU1 + "0\nc\nfail\n" +
                     "11111111-1111-4111-8111-11111111111G\nd\nfail\n" +
                     "111111111-111-4111-8111-111111111111\ne\nsuccess\n" +
                     "11111111-1111-4111-8111-111111111111 \nf\nsuccess\n" +
                     "{11111111-1111-4111-8111-11111111111}\n",
                 {{"a", "fail", ""},
                  {"b", "fail", ""},
                  {"c", "fail", ""},
                  {"d", "fail", ""},
                  {"e", "success", ""},
                  {"f", "success", ""}},
                 {"cindral: ledger recuuid line 3: not a UUID; it is not reused",
                  "cindral: ledger recuuid line 6: not a UUID; it is not reused",
                  "cindral: ledger recuuid line 9: not a UUID; it is not reused",
                  "cindral: ledger recuuid line 12: not a UUID; it is not reused",
                  "cindral: ledger recuuid line 15: not a UUID; it is not reused",
                  "cindral: ledger recuuid line 18: not a UUID; it is not reused"}},
        ReadCase{"UuidInEitherCase",
                 "a\nfail\nabcdef01-2345-6789-abcd-ef0123456789\nb\nfail\n"
                 "ABCDEF01-2345-6789-ABCD-EF0123456789\n",
                 {{"a", "fail", "abcdef01-2345-6789-abcd-ef0123456789"},
                  {"b", "fail", "ABCDEF01-2345-6789-ABCD-EF0123456789"}}},
        ReadCase{"EveryDamageSaidAndTheGoodRecordAfterItCounts",
                 k256 + "\nfail\n" + kU1 + "\na\nfail\n../evil\nb\n" + k256 + "\n" + kU1 +
                     "\nc\nsuccess\n" + kU2 + "\n",
                 {{"a", "fail", ""}, {"c", "success", kU2}},
                 {"cindral: ledger recuuid line 1: longer than 255 characters; its record is "
                  "skipped",
                  "cindral: ledger recuuid line 6: not a UUID; it is not reused",
                  "cindral: ledger recuuid line 8: longer than 255 characters; its record is "
                  "skipped"}},
        ReadCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Each "u" is not a UUID, so all four records keep an empty UUID, and the report is not checked.
// Only the exact lowercase word counts as success: capitals, a trailing space and a carriage
// return all fail.
TEST(ReadLedgerTest, OnlyTheExactWordIsSuccess) {
    std::istringstream in("a\nsuccess\nu\nb\nSuccess\nu\nc\nsuccess \nu\nd\nsuccess\r\nu\n");
    std::ostringstream report;
    const std::vector<LedgerRecord> records = ReadLedger(in, report).records;
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(records[0].succeeded());
    EXPECT_FALSE(records[1].succeeded());
    EXPECT_FALSE(records[2].succeeded());
    EXPECT_FALSE(records[3].succeeded());
}

// Exactly kMaxLedgerRecords records come first, then one full record and a partial one. The reader
// must stop before it consumes any byte of the next record. Reading the stream's rdbuf afterwards
// must then give rest unchanged, which a writer's CarryOver can copy.
TEST(ReadLedgerTest, StopsAtTheRecordBoundRightBeforeTheFirstRecordNotRead) {
    std::string file;
    for (std::size_t i = 0; i < kMaxLedgerRecords; ++i) file += "a\nfail\nu\n";
    const std::string rest = "b\nsuccess\n" + kU1 + "\nhalf a rec";
    std::istringstream in(file + rest);
    std::ostringstream report;
    const LedgerContents contents = ReadLedger(in, report);
    EXPECT_EQ(contents.records.size(), kMaxLedgerRecords);
    EXPECT_TRUE(contents.stoppedAtBound);
    std::ostringstream unread;
    unread << in.rdbuf();
    EXPECT_EQ(unread.str(), rest);
}

// Records skipped for overlong lines still count towards the bound. A ledger made only of damaged
// records therefore stops reading at the same place as a good one.
TEST(ReadLedgerTest, SkippedRecordsCountTowardsTheBound) {
    std::string file;
    for (std::size_t i = 0; i < kMaxLedgerRecords; ++i) file += "a\n" + k256 + "\n" + kU1 + "\n";
    const std::string rest = "b\nsuccess\n" + kU1 + "\n";
    std::istringstream in(file + rest);
    std::ostringstream report;
    const LedgerContents contents = ReadLedger(in, report);
    EXPECT_TRUE(contents.records.empty());
    EXPECT_TRUE(contents.stoppedAtBound);
    std::ostringstream unread;
    unread << in.rdbuf();
    EXPECT_EQ(unread.str(), rest);
}

// A name and whether IsPlainFileName must accept it.
struct NameCase {
    std::string name;
    bool plain;
};

class IsPlainFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(IsPlainFileNameTest, AcceptsOnlyNamesThatStayInTheDirectory) {
    EXPECT_EQ(IsPlainFileName(GetParam().name), GetParam().plain);
}

// Spaces, a carriage return and leading dots are accepted. Refused are the empty name, "." and
// "..", any slash, and an embedded NUL. The NUL case uses the length-taking string constructor
// because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Table, IsPlainFileNameTest,
                         ::testing::Values(NameCase{"crash.dmp", true},
                                           NameCase{"..crash.dmp", true},
                                           NameCase{"a b.dmp\r", true}, NameCase{"", false},
                                           NameCase{".", false}, NameCase{"..", false},
                                           NameCase{"../x", false}, NameCase{"a/b", false},
                                           NameCase{"/etc/passwd", false}, NameCase{"a/", false},
                                           NameCase{std::string("recuuid\0x", 9), false}));

// Write takes a name, a success flag and a UUID, and the flag becomes "success" or "fail". The
// temporary file lies in the ledger's own directory, and the ledger keeps its old bytes until
// Commit, after which the temporary file is gone.
TEST(LedgerWriterTest, CommitReplacesTheLedger) {
    testing::TempDir dir;
    const fs::path ledger = dir / "recuuid";
    testing::WriteFile(ledger, "old\nfail\nu\n");
    {
        LedgerWriter writer(ledger);
        ASSERT_TRUE(writer.isOpen());
        EXPECT_NE(writer.temporaryPath().extension(), ".tmp");
        EXPECT_EQ(writer.temporaryPath().parent_path(), dir.path());
        writer.Write("a.dmp", true, kU1);
        writer.Write("b.dmp", false, kU2);
        EXPECT_EQ(testing::ReadFile(ledger), "old\nfail\nu\n") << "untouched until the commit";
        EXPECT_TRUE(writer.Commit());
        EXPECT_FALSE(fs::exists(writer.temporaryPath()));
    }
    EXPECT_EQ(testing::ReadFile(ledger), "a.dmp\nsuccess\n" + kU1 + "\nb.dmp\nfail\n" + kU2 + "\n");
}

// Committing without any Write still replaces the old ledger, leaving it empty.
TEST(LedgerWriterTest, NothingWrittenStillReplacesWithAnEmptyLedger) {
    testing::TempDir dir;
    testing::WriteFile(dir / "recuuid", "old\nfail\nu\n");
    LedgerWriter writer(dir / "recuuid");
    EXPECT_TRUE(writer.Commit());
    EXPECT_EQ(testing::ReadFile(dir / "recuuid"), "");
}

// Destroying a writer without Commit removes its temporary file and leaves the old ledger as it
// was.
TEST(LedgerWriterTest, AbandonedWriterLeavesTheOldLedgerAndNoTemporaryFile) {
    testing::TempDir dir;
    testing::WriteFile(dir / "recuuid", "old\nfail\nu\n");
    fs::path temporary;
    {
        LedgerWriter writer(dir / "recuuid");
        temporary = writer.temporaryPath();
        writer.Write("a.dmp", true, kU1);
    }
    EXPECT_EQ(testing::ReadFile(dir / "recuuid"), "old\nfail\nu\n");
    EXPECT_FALSE(fs::exists(temporary));
}

// The temporary name is the ledger's path plus ".new". A non-empty directory placed there makes
// the writer fail to open. Write is still accepted without throwing, Commit returns false, and the
// error goes to standard error.
TEST(LedgerWriterTest, UnwritableLocationKeepsOldLedgerAndReportsIt) {
    testing::TempDir dir;
    testing::WriteFile(dir / "recuuid", "old\nfail\nu\n");
    // The temporary name is taken by a directory that cannot be removed, so it
    // cannot be opened as a file.
    testing::WriteFile(fs::path(dir / "recuuid").concat(".new") / "inside", "x");
    testing::ConsoleCapture capture;
    LedgerWriter writer(dir / "recuuid");
    EXPECT_FALSE(writer.isOpen());
    writer.Write("a.dmp", true, kU1);
    EXPECT_FALSE(writer.Commit());
    EXPECT_EQ(testing::ReadFile(dir / "recuuid"), "old\nfail\nu\n");
    EXPECT_NE(capture.err(), "");
}

// A link, a FIFO and a half-written file are each put at the temporary name in turn. After each
// commit the ledger must be a regular file holding only the new record, and the link's target must
// be untouched.
TEST(LedgerWriterTest, RemnantUnderTheTemporaryNameIsReplacedNotWrittenThrough) {
    testing::TempDir dir;
    const fs::path ledger = dir / "recuuid";
    const fs::path temporary = fs::path(ledger).concat(".new");
    testing::WriteFile(dir / "elsewhere", "not the ledger's");
    // A link would lead the write to another file; a FIFO would block it for good.
    // Each maker says why the system cannot make its remnant, or nothing.
    const std::vector<std::function<bool(std::string&)>> remnants = {
        [&](std::string& why) { return testing::MakeFileLink(dir / "elsewhere", temporary, why); },
        [&](std::string& why) { return testing::MakeFifo(temporary, why); },
        [&](std::string&) {
            testing::WriteFile(temporary, "half a ledger\nfa");
            return true;
        }};
    std::string unmade;
    // A remnant this system cannot make is noted with its reason, and the loop goes on to try the
    // rest.
    for (const auto& makeRemnant : remnants) {
        std::string why;
        if (!makeRemnant(why)) {
            unmade += why + "; ";
            continue;
        }
        {
            LedgerWriter writer(ledger);
            ASSERT_TRUE(writer.isOpen());
            writer.Write("a.dmp", true, kU1);
            EXPECT_TRUE(writer.Commit());
        }
        EXPECT_EQ(testing::ReadFile(ledger), "a.dmp\nsuccess\n" + kU1 + "\n");
        // symlink_status does not follow a link, so this fails if the ledger itself ended up as a
        // link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ledger)));
        EXPECT_EQ(testing::ReadFile(dir / "elsewhere"), "not the ledger's");
    }
    // The skip comes after the loop, so every remnant that could be made has already been checked.
    if (!unmade.empty()) GTEST_SKIP() << "only some remnants tried: " << unmade;
}

// The carried-over rest holds a 300-character line and a partial last record, yet it appears
// unchanged after the new records. CarryOver copies the bytes without parsing them again.
TEST(LedgerWriterTest, CarriedOverRestFollowsTheNewRecordsAsItStands) {
    testing::TempDir dir;
    const std::string rest = "late.dmp\nfail\n" + kU2 + "\n" + std::string(300, 'x') + "\nha";
    std::istringstream previous(rest);
    {
        LedgerWriter writer(dir / "recuuid");
        writer.Write("a.dmp", true, kU1);
        writer.CarryOver(*previous.rdbuf());
        EXPECT_TRUE(writer.Commit());
    }
    EXPECT_EQ(testing::ReadFile(dir / "recuuid"), "a.dmp\nsuccess\n" + kU1 + "\n" + rest);
}

// A name containing newlines would forge a record with "success" in it. Write refuses it with a
// report mentioning a line end, and reading the ledger back finds only a.dmp and d.dmp, still in
// correct three-line framing.
TEST(LedgerWriterTest, NameWithALineEndIsNotRecordedAndTheOthersStayFramed) {
    testing::TempDir dir;
    testing::ConsoleCapture capture;
    {
        LedgerWriter writer(dir / "recuuid");
        writer.Write("a.dmp", false, kU1);
        writer.Write("b\nsuccess\nc.dmp", false, kU2);
        writer.Write("d.dmp", false, kU2);
        EXPECT_TRUE(writer.Commit());
    }
    std::istringstream in(testing::ReadFile(dir / "recuuid"));
    std::ostringstream report;
    const std::vector<LedgerRecord> records = ReadLedger(in, report).records;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "a.dmp");
    EXPECT_EQ(records[1].name, "d.dmp");
    EXPECT_FALSE(records[1].succeeded());
    EXPECT_NE(capture.err().find("line end"), std::string::npos) << capture.err();
}

}  // namespace
}  // namespace cindral

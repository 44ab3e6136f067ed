// The real cindral executable, run as a child process against the local OSS
// endpoint: what it uploads, deletes, prints and records across runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "uploader/ledger.h"
#include "uploader/tests/byte_pattern.h"
#include "uploader/tests/child_process.h"
#include "uploader/tests/endpoint/endpoint_server.h"
#include "uploader/tests/endpoint/hostile_answers.h"
#include "uploader/tests/file_system_fixtures.h"
#include "uploader/tests/test_support.h"

namespace cindral {
namespace {
namespace fs = std::filesystem;

// StoredKeys and storedObject look objects up in this bucket, so every check depends on the run's
// default bucket being exactly this name.
constexpr const char* kBucket = "fhy-9qm9";  // the built-in default, never passed
// Written as the version file's time attribute. A dump whose write time is before it is deleted
// unsent; one written in that same second is still uploaded.
constexpr std::int64_t kBuildTime = 1700000000;
// Appears twice in every key that Key builds: once as the directory and once inside the file name.
constexpr const char* kVersion = "2.3.1";
// Each attempt is one PutObject: a request and up to three retries inside it.
constexpr int kRequestsPerFailedDump = 3 * 4;

// Short limits for runs that meet a fault which only a time-out ends, and short
// pauses between retries: a failing dump then costs a few seconds, not minutes.
const std::vector<std::string> kShortTimings = {"CINDRAL_REQUEST_TIMEOUT_MS=400",
                                                "CINDRAL_RETRY_SCALE_MS=10"};

// These fixed UUIDs have the shape IsNewUuid accepts. Records that carry them are reused by the
// run, and the tests tell them from fresh UUIDs by comparing values, not shapes.
const std::string kU1 = "AAAAAAAA-1111-4111-8111-111111111111";
const std::string kU2 = "BBBBBBBB-2222-4222-8222-222222222222";
const std::string kU3 = "CCCCCCCC-3333-4333-8333-333333333333";

// Resolved once, against the test program's directory rather than the working directory.
// lexically_normal folds away any ".." parts of the build-given relative path.
const std::string& Cindral() {
    static const std::string path =
        (testing::TestProgramDirectory() / CINDRAL_EXECUTABLE_FROM_TESTS)
            .lexically_normal()
            .string();
    return path;
}

// Drops the last four characters, the ".dmp", and puts the version around the stem. Example:
// Key("crash.dmp", U) gives "admin.Ostrel/2.3.1/crash-2.3.1-U.dmp".
std::string Key(const std::string& fileName, const std::string& uuid) {
    return std::string("admin.Ostrel/") + kVersion + "/" + fileName.substr(0, fileName.size() - 4) +
           "-" + kVersion + "-" + uuid + ".dmp";
}

// A ledger record is three newline-terminated lines: name, outcome, UUID. A ledger is these
// records concatenated.
std::string Record(const std::string& name, const std::string& outcome, const std::string& uuid) {
    return name + "\n" + outcome + "\n" + uuid + "\n";
}

// Splits on '\n' only, so '\r' stays in a line. A final newline adds no empty line: "a\nb\n" gives
// {"a","b"}, while "a\n\nb" keeps the empty middle line. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Accepts only upper-case hex with version digit 4 and variant digit 8, 9, A or B. regex_match
// needs the whole text to match, so trailing bytes fail.
bool IsNewUuid(const std::string& text) {
    static const std::regex pattern(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    return std::regex_match(text, pattern);
}

// Each test gets a fresh temporary directory holding the endpoint's store, the dump directory and
// a valid version file.
class CindralRunTest : public ::testing::Test {
  protected:
    // dir_ is declared before server_ and dumps_, so it exists when their paths are built from it.
    CindralRunTest() : server_(dir_ / "store"), dumps_(dir_ / "dumps") {
        fs::create_directories(dumps_);
        testing::WriteFile(dir_ / "ver.qmr",
                           std::string(R"(<?xml version="1.0" encoding="utf-8"?>)") +
                               "\n<version ver=\"" + kVersion + "\" time=\"" +
                               std::to_string(kBuildTime) + "\"/>\n");
    }

    // Appends " of " and the relative path to the content. Dump("one/same.dmp") therefore holds
    // "dump bytes of one/same.dmp", which lets a test tell which of two same-named dumps went
    // under which key.
    fs::path Dump(const std::string& relative, const std::string& content = "dump bytes") {
        testing::WriteFile(dumps_ / relative, content + " of " + relative);
        return dumps_ / relative;
    }

    // The order is fixed: index 1 is dmp_dir and index 2 is ver_path, and some tests overwrite
    // those two by index.
    std::vector<std::string> Arguments(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {Cindral(),
                                         "dmp_dir=" + dumps_.string(),
                                         "ver_path=" + (dir_ / "ver.qmr").string(),
                                         "oss_ep=" + server_.endpoint(),
                                         std::string("oss_aki=") + oss_test::kTestKeyId,
                                         std::string("oss_aks=") + oss_test::kTestSecret};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    testing::ChildResult RunCindral(const std::vector<std::string>& extra = {},
                                    const std::vector<std::string>& environment = {}) {
        return RunIn(dir_.path(), Arguments(extra), environment);
    }

    // Waits with ChildProcess's default limit, so a hung run is killed and fails the test.
    static testing::ChildResult RunIn(const fs::path& cwd, const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment = {}) {
        testing::ChildProcess child(args, cwd, environment);
        return child.Wait();
    }

    // The ledger lives inside the dump directory, not the working directory.
    std::string Ledger() const { return testing::ReadFile(dumps_ / "recuuid"); }
    std::vector<std::string> UuidFile() const {
        return Lines(testing::ReadFile(dumps_ / "cppuuid.txt"));
    }
    std::vector<std::string> StoredKeys() const { return server_.storedKeys(kBucket); }
    // The files that the run writes under a temporary name, found in the dump directory.
    std::vector<std::string> TemporaryFiles() const {
        // symlink_status does not follow links, so a link or FIFO left under a temporary name is
        // found too, even a dangling one.
        std::vector<std::string> found;
        for (const char* name : {"recuuid.new", "cppuuid.txt.new"}) {
            if (fs::exists(fs::symlink_status(dumps_ / name))) found.push_back(name);
        }
        return found;
    }

    testing::TempDir dir_;
    oss_test::EndpointServer server_;
    fs::path dumps_;
};

TEST_F(CindralRunTest, FirstRunUploadsDeletesAndRecordsSuccess) {
    const fs::path dump = Dump("crash_0412.dmp");
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_TRUE(IsNewUuid(uuids[0])) << uuids[0];
    EXPECT_FALSE(fs::exists(dump));
    // Exactly one object in the bucket, under the key built from the UUID the run wrote.
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{Key("crash_0412.dmp", uuids[0])});
    EXPECT_EQ(server_.storedObject(kBucket, Key("crash_0412.dmp", uuids[0])),
              "dump bytes of crash_0412.dmp");
    EXPECT_EQ(Ledger(), Record("crash_0412.dmp", "success", uuids[0]));

    // The run echoes each argument twice: first the whole argument, with the oss_aks value masked,
    // then only the part before '='. The program path has no '=' and is printed whole both times.
    // Example: "dmp_dir=/t/dumps" yields "dmp_dir=/t/dumps\ndmp_dir\n".
    std::string expected;
    for (const std::string& arg : Arguments()) {
        const bool secret = arg.rfind("oss_aks=", 0) == 0;
        expected += (secret ? "oss_aks=********" : arg) + "\n";
        expected += arg == Cindral() ? arg + "\n" : arg.substr(0, arg.find('=')) + "\n";
    }
    // After the arguments come the scanned path, the mode line and one success line per uploaded
    // dump.
    expected += "path: " + dump.string() + "\n";
    expected += "This is no decrypt mode\n";
    expected += dump.string() + " upload and delete success\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(CindralRunTest, EveryDumpUploadedOnceUnderItsOwnUuid) {
    Dump("a.dmp");
    Dump("one/same.dmp");
    Dump("two/same.dmp");
    Dump("three/levels/down/deep.dmp");
    Dump("notes.txt");
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 4u);
    std::vector<std::string> sorted = uuids;
    std::sort(sorted.begin(), sorted.end());
    // On a sorted list, unique returns end only when no two neighbours are equal, so all four
    // UUIDs differ.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "UUIDs differ";
    EXPECT_EQ(StoredKeys().size(), 4u);
    // Exactly four requests means no dump was retried or sent twice.
    EXPECT_EQ(server_.requests().size(), 4u) << "one request per dump";
    // Only .dmp files are dumps; other files in the directory are left alone.
    EXPECT_TRUE(fs::exists(dumps_ / "notes.txt"));
    EXPECT_FALSE(fs::exists(dumps_ / "one/same.dmp"));
    EXPECT_FALSE(fs::exists(dumps_ / "two/same.dmp"));
    for (const std::string& line : Lines(Ledger())) {
        EXPECT_NE(line, "fail");
    }
    // Four records of three lines each make 12 lines, and none of them is "fail".
    EXPECT_EQ(Lines(Ledger()).size(), 12u);
}

TEST_F(CindralRunTest, DumpsOlderThanTheBuildAreDeletedWithoutUpload) {
    const fs::path old = Dump("old.dmp");
    testing::SetWriteTime(old, kBuildTime - 1);
    const fs::path same = Dump("same_second.dmp");
    testing::SetWriteTime(same, kBuildTime);
    // The earlier failure of the deleted dump turns into a leftover without upload file.
    testing::WriteFile(dumps_ / "recuuid", Record("old.dmp", "fail", kU1));

    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(same));
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{Key("same_second.dmp", uuids[0])});
    // The fail record of old.dmp is gone: neither the dump nor an upload file is left for it.
    EXPECT_EQ(Ledger(), Record("same_second.dmp", "success", uuids[0]));
}

TEST_F(CindralRunTest, MissingVersionFileMeansNoAgeFilterAndEmptyVersion) {
    const fs::path old = Dump("old.dmp");
    testing::SetWriteTime(old, 10);
    fs::remove(dir_ / "ver.qmr");
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // With the version file missing, the run prints its path followed by a fixed byte sequence;
    // the test checks those exact bytes.
    EXPECT_NE(r.out.find((dir_ / "ver.qmr").string() + "\xB2\xBB\xB4\xE6\xD4\xDA\n"),
              std::string::npos);
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    // No age filter, since write time 10 was still uploaded. The empty version leaves both version
    // slots blank, giving "old--UUID".
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{"admin.Ostrel/old--" + uuids[0] + ".dmp"});
}

TEST_F(CindralRunTest, UnparsableVersionTimeDeletesNothingAndReportsIt) {
    const fs::path old = Dump("old.dmp");
    testing::SetWriteTime(old, 10);
    testing::WriteFile(dir_ / "ver.qmr", std::string(R"(<?xml version="1.0" encoding="utf-8"?>)") +
                                             "<version ver=\"1.0\" time=\"soon\"/>");
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The run reports the unparsable time, quoted, on standard error, then continues with no age
    // filter but with the parsed version.
    EXPECT_NE(r.err.find("\"soon\""), std::string::npos) << r.err;
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(StoredKeys(),
              std::vector<std::string>{"admin.Ostrel/1.0/old-1.0-" + uuids[0] + ".dmp"});
}

TEST_F(CindralRunTest, FailingEndpointKeepsDumpRecordsFailAndNextRunReusesItsUuid) {
    const fs::path dump = Dump("crash.dmp");
    // Failing all 12 requests makes each of the three attempts fail through every retry. The exact
    // count checked below also pins the number of retries.
    server_.command("fail500 " + std::to_string(kRequestsPerFailedDump));
    const testing::ChildResult first = RunCindral();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(fs::exists(dump));
    EXPECT_TRUE(StoredKeys().empty());
    EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(kRequestsPerFailedDump));
    EXPECT_EQ(first.out.find("upload and delete success"), std::string::npos);
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(Ledger(), Record("crash.dmp", "fail", uuids[0]));

    // The endpoint now answers normally. The fail record gives the dump back its first UUID, so
    // the object lands under the key the first run tried.
    const testing::ChildResult second = RunCindral();
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(UuidFile(), uuids);
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{Key("crash.dmp", uuids[0])});
    EXPECT_EQ(Ledger(), Record("crash.dmp", "success", uuids[0]));
}

TEST_F(CindralRunTest, LeftoverWithUploadFileIsUploadedAndDeletedWithoutRecord) {
    testing::WriteFile(dumps_ / "gone.dmp.tmp", "leftover bytes");
    // The record's name, not the upload file's name, goes into the key. nofile.dmp has neither a
    // dump nor an upload file, so its record is dropped.
    testing::WriteFile(dumps_ / "recuuid",
                       Record("gone.dmp", "fail", kU1) + Record("nofile.dmp", "fail", kU2));
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(dumps_ / "gone.dmp.tmp"));
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{Key("gone.dmp", kU1)});
    EXPECT_EQ(server_.storedObject(kBucket, Key("gone.dmp", kU1)), "leftover bytes");
    EXPECT_EQ(Ledger(), "");
    // Only dumps found by the scan get a UUID-file line; a leftover adds none.
    EXPECT_EQ(UuidFile(), std::vector<std::string>{});
    EXPECT_EQ(r.out.find("gone.dmp"), std::string::npos) << "a leftover prints nothing";
}

TEST_F(CindralRunTest, LeftoverThatFailsKeepsItsRecordAndFileAheadOfTheDumps) {
    testing::WriteFile(dumps_ / "gone.dmp.tmp", "leftover bytes");
    Dump("kept.dmp");
    // An outcome other than "success", here "broken", still makes gone.dmp a leftover to send.
    // kept.dmp's success record keeps it unsent.
    testing::WriteFile(dumps_ / "recuuid",
                       Record("kept.dmp", "success", kU2) + Record("gone.dmp", "broken", kU1));
    server_.command("fail500 " + std::to_string(kRequestsPerFailedDump));
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(dumps_ / "gone.dmp.tmp"));
    EXPECT_TRUE(fs::exists(dumps_ / "kept.dmp"));
    EXPECT_TRUE(StoredKeys().empty());
    // The rewritten ledger holds the leftovers that still fail first, then the dumps.
    EXPECT_EQ(Ledger(), Record("gone.dmp", "fail", kU1) + Record("kept.dmp", "success", kU2));
}

TEST_F(CindralRunTest, SuccessRecordKeepsItsDumpsMarkedAndUnsent) {
    Dump("one/same.dmp");
    Dump("two/same.dmp");
    // A success record marks every dump of that name wherever it lies, and both get the recorded
    // UUID. absent.dmp's record is dropped, since no file has its name.
    testing::WriteFile(dumps_ / "recuuid",
                       Record("same.dmp", "success", kU1) + Record("absent.dmp", "success", kU2));
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(dumps_ / "one/same.dmp"));
    EXPECT_TRUE(fs::exists(dumps_ / "two/same.dmp"));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(UuidFile(), (std::vector<std::string>{kU1, kU1}));
    EXPECT_EQ(Ledger(), Record("same.dmp", "success", kU1) + Record("same.dmp", "success", kU1));
}

TEST_F(CindralRunTest, FailureRecordGoesToTheFirstOfTwoDumpsWithItsName) {
    Dump("one/same.dmp");
    Dump("two/same.dmp");
    // A fail record is used once: the first dump with the name takes its UUID, and the second gets
    // a fresh one.
    testing::WriteFile(dumps_ / "recuuid", Record("same.dmp", "fail", kU1));
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 2u);
    EXPECT_EQ(uuids[0], kU1);
    EXPECT_TRUE(IsNewUuid(uuids[1]));
    // The scan printed the dumps in list order; the first got the recorded UUID.
    const std::size_t firstPath = r.out.find("path: ");
    ASSERT_NE(firstPath, std::string::npos);
    // Takes the path after "path: " (6 characters) up to the line end. Made relative to the dump
    // directory, it is exactly the suffix Dump wrote into that file.
    const std::string firstDump =
        r.out.substr(firstPath + 6, r.out.find('\n', firstPath) - firstPath - 6);
    EXPECT_EQ(server_.storedObject(kBucket, Key("same.dmp", kU1)),
              "dump bytes of " + fs::path(firstDump).lexically_relative(dumps_).generic_string());
}

TEST_F(CindralRunTest, SevenLineLedgerKeepsTwoRecordsAndDropsTheSeventhLine) {
    Dump("a.dmp");
    Dump("b.dmp");
    Dump("c.dmp");
    testing::WriteFile(dumps_ / "recuuid",
                       Record("a.dmp", "fail", kU1) + Record("b.dmp", "fail", kU2) + "c.dmp\n");
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> keys = {Key("a.dmp", kU1), Key("b.dmp", kU2)};
    for (const std::string& uuid : UuidFile()) {
        if (uuid != kU1 && uuid != kU2) {
            EXPECT_TRUE(IsNewUuid(uuid)) << "the lone seventh line gives c.dmp no UUID";
            keys.push_back(Key("c.dmp", uuid));
        }
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(StoredKeys(), keys);
    const std::string ledger = Ledger();
    // Three records after the run, a, b and c, all marked success.
    EXPECT_EQ(Lines(ledger).size(), 9u);
    EXPECT_NE(ledger.find(Record("a.dmp", "success", kU1)), std::string::npos) << ledger;
    EXPECT_NE(ledger.find(Record("b.dmp", "success", kU2)), std::string::npos) << ledger;
}

TEST_F(CindralRunTest, CarriageReturnLedgerHasNoSuccessAndMatchesNoDump) {
    const fs::path dump = Dump("a.dmp");
    // With CRLF endings each line keeps its '\r', so "a.dmp\r" names no dump, "success\r" is not
    // success, and the UUID line is not a UUID. The record is then dropped as having no file.
    testing::WriteFile(dumps_ / "recuuid", "a.dmp\r\nsuccess\r\n" + kU1 + "\r\n");
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(dump)) << "not marked: uploaded again";
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_NE(uuids[0], kU1);
    EXPECT_EQ(Ledger(), Record("a.dmp", "success", uuids[0]));
}

TEST_F(CindralRunTest, RelativeDumpDirectoryUploadsWhereScannedAndKeepsFilesInside) {
    const fs::path dump = Dump("sub/a.dmp");
    // A relative version path is read inside the dump directory.
    fs::rename(dir_ / "ver.qmr", dumps_ / "ver.qmr");
    std::vector<std::string> args = Arguments();
    // A relative dmp_dir is resolved against the working directory, dir_ here.
    args[1] = "dmp_dir=dumps";
    args[2] = "ver_path=ver.qmr";
    const testing::ChildResult r = RunIn(dir_.path(), args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // As the system joins names.
    const std::string shown = (fs::path("dumps") / "sub" / "a.dmp").string();
    EXPECT_NE(r.out.find("path: " + shown + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(shown + " upload and delete success\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_TRUE(fs::exists(dumps_ / "recuuid"));
    EXPECT_TRUE(fs::exists(dumps_ / "cppuuid.txt"));
    // The ledger and UUID file follow the dump directory, never the working directory.
    EXPECT_FALSE(fs::exists(dir_ / "recuuid"));
    EXPECT_FALSE(fs::exists(dir_ / "cppuuid.txt"));
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{Key("a.dmp", uuids[0])});
}

TEST_F(CindralRunTest, TamperedLedgerNamesReachNothingOutsideTheDumpDirectory) {
    testing::WriteFile(dir_ / "x.tmp", "outside");
    testing::WriteFile(dumps_ / "a/b.tmp", "in a subdirectory");
    testing::WriteFile(dumps_ / "keep.txt", "not a leftover");
    // "../x" would reach dir_/x.tmp outside, and "a/b" a subdirectory. The name with an embedded
    // zero byte would become keep.txt if cut at that byte as a C string. Each record must be
    // dropped with nothing read, sent or deleted.
    testing::WriteFile(dumps_ / "recuuid", Record("../x", "fail", kU1) +
                                               Record("a/b", "fail", kU2) +
                                               Record(std::string("keep.txt\0", 9), "fail", kU3));
    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(fs::exists(dir_ / "x.tmp"));
    EXPECT_TRUE(fs::exists(dumps_ / "a/b.tmp"));
    EXPECT_TRUE(fs::exists(dumps_ / "keep.txt"));
    EXPECT_EQ(Ledger(), "");
}

// Damage in the ledger costs only the record it is in, each case says so, and no
// byte of a record reaches a key unless it is the text of a UUID.
TEST_F(CindralRunTest, DamagedLedgerRecordsAreSaidAndCostOnlyThemselves) {
    for (const char* name : {"a.dmp", "b.dmp", "c.dmp", "d.dmp"}) Dump(name);
    testing::WriteFile(dumps_ / "gone.dmp.tmp", "leftover bytes");
    testing::WriteFile(dumps_ / "recuuid",
                       Record("a.dmp", "fail", "../../../../outside/evil?x=1#frag") +
                           Record(std::string(300, 'n') + ".dmp", "fail", kU1) +
                           Record("b.dmp", "success", kU2) + Record("c.dmp", "fail", kU3) +
                           Record("d.dmp", "fail", kU1.substr(0, 35)) +
                           Record("gone.dmp", "fail", "x/../../y"));

    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    EXPECT_EQ(r.err,
              "cindral: ledger recuuid line 3: not a UUID; it is not reused\n"
              "cindral: ledger recuuid line 4: longer than 255 characters; its record is skipped\n"
              "cindral: ledger recuuid line 15: not a UUID; it is not reused\n"
              "cindral: ledger recuuid line 18: not a UUID; it is not reused\n");
    for (const auto& request : server_.requests()) {
        EXPECT_EQ(request.url.find(".."), std::string::npos) << request.url;
        EXPECT_EQ(request.url.find("evil"), std::string::npos) << request.url;
        EXPECT_EQ(request.status, 200) << request.url;
    }
    // b.dmp's record after the over-long line still counts: it is not sent again.
    EXPECT_TRUE(fs::exists(dumps_ / "b.dmp"));
    // a, c, d and the leftover are sent; b's success record keeps it unsent even though it follows
    // the skipped record. kU1 sits only in the skipped and damaged records, so no upload uses it.
    EXPECT_EQ(server_.requests().size(), 4u);
    std::string goneUuid;
    const std::string gonePrefix =
        std::string("admin.Ostrel/") + kVersion + "/gone-" + kVersion + "-";
    for (const std::string& key : StoredKeys()) {
        if (key.rfind(gonePrefix, 0) == 0) goneUuid = key.substr(gonePrefix.size(), 36);
    }
    ASSERT_TRUE(IsNewUuid(goneUuid)) << "the leftover is sent under a new UUID";
    EXPECT_EQ(server_.storedObject(kBucket, Key("gone.dmp", goneUuid)), "leftover bytes");
    EXPECT_FALSE(fs::exists(dumps_ / "gone.dmp.tmp"));

    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 4u);
    const std::vector<std::string> lines = Lines(Ledger());
    ASSERT_EQ(lines.size(), 12u) << Ledger();
    std::vector<std::string> keys = {Key("gone.dmp", goneUuid)};
    std::map<std::string, std::string> uuidOf;
    // The ledger's dump records follow the UUID file's order, so record i/3 carries UUID-file line
    // i/3.
    for (std::size_t i = 0; i < lines.size(); i += 3) {
        EXPECT_EQ(lines[i + 1], "success") << lines[i];
        EXPECT_EQ(lines[i + 2], uuids[i / 3]) << lines[i];
        uuidOf[lines[i]] = lines[i + 2];
        // b.dmp was never uploaded, so it adds no expected key.
        if (lines[i] != "b.dmp") keys.push_back(Key(lines[i], lines[i + 2]));
    }
    EXPECT_EQ(uuidOf["b.dmp"], kU2);
    EXPECT_EQ(uuidOf["c.dmp"], kU3);
    EXPECT_TRUE(IsNewUuid(uuidOf["a.dmp"])) << uuidOf["a.dmp"];
    EXPECT_TRUE(IsNewUuid(uuidOf["d.dmp"])) << uuidOf["d.dmp"];
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(StoredKeys(), keys);
}

// A FIFO at any path the run opens would block it until someone opened the other
// end; none may hold the run, the ledger comes out whole, and the files it writes
// anew take the FIFOs' places.
TEST_F(CindralRunTest, FifosAtItsPathsNeverHoldTheRun) {
    for (const fs::path& fifo :
         {dumps_ / "pipe.dmp", dumps_ / "leftover.dmp.tmp", dumps_ / "cppuuid.txt",
          dumps_ / "recuuid.new", dir_ / "ver.qmr"}) {
        // ver.qmr already exists from the fixture, so each path is cleared before its FIFO is
        // made. The test is skipped where FIFOs cannot be made.
        fs::remove(fifo);
        std::string why;
        if (!testing::MakeFifo(fifo, why)) GTEST_SKIP() << why;
    }
    testing::WriteFile(dumps_ / "recuuid", Record("leftover.dmp", "fail", kU1));
    const fs::path dump = Dump("a.dmp");

    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The leftover is named by its file name, the scanned dump by its full path.
    EXPECT_NE(r.err.find("not uploading leftover.dmp.tmp: it is not a regular file"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("not uploading " + (dumps_ / "pipe.dmp").string() +
                         ": it is not a regular file"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(testing::IsFifo(dumps_ / "pipe.dmp"));
    EXPECT_TRUE(testing::IsFifo(dumps_ / "leftover.dmp.tmp"));
    // The UUID file at a FIFO's place is replaced by a regular file rather than opened as the
    // FIFO.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dumps_ / "cppuuid.txt")));
    // Both pipe.dmp and a.dmp got a UUID line, though only a.dmp was sent.
    EXPECT_EQ(UuidFile().size(), 2u);
    // The version file read as empty: no version number, and no age filter.
    const std::string prefix = "admin.Ostrel/a--";
    const std::vector<std::string> stored = StoredKeys();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].rfind(prefix, 0), 0u) << stored[0];
    const std::string uuid = stored[0].substr(prefix.size(), 36);
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_EQ(server_.requests().size(), 1u) << "nothing is sent for a FIFO";
    const std::string ledger = Ledger();
    // The leftover's record opens the ledger unchanged, ahead of the dump records.
    EXPECT_EQ(ledger.rfind(Record("leftover.dmp", "fail", kU1), 0), 0u) << ledger;
    EXPECT_NE(ledger.find(Record("a.dmp", "success", uuid)), std::string::npos) << ledger;
    EXPECT_NE(ledger.find("pipe.dmp\nfail\n"), std::string::npos) << ledger;
    // Three records: the leftover, a.dmp and pipe.dmp.
    EXPECT_EQ(Lines(ledger).size(), 9u) << ledger;
}

TEST_F(CindralRunTest, DumpWrittenToDuringItsUploadIsSentAgainWholeBeforeItIsDeleted) {
    const fs::path dump = Dump("growing.dmp", "first half");
    // The answer to the first upload takes over a second: time to write more.
    server_.command("trickle 1");
    testing::ChildProcess child(Arguments(), dir_.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_.requests().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(dump, std::ios::binary | std::ios::app) << ", second half";
    const testing::ChildResult r = child.Wait();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    EXPECT_FALSE(fs::exists(dump));
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(server_.storedObject(kBucket, Key("growing.dmp", uuids[0])),
              "first half of growing.dmp, second half");
    // The changed file was sent a second time, whole, and only then deleted.
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(Ledger(), Record("growing.dmp", "success", uuids[0]));
}

// The run records every dump it is about to send as failed under its UUID before
// it sends the first, in a ledger replaced whole, so a run that dies leaves the
// next one the same keys and a ledger that is whole.
TEST_F(CindralRunTest, KilledMidUploadLeavesALedgerOfFailuresUnderTheSameUuids) {
    const fs::path dump = Dump("a.dmp");
    const std::string previous = Record("a.dmp", "fail", kU1) + Record("b.dmp", "success", kU2);
    testing::WriteFile(dumps_ / "recuuid", previous);
    // The endpoint never answers the first request, so the run is caught inside its upload.
    server_.command("stall 1");
    testing::ChildProcess child(Arguments(), dir_.path());
    // The endpoint journals a stalled request on arrival: then the run is inside its upload.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_.requests().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child.Kill();
    const testing::ChildResult r = child.Wait();
    EXPECT_TRUE(r.killed);
    // The success record of a dump that is gone would not survive a run either.
    EXPECT_EQ(Ledger(), Record("a.dmp", "fail", kU1));
    EXPECT_TRUE(fs::exists(dump));
    EXPECT_EQ(UuidFile(), std::vector<std::string>{kU1});
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
}

// A run killed at some moment of its uploads, and run again: the store ends with
// one object per dump and upload file, under the key of the first run, and
// nothing is left to send. The endpoint stores the held request's object and
// never answers, as a store does that is slow to answer when the machine goes
// down; the requests before it are served.
struct KillCase {
    // Used as the test's name suffix, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> dumps;
    bool leftover;  // gone.dmp, recorded as failed, with its upload file
    // How many requests the endpoint serves normally before it holds the next one.
    int servedBeforeTheKill;
};

// Found by argument-dependent lookup, so gtest prints the case's name rather than its bytes in
// failure messages.
void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledRunTest : public CindralRunTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledRunTest, NextRunLeavesOneObjectPerDumpAndNothingToSend) {
    const KillCase& c = GetParam();
    for (const std::string& name : c.dumps) Dump(name);
    if (c.leftover) {
        testing::WriteFile(dumps_ / "gone.dmp.tmp", "leftover bytes");
        testing::WriteFile(dumps_ / "recuuid", Record("gone.dmp", "fail", kU1));
    }
    server_.command("pass " + std::to_string(c.servedBeforeTheKill));
    server_.command("hold 1");
    {
        testing::ChildProcess first(Arguments(), dir_.path());
        // Blocks until the run's request is held, so the kill always comes at the chosen moment.
        server_.awaitHeld(1);
        first.Kill();
        EXPECT_TRUE(first.Wait().killed);
    }
    ASSERT_EQ(server_.requests().size(), static_cast<std::size_t>(c.servedBeforeTheKill + 1));
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
    // What the killed run left: a failure under its UUID for every file it was
    // to send, the leftover first, then the dumps in the order of the UUID file.
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), c.dumps.size());
    std::vector<std::string> names;
    std::vector<std::string> keys;
    std::vector<std::string> lines = Lines(Ledger());
    // Example: the last case has two dumps plus the leftover, giving 3 × 3 = 9 lines.
    ASSERT_EQ(lines.size(), 3 * (c.dumps.size() + (c.leftover ? 1 : 0))) << Ledger();
    for (std::size_t i = 0; i < lines.size(); i += 3) {
        EXPECT_EQ(lines[i + 1], "fail");
        names.push_back(lines[i]);
        keys.push_back(Key(lines[i], lines[i + 2]));
    }
    if (c.leftover) {
        EXPECT_EQ(names.front(), "gone.dmp");
        EXPECT_EQ(keys.front(), Key("gone.dmp", kU1));
    }
    // The dump records are the last ones in the ledger and follow the UUID file's order.
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        EXPECT_EQ(keys[keys.size() - uuids.size() + i],
                  Key(names[names.size() - uuids.size() + i], uuids[i]));
    }
    // Those sent before the kill are stored and deleted; the held one is stored.
    EXPECT_EQ(StoredKeys().size(), static_cast<std::size_t>(c.servedBeforeTheKill + 1));
    const std::size_t firstDump = names.size() - uuids.size();
    std::vector<std::string> presentAfterTheKill;
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        // Dumps the killed run had not yet deleted. The second run must end with a success record,
        // under the first run's UUID, for exactly these.
        if (fs::exists(dumps_ / names[firstDump + i])) {
            presentAfterTheKill.push_back(Record(names[firstDump + i], "success", uuids[i]));
        }
    }

    const testing::ChildResult second = RunCindral();
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, "");

    std::sort(keys.begin(), keys.end());
    // Equal sorted key lists mean every upload of the second run went to a key the first run had
    // already chosen, so no object is doubled.
    EXPECT_EQ(StoredKeys(), keys) << "one object per dump, under the first run's key";
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        const std::string& name = names[firstDump + i];
        EXPECT_FALSE(fs::exists(dumps_ / name)) << name;
        EXPECT_EQ(server_.storedObject(kBucket, Key(name, uuids[i])), "dump bytes of " + name);
    }
    EXPECT_FALSE(fs::exists(dumps_ / "gone.dmp.tmp"));
    if (c.leftover) {
        EXPECT_EQ(server_.storedObject(kBucket, Key("gone.dmp", kU1)), "leftover bytes");
    }
    // The ledger says success for each dump that the second run found; those that
    // the first run deleted, and the leftover, are done with.
    const std::vector<std::string> left = Lines(Ledger());
    std::vector<std::string> records;
    // Stops before any partial record at the end.
    for (std::size_t i = 0; i + 3 <= left.size(); i += 3) {
        records.push_back(Record(left[i], left[i + 1], left[i + 2]));
    }
    std::sort(records.begin(), records.end());
    std::sort(presentAfterTheKill.begin(), presentAfterTheKill.end());
    EXPECT_EQ(records, presentAfterTheKill) << Ledger();
    EXPECT_FALSE(presentAfterTheKill.empty()) << "the held dump at least";
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});

    const std::size_t requestsSoFar = server_.requests().size();
    const testing::ChildResult third = RunCindral();
    ASSERT_EQ(third.exitCode, 0) << third.err;
    // No request proves nothing was left to send, and the empty ledger shows the success records
    // were dropped once their dumps were gone.
    EXPECT_EQ(server_.requests().size(), requestsSoFar) << "nothing is left to send";
    EXPECT_EQ(StoredKeys(), keys);
    EXPECT_EQ(Ledger(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KilledRunTest,
    ::testing::Values(KillCase{"WhileTheOnlyDumpIsStoredButNotAnswered", {"crash_1.dmp"}, false, 0},
                      KillCase{"AfterOneDumpWasDeletedAndTheNextIsStored",
                               {"crash_1.dmp", "crash_2.dmp", "crash_3.dmp"},
                               false,
                               1},
                      KillCase{"WhileALeftoverIsStoredButNotAnswered", {"crash_1.dmp"}, true, 0},
                      KillCase{"AfterTheLeftoverWasSentAndADumpIsStored",
                               {"crash_1.dmp", "crash_2.dmp"},
                               true,
                               1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CindralRunTest, UnwalkableDumpDirectoryEndsWithCodeTwoAndTouchesNothing) {
    std::vector<std::string> args = Arguments();
    // A dump directory that does not exist cannot be walked, so the run stops with code 2 before
    // any upload.
    args[1] = "dmp_dir=" + (dir_ / "absent").string();
    const testing::ChildResult r = RunIn(dir_.path(), args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find((dir_ / "absent").string()), std::string::npos) << r.err;
    EXPECT_TRUE(server_.requests().empty());
}

// Answers that look like a stored object to a client that checks only the
// status. None may cost a dump: each attempt fails, the dump stays, and the
// ledger says "fail" under the UUID the next run will use again.
class HostileEndpointTest : public CindralRunTest,
                            public ::testing::WithParamInterface<oss_test::HostileAnswer> {};

TEST_P(HostileEndpointTest, KeepsTheDumpAndRecordsFail) {
    const auto& c = GetParam();
    // Seed 7 gives the same bytes on every run, sized by the case.
    const std::string content = testing::BytePattern(c.fileSize, 7);
    testing::WriteFile(dumps_ / "crash.dmp", content);
    server_.command(std::string(c.fault) + " " + std::to_string(kRequestsPerFailedDump));

    // The short timings make faults that only a time-out ends cost milliseconds per request.
    const testing::ChildResult r = RunCindral({}, kShortTimings);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    EXPECT_EQ(r.out.find("upload and delete success"), std::string::npos) << r.out;
    // Compared with == rather than EXPECT_EQ, so a failure does not print the whole binary file.
    EXPECT_TRUE(testing::ReadFile(dumps_ / "crash.dmp") == content)
        << "the dump is gone or changed";
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(Ledger(), Record("crash.dmp", "fail", uuids[0]));
    const auto requests = server_.requests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kRequestsPerFailedDump));
    // Every request met the fault; none slipped through to a normal answer.
    for (const auto& request : requests) EXPECT_EQ(request.fault, c.fault);
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileEndpointTest,
                         ::testing::ValuesIn(oss_test::kHostileAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CindralRunTest, TimingSettingThatIsNoNumberIsReportedAndIgnored) {
    const fs::path dump = Dump("a.dmp");
    const testing::ChildResult r =
        RunCindral({}, {"CINDRAL_REQUEST_TIMEOUT_MS=soon", "CINDRAL_RETRY_SCALE_MS=-1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("ignoring CINDRAL_REQUEST_TIMEOUT_MS=soon"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ignoring CINDRAL_RETRY_SCALE_MS=-1"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dump));
}

// Anyone who can write into the dump directory can plant links there; none may
// lead the run to send a file from elsewhere, and each stays where it is.
TEST_F(CindralRunTest, LinkedDumpsAndUploadFilesAreRefusedAndLeftInPlace) {
    testing::WriteFile(dir_ / "elsewhere.dmp", "not a dump of this directory");
    std::string why;
    // MakeFileLink takes the target first and the link second. The test is skipped where links
    // cannot be made.
    if (!testing::MakeFileLink(dir_ / "elsewhere.dmp", dumps_ / "link.dmp", why) ||
        !testing::MakeFileLink(dir_ / "elsewhere.dmp", dumps_ / "gone.dmp.tmp", why) ||
        !testing::MakeFileLink(dir_ / "nothing-there", dumps_ / "dangling.dmp.tmp", why)) {
        GTEST_SKIP() << why;
    }
    testing::WriteFile(dumps_ / "recuuid",
                       Record("gone.dmp", "fail", kU1) + Record("dangling.dmp", "fail", kU2));
    const fs::path dump = Dump("real.dmp");

    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The only request is real.dmp's; no linked file was read for sending.
    EXPECT_NE(requests[0].key.find("/real-"), std::string::npos) << requests[0].key;
    EXPECT_FALSE(fs::exists(dump));
    for (const char* link : {"link.dmp", "gone.dmp.tmp", "dangling.dmp.tmp"}) {
        EXPECT_TRUE(testing::IsLink(dumps_ / link)) << link;
        const std::string line = std::string(": it is a link; it stays in place\n");
        EXPECT_NE(r.err.find(std::string(link) + line), std::string::npos) << r.err;
    }
    EXPECT_EQ(testing::ReadFile(dir_ / "elsewhere.dmp"), "not a dump of this directory");
    // Exactly one stderr line per link, and nothing else.
    EXPECT_EQ(Lines(r.err).size(), 3u) << "one line per link: " << r.err;
    // The leftovers keep their records; the linked dump is recorded as not uploaded.
    const std::string ledger = Ledger();
    EXPECT_EQ(
        ledger.rfind(Record("gone.dmp", "fail", kU1) + Record("dangling.dmp", "fail", kU2), 0), 0u)
        << ledger;
    // The linked dump is recorded as failed; the leftovers keep their records ahead of the dump
    // records.
    EXPECT_NE(ledger.find("link.dmp\nfail\n"), std::string::npos) << ledger;
    EXPECT_NE(ledger.find("real.dmp\nsuccess\n"), std::string::npos) << ledger;
}

TEST_F(CindralRunTest, LinksAtTheFilesItWritesAreReplacedNotWrittenThrough) {
    testing::WriteFile(dir_ / "precious", "someone else's file");
    // A ledger reached through a link is not read either: it is taken as empty.
    testing::WriteFile(dir_ / "other-ledger", Record("a.dmp", "success", kU1));
    std::string why;
    // Writing through these links would change files outside the dump directory.
    if (!testing::MakeFileLink(dir_ / "precious", dumps_ / "cppuuid.txt", why) ||
        !testing::MakeFileLink(dir_ / "other-ledger", dumps_ / "recuuid", why)) {
        GTEST_SKIP() << why;
    }
    const fs::path dump = Dump("a.dmp");

    const testing::ChildResult r = RunCindral();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    EXPECT_EQ(testing::ReadFile(dir_ / "precious"), "someone else's file");
    EXPECT_EQ(testing::ReadFile(dir_ / "other-ledger"), Record("a.dmp", "success", kU1));
    EXPECT_NE(r.err.find("ledger recuuid: it is a link; it is taken as empty"), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dumps_ / "cppuuid.txt")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dumps_ / "recuuid")));
    const std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    // The linked ledger's success record for a.dmp was not honoured, so a.dmp is sent under a
    // fresh UUID.
    EXPECT_NE(uuids[0], kU1);
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_EQ(Ledger(), Record("a.dmp", "success", uuids[0]));
}

// The bound on what is read of the ledger protects memory, not records: those
// beyond it stand in the rewritten ledger as they were, for a later run.
TEST_F(CindralRunTest, LedgerRecordsBeyondTheBoundAreKeptForTheNextRun) {
    std::string ledger;
    // kMaxLedgerRecords records fill the bound exactly, and the two after it lie beyond what the
    // run reads.
    for (std::size_t i = 0; i < kMaxLedgerRecords; ++i) {
        // Failures whose dump and upload file are gone: the run drops them.
        ledger += Record("old" + std::to_string(i) + ".dmp", "fail", kU3);
    }
    const std::string beyond = Record("gone.dmp", "fail", kU1) + Record("late.dmp", "success", kU2);
    testing::WriteFile(dumps_ / "recuuid", ledger + beyond);
    testing::WriteFile(dumps_ / "gone.dmp.tmp", "leftover bytes");

    const testing::ChildResult first = RunCindral();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.err.find("holds more than 100000 records; the rest is kept"), std::string::npos)
        << first.err;
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(fs::exists(dumps_ / "gone.dmp.tmp"));
    // The old records are dropped and the unread ones are kept as they were, so gone.dmp.tmp is
    // not sent this run.
    EXPECT_EQ(Ledger(), beyond);

    const testing::ChildResult second = RunCindral();
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_FALSE(fs::exists(dumps_ / "gone.dmp.tmp"));
    // Now read, gone.dmp's record sends its upload file under kU1. late.dmp's success record is
    // dropped, as its dump does not exist.
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{Key("gone.dmp", kU1)});
    EXPECT_EQ(Ledger(), "");
}

// The ledger written before the uploads carries the unread records too, and the
// one written after them finds them where the first one put them.
TEST_F(CindralRunTest, LedgerRecordsBeyondTheBoundSurviveEveryLedgerOfARun) {
    std::string ledger;
    for (std::size_t i = 0; i < kMaxLedgerRecords; ++i) {
        ledger += Record("old" + std::to_string(i) + ".dmp", "fail", kU3);
    }
    const std::string beyond = Record("gone.dmp", "fail", kU1) + Record("late.dmp", "success", kU2);
    testing::WriteFile(dumps_ / "recuuid", ledger + beyond);
    Dump("a.dmp");
    const testing::ChildResult completed = RunCindral();
    ASSERT_EQ(completed.exitCode, 0) << completed.err;
    std::vector<std::string> uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    // The unread records follow the run's own records in the final ledger.
    EXPECT_EQ(Ledger(), Record("a.dmp", "success", uuids[0]) + beyond);
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});

    testing::WriteFile(dumps_ / "recuuid", ledger + beyond);
    Dump("b.dmp");
    server_.command("hold 1");
    {
        testing::ChildProcess killed(Arguments(), dir_.path());
        server_.awaitHeld(1);
        killed.Kill();
        EXPECT_TRUE(killed.Wait().killed);
    }
    uuids = UuidFile();
    ASSERT_EQ(uuids.size(), 1u);
    // The ledger written before the killed upload already holds b.dmp's fail record followed by
    // the unread records.
    EXPECT_EQ(Ledger(), Record("b.dmp", "fail", uuids[0]) + beyond);
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace cindral

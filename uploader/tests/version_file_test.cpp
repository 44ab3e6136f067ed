/*
 * Checks how the version-file readers choose a form and pull values out. LoadVersionInfo picks
 * JSON by the path, and otherwise plain or scrambled XML by the file's opening bytes. The
 * attribute and JSON readers take substrings between fixed markers. Each case writes a file into a
 * fresh temporary directory, captures the console, calls a reader, and compares both the values
 * and the printed lines. The expected strings record the readers' quirks, such as skipped
 * characters and unclosed values, so any change to the parsing shows up here.
 */
#include "uploader/version_file.h"

#include <gtest/gtest.h>

#include <string>

#include "uploader/sign_file_decoder.h"
#include "uploader/tests/test_support.h"

namespace cindral {
namespace {

// A file that starts with exactly these bytes is read as plain. Any other first bytes, including
// an empty file, make it read as scrambled.
const std::string kDeclaration(kXmlDeclaration);
const std::string kBody =
    "\n<root>\n  <version ver=\"2.3.1\" time=\"1700000000\" channel=\"stable\"/>\n</root>\n";
// The cases expect this line once for each attribute read of scrambled text that has no trailer,
// which is twice per LoadVersionInfo call.
const std::string kNoTrailerNote = "This is not a encrypted file with sign name. \n";

// Scrambles a copy in place with SignFileDecoder, giving the bytes a scrambled version file holds.
std::string Scrambled(std::string text) {
    SignFileDecoder::Scramble(text.data(), static_cast<std::int32_t>(text.size()));
    return text;
}

// One LoadVersionInfo case. fileName is relative to the temporary directory and may contain a
// subdirectory, and console is the whole expected standard output.
struct LoadCase {
    std::string name;
    std::string fileName;
    std::string content;
    std::string console;
    std::string time;
    std::string version;
};

class LoadVersionInfoTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadVersionInfoTest, ReadsFormAndValues) {
    const LoadCase& c = GetParam();
    testing::TempDir dir;
    const std::string path = (dir / c.fileName).string();
    testing::WriteFile(path, c.content);
    // Capture starts after the file is written, so only the reader's own output is compared.
    testing::ConsoleCapture capture;
    const VersionInfo info = LoadVersionInfo(path);
    EXPECT_EQ(capture.out(), c.console);
    EXPECT_EQ(info.time, c.time);
    EXPECT_EQ(info.version, c.version);
}

// Appending this after scrambled text avoids the no-trailer note, as the cases with and without it
// show.
const std::string kTrailer = Scrambled(kSignName);

// A byte-order mark, upper-case encoding, single quotes or an empty file all change the first
// bytes, so each is decoded as scrambled and its plain text yields empty values. In
// ScrambledValueAtEndOfText the time has no closing quote and runs to the end of the text, so
// getting "42" shows the trailer is gone from the decoded text. Neither JSON case prints a mode
// line, and the last one is chosen only by ".json" in a directory name.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadVersionInfoTest,
    ::testing::Values(
        LoadCase{"Plain", "ver.qmr", kDeclaration + kBody, "This is no decrypt mode\n",
                 "1700000000", "2.3.1"},
        LoadCase{"ScrambledWithTrailer", "ver.qmr", Scrambled(kDeclaration + kBody) + kTrailer,
                 "This is decrypt mode\n", "1700000000", "2.3.1"},
        LoadCase{"ScrambledWithoutTrailerNotesEachRead", "ver.qmr", Scrambled(kDeclaration + kBody),
                 "This is decrypt mode\n" + kNoTrailerNote + kNoTrailerNote, "1700000000", "2.3.1"},
        // Values at the very end must not pick up trailer bytes.
        LoadCase{"ScrambledValueAtEndOfText", "ver.qmr",
                 Scrambled(kDeclaration + "<version ver=\"9.9\" time=\"42") + kTrailer,
                 "This is decrypt mode\n", "42", "9.9"},
        LoadCase{"ByteOrderMarkMeansScrambled", "ver.qmr", "\xEF\xBB\xBF" + kDeclaration + kBody,
                 "This is decrypt mode\n" + kNoTrailerNote + kNoTrailerNote, "", ""},
        LoadCase{"UpperCaseEncodingMeansScrambled", "ver.qmr",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + kBody,
                 "This is decrypt mode\n" + kNoTrailerNote + kNoTrailerNote, "", ""},
        LoadCase{"SingleQuotesMeanScrambled", "ver.qmr",
                 "<?xml version='1.0' encoding='utf-8'?>" + kBody,
                 "This is decrypt mode\n" + kNoTrailerNote + kNoTrailerNote, "", ""},
        LoadCase{"EmptyFileMeansScrambled", "ver.qmr", "",
                 "This is decrypt mode\n" + kNoTrailerNote + kNoTrailerNote, "", ""},
        LoadCase{"JsonByNameWithoutModeLine", "ver.json",
                 R"({"app":{"version":"2.3.1","build":{"time": 1700000000}}})", "", "1700000000",
                 "2.3.1"},
        LoadCase{"JsonRuleForDirectoryNamedJson", "app.json.d/ver.qmr",
                 R"({"app":{"version":"4.0","build":{"time": 17}}})", "", "17", "4.0"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// A missing file reads as empty, which fails the declaration check. It is then handled as
// scrambled, with one note per attribute read.
TEST(LoadVersionInfoTest, MissingFileReadsAsEmptyScrambledContent) {
    testing::TempDir dir;
    testing::ConsoleCapture capture;
    const VersionInfo info = LoadVersionInfo((dir / "absent.qmr").string());
    EXPECT_EQ(capture.out(), "This is decrypt mode\n" + kNoTrailerNote + kNoTrailerNote);
    EXPECT_EQ(info.time, "");
    EXPECT_EQ(info.version, "");
}

struct AttributeCase {
    std::string name;
    std::string text;
    std::string time;
    std::string version;
};

class AttributeReaderTest : public ::testing::TestWithParam<AttributeCase> {};

// Any nonzero decode value means decode, as 7 and -1 show. The scrambled copy carries a trailer,
// so nothing is printed.
TEST_P(AttributeReaderTest, ReadsPlainAndScrambledAlike) {
    const AttributeCase& c = GetParam();
    testing::TempDir dir;
    const std::string plain = (dir / "plain").string();
    const std::string scrambled = (dir / "scrambled").string();
    testing::WriteFile(plain, c.text);
    testing::WriteFile(scrambled, Scrambled(c.text) + Scrambled(kSignName));
    testing::ConsoleCapture capture;
    EXPECT_EQ(ReadVersionTime(plain, 0), c.time);
    EXPECT_EQ(ReadVersionNumber(plain, 0), c.version);
    EXPECT_EQ(ReadVersionTime(scrambled, 7), c.time);
    EXPECT_EQ(ReadVersionNumber(scrambled, -1), c.version);
    EXPECT_EQ(capture.out(), "");
}

// A value starts one character after the attribute's equals sign, whatever that character is, and
// runs to the next double quote or to the end. For example, in time='5' x="y" the single quote is
// skipped and the value stops at the double quote, giving "5' x=". The search is a plain substring
// match, so a time inside buildtime is found first, and a second space before ver is not matched.
// If no character follows the equals sign or the skipped one, the value is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeReaderTest,
    ::testing::Values(
        AttributeCase{"OrderIsFree", R"(time="5" x <version ver="1.2")", "5", "1.2"},
        AttributeCase{"FirstTimeWinsEvenInsideLongerName",
                      R"(<b buildtime="111"/><version ver="1" time="222"/>)", "111", "1"},
        AttributeCase{"TwoSpacesDoNotMatchVersion", R"(<version  ver="1.2" time="5")", "5", ""},
        AttributeCase{"SingleQuoteDoesNotEndValue", R"(time='5' x="y")", "5' x=", ""},
        AttributeCase{"OpeningCharacterSkippedWhateverItIs", "time=x5\"", "5", ""},
        AttributeCase{"EmptyQuotes", R"(time="" <version ver="")", "", ""},
        AttributeCase{"MissingAttributes", "<root/>", "", ""},
        AttributeCase{"AttributeAtEndOfText", "time=", "", ""},
        AttributeCase{"OnlyOpeningQuoteAtEnd", "time=\"", "", ""},
        AttributeCase{"UnclosedValueRunsToEnd", "time=\"123", "123", ""},
        AttributeCase{"EmptyText", "", "", ""}),
    [](const ::testing::TestParamInfo<AttributeCase>& info) { return info.param.name; });

// A missing file reads as empty text, so both values are empty.
TEST(AttributeReaderTest, UnreadableFileYieldsEmptyValues) {
    testing::TempDir dir;
    EXPECT_EQ(ReadVersionTime((dir / "absent").string(), 0), "");
    EXPECT_EQ(ReadVersionNumber((dir / "absent").string(), 0), "");
}

// The filler is exactly the bound long, so the version attribute lies past what is read. Only the
// time is found, and the oversized file draws a warning on standard error.
TEST(AttributeReaderTest, ReadsNoMoreThanTheBound) {
    testing::TempDir dir;
    const std::string path = (dir / "big").string();
    std::string text = "time=\"77\"";
    text.append(kMaxVersionFileBytes, 'x');
    text += "<version ver=\"beyond\"";
    testing::WriteFile(path, text);
    testing::ConsoleCapture capture;
    EXPECT_EQ(ReadVersionTime(path, 0), "77");
    EXPECT_EQ(ReadVersionNumber(path, 0), "");
    EXPECT_NE(capture.err(), "");
}

struct JsonCase {
    std::string name;
    std::string json;
    std::string version;
    std::string time;
};

class ParseVersionJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ParseVersionJsonTest, PicksValuesBySeparators) {
    const JsonCase& c = GetParam();
    testing::TempDir dir;
    const std::string path = (dir / "ver.json").string();
    testing::WriteFile(path, c.json);
    const VersionInfo info = ParseVersionJson(path);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.time, c.time);
}

// The version is the text between the first two double quotes after the second colon. The time
// runs from two characters after the fourth colon, counted past that closing quote, to the next
// closing brace, with spaces and newlines removed. For example, in "time":1700000000} the '1' sits
// right after the colon, so it is skipped and "700000000" remains. If any marker is missing, its
// value and every later one stay empty. The read stops at kJsonReadBytes: with 300 spaces of
// padding the brace lies past it, and with 200 it lies within.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseVersionJsonTest,
    ::testing::Values(
        JsonCase{"Typical", R"({"app":{"version":"2.3.1","build":{"time": 1700000000}}})", "2.3.1",
                 "1700000000"},
        JsonCase{"ColonDirectlyBeforeDigitsLosesFirstDigit",
                 R"({"app":{"version":"2.3.1","build":{"time":1700000000}}})", "2.3.1",
                 "700000000"},
        JsonCase{"QuotedTimeKeepsQuotes", R"({"a":{"v":"1","b":{"t": "17"}}})", "1", "\"17\""},
        JsonCase{"NewlinesAndSpacesRemovedTabsKept",
                 "{\"a\":{\"v\":\"1\",\"b\":{\"t\": 1 7\n\t\r}}", "1", "17\t\r"},
        JsonCase{"EmptyVersion", R"({"a":{"v":"","b":{"t": 5}}})", "", "5"},
        JsonCase{"NoColonAtAll", R"({"a" "v"})", "", ""},
        JsonCase{"OnlyOneColon", R"({"a":"v"})", "", ""},
        JsonCase{"NoQuoteAfterSecondColon", R"({"a":{"v":1}})", "", ""},
        JsonCase{"UnclosedVersionQuote", R"({"a":{"v":"1)", "", ""},
        JsonCase{"NoThirdColon", R"({"a":{"v":"1"}})", "1", ""},
        JsonCase{"NoFourthColon", R"({"a":{"v":"1","b":5}})", "1", ""},
        JsonCase{"NoClosingBrace", R"({"a":{"v":"1","b":{"t": 5)", "1", ""},
        JsonCase{"BraceRightAfterFourthColon", R"({"a":{"v":"1","b":{"t":}})", "1", ""},
        JsonCase{"OneCharacterBeforeBrace", R"({"a":{"v":"1","b":{"t":5}})", "1", ""},
        JsonCase{"EmptyFile", "", "", ""},
        JsonCase{"OnlyFirst256BytesRead",
                 R"({"a":{"v":"1","b":{"t": 5)" + std::string(300, ' ') + "}}}", "1", ""},
        JsonCase{"BraceWithin256BytesKept",
                 R"({"a":{"v":"1","b":{"t": 5)" + std::string(200, ' ') + "}}}", "1", "5"}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

TEST(ParseVersionJsonTest, MissingFileYieldsEmptyValues) {
    testing::TempDir dir;
    const VersionInfo info = ParseVersionJson((dir / "absent.json").string());
    EXPECT_EQ(info.version, "");
    EXPECT_EQ(info.time, "");
}

}  // namespace
}  // namespace cindral

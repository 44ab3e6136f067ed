/*
 * Tests SignFileDecoder's three parts: Scramble, which XORs bytes with kScrambleKeyByte in place;
 * EndsWith, which compares the tail of raw buffers; and Decode. Decode unscrambles content and
 * drops a scrambled kSignName trailer. Expected bytes are built from the key instead of being
 * written out. A byte equal to the key is left as it is, and a zero byte becomes the key. As a
 * result, scrambling never yields a zero, and scrambling twice restores every byte except zero.
 * Decode replaces its output. When the trailer is missing it prints a fixed note.
 */
#include "uploader/sign_file_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "uploader/tests/test_support.h"

namespace cindral {
namespace {

// The key as a char, used to build expected bytes in the tables.
const char kKey = static_cast<char>(kScrambleKeyByte);
// Compared exactly with the captured console output, trailing space and newline included.
const std::string kNoTrailerNote = "This is not a encrypted file with sign name. \n";

// Works on a copy over its full length, so it can build scrambled inputs and expected outputs
// inline.
std::string Scrambled(std::string text) {
    SignFileDecoder::Scramble(text.data(), static_cast<std::int32_t>(text.size()));
    return text;
}

// Decode looks for the scrambled form of kSignName at the end of the content, not the plain form.
std::string Trailer() {
    return Scrambled(kSignName);
}

struct ScrambleCase {
    std::string name;
    std::string input;
    std::int32_t length;
    std::string output;
};

class ScrambleTest : public ::testing::TestWithParam<ScrambleCase> {};

TEST_P(ScrambleTest, ChangesBufferInPlace) {
    std::string buffer = GetParam().input;
    SignFileDecoder::Scramble(buffer.data(), GetParam().length);
    EXPECT_EQ(buffer, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScrambleTest,
    ::testing::Values(ScrambleCase{"XorsEachByte", "AB", 2,
                                   std::string{static_cast<char>('A' ^ kKey),
                                               static_cast<char>('B' ^ kKey)}},
                      ScrambleCase{"KeyByteStays", std::string{kKey, 'A'}, 2,
                                   std::string{kKey, static_cast<char>('A' ^ kKey)}},
                      ScrambleCase{"ZeroBecomesKeyByte", std::string("A\0B", 3), 3,
                                   std::string{static_cast<char>('A' ^ kKey), kKey,
                                               static_cast<char>('B' ^ kKey)}},
                      ScrambleCase{"LengthLimitsTheChange", "AB", 1,
                                   std::string{static_cast<char>('A' ^ kKey), 'B'}},
                      ScrambleCase{"MinusOneStopsAtZero", std::string("AB\0C", 4), -1,
                                   std::string{static_cast<char>('A' ^ kKey),
                                               static_cast<char>('B' ^ kKey), '\0', 'C'}},
                      ScrambleCase{"OtherNegativeLengthChangesNothing", "AB", -5, "AB"},
                      ScrambleCase{"ZeroLengthChangesNothing", "AB", 0, "AB"}),
    [](const ::testing::TestParamInfo<ScrambleCase>& info) { return info.param.name; });

// Byte 0 becomes the key on the first pass, and the key is left alone on the second, so only byte
// 0 does not come back.
TEST(ScrambleTest, TwiceGivesBackEveryByteButZero) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string twice = Scrambled(Scrambled(all));
    for (int b = 0; b < 256; ++b) {
        const char expected = b == 0 ? kKey : static_cast<char>(b);
        EXPECT_EQ(twice[static_cast<std::size_t>(b)], expected) << "byte " << b;
    }
    // No byte scrambles to zero: the key stays the key and zero becomes the key.
    EXPECT_EQ(Scrambled(all).find('\0'), std::string::npos);
}

struct EndsWithCase {
    std::string name;
    std::string data;
    std::string suffix;
    bool result;
};

class EndsWithTest : public ::testing::TestWithParam<EndsWithCase> {};

TEST_P(EndsWithTest, ComparesTail) {
    const EndsWithCase& c = GetParam();
    EXPECT_EQ(
        SignFileDecoder::EndsWith(c.data.data(), static_cast<std::int32_t>(c.data.size()),
                                  c.suffix.data(), static_cast<std::int32_t>(c.suffix.size())),
        c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndsWithTest,
    ::testing::Values(EndsWithCase{"Matches", "hello world", "world", true},
                      EndsWithCase{"Whole", "abc", "abc", true},
                      EndsWithCase{"Differs", "hello world", "worle", false},
                      EndsWithCase{"DiffersAtFirstSuffixByte", "hello world", "xorld", false},
                      EndsWithCase{"DataShorterThanSuffix", "ld", "world", false},
                      EndsWithCase{"DataIsTailOfSuffix", "orld", "world", false},
                      EndsWithCase{"EmptySuffix", "abc", "", true},
                      EndsWithCase{"BothEmpty", "", "", true},
                      EndsWithCase{"EmptyData", "", "a", false}),
    [](const ::testing::TestParamInfo<EndsWithCase>& info) { return info.param.name; });

struct DecodeCase {
    std::string name;
    std::string content;
    std::string decoded;
    std::string console;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Unscrambles) {
    const DecodeCase& c = GetParam();
    std::string content = c.content;
    // The output starts as "stale", which shows that Decode replaces it rather than appends.
    std::string output = "stale";
    // Captures the console, so the note printed for a missing trailer can be checked.
    testing::ConsoleCapture capture;
    const SignFileDecoder decoder;
    decoder.Decode(content, output);
    EXPECT_EQ(output, c.decoded);
    EXPECT_EQ(capture.out(), c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(DecodeCase{"TrailerDropped", Scrambled("time=\"5\"") + Trailer(),
                                 "time=\"5\"", ""},
                      DecodeCase{"OnlyTrailer", Trailer(), "", ""},
                      DecodeCase{"WithoutTrailerWholeContentWithNote", Scrambled("time=\"5\""),
                                 "time=\"5\"", kNoTrailerNote},
                      DecodeCase{"PlainSignNameIsNoTrailer", std::string("x") + kSignName,
                                 Scrambled(std::string("x") + kSignName), kNoTrailerNote},
                      DecodeCase{"ShorterThanTrailer", Trailer().substr(1),
                                 Scrambled(Trailer().substr(1)), kNoTrailerNote},
                      DecodeCase{"Empty", "", "", kNoTrailerNote}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cindral

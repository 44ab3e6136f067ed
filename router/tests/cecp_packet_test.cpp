/*
 * Pins down the CECP packet text as CECPPacket::parse reads it and as toString and
 * buildDefaultRequest write it: 1111, a direction number, then seq, type, code, len and data.
 * parse takes only the server's direction number 44332211 and refuses 11223344, the router's own,
 * which both writers put out. The tables give edge cases of number reading, of len against the
 * text's size, and of refusal, which leaves the packet as it was. The last tests read the writers'
 * text back by swapping the direction number.
 */
#include "router/cecp_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace CECP {
namespace {

using namespace std::string_literals;

// name is also the gtest case name, through operator<< and the name generator below, so it must be
// unique and hold only letters, digits and underscores.
struct ParseCase {
    const char* name;
    std::string text;
    bool accepted;
    std::uint16_t seq;
    std::uint16_t type;
    std::uint16_t code;
    std::string data;
};

// Prints only the name, so a failing case is shown by its name instead of the raw bytes of its
// text.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
    return os << c.name;
}

// The data is the last len bytes of the whole text, not what follows the len field: len 3 over
// "hello world" gives "rld", and LenEqualToWholeText counts 27 bytes, the full text, so 28 is
// refused.
class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Numbers wrap as unsigned values: 4294967296 minus 4250635085 is 44332211, so the negated
// direction passes, while HugeFirstMagic, 1111 plus 4294967296, is refused instead of wrapping to
// 1111. A seq or code above 16 bits reads as 65535.
TEST_P(ParseTable, YieldsExpectedPacketOrRefusal) {
    const ParseCase& c = GetParam();
    CECPPacket packet;
    // ASSERT stops the case when acceptance differs, so the field checks run only on a text parsed
    // as expected.
    ASSERT_EQ(packet.parse(c.text), c.accepted);
    EXPECT_EQ(packet.getSeq(), c.seq);
    EXPECT_EQ(packet.getType(), c.type);
    EXPECT_EQ(packet.getCode(), c.code);
    EXPECT_EQ(packet.getData(), c.data);
}

// Refused texts leave a new packet at all zeros, so their expected numbers are 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTable,
    ::testing::Values(
        ParseCase{"ServerRequest", "1111 44332211 0 11 65535 3 abc", true, 0, 11, 65535, "abc"},
        ParseCase{"Reply", "1111 44332211 42 102 0 5 hello", true, 42, 102, 0, "hello"},
        ParseCase{"LargestNumbers", "1111 44332211 65535 65535 65535 1 z", true, 65535, 65535,
                  65535, "z"},
        ParseCase{"ShortestText", "1111 44332211 0 0 0 0 ", true, 0, 0, 0, ""},
        ParseCase{"EmptyDataAfterTrailingSpace", "1111 44332211 5 20 65535 0 ", true, 5, 20, 65535,
                  ""},
        ParseCase{"OnlyMagicPair", "1111 44332211", true, 0, 0, 0, ""},
        ParseCase{"SpacesInDataKept", "1111 44332211 7 11 0 11 hello world", true, 7, 11, 0,
                  "hello world"},
        ParseCase{"DataThatLooksLikeFields", "1111 44332211 7 11 0 8 1 2 3 4 ", true, 7, 11, 0,
                  "1 2 3 4 "},
        ParseCase{"NulAndHighBytesInData", "1111 44332211 1 2 3 4 a\0b\xff"s, true, 1, 2, 3,
                  "a\0b\xff"s},
        ParseCase{"ShortLenTakesLastBytes", "1111 44332211 7 11 0 3 hello world", true, 7, 11, 0,
                  "rld"},
        ParseCase{"ZeroLenIgnoresData", "1111 44332211 7 11 0 0 hello", true, 7, 11, 0, ""},
        ParseCase{"LenEqualToWholeText", "1111 44332211 1 2 3 27 abcd", true, 1, 2, 3,
                  "1111 44332211 1 2 3 27 abcd"},
        ParseCase{"LenOneBeyondText", "1111 44332211 1 2 3 28 abcd", false, 0, 0, 0, ""},
        ParseCase{"LenFarBeyondText", "1111 44332211 1 2 3 1048576 abc", false, 0, 0, 0, ""},
        ParseCase{"LenOverflowingIsRefused", "1111 44332211 1 2 3 4294967296 abc", false, 0, 0, 0,
                  ""},
        ParseCase{"NegativeLenWrapsAndIsRefused", "1111 44332211 1 2 3 -1 abc", false, 0, 0, 0, ""},
        ParseCase{"OwnDirectionNumberRefused", "1111 11223344 0 11 65535 3 abc", false, 0, 0, 0,
                  ""},
        ParseCase{"WrongFirstMagic", "1112 44332211 0 11 65535 3 abc", false, 0, 0, 0, ""},
        ParseCase{"SwappedMagicPair", "44332211 1111 0 11 65535 3 abc", false, 0, 0, 0, ""},
        ParseCase{"EmptyText", "", false, 0, 0, 0, ""},
        ParseCase{"FirstMagicOnly", "1111", false, 0, 0, 0, ""},
        ParseCase{"JunkGluedToFirstMagic", "1111x 44332211 0 11 65535 3 abc", false, 0, 0, 0, ""},
        ParseCase{"HugeFirstMagic", "4294968407 44332211 0 11 65535 3 abc", false, 0, 0, 0, ""},
        ParseCase{"DirectionWithExtraDigit", "1111 443322110 0 11 65535 3 abc", false, 0, 0, 0, ""},
        ParseCase{"LeadingWhiteSpaceSkipped", " \t1111\n44332211 \r\f\v1  2   3 3 abc", true, 1, 2,
                  3, "abc"},
        ParseCase{"SignsAndLeadingZerosRead", "+01111 +044332211 +07 011 00 3 abc", true, 7, 11, 0,
                  "abc"},
        ParseCase{"NegatedDirectionWrapsToServerDirection", "1111 -4250635085 1 2 3 3 abc", true, 1,
                  2, 3, "abc"},
        ParseCase{"NegativeSeqWrapsToSixteenBits", "1111 44332211 -1 11 65535 3 abc", true, 65535,
                  11, 65535, "abc"},
        // A field that fails to read ends the reading: the fields after it stay 0, len too,
        // so the data is empty.
        ParseCase{"SeqAboveSixteenBitsStopsAtMax", "1111 44332211 70000 11 65535 3 abc", true,
                  65535, 0, 0, ""},
        ParseCase{"CodeAboveSixteenBitsStopsAtMax", "1111 44332211 1 2 65536 3 abc", true, 1, 2,
                  65535, ""},
        ParseCase{"NonNumericSeq", "1111 44332211 x 11 65535 3 abc", true, 0, 0, 0, ""},
        ParseCase{"DigitsThenJunkInType", "1111 44332211 9 1a 65535 3 abc", true, 9, 1, 0, ""},
        ParseCase{"MissingLen", "1111 44332211 1 2 3 abc", true, 1, 2, 3, ""},
        ParseCase{"LoneMinusAsSeq", "1111 44332211 - 2 3 3 abc", true, 0, 0, 0, ""},
        ParseCase{"TextEndsAfterSeq", "1111 44332211 9", true, 9, 0, 0, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A new packet writes the router's direction number and zeros, with a trailing space before the
// empty data.
TEST(CECPPacket, NewPacketIsEmpty) {
    CECPPacket packet;
    EXPECT_EQ(packet.getSeq(), 0);
    EXPECT_EQ(packet.getType(), 0);
    EXPECT_EQ(packet.getCode(), 0);
    EXPECT_TRUE(packet.getData().empty());
    EXPECT_EQ(packet.toString(), "1111 11223344 0 0 0 0 ");
}

// Each refusal trips a different check: the router's own direction number, a len of 50 beyond the
// text, and text with no magic; none may touch the fields or the written text of the packet parsed
// before.
TEST(CECPPacket, RefusedTextLeavesEarlierPacketUnchanged) {
    for (const std::string refused :
         {"1111 11223344 9 9 9 1 x", "1111 44332211 9 9 9 50 x", "junk"}) {
        SCOPED_TRACE(refused);
        CECPPacket packet;
        ASSERT_TRUE(packet.parse("1111 44332211 4 11 65535 3 abc"));
        EXPECT_FALSE(packet.parse(refused));
        EXPECT_EQ(packet.getSeq(), 4);
        EXPECT_EQ(packet.getType(), 11);
        EXPECT_EQ(packet.getCode(), 65535);
        EXPECT_EQ(packet.getData(), "abc");
        EXPECT_EQ(packet.toString(), "1111 11223344 4 11 65535 3 abc");
    }
}

// Only the direction number changes between the request read and the text written; the other
// fields and the data with its spaces stay as read.
TEST(CECPPacket, ToStringOfParsedRequestUsesOwnDirectionNumber) {
    CECPPacket packet;
    ASSERT_TRUE(packet.parse("1111 44332211 42 11 65535 5 a b c"));
    EXPECT_EQ(packet.toString(), "1111 11223344 42 11 65535 5 a b c");
}

// The s literals keep the NUL that a plain C string would end at; toString copies the NUL, newline
// and 0xff bytes of the data unchanged.
TEST(CECPPacket, ToStringKeepsDataBytesAsTheyAre) {
    const std::string text = "1111 44332211 3 102 7 4 \0 \n\xff"s;
    CECPPacket packet;
    ASSERT_TRUE(packet.parse(text));
    EXPECT_EQ(packet.toString(), "1111 11223344 3 102 7 4 \0 \n\xff"s);
}

// buildDefaultRequest writes 11223344, so the router cannot read back its own request, and the
// refused parse leaves the new packet empty.
TEST(CECPPacket, OwnTextIsRefusedByOwnParser) {
    CECPPacket packet;
    EXPECT_FALSE(packet.parse(buildDefaultRequest(1, 11, "abc")));
    EXPECT_EQ(packet.getSeq(), 0);
    EXPECT_EQ(packet.getType(), 0);
    EXPECT_EQ(packet.getCode(), 0);
    EXPECT_TRUE(packet.getData().empty());
}

// seq is 32 bits here though parse reads it into 16, because buildDefaultRequest writes it in
// full.
struct RequestCase {
    const char* name;
    std::uint32_t seq;
    std::uint16_t type;
    std::string data;
    std::string text;
};

std::ostream& operator<<(std::ostream& os, const RequestCase& c) {
    return os << c.name;
}

class RequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTable, WritesExpectedText) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(buildDefaultRequest(c.seq, c.type, c.data), c.text);
}

// Every request carries code 65535; len counts data bytes, NUL included, and data that looks like
// a packet text goes in raw with len 22.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTable,
    ::testing::Values(RequestCase{"ThreeBytesOfData", 0, 11, "abc",
                                  "1111 11223344 0 11 65535 3 abc"},
                      RequestCase{"EmptyDataEndsWithSpace", 0, 0, "", "1111 11223344 0 0 65535 0 "},
                      RequestCase{"SeqAboveSixteenBitsInFull", 70000, 11, "x",
                                  "1111 11223344 70000 11 65535 1 x"},
                      RequestCase{"LargestSeqAndType", 4294967295u, 65535, "",
                                  "1111 11223344 4294967295 65535 65535 0 "},
                      RequestCase{"LenCountsBytesIncludingNulAndSpaces", 12, 204, "a \0\xff"s,
                                  "1111 11223344 12 204 65535 4 a \0\xff"s},
                      RequestCase{"DataThatLooksLikeATextIsRaw", 1, 10, "1111 44332211 1 1 1 0 ",
                                  "1111 11223344 1 10 65535 22 1111 44332211 1 1 1 0 "}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// 30 is the 14 bytes of "1111 11223344 ", then "0 ", "11 ", "65535 ", "3 " and "abc"; with type 0
// and no data it is 26, ending in a space.
TEST(BuildDefaultRequest, KnownLengths) {
    EXPECT_EQ(buildDefaultRequest(0, 11, "abc").size(), 30u);
    // The shortest request we write.
    EXPECT_EQ(buildDefaultRequest(0, 0, "").size(), 26u);
}

// Bytes 5 to 12 hold the direction number; putting the server's there lets parse take the router's
// own request, which checks the written len against the data and that code 65535 reads back.
TEST(BuildDefaultRequest, RequestWithServerDirectionParsesBackToItsFields) {
    const std::string data = "with spaces \0 and NUL"s;
    std::string text = buildDefaultRequest(513, 204, data);
    ASSERT_EQ(text.compare(5, 8, "11223344"), 0);
    text.replace(5, 8, "44332211");
    CECPPacket packet;
    ASSERT_TRUE(packet.parse(text));
    EXPECT_EQ(packet.getSeq(), 513);
    EXPECT_EQ(packet.getType(), 204);
    EXPECT_EQ(packet.getCode(), 65535);
    EXPECT_EQ(packet.getData(), data);
}

}  // namespace
}  // namespace CECP

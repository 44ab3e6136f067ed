/*
 * Checks Crc64 and Crc64Update against a known check value, the empty input, and a bit-by-bit CRC
 * computed over a large buffer fed in pieces of growing, uneven size. Crc64Update takes the
 * finished CRC of the bytes before, so the results of successive pieces chain into the CRC of the
 * whole.
 */
#include "uploader/oss/crc64.h"

#include <gtest/gtest.h>

#include <string>

#include "uploader/tests/byte_pattern.h"

namespace {

// Bit by bit, straight from the definition, to check the table-driven version.
std::uint64_t BitwiseCrc64(const std::string& bytes) {
    // Starts from all ones, shifts right one bit at a time and inverts at the end: the reflected
    // form.
    std::uint64_t crc = ~0ULL;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xC96C5795D7870F42ULL : crc >> 1;
    }
    return ~crc;
}

struct CrcCase {
    const char* name;
    std::string bytes;
    std::uint64_t expected;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const CrcCase& c, std::ostream* os) {
    *os << c.name;
}

class Crc64Test : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc64Test, MatchesKnownValue) {
    EXPECT_EQ(oss::Crc64(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Crc64Test,
    ::testing::Values(CrcCase{"CheckValue", "123456789", 0x995DC9BBDF1939FAULL},
                      CrcCase{"Empty", "", 0},
                      // The header carries it in decimal.
                      CrcCase{"CheckValueInDecimal", "123456789", 11051210869376104954ULL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Crc64, ContinuesAcrossPieces) {
    const std::uint64_t first = oss::Crc64("1234");
    EXPECT_EQ(oss::Crc64Update(first, "56789", 5), 0x995DC9BBDF1939FAULL);
}

TEST(Crc64, LargeBufferInUnevenPiecesEqualsTheBitwiseDefinition) {
    const std::string bytes = cindral::testing::BytePattern(3 * 1024 * 1024 + 7, 12345);
    // Starting from 0, which the Empty case shows is the CRC of no bytes, makes the first update a
    // fresh computation.
    std::uint64_t crc = 0;
    std::size_t offset = 0;
    // Pieces grow as 1, 4, 13, 40, 121 and so on. The last piece is cut to whatever remains of the
    // 3 MiB + 7 bytes.
    for (std::size_t piece = 1; offset < bytes.size(); piece = piece * 3 + 1) {
        const std::size_t size = std::min(piece, bytes.size() - offset);
        crc = oss::Crc64Update(crc, bytes.data() + offset, size);
        offset += size;
    }
    EXPECT_EQ(crc, BitwiseCrc64(bytes));
    EXPECT_EQ(crc, oss::Crc64(bytes));
}

}  // namespace

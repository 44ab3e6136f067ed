// The system's HMAC-SHA1, whichever it is, against the vectors of RFC 2202:
// keys shorter and longer than SHA-1's 64-byte block, and data of every length
// class the signature meets.
#include "uploader/oss/hmac_sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// One vector: key and data as raw bytes, so non-printing bytes stay exact, and the expected digest
// as lower-case hex.
struct HmacCase {
    const char* name;
    std::string key;
    std::string data;
    const char* hex;
};

// Names the case in test names and failure output instead of printing its binary key and data.
void PrintTo(const HmacCase& c, std::ostream* os) {
    *os << c.name;
}

// Writes two lower-case hex digits per byte, 40 characters for SHA-1's 20 bytes, to compare with
// the expected text. pair holds the two digits plus the terminating NUL.
std::string Hex(const oss::Sha1Digest& digest) {
    std::string text;
    for (unsigned char byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class HmacSha1Test : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacSha1Test, MatchesTheKnownDigest) {
    const HmacCase& c = GetParam();
    EXPECT_EQ(Hex(oss::HmacSha1(c.key, c.data)), c.hex);
}

// Each case's name becomes its test name through the last argument.
INSTANTIATE_TEST_SUITE_P(
    Rfc2202, HmacSha1Test,
    ::testing::Values(HmacCase{"ShortKey", std::string(20, '\x0b'), "Hi There",
                               "b617318655057264e28bc0b6fb378c8ef146be00"},
                      HmacCase{"KeyShorterThanTheDigest", "Jefe", "what do ya want for nothing?",
                               "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
                      HmacCase{"BinaryKeyAndData", std::string(20, '\xaa'), std::string(50, '\xdd'),
                               "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
                      HmacCase{"KeyLongerThanTheBlock", std::string(80, '\xaa'),
                               "Test Using Larger Than Block-Size Key - Hash Key First",
                               "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
                      HmacCase{"EmptyKeyAndData", "", "",
                               "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The system's Base64 encoder, whichever it is, against the vectors of RFC 4648:
// each length modulo three, so each kind of padding, and bytes of every value.
#include "uploader/oss/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Base64Case {
    const char* name;
    std::string bytes;
    std::string text;
};

void PrintTo(const Base64Case& c, std::ostream* os) {
    *os << c.name;
}

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, EncodesOnOneLineWithPadding) {
    EXPECT_EQ(oss::Base64Encode(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64Test,
    ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"OneByte", "f", "Zg=="},
                      Base64Case{"TwoBytes", "fo", "Zm8="}, Base64Case{"ThreeBytes", "foo", "Zm9v"},
                      Base64Case{"FourBytes", "foob", "Zm9vYg=="},
                      Base64Case{"FiveBytes", "fooba", "Zm9vYmE="},
                      Base64Case{"SixBytes", "foobar", "Zm9vYmFy"},
                      Base64Case{"HighBytes", "\xfb\xff\xbf", "+/+/"},
                      // Longer than the 64 characters after which some encoders break lines.
                      Base64Case{"NoLineBreaks", std::string(60, '\0'), std::string(80, 'A')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

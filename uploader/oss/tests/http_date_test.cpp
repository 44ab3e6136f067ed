/*
 * Checks that FormatRfc1123 renders system_clock instants, built from milliseconds since the Unix
 * epoch, as RFC 1123 dates in GMT. The cases are the epoch itself, a time with a fractional
 * second, the leap day of 2000, the last second before the 2024 leap day and the last second of
 * 2099.
 */
#include "uploader/oss/http_date.h"

#include <gtest/gtest.h>

namespace {

struct DateCase {
    long long unixMillis;
    const char* expected;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.expected;
}

class HttpDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDateTest, FormatsRfc1123InGmt) {
    const std::chrono::system_clock::time_point when{
        std::chrono::milliseconds(GetParam().unixMillis)};
    EXPECT_EQ(oss::FormatRfc1123(when), GetParam().expected);
}

// No name generator is given, so the cases are numbered, and PrintTo shows the expected text
// instead.
INSTANTIATE_TEST_SUITE_P(Cases, HttpDateTest,
                         ::testing::Values(DateCase{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                           DateCase{1797076800000, "Sat, 12 Dec 2026 12:00:00 GMT"},
                                           // Fractions of a second are cut, not rounded.
                                           DateCase{1797076800999, "Sat, 12 Dec 2026 12:00:00 GMT"},
                                           DateCase{951782400000, "Tue, 29 Feb 2000 00:00:00 GMT"},
                                           DateCase{1709164799000, "Wed, 28 Feb 2024 23:59:59 GMT"},
                                           DateCase{4102444799000,
                                                    "Thu, 31 Dec 2099 23:59:59 GMT"}));

}  // namespace

/*
 * Checks how ObjectUrl builds an object's address from an endpoint, a bucket and a key. A host
 * name gets the bucket as its first label, while an IPv4 or bracketed IPv6 literal keeps the host
 * and puts the bucket first in the path. A scheme written in the endpoint overrides the default,
 * and the key is percent-encoded. PercentEncodeKey and IsIpAddress are also tested on their own.
 */
#include "uploader/oss/object_url.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char* name;
    const char* endpoint;
    const char* key;
    const char* defaultScheme;
    const char* expected;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.name;
}

class ObjectUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ObjectUrlTest, BuildsTheAddressOfTheObject) {
    const auto& c = GetParam();
    // The bucket is the same in every case, so the expected URLs differ only by endpoint, key and
    // scheme.
    EXPECT_EQ(oss::ObjectUrl(c.endpoint, "fhy-9qm9", c.key, c.defaultScheme), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectUrlTest,
    ::testing::Values(
        UrlCase{"HostNameIsVirtualHosted", "oss-cn-hangzhou.aliyuncs.com", "a/1.0/x.dmp", "http",
                "http://fhy-9qm9.oss-cn-hangzhou.aliyuncs.com/a/1.0/x.dmp"},
        UrlCase{"HostNameWithPort", "oss.example.com:8080", "x.dmp", "http",
                "http://fhy-9qm9.oss.example.com:8080/x.dmp"},
        UrlCase{"IpAddressIsPathForm", "127.0.0.1", "a/x.dmp", "http",
                "http://127.0.0.1/fhy-9qm9/a/x.dmp"},
        UrlCase{"IpAddressWithPort", "127.0.0.1:9000", "a/x.dmp", "http",
                "http://127.0.0.1:9000/fhy-9qm9/a/x.dmp"},
        UrlCase{"BracketedIpv6WithPort", "[::1]:9000", "x.dmp", "http",
                "http://[::1]:9000/fhy-9qm9/x.dmp"},
        UrlCase{"HttpPrefixOnIpKeepsPathForm", "http://127.0.0.1:9000", "x.dmp", "https",
                "http://127.0.0.1:9000/fhy-9qm9/x.dmp"},
        UrlCase{"HttpsPrefixOnHostName", "https://oss-cn-hangzhou.aliyuncs.com", "x.dmp", "http",
                "https://fhy-9qm9.oss-cn-hangzhou.aliyuncs.com/x.dmp"},
        UrlCase{"HttpsPrefixOnIp", "https://127.0.0.2", "x.dmp", "http",
                "https://127.0.0.2/fhy-9qm9/x.dmp"},
        UrlCase{"PrefixIsCaseInsensitive", "HTTPS://oss.example.com/", "x.dmp", "http",
                "https://fhy-9qm9.oss.example.com/x.dmp"},
        UrlCase{"SchemeFromConfiguration", "oss.example.com", "x.dmp", "https",
                "https://fhy-9qm9.oss.example.com/x.dmp"},
        UrlCase{"NotAnAddressIsAHostName", "256.0.0.1", "x.dmp", "http",
                "http://fhy-9qm9.256.0.0.1/x.dmp"},
        UrlCase{"SpacesAreEncoded", "127.0.0.1", "dir with space/a b.dmp", "http",
                "http://127.0.0.1/fhy-9qm9/dir%20with%20space/a%20b.dmp"},
        UrlCase{"ReservedCharactersAreEncoded", "127.0.0.1", "a+b%c?d#e&f=g.dmp", "http",
                "http://127.0.0.1/fhy-9qm9/a%2Bb%25c%3Fd%23e%26f%3Dg.dmp"},
        UrlCase{"UnreservedCharactersStay", "127.0.0.1", "A-z_0.9~x.dmp", "http",
                "http://127.0.0.1/fhy-9qm9/A-z_0.9~x.dmp"},
        UrlCase{"NonAsciiBytesAreEncoded", "127.0.0.1", "\xE6\x97\xA5/\xC3\xBC\xFF.dmp", "http",
                "http://127.0.0.1/fhy-9qm9/%E6%97%A5/%C3%BC%FF.dmp"},
        UrlCase{"SlashesStayEvenWhenRepeated", "127.0.0.1", "a//b/", "http",
                "http://127.0.0.1/fhy-9qm9/a//b/"}),
    [](const auto& info) { return std::string(info.param.name); });

// In a typical dump key only the space changes; the dots and slashes stay.
TEST(PercentEncodeKey, KeepsSlashesAndEncodesEverythingElseReserved) {
    EXPECT_EQ(oss::PercentEncodeKey("admin.Ostrel/2.3.1/crash 1.dmp"),
              "admin.Ostrel/2.3.1/crash%201.dmp");
    EXPECT_EQ(oss::PercentEncodeKey(""), "");
    EXPECT_EQ(oss::PercentEncodeKey("/"), "/");
}

// A dotted address needs exactly four parts, each a number up to 255. Any other text is a host
// name.
TEST(IsIpAddress, TellsAddressesFromHostNames) {
    EXPECT_TRUE(oss::IsIpAddress("127.0.0.1"));
    EXPECT_TRUE(oss::IsIpAddress("[::1]"));
    EXPECT_FALSE(oss::IsIpAddress("127.0.0"));
    EXPECT_FALSE(oss::IsIpAddress("127.0.0.1.2"));
    EXPECT_FALSE(oss::IsIpAddress("127.0.0.256"));
    EXPECT_FALSE(oss::IsIpAddress("127.0.0.x"));
    EXPECT_FALSE(oss::IsIpAddress("oss-cn-hangzhou.aliyuncs.com"));
    EXPECT_FALSE(oss::IsIpAddress(""));
}

}  // namespace

/*
 * Tests the request-signing helpers. StringToSign joins a method, Content-MD5, content type, date,
 * headers and canonical resource into the text to sign. Signature and AuthorizationHeader turn
 * that text and a secret into the header's value, and a parameterised suite checks how the fields
 * are joined and which headers are kept.
 */
#include "uploader/oss/signature.h"

#include <gtest/gtest.h>

namespace {

// Runs the whole chain with fixed inputs, from resource to header, and expects the form "OSS <key
// id>:<signature>".
TEST(Signature, AuthorizationHeaderOfAPutMatchesTheWorkedExample) {
    const std::string toSign =
        oss::StringToSign("PUT", "", "application/octet-stream", "Sat, 12 Dec 2026 12:00:00 GMT",
                          {}, oss::CanonicalResource("test-bucket", "admin.x/1.0/a.dmp_uuid"));
    EXPECT_EQ(oss::AuthorizationHeader("AKID", "SECRET", toSign),
              "OSS AKID:6CMYT1YVu5AEeWLLUQia35B7qGk=");
}

TEST(Signature, IsBase64OfHmacSha1) {
    // The well-known HMAC-SHA1 vector de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9.
    EXPECT_EQ(oss::Signature("key", "The quick brown fox jumps over the lazy dog"),
              "3nybhbi3iqa8ino29wqQcBydtNk=");
}

// Only the Content-MD5 and the headers vary between cases; the method, content type, date and
// resource are fixed in the test body below.
struct StringToSignCase {
    const char* name;
    const char* contentMd5;
    std::vector<oss::Header> headers;
    const char* expected;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const StringToSignCase& c, std::ostream* os) {
    *os << c.name;
}

class StringToSignTest : public ::testing::TestWithParam<StringToSignCase> {};

TEST_P(StringToSignTest, JoinsTheFieldsWithNewlines) {
    const auto& c = GetParam();
    EXPECT_EQ(oss::StringToSign("PUT", c.contentMd5, "application/octet-stream",
                                "Sat, 12 Dec 2026 12:00:00 GMT", c.headers, "/b/k/x.dmp"),
              c.expected);
}

// The lambda turns each case's name into its test name, which gtest requires to be letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringToSignTest,
    ::testing::Values(
        StringToSignCase{
            "WithoutContentMd5",
            "",
            {},
            "PUT\n\napplication/octet-stream\nSat, 12 Dec 2026 12:00:00 GMT\n/b/k/x.dmp"},
        StringToSignCase{"WithContentMd5",
                         "eB5eJF1ptWaXm4bijSPyxw==",
                         {},
                         "PUT\neB5eJF1ptWaXm4bijSPyxw==\napplication/octet-stream\n"
                         "Sat, 12 Dec 2026 12:00:00 GMT\n/b/k/x.dmp"},
        StringToSignCase{"OssHeadersLowerCasedSortedAndTrimmed",
                         "",
                         {{"X-OSS-Meta-Zeta", "2"},
                          {"Content-Disposition", "attachment"},
                          {"x-oss-meta-alpha", "  1 "}},
                         "PUT\n\napplication/octet-stream\nSat, 12 Dec 2026 12:00:00 GMT\n"
                         "x-oss-meta-alpha:1\nx-oss-meta-zeta:2\n/b/k/x.dmp"},
        StringToSignCase{"OtherHeadersLeftOut",
                         "",
                         {{"Cache-Control", "no-cache"}, {"x-amz-date", "x"}},
                         "PUT\n\napplication/octet-stream\nSat, 12 Dec 2026 12:00:00 GMT\n"
                         "/b/k/x.dmp"}),
    [](const auto& info) { return std::string(info.param.name); });

// The key is not percent-encoded: a space, UTF-8 bytes, '+' and '%' all go into the resource as
// they stand.
TEST(Signature, ResourceKeepsTheKeyRaw) {
    EXPECT_EQ(oss::CanonicalResource("bucket", "a b/\xE6\x97\xA5+%.dmp"),
              "/bucket/a b/\xE6\x97\xA5+%.dmp");
}

}  // namespace

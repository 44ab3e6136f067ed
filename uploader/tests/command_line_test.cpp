/*
 * Tests the command-line layer. ParseArgument splits one argument into a key and a value. EchoText
 * builds the text printed for an argument, with the access-key secret masked. DefaultSettings
 * builds settings from a start directory. ApplyCommandLine walks every argv entry, prints it and
 * its key, and overwrites the matching setting. The Apply helper runs ApplyCommandLine on fresh
 * defaults from "/start" while capturing the console, so every settings check compares against
 * those defaults.
 */
#include "uploader/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uploader/oss/oss_client.h"
#include "uploader/tests/test_support.h"

namespace cindral {
namespace {

// One row of the parse table: the raw argument and the key and value it must split into.
struct ParseCase {
    std::string argument;
    std::string key;
    std::string value;
};

class ParseArgumentTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgumentTest, SplitsKeyAndValueAtEqualsSigns) {
    const ParseCase& c = GetParam();
    const ParsedArgument parsed = ParseArgument(c.argument);
    EXPECT_EQ(parsed.key, c.key);
    EXPECT_EQ(parsed.value, c.value);
}

// The rows fix the rule. Leading '=' signs are skipped, the key runs to the next '=', and the run
// of '=' after it is skipped. The value then stops at the following '=' or at the end, so
// "oss_objname=logs=x" gives key oss_objname and value logs. An argument with no '=' is all key,
// and spaces stay in the value.
INSTANTIATE_TEST_SUITE_P(Table, ParseArgumentTest,
                         ::testing::Values(ParseCase{"oss_bk=bucket", "oss_bk", "bucket"},
                                           ParseCase{"oss_objname=logs=x", "oss_objname", "logs"},
                                           ParseCase{"==dmp_dir==dumps", "dmp_dir", "dumps"},
                                           ParseCase{"dmp_dir", "dmp_dir", ""},
                                           ParseCase{"dmp_dir=", "dmp_dir", ""},
                                           ParseCase{"dmp_dir===", "dmp_dir", ""},
                                           ParseCase{"", "", ""}, ParseCase{"===", "", ""},
                                           ParseCase{"/usr/bin/cindral", "/usr/bin/cindral", ""},
                                           ParseCase{"a=b c", "a", "b c"}));

struct EchoCase {
    std::string argument;
    std::string echo;
};

class EchoTextTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoTextTest, EchoesArgumentsButHidesTheSecret) {
    EXPECT_EQ(EchoText(GetParam().argument), GetParam().echo);
}

// Only a non-empty value of the lower-case key oss_aks is replaced, and always by eight asterisks
// whatever its length. Leading and separating '=' signs are kept as written, but text after the
// value's closing '=' is dropped along with the secret ("==oss_aks==TopSecret=tail").
INSTANTIATE_TEST_SUITE_P(
    Table, EchoTextTest,
    ::testing::Values(EchoCase{"oss_aks=TopSecret", "oss_aks=********"},
                      EchoCase{"oss_aks=a", "oss_aks=********"},
                      EchoCase{"==oss_aks==TopSecret=tail", "==oss_aks==********"},
                      EchoCase{"oss_aks=", "oss_aks="}, EchoCase{"oss_aks", "oss_aks"},
                      EchoCase{"OSS_AKS=visible", "OSS_AKS=visible"},
                      EchoCase{"oss_aki=KeyId", "oss_aki=KeyId"},
                      EchoCase{"oss_objname=logs=x", "oss_objname=logs=x"},
                      EchoCase{"===", "==="}));

// Applies the arguments to the defaults and keeps what was printed.
struct Applied {
    // Settings after ApplyCommandLine, starting from DefaultSettings("/start").
    Settings settings;
    std::string console;
};

// Builds a C-style argv of pointers into the caller's strings, so the strings must outlive the
// call. A null entry ends it, as in a real argv, and argc counts only the arguments. The capture
// opens just before the call, so only the call's output is kept.
Applied Apply(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Applied applied{DefaultSettings("/start"), {}};
    testing::ConsoleCapture capture;
    ApplyCommandLine(applied.settings, static_cast<int>(arguments.size()), argv.data());
    applied.console = capture.out();
    return applied;
}

TEST(CommandLineTest, DefaultsComeFromTheStartDirectoryAndBuiltInValues) {
    const Settings s = DefaultSettings("/opt/app");
    EXPECT_EQ(s.dumpDirectory, std::filesystem::path("/opt/app"));
    EXPECT_EQ(s.versionPath, "/opt/app/assets/ver.qmr");
    EXPECT_EQ(s.bucket, "fhy-9qm9");
    EXPECT_EQ(s.endpoint, oss::kDefaultEndpoint);
    // Only the lengths of the built-in credentials are checked, which keeps their values out of
    // the test.
    EXPECT_EQ(s.accessKeySecret.size(), 30u);
    EXPECT_EQ(s.accessKeyId.size(), 24u);
    EXPECT_EQ(s.keyPrefixOverride, "");
}

TEST(CommandLineTest, ProgramPathAloneIsPrintedTwiceAndChangesNothing) {
    const Applied a = Apply({"/usr/bin/cindral"});
    // The program path goes through the same loop as every other argument. It is echoed, then
    // printed again as the key it parsed to, and that key matches no setting.
    EXPECT_EQ(a.console, "/usr/bin/cindral\n/usr/bin/cindral\n");
    const Settings d = DefaultSettings("/start");
    EXPECT_EQ(a.settings.dumpDirectory, d.dumpDirectory);
    EXPECT_EQ(a.settings.versionPath, d.versionPath);
    EXPECT_EQ(a.settings.bucket, d.bucket);
    EXPECT_EQ(a.settings.endpoint, d.endpoint);
    EXPECT_EQ(a.settings.accessKeySecret, d.accessKeySecret);
    EXPECT_EQ(a.settings.accessKeyId, d.accessKeyId);
    EXPECT_EQ(a.settings.keyPrefixOverride, d.keyPrefixOverride);
}

TEST(CommandLineTest, EveryKeySetsItsSetting) {
    // One argument per recognised key, each mapping to one field, e.g. oss_objname to
    // keyPrefixOverride.
    const Applied a = Apply({"prog", "dmp_dir=/d", "ver_path=/v.qmr", "oss_bk=b", "oss_ep=e:1",
                             "oss_aks=s", "oss_aki=i", "oss_objname=o"});
    EXPECT_EQ(a.settings.dumpDirectory, std::filesystem::path("/d"));
    EXPECT_EQ(a.settings.versionPath, "/v.qmr");
    EXPECT_EQ(a.settings.bucket, "b");
    EXPECT_EQ(a.settings.endpoint, "e:1");
    EXPECT_EQ(a.settings.accessKeySecret, "s");
    EXPECT_EQ(a.settings.accessKeyId, "i");
    EXPECT_EQ(a.settings.keyPrefixOverride, "o");
}

struct ApplyCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string dumpDirectory;
    std::string prefixOverride;
    std::string bucket;
};

class ApplyCommandLineTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyCommandLineTest, ResultingSettings) {
    const ApplyCase& c = GetParam();
    const Applied a = Apply(c.arguments);
    EXPECT_EQ(a.settings.dumpDirectory.string(), c.dumpDirectory);
    EXPECT_EQ(a.settings.keyPrefixOverride, c.prefixOverride);
    EXPECT_EQ(a.settings.bucket, c.bucket);
}

// Keys match case-sensitively, and a repeated key keeps its last value. An empty value or a bare
// key leaves the setting as it was, so "oss_bk===" after "oss_bk=one" still leaves bucket "one".
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyCommandLineTest,
    ::testing::Values(
        ApplyCase{
            "ValueStopsAtSecondEquals", {"p", "oss_objname=logs=x"}, "/start", "logs", "fhy-9qm9"},
        ApplyCase{"LeadingEqualsSkipped", {"p", "==dmp_dir==dumps"}, "dumps", "", "fhy-9qm9"},
        ApplyCase{"KeysAreCaseSensitive", {"p", "DMP_DIR=x", "OSS_BK=y"}, "/start", "", "fhy-9qm9"},
        ApplyCase{"LastOfRepeatedKeysWins", {"p", "oss_bk=one", "oss_bk=two"}, "/start", "", "two"},
        ApplyCase{"KeyWithoutValueKeepsSetting",
                  {"p", "oss_bk=one", "oss_bk", "dmp_dir="},
                  "/start",
                  "",
                  "one"},
        ApplyCase{
            "KeyWithOnlyEqualsKeepsSetting", {"p", "oss_bk=one", "oss_bk==="}, "/start", "", "one"},
        ApplyCase{"ArgumentsWithoutKeyIgnored", {"p", "", "=", "==="}, "/start", "", "fhy-9qm9"},
        ApplyCase{"UnknownKeyIgnored", {"p", "bucket=x"}, "/start", "", "fhy-9qm9"}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return info.param.name; });

struct EchoLinesCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string console;
};

class CommandLineEchoTest : public ::testing::TestWithParam<EchoLinesCase> {};

TEST_P(CommandLineEchoTest, PrintsEachArgumentThenItsKey) {
    EXPECT_EQ(Apply(GetParam().arguments).console, GetParam().console);
}

// Each argument gives two lines, its echo and then its parsed key. So {"p", "==", ""} prints "p"
// twice, then "==" and an empty key line, then an empty echo and another empty key line.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineEchoTest,
    ::testing::Values(
        EchoLinesCase{"KnownKey", {"p", "oss_bk=b"}, "p\np\noss_bk=b\noss_bk\n"},
        EchoLinesCase{"TrailingTextDroppedFromKey",
                      {"p", "oss_objname=logs=x"},
                      "p\np\noss_objname=logs=x\noss_objname\n"},
        EchoLinesCase{"NoKeyPrintsEmptyLine", {"p", "==", ""}, "p\np\n==\n\n\n\n"},
        EchoLinesCase{
            "SecretMasked", {"p", "oss_aks=hunter2"}, "p\np\noss_aks=********\noss_aks\n"},
        EchoLinesCase{"UnknownKeyEchoed", {"p", "DMP_DIR=x"}, "p\np\nDMP_DIR=x\nDMP_DIR\n"}),
    [](const ::testing::TestParamInfo<EchoLinesCase>& info) { return info.param.name; });

TEST(CommandLineTest, SecretNeverAppearsOnTheConsole) {
    // The second argument sets the secret through leading and doubled '=' signs and, coming last,
    // wins. Neither value may reach the console in an echo or a key line.
    const Applied a = Apply({"p", "oss_aks=hunter2", "==oss_aks==hunter3=x"});
    EXPECT_EQ(a.console.find("hunter"), std::string::npos) << a.console;
    EXPECT_EQ(a.settings.accessKeySecret, "hunter3");
}

}  // namespace
}  // namespace cindral

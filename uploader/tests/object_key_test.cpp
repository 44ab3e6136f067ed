/*
 * Pins the layout MakeObjectKey builds. It starts with the prefix. Then, when the version is
 * non-empty, comes the version and a slash. After that come the stem, a dash, the version, a dash,
 * the identifier and ".dmp". The rows cover an empty version, which leaves two dashes together,
 * and an override taken verbatim with no slash added, as in "crashes2.3.1/". The stem is the name
 * without its last four characters, whatever they are. Shorter names are kept whole, and ".dmp"
 * leaves an empty stem.
 */
#include "uploader/object_key.h"

#include <gtest/gtest.h>

namespace cindral {
namespace {

// A fixed identifier lets every expected key be written out exactly.
constexpr const char* kUuid = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

struct KeyCase {
    std::string name;
    std::string fileName;
    std::string version;
    std::string prefixOverride;
    std::string key;
};

class MakeObjectKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MakeObjectKeyTest, BuildsKey) {
    const KeyCase& c = GetParam();
    // An empty override selects the default prefix.
    EXPECT_EQ(MakeObjectKey(c.fileName, c.version, kUuid, c.prefixOverride), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MakeObjectKeyTest,
    ::testing::Values(KeyCase{"DefaultPrefixWithVersion", "crash_0412.dmp", "2.3.1", "",
                              std::string("admin.Ostrel/2.3.1/crash_0412-2.3.1-") + kUuid + ".dmp"},
                      KeyCase{"EmptyVersionGivesTwoDashes", "crash_0412.dmp", "", "",
                              std::string("admin.Ostrel/crash_0412--") + kUuid + ".dmp"},
                      KeyCase{"OverrideUsedVerbatim", "crash_0412.dmp", "2.3.1", "crashes",
                              std::string("crashes2.3.1/crash_0412-2.3.1-") + kUuid + ".dmp"},
                      KeyCase{"OverrideWithSlash", "a.dmp", "", "logs/",
                              std::string("logs/a--") + kUuid + ".dmp"},
                      KeyCase{"StemCutsLastFourCharacters", "report.tar.dmp", "1", "",
                              std::string("admin.Ostrel/1/report.tar-1-") + kUuid + ".dmp"},
                      KeyCase{"LeftoverNameCutTheSameWay", "x.dmp", "1", "",
                              std::string("admin.Ostrel/1/x-1-") + kUuid + ".dmp"},
                      KeyCase{"ExactlyFourCharactersLeaveEmptyStem", ".dmp", "", "",
                              std::string("admin.Ostrel/--") + kUuid + ".dmp"},
                      KeyCase{"ShortNameUsedWhole", "abc", "", "",
                              std::string("admin.Ostrel/abc--") + kUuid + ".dmp"},
                      KeyCase{"EmptyName", "", "", "",
                              std::string("admin.Ostrel/--") + kUuid + ".dmp"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cindral

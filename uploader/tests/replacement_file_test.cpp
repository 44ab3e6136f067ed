#include "uploader/replacement_file.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "uploader/tests/file_system_fixtures.h"
#include "uploader/tests/test_support.h"

namespace cindral {
namespace {
namespace fs = std::filesystem;

// Anyone who can write into the dump directory can put a link where the run
// writes; the link is replaced, and what it pointed at stays as it was.
TEST(ReplacementFileTest, LinkUnderTheNameIsReplacedAndItsTargetKept) {
    testing::TempDir dir;
    testing::WriteFile(dir / "precious", "someone else's file");
    std::string why;
    if (!testing::MakeFileLink(dir / "precious", dir / "cppuuid.txt", why)) GTEST_SKIP() << why;
    {
        ReplacementFile file(dir / "cppuuid.txt");
        ASSERT_TRUE(file.isOpen());
        file.Append("UUID\n");
        EXPECT_TRUE(file.Commit());
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "cppuuid.txt")));
    EXPECT_EQ(testing::ReadFile(dir / "cppuuid.txt"), "UUID\n");
    EXPECT_EQ(testing::ReadFile(dir / "precious"), "someone else's file");
    EXPECT_FALSE(fs::exists(dir / "cppuuid.txt.new"));
}

TEST(ReplacementFileTest, KeepsEveryByteOfLargeAndStreamedContent) {
    testing::TempDir dir;
    std::string expected;
    std::istringstream rest(std::string(300000, 'r'));
    {
        ReplacementFile file(dir / "out");
        for (int i = 0; i < 20000; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            file.Append(line);
            expected += line;
        }
        file.Append(*rest.rdbuf());
        expected += std::string(300000, 'r');
        EXPECT_TRUE(file.Commit());
    }
    EXPECT_TRUE(testing::ReadFile(dir / "out") == expected) << "content differs";
}

}  // namespace
}  // namespace cindral

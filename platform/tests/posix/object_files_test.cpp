// Named objects as files in the namespace directory, on POSIX only: names stay
// inside the directory, it is private to its user, a mapping is exactly as long
// as it was made (Windows keeps its sections in whole pages), a name lives as long
// as any view (on Windows only as long as a handle), and a closed handle stays
// dead (on Windows its value is used again).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/kernel_object.h"
#include "platform/tests/peer.h"
#include "tests/support/isolated_namespace.h"

namespace {

using namespace platform;
using platformtest::Peer;

TEST(ObjectFiles, NamesCannotReachOutsideTheNamespace) {
    // A namespace two levels down in a folder of our own, so that anything that
    // escapes it shows up beside it.
    std::string outer = testsupport::TempDirectory() + "/outer";
    std::string inner = outer + "/inner";
    std::filesystem::create_directories(outer);
    std::string saved = testsupport::IsolatedNamespace();
    setenv(kObjectDirEnv, inner.c_str(), 1);

    std::string longName(260, 'n');
    const char* names[] = {"../escape",
                           "a/b",
                           "..",
                           ".",
                           "back\\slash",
                           "Global\\OstrelGlobalSemServer",
                           "ctl\x01\x7f\n",
                           "/abs/path",
                           "../../../../tmp/x",
                           longName.c_str()};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        UniqueHandle h(CreateEvent(name, true, false));
        ASSERT_TRUE(h);
        EXPECT_EQ(GetLastError(), kErrorSuccess);
        UniqueHandle again(OpenEvent(name));
        EXPECT_TRUE(again);
        std::vector<std::string> outside;
        for (auto& entry : std::filesystem::directory_iterator(outer)) {
            outside.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(outside, std::vector<std::string>{"inner"});
        for (auto& entry : std::filesystem::directory_iterator(inner)) {
            EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        }
    }
    setenv(kObjectDirEnv, saved.c_str(), 1);
}

TEST(ObjectFiles, TheNamespaceIsPrivateToItsUser) {
    struct stat st {};
    ASSERT_EQ(stat(testsupport::IsolatedNamespace().c_str(), &st), 0);
    UniqueHandle h(CreateEvent("probe", true, false));  // makes sure it exists
    ASSERT_EQ(stat(ObjectNamespaceDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A directory that others can enter is not used.
    std::string open = testsupport::TempDirectory() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    chmod(open.c_str(), 0755);
    std::string saved = testsupport::IsolatedNamespace();
    setenv(kObjectDirEnv, open.c_str(), 1);
    EXPECT_FALSE(CreateEvent("x", true, false));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    setenv(kObjectDirEnv, saved.c_str(), 1);
}

TEST(ObjectFiles, AWholeViewIsAsLongAsTheMappingToTheByte) {
    UniqueHandle m(CreateFileMapping("sized", 3 * 4096 + 5));
    UniqueView whole(MapViewOfFile(m.get(), 0));
    ASSERT_TRUE(whole);
    EXPECT_EQ(QueryViewSize(whole.get()), 3u * 4096 + 5);
    std::memcpy(static_cast<char*>(whole.get()) + 3 * 4096, "tail", 5);
    EXPECT_FALSE(MapViewOfFile(m.get(), 3 * 4096 + 6));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

TEST(ObjectFiles, AViewKeepsTheNameAfterItsHandleIsClosed) {
    Handle h = CreateFileMapping("kept", 4096);
    void* view = MapViewOfFile(h, 0);
    ASSERT_TRUE(view);
    ASSERT_TRUE(CloseHandle(h));
    UniqueHandle again(OpenFileMapping("kept"));
    EXPECT_TRUE(again);
    again.reset();
    ASSERT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(OpenFileMapping("kept"));
}

TEST(ObjectFiles, GoesWithItsLastHandleAndViewInWhateverOrderTheyClose) {
    // Several handles and views of one object in one process share its memory;
    // none of them may keep it alive once it is closed.
    for (int order = 0; order < 4; ++order) {
        SCOPED_TRACE(order);
        Handle first = CreateFileMapping("twice", 4096);
        Handle second = OpenFileMapping("twice");
        void* firstView = MapViewOfFile(first, 0);
        void* secondView = MapViewOfFile(second, 0);
        ASSERT_TRUE(first && second && firstView && secondView);
        if (order & 1) std::swap(first, second);
        if (order & 2) std::swap(firstView, secondView);
        ASSERT_TRUE(UnmapViewOfFile(firstView));
        ASSERT_TRUE(CloseHandle(first));
        ASSERT_TRUE(CloseHandle(second));
        EXPECT_TRUE(UniqueHandle(OpenFileMapping("twice")));  // the view still holds it
        ASSERT_TRUE(UnmapViewOfFile(secondView));
        EXPECT_FALSE(OpenFileMapping("twice"));
        EXPECT_EQ(GetLastError(), kErrorFileNotFound);
        // And another process agrees: it creates a fresh object.
        Peer peer;
        EXPECT_EQ(peer.Do("create-mapping m twice 4096"), "ok 0");
    }
}

TEST(ObjectFiles, AClosedHandleNeverNamesANewerObject) {
    // Handles carry a generation: the value of a closed one stays dead when its
    // slot is used again.
    Handle h = CreateEvent(nullptr, true, false);
    ASSERT_TRUE(CloseHandle(h));
    UniqueHandle newer(CreateEvent(nullptr, true, false));
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(WaitForSingleObject(h, 0), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(WaitForSingleObject(newer.get(), 0), kWaitTimeout);
    EXPECT_TRUE(SetEvent(newer.get()));
}

TEST(ObjectFiles, ObjectsThatComeAndGoLeaveNothingBehindInTheProcess) {
    // Participants join and leave under new objects all day; what the process
    // knows of objects that have gone must not pile up.
    for (int i = 0; i < 20000; ++i) {
        std::string name = "come-and-go-" + std::to_string(i);
        UniqueHandle event(CreateEvent(name.c_str(), true, false));
        ASSERT_TRUE(event) << name;
    }
    EXPECT_LT(platform::posix::HeaderCacheEntries(), 1000u);
}

}  // namespace

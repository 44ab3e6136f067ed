// Names, kinds and lifetimes of named objects, across processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/tests/peer.h"

namespace {

using namespace platform;
using platformtest::Peer;

TEST(NamedObject, CreatingAnExistingNameOpensItAndSaysSo) {
    UniqueHandle first(CreateEvent("evt", true, false));
    ASSERT_TRUE(first);
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    UniqueHandle second(CreateEvent("evt", false, true));  // flags ignored: it exists
    ASSERT_TRUE(second);
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    // Same object: setting through one is seen through the other, and it stayed
    // manual-reset.
    ASSERT_TRUE(SetEvent(second.get()));
    // Two zero-time waits both succeed, so the event kept the manual reset from its first
    // creation. With auto-reset, the first wait would clear it and the second would time out.
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), kWaitObject0);
}

TEST(NamedObject, AnExistingMappingKeepsItsSize) {
    UniqueHandle big(CreateFileMapping("map", 8192));
    UniqueHandle small(CreateFileMapping("map", 100));
    ASSERT_TRUE(small);
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    UniqueView view(MapViewOfFile(small.get(), 0));
    ASSERT_TRUE(view);
    // The second create asked for 100 bytes, yet the view of the whole object is 8192 bytes: the
    // size given at the first creation stands.
    EXPECT_EQ(QueryViewSize(view.get()), 8192u);
}

TEST(NamedObject, ANameHeldByAnotherKindFailsWithInvalidHandle) {
    using Make = Handle (*)(const char*);
    // Capture-less lambdas convert to the plain function pointer Make, so the creates share one
    // array with the open functions.
    const Make creates[] = {
        [](const char* n) { return CreateFileMapping(n, 64); },
        [](const char* n) { return CreateEvent(n, false, false); },
        [](const char* n) { return CreateSemaphore(n, 0, 1); },
        [](const char* n) { return CreateMutex(n); },
    };
    // Indexed in the same kind order as `creates`, so `held` and `other` name kinds in both
    // arrays.
    const Make opens[] = {OpenFileMapping, OpenEvent, OpenSemaphore, OpenMutex};
    for (int held = 0; held < 4; ++held) {
        UniqueHandle holder(creates[held]("taken"));
        ASSERT_TRUE(holder);
        for (int other = 0; other < 4; ++other) {
            // The same kind would simply open the existing object, so only the other kinds are
            // tried.
            if (other == held) continue;
            SCOPED_TRACE(testing::Message() << "held kind " << held << ", other kind " << other);
            // Creating under a name taken by another kind fails outright rather than opening or
            // replacing the holder.
            EXPECT_FALSE(creates[other]("taken"));
            EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
            EXPECT_FALSE(opens[other]("taken"));
            EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
        }
    }
}

// Each of the four open functions reports a missing name in the same way.
TEST(NamedObject, OpeningAMissingNameFailsWithFileNotFound) {
    EXPECT_FALSE(OpenFileMapping("nobody"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    EXPECT_FALSE(OpenEvent("nobody"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    EXPECT_FALSE(OpenSemaphore("nobody"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    EXPECT_FALSE(OpenMutex("nobody"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST(NamedObject, LivesWhileAnyProcessHoldsItAndGoesWithTheLastClose) {
    Peer a, b;
    // "close m" closes the peer's view on m if it has one, else its handle.
    ASSERT_EQ(a.Do("create-mapping m box 4096"), "ok 0");
    // A view of length 0 maps the whole mapping.
    ASSERT_EQ(a.Do("view m 0"), "ok 0");
    ASSERT_EQ(a.Do("write m 10 hello"), "ok 0");
    ASSERT_EQ(a.Do("close m"), "ok 0");  // a's view
    ASSERT_EQ(b.Do("open-mapping m box"), "ok 0");
    // Closing a's handle leaves b's handle, so the object and the text written at offset 10
    // survive.
    ASSERT_EQ(a.Do("close m"), "ok 0");  // a's handle: b's handle keeps it
    ASSERT_EQ(b.Do("view m 0"), "ok 0");
    EXPECT_EQ(b.Do("read m 10 5"), "hello");
    ASSERT_EQ(b.Do("close m"), "ok 0");  // b's view
    // b has closed its view but still holds a handle, so the name still opens.
    EXPECT_TRUE(UniqueHandle(OpenFileMapping("box")));
    ASSERT_EQ(b.Do("view m 0"), "ok 0");
    ASSERT_EQ(b.Do("close m"), "ok 0");  // b's view again
    ASSERT_EQ(b.Do("close m"), "ok 0");  // b's handle: the last one
    // Once the last handle is closed and no view remains, the name no longer opens.
    EXPECT_FALSE(OpenFileMapping("box"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    // A new creation makes a fresh, zeroed object.
    UniqueHandle fresh(CreateFileMapping("box", 4096));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    UniqueView view(MapViewOfFile(fresh.get(), 0));
    // A fresh object under the old name is zeroed, so byte 10 no longer reads as 'h'.
    EXPECT_EQ(static_cast<char*>(view.get())[10], 0);
}

TEST(NamedObject, AViewOutlivesItsHandleAndTheObjectGoesWithTheView) {
    // A raw Handle rather than UniqueHandle, because the test closes it itself while the view is
    // still mapped.
    Handle h = CreateFileMapping("kept", 4096);
    auto* view = static_cast<char*>(MapViewOfFile(h, 0));
    ASSERT_TRUE(view);
    std::memcpy(view, "kept", 5);
    ASSERT_TRUE(CloseHandle(h));
    // The view stays readable and writable after its handle is closed.
    EXPECT_STREQ(view, "kept");
    view[0] = 'K';
    ASSERT_TRUE(UnmapViewOfFile(view));
    // Unmapping the only view, with no handle left, removes the object and its name.
    EXPECT_FALSE(OpenFileMapping("kept"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST(NamedObject, GoesWhenEveryHolderIsKilled) {
    struct Case {
        const char* create;
        Handle (*open)(const char*);
    };
    const Case cases[] = {
        {"create-mapping x obj 4096", OpenFileMapping},
        {"create-event x obj 1 0", OpenEvent},
        {"create-semaphore x obj 0 1", OpenSemaphore},
        {"create-mutex x obj", OpenMutex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.create);
        Peer a, b;
        ASSERT_EQ(a.Do(c.create), "ok 0");
        // b creates the same name after a, so it opens a's object; killing a then leaves b as the
        // sole holder.
        ASSERT_EQ(b.Do(c.create), "ok 183");
        a.Kill();
        EXPECT_TRUE(UniqueHandle(c.open("obj")));  // b still holds it
        b.Kill();
        // Once both holders are killed without closing anything, the name is gone.
        EXPECT_FALSE(c.open("obj"));
        EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    }
}

TEST(NamedObject, DistinctNamesAreDistinctObjects) {
    // Encoding must not fold names together: these differ only in escaped bytes.
    UniqueHandle a(CreateEvent("a%2F", true, false));
    UniqueHandle b(CreateEvent("a/", true, false));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    // These two 250-byte names differ only in their last byte, and both must create new objects.
    std::string longA(250, 'x'), longB(250, 'x');
    longB.back() = 'y';
    UniqueHandle la(CreateEvent(longA.c_str(), true, false));
    UniqueHandle lb(CreateEvent(longB.c_str(), true, false));
    ASSERT_TRUE(la && lb);
    EXPECT_EQ(GetLastError(), kErrorSuccess);
}

TEST(NamedObject, NamesLongerThan260BytesAreRefused) {
    // 261 bytes is one past the 260-byte limit.
    std::string name(261, 'n');
    EXPECT_FALSE(CreateEvent(name.c_str(), true, false));
    EXPECT_EQ(GetLastError(), kErrorFilenameExcedRange);
}

TEST(NamedObject, ForgedHandlesFailWithInvalidHandle) {
    struct Case {
        const char* what;
        bool (*call)(Handle);
    };
    const Case cases[] = {
        {"close", [](Handle x) { return CloseHandle(x); }},
        {"set", [](Handle x) { return SetEvent(x); }},
        {"reset", [](Handle x) { return ResetEvent(x); }},
        {"release semaphore", [](Handle x) { return ReleaseSemaphore(x, 1, nullptr); }},
        {"release mutex", [](Handle x) { return ReleaseMutex(x); }},
        {"map", [](Handle x) { return MapViewOfFile(x, 0) != nullptr; }},
        {"wait", [](Handle x) { return WaitForSingleObject(x, 0) != kWaitFailed; }},
    };
    // A closed handle is among them on POSIX only (see ObjectFiles): on Windows its
    // value may already name a newer object, as it may there.
    for (Handle bad : {Handle(0xdeadbeef12345ULL), kNullHandle}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Clearing the last error first ensures the check below sees an error set by the call
            // itself, not one left from earlier.
            SetLastError(0);
            EXPECT_FALSE(c.call(bad));
            EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
        }
    }
    // Using a handle of the wrong kind is refused the same way.
    UniqueHandle mapping(CreateFileMapping(nullptr, 64));
    EXPECT_FALSE(SetEvent(mapping.get()));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(WaitForSingleObject(mapping.get(), 0), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST(NamedObject, AMappingTooLargeForAFileFailsInsteadOfCrashing) {
    // With the header in front, these sizes wrap around or pass the largest file
    // offset; the backing file must never come out shorter than the mapping.
    const uint64_t sizes[] = {UINT64_MAX, UINT64_MAX - 4095, UINT64_MAX - 100, uint64_t{1} << 63};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        for (const char* name : {"huge", static_cast<const char*>(nullptr)}) {
            UniqueHandle m(CreateFileMapping(name, size));
            EXPECT_FALSE(m);
            EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
            // This block runs only if creation succeeded; touching the first byte then exercises
            // the view's backing.
            if (m) {
                UniqueView view(MapViewOfFile(m.get(), 4096));
                if (view) static_cast<char*>(view.get())[0] = 1;
            }
        }
    }
    // The failed named creations must leave no name behind.
    EXPECT_FALSE(OpenFileMapping("huge"));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST(NamedObject, ViewsCoverTheRequestedLengthFromTheStart) {
    UniqueHandle m(CreateFileMapping("sized", 3 * 4096));
    UniqueView part(MapViewOfFile(m.get(), 4096));
    ASSERT_TRUE(part);
    EXPECT_EQ(QueryViewSize(part.get()), 4096u);
    UniqueView whole(MapViewOfFile(m.get(), 0));
    ASSERT_TRUE(whole);
    EXPECT_EQ(QueryViewSize(whole.get()), 3u * 4096);
    std::memcpy(static_cast<char*>(whole.get()) + 3 * 4096 - 5, "tail", 5);
    static_cast<char*>(part.get())[0] = 'A';
    EXPECT_EQ(static_cast<char*>(whole.get())[0], 'A');
    // A view longer than the mapping's three pages is refused with kErrorAccessDenied.
    EXPECT_FALSE(MapViewOfFile(m.get(), 4 * 4096));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    // An address inside a view but not at its start reports size 0, and unmapping it fails with
    // kErrorInvalidParameter.
    EXPECT_EQ(QueryViewSize(reinterpret_cast<char*>(whole.get()) + 1), 0u);
    EXPECT_FALSE(UnmapViewOfFile(reinterpret_cast<char*>(whole.get()) + 1));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

}  // namespace

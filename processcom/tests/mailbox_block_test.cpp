#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/object_namespace.h"
#include "processcom/cache_block.h"
#include "processcom/records.h"
#include "processcom/tests/mailbox_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"

namespace {

using mailboxtest::LogCapture;
using mailboxtest::Pack;
using mailboxtest::RawView;
using processCom::CacheBlock;
using processCom::ProcessComMsgHeader;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ChildProcess;
using testsupport::HelperPath;

constexpr int kSize = 64 * 1024;
constexpr auto kLineTimeout = seconds(30);

// Referenced so that the isolation object is linked in: the mailboxes of this
// program and its helpers live in a namespace of their own.
const std::string& kNamespace = testsupport::IsolatedNamespace();

std::string Name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}
std::string CacheName() {
    return Name() + "_CacheName";
}
std::string LockName() {
    return Name() + "_CacheLockName";
}

bool Create(CacheBlock& block, int size = kSize) {
    return block.InitMemory(CacheName().c_str(), size, LockName().c_str(), true);
}
bool Open(CacheBlock& block, int size = kSize) {
    return block.InitMemory(CacheName().c_str(), size, LockName().c_str(), false);
}

std::string Command(const char* verb, int size = kSize) {
    return std::string(verb) + " " + CacheName() + " " + std::to_string(size) + " " + LockName();
}

struct Read {
    ProcessComMsgHeader header{};
    std::string payload;
};

Read ReadMessage(CacheBlock& block, std::vector<char>& buffer) {
    Read read;
    EXPECT_TRUE(block.ReadCache(buffer.data(), static_cast<int>(buffer.size())));
    processCom::UnpackMsgHeader(buffer.data(), static_cast<unsigned>(buffer.size()), &read.header);
    read.payload.assign(buffer.data() + processCom::kMsgHeaderSize,
                        std::min<size_t>(read.header.dataLen, buffer.size() - 160));
    return read;
}

TEST(MailboxBlock, RunsInANamespaceOfItsOwn) {
    EXPECT_EQ(platform::ObjectNamespaceDirectory(), kNamespace);
}

TEST(MailboxBlock, OwnerReadsWhatAnotherProcessWrote) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));

    ChildProcess writer(HelperPath("mailbox_peer"), {});
    writer.WriteLine(Command("open"));
    EXPECT_EQ(writer.ReadLine(kLineTimeout), "ok");
    writer.WriteLine("write 3 sender hello from afar");
    EXPECT_EQ(writer.ReadLine(kLineTimeout), "written");

    std::vector<char> buffer(kSize);
    Read read = ReadMessage(owner, buffer);
    EXPECT_EQ(read.header.cmd, processCom::PROCESS_COM_MSG);
    EXPECT_STREQ(read.header.from, "sender");
    EXPECT_EQ(read.payload, "hello from afar");
    EXPECT_TRUE(RawView(CacheName()).AllZero());
    EXPECT_TRUE(owner.isCanWriteMemory());

    writer.WriteLine("exit");
    EXPECT_EQ(writer.Wait(kLineTimeout), 0);
}

TEST(MailboxBlock, OwnerInAnotherProcessReadsWhatThisProcessWrote) {
    ChildProcess owner(HelperPath("mailbox_peer"), {});
    owner.WriteLine(Command("create"));
    ASSERT_EQ(owner.ReadLine(kLineTimeout), "ok");

    CacheBlock sender;
    ASSERT_TRUE(Open(sender));
    std::vector<char> message = Pack(processCom::PROCESS_COM_MSG, "here", "to the owner");
    EXPECT_TRUE(sender.WriteCache(message.data(), static_cast<int>(message.size())));

    owner.WriteLine("read " + std::to_string(kSize));
    EXPECT_EQ(owner.ReadLine(kLineTimeout), "read cmd=3 from=here len=12 data=to the owner");
    EXPECT_TRUE(sender.isCanWriteMemory());

    owner.WriteLine("exit");
    EXPECT_EQ(owner.Wait(kLineTimeout), 0);
}

TEST(MailboxBlock, WriteIntoAFullBlockIsRefusedAndTheFirstMessageSurvives) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    CacheBlock sender;
    ASSERT_TRUE(Open(sender));
    std::vector<char> first = Pack(processCom::PROCESS_COM_MSG, "first", "one");
    ASSERT_TRUE(sender.WriteCache(first.data(), static_cast<int>(first.size())));

    ChildProcess other(HelperPath("mailbox_peer"), {});
    other.WriteLine(Command("open"));
    EXPECT_EQ(other.ReadLine(kLineTimeout), "ok");
    other.WriteLine("write 3 second two");
    EXPECT_EQ(other.ReadLine(kLineTimeout),
              "log isCanWriteMemory ther memory have data ,cannot write the memory");
    EXPECT_EQ(other.ReadLine(kLineTimeout), "refused");

    std::vector<char> buffer(kSize);
    Read read = ReadMessage(owner, buffer);
    EXPECT_STREQ(read.header.from, "first");
    EXPECT_EQ(read.payload, "one");

    other.WriteLine("exit");
    EXPECT_EQ(other.Wait(kLineTimeout), 0);
}

TEST(MailboxBlock, SecondWriteBeforeTheReadIsRefused) {
    LogCapture log;
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    CacheBlock sender;
    ASSERT_TRUE(Open(sender));
    std::vector<char> first = Pack(processCom::PROCESS_COM_MSG, "a", "first");
    std::vector<char> second = Pack(processCom::PROCESS_COM_MSG, "b", "second");
    EXPECT_TRUE(sender.WriteCache(first.data(), static_cast<int>(first.size())));
    EXPECT_FALSE(sender.WriteCache(second.data(), static_cast<int>(second.size())));
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{
                  "isCanWriteMemory ther memory have data ,cannot write the memory \n"});

    std::vector<char> buffer(kSize);
    EXPECT_EQ(ReadMessage(owner, buffer).payload, "first");
    EXPECT_TRUE(sender.WriteCache(second.data(), static_cast<int>(second.size())));
}

TEST(MailboxBlock, OpeningAMailboxWithAnUnreadMessageLeavesItIntact) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    {
        CacheBlock sender;
        ASSERT_TRUE(Open(sender));
        std::vector<char> message = Pack(processCom::PROCESS_COM_MSG, "s", "kept");
        ASSERT_TRUE(sender.WriteCache(message.data(), static_cast<int>(message.size())));
    }
    {
        CacheBlock probe;
        ASSERT_TRUE(Open(probe));
        EXPECT_TRUE(probe.CloseCache());
    }
    std::vector<char> buffer(kSize);
    EXPECT_EQ(ReadMessage(owner, buffer).payload, "kept");
}

TEST(MailboxBlock, CreatingAnExistingMailboxFailsAndHoldsNothing) {
    CacheBlock first;
    ASSERT_TRUE(Create(first));
    LogCapture log;
    CacheBlock second;
    EXPECT_FALSE(Create(second));
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"InitMemory ................ " + CacheName() + " \n "});
    // Not open: refused without a further line.
    char byte = 1;
    EXPECT_FALSE(second.WriteCache(&byte, 1));
    EXPECT_FALSE(second.ReadCache(&byte, 1));
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(MailboxBlock, OpeningAMissingMailboxLogsFileNotFound) {
    LogCapture log;
    CacheBlock block;
    EXPECT_FALSE(Open(block));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{" InitMemory OpenFileMapping errorCode 2\n"});
}

TEST(MailboxBlock, CreatingWithoutASizeFails) {
    LogCapture log;
    CacheBlock block;
    EXPECT_FALSE(Create(block, 0));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{" InitMemory CreateFileMapping error 87\n"});
}

TEST(MailboxBlock, ClosedOwnerReleasesTheNameForTheNextOwner) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    EXPECT_TRUE(owner.CloseCache());
    EXPECT_TRUE(owner.CloseCache());
    CacheBlock next;
    EXPECT_TRUE(Create(next));
}

TEST(MailboxBlock, ReadingAnEmptyMailboxReturnsZerosAfterTheRechecks) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    std::vector<char> buffer(kSize, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(owner.ReadCache(buffer.data(), kSize));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(10100));
    EXPECT_LT(elapsed, seconds(30));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }));
}

TEST(MailboxBlock, ReaderGivesTheLockUpWhileWaitingForAMessage) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    std::vector<char> buffer(kSize);
    Read read;
    milliseconds readTime{};
    std::thread reader([&] {
        auto start = std::chrono::steady_clock::now();
        read = ReadMessage(owner, buffer);
        readTime =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    });
    // Nothing announces that the reader has found the block empty and gone to
    // sleep between its looks; its own 100 ms rhythm is what is under test, so the
    // writer comes a few of those rhythms later.
    platform::Sleep(350);
    CacheBlock sender;
    EXPECT_TRUE(Open(sender));
    std::vector<char> message = Pack(processCom::PROCESS_COM_MSG, "late", "arrived meanwhile");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sender.WriteCache(message.data(), static_cast<int>(message.size())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
    reader.join();
    EXPECT_EQ(read.payload, "arrived meanwhile");
    EXPECT_GE(readTime, milliseconds(300));
    EXPECT_LT(readTime, seconds(5));
}

TEST(MailboxBlock, ReadCopiesAndClearsOnlyTheMessage) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    std::vector<char> message = Pack(processCom::PROCESS_COM_MSG, "x", "0123456789");
    ASSERT_TRUE(owner.WriteCache(message.data(), static_cast<int>(message.size())));

    std::vector<char> buffer(kSize, '\xAA');
    ASSERT_TRUE(owner.ReadCache(buffer.data(), kSize));
    EXPECT_EQ(0, std::memcmp(buffer.data(), message.data(), message.size()));
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(message.size()), buffer.end(),
                            [](char c) { return c == '\xAA'; }));
    EXPECT_TRUE(RawView(CacheName()).AllZero());
}

// A long message is read where it lies: the block stays full, refusing
// writers, until it is given back, and then the message's whole extent is zero.
TEST(MailboxBlock, AMessageTakenInPlaceKeepsTheBlockFullUntilReleased) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    std::string text(kSize / 2, 'L');
    std::vector<char> message = Pack(processCom::PROCESS_COM_MSG, "x", text.c_str());
    ASSERT_TRUE(owner.WriteCache(message.data(), static_cast<int>(message.size())));

    std::vector<char> buffer(kSize, '\xAA');
    processCom::TakenMessage taken;
    ASSERT_EQ(owner.Take(buffer.data(), kSize, text.size(), true, &taken),
              processCom::TakeResult::kTaken);
    EXPECT_TRUE(taken.inPlace);
    EXPECT_EQ(taken.extent, message.size());
    EXPECT_EQ(taken.header.dataLen, text.size());
    EXPECT_EQ(std::string(taken.payload, text.size()), text);
    // Nothing was copied into the buffer.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == '\xAA'; }));

    CacheBlock writer;
    ASSERT_TRUE(Open(writer));
    std::vector<char> next = Pack(processCom::PROCESS_COM_MSG, "y", "next");
    EXPECT_EQ(writer.TryWriteCache(next.data(), static_cast<int>(next.size()), nullptr, 0, false),
              processCom::WriteResult::kFull);

    owner.Release(taken);
    EXPECT_TRUE(RawView(CacheName()).AllZero());
    EXPECT_EQ(writer.TryWriteCache(next.data(), static_cast<int>(next.size()), nullptr, 0, false),
              processCom::WriteResult::kWritten);
    // A short one is copied out and the block emptied at once.
    ASSERT_EQ(owner.Take(buffer.data(), kSize, text.size(), false, &taken),
              processCom::TakeResult::kTaken);
    EXPECT_FALSE(taken.inPlace);
    EXPECT_EQ(std::string(taken.payload, 4), "next");
    EXPECT_TRUE(RawView(CacheName()).AllZero());
    EXPECT_EQ(owner.Take(buffer.data(), kSize, text.size(), false, &taken),
              processCom::TakeResult::kEmpty);
}

TEST(MailboxBlock, StrayBytesBehindAMessageDoNotWedgeTheMailbox) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    RawView raw(CacheName());
    std::memset(raw.bytes() + 4000, 0x55, 100);
    EXPECT_TRUE(owner.isCanWriteMemory());

    std::vector<char> buffer(kSize);
    for (const char* text : {"one", "two"}) {
        std::vector<char> message = Pack(processCom::PROCESS_COM_MSG, "w", text);
        ASSERT_TRUE(owner.WriteCache(message.data(), static_cast<int>(message.size())));
        EXPECT_EQ(ReadMessage(owner, buffer).payload, text);
        EXPECT_TRUE(owner.isCanWriteMemory());
    }
}

TEST(MailboxBlock, OpenModeNeverWorksBeyondTheRealMapping) {
    constexpr int kSmall = 4096;
    CacheBlock owner;
    ASSERT_TRUE(Create(owner, kSmall));
    CacheBlock liar;
    ASSERT_TRUE(Open(liar, 1 << 20));
    EXPECT_EQ(liar.GetSize(), kSmall);

    // A message as long as the size that was claimed is cut to the mapping.
    std::vector<char> big(1 << 20, 'q');
    std::memset(big.data(), 0, processCom::kMsgHeaderSize);
    big[0] = 'L';
    EXPECT_TRUE(liar.WriteCache(big.data(), static_cast<int>(big.size())));
    RawView raw(CacheName());
    ASSERT_EQ(raw.size(), static_cast<size_t>(kSmall));
    EXPECT_EQ(raw.bytes()[kSmall - 1], 'q');
}

TEST(MailboxBlock, CraftedLengthAndIdsAreBoundedByBlockAndBuffer) {
    constexpr int kSmall = 4096;
    CacheBlock owner;
    ASSERT_TRUE(Create(owner, kSmall));
    RawView raw(CacheName());
    // Ids without NUL, a length far beyond the block, the rest of the block full.
    std::memset(raw.bytes(), 'Z', kSmall);
    ProcessComMsgHeader header{};
    std::memset(header.from, 'X', sizeof header.from);
    std::memset(header.to, 'Y', sizeof header.to);
    header.cmd = processCom::PROCESS_COM_MSG;
    header.dataLen = 0xFFFFFFFFu;
    std::memcpy(raw.bytes(), &header, sizeof header);

    // A buffer shorter than the block gets only its own length (ASan watches its
    // end); the whole message, that is the whole block, is cleared.
    std::vector<char> small(200);
    ASSERT_TRUE(owner.ReadCache(small.data(), static_cast<int>(small.size())));
    EXPECT_EQ(0, std::memcmp(small.data(), &header, sizeof header));
    EXPECT_EQ(small[199], 'Z');
    EXPECT_TRUE(raw.AllZero());

    std::memset(raw.bytes(), 'Z', kSmall);
    std::memcpy(raw.bytes(), &header, sizeof header);
    std::vector<char> exact(kSmall);
    ASSERT_TRUE(owner.ReadCache(exact.data(), kSmall));
    EXPECT_EQ(exact[kSmall - 1], 'Z');
    EXPECT_TRUE(raw.AllZero());

    ProcessComMsgHeader unpacked{};
    processCom::UnpackMsgHeader(exact.data(), kSmall, &unpacked);
    EXPECT_EQ(strnlen(unpacked.from, sizeof unpacked.from), sizeof unpacked.from);
    EXPECT_EQ(unpacked.dataLen, 0xFFFFFFFFu);
}

TEST(MailboxBlock, BlockSmallerThanAHeaderStaysWithinItsSize) {
    constexpr int kTiny = 100;
    CacheBlock owner;
    ASSERT_TRUE(Create(owner, kTiny));
    RawView raw(CacheName());
    ASSERT_GE(raw.size(), static_cast<size_t>(kTiny));
    std::memset(raw.bytes(), 0x7F, kTiny);
    {
        LogCapture log;
        EXPECT_FALSE(owner.isCanWriteMemory());
    }
    std::vector<char> buffer(kTiny);
    ASSERT_TRUE(owner.ReadCache(buffer.data(), kTiny));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0x7F; }));
    EXPECT_TRUE(raw.AllZero());
    EXPECT_TRUE(owner.isCanWriteMemory());
}

TEST(MailboxBlock, BlockThatIsNotOpenRefusesQuietly) {
    LogCapture log;
    CacheBlock block;
    char byte = 0;
    EXPECT_FALSE(block.WriteCache(&byte, 1));
    EXPECT_FALSE(block.ReadCache(&byte, 1));
    EXPECT_FALSE(block.isCanWriteMemory());
    EXPECT_TRUE(block.CloseCache());
    EXPECT_TRUE(log.Lines().empty());
}

// A process of its own opens the mailbox, takes its lock (`how`: "hold" as our
// processes do, "hold-event" with the event alone) and is killed inside.
void KillInsideTheLock(const char* how) {
    ChildProcess holder(HelperPath("mailbox_peer"), {});
    holder.WriteLine(Command("open"));
    ASSERT_EQ(holder.ReadLine(kLineTimeout), "ok");
    holder.WriteLine(how);
    ASSERT_EQ(holder.ReadLine(kLineTimeout), "holding");
    holder.Kill(9);
    ASSERT_EQ(holder.Wait(kLineTimeout), 128 + 9);
}

TEST(MailboxBlock, HolderKilledInsideTheLockDoesNotBlockTheMailbox) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));

    ASSERT_NO_FATAL_FAILURE(KillInsideTheLock("hold"));

    // Another process writes: it inherits the dead holder's mutex, so it knows
    // that nobody is coming to give the event back, and takes the lock over
    // without waiting out the longest legitimate hold.
    ChildProcess writer(HelperPath("mailbox_peer"), {});
    writer.WriteLine(Command("open"));
    ASSERT_EQ(writer.ReadLine(kLineTimeout), "ok");
    auto start = std::chrono::steady_clock::now();
    writer.WriteLine("write 3 survivor after the crash");
    EXPECT_EQ(writer.ReadLine(kLineTimeout), "log CacheBlock::Lock the holder of " + LockName() +
                                                 " ended inside the lock, lock taken over");
    EXPECT_EQ(writer.ReadLine(kLineTimeout), "written");
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              milliseconds(processCom::kLockTakeoverMs / 2));

    // The lock works normally again for everybody, this process included.
    std::vector<char> buffer(kSize);
    start = std::chrono::steady_clock::now();
    Read read = ReadMessage(owner, buffer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
    EXPECT_STREQ(read.header.from, "survivor");
    EXPECT_EQ(read.payload, "after the crash");

    writer.WriteLine("write 3 survivor again");
    EXPECT_EQ(writer.ReadLine(kLineTimeout), "written");
    EXPECT_EQ(ReadMessage(owner, buffer).payload, "again");
    writer.WriteLine("exit");
    EXPECT_EQ(writer.Wait(kLineTimeout), 0);
}

// A participant that takes only the lock event and dies inside leaves it
// taken. A sender that kept the event open kept it alive after the owner had
// gone, so the owner's next start found its own lock taken, and every writer
// waited (without a limit, before) for a holder that no longer existed. Nobody
// can be inside the lock of a mailbox whose mapping does not exist: the owner
// frees it as it starts.
TEST(MailboxBlock, ALockLeftTakenByAGoneHolderIsFreedWhenTheOwnerStartsAgain) {
    LogCapture log;
    auto owner = std::make_unique<CacheBlock>();
    ASSERT_TRUE(Create(*owner));
    {
        // Opening keeps the lock event in this process's cache of handles.
        CacheBlock sender;
        ASSERT_TRUE(Open(sender));
    }
    ASSERT_NO_FATAL_FAILURE(KillInsideTheLock("hold-event"));
    owner.reset();

    owner = std::make_unique<CacheBlock>();
    ASSERT_TRUE(Create(*owner));
    EXPECT_EQ(log.Count("InitMemory the lock " + LockName() +
                        " was left taken by a holder that is gone ,freed\n"),
              1);
    CacheBlock sender;
    ASSERT_TRUE(Open(sender));
    std::vector<char> message = Pack(processCom::PROCESS_COM_MSG, "next", "at once");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sender.WriteCache(message.data(), static_cast<int>(message.size())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
    std::vector<char> buffer(kSize);
    EXPECT_EQ(ReadMessage(*owner, buffer).payload, "at once");
}

// A participant that takes only the lock event and dies inside can no longer
// hold up our processes for good: past the longest legitimate hold the lock is
// taken over, as it is after one of ours died inside.
TEST(MailboxBlock, AHolderOfTheEventAloneKilledInsideDoesNotBlockTheMailboxForGood) {
    CacheBlock owner;
    ASSERT_TRUE(Create(owner));
    ASSERT_NO_FATAL_FAILURE(KillInsideTheLock("hold-event"));

    LogCapture log;
    CacheBlock sender;
    ASSERT_TRUE(Open(sender));
    std::vector<char> message = Pack(processCom::PROCESS_COM_MSG, "w", "after the takeover");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sender.WriteCache(message.data(), static_cast<int>(message.size())));
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              milliseconds(processCom::kLockTakeoverMs - 100));
    EXPECT_EQ(log.Count("CacheBlock::Lock the lock " + LockName() + " was held longer than " +
                        std::to_string(processCom::kLockTakeoverMs) + " ms ,lock taken over\n"),
              1);
    std::vector<char> buffer(kSize);
    EXPECT_EQ(ReadMessage(owner, buffer).payload, "after the takeover");
}

}  // namespace

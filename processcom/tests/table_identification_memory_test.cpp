// The participant table on its own: order, lookups, the election rule, the
// client list in both directions, and client lists that another process may
// have written wrongly or maliciously.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "processcom/processCom.h"
#include "processcom/records.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::LogCapture;
using coretest::MakeItem;

// Collects the id of each entry that ForEach visits, in the order it visits them, so tests can
// compare table order as a whole vector.
std::vector<std::string> Ids(const IdentificationMemory& table) {
    std::vector<std::string> ids;
    table.ForEach([&ids](const IdentificationItem& item) {
        ids.emplace_back(item.id);
        return true;
    });
    return ids;
}

// A ClientListData as the router writes it, with the header fields the test wants.
std::vector<char> List(uint32_t count, uint32_t itemSize,
                       const std::vector<IdentificationItem>& items,
                       size_t entryBytes = kItemSize) {
    // The 8-byte header comes first, then each item is copied into a zeroed slot of entryBytes.
    // With entryBytes 260 a 200-byte item is followed by 60 zero bytes; with entryBytes 100 only
    // its first 100 bytes are kept.
    std::vector<char> list(sizeof(ClientListData));
    const ClientListData header{count, itemSize};
    std::memcpy(list.data(), &header, sizeof(header));
    for (const auto& item : items) {
        std::vector<char> entry(entryBytes, 0);
        std::memcpy(entry.data(), &item, std::min<size_t>(entryBytes, sizeof(item)));
        list.insert(list.end(), entry.begin(), entry.end());
    }
    return list;
}

// The 'x' fill shows any byte the call leaves unwritten. strnlen keeps the read inside the buffer
// when no NUL was written.
std::string Election(const IdentificationMemory& table) {
    char out[kIdSize];
    std::memset(out, 'x', sizeof(out));
    EXPECT_TRUE(table.GetEarliestClient(out));
    return std::string(out, strnlen(out, sizeof(out)));
}

// The second add of "alpha" is ignored whole: pid 11 and time 100 from the first stay. Each of the
// two log lines appears exactly once.
TEST(ParticipantTable, AddingAnIdTwiceKeepsTheFirstEntryAndLogsOnce) {
    LogCapture log;
    IdentificationMemory table;
    auto first = MakeItem("alpha", 11, 4096, 100);
    auto second = MakeItem("alpha", 22, 8192, 50);
    table.AddOneIdentification(&first);
    table.AddOneIdentification(&second);
    EXPECT_EQ(table.EntryCount(), 1);
    ASSERT_NE(table.FindById("alpha"), nullptr);
    EXPECT_EQ(table.FindById("alpha")->pid, 11u);
    EXPECT_EQ(table.FindById("alpha")->registerTime, 100);
    EXPECT_EQ(log.Count("AddOneIdentification  ....alpha \n"), 1);
    EXPECT_EQ(log.Count("AddOneIdentification  ....alpha exisit"), 1);
}

// Comparing as unsigned bytes puts 'B' (0x42) before 'a' (0x61), and 0xC3 after every ASCII id. A
// signed char compare would sort "\xC3high" first.
TEST(ParticipantTable, EntriesAreOrderedByIdAsUnsignedBytes) {
    IdentificationMemory table;
    for (const char* id : {"b", "\xC3high", "a", "B"}) {
        auto item = MakeItem(id);
        table.AddOneIdentification(&item);
    }
    EXPECT_EQ(Ids(table), (std::vector<std::string>{"B", "a", "b", "\xC3high"}));
}

// Time 200 beats 300. Between the two at 200 the smaller id wins, although "ccc" was added before
// "bbb".
TEST(ParticipantTable, EarliestRegistrationWinsAndTiesGoToTheSmallerId) {
    IdentificationMemory table;
    auto late = MakeItem("aaa", 0, 4096, 300);
    auto tieB = MakeItem("bbb", 0, 4096, 200);
    auto tieC = MakeItem("ccc", 0, 4096, 200);
    table.AddOneIdentification(&late);
    table.AddOneIdentification(&tieC);
    table.AddOneIdentification(&tieB);
    EXPECT_EQ(Election(table), "bbb");
}

// A zero registration time is skipped rather than counted as earliest, so "bbb" at 900 is elected
// over "aaa" at 0.
TEST(ParticipantTable, ARegistrationTimeOfZeroGivesWayToTheNextEntry) {
    IdentificationMemory table;
    auto zero = MakeItem("aaa", 0, 4096, 0);
    auto later = MakeItem("bbb", 0, 4096, 900);
    table.AddOneIdentification(&zero);
    table.AddOneIdentification(&later);
    EXPECT_EQ(Election(table), "bbb");
}

// With no entries the call still returns true and writes zeros over all kIdSize bytes, replacing
// every 'x'.
TEST(ParticipantTable, AnEmptyTableElectsTheAllZeroId) {
    IdentificationMemory table;
    char out[kIdSize];
    std::memset(out, 'x', sizeof(out));
    EXPECT_TRUE(table.GetEarliestClient(out));
    EXPECT_TRUE(std::all_of(out, out + kIdSize, [](char c) { return c == 0; }));
}

// The list is only the header: count 0 and item size 200. The buffer is allocated by
// BuildClientList and released here with std::free.
TEST(ParticipantTable, AListOfAnEmptyTableIsEightBytes) {
    IdentificationMemory table;
    char* buffer = nullptr;
    int length = -1;
    ASSERT_TRUE(table.BuildClientList(&buffer, &length));
    ASSERT_EQ(length, 8);
    ClientListData header{};
    std::memcpy(&header, buffer, sizeof(header));
    EXPECT_EQ(header.count, 0u);
    EXPECT_EQ(header.itemSize, 200u);
    std::free(buffer);
}

// Three 200-byte entries make 8 + 600 = 608 bytes. Parsing gives them back in id order, and "mid"
// matches its source byte for byte.
TEST(ParticipantTable, AListRoundTripsInTableOrder) {
    IdentificationMemory source;
    for (const char* id : {"zeta", "alpha", "mid"}) {
        auto item = MakeItem(id, 7, 1024, 5);
        source.AddOneIdentification(&item);
    }
    char* buffer = nullptr;
    int length = 0;
    ASSERT_TRUE(source.BuildClientList(&buffer, &length));
    EXPECT_EQ(length, 8 + 3 * 200);
    IdentificationMemory copy;
    copy.ParseClientList(buffer, length);
    std::free(buffer);
    EXPECT_EQ(copy.count, 3);
    EXPECT_EQ(Ids(copy), (std::vector<std::string>{"alpha", "mid", "zeta"}));
    ASSERT_NE(copy.FindById("mid"), nullptr);
    EXPECT_EQ(std::memcmp(copy.FindById("mid"), source.FindById("mid"), 200), 0);
}

// Parsing replaces what the table held, so the earlier "old" entry is gone, even though the list
// adds nothing.
TEST(ParticipantTable, AListWithCountZeroLeavesAnEmptyTable) {
    IdentificationMemory table;
    auto old = MakeItem("old");
    table.AddOneIdentification(&old);
    auto list = List(0, 200, {});
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    EXPECT_EQ(table.EntryCount(), 0);
    EXPECT_EQ(table.count, 0);
}

// With item size 260 the parser moves 260 bytes per entry and takes the first 200 of each, so both
// ids and pids survive.
TEST(ParticipantTable, ALargerItemSizeIsSteppedOverAndTheFirst200BytesTaken) {
    IdentificationMemory table;
    auto list = List(2, 260, {MakeItem("one", 1), MakeItem("two", 2)}, 260);
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    EXPECT_EQ(Ids(table), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(table.FindById("two")->pid, 2u);
}

// Only the first 100 bytes of each item are copied. pid and notifyEvent lie inside them;
// bufferSize and registerTime lie beyond and read as zero.
TEST(ParticipantTable, ASmallerItemSizeLeavesTheRestOfEachItemZero) {
    IdentificationMemory table;
    auto list = List(2, 100, {MakeItem("one", 1, 4096, 9), MakeItem("two", 2, 4096, 9)}, 100);
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    ASSERT_EQ(Ids(table), (std::vector<std::string>{"one", "two"}));
    const IdentificationItem* two = table.FindById("two");
    EXPECT_EQ(two->pid, 2u);
    EXPECT_STREQ(two->notifyEvent, "two_NotifyEvent");
    EXPECT_EQ(two->bufferSize, 0);
    EXPECT_EQ(two->registerTime, 0);
}

// Clear resets the count taken from a parsed header as well as the entries.
TEST(ParticipantTable, ClearAfterAParsedListSetsTheCountBackToZero) {
    IdentificationMemory table;
    auto list = List(1, 200, {MakeItem("one")});
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    EXPECT_EQ(table.count, 1);
    table.Clear();
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(table.EntryCount(), 0);
}

// Item size 0 must not make the parser loop 0xFFFFFFFF times. It logs once, adds nothing and
// returns within a second.
TEST(ParticipantTable, AListWithItemSizeZeroAndAHugeCountIsReadInBoundedTime) {
    LogCapture log;
    IdentificationMemory table;
    auto list = List(0xFFFFFFFFu, 0, {});
    list.resize(list.size() + 64, 'x');
    const auto start = std::chrono::steady_clock::now();
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(table.EntryCount(), 0);
    EXPECT_EQ(log.Count("ParseClientList the item size is 0 ,no entry read\n"), 1);
}

// Entries are read only while a whole item fits in the payload: two full entries and 100 stray
// bytes give two entries. count still holds the header's 100000, not the number read.
TEST(ParticipantTable, AListShorterThanItsCountIsReadAsFarAsItsBytesGo) {
    IdentificationMemory table;
    auto list = List(100000, 200, {MakeItem("one"), MakeItem("two")});
    // Half of a third entry: it does not lie wholly inside the payload.
    list.resize(list.size() + 100, 'q');
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    EXPECT_EQ(Ids(table), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(table.count, 100000);
}

// An item size near 4 GiB cannot fit in a payload of 208 bytes, so no entry is read.
TEST(ParticipantTable, AHugeItemSizeReadsNothingBeyondThePayload) {
    IdentificationMemory table;
    auto list = List(3, 0xFFFFFFF0u, {MakeItem("one")});
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    EXPECT_EQ(table.EntryCount(), 0);
}

// Six bytes are enough for the count (5) to be stored but add no entry. Three bytes, and a null
// buffer with length 0, leave count at 0.
TEST(ParticipantTable, ListsOfFewerThanEightBytesAddNothing) {
    IdentificationMemory table;
    const char bytes[8] = {5, 0, 0, 0, static_cast<char>(200), 0, 0, 0};
    table.ParseClientList(bytes, 6);
    EXPECT_EQ(table.EntryCount(), 0);
    EXPECT_EQ(table.count, 5);
    table.ParseClientList(bytes, 3);
    EXPECT_EQ(table.count, 0);
    table.ParseClientList(nullptr, 0);
    EXPECT_EQ(table.count, 0);
}

// Every byte is 'A', so no field ends in NUL. The parsed entry has its id cut to 31 characters and
// each 50-byte text field to 49. A direct add of the same bytes is also found by the 31-character
// id.
TEST(ParticipantTable, TextFieldsWithoutNulAreCutInsideTheirFields) {
    IdentificationMemory table;
    IdentificationItem item{};
    std::memset(&item, 'A', sizeof(item));
    auto list = List(1, 200, {item});
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    ASSERT_EQ(table.EntryCount(), 1);
    const std::string id(31, 'A');
    const IdentificationItem* entry = table.FindById(id.c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->id), id);
    EXPECT_EQ(std::strlen(entry->notifyEvent), 49u);
    EXPECT_EQ(std::strlen(entry->cacheName), 49u);
    EXPECT_EQ(std::strlen(entry->cacheLockName), 49u);

    IdentificationMemory direct;
    direct.AddOneIdentification(&item);
    EXPECT_NE(direct.FindById(id.c_str()), nullptr);
}

// Inside a parsed list a later duplicate replaces the earlier one (pid 2 wins). This differs from
// AddOneIdentification, which keeps the first.
TEST(ParticipantTable, ALaterListEntryWithTheSameIdReplacesTheEarlierOne) {
    IdentificationMemory table;
    auto list = List(2, 200, {MakeItem("same", 1), MakeItem("same", 2)});
    table.ParseClientList(list.data(), static_cast<int>(list.size()));
    ASSERT_EQ(table.EntryCount(), 1);
    EXPECT_EQ(table.FindById("same")->pid, 2u);
}

// 31 characters plus a NUL fill the 32-byte id field. Longer ids match nothing, deleting one
// removes nothing, and a null id finds nothing.
TEST(ParticipantTable, IdsOf32CharactersOrMoreAreInNoTable) {
    IdentificationMemory table;
    auto item = MakeItem(std::string(31, 'k'));
    table.AddOneIdentification(&item);
    EXPECT_NE(table.FindById(std::string(31, 'k').c_str()), nullptr);
    EXPECT_EQ(table.FindById(std::string(32, 'k').c_str()), nullptr);
    table.DelOneIdentification(std::string(40, 'k').c_str());
    EXPECT_EQ(table.EntryCount(), 1);
    EXPECT_EQ(table.FindById(nullptr), nullptr);
}

// "a" and "b" both have pid 7. The lookup follows id order and returns "a", though "c" and "b"
// were added first.
TEST(ParticipantTable, LookupByProcessIdFindsTheFirstEntryInTableOrder) {
    IdentificationMemory table;
    for (const char* id : {"c", "b", "a"}) {
        auto item = MakeItem(id, std::strcmp(id, "c") == 0 ? 5 : 7);
        table.AddOneIdentification(&item);
    }
    ASSERT_NE(table.FindByPid(7), nullptr);
    EXPECT_STREQ(table.FindByPid(7)->id, "a");
    EXPECT_STREQ(table.FindByPid(5)->id, "c");
    EXPECT_EQ(table.FindByPid(6), nullptr);
}

// Deleting an id the table lacks leaves the remaining entries untouched.
TEST(ParticipantTable, RemovingAnUnknownIdChangesNothing) {
    IdentificationMemory table;
    auto item = MakeItem("kept");
    table.AddOneIdentification(&item);
    table.DelOneIdentification("other");
    EXPECT_EQ(Ids(table), std::vector<std::string>{"kept"});
}

// Run under AddressSanitizer: a read of a released entry would end the test.
// Removed entries used to be kept until the table went, whether anybody still
// held them or not; an entry goes when its last holder lets go of it.
TEST(ParticipantTable, AnEntrySharedByProcessIdOutlivesItsRemovalForItsHolderOnly) {
    // ShareByPid hands out ownership of the very object FindByPid returns. After the delete the
    // table no longer finds it, but the holder can still read it. Dropping the last holder frees
    // it, which the expired weak_ptr confirms.
    IdentificationMemory table;
    auto item = MakeItem("leaving", 4242);
    table.AddOneIdentification(&item);
    std::shared_ptr<IdentificationItem> held = table.ShareByPid(4242);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(table.FindByPid(4242), held.get());
    std::weak_ptr<IdentificationItem> watch = held;
    table.DelOneIdentification("leaving");
    EXPECT_EQ(table.FindByPid(4242), nullptr);
    EXPECT_STREQ(held->id, "leaving");
    EXPECT_EQ(held->pid, 4242u);
    held.reset();
    EXPECT_TRUE(watch.expired());
}

// The copy and the assignment each take maxCount, count and entries of their own. The
// self-assignment through alias must keep them, and later deletes and Clear on the original must
// not reach them. The entry held from before the assignment stays readable after the assignment
// replaced it.
TEST(ParticipantTable, CopiesOwnTheirEntries) {
    IdentificationMemory original;
    original.maxCount = 100;
    auto one = MakeItem("one", 1);
    original.AddOneIdentification(&one);
    auto list = List(1, 200, {MakeItem("one", 1)});
    original.ParseClientList(list.data(), static_cast<int>(list.size()));

    IdentificationMemory copied(original);
    IdentificationMemory assigned;
    auto other = MakeItem("other", 9);
    assigned.AddOneIdentification(&other);
    std::shared_ptr<IdentificationItem> before = assigned.ShareByPid(9);
    assigned = original;
    IdentificationMemory& alias = assigned;
    assigned = alias;

    original.DelOneIdentification("one");
    original.Clear();
    for (IdentificationMemory* table : {&copied, &assigned}) {
        EXPECT_EQ(table->maxCount, 100);
        EXPECT_EQ(table->count, 1);
        ASSERT_NE(table->FindById("one"), nullptr);
        EXPECT_EQ(table->FindById("one")->pid, 1u);
    }
    EXPECT_EQ(assigned.FindById("other"), nullptr);
    // An entry held from before the assignment is still readable.
    EXPECT_STREQ(before->id, "other");
}

}  // namespace
}  // namespace processCom

/*
 * Tests how PackMsg lays out the fixed 160-byte message header and its payload, how
 * GetMaxPayloadSize turns a mailbox size into a payload limit, and how UnpackMsgHeader reads a
 * header back. Each test packs into a Packed, which owns the buffer PackMsg hands back and frees
 * it when the test ends. The checks read raw bytes at fixed offsets, so a change to the header's
 * layout or size shows up here first.
 */
#include "processcom/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using processCom::ProcessComMsgHeader;

// Frees the buffer with std::free, so it only fits buffers that PackMsg allocates in a way free
// can release; a null buffer after a refused pack is fine to free.
struct Packed {
    char* buffer = nullptr;
    int length = 0;
    ~Packed() { std::free(buffer); }
    // Copies with memcpy rather than casting, because the char buffer need not be aligned for the
    // header struct.
    ProcessComMsgHeader header() const {
        ProcessComMsgHeader h{};
        std::memcpy(&h, buffer, sizeof h);
        return h;
    }
    // Checks the bytes in [from, from + count); the caller must keep this range inside length.
    bool Zero(size_t from, size_t count) const {
        for (size_t i = from; i < from + count; ++i) {
            if (buffer[i] != 0) return false;
        }
        return true;
    }
};

TEST(Records, PackMsgLaysTheHeaderOutByteForByte) {
    const std::string payload = "payload bytes";
    Packed p;
    ASSERT_TRUE(processCom::PackMsg(processCom::PROCESS_COM_ROUTE_MSG, "alpha", "beta",
                                    payload.data(), static_cast<int>(payload.size()), 3, 2,
                                    &p.buffer, &p.length));
    // The header is 160 bytes whatever the ids are, so the total length is 160 plus 13 payload
    // bytes here, 173.
    ASSERT_EQ(p.length, 160 + static_cast<int>(payload.size()));

    auto u32 = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, p.buffer + offset, 4);
        return v;
    };
    EXPECT_STREQ(p.buffer, "alpha");
    EXPECT_TRUE(p.Zero(5, 27));
    EXPECT_STREQ(p.buffer + 32, "beta");
    EXPECT_TRUE(p.Zero(36, 28));
    EXPECT_TRUE(p.Zero(64, 16));
    // The values 3 and 2 passed to PackMsg reappear at 104 and 108, in the order they were given.
    EXPECT_EQ(u32(80), 6u);
    EXPECT_TRUE(p.Zero(84, 20));
    EXPECT_EQ(u32(104), 3u);
    EXPECT_EQ(u32(108), 2u);
    EXPECT_TRUE(p.Zero(112, 32));
    EXPECT_EQ(u32(144), payload.size());
    // Only the low 32 bits of the caller's payload address are kept in the header.
    EXPECT_EQ(u32(148), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload.data())));
    EXPECT_TRUE(p.Zero(152, 8));
    EXPECT_EQ(std::string(p.buffer + 160, payload.size()), payload);
}

TEST(Records, EmptyPayloadGivesAHeaderOnlyMessage) {
    Packed p;
    ASSERT_TRUE(processCom::PackMsg(processCom::PROCESS_COM_MSG, "a", nullptr, nullptr, 0, 1, 0,
                                    &p.buffer, &p.length));
    EXPECT_EQ(p.length, 160);
    EXPECT_EQ(p.header().dataLen, 0u);
    EXPECT_EQ(p.header().cmd, processCom::PROCESS_COM_MSG);
    EXPECT_EQ(p.header().packetCount, 1u);
}

TEST(Records, MissingReceiverLeavesTheToFieldZero) {
    Packed p;
    ASSERT_TRUE(processCom::PackMsg(processCom::PROCESS_COM_REG, "a", nullptr, "x", 1, 1, 0,
                                    &p.buffer, &p.length));
    EXPECT_TRUE(p.Zero(32, 32));
}

TEST(Records, IdOfThirtyOneCharactersFillsTheFieldUpToItsNul) {
    const std::string id(31, 'i');
    Packed p;
    ASSERT_TRUE(processCom::PackMsg(processCom::PROCESS_COM_MSG, id.c_str(), id.c_str(), "x", 1, 1,
                                    0, &p.buffer, &p.length));
    EXPECT_EQ(std::string(p.buffer, 31), id);
    EXPECT_EQ(p.buffer[31], '\0');
    EXPECT_EQ(std::string(p.buffer + 32, 31), id);
    EXPECT_EQ(p.buffer[63], '\0');
}

TEST(Records, LongerIdIsCutSoThatItsFieldKeepsTheNul) {
    const std::string id(40, 'k');
    Packed p;
    ASSERT_TRUE(processCom::PackMsg(processCom::PROCESS_COM_MSG, id.c_str(), id.c_str(), "x", 1, 1,
                                    0, &p.buffer, &p.length));
    EXPECT_EQ(std::string(p.buffer), std::string(31, 'k'));
    EXPECT_EQ(std::string(p.buffer + 32), std::string(31, 'k'));
    // Byte 64 is the first byte after the receiver field, so a cut id does not run into the next
    // field.
    EXPECT_EQ(p.buffer[64], '\0');
}

TEST(Records, NegativeOrUnrepresentableLengthsCarryNoPayload) {
    Packed p;
    ASSERT_TRUE(processCom::PackMsg(processCom::PROCESS_COM_MSG, "a", nullptr, "x", -5, 1, 0,
                                    &p.buffer, &p.length));
    EXPECT_EQ(p.length, 160);
    EXPECT_EQ(p.header().dataLen, 0u);

    Packed q;
    const char byte = 'x';
    // 160 + INT32_MAX does not fit in an int, so PackMsg fails and allocates nothing.
    EXPECT_FALSE(processCom::PackMsg(processCom::PROCESS_COM_MSG, "a", nullptr, &byte, INT32_MAX, 1,
                                     0, &q.buffer, &q.length));
    EXPECT_EQ(q.buffer, nullptr);
}

// The mailbox size minus 160, never below 0 and never above INT32_MAX: 5 MiB, 5242880, gives
// 5242720; 0xFFFFFFFF minus 160 is more than INT32_MAX, so it is capped.
TEST(Records, MaxPayloadSizeIsTheMailboxLessTheHeader) {
    EXPECT_EQ(processCom::GetMaxPayloadSize(0), 0);
    EXPECT_EQ(processCom::GetMaxPayloadSize(100), 0);
    EXPECT_EQ(processCom::GetMaxPayloadSize(160), 0);
    EXPECT_EQ(processCom::GetMaxPayloadSize(161), 1);
    EXPECT_EQ(processCom::GetMaxPayloadSize(5 * 1024 * 1024), 5242720);
    EXPECT_EQ(processCom::GetMaxPayloadSize(1024 * 1024), 1048416);
    EXPECT_EQ(processCom::GetMaxPayloadSize(0xFFFFFFFFu), INT32_MAX);
}

// With only 40 bytes given, the sender id is still filled in, while dataLen keeps the 77 set
// beforehand.
TEST(Records, UnpackingAShortBufferKeepsTheRestOfTheHeader) {
    ProcessComMsgHeader header{};
    header.dataLen = 77;
    std::vector<char> buffer(40, 0);
    std::memcpy(buffer.data(), "shorty", 7);
    processCom::UnpackMsgHeader(buffer.data(), static_cast<unsigned>(buffer.size()), &header);
    EXPECT_STREQ(header.from, "shorty");
    EXPECT_EQ(header.dataLen, 77u);
    // The payload address is always the buffer plus 160, even when the buffer is shorter than
    // that.
    EXPECT_EQ(header.data, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer.data()) + 160));
}

TEST(Records, UnpackingAWholeMessageGivesItsHeaderAndPayloadAddress) {
    Packed p;
    ASSERT_TRUE(processCom::PackMsg(processCom::PROCESS_ONE_PROCESS_REG, "router", "me", "abc", 3,
                                    1, 0, &p.buffer, &p.length));
    ProcessComMsgHeader header{};
    processCom::UnpackMsgHeader(p.buffer, static_cast<unsigned>(p.length), &header);
    EXPECT_STREQ(header.from, "router");
    EXPECT_STREQ(header.to, "me");
    EXPECT_EQ(header.cmd, processCom::PROCESS_ONE_PROCESS_REG);
    EXPECT_EQ(header.dataLen, 3u);
    EXPECT_EQ(header.data, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p.buffer) + 160));
}

}  // namespace

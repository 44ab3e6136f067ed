// The fixed records that cross processes: the message header, the commands, the
// router's identity, the client list and the id list of departures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "processcom/processCom.h"

namespace processCom {

enum : uint32_t {
    PROCESS_COM_REG = 1,
    PROCESS_COM_GET_ALL_CLIENT = 2,
    PROCESS_COM_MSG = 3,
    PROCESS_ONE_PROCESS_REG = 4,
    PROCESS_ONE_PROCESS_UNREG = 5,
    PROCESS_COM_ROUTE_MSG = 6,
    PROCESS_COM_ROUTER_ONLINE = 7,
};

// 160 bytes before every payload in a mailbox.
struct ProcessComMsgHeader {
    char from[32];
    char to[32];
    uint32_t reserved64;
    uint32_t reserved68;
    uint64_t reserved72;
    uint32_t cmd;
    char reserved84[20];
    uint32_t packetCount;
    uint32_t packetIndex;
    char reserved112[32];
    uint32_t dataLen;
    // Address slot, meaningful only inside one process: a packed message carries
    // the low 32 bits of the address its payload was copied from. Receivers never
    // use what they receive here; the payload starts right after the header.
    uint32_t data;
    uint64_t reserved152;
};

inline constexpr int kMsgHeaderSize = 160;
static_assert(sizeof(ProcessComMsgHeader) == kMsgHeaderSize);
static_assert(offsetof(ProcessComMsgHeader, to) == 32);
static_assert(offsetof(ProcessComMsgHeader, cmd) == 80);
static_assert(offsetof(ProcessComMsgHeader, packetCount) == 104);
static_assert(offsetof(ProcessComMsgHeader, packetIndex) == 108);
static_assert(offsetof(ProcessComMsgHeader, dataLen) == 144);
static_assert(offsetof(ProcessComMsgHeader, data) == 148);

static_assert(offsetof(IdentificationItem, id) == 4);
static_assert(offsetof(IdentificationItem, notifyEvent) == 36);
static_assert(offsetof(IdentificationItem, cacheName) == 86);
static_assert(offsetof(IdentificationItem, cacheLockName) == 136);
static_assert(offsetof(IdentificationItem, bufferSize) == 188);
static_assert(offsetof(IdentificationItem, registerTime) == 192);

inline constexpr int kIdSize = 32;
inline constexpr int kItemSize = 200;

// Suffixes of a participant's kernel objects.
inline constexpr const char* kNotifyEventSuffix = "_NotifyEvent";
inline constexpr const char* kCacheNameSuffix = "_CacheName";
inline constexpr const char* kCacheLockNameSuffix = "_CacheLockName";

// The router's fixed identity.
inline constexpr const char* kRouterId = "qmrplateform";
inline constexpr const char* kRouterNotifyEvent = "KTXROUTERNotifyEvent";
inline constexpr const char* kRouterCacheName = "KTXROUTERMEMORY";
inline constexpr const char* kRouterCacheLockName = "KTXROUTERMEMORYEVENT";
inline constexpr int kRouterBufferSize = 5 * 1024 * 1024;
// Rung (set) by participants of ours when they have taken a message out of
// their mailbox, so that a router waiting to write the next one into it looks
// at once; an auto-reset event the router makes. Participants that know only
// the mailboxes ring nothing, and their mailboxes are looked at in pauses.
inline constexpr const char* kRouterTakenEvent = "KTXROUTERTakenEvent";

// The router's identity as an item: what the router server is and what a client
// sends to when the router is not in its table.
IdentificationItem RouterIdentity();

// Payload of the reply to PROCESS_COM_GET_ALL_CLIENT: this header, then `count`
// entries of `itemSize` bytes.
struct ClientListData {
    uint32_t count;
    uint32_t itemSize;
};
static_assert(sizeof(ClientListData) == 8);

// Payload of PROCESS_ONE_PROCESS_UNREG: up to 8 ids of 32 bytes.
inline constexpr int kUnregMaxIds = 8;
inline constexpr int kUnregListSize = kUnregMaxIds * kIdSize;

// Packs a message: header (cmd, from, to or none, packetCount, packetIndex,
// dataLen) and payload in a new malloc'd buffer of dataLen + 160 bytes that the
// caller frees. Ids are cut to 31 characters. False only when the buffer cannot be
// allocated or its length would not fit an int.
bool PackMsg(int cmd, const char* from, const char* to, const char* data, int dataLen,
             int packetCount, int packetIndex, char** outBuffer, int* outLength);

// The header PackMsg puts in front of a payload of dataLen bytes at `data`. False
// when the message size would not fit an int.
bool MakeMsgHeader(int cmd, const char* from, const char* to, const char* data, int dataLen,
                   int packetCount, int packetIndex, ProcessComMsgHeader* header);

// Copies min(bufferLen, 160) bytes of `buffer` into `header`. The payload, if
// any, starts at buffer + 160; its length is min(dataLen, bufferLen - 160).
void UnpackMsgHeader(const char* buffer, unsigned bufferLen, ProcessComMsgHeader* header);

// Payload capacity of a mailbox of `size` bytes: size - 160, or 0.
int GetMaxPayloadSize(unsigned size);

}  // namespace processCom

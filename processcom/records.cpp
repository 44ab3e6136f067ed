#include "processcom/records.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "processcom/item_text.h"

namespace processCom {
namespace {

// Copies at most the field's width less one characters, so the field always ends
// in NUL and the bytes behind the text stay zero.
void CopyId(char (&field)[kIdSize], const char* text) {
    if (text == nullptr) return;
    size_t length = strnlen(text, kIdSize - 1);
    std::memcpy(field, text, length);
}

// The header's address slot is 32 bits wide; a 64-bit build keeps the low half.
uint32_t AddressSlot(uintptr_t address) {
    return static_cast<uint32_t>(address);
}

}  // namespace

bool MakeMsgHeader(int cmd, const char* from, const char* to, const char* data, int dataLen,
                   int packetCount, int packetIndex, ProcessComMsgHeader* header) {
    // A negative length or a missing payload carries no bytes; a length whose
    // message size would not fit an int cannot be described to the caller, so it
    // is refused rather than wrapped.
    if (dataLen < 0 || data == nullptr) dataLen = 0;
    if (dataLen > INT_MAX - kMsgHeaderSize) return false;
    *header = ProcessComMsgHeader{};
    header->packetCount = static_cast<uint32_t>(packetCount);
    header->packetIndex = static_cast<uint32_t>(packetIndex);
    CopyId(header->from, from);
    CopyId(header->to, to);
    header->cmd = static_cast<uint32_t>(cmd);
    header->dataLen = static_cast<uint32_t>(dataLen);
    header->data = AddressSlot(reinterpret_cast<uintptr_t>(data));
    return true;
}

bool PackMsg(int cmd, const char* from, const char* to, const char* data, int dataLen,
             int packetCount, int packetIndex, char** outBuffer, int* outLength) {
    ProcessComMsgHeader header;
    if (!MakeMsgHeader(cmd, from, to, data, dataLen, packetCount, packetIndex, &header)) {
        return false;
    }
    const int payloadLen = static_cast<int>(header.dataLen);
    const int length = kMsgHeaderSize + payloadLen;
    // Malloc'd because the receiver of the buffer releases it with free.
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, &header, kMsgHeaderSize);
    if (payloadLen > 0) std::memcpy(buffer + kMsgHeaderSize, data, static_cast<size_t>(payloadLen));
    *outBuffer = buffer;
    *outLength = length;
    return true;
}

void UnpackMsgHeader(const char* buffer, unsigned bufferLen, ProcessComMsgHeader* header) {
    if (header == nullptr) return;
    if (buffer != nullptr) {
        size_t count =
            bufferLen < static_cast<unsigned>(kMsgHeaderSize) ? bufferLen : kMsgHeaderSize;
        std::memcpy(header, buffer, count);
    }
    // Computed on the integer so that a buffer shorter than the header does not make
    // a pointer past its end.
    header->data = AddressSlot(reinterpret_cast<uintptr_t>(buffer) + kMsgHeaderSize);
}

IdentificationItem RouterIdentity() {
    IdentificationItem item{};
    CopyTextField(item.id, kRouterId);
    CopyTextField(item.notifyEvent, kRouterNotifyEvent);
    CopyTextField(item.cacheName, kRouterCacheName);
    CopyTextField(item.cacheLockName, kRouterCacheLockName);
    item.bufferSize = kRouterBufferSize;
    return item;
}

int GetMaxPayloadSize(unsigned size) {
    if (size <= static_cast<unsigned>(kMsgHeaderSize)) return 0;
    unsigned capacity = size - kMsgHeaderSize;
    return capacity > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
}

}  // namespace processCom

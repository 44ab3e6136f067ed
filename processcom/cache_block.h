// One process's handle on one mailbox: a named mapping holding at most one
// message, guarded across processes by a named auto-reset event used as a lock.
// Empty means all zero. The owner creates it; senders and probes open it.
// One CacheBlock is used by one thread at a time.
#pragma once

#include "platform/file_mapping.h"
#include "platform/handle.h"

namespace processCom {

class CacheBlock {
public:
    CacheBlock();
    ~CacheBlock();
    CacheBlock(const CacheBlock&) = delete;
    CacheBlock& operator=(const CacheBlock&) = delete;

    // create: make the mapping of `size` bytes and its lock (fails when the name
    // exists); otherwise open existing ones, working on `size` bytes.
    bool InitMemory(const char* name, int size, const char* lockName, bool create);
    // Writes one message of len bytes if the block is empty.
    bool WriteCache(const char* data, int len);
    // Copies the message (its header and payload, bounded by the block and by
    // bufferLen) into buffer and empties the block. Bytes of buffer beyond the
    // message are left as they were. True whenever the block is open.
    bool ReadCache(char* buffer, int bufferLen);
    bool isCanWriteMemory();
    bool CloseCache();

    int GetSize() const { return size; }

    // (private members are the implementer's)
private:
    platform::Handle mapping;
    void* view = nullptr;
    platform::Handle lockEvent;
    int size = 0;
};

}  // namespace processCom

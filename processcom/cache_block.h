// One process's handle on one mailbox: a named mapping holding at most one
// message, guarded across processes by a named auto-reset event used as a lock.
// The owner creates it; senders and probes open it. One CacheBlock is used by one
// thread at a time.
//
// A message is a 160-byte header followed by the header's dataLen payload bytes,
// written at offset 0 of an all-zero block. The block is empty when its header is
// all zero; a read copies and clears only the message's extent (header plus
// dataLen, bounded by the block), so the cost of a message follows its length,
// not the mailbox's. Bytes of the block beyond the message are neither read nor
// written, and bytes of the caller's buffer beyond the message are left as they
// were.
//
// Lock: the auto-reset event is the lock that every participant, ours or not,
// waits on. Our processes also take the named mutex lockName + kLockHolderSuffix
// before the event and release it after, so the mutex always names the process
// inside. When a holder dies inside, the next of ours finds the mutex abandoned,
// waits for the event a little longer than anyone may hold it legitimately, and
// then takes the lock over. A participant that uses only the event and dies
// inside cannot be told from a slow one; its waiters without the mutex wait on.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "processcom/handle_cache.h"

namespace processCom {

// Name suffix of the mutex that marks which of our processes holds a mailbox lock.
inline constexpr const char* kLockHolderSuffix = "_Holder";
// How long a process that inherits an abandoned holder mutex waits for the lock
// event before it takes the lock over. A reader built without our release during
// its re-checks holds the lock about 10.1 s; this waits past that.
inline constexpr uint32_t kLockTakeoverMs = 12000;

class CacheBlock {
  public:
    CacheBlock();
    ~CacheBlock();
    CacheBlock(const CacheBlock&) = delete;
    CacheBlock& operator=(const CacheBlock&) = delete;

    // create: make the mapping of `size` bytes and its lock (fails when the name
    // exists); otherwise open existing ones, working on `size` bytes but never on
    // more than the mapping really has.
    bool InitMemory(const char* name, int size, const char* lockName, bool create);
    // Writes one message of len bytes if the block is empty.
    bool WriteCache(const char* data, int len);
    // The same for a message in two parts, the header and its payload, so that a
    // sender need not join them in a buffer of its own first.
    bool WriteCache(const char* head, int headLen, const char* data, int len);
    // Copies the message (its header and payload, bounded by the block and by
    // bufferLen) into buffer and empties the block. Bytes of buffer beyond the
    // message are left as they were. True whenever the block is open. An empty
    // block is looked at again every 100 ms, 101 times, with the lock given up in
    // between so that a writer can fill it.
    bool ReadCache(char* buffer, int bufferLen);
    bool isCanWriteMemory();
    bool CloseCache();
    // Whether the block holds a message, at a glance and without the lock: a
    // message being written may already show. Quiet, unlike isCanWriteMemory.
    bool HasMessage() const { return view && !IsHeaderEmpty(); }
    // Gives the owner up to `milliseconds` to empty a block that still holds a
    // message, looking quietly every few milliseconds.
    void WaitUntilEmpty(uint32_t milliseconds) const;

    int GetSize() const { return size; }

  private:
    bool IsHeaderEmpty() const;
    bool Lock();
    void Unlock();

    platform::UniqueHandle mapping;
    platform::UniqueView view;
    // Shared: a sender's handles may be kept open for the next message (see
    // handle_cache.h).
    SharedHandle lockEvent;
    SharedHandle holderMutex;
    std::string lockEventName;
    int size = 0;
};

}  // namespace processCom

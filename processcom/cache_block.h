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
// of ours inside, and a death inside shows as an abandoned mutex. Nobody holds
// the event legitimately longer than kLockTakeoverMs: a waiter that has had the
// mutex and still not the event for that long takes the lock over, whether its
// holder was one of ours that died (abandoned mutex) or a participant that takes
// only the event and ended inside. A waiter that finds the mutex abandoned
// knows who held the event: it waits only kAbandonedLockMs for it (the moment
// a holder that died between giving back the event and the mutex leaves to
// another participant) and then takes the lock over. Waits for the mutex itself
// end when its holder releases it or dies.
//
// Reader: our owners' receive threads also hold the named mutex lockName +
// kReaderSuffix for as long as they serve the block (MailboxReader). Senders
// that keep a block open between messages look at it to learn whether anybody
// still reads what they write: it comes back free (released, or abandoned by a
// reader that died) once nobody does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "processcom/handle_cache.h"
#include "processcom/records.h"

namespace processCom {

// Name suffix of the mutex that marks which of our processes holds a mailbox lock.
inline constexpr const char* kLockHolderSuffix = "_Holder";
// How long the lock event may stay taken before a waiter takes the lock over. A
// reader built to keep the lock through its re-checks of an empty block holds it
// about 10.1 s; this waits past that.
inline constexpr uint32_t kLockTakeoverMs = 12000;
// How long a waiter that found the holder mutex abandoned still waits for the
// event: longer than any legitimate holder takes to copy a whole mailbox.
inline constexpr uint32_t kAbandonedLockMs = 250;

// Name suffix of the mutex that the block's reader holds while it serves it.
inline constexpr const char* kReaderSuffix = "_Reader";

// What an attempt at writing that never waits found.
enum class WriteResult {
    kWritten,
    kFull,    // the block still holds a message
    kBusy,    // somebody is inside the lock right now
    kClosed,  // the block is not open
};

// What an owner's read found.
enum class TakeResult {
    kTaken,
    kEmpty,
    kBusy,    // somebody is inside the lock right now (a read that does not wait)
    kFailed,  // the block is not open, or its lock could not be had in time
};

// A message the owner has taken out: a snapshot of its header, taken once under
// the lock, and where its bytes are. Every length to be trusted is in the
// snapshot; the bytes of a message left in the block may change under a writer
// that ignores the lock, never under one that keeps it (a full block is not
// written).
struct TakenMessage {
    ProcessComMsgHeader header{};
    // The payload: in the caller's buffer, or in the block itself.
    char* payload = nullptr;
    // What the message occupies, its header included, bounded by the block.
    size_t extent = 0;
    // Still in the block, which stays full until Release.
    bool inPlace = false;
};

class CacheBlock {
  public:
    CacheBlock();
    ~CacheBlock();
    CacheBlock(const CacheBlock&) = delete;
    CacheBlock& operator=(const CacheBlock&) = delete;

    // create: make the mapping of `size` bytes and its lock (fails when the name
    // exists); otherwise open existing ones, working on `size` bytes but never on
    // more than the mapping really has. `beyond` (create only): bytes the mapping
    // has after the block, which no message reaches (see Beyond).
    bool InitMemory(const char* name, int size, const char* lockName, bool create, int beyond = 0);
    // Writes one message of len bytes if the block is empty.
    bool WriteCache(const char* data, int len);
    // The same for a message in two parts, the header and its payload, so that a
    // sender need not join them in a buffer of its own first.
    bool WriteCache(const char* head, int headLen, const char* data, int len);
    // The same, but a block that still holds a message is given up to
    // `patienceMs` to empty: it is looked at again quietly (without the lock)
    // until it is empty or the time is up, and only the final refusal is logged.
    bool WriteCacheWithin(const char* head, int headLen, const char* data, int len,
                          uint32_t patienceMs);
    // One attempt that never waits, for a writer that must not be held up by the
    // block's owner: a lock somebody is inside is kBusy, a full block kFull, both
    // quietly. `takeOverLock`: the caller has found the lock taken for longer
    // than kLockTakeoverMs; the event is taken over if it is still taken.
    WriteResult TryWriteCache(const char* head, int headLen, const char* data, int len,
                              bool takeOverLock);
    // Copies the message (its header and payload, bounded by the block and by
    // bufferLen) into buffer and empties the block. Bytes of buffer beyond the
    // message are left as they were. True whenever the block is open. An empty
    // block is looked at again every 100 ms, 101 times, with the lock given up in
    // between so that a writer can fill it.
    bool ReadCache(char* buffer, int bufferLen);
    // The owner's read for a receive thread: like ReadCache, but an empty block
    // is not waited for. *taken tells whether a message was there. False when
    // the block is not open or its lock could not be had within the takeover
    // time (a holder of ours that stays inside); the caller tries again later.
    bool TakeMessage(char* buffer, int bufferLen, bool* taken);
    // The owner's read with a choice: `wait` false gives up at once (kBusy) when
    // somebody is inside the lock; a message of at least `inPlaceFrom` bytes is
    // not copied but left in the block for the caller to read there, and the
    // block stays full until Release gives it back empty. Shorter messages are
    // copied into buffer and the block emptied at once.
    TakeResult Take(char* buffer, int bufferLen, size_t inPlaceFrom, bool wait,
                    TakenMessage* message);
    // Empties the block of a message taken in place.
    void Release(const TakenMessage& message);
    // The owner's last read before it goes: takes out a message as TakeMessage
    // does and leaves the block marked full for good, so that a writer that
    // comes later is refused instead of its message going unread with the block.
    bool Seal(char* buffer, int bufferLen, bool* taken);
    // For an owner that takes over the mailbox of one that has gone: the seal
    // that owner's last read left is taken away, a message still waiting stays
    // for the new owner to read. True when a seal was found.
    bool Unseal();
    bool isCanWriteMemory();
    bool CloseCache();
    // Whether the block holds a message, at a glance and without the lock: a
    // message being written may already show. Quiet, unlike isCanWriteMemory.
    bool HasMessage() const { return view && !IsHeaderEmpty(); }
    // Gives the owner up to `milliseconds` to empty a block that still holds a
    // message, looking quietly: at once again and again for a moment (an owner
    // that is awake empties its block within microseconds), then in growing
    // pauses.
    void WaitUntilEmpty(uint32_t milliseconds) const;

    int GetSize() const { return size; }
    // The first `bytes` bytes of the mapping after the block, or null when the
    // mapping has none there (its owner made it exactly as large as the block).
    void* Beyond(size_t bytes) const;
    bool IsOpen() const { return view && mapping; }
    // The reader mutex of a block opened by a sender; null for the owner's own
    // block, and for one whose owner makes none.
    platform::Handle GetReader() const {
        return readerMutex ? readerMutex->get() : platform::kNullHandle;
    }
    const std::string& GetLockName() const { return lockEventName; }

  private:
    enum class LockResult { kLocked, kBusy, kFailed };

    bool IsHeaderEmpty() const;
    // Waits up to `holderMs` for the holder mutex and then for the event: up to
    // kLockTakeoverMs, or not at all when `eventMs` is 0, taking the lock over
    // when the wait runs out and `takeOver` is set.
    LockResult Lock(uint32_t holderMs, uint32_t eventMs, bool takeOver);
    bool Lock();
    void Unlock();
    // TakeMessage, or Seal when `seal` is set.
    bool TakeOut(char* buffer, int bufferLen, bool* taken, bool seal);
    // Takes the message's header snapshot and extent; copies the message out
    // and clears its extent unless it is at least `inPlaceFrom` bytes long.
    // The caller holds the lock.
    void TakeLocked(char* buffer, int bufferLen, size_t inPlaceFrom, TakenMessage* message);
    // Writes the message into the empty block; the caller holds the lock.
    void WriteLocked(const char* head, int headLen, const char* data, int len);

    platform::UniqueHandle mapping;
    platform::UniqueView view;
    // Shared: a sender's handles may be kept open for the next message (see
    // handle_cache.h).
    SharedHandle lockEvent;
    SharedHandle holderMutex;
    SharedHandle readerMutex;
    std::string lockEventName;
    int size = 0;
    // What the view covers: the block and whatever the mapping has after it.
    size_t mappedBytes = 0;
};

// Held by a mailbox owner's receive thread while it serves the mailbox: it owns
// the block's reader mutex (lockName + kReaderSuffix) from construction to
// destruction, both on that thread. A reader that ends without releasing it
// (its thread or process killed) leaves it abandoned, which senders see too.
// On its way out it tells the link keepers of this process (link_keeper.h).
class MailboxReader {
  public:
    // Waits up to `waitMs` for the reader mutex.
    explicit MailboxReader(const std::string& lockName, uint32_t waitMs = kReaderWaitMs);
    ~MailboxReader();
    // Whether this reader holds the mutex: nobody else serves the mailbox.
    bool Owned() const { return owned; }

    // A new reader waits this long for the reader mutex: it is held only by a
    // reader, and for a moment by a sender that looks at it; what else could
    // hold it (a reader of the same mailbox that has not ended) is a fault worth
    // a line.
    static constexpr uint32_t kReaderWaitMs = 1000;
    MailboxReader(const MailboxReader&) = delete;
    MailboxReader& operator=(const MailboxReader&) = delete;

  private:
    std::string lockName;
    platform::UniqueHandle mutex;
    bool owned = false;
};

// Whether somebody holds the reader mutex `reader` of a mailbox: a look that
// never waits. A mutex found free is given back at once.
// With `patienceMs`, a mutex held only for a moment (by somebody else looking)
// is waited for, so that the answer is sure; without, a look may take such a
// moment for a reader, which only keeps a link open one use longer.
bool IsServed(platform::Handle reader, uint32_t patienceMs = 0);
// Whether the mailbox whose lock is `lockName` has lost its reader: its reader
// mutex exists and nobody holds it. False for a mailbox whose owner makes none.
bool ReaderGone(const std::string& lockName);

}  // namespace processCom

#include "processcom/cache_block.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/processor.h"
#include "platform/wait.h"
#include "processcom/link_keeper.h"
#include "processcom/log_writer.h"
#include "processcom/milliseconds_until.h"
#include "processcom/records.h"

namespace processCom {
namespace {

// A handle of the block's own, shared in form only.
SharedHandle Own(platform::Handle handle) {
    return handle ? std::make_shared<const platform::UniqueHandle>(handle) : nullptr;
}

platform::Handle CreateUnownedMutex(const char* name) {
    return platform::CreateMutex(name);
}

constexpr int kEmptyRechecks = 101;
constexpr uint32_t kEmptyRecheckMs = 100;

// WaitUntilEmpty: an owner that is awake empties its block within tens of
// microseconds, so the first looks follow one another at once; after this long
// the owner is busy with something else and the looks pause, starting here and
// doubling up to the longest pause, which bounds how late a writer notices.
constexpr auto kEagerLooks = std::chrono::microseconds(200);
// ...and for as long again as it takes to clear the message it holds: a long
// one is cleared at memory speed (a few GB/s, 1 KiB in a quarter of a
// microsecond at the least), and a writer that slept meanwhile would find the
// block empty only a pause later.
constexpr auto kEagerLooksPerKiB = std::chrono::nanoseconds(250);
constexpr auto kFirstPause = std::chrono::microseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(2);

// Lock: how long a waiter keeps trying the holder mutex before it sleeps on it.
// The copy of a short message takes well under a microsecond, and a writer
// that saw a block emptied finds its reader still inside for a moment; a
// holder that stays longer (a long message) is slept for.
constexpr auto kLockLooks = std::chrono::microseconds(20);

// What the owner's last read leaves in the block: a header that is not all
// zero, so that every writer finds the block full. Its command serves nobody.
constexpr uint32_t kSealedCmd = 0xFFFFFFFF;

}  // namespace

CacheBlock::CacheBlock() = default;

CacheBlock::~CacheBlock() {
    CloseCache();
}

bool CacheBlock::InitMemory(const char* name, int size, const char* lockName, bool create,
                            int beyond) {
    this->size = size;
    lockEventName = lockName != nullptr ? lockName : "";
    const std::string holderName = lockEventName + kLockHolderSuffix;

    if (create) {
        if (size <= 0 || beyond < 0 || beyond > INT32_MAX - size) {
            platform::SetLastError(platform::kErrorInvalidParameter);
            WriteLog(" InitMemory CreateFileMapping error %d\n", platform::GetLastError());
            return false;
        }
        // The lock comes first. Whoever is inside a mailbox's lock holds its
        // mapping, so a lock event that outlived its mapping (kept open by a
        // sender) cannot have anybody inside: if it was left taken by a holder
        // that is gone, it is freed before the mapping appears and anyone can
        // enter again.
        lockEvent = Own(platform::CreateEvent(lockName, false, true));
        if (!lockEvent) {
            WriteLog(" InitMemory  CreateEventA error errorCode %s %d\n", lockEventName.c_str(),
                     platform::GetLastError());
            return false;
        }
        if (platform::GetLastError() == platform::kErrorAlreadyExists) {
            platform::UniqueHandle existing(platform::OpenFileMapping(name));
            if (!existing &&
                platform::WaitForSingleObject(lockEvent->get(), 0) != platform::kWaitObject0) {
                WriteLog("InitMemory the lock %s was left taken by a holder that is gone ,freed\n",
                         lockEventName.c_str());
            }
            if (!existing) platform::SetEvent(lockEvent->get());
        }

        const size_t total = static_cast<size_t>(size) + static_cast<size_t>(beyond);
        platform::Handle created = platform::CreateFileMapping(name, total);
        if (!created) {
            WriteLog(" InitMemory CreateFileMapping error %d\n", platform::GetLastError());
            return false;
        }
        if (platform::GetLastError() == platform::kErrorAlreadyExists) {
            // A mailbox name has one creator at a time.
            platform::CloseHandle(created);
            WriteLog("InitMemory ................ %s \n ", name);
            return false;
        }
        mapping.reset(created);

        view.reset(platform::MapViewOfFile(mapping.get(), total));
        if (!view) {
            WriteLog(" InitMemory MapViewOfFile error %d\n", platform::GetLastError());
            return false;
        }
        mappedBytes = total;

        holderMutex = Own(platform::CreateMutex(holderName.c_str()));
        if (!holderMutex) {
            WriteLog(" InitMemory CreateMutex error %s %d\n", holderName.c_str(),
                     platform::GetLastError());
            return false;
        }
        // A new mapping comes zero-filled, so the block is empty without clearing
        // it; clearing here could also erase a message that a sender wrote as soon
        // as the mapping appeared.
        return true;
    }

    // Open mode: each step runs only for what the block does not hold yet, so a
    // retry after a failure picks up where the last attempt stopped.
    if (!mapping) {
        mapping.reset(platform::OpenFileMapping(name));
        if (!mapping) {
            const uint32_t error = platform::GetLastError();
            // The mailbox has gone: what this process kept of it goes too.
            if (error == platform::kErrorFileNotFound) ForgetMailboxHandles(lockEventName);
            WriteLog(" InitMemory OpenFileMapping errorCode %d\n", error);
            return false;
        }
    }
    if (!view) {
        view.reset(platform::MapViewOfFile(mapping.get(), 0));
        if (!view) {
            WriteLog(" InitMemory MapViewOfFile errorCode %d\n", platform::GetLastError());
            return false;
        }
    }
    // The caller's size comes from the owner's identity, which any process can
    // forge; the block never works beyond what is really mapped.
    const size_t mapped = platform::QueryViewSize(view.get());
    mappedBytes = mapped;
    this->size = static_cast<int>(
        std::clamp<int64_t>(size, 0, static_cast<int64_t>(std::min<size_t>(mapped, INT32_MAX))));
    if (!lockEvent) {
        lockEvent = KeptHandle(lockEventName, platform::OpenEvent);
        if (!lockEvent) {
            WriteLog(" InitMemory CreateEventA error %d\n", platform::GetLastError());
            return false;
        }
    }
    if (!holderMutex) {
        // Created when the owner is a peer that does not make it.
        holderMutex = KeptHandle(holderName, CreateUnownedMutex);
        if (!holderMutex) {
            WriteLog(" InitMemory CreateMutex error %s %d\n", holderName.c_str(),
                     platform::GetLastError());
            return false;
        }
    }
    if (!readerMutex) {
        // Opened, never made: an owner that makes none has no reader to go by.
        // Whoever holds the mailbox holds its reader mutex too, so that the
        // mailbox never outlives the sign of whether anybody reads it.
        readerMutex = KeptHandle(lockEventName + kReaderSuffix, platform::OpenMutex);
    }
    return true;
}

void* CacheBlock::Beyond(size_t bytes) const {
    if (!view || size < 0 || mappedBytes < static_cast<size_t>(size) + bytes) return nullptr;
    return static_cast<char*>(view.get()) + size;
}

bool CacheBlock::IsHeaderEmpty() const {
    // One snapshot of the header: the view is shared with other processes.
    unsigned char header[kMsgHeaderSize] = {};
    const size_t length = std::min<size_t>(static_cast<size_t>(size), kMsgHeaderSize);
    std::memcpy(header, view.get(), length);
    return std::all_of(header, header + length, [](unsigned char byte) { return byte == 0; });
}

void CacheBlock::WaitUntilEmpty(uint32_t milliseconds) const {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(milliseconds);
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    ProcessComMsgHeader held{};
    std::memcpy(&held, view.get(), std::min<size_t>(static_cast<size_t>(size), kMsgHeaderSize));
    const auto eager =
        kEagerLooks +
        kEagerLooksPerKiB * (std::min<uint32_t>(held.dataLen, static_cast<uint32_t>(size)) / 1024);
    while (HasMessage()) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        if (now - start < eager) {
            // The processor is paused, not yielded (see LookForMessage in
            // router_server.cpp).
            platform::YieldProcessor();
            continue;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
}

bool CacheBlock::isCanWriteMemory() {
    if (!view) return false;
    if (IsHeaderEmpty()) return true;
    WriteLog("isCanWriteMemory ther memory have data ,cannot write the memory \n");
    return false;
}

CacheBlock::LockResult CacheBlock::Lock(uint32_t holderMs, uint32_t eventMs, bool takeOver) {
    uint32_t holder = platform::WaitForSingleObject(holderMutex->get(), 0);
    if (holder == platform::kWaitTimeout && holderMs > 0) {
        // A holder of ours is inside for a copy, or for the last moment of a
        // read that has just emptied the block: it comes out within
        // microseconds, sooner than a sleep and a wake-up would take.
        const auto until = std::chrono::steady_clock::now() + kLockLooks;
        while (holder == platform::kWaitTimeout && std::chrono::steady_clock::now() < until) {
            platform::YieldProcessor();
            holder = platform::WaitForSingleObject(holderMutex->get(), 0);
        }
        if (holder == platform::kWaitTimeout) {
            holder = platform::WaitForSingleObject(holderMutex->get(), holderMs);
        }
    }
    if (holder == platform::kWaitTimeout) return LockResult::kBusy;
    if (holder != platform::kWaitObject0 && holder != platform::kWaitAbandoned) {
        return LockResult::kFailed;
    }
    const bool holderDied = holder == platform::kWaitAbandoned;

    // With the mutex ours, only a participant that takes the event alone, or one
    // of ours that died inside, can hold the event; past the longest legitimate
    // hold, neither is coming back.
    // A holder of ours that died inside is not coming back either: after the
    // moment that its death may have left to another participant, whoever
    // inherited the mutex takes the lock over, however long it meant to wait.
    const uint32_t lock =
        platform::WaitForSingleObject(lockEvent->get(), holderDied ? kAbandonedLockMs : eventMs);
    if (lock == platform::kWaitObject0) return LockResult::kLocked;
    if (lock == platform::kWaitTimeout && (takeOver || holderDied)) {
        if (holderDied) {
            WriteLog("CacheBlock::Lock the holder of %s ended inside the lock, lock taken over\n",
                     lockEventName.c_str());
        } else {
            WriteLog("CacheBlock::Lock the lock %s was held longer than %u ms ,lock taken over\n",
                     lockEventName.c_str(), kLockTakeoverMs);
        }
        return LockResult::kLocked;
    }
    platform::ReleaseMutex(holderMutex->get());
    return lock == platform::kWaitTimeout ? LockResult::kBusy : LockResult::kFailed;
}

bool CacheBlock::Lock() {
    return Lock(platform::kInfinite, kLockTakeoverMs, true) == LockResult::kLocked;
}

void CacheBlock::Unlock() {
    // Event before mutex: whoever holds the event of ours also holds the mutex.
    platform::SetEvent(lockEvent->get());
    platform::ReleaseMutex(holderMutex->get());
}

namespace {

// Copies bytes [from, to) of the message made of `head` (headCount bytes) then
// `data` to the same place in `block`.
void CopyPart(char* block, const char* head, size_t headCount, const char* data, size_t from,
              size_t to) {
    if (from < headCount) {
        const size_t end = std::min(to, headCount);
        std::memcpy(block + from, head + from, end - from);
        from = end;
    }
    if (from < to) std::memcpy(block + from, data + (from - headCount), to - from);
}

// Zeroes `extent` bytes of a block: the header last, so that whoever looks at
// the header without the lock sees the block empty only once all of it is.
void Clear(void* view, size_t extent) {
    char* block = static_cast<char*>(view);
    const size_t header = std::min<size_t>(extent, kMsgHeaderSize);
    if (extent > header) std::memset(block + header, 0, extent - header);
    std::atomic_thread_fence(std::memory_order_release);
    std::memset(block, 0, header);
}

}  // namespace

void CacheBlock::WriteLocked(const char* head, int headLen, const char* data, int len) {
    // A message longer than the block is cut to it; senders refuse such messages
    // before they get here.
    char* block = static_cast<char*>(view.get());
    const size_t headCount =
        head != nullptr ? static_cast<size_t>(std::clamp(headLen, 0, size)) : 0;
    const size_t count =
        data != nullptr
            ? static_cast<size_t>(std::clamp(len, 0, size - static_cast<int>(headCount)))
            : 0;
    // The header last: a reader that looks at it without the lock finds the
    // message whole once it shows (and takes it as soon as the lock is free).
    const size_t total = headCount + count;
    const size_t header = std::min<size_t>(total, kMsgHeaderSize);
    CopyPart(block, head, headCount, data, header, total);
    std::atomic_thread_fence(std::memory_order_release);
    CopyPart(block, head, headCount, data, 0, header);
}

bool CacheBlock::WriteCache(const char* data, int len) {
    return WriteCache(data, len, nullptr, 0);
}

bool CacheBlock::WriteCache(const char* head, int headLen, const char* data, int len) {
    return WriteCacheWithin(head, headLen, data, len, 0);
}

bool CacheBlock::WriteCacheWithin(const char* head, int headLen, const char* data, int len,
                                  uint32_t patienceMs) {
    if (!view || !mapping) return false;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
    // Since when every attempt has found somebody inside the lock (while `busy`).
    bool busy = false;
    Clock::time_point busySince{};
    for (;;) {
        WaitUntilEmpty(MillisecondsUntil(deadline));
        const bool last = Clock::now() >= deadline;
        // Writers that saw the block empty race for its lock; the losers look
        // quietly again rather than queue up on it, where each would take the
        // lock in turn only to find the block full, and keep its owner from
        // emptying it meanwhile. A holder that stays inside longer than anybody
        // legitimately does is taken over.
        const bool takeOver =
            busy && Clock::now() - busySince >= std::chrono::milliseconds(kLockTakeoverMs);
        const LockResult locked =
            last ? Lock(kLockTakeoverMs, kLockTakeoverMs, true) : Lock(0, 0, takeOver);
        if (locked == LockResult::kFailed) return false;
        if (locked == LockResult::kBusy) {
            if (!busy) busySince = Clock::now();
            busy = true;
            platform::YieldProcessor();
            continue;
        }
        busy = false;
        // The refusal of the last attempt is the one that is logged; another
        // writer may have filled the block between the quiet look and the lock.
        if (last ? isCanWriteMemory() : IsHeaderEmpty()) {
            WriteLocked(head, headLen, data, len);
            Unlock();
            return true;
        }
        Unlock();
        if (last) return false;
    }
}

WriteResult CacheBlock::TryWriteCache(const char* head, int headLen, const char* data, int len,
                                      bool takeOverLock) {
    if (!view || !mapping) return WriteResult::kClosed;
    // A look without the lock first: a full block costs neither lock nor wait.
    if (!IsHeaderEmpty()) return WriteResult::kFull;
    switch (Lock(0, 0, takeOverLock)) {
        case LockResult::kLocked:
            break;
        case LockResult::kBusy:
            return WriteResult::kBusy;
        case LockResult::kFailed:
            return WriteResult::kClosed;
    }
    if (!IsHeaderEmpty()) {
        Unlock();
        return WriteResult::kFull;
    }
    WriteLocked(head, headLen, data, len);
    Unlock();
    return WriteResult::kWritten;
}

void CacheBlock::TakeLocked(char* buffer, int bufferLen, size_t inPlaceFrom,
                            TakenMessage* message) {
    // The extent is taken from one snapshot of the header and bounded by the block,
    // whatever dataLen another process wrote.
    ProcessComMsgHeader& header = message->header;
    header = {};
    const size_t headerBytes = std::min<size_t>(static_cast<size_t>(size), kMsgHeaderSize);
    std::memcpy(&header, view.get(), headerBytes);
    const size_t extent = static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(size), uint64_t{kMsgHeaderSize} + header.dataLen));
    message->extent = extent;
    if (extent >= inPlaceFrom) {
        message->inPlace = true;
        message->payload = static_cast<char*>(view.get()) + kMsgHeaderSize;
        return;
    }
    message->inPlace = false;
    message->payload = buffer != nullptr ? buffer + kMsgHeaderSize : nullptr;
    const size_t copied = std::min<size_t>(extent, static_cast<size_t>(std::max(bufferLen, 0)));
    if (buffer != nullptr && copied > 0) std::memcpy(buffer, view.get(), copied);
    Clear(view.get(), extent);
}

bool CacheBlock::ReadCache(char* buffer, int bufferLen) {
    if (!view || !mapping) return false;
    if (!Lock()) return false;

    // The lock is given up while sleeping, so that a writer can fill the block.
    for (int recheck = 0; recheck < kEmptyRechecks && IsHeaderEmpty(); ++recheck) {
        Unlock();
        platform::Sleep(kEmptyRecheckMs);
        if (!Lock()) return false;
    }
    TakenMessage message;
    TakeLocked(buffer, bufferLen, SIZE_MAX, &message);
    Unlock();
    return true;
}

bool CacheBlock::TakeMessage(char* buffer, int bufferLen, bool* taken) {
    return TakeOut(buffer, bufferLen, taken, false);
}

bool CacheBlock::Seal(char* buffer, int bufferLen, bool* taken) {
    return TakeOut(buffer, bufferLen, taken, true);
}

bool CacheBlock::TakeOut(char* buffer, int bufferLen, bool* taken, bool seal) {
    *taken = false;
    if (!view || !mapping) return false;
    // The holder mutex is waited for no longer than the event: a receive thread
    // behind a holder that stays inside comes back to its stop requests.
    if (Lock(kLockTakeoverMs, kLockTakeoverMs, true) != LockResult::kLocked) return false;
    if (!IsHeaderEmpty()) {
        TakenMessage message;
        TakeLocked(buffer, bufferLen, SIZE_MAX, &message);
        *taken = true;
    }
    if (seal && size >= kMsgHeaderSize) {
        ProcessComMsgHeader sealed{};
        sealed.cmd = kSealedCmd;
        std::memcpy(view.get(), &sealed, sizeof(sealed));
    } else if (seal && size > 0) {
        std::memset(view.get(), 0xFF, static_cast<size_t>(size));
    }
    Unlock();
    return true;
}

bool CacheBlock::Unseal() {
    if (!view || !mapping) return false;
    if (Lock(kLockTakeoverMs, kLockTakeoverMs, true) != LockResult::kLocked) return false;
    ProcessComMsgHeader sealed{};
    sealed.cmd = kSealedCmd;
    const size_t headerBytes = std::min<size_t>(static_cast<size_t>(size), kMsgHeaderSize);
    bool found = false;
    if (headerBytes == kMsgHeaderSize) {
        found = std::memcmp(view.get(), &sealed, kMsgHeaderSize) == 0;
    } else if (headerBytes > 0) {
        const auto* bytes = static_cast<const unsigned char*>(view.get());
        found = std::all_of(bytes, bytes + headerBytes, [](unsigned char b) { return b == 0xFF; });
    }
    if (found) Clear(view.get(), headerBytes);
    Unlock();
    return found;
}

TakeResult CacheBlock::Take(char* buffer, int bufferLen, size_t inPlaceFrom, bool wait,
                            TakenMessage* message) {
    if (!view || !mapping) return TakeResult::kFailed;
    const LockResult lock = wait ? Lock(kLockTakeoverMs, kLockTakeoverMs, true) : Lock(0, 0, false);
    if (lock == LockResult::kBusy) return TakeResult::kBusy;
    if (lock != LockResult::kLocked) return TakeResult::kFailed;
    if (IsHeaderEmpty()) {
        Unlock();
        return TakeResult::kEmpty;
    }
    TakeLocked(buffer, bufferLen, inPlaceFrom, message);
    // A message left in place keeps the block full: writers are refused until
    // Release, so the lock need not be held while the caller reads it.
    Unlock();
    return TakeResult::kTaken;
}

void CacheBlock::Release(const TakenMessage& message) {
    if (!message.inPlace || !view) return;
    // The wait for the lock is bounded, as the receive thread's other waits are.
    // Whoever is inside a full block's lock writes nothing into it, so a block
    // whose lock could not be had is cleared all the same: it must not stay
    // full for ever.
    const bool locked = Lock(kLockTakeoverMs, kLockTakeoverMs, true) == LockResult::kLocked;
    Clear(view.get(), message.extent);
    if (locked) Unlock();
}

bool CacheBlock::CloseCache() {
    mappedBytes = 0;
    lockEvent.reset();
    view.reset();
    mapping.reset();
    holderMutex.reset();
    readerMutex.reset();
    return true;
}

MailboxReader::MailboxReader(const std::string& lockName, uint32_t waitMs) : lockName(lockName) {
    const std::string name = lockName + kReaderSuffix;
    mutex.reset(platform::CreateMutex(name.c_str()));
    if (!mutex) {
        WriteLog("MailboxReader CreateMutex error %s %d\n", name.c_str(), platform::GetLastError());
        return;
    }
    const uint32_t result = platform::WaitForSingleObject(mutex.get(), waitMs);
    owned = result == platform::kWaitObject0 || result == platform::kWaitAbandoned;
    if (!owned) WriteLog("MailboxReader the reader mutex %s is held ,not taken\n", name.c_str());
}

MailboxReader::~MailboxReader() {
    if (owned) platform::ReleaseMutex(mutex.get());
    mutex.reset();
    ReaderStopped(lockName);
}

bool IsServed(platform::Handle reader, uint32_t patienceMs) {
    uint32_t result = platform::WaitForSingleObject(reader, 0);
    // Held: by the reader, or for a moment by somebody else looking as this
    // does, who lets go within microseconds.
    if (result == platform::kWaitTimeout && patienceMs > 0) {
        result = platform::WaitForSingleObject(reader, patienceMs);
    }
    if (result == platform::kWaitTimeout) return true;
    if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned) {
        platform::ReleaseMutex(reader);
    }
    return false;
}

bool ReaderGone(const std::string& lockName) {
    const SharedHandle reader = KeptHandle(lockName + kReaderSuffix, platform::OpenMutex);
    return reader && !IsServed(reader->get());
}

}  // namespace processCom

#include "processcom/cache_block.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/wait.h"
#include "processcom/log_writer.h"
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

}  // namespace

CacheBlock::CacheBlock() = default;

CacheBlock::~CacheBlock() {
    CloseCache();
}

bool CacheBlock::InitMemory(const char* name, int size, const char* lockName, bool create) {
    this->size = size;
    lockEventName = lockName != nullptr ? lockName : "";
    const std::string holderName = lockEventName + kLockHolderSuffix;

    if (create) {
        platform::Handle created;
        if (size > 0) {
            created = platform::CreateFileMapping(name, static_cast<uint64_t>(size));
        } else {
            platform::SetLastError(platform::kErrorInvalidParameter);
        }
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

        view.reset(platform::MapViewOfFile(mapping.get(), static_cast<size_t>(size)));
        if (!view) {
            WriteLog(" InitMemory MapViewOfFile error %d\n", platform::GetLastError());
            return false;
        }

        lockEvent = Own(platform::CreateEvent(lockName, false, true));
        if (!lockEvent) {
            WriteLog(" InitMemory  CreateEventA error errorCode %s %d\n", lockEventName.c_str(),
                     platform::GetLastError());
            return false;
        }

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
            WriteLog(" InitMemory OpenFileMapping errorCode %d\n", platform::GetLastError());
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
    return true;
}

bool CacheBlock::IsHeaderEmpty() const {
    // One snapshot of the header: the view is shared with other processes.
    unsigned char header[kMsgHeaderSize] = {};
    const size_t length = std::min<size_t>(static_cast<size_t>(size), kMsgHeaderSize);
    std::memcpy(header, view.get(), length);
    return std::all_of(header, header + length, [](unsigned char byte) { return byte == 0; });
}

void CacheBlock::WaitUntilEmpty(uint32_t milliseconds) const {
    constexpr uint32_t kPollMilliseconds = 2;
    for (uint32_t waited = 0; waited < milliseconds && HasMessage(); waited += kPollMilliseconds) {
        platform::Sleep(kPollMilliseconds);
    }
}

bool CacheBlock::isCanWriteMemory() {
    if (!view) return false;
    if (IsHeaderEmpty()) return true;
    WriteLog("isCanWriteMemory ther memory have data ,cannot write the memory \n");
    return false;
}

bool CacheBlock::Lock() {
    const uint32_t holder = platform::WaitForSingleObject(holderMutex->get(), platform::kInfinite);
    if (holder != platform::kWaitObject0 && holder != platform::kWaitAbandoned) return false;
    const bool holderDied = holder == platform::kWaitAbandoned;

    // Behind a living holder of ours, or a participant that takes only the event,
    // the wait has no limit, as every participant's wait has. Behind a holder that
    // died inside, the event may never be set again: past the longest legitimate
    // hold, the lock is ours.
    const uint32_t lock = platform::WaitForSingleObject(
        lockEvent->get(), holderDied ? kLockTakeoverMs : platform::kInfinite);
    if (lock == platform::kWaitObject0) return true;
    if (lock == platform::kWaitTimeout && holderDied) {
        WriteLog("CacheBlock::Lock the holder of %s ended inside the lock, lock taken over\n",
                 lockEventName.c_str());
        return true;
    }
    platform::ReleaseMutex(holderMutex->get());
    return false;
}

void CacheBlock::Unlock() {
    // Event before mutex: whoever holds the event of ours also holds the mutex.
    platform::SetEvent(lockEvent->get());
    platform::ReleaseMutex(holderMutex->get());
}

bool CacheBlock::WriteCache(const char* data, int len) {
    return WriteCache(data, len, nullptr, 0);
}

bool CacheBlock::WriteCache(const char* head, int headLen, const char* data, int len) {
    if (!view || !mapping) return false;
    if (!Lock()) return false;
    if (!isCanWriteMemory()) {
        Unlock();
        return false;
    }
    // A message longer than the block is cut to it; senders refuse such messages
    // before they get here.
    char* block = static_cast<char*>(view.get());
    const int headCount = head != nullptr ? std::clamp(headLen, 0, size) : 0;
    const int count = data != nullptr ? std::clamp(len, 0, size - headCount) : 0;
    if (headCount > 0) std::memcpy(block, head, static_cast<size_t>(headCount));
    if (count > 0) std::memcpy(block + headCount, data, static_cast<size_t>(count));
    Unlock();
    return true;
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

    // The extent is taken from one snapshot of the header and bounded by the block,
    // whatever dataLen another process wrote.
    ProcessComMsgHeader header{};
    const size_t headerBytes = std::min<size_t>(static_cast<size_t>(size), kMsgHeaderSize);
    std::memcpy(&header, view.get(), headerBytes);
    const size_t extent = static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(size), uint64_t{kMsgHeaderSize} + header.dataLen));

    const size_t copied = std::min<size_t>(extent, static_cast<size_t>(std::max(bufferLen, 0)));
    if (buffer != nullptr && copied > 0) std::memcpy(buffer, view.get(), copied);
    std::memset(view.get(), 0, extent);
    Unlock();
    return true;
}

bool CacheBlock::CloseCache() {
    lockEvent.reset();
    view.reset();
    mapping.reset();
    holderMutex.reset();
    return true;
}

}  // namespace processCom

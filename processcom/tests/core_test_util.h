// Shared by the table, base, client, router and facade tests: log lines captured
// through the receiver with waits on them, crafted messages, and writing raw
// bytes into a participant's mailbox the way another process would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "processcom/cache_block.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace coretest {

using namespace std::chrono_literals;

// Long enough for a loaded machine and the sanitizer build; a passing test never
// waits this long.
inline constexpr std::chrono::milliseconds kWait = 30s;

// Polls `predicate` until it holds; for state that no log line or event marks
// (the line of a queued message is written just before it is queued).
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Collects every log line of this process while it lives.
class LogCapture {
  public:
    LogCapture() {
        processCom::SetLogReciver([this](char* line) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.emplace_back(line);
            }
            changed_.notify_all();
            return 0;
        });
    }
    ~LogCapture() { processCom::SetLogReciver(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int Count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l == line ? 1 : 0;
        return n;
    }
    int CountContaining(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // Waits until `line` has been logged at least `times` times.
    bool WaitFor(const std::string& line, int times = 1,
                 std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            int n = 0;
            for (const auto& l : lines_) n += l == line ? 1 : 0;
            return n >= times;
        });
    }
    bool WaitForContaining(const std::string& part, int times = 1,
                           std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            int n = 0;
            for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
            return n >= times;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A message exactly as PackMsg builds it.
inline std::vector<char> Pack(int cmd, const char* from, const char* to, const void* payload,
                              int len, int count = 1, int index = 0) {
    char* packed = nullptr;
    int length = 0;
    processCom::PackMsg(cmd, from, to, static_cast<const char*>(payload), len, count, index,
                        &packed, &length);
    std::vector<char> message(packed, packed + length);
    std::free(packed);
    return message;
}

inline std::vector<char> Pack(int cmd, const char* from, const char* to,
                              const std::string& payload) {
    return Pack(cmd, from, to, payload.data(), static_cast<int>(payload.size()));
}

// A header whose fields say whatever the test wants, followed by `payload`.
inline std::vector<char> Craft(uint32_t cmd, uint32_t dataLen, const std::string& payload,
                               const char* from = "crafter") {
    processCom::ProcessComMsgHeader header{};
    std::memcpy(header.from, from, strnlen(from, sizeof(header.from) - 1));
    header.cmd = cmd;
    header.dataLen = dataLen;
    header.packetCount = 1;
    std::vector<char> message(sizeof(header) + payload.size());
    std::memcpy(message.data(), &header, sizeof(header));
    std::memcpy(message.data() + sizeof(header), payload.data(), payload.size());
    return message;
}

inline std::string Bytes(const void* data, size_t len) {
    return std::string(static_cast<const char*>(data), len);
}

// Another process's write: open the mailbox by name, write, set the wake-up event.
inline bool Deliver(const std::string& id, int size, const std::vector<char>& message) {
    processCom::CacheBlock block;
    if (!block.InitMemory((id + processCom::kCacheNameSuffix).c_str(), size,
                          (id + processCom::kCacheLockNameSuffix).c_str(), false)) {
        return false;
    }
    if (!block.WriteCache(message.data(), static_cast<int>(message.size()))) return false;
    platform::UniqueHandle event(
        platform::OpenEvent((id + processCom::kNotifyEventSuffix).c_str()));
    return event && platform::SetEvent(event.get());
}

inline bool DeliverToRouter(const std::vector<char>& message) {
    processCom::CacheBlock block;
    if (!block.InitMemory(processCom::kRouterCacheName, processCom::kRouterBufferSize,
                          processCom::kRouterCacheLockName, false)) {
        return false;
    }
    if (!block.WriteCache(message.data(), static_cast<int>(message.size()))) return false;
    platform::UniqueHandle event(platform::OpenEvent(processCom::kRouterNotifyEvent));
    return event && platform::SetEvent(event.get());
}

// An item as a client fills it for itself.
inline processCom::IdentificationItem MakeItem(const std::string& id, uint32_t pid = 0,
                                               int bufferSize = 4096, int64_t registerTime = 1) {
    processCom::IdentificationItem item{};
    item.pid = pid;
    std::strncpy(item.id, id.c_str(), sizeof(item.id) - 1);
    std::strncpy(item.notifyEvent, (id + processCom::kNotifyEventSuffix).c_str(),
                 sizeof(item.notifyEvent) - 1);
    std::strncpy(item.cacheName, (id + processCom::kCacheNameSuffix).c_str(),
                 sizeof(item.cacheName) - 1);
    std::strncpy(item.cacheLockName, (id + processCom::kCacheLockNameSuffix).c_str(),
                 sizeof(item.cacheLockName) - 1);
    item.bufferSize = bufferSize;
    item.registerTime = registerTime;
    return item;
}

// A participant's kernel objects without any thread: its mailbox and wake-up
// event, so that tests can see what arrives.
class FakeParticipant {
  public:
    explicit FakeParticipant(const std::string& id, int size = 4096) : id_(id), size_(size) {
        ok_ = block_.InitMemory((id + processCom::kCacheNameSuffix).c_str(), size,
                                (id + processCom::kCacheLockNameSuffix).c_str(), true);
        event_.reset(
            platform::CreateEvent((id + processCom::kNotifyEventSuffix).c_str(), true, false));
    }
    bool ok() const { return ok_ && static_cast<bool>(event_); }
    processCom::IdentificationItem Item(uint32_t pid = 0, int64_t registerTime = 1) const {
        return MakeItem(id_, pid, size_, registerTime);
    }
    // Waits for the wake-up event and takes the message out of the mailbox.
    bool Receive(std::vector<char>* message, std::chrono::milliseconds timeout = kWait) {
        if (platform::WaitForSingleObject(event_.get(), static_cast<uint32_t>(timeout.count())) !=
            0) {
            return false;
        }
        platform::ResetEvent(event_.get());
        message->assign(static_cast<size_t>(size_), 0);
        return block_.ReadCache(message->data(), size_);
    }
    bool Signalled() { return platform::WaitForSingleObject(event_.get(), 0) == 0; }
    void Vanish() {
        event_.reset();
        block_.CloseCache();
    }

  private:
    std::string id_;
    int size_;
    bool ok_ = false;
    processCom::CacheBlock block_;
    platform::UniqueHandle event_;
};

inline const processCom::ProcessComMsgHeader& HeaderOf(const std::vector<char>& message) {
    return *reinterpret_cast<const processCom::ProcessComMsgHeader*>(message.data());
}

}  // namespace coretest

// Shared by the table, base, client, router and facade tests: log lines captured
// through the receiver with waits on them, crafted messages, writing raw bytes
// into a participant's mailbox the way another process would, and the procedures
// that the client's and the router's input tests both run.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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
#include "processcom/test_point.h"
#include "processcom/tests/log_capture.h"

namespace coretest {

using namespace std::chrono_literals;

using processcomtest::kWait;
using processcomtest::LogCapture;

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

// A sender that dies between writing its message and setting the wake-up event
// leaves exactly this behind.
inline bool WriteWithoutWakeUp(const std::string& cacheName, const std::string& lockName, int size,
                               const std::vector<char>& message) {
    processCom::CacheBlock block;
    return block.InitMemory(cacheName.c_str(), size, lockName.c_str(), false) &&
           block.WriteCache(message.data(), static_cast<int>(message.size()));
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

inline bool MappingExists(const std::string& name) {
    platform::UniqueHandle mapping(platform::OpenFileMapping(name.c_str()));
    return static_cast<bool>(mapping);
}

// The ids in the table of a client or a router.
template <typename Owner>
std::vector<std::string> TableIds(Owner& owner) {
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> lock(owner.GetTableMutex());
    owner.GetTable()->ForEach([&ids](const processCom::IdentificationItem& item) {
        ids.emplace_back(item.id);
        return true;
    });
    return ids;
}

// The line a receive thread logs for a command it does not serve.
inline std::string NotSupported(int cmd) {
    return "RecvDataThread the cmd not support " + std::to_string(cmd) + " \n";
}

// The procedures below run the same against a client and a router. `receiver`
// is either (it takes callbacks through SetRecvDataCallBack), `to` its id, and
// `write` one attempt at writing a message into its mailbox and setting its
// wake-up event, false while the mailbox holds the previous message.

// A second message written while the callback still handles the first (the
// mailbox was emptied before the callback ran) wakes the receiver for another
// pass.
template <typename Receiver, typename Write>
void ExpectAWakeUpWhileAMessageIsHandledToLeadToAnotherPass(Receiver& receiver, const char* to,
                                                            Write write) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<std::string> seen;
    receiver.SetRecvDataCallBack([&](char*, char* payload, int len) {
        std::unique_lock<std::mutex> lock(mutex);
        seen.emplace_back(payload, len);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return 0;
    });
    const auto first = Pack(processCom::PROCESS_COM_MSG, "x", to, "first");
    ASSERT_TRUE(Eventually([&] { return write(first); }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return seen.size() == 1; }));
    }
    ASSERT_TRUE(write(Pack(processCom::PROCESS_COM_MSG, "x", to, "second")));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], "second");
}

// A short message after one of `longSize` bytes shows the callback nothing of
// the long one behind its end. `settle` returns once both have been handled.
template <typename Receiver, typename Write, typename Settle>
void ExpectAShortMessageAfterALongOneToShowNoBytesOfIt(Receiver& receiver, const char* to,
                                                       Write write, size_t longSize,
                                                       Settle settle) {
    std::mutex mutex;
    std::vector<std::string> tails;
    receiver.SetRecvDataCallBack([&](char*, char* payload, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        tails.emplace_back(payload + len, 64);
        return 0;
    });
    for (const auto& message :
         {Pack(processCom::PROCESS_COM_MSG, "x", to, std::string(longSize, 'L')),
          Pack(processCom::PROCESS_COM_MSG, "x", to, "s")}) {
        ASSERT_TRUE(Eventually([&] { return write(message); }));
    }
    settle();
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return tails.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(tails.size(), 2u);
    EXPECT_EQ(tails[1], std::string(64, '\0'));
}

// A wake-up whose message an earlier pass already took: reading the empty
// mailbox would end, after its ten seconds of re-checks, in a message of
// command 0, and would hold up every later message and the stop. `settle`
// returns once a message written now has been handled; `stop` ends the receiver.
template <typename Settle, typename Stop>
void ExpectAWakeUpWithoutAMessageToBePassedOver(LogCapture& log, const std::string& event,
                                                Settle settle, Stop stop) {
    platform::UniqueHandle wakeUp(platform::OpenEvent(event.c_str()));
    ASSERT_TRUE(platform::SetEvent(wakeUp.get()));
    EXPECT_FALSE(log.WaitFor(NotSupported(0), 1, std::chrono::seconds(11)));
    settle();
    const auto start = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Messages written over and over by one thread while another keeps replacing
// the receiver's callback, for stopping a receiver in the middle of it. Every
// callback counts its calls.
class Flood {
  public:
    Flood() = default;
    ~Flood() {
        Stop();
        JoinWriter();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // A callback that counts its call and answers `result`.
    processCom::RecvDataCallBack Counter(int result = 0) {
        return [this, result](char*, char*, int) {
            ++calls_;
            return result;
        };
    }
    // `write` is called until Stop; `setCallback` is given a counter until Stop.
    template <typename Write, typename SetCallback>
    void Start(Write write, SetCallback setCallback) {
        writer_ = std::thread([this, write] {
            while (running_.load()) write();
        });
        replacer_ = std::thread([this, setCallback] {
            while (running_.load()) setCallback(Counter(1));
        });
    }
    // Waits up to ten seconds for `calls` calls and returns the count.
    int WaitForCalls(int calls) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (calls_.load() < calls && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return calls_.load();
    }
    // Ends both threads' loops; returns once no callback is being replaced any more.
    void Stop() {
        running_.store(false);
        if (replacer_.joinable()) replacer_.join();
    }
    void JoinWriter() {
        if (writer_.joinable()) writer_.join();
    }

  private:
    std::atomic<bool> running_{true};
    std::atomic<int> calls_{0};
    std::thread writer_;
    std::thread replacer_;
};

// Steps into the library's test points (test_point.h) from construction to
// destruction: counts the passes of every point, runs an action set with At at
// its point (on the thread that passes it), and waits for a point's passes.
class TestPoints {
  public:
    TestPoints() {
        processCom::InstallTestPoint([this](const char* point) { Passed(point); });
    }
    ~TestPoints() { processCom::RemoveTestPoint(); }
    TestPoints(const TestPoints&) = delete;
    TestPoints& operator=(const TestPoints&) = delete;

    void At(const std::string& point, std::function<void()> action) {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_[point] = std::make_shared<std::function<void()>>(std::move(action));
    }
    bool WaitFor(const std::string& point, int times = 1,
                 std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return counts_[point] >= times; });
    }
    int Count(const std::string& point) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[point];
    }

  private:
    void Passed(const char* point) {
        std::shared_ptr<std::function<void()>> action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto it = actions_.find(point); it != actions_.end()) action = it->second;
        }
        if (action) (*action)();
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[point];
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::shared_ptr<std::function<void()>>> actions_;
};

}  // namespace coretest

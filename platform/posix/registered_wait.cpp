#include "platform/registered_wait.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/errors.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/process_object.h"
#include "platform/wait.h"

namespace platform {
namespace {

class Watcher;
Watcher& GetWatcher();

// What a wait handle names. A wait handle closed without UnregisterWaitEx
// cancels its wait all the same.
class WaitRegistration : public posix::HandleTarget {
  public:
    explicit WaitRegistration(uint64_t id) : id_(id) {}
    ~WaitRegistration() override;
    uint64_t id() const { return id_; }

  private:
    uint64_t id_;
};

struct Entry {
    // A descriptor of the wait's own on the process: a process may be waited on
    // more than once, and the caller may close its handle meanwhile.
    int fd = -1;
    WaitOrTimerCallback callback = nullptr;
    void* context = nullptr;
};

// One thread for every registered wait of the process, sleeping in epoll on the
// processes' descriptors (epoll takes additions and removals while it waits).
// Never destroyed: its thread may be inside epoll_wait while the process exits.
class Watcher {
  public:
    Watcher() { epoll_ = epoll_create1(EPOLL_CLOEXEC); }

    // 0 when the process cannot be watched (the last error says why).
    uint64_t Add(int pidfd, WaitOrTimerCallback callback, void* context) {
        const int fd = epoll_ < 0 ? -1 : fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            SetLastError(kErrorNotEnoughMemory);
            return 0;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread starts with the first wait; a system that refuses it now
        // refuses this wait, and the next one tries again.
        if (!started_) {
            try {
                std::thread([this] { Run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                close(fd);
                SetLastError(kErrorNotEnoughMemory);
                return 0;
            }
        }
        const uint64_t id = ++lastId_;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = id;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            SetLastError(kErrorNotEnoughMemory);
            return 0;
        }
        entries_[id] = Entry{fd, callback, context};
        return id;
    }

    void Remove(uint64_t id, bool waitForCallback) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            Drop(it);
            return;
        }
        // Not waiting any more: its callback has run or runs now.
        if (!waitForCallback || std::this_thread::get_id() == thread_) return;
        finished_.wait(lock, [&] { return running_ != id; });
    }

  private:
    static constexpr int kEventsPerCall = 16;

    void Drop(std::map<uint64_t, Entry>::iterator it) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
        entries_.erase(it);
    }

    void Run() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            thread_ = std::this_thread::get_id();
        }
        epoll_event events[kEventsPerCall];
        for (;;) {
            const int n = epoll_wait(epoll_, events, kEventsPerCall, -1);
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                const uint64_t id = events[i].data.u64;
                Entry entry;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    auto it = entries_.find(id);
                    if (it == entries_.end()) continue;  // unregistered meanwhile
                    entry = it->second;
                    entry.fd = -1;
                    Drop(it);
                    running_ = id;
                }
                entry.callback(entry.context, false);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    running_ = 0;
                }
                finished_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable finished_;
    std::map<uint64_t, Entry> entries_;
    uint64_t lastId_ = 0;
    uint64_t running_ = 0;
    std::thread::id thread_;
    bool started_ = false;
    int epoll_ = -1;
};

Watcher& GetWatcher() {
    static Watcher* watcher = new Watcher;  // NOLINT: lives as long as the process
    return *watcher;
}

WaitRegistration::~WaitRegistration() {
    GetWatcher().Remove(id_, false);
}

}  // namespace

bool RegisterWaitForSingleObject(Handle* waitHandle, Handle object, WaitOrTimerCallback callback,
                                 void* context, uint32_t milliseconds, uint32_t flags) {
    if (waitHandle == nullptr || callback == nullptr || milliseconds != kInfinite ||
        flags != kWtExecuteOnlyOnce) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    auto target = posix::LookUpHandle(object);
    if (!target) return false;
    auto process = std::dynamic_pointer_cast<posix::ProcessObject>(target);
    if (!process) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const uint64_t id = GetWatcher().Add(process->pidfd(), callback, context);
    if (id == 0) return false;
    *waitHandle = posix::InsertHandle(std::make_shared<WaitRegistration>(id));
    return true;
}

bool UnregisterWaitEx(Handle waitHandle, bool waitForCallback) {
    auto target = posix::LookUpHandle(waitHandle);
    auto registration = std::dynamic_pointer_cast<WaitRegistration>(target);
    if (!registration) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    posix::RemoveHandle(waitHandle);
    GetWatcher().Remove(registration->id(), waitForCallback);
    return true;  // the registration's own removal finds nothing left to do
}

}  // namespace platform

#include "processcom/delivery_service.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/process.h"
#include "platform/wait.h"
#include "processcom/handle_cache.h"
#include "processcom/log_writer.h"
#include "processcom/process_cross_base.h"

namespace processCom {

namespace {

// Bounds of what waits. A healthy suite has a few messages in waiting at most;
// a flood of many senders towards one receiver runs tens of thousands ahead of
// it while the machine is busy (64 senders of 1,000 small messages each fit).
// A receiver that has stopped reading holds no more than this, and all of them
// together no more than a router beside a desktop suite may spend. The comment
// of RouterMsg in processCom.h states these bounds.
constexpr size_t kQueuedMessagesPerReceiver = 65536;
constexpr size_t kQueuedBytesPerReceiver = 16u << 20;
constexpr size_t kQueuedBytesInAll = 64u << 20;

// Pauses between looks at a mailbox that is still full: a receiver that keeps
// pace empties it within tens of microseconds, so the looks start close
// together and double while it stays full, up to a pace that costs a receiver
// which has stopped reading ten looks a second.
constexpr auto kFirstPause = std::chrono::microseconds(50);
constexpr auto kLongestPause = std::chrono::milliseconds(100);
// A receiver that took a message this recently is reading: its mailbox is
// looked at again within the shorter pause, so that it is not kept waiting
// when a busy machine wakes it late.
constexpr auto kReading = std::chrono::milliseconds(100);
constexpr auto kLongestPauseWhileReading = std::chrono::milliseconds(1);
// A receiver whose mailbox has been found full for no longer than this keeps
// pace: messages posted for it look at its mailbox too.
constexpr auto kKeepsPaceBelow = std::chrono::milliseconds(10);
// Links whose mailboxes have lost their readers are looked for this often, so
// that the objects of a participant that stopped or died do not outlive it by
// more (one starting again under the same id must be able to create them).
constexpr auto kSweepEvery = std::chrono::milliseconds(500);
// A receiver whose mailbox stays full is woken again this often: a participant
// that waits for its wake-up without a limit and lost one reads again.
constexpr auto kNudgeEvery = std::chrono::milliseconds(1000);

size_t MessageSize(const ProcessComMsgHeader& header) {
    return static_cast<size_t>(kMsgHeaderSize) + header.dataLen;
}

}  // namespace

DeliveryService::DeliveryService() {
    thread = std::thread([this] { Run(); });
}

DeliveryService::~DeliveryService() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point now = Clock::now();
    for (auto it = outboxes.begin(); it != outboxes.end();) {
        auto next = std::next(it);
        const Attempt attempt = AttemptFront(it->second, now);
        if (it->second.queue.empty()) {
            outboxes.erase(it);
        } else {
            DropAll(it, attempt == Attempt::kGone ? "its mailbox is gone" : "the router stops");
        }
        it = next;
    }
    // The watches go while what their callbacks touch is still there.
    links.clear();
}

bool DeliveryService::Post(const IdentificationItem& receiver, const ProcessComMsgHeader& header,
                           const char* payload) {
    // The header of a routed message is the sender's, as it came: its `from`
    // is printed no further than its field.
    const size_t size = MessageSize(header);
    const int len = static_cast<int>(header.dataLen);
    std::unique_lock<std::mutex> lock(mutex);
    auto it = outboxes.find(receiver.id);
    if (it == outboxes.end()) {
        // Nothing waits for this receiver: straight into its mailbox if it is
        // free right now.
        MailboxLink* link = Reach(receiver);
        if (link == nullptr) return false;
        if (!ProcessCrossBase::Fits(link->Block(), static_cast<int64_t>(size))) {
            Done(receiver.id);
            return false;
        }
        switch (link->Block().TryWriteCache(reinterpret_cast<const char*>(&header), kMsgHeaderSize,
                                            payload, len, false)) {
            case WriteResult::kWritten:
                Delivered(receiver, *link);
                Done(receiver.id);
                return true;
            case WriteResult::kClosed:
                WriteLog("ProcessCrossBase::SendData to %s  error\n", receiver.id);
                Done(receiver.id);
                return false;
            case WriteResult::kFull:
            case WriteResult::kBusy:
                break;
        }
        Done(receiver.id);
        if (totalBytes + size > kQueuedBytesInAll) {
            WriteLog(
                "platform::Deliver the queues are full ,the msg from %.31s cmd %u to %s is "
                "dropped\n",
                header.from, header.cmd, receiver.id);
            return false;
        }
        Outbox& box = outboxes[receiver.id];
        box.receiver = receiver;
        box.pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
        box.nextAttempt = Clock::now() + box.pause;
        box.lastNudge = Clock::now();
        it = outboxes.find(receiver.id);
    } else {
        Outbox& box = it->second;
        // The latest identity under this id is the one to write to.
        box.receiver = receiver;
        if (box.queue.size() >= kQueuedMessagesPerReceiver ||
            box.bytes + size > kQueuedBytesPerReceiver || totalBytes + size > kQueuedBytesInAll) {
            WriteLog(
                "platform::Deliver the queue of %s is full (%zu msgs %zu bytes) ,the msg from "
                "%.31s "
                "cmd %u is dropped\n",
                receiver.id, box.queue.size(), box.bytes, header.from, header.cmd);
            return false;
        }
    }

    Outbox& box = it->second;
    std::vector<char> message(size);
    std::memcpy(message.data(), &header, kMsgHeaderSize);
    if (len > 0) std::memcpy(message.data() + kMsgHeaderSize, payload, static_cast<size_t>(len));
    box.queue.push_back(std::move(message));
    box.bytes += size;
    totalBytes += size;
    if (box.queue.size() == 1) {
        lock.unlock();
        changed.notify_all();
        return true;
    }
    // While messages keep coming for a receiver that is behind but keeps pace,
    // each one also gives its mailbox a look, so the queue moves at the pace of
    // the arrivals and not only at the delivery thread's. A receiver that does
    // not keep pace is left to that thread.
    if (box.pause >= kKeepsPaceBelow) return true;
    auto link = links.find(receiver.id);
    if (link == links.end() || !link->second.link.IsOpen() ||
        link->second.link.Block().HasMessage()) {
        return true;
    }
    if (AttemptFront(box, Clock::now()) == Attempt::kGone) DropAll(it, "its mailbox is gone");
    return true;
}

void DeliveryService::Forget(const IdentificationItem& receiver) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = outboxes.find(receiver.id);
        if (it != outboxes.end()) DropAll(it, "it has left");
        links.erase(receiver.id);
    }
    ForgetMailboxHandles(receiver.cacheLockName);
}

bool DeliveryService::Served(const IdentificationItem& receiver) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = links.find(receiver.id);
    if (it == links.end()) return false;
    if (it->second.link.Serves(receiver)) return true;
    links.erase(it);
    return false;
}

MailboxLink* DeliveryService::Reach(const IdentificationItem& receiver) {
    const bool first = links.empty();
    Kept& kept = links[receiver.id];
    const bool wasOpen = kept.link.IsOpen();
    if (!kept.link.Reach(receiver)) {
        links.erase(receiver.id);
        return nullptr;
    }
    // A link opened now (again) watches the process it belongs to now.
    if (!wasOpen || !kept.watch) {
        kept.watch.reset();
        if (receiver.pid != 0 && kept.link.IsOpen()) {
            const std::string id = receiver.id;
            kept.watch =
                std::make_unique<ProcessWatch>(receiver.pid, [this, id] { ReceiverEnded(id); });
            if (!kept.watch->Watching()) kept.watch.reset();
        }
    }
    // The delivery thread sleeps without a limit while there is nothing to
    // sweep; now there is.
    if (first) changed.notify_all();
    return &kept.link;
}

void DeliveryService::Done(const std::string& id) {
    auto it = links.find(id);
    if (it != links.end()) EndUse(it);
}

void DeliveryService::EndUse(Links::iterator it) {
    Kept& kept = it->second;
    // Kept only while the end of its receiver's process will be told: a
    // receiver that died would otherwise hold up one starting again under its
    // id for a sweep period. An identity whose process is not there (the table
    // keeps the first of two registrations under one id) is reached anew for
    // each message.
    if (kept.watch) {
        kept.link.Done();
    } else {
        kept.link.Close();
    }
    if (!kept.link.IsOpen()) links.erase(it);
}

void DeliveryService::ReceiverEnded(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(endedMutex);
        ended.push_back(id);
    }
    // Without `mutex`, which the giver-back of a watch may hold: a wake-up lost
    // to a delivery thread just about to sleep costs at most one sweep period.
    changed.notify_all();
}

void DeliveryService::Delivered(const IdentificationItem& receiver, MailboxLink& link) {
    WriteLog("ProcessCrossBase::SendData to %s  success\n", receiver.id);
    link.Wake();
}

void DeliveryService::LetGo(const std::string& lockName) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = links.begin(); it != links.end();) {
        auto next = std::next(it);
        if (lockName == it->second.link.Block().GetLockName()) links.erase(it);
        it = next;
    }
}

void DeliveryService::Sweep() {
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> lock(endedMutex);
        gone.swap(ended);
    }
    // The process has ended: its mailbox has no reader any more either. The
    // link goes without a look, before its objects keep a restart waiting.
    for (const std::string& id : gone) links.erase(id);
    for (auto it = links.begin(); it != links.end();) {
        auto next = std::next(it);
        EndUse(it);
        it = next;
    }
}

size_t DeliveryService::Waiting(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = outboxes.find(id);
    return it == outboxes.end() ? 0 : it->second.queue.size();
}

void DeliveryService::Pop(Outbox& box) {
    const size_t size = box.queue.front().size();
    box.queue.pop_front();
    box.bytes -= size;
    totalBytes -= size;
}

DeliveryService::Attempt DeliveryService::AttemptFront(Outbox& box, Clock::time_point now) {
    MailboxLink* link = Reach(box.receiver);
    if (link == nullptr) return Attempt::kGone;
    const std::string id = box.receiver.id;
    while (!box.queue.empty()) {
        const std::vector<char>& front = box.queue.front();
        if (!ProcessCrossBase::Fits(link->Block(), static_cast<int64_t>(front.size()))) {
            // The receiver came back with a smaller mailbox than the message was
            // posted for.
            Pop(box);
            continue;
        }
        const bool takeOver = box.lockTakenSince && now - *box.lockTakenSince >=
                                                        std::chrono::milliseconds(kLockTakeoverMs);
        const WriteResult result =
            link->Block().TryWriteCache(front.data(), kMsgHeaderSize, front.data() + kMsgHeaderSize,
                                        static_cast<int>(front.size()) - kMsgHeaderSize, takeOver);
        if (result == WriteResult::kWritten) {
            Pop(box);
            Delivered(box.receiver, *link);
            Done(id);
            box.lastDelivery = now;
            box.lockTakenSince.reset();
            box.pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
            box.nextAttempt = now + box.pause;
            return Attempt::kDelivered;
        }
        if (result == WriteResult::kClosed) {
            Done(id);
            return Attempt::kGone;
        }
        if (result == WriteResult::kBusy) {
            if (!box.lockTakenSince) box.lockTakenSince = now;
        } else {
            box.lockTakenSince.reset();
            if (now - box.lastNudge >= kNudgeEvery) {
                box.lastNudge = now;
                link->Wake();
            }
        }
        box.nextAttempt = now + box.pause;
        const bool reading = now - box.lastDelivery < kReading;
        box.pause = std::min<Clock::duration>(
            box.pause * 2,
            reading ? std::chrono::duration_cast<Clock::duration>(kLongestPauseWhileReading)
                    : std::chrono::duration_cast<Clock::duration>(kLongestPause));
        Done(id);
        return Attempt::kWaiting;
    }
    Done(id);
    return Attempt::kDelivered;
}

void DeliveryService::DropAll(Outboxes::iterator it, const char* reason) {
    Outbox& box = it->second;
    if (!box.queue.empty()) {
        WriteLog("platform::Deliver %s ,%zu msgs to %s are dropped\n", reason, box.queue.size(),
                 box.receiver.id);
    }
    totalBytes -= box.bytes;
    outboxes.erase(it);
}

void DeliveryService::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    std::vector<std::string> due;
    Clock::time_point nextSweep = Clock::now() + kSweepEvery;
    while (!stopping) {
        bool anyEnded = false;
        {
            std::lock_guard<std::mutex> endedLock(endedMutex);
            anyEnded = !ended.empty();
        }
        if (anyEnded || Clock::now() >= nextSweep) {
            Sweep();
            nextSweep = Clock::now() + kSweepEvery;
        }
        const Clock::time_point now = Clock::now();
        due.clear();
        for (const auto& [id, box] : outboxes) {
            if (box.nextAttempt <= now) due.push_back(id);
        }
        for (const std::string& id : due) {
            auto it = outboxes.find(id);
            if (it == outboxes.end()) continue;
            const Attempt attempt = AttemptFront(it->second, Clock::now());
            if (attempt == Attempt::kGone) {
                DropAll(it, "its mailbox is gone");
            } else if (it->second.queue.empty()) {
                outboxes.erase(it);
            }
            // Posters get their turn between two receivers.
            lock.unlock();
            lock.lock();
            if (stopping) return;
        }
        Clock::time_point earliest = links.empty() ? Clock::time_point::max() : nextSweep;
        for (const auto& entry : outboxes) earliest = std::min(earliest, entry.second.nextAttempt);
        if (earliest == Clock::time_point::max()) {
            changed.wait(lock);
        } else {
            changed.wait_until(lock, earliest);
        }
    }
}

}  // namespace processCom

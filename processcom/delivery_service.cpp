#include "processcom/delivery_service.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/event.h"
#include "platform/process.h"
#include "platform/processor.h"
#include "platform/wait.h"
#include "processcom/handle_cache.h"
#include "processcom/log_writer.h"
#include "processcom/milliseconds_until.h"
#include "processcom/process_cross_base.h"
#include "processcom/test_point.h"

namespace processCom {

namespace {

// Hard bounds of what waits: for one receiver, and for all together. The gates
// (gate.h) keep queues far below them; only senders that do not look at the gates (peers
// built without this library, or more sending threads at once than the gates
// leave room for) reach them, and then their messages wait before they are taken
// (Post says kFull). A receiver that has stopped reading holds no more than this,
// and all of them together no more than a router beside a desktop suite may
// spend. The comment of RouterMsg in processCom.h states these bounds.
constexpr size_t kQueuedMessagesPerReceiver = 65536;
constexpr size_t kQueuedBytesPerReceiver = 16u << 20;
constexpr size_t kQueuedBytesInAll = 64u << 20;
// A receiver with messages waiting that has taken none of them for this long is
// stuck: what waits for it is dropped, with a log line that counts it. Longer
// than a lock left taken by a participant that died inside it holds the mailbox
// (kLockTakeoverMs, cache_block.h), and than a participant's callback may take
// over one message on a busy machine.
constexpr auto kStuckAfter = std::chrono::milliseconds(kLockTakeoverMs + 3000);

// Pauses between looks at a mailbox that is still full and whose receiver does
// not ring: a receiver that keeps pace empties it within tens of microseconds,
// so the looks start close together and double while it stays full, up to a
// pace that costs a receiver which has stopped reading ten looks a second.
constexpr auto kFirstPause = std::chrono::microseconds(50);
constexpr auto kLongestPause = std::chrono::milliseconds(100);
// A receiver that took a message this recently is reading: its mailbox is
// looked at again within the shorter pause, so that it is not kept waiting
// when a busy machine wakes it late.
constexpr auto kReading = std::chrono::milliseconds(100);
constexpr auto kLongestPauseWhileReading = std::chrono::milliseconds(1);
// While messages go out, the delivery thread looks again at once for this long
// after the last one went, instead of sleeping: a receiver that is awake empties
// its mailbox within microseconds, sooner than a sleep and a wake-up take.
constexpr auto kKeepLooking = std::chrono::microseconds(50);
// Links whose mailboxes have lost their readers are looked for this often, so
// that the objects of a participant that stopped or died do not outlive it by
// more (one starting again under the same id must be able to create them).
// Held messages and stuck receivers are looked at as often.
constexpr auto kSweepEvery = std::chrono::milliseconds(500);
// A receiver whose mailbox stays full is woken again this often: a participant
// that waits for its wake-up without a limit and lost one reads again.
constexpr auto kNudgeEvery = std::chrono::milliseconds(1000);

size_t MessageSize(const ProcessComMsgHeader& header) {
    return static_cast<size_t>(kMsgHeaderSize) + header.dataLen;
}

}  // namespace

DeliveryService::Outbox::Outbox(const IdentificationItem& receiver, Clock::time_point now)
    : receiver(receiver),
      nextAttempt(now),
      pause(std::chrono::duration_cast<Clock::duration>(kFirstPause)),
      lastNudge(now),
      lastDelivery(now) {}

DeliveryService::DeliveryService() : wake(platform::CreateEvent(nullptr, false, false)) {
    StartThread();
}

bool DeliveryService::StartThread() {
    if (thread.joinable()) return true;
    try {
        thread = std::thread([this] { Run(); });
        return true;
    } catch (const std::system_error& refused) {
        WriteLog("platform::Deliver cannt start the delivery thread ,%s\n", refused.what());
        return false;
    }
}

DeliveryService::~DeliveryService() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    Wake();
    roomMade.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point now = Clock::now();
    for (auto it = outboxes.begin(); it != outboxes.end();) {
        auto next = std::next(it);
        const Attempt attempt = AttemptFront(it->second, now);
        if (it->second.queue.messages.empty()) {
            outboxes.erase(it);
        } else {
            Drop(it, attempt == Attempt::kGone ? "its mailbox is gone" : "the router stops");
        }
        it = next;
    }
    for (auto& [id, box] : held) {
        WriteLog("platform::Deliver the router stops ,%zu msgs held for %s are dropped\n",
                 box.queue.messages.size(), id.c_str());
    }
    held.clear();
    // The watches go while what their callbacks touch is still there.
    links.clear();
}

bool DeliveryService::Attach(RouterState* page, platform::Handle bell) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!StartThread()) return false;
        gates.Attach(page);
        doorbell = bell;
        for (const auto& [id, box] : outboxes) UpdateGate(id);
        for (const auto& [id, box] : held) UpdateGate(id);
    }
    Wake();
    return true;
}

void DeliveryService::OnReceiverEnded(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(endedMutex);
    receiverEnded = std::move(callback);
}

void DeliveryService::Wake() {
    if (wake) platform::SetEvent(wake.get());
}

size_t DeliveryService::MessagesFor(const std::string& id) const {
    size_t count = 0;
    if (auto it = outboxes.find(id); it != outboxes.end())
        count += it->second.queue.messages.size();
    if (auto it = held.find(id); it != held.end()) count += it->second.queue.messages.size();
    return count;
}

size_t DeliveryService::BytesFor(const std::string& id) const {
    size_t bytes = 0;
    if (auto it = outboxes.find(id); it != outboxes.end()) bytes += it->second.queue.bytes;
    if (auto it = held.find(id); it != held.end()) bytes += it->second.queue.bytes;
    return bytes;
}

bool DeliveryService::HasRoom(const std::string& id, size_t size) const {
    return MessagesFor(id) < kQueuedMessagesPerReceiver &&
           BytesFor(id) + size <= kQueuedBytesPerReceiver && totalBytes + size <= kQueuedBytesInAll;
}

Gates::Load DeliveryService::LoadOf(const std::string& id) const {
    return Gates::Load{MessagesFor(id), BytesFor(id)};
}

void DeliveryService::UpdateGate(const std::string& id) {
    gates.Update(id, LoadOf(id), totalBytes);
}

void DeliveryService::UpdateGates(bool force) {
    gates.Shrunk([this](const std::string& id) { return LoadOf(id); }, totalBytes, force);
}

void DeliveryService::Push(const std::string& id, Queue& queue, const ProcessComMsgHeader& header,
                           const char* payload) {
    const size_t size = MessageSize(header);
    Message message(size);
    std::memcpy(message.data(), &header, kMsgHeaderSize);
    if (header.dataLen > 0) std::memcpy(message.data() + kMsgHeaderSize, payload, header.dataLen);
    queue.messages.push_back(std::move(message));
    queue.bytes += size;
    totalBytes += size;
    UpdateGate(id);
}

void DeliveryService::Pop(const std::string& id, Queue& queue) {
    const size_t size = queue.messages.front().size();
    queue.messages.pop_front();
    queue.bytes -= size;
    totalBytes -= size;
    UpdateGate(id);
    UpdateGates(false);
}

DeliveryService::Result DeliveryService::Post(const IdentificationItem& receiver,
                                              const ProcessComMsgHeader& header,
                                              const char* payload, Kind kind) {
    // The header of a routed message is the sender's, as it came: its `from`
    // is printed no further than its field.
    const size_t size = MessageSize(header);
    const int len = static_cast<int>(header.dataLen);
    const std::string id = receiver.id;
    std::unique_lock<std::mutex> lock(mutex);
    auto it = outboxes.find(id);
    if (it == outboxes.end()) {
        // Nothing waits for this receiver: straight into its mailbox if it is
        // free right now.
        MailboxLink* link = OpenLink(receiver);
        if (link == nullptr) return Result::kGone;
        if (!ProcessCrossBase::Fits(link->Block(), static_cast<int64_t>(size))) {
            ReleaseLink(id);
            return Result::kGone;
        }
        switch (link->Block().TryWriteCache(reinterpret_cast<const char*>(&header), kMsgHeaderSize,
                                            payload, len, false)) {
            case WriteResult::kWritten:
                Delivered(receiver, *link);
                ReleaseLink(id);
                return Result::kAccepted;
            case WriteResult::kClosed:
                WriteLog("ProcessCrossBase::SendData to %s  error\n", receiver.id);
                ReleaseLink(id);
                return Result::kGone;
            case WriteResult::kFull:
            case WriteResult::kBusy:
                break;
        }
        ReleaseLink(id);
        // Without the delivery thread nothing queued would go out.
        if (!thread.joinable() || (kind == Kind::kMessage && !HasRoom(id, size))) {
            return Result::kFull;
        }
        it = outboxes.try_emplace(id, receiver, Clock::now()).first;
    } else {
        // The latest identity under this id is the one to write to.
        it->second.receiver = receiver;
        if (kind == Kind::kMessage && !HasRoom(id, size)) return Result::kFull;
    }
    Outbox& box = it->second;
    Push(id, box.queue, header, payload);
    // A receiver whose looks have slowed down while it took nothing may be
    // reading again (one that started again under its id, say): a new message
    // is looked at soon rather than at the end of the longest pause.
    bool wake = box.queue.messages.size() == 1;
    const Clock::time_point now = Clock::now();
    if (box.nextAttempt > now + kFirstPause) {
        box.pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
        box.nextAttempt = now;
        wake = true;
    }
    lock.unlock();
    if (wake) Wake();
    return Result::kAccepted;
}

bool DeliveryService::WaitForRoom(const std::string& id, size_t size, uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return roomMade.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        return stopping || HasRoom(id, size);
    }) && !stopping;
}

DeliveryService::Result DeliveryService::Hold(const std::string& id,
                                              const ProcessComMsgHeader& header,
                                              const char* payload, Clock::duration holdFor) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!thread.joinable() || !HasRoom(id, MessageSize(header))) return Result::kFull;
    auto [it, added] = held.try_emplace(id);
    if (added) it->second.until = Clock::now() + holdFor;
    Push(id, it->second.queue, header, payload);
    lock.unlock();
    // A new deadline: the delivery thread may be asleep without one, or until
    // a later one.
    if (added) Wake();
    return Result::kAccepted;
}

void DeliveryService::Release(const IdentificationItem& receiver) {
    const std::string id = receiver.id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = held.find(id);
        if (it == held.end()) return;
        Queue kept = std::move(it->second.queue);
        held.erase(it);
        Outbox& box = outboxes.try_emplace(id, receiver, Clock::now()).first->second;
        box.receiver = receiver;
        box.queue.bytes += kept.bytes;
        for (Message& message : kept.messages) box.queue.messages.push_back(std::move(message));
        UpdateGate(id);
    }
    Wake();
}

void DeliveryService::Drop(const IdentificationItem& receiver) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = outboxes.find(receiver.id);
        if (it != outboxes.end()) Drop(it, "it has left");
        links.erase(receiver.id);
    }
    roomMade.notify_all();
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

MailboxLink* DeliveryService::OpenLink(const IdentificationItem& receiver) {
    const bool first = links.empty();
    Kept& kept = links[receiver.id];
    // Left open by ReleaseLink(box) while messages wait for a receiver without a
    // reader mutex: nothing to look at before using it again.
    if (kept.watch && kept.link.Holds(receiver) && !kept.link.Block().GetReader()) {
        return &kept.link;
    }
    const bool wasOpen = kept.link.IsOpen();
    if (!kept.link.Open(receiver)) {
        links.erase(receiver.id);
        // Its mailbox is gone: the participant has left, and the table should
        // hear of it now rather than at the next liveness pass.
        ReceiverGone(receiver.id);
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
    if (first) Wake();
    return &kept.link;
}

void DeliveryService::ReleaseLink(const std::string& id) {
    auto it = links.find(id);
    if (it != links.end()) ReleaseLink(it);
}

void DeliveryService::ReleaseLink(const Outbox& box) {
    const std::string id = box.receiver.id;
    auto it = links.find(id);
    if (it == links.end()) return;
    // A receiver built without this library holds no reader mutex, so its link
    // goes after each use, and the next look at its mailbox opens it anew: a
    // handful of system calls, which for many such receivers with messages
    // waiting is all the delivery thread would do. While its messages wait and
    // its process is watched, the link stays; ReleaseLinks (within kSweepEvery)
    // and the end of its process let go of it as of any other.
    if (!box.queue.messages.empty() && it->second.watch) return;
    ReleaseLink(it);
}

void DeliveryService::ReleaseLink(Links::iterator it) {
    Kept& kept = it->second;
    // Kept only while the end of its receiver's process will be told: a
    // receiver that died would otherwise hold up one starting again under its
    // id for a sweep period. An identity whose process is not there (the table
    // keeps the first of two registrations under one id) is reached anew for
    // each message.
    if (kept.watch) {
        kept.link.Release();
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
    // Without `mutex`, which the giver-back of a watch may hold.
    Wake();
    ReceiverGone(id);
}

void DeliveryService::ReceiverGone(const std::string& id) {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> lock(endedMutex);
        callback = receiverEnded;
    }
    if (callback) callback(id);
}

void DeliveryService::Delivered(const IdentificationItem& receiver, MailboxLink& link) {
    WriteLog("ProcessCrossBase::SendData to %s  success\n", receiver.id);
    link.Wake();
}

void DeliveryService::CloseLinksTo(const std::string& lockName) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = links.begin(); it != links.end();) {
        auto next = std::next(it);
        if (lockName == it->second.link.Block().GetLockName()) links.erase(it);
        it = next;
    }
}

void DeliveryService::ReleaseLinks() {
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
        ReleaseLink(it);
        it = next;
    }
}

void DeliveryService::Expire(Clock::time_point now) {
    bool dropped = false;
    for (auto it = held.begin(); it != held.end();) {
        auto next = std::next(it);
        if (now >= it->second.until) {
            Queue& queue = it->second.queue;
            WriteLog(
                "platform::Deliver %s did not register in time ,%zu msgs held for it are "
                "dropped\n",
                it->first.c_str(), queue.messages.size());
            totalBytes -= queue.bytes;
            const std::string id = it->first;
            held.erase(it);
            UpdateGate(id);
            dropped = true;
        }
        it = next;
    }
    for (auto it = outboxes.begin(); it != outboxes.end();) {
        auto next = std::next(it);
        if (!it->second.queue.messages.empty() && now - it->second.lastDelivery >= kStuckAfter) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                now - it->second.lastDelivery);
            WriteLog(
                "platform::Deliver %s has taken nothing for %lld ms ,%zu msgs to it are "
                "dropped\n",
                it->first.c_str(), static_cast<long long>(waited.count()),
                it->second.queue.messages.size());
            Drop(it, nullptr);
            dropped = true;
        }
        it = next;
    }
    if (dropped) {
        UpdateGates(true);
        roomMade.notify_all();
    }
}

DeliveryService::Clock::time_point DeliveryService::HeldUntil() const {
    Clock::time_point until = Clock::time_point::max();
    for (const auto& [id, kept] : held) until = std::min(until, kept.until);
    return until;
}

bool DeliveryService::MayHaveTaken(const Outbox& box, Clock::time_point now) {
    // Receivers that have taken nothing for a while are looked at in their
    // pauses: whoever rang, it was not one of them taking a message of ours.
    if (!box.lookedFull || now - box.lastDelivery >= kReading) return false;
    auto it = links.find(box.receiver.id);
    if (it != links.end() && it->second.link.Holds(box.receiver)) {
        return !it->second.link.Block().HasMessage();
    }
    return true;
}

uint64_t DeliveryService::Attempts(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = outboxes.find(id);
    return it == outboxes.end() ? 0 : it->second.attempts;
}

size_t DeliveryService::Waiting(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    return MessagesFor(id);
}

DeliveryService::Attempt DeliveryService::AttemptFront(Outbox& box, Clock::time_point now) {
    ++box.attempts;
    MailboxLink* link = OpenLink(box.receiver);
    if (link == nullptr) return Attempt::kGone;
    const std::string id = box.receiver.id;
    // The receiver came back with a smaller mailbox than messages were posted
    // for: those at the front that no longer fit go, counted in one line.
    const int64_t mailbox = link->Block().GetSize();
    size_t tooLarge = 0;
    while (!box.queue.messages.empty() &&
           static_cast<int64_t>(box.queue.messages.front().size()) > mailbox) {
        Pop(id, box.queue);
        ++tooLarge;
    }
    if (tooLarge > 0) {
        WriteLog(
            "platform::Deliver %s came back with a mailbox of %lld bytes ,%zu msgs to it that "
            "no longer fit are dropped\n",
            id.c_str(), static_cast<long long>(mailbox), tooLarge);
        roomMade.notify_all();
    }
    while (!box.queue.messages.empty()) {
        const Message& front = box.queue.messages.front();
        const bool takeOver = box.lockTakenSince && now - *box.lockTakenSince >=
                                                        std::chrono::milliseconds(kLockTakeoverMs);
        const WriteResult result =
            link->Block().TryWriteCache(front.data(), kMsgHeaderSize, front.data() + kMsgHeaderSize,
                                        static_cast<int>(front.size()) - kMsgHeaderSize, takeOver);
        box.lookedFull = result == WriteResult::kFull || result == WriteResult::kBusy;
        if (result == WriteResult::kWritten) {
            Pop(id, box.queue);
            roomMade.notify_all();
            Delivered(box.receiver, *link);
            ReleaseLink(box);
            box.lastDelivery = now;
            box.lockTakenSince.reset();
            box.pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
            box.nextAttempt = now + box.pause;
            return Attempt::kDelivered;
        }
        if (result == WriteResult::kClosed) {
            ReleaseLink(id);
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
        ReleaseLink(box);
        return Attempt::kWaiting;
    }
    ReleaseLink(id);
    return Attempt::kDelivered;
}

void DeliveryService::Drop(Outboxes::iterator it, const char* reason) {
    Outbox& box = it->second;
    if (reason != nullptr && !box.queue.messages.empty()) {
        WriteLog("platform::Deliver %s ,%zu msgs to %s are dropped\n", reason,
                 box.queue.messages.size(), box.receiver.id);
    }
    totalBytes -= box.queue.bytes;
    const std::string id = it->first;
    outboxes.erase(it);
    UpdateGate(id);
    UpdateGates(true);
    roomMade.notify_all();
}

void DeliveryService::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    std::vector<std::string> due;
    Clock::time_point nextSweep = Clock::now() + kSweepEvery;
    Clock::time_point lastProgress{};
    // Set when a participant rang: every waiting mailbox is looked at now,
    // whatever pause its last look planned.
    bool rung = false;
    while (!stopping) {
        bool anyEnded = false;
        {
            std::lock_guard<std::mutex> endedLock(endedMutex);
            anyEnded = !ended.empty();
        }
        Clock::time_point now = Clock::now();
        if (anyEnded || now >= nextSweep) {
            ReleaseLinks();
            Expire(now);
            nextSweep = Clock::now() + kSweepEvery;
        } else if (now >= HeldUntil()) {
            Expire(now);
        }
        now = Clock::now();
        due.clear();
        // A ring makes due only the mailboxes whose receivers may have rung;
        // the others keep their pauses, so what a ring costs does not grow
        // with the number of receivers that have messages waiting.
        for (const auto& [id, box] : outboxes) {
            if (box.nextAttempt <= now || (rung && MayHaveTaken(box, now))) due.push_back(id);
        }
        rung = false;
        bool progress = false;
        for (const std::string& id : due) {
            auto it = outboxes.find(id);
            if (it == outboxes.end()) continue;
            const Attempt attempt = AttemptFront(it->second, Clock::now());
            if (attempt == Attempt::kGone) {
                Drop(it, "its mailbox is gone");
            } else {
                if (attempt == Attempt::kDelivered) progress = true;
                if (it->second.queue.messages.empty()) outboxes.erase(it);
            }
        }
        // Posters get their turn between two rounds.
        const bool anyWaiting = !outboxes.empty();
        lock.unlock();
        now = Clock::now();
        if (progress) lastProgress = now;
        if (anyWaiting && now - lastProgress < kKeepLooking) {
            // The mailboxes just written to are about to be emptied. Paused,
            // not yielded (see LookForMessage in router_server.cpp).
            platform::YieldProcessor();
            lock.lock();
            rung = true;
            continue;
        }
        lock.lock();
        if (stopping) break;
        Clock::time_point earliest = links.empty() && held.empty() && outboxes.empty()
                                         ? Clock::time_point::max()
                                         : nextSweep;
        for (const auto& entry : outboxes) earliest = std::min(earliest, entry.second.nextAttempt);
        // What is held goes when its time is up, not at the sweep after.
        earliest = std::min(earliest, HeldUntil());
        // The doorbell matters only while something waits to go out: rung
        // otherwise, it would wake this thread for every message a participant
        // takes.
        const platform::Handle handles[2] = {wake.get(), doorbell};
        const uint32_t count = doorbell && !outboxes.empty() ? 2 : 1;
        uint32_t milliseconds = platform::kInfinite;
        if (earliest != Clock::time_point::max()) {
            milliseconds = MillisecondsUntil(earliest);
        }
        lock.unlock();
        if (milliseconds == platform::kInfinite) ReachTestPoint("delivery.sleep-without-limit");
        const uint32_t woken = milliseconds == 0 ? platform::kWaitTimeout
                                                 : platform::WaitForMultipleObjects(
                                                       count, handles, false, milliseconds);
        lock.lock();
        rung = woken == platform::kWaitObject0 + 1;
        if (rung) ReachTestPoint("delivery.rung");
    }
}

}  // namespace processCom

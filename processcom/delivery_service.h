// The router's way to its participants. Everything the router sends to one of
// them (routed messages, list replies, arrival and departure announcements, and
// what the router's own application sends) goes through here, so that nothing
// the router does waits for a participant that is slow to empty its mailbox.
//
// Each receiver has a queue. A message to a receiver with nothing waiting goes
// straight into its mailbox when the mailbox is empty and its lock free at that
// moment; otherwise it joins the back of the receiver's queue, and the delivery
// thread writes the queue out in order as the mailbox empties. Receivers of
// ours ring the router's doorbell when they have taken a message, so the next
// one follows at once. A ring does not say whose it is: it makes due the
// mailboxes of receivers that are reading and were full at the last look, not
// those of receivers that have stopped. While the queue keeps moving the
// thread looks again at once, and only a receiver that falls behind is looked
// at in growing pauses (participants without this library ring nothing and
// are looked at so).
//
// Nothing a sender of ours hands over is dropped for want of room: the
// delivery tells each receiver's gate (gate.h) how much waits for it, and a
// closed gate makes senders of ours wait before they route more to it (their
// calls are slowed, and past their own bound return false). A message that
// still finds the queue at its hard bound (senders that do not look at the
// gates) is not taken: Post says kFull. The router's receive thread then drops
// it with a line that names the receiver and counts it, for it never waits for
// a receiver; the router's application threads wait for room within their
// patience and tell their caller when there is none. Announcements pass the
// bounds (see Kind). Otherwise messages are dropped, each drop with a log line
// that names the receiver and counts them, only when their receiver is gone or
// has left, when it has taken nothing for kStuckAfter while messages waited for
// it (stuck: then it holds up nobody for longer), when it came back with a
// mailbox too small for them, or when a participant that was not registered
// yet does not register within the time its messages are held for (Hold).
//
// Receivers' mailboxes are reached through links kept open from one message to
// the next (mailbox_link.h), so a gone participant's objects must not be kept in
// existence by them: a link is kept only while its receiver's process is
// watched, goes as soon as that process ends (the platform's wait thread says
// so), and otherwise when its mailbox has lost its reader, at the link's next
// use or when every link is released, every kSweepEvery.
//
// Threads: Post and Hold are called by the router's receive and monitor threads
// and by the application's threads, also with the owner's tableMutex held;
// nothing here takes that mutex. WaitForRoom waits, so it is called without
// it. The delivery thread lives from construction to destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "processcom/cache_block.h"
#include "processcom/gate.h"
#include "processcom/link_keeper.h"
#include "processcom/mailbox_link.h"
#include "processcom/processCom.h"
#include "processcom/process_watch.h"
#include "processcom/records.h"
#include "processcom/router_state.h"

namespace processCom {

class DeliveryService {
  public:
    using Clock = std::chrono::steady_clock;

    // What a message is to its queue's bounds. An application's message counts
    // against them and is refused at the hard bound. An announcement (of a
    // participant's arrival or leave, and the reply to a list request) is not:
    // a receiver that missed one would keep a table that no longer matches the
    // router's, for as long as it runs. Announcements are a few hundred bytes
    // each and come only with arrivals, leaves and the receiver's own list
    // requests; a receiver that takes nothing for kStuckAfter loses them with
    // the rest of its queue, with the line that counts them.
    enum class Kind { kMessage, kAnnouncement };

    enum class Result {
        kAccepted,  // written, or queued to be written in order
        kGone,      // the receiver's mailbox is gone or too small (logged)
        kFull,      // the receiver's queue is at its bound: nothing was taken
    };

    DeliveryService();
    // Makes a last attempt for every receiver, then reports what is still
    // queued as lost.
    ~DeliveryService();
    DeliveryService(const DeliveryService&) = delete;
    DeliveryService& operator=(const DeliveryService&) = delete;

    // The router's page, whose gates this delivery opens and closes (null: no
    // page), and the doorbell its participants ring when they have taken a
    // message (null: none). False when the delivery thread is not running (the
    // system refused it): nothing queued would ever go out.
    bool Attach(RouterState* page, platform::Handle doorbell);
    // One message (its header and the header's dataLen payload bytes) for
    // `receiver`: written at once, or queued behind what already waits for it.
    Result Post(const IdentificationItem& receiver, const ProcessComMsgHeader& header,
                const char* payload, Kind kind = Kind::kMessage);
    // Waits up to `milliseconds` for room for one more message of `size` bytes
    // to `id` (after a Post that said kFull); true when there is room.
    bool WaitForRoom(const std::string& id, size_t size, uint32_t milliseconds);
    // A message for `id`, who is not registered (yet): it is held until
    // Release(id) comes, and dropped (logged, counted) if that does not come
    // within `holdFor` of the first message held for it.
    Result Hold(const std::string& id, const ProcessComMsgHeader& header, const char* payload,
                Clock::duration holdFor);
    // `receiver` has registered: what is held for it follows what waits for it.
    void Release(const IdentificationItem& receiver);
    // The receiver has left: what waits for it is dropped (logged), and the
    // link to its mailbox closed.
    void Drop(const IdentificationItem& receiver);
    // Whether a kept link shows the receiver's mailbox served by its reader. A
    // link that does not is closed, so that what is left of the receiver can be
    // judged by name.
    bool Served(const IdentificationItem& receiver);
    // Told (promptly, on the platform's wait thread or a poster's) when the
    // process of a receiver whose link is kept has ended, or a receiver's
    // mailbox is found gone.
    void OnReceiverEnded(std::function<void(const std::string& id)> ended);

    // Messages waiting (or held) for `id`, for inspection.
    size_t Waiting(const std::string& id);
    // Looks at `id`'s mailbox since messages last began to wait for it, for
    // inspection.
    uint64_t Attempts(const std::string& id);

  private:
    using Message = std::vector<char>;  // a whole message, header first

    struct Queue {
        std::deque<Message> messages;
        size_t bytes = 0;
    };
    struct Outbox {
        // Something first waits for `receiver` at `now`: looked at at once.
        Outbox(const IdentificationItem& receiver, Clock::time_point now);

        IdentificationItem receiver{};
        Queue queue;
        Clock::time_point nextAttempt;
        Clock::duration pause{};
        // Since when every attempt has found the receiver's lock taken.
        std::optional<Clock::time_point> lockTakenSince;
        Clock::time_point lastNudge;
        // When a message last went into its mailbox (or, before any did, when
        // something first waited): the measure of a stuck receiver.
        Clock::time_point lastDelivery;
        // Looks at its mailbox (Attempts).
        uint64_t attempts = 0;
        // The last look found the mailbox full (or somebody inside its lock):
        // a ring of the doorbell may be its receiver's.
        bool lookedFull = false;
    };
    struct Held {
        Queue queue;
        Clock::time_point until;
    };
    struct Kept {
        MailboxLink link;
        std::unique_ptr<ProcessWatch> watch;
    };
    using Outboxes = std::map<std::string, Outbox>;
    using Links = std::map<std::string, Kept>;

    enum class Attempt { kDelivered, kWaiting, kGone };

    // Whether a ring of the doorbell may have come from `box`'s receiver: it
    // is reading, and its mailbox was full at the last look and, where a kept
    // link shows it at a glance, is not any more. The caller holds `mutex`.
    bool MayHaveTaken(const Outbox& box, Clock::time_point now);
    // Writes the oldest waiting message if the mailbox takes it now, and plans
    // the next attempt. The caller holds `mutex`.
    Attempt AttemptFront(Outbox& box, Clock::time_point now);
    // Drops everything queued for the outbox at `it` and removes it, with a
    // line that counts it and gives `reason` (null: the caller has written its
    // own line). The caller holds `mutex`.
    void Drop(Outboxes::iterator it, const char* reason);
    void Push(const std::string& id, Queue& queue, const ProcessComMsgHeader& header,
              const char* payload);
    void Pop(const std::string& id, Queue& queue);
    // Whether one more message of `size` bytes for `id` is within the bounds.
    bool HasRoom(const std::string& id, size_t size) const;
    // What waits for `id`, as its gate measures it.
    Gates::Load LoadOf(const std::string& id) const;
    // Tells the gate of `id` that its queue changed.
    void UpdateGate(const std::string& id);
    // Tells the closed gates that all queues together shrank (`force`: look
    // at each whatever the total).
    void UpdateGates(bool force);
    size_t MessagesFor(const std::string& id) const;
    size_t BytesFor(const std::string& id) const;
    // Links have three verbs: Open (reach the mailbox, opening it if need be),
    // Release (end a use: the link stays open only while it may be kept) and
    // Close. Queues have one: Drop. The caller holds `mutex`.
    //
    // The link to `receiver`, opened if need be; null, logged, when its mailbox
    // cannot be opened.
    MailboxLink* OpenLink(const IdentificationItem& receiver);
    // Ends a use of the link to `id`: it closes unless its mailbox is served
    // and its receiver's process watched.
    void ReleaseLink(const std::string& id);
    // The same at the end of a look at `box`: while messages wait for a
    // receiver whose process is watched, its link stays for the next look.
    void ReleaseLink(const Outbox& box);
    void ReleaseLink(Links::iterator it);
    // Releases every link; those of receivers whose processes have ended close
    // without a look.
    void ReleaseLinks();
    // A reader of this process has stopped serving the mailbox of `lockName`:
    // the links to it close.
    void CloseLinksTo(const std::string& lockName);
    // A message went into the receiver's mailbox: its line and the wake-up.
    static void Delivered(const IdentificationItem& receiver, MailboxLink& link);
    // Drops what was held for participants that did not register in time, and
    // the queues of receivers that are stuck.
    void Expire(Clock::time_point now);
    // The earliest time up of what is held; max when nothing is.
    Clock::time_point HeldUntil() const;
    // The process of receiver `id` has ended (the platform's wait thread says so).
    void ReceiverEnded(const std::string& id);
    // Tells the owner that receiver `id` has gone (its process ended, or its
    // mailbox could not be opened). Takes no lock but `endedMutex`, briefly.
    void ReceiverGone(const std::string& id);
    // Wakes the delivery thread.
    void Wake();
    // Starts the delivery thread unless it runs; false (logged) when the
    // system refuses it. The caller holds `mutex`, or nobody else can run yet.
    bool StartThread();
    void Run();

    std::mutex mutex;
    // Told when room is made (a queue moved or was dropped).
    std::condition_variable roomMade;
    Outboxes outboxes;
    std::map<std::string, Held> held;
    Links links;
    Gates gates;
    size_t totalBytes = 0;
    bool stopping = false;
    // Wakes the delivery thread from within this process; the doorbell (not
    // owned) from participants that have taken a message.
    platform::UniqueHandle wake;
    platform::Handle doorbell = platform::kNullHandle;
    // Receivers whose processes have ended, told by the platform's wait thread.
    // Guarded by a mutex of its own, never held while waiting for anything, so
    // that a watch can be given back (waiting for its callback) under `mutex`.
    std::mutex endedMutex;
    std::vector<std::string> ended;
    std::function<void(const std::string&)> receiverEnded;
    std::thread thread;
    // Last: in place only while everything above is.
    LinkKeeper keeper{[this](const std::string& lockName) { CloseLinksTo(lockName); }};
};

}  // namespace processCom

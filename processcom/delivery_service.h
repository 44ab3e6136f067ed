// The router's way to its participants. Everything the router sends to one of
// them (routed messages, list replies, arrival and departure announcements, and
// what the router's own application sends) goes through here, so that nothing
// the router does waits for a participant that is slow to empty its mailbox.
//
// Each receiver has a bounded queue. A message to a receiver with nothing
// waiting goes straight into its mailbox when the mailbox is empty and its lock
// free at that moment; otherwise it joins the back of the receiver's queue, and
// a delivery thread writes the queue out in order as the mailbox empties
// (looking at it often while the receiver keeps pace, ever less often while it
// does not). A message is dropped only when its receiver's queue (or all queues
// together) is full, or when the receiver is gone, and every drop has a log
// line.
//
// Receivers' mailboxes are reached through links kept open from one message to
// the next (mailbox_link.h), so a gone participant's objects must not be kept in
// existence by them: a link is kept only while its receiver's process is
// watched, goes as soon as that process ends (the platform's wait thread says
// so), and otherwise when its mailbox has lost its reader, at the link's next
// use or by a sweep every kSweepEvery.
//
// Threads: Post is called by the router's receive and monitor threads and by
// the application's threads, also with the owner's tableMutex held; nothing here
// takes that mutex. The delivery thread lives from construction to destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "processcom/cache_block.h"
#include "processcom/link_keeper.h"
#include "processcom/mailbox_link.h"
#include "processcom/process_watch.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace processCom {

class DeliveryService {
  public:
    DeliveryService();
    // Makes a last attempt for every receiver, then reports what is still
    // queued as lost.
    ~DeliveryService();
    DeliveryService(const DeliveryService&) = delete;
    DeliveryService& operator=(const DeliveryService&) = delete;

    // One message (its header and the header's dataLen payload bytes) for
    // `receiver`: written at once, or queued behind what already waits for it.
    // False when it is dropped (logged): the receiver's mailbox is gone or too
    // small for it, or the queues are full.
    bool Post(const IdentificationItem& receiver, const ProcessComMsgHeader& header,
              const char* payload);
    // The receiver has left: what waits for it is dropped (logged), and what this
    // process kept of its mailbox is closed.
    void Forget(const IdentificationItem& receiver);
    // Whether a kept link shows the receiver's mailbox served by its reader. A
    // link that does not is closed, so that what is left of the receiver can be
    // judged by name.
    bool Served(const IdentificationItem& receiver);

    // Messages waiting for `id`, for inspection.
    size_t Waiting(const std::string& id);

  private:
    using Clock = std::chrono::steady_clock;

    struct Outbox {
        IdentificationItem receiver{};
        std::deque<std::vector<char>> queue;  // whole messages, header first
        size_t bytes = 0;
        Clock::time_point nextAttempt;
        Clock::duration pause{};
        // Since when every attempt has found the receiver's lock taken.
        std::optional<Clock::time_point> lockTakenSince;
        Clock::time_point lastNudge;
        Clock::time_point lastDelivery;
    };
    using Outboxes = std::map<std::string, Outbox>;

    struct Kept {
        MailboxLink link;
        std::unique_ptr<ProcessWatch> watch;
    };
    using Links = std::map<std::string, Kept>;

    enum class Attempt { kDelivered, kWaiting, kGone };

    // Writes the oldest waiting message if the mailbox takes it now, and plans
    // the next attempt. The caller holds `mutex`.
    Attempt AttemptFront(Outbox& box, Clock::time_point now);
    // Drops everything queued for the outbox at `it`, with `reason` logged, and
    // removes it. The caller holds `mutex`.
    void DropAll(Outboxes::iterator it, const char* reason);
    void Pop(Outbox& box);
    // The link to `receiver`, reached (opened if need be); null, logged, when
    // its mailbox cannot be opened. The caller holds `mutex`.
    MailboxLink* Reach(const IdentificationItem& receiver);
    // Ends a use of the link to `id`: it goes unless its mailbox is served and
    // its receiver's process watched.
    void Done(const std::string& id);
    void EndUse(Links::iterator it);
    // A message went into the receiver's mailbox: its line and the wake-up.
    static void Delivered(const IdentificationItem& receiver, MailboxLink& link);
    // Closes the links whose mailboxes have lost their readers, and those whose
    // receivers' processes have ended.
    void Sweep();
    // A reader of this process has stopped serving the mailbox of `lockName`.
    void LetGo(const std::string& lockName);
    // The process of receiver `id` has ended (the platform's wait thread says so).
    void ReceiverEnded(const std::string& id);
    void Run();

    std::mutex mutex;
    std::condition_variable changed;
    Outboxes outboxes;
    Links links;
    // Receivers whose processes have ended, told by the platform's wait thread.
    // Guarded by a mutex of its own, never held while waiting for anything, so
    // that a watch can be given back (waiting for its callback) under `mutex`.
    std::mutex endedMutex;
    std::vector<std::string> ended;
    size_t totalBytes = 0;
    bool stopping = false;
    std::thread thread;
    // Last: in place only while everything above is.
    LinkKeeper keeper{[this](const std::string& lockName) { LetGo(lockName); }};
};

}  // namespace processCom

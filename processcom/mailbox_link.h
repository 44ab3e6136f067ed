// A sender's way into one participant's mailbox, kept open from one message to
// the next: the mailbox itself (mapping, view, lock and reader mutex, see
// cache_block.h) and its owner's wake-up event. Opening them by name for
// every message costs a dozen system calls.
//
// Others judge a participant alive by whether its objects can be opened, and a
// handle kept here keeps them in existence. So a link is kept only while its
// mailbox is served: while somebody holds the reader mutex, which the owner's
// receive thread does for as long as it runs. A link whose mailbox has lost its
// reader (the owner stopped, or died) is closed at its next use, or by the
// sweeps of its keeper, and never keeps a gone participant's objects for longer
// than that. A mailbox without a reader mutex (its owner is a participant that
// does not make one) gets no kept link: it is opened for each message, as the
// every sender once did (the router's delivery keeps it only between looks at a
// mailbox that its messages wait for, see delivery_service.h).
//
// Threads: a MailboxLink is used by one thread at a time; SharedMailboxLink
// serialises the threads of a client that send to the router.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/handle.h"
#include "processcom/cache_block.h"
#include "processcom/link_keeper.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace processCom {

class MailboxLink {
  public:
    // A link to `item`'s mailbox, opened if it is not open or was opened for
    // another identity, and opened anew if its mailbox has lost its reader
    // (the owner may have started again under the same id). False, with the
    // sender's log line, when the mailbox cannot be opened.
    bool Open(const IdentificationItem& item);
    // Whether the link may be kept after the message at hand: its mailbox has a
    // reader. A link that may not is closed by Release.
    bool Served();
    // Whether the link is open on `item`'s mailbox and that is served.
    bool Serves(const IdentificationItem& item);
    // Ends a use: closes the link unless its mailbox is served (or, with
    // KeepWhileFull, still holds a message).
    void Release();
    // The link stays open on a mailbox that has lost its reader for as long as
    // the mailbox holds a message: what this process wrote there and nobody
    // has read yet stays for the owner that takes the mailbox over.
    void KeepWhileFull() { keepWhileFull = true; }
    // Whether the link was closed because its mailbox lost the reader it had
    // been seen to have (its owner stopped or died) since the last call.
    bool TakeReaderLost();
    // The same, without taking it.
    bool ReaderLost() const { return readerLost; }
    void Close();
    bool IsOpen() const;
    // Whether the link is open on `item`'s mailbox, whatever its reader.
    bool Holds(const IdentificationItem& item) const { return IsOpen() && SameIdentity(item); }

    CacheBlock& Block() { return block; }
    // Writes one message to `item` (the header and its dataLen payload bytes)
    // into the open mailbox, giving one that still holds a message until
    // `deadline` to empty, and wakes its owner; logs as ProcessCrossBase::SendData
    // does. The caller ends the use (Release).
    bool WriteWithin(const IdentificationItem& item, const ProcessComMsgHeader& header,
                     const char* payload, std::chrono::steady_clock::time_point deadline);
    // Wakes the owner, through the kept wake-up event or, when it could not be
    // kept, by name (NotifyClientByName, with its log line on failure).
    void Wake();

  private:
    bool SameIdentity(const IdentificationItem& item) const;

    IdentificationItem identity{};
    CacheBlock block;
    platform::UniqueHandle wakeUp;
    bool servedSeen = false;
    bool readerLost = false;
    bool keepWhileFull = false;
};

// The link of a client's senders to its router.
class SharedMailboxLink {
  public:
    // `lost` runs (on whichever thread finds it, under the link's lock) when
    // the link finds its mailbox has lost its reader.
    explicit SharedMailboxLink(std::function<void()> lost = {});

    // Writes one message to `item` (the header and its dataLen payload bytes),
    // giving a full mailbox up to `patienceMs` to empty, and wakes the receiver;
    // logs and reports as ProcessCrossBase::SendData does.
    bool Send(const IdentificationItem& item, const ProcessComMsgHeader& header,
              const char* payload, uint32_t patienceMs);
    // Opens the link to `item`'s mailbox, if it is served, without sending: from
    // then on the link watches for the loss of its reader.
    void Open(const IdentificationItem& item);
    // Whether the router holds as much as it takes for receiver `id` (its gate
    // is closed, router_state.h). False when the link is not open or its router
    // shows no gates.
    bool GateClosed(const std::string& id);
    // Closes the link if its mailbox has lost its reader. Never waits for a
    // sender that is inside: that one closes it itself.
    void CloseIfUnserved();
    // MailboxLink::TakeReaderLost; false while a sender is inside (it is asked
    // again later: what it finds is kept until taken).
    bool TakeReaderLost();
    void Close();

  private:
    // A reader of this process has stopped serving the mailbox of `lockName`.
    void CloseLinksTo(const std::string& lockName);
    // Ends a use of the link, and tells of a reader it found lost.
    void Release();
    // Looks for a served router mailbox until `deadline`, quietly.
    static bool WaitForRouter(std::chrono::steady_clock::time_point deadline);

    std::function<void()> lost;
    std::mutex mutex;
    MailboxLink link;
    // Last: in place only while everything above is.
    LinkKeeper keeper{[this](const std::string& lockName) { CloseLinksTo(lockName); }};
};

}  // namespace processCom

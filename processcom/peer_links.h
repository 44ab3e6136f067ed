// A client's ways into the mailboxes of the participants it writes to directly
// (SendData, BroadcastMsg), kept open from one message to the next, as the
// router keeps its own (mailbox_link.h): opening a mailbox and its wake-up
// event by name costs a dozen system calls, for every receiver of a broadcast.
//
// A link is kept only while its mailbox is served by a reader, so nothing of a
// participant that has gone is kept in existence by it for long: a link whose
// mailbox has lost its reader is closed at its next use or by Release, which the
// client's receive thread runs every second; the link to a participant that
// the router announces gone, or that leaves the table, is closed at once; all of
// them go with the client.
//
// Threads: any thread of the client may send; sends to different participants
// run side by side, sends to one participant one after another.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "processcom/link_keeper.h"
#include "processcom/mailbox_link.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace processCom {

class PeerLinks {
  public:
    using Clock = std::chrono::steady_clock;

    // Writes one message (the header and its dataLen payload bytes) into
    // `item`'s mailbox, giving a mailbox that still holds a message until
    // `deadline` to empty, and wakes the receiver; logs and reports as
    // ProcessCrossBase::SendData does.
    bool Send(const IdentificationItem& item, const ProcessComMsgHeader& header,
              const char* payload, Clock::time_point deadline);
    // Releases every link: those whose mailboxes have lost their readers close.
    void Release();
    // Closes the link to participant `id`.
    void Close(const std::string& id);
    void CloseAll();

  private:
    struct Slot {
        std::mutex mutex;
        MailboxLink link;
    };

    std::shared_ptr<Slot> SlotFor(const std::string& id);
    // Removes the slot of `id` if it is `slot` and its link is closed; the
    // caller holds the slot's mutex.
    void DropIfClosed(const std::string& id, const std::shared_ptr<Slot>& slot);
    // A reader of this process has stopped serving the mailbox of `lockName`.
    void CloseLinksTo(const std::string& lockName);

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Slot>> slots;
    // Last: in place only while everything above is.
    LinkKeeper keeper{[this](const std::string& lockName) { CloseLinksTo(lockName); }};
};

}  // namespace processCom

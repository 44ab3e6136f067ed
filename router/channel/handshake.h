// The read and write handshakes of the channel on one end, and the waits they
// are built from, with the outcomes that the reader and the senders of this
// process need beyond the routines' 1 and 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "router/channel/channel_end.h"

namespace semShareMemory {

struct Wake {
    enum Kind { kTarget, kStop, kTimeout, kFailed };
    Kind kind;
    size_t target;    // which of the targets, for kTarget
    uint32_t result;  // the wait's own result, for log lines
};

// Waits up to `milliseconds` for one of `targets` (none: only the stops), for
// the end's stop event and, when given, for `readerStop`. The stops win over the
// targets, and an earlier target over a later one, when several are signalled.
Wake WaitOnEnd(const ChannelEnd& end, std::initializer_list<platform::Handle> targets,
               platform::Handle readerStop, uint32_t milliseconds);

// Rings the peer reader's doorbell. A doorbell already rung stays rung once.
void RingPeer(const ChannelEnd& end);

// True when the buffer holds a text of ours that the peer has not taken yet.
bool OwnTextWaiting(const ChannelEnd& end);

enum class ReadOutcome {
    kRead,     // a text of the peer was taken (appended; may be empty)
    kOwnText,  // the buffer holds our own text; left for the peer, token kept out
    kStopped,  // the end or the reader was stopped during the wait
    kFailed,   // a system call failed; the end is closed
};
ReadOutcome ReadText(ChannelEnd& end, platform::Handle readerStop, std::string& text);

enum class WriteOutcome {
    kWritten,
    // A reader was ready, but the buffer still holds an unread text: the token
    // this writer holds is a second one (a peer's reader returned the token of a
    // text that two readers took). Nothing was written.
    kSurplusToken,
    kTooLong,   // the text does not fit the text area; nothing touched
    kTimedOut,  // no reader became ready within 3000 ms; the end stays open
    kStopped,   // the end closed during the handshake
    kFailed,    // a system call failed; the end is closed
};
WriteOutcome WriteText(ChannelEnd& end, std::string_view text);

// How a writer reaches the peer's reader: ring its doorbell once before the
// first poll and again only when it has long not come (true, the default), or
// after every 10 ms poll and 50 ms pause, and once more after the write to have
// it waiting for the next text (false, as the handshake was first described).
// The benchmark compares the two; a peer accepts either.
void SetRingFirst(bool ringFirst);
bool RingsFirst();

}  // namespace semShareMemory

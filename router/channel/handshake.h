// The read and write handshakes of the channel on one end, and the waits they
// are built from, with the outcomes that the reader and the senders of this
// process need beyond the routines' 1 and 0.
//
// A "plain peer" in the comments of the channel is an end built to the protocol
// alone: its reader takes whatever text is written while it waits, its own
// included, and its writer writes as soon as any reader is announced. Our ends
// keep the protocol on the wire, so such a peer works with them. What they do
// beyond it, the same in both of our ends (the router's and the desktop
// client's addon):
//  - One token. Both ends' readers wait for the same written-flag: a text
//    written while both wait is taken by both, and both give a token back. Then
//    two writers can answer one ready reader and write over each other. So a
//    plain peer's reader waits only for a text of ours, written while our writer
//    holds the token, and no text of that peer meets both readers waiting:
//    - one ring per text: a writer rings the peer's doorbell once, before its
//      first poll; nothing else of ours rings it;
//    - a writer that gives up takes back its ring if the peer's reader has not
//      taken it; if it has, that reader is on its way to wait, and gets an empty
//      text (which reaches no consumer) and gives the token back for it;
//    - a reader takes a text only while the written-flag is still set under the
//      own-text lock: released for a text that the other reader took meanwhile,
//      it would copy the next writer's text before that one's flag is set, and
//      take it again once it is.
//  - Own text: a writer notes what it wrote (a stamp past the text area, where a
//    plain peer never looks, and a copy of the text), and our reader leaves such
//    a text in the buffer, announced, for the peer's reader. The note goes only
//    when the buffer shows another text, not when a token comes back: a second
//    token can exist.
//  - A writer never writes while a text is unread, whatever token it holds: it
//    drops that token as a second one (and calls our reader to a text of the
//    peer).
//  - A write that placed no text and called no reader gives its token back.
//  - The senders of one process wait for the token in line.
//  - A reader takes a text already written without announcing itself, also
//    after a doorbell wait that ended with a text of the peer unread; a parked
//    reader announces itself again when its doorbell rings; an announced reader
//    looks at the written-flag for 30 microseconds before it sleeps, a writer
//    that rang looks for the announcement 50 microseconds, and a reader that
//    handed a text on looks for its doorbell 50 microseconds.
//  - The client end's reader gives the first token once per mapping, and only
//    while no text is unread; after a killed client end, only when it does not
//    find the one within 5 s (it may have gone with the killed end), and the
//    start ends once the token is in order.
//  - A text without a NUL in the text area is dropped with a line, not cut.
//  - Every wait also watches a process-local stop event, and the handles are
//    held by their users, so a close neither strands a waiter nor closes a
//    handle in use.
#pragma once

#include <chrono>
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

// A writer that rang looks this long for the peer's reader to announce itself
// before it sleeps, and a reader that handed a text on looks this long for its
// doorbell: an answer that comes within it costs no wake-up of a sleeping thread
// (tens of microseconds each on a loaded machine, two or three per round trip).
inline constexpr auto kWriterLookMicroseconds = std::chrono::microseconds(50);
inline constexpr auto kDoorbellLookMicroseconds = std::chrono::microseconds(50);

// True when `object` (an event, or a semaphore, which it takes) is signalled within
// `span`, looked at without sleeping.
bool LookFor(platform::Handle object, std::chrono::microseconds span);

// Rings the peer reader's doorbell. A doorbell already rung stays rung once.
void RingPeer(const ChannelEnd& end);

// True when the buffer holds a text of ours that the peer has not taken yet;
// `filler`, when given, tells whether it is the empty text a writer that gave up
// left for the reader that took its ring.
bool OwnTextWaiting(const ChannelEnd& end, bool* filler = nullptr);

// Rings the reader that the unread text in the buffer is for: the peer's for a
// text of ours, ours for any other.
void CallReaderOfWaitingText(const ChannelEnd& end);

// The client end's reader puts the one buffer token into circulation when it
// starts, unless a text waits unread: that text's writer still has the token out,
// so the text's reader is rung instead, and its read gives the token back.
// Nor does it give one when a client end of ours gave one for this mapping
// before (see kTokenGivenMagic), unless `predecessorDied`: a client end that was
// killed may have taken the token with it, or may have left it alive: at rest,
// with an unread text, or with a writer of the peer in its handshake. A token
// given while the one lives lets two writers answer one ready reader, and a text
// acknowledged to its writer is overwritten unread. So after a killed client end
// the token is looked for first, at most kTokenSearchMilliseconds (a stop given
// by `readerStop` ends the search): taken at rest it goes straight back, a text
// written meanwhile carries it and its reader is called, and only a token not
// seen is taken for lost and given anew, with a log line.
void GiveFirstToken(const ChannelEnd& end, bool predecessorDied, platform::Handle readerStop);

enum class ReadOutcome {
    kRead,     // a text of the peer was taken (appended; may be empty)
    kOwnText,  // the buffer holds our own text; left for the peer, token kept out
    kMissed,   // the text went to the other end's reader first; nothing taken
    kStopped,  // the end or the reader was stopped during the wait
    kFailed,   // a system call failed; the end is closed
};
ReadOutcome ReadText(ChannelEnd& end, platform::Handle readerStop, std::string& text);

enum class WriteOutcome {
    kWritten,
    // The buffer still holds an unread text: the token this writer holds is a
    // second one (a peer's reader returned the token of a text that two readers
    // took, or a client end's reader started while the one was out). Nothing was
    // written; the token is dropped and the text's reader called.
    kSurplusToken,
    // Nothing announced to a reader in the outcomes below: no reader will give
    // the writer's token back for it.
    kTooLong,   // the text does not fit the text area; nothing touched
    kTimedOut,  // no reader became ready within 3000 ms; the end stays open
    kStopped,   // the end closed during the handshake
    kFailed,    // a system call failed; the end is closed
    // Timed out or stopped after the peer's reader took the ring: it got an
    // empty text instead, and gives the token back for it.
    kEmptyTextLeft,
};
WriteOutcome WriteText(ChannelEnd& end, std::string_view text);

// How a writer reaches the peer's reader: ring its doorbell once before the
// first poll and again only when it has long not come (true, the default), or
// after every 10 ms poll and 50 ms pause, and once more after the write to have
// it waiting for the next text (false, the protocol's own way).
// The benchmark compares the two; a peer accepts either.
void SetRingFirst(bool ringFirst);
bool RingsFirst();

}  // namespace semShareMemory

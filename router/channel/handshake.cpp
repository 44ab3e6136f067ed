#include "router/channel/handshake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/processor.h"
#include "platform/semaphore.h"
#include "processcom/log_writer.h"
#include "platform/wait.h"
#include "processcom/log_writer.h"
#include "router/channel/channel_objects.h"
#include "router/channel/own_text_record.h"
#include "router/channel/sem_share_memory.h"
#include "router/channel/writer_stamp.h"

namespace semShareMemory {
namespace {

using processCom::WriteLog;

std::atomic<bool> ringFirst{true};

// The part of the view that holds text: the server end's 1 MiB, or less when a
// peer made the mapping smaller than that.
size_t TextArea(const ChannelEnd& end) {
    return std::min(end.viewSize, kTextAreaSize);
}

bool IsSet(platform::Handle event) {
    return platform::WaitForSingleObject(event, 0) == platform::kWaitObject0;
}

// A reader that announced itself looks at the written-flag this long before it
// sleeps: it announces only when rung, by a writer that holds the token and
// writes the moment it sees the announcement, sooner than a sleeping thread is
// woken again (tens of microseconds). Measured: a 100-byte round trip drops from
// about 150 to under 10 microseconds; a longer look gained nothing.
constexpr auto kReaderLookMicroseconds = std::chrono::microseconds(30);

}  // namespace

bool LookFor(platform::Handle object, std::chrono::microseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        if (platform::WaitForSingleObject(object, 0) == platform::kWaitObject0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        platform::YieldProcessor();
    }
}

namespace {

// A writer that gives up takes back a ring the peer's reader has not taken yet:
// left there, it would bring that reader for a text that never comes, and a
// plain peer would then take its own next text itself.
bool TakeBackRing(const ChannelEnd& end) {
    return platform::WaitForSingleObject(end.peerDoorbell(), 0) == platform::kWaitObject0;
}

// For a writer that holds a token while a text is unread. Whoever wrote that
// text holds the one token, so ours is a second, and the one comes back when the
// text's reader takes it. Our reader is called to a text of the peer, in case it
// outlived the ring meant to bring it (a reader of ours that ended inside its
// read).
WriteOutcome DropToken(const ChannelEnd& end) {
    CallReaderOfWaitingText(end);
    return WriteOutcome::kSurplusToken;
}

}  // namespace

void CallReaderOfWaitingText(const ChannelEnd& end) {
    // A text of ours brought the peer's reader with its writer's ring.
    if (!OwnTextWaiting(end)) platform::ReleaseSemaphore(end.ownDoorbell(), 1, nullptr);
}

void GiveFirstToken(const ChannelEnd& end, bool predecessorDied, platform::Handle readerStop) {
    // A view too small for the mark (a peer made the mapping so) leaves only
    // the plain rule: give one on every start.
    bool given = false;
    if (end.viewSize >= kTokenGivenOffset + sizeof(uint64_t)) {
        char* mark = end.text() + kTokenGivenOffset;
        uint64_t seen = 0;
        std::memcpy(&seen, mark, sizeof(seen));
        given = seen == kTokenGivenMagic;
        std::memcpy(mark, &kTokenGivenMagic, sizeof(kTokenGivenMagic));
    }
    if (IsSet(end.serverWriteOver.get())) {
        CallReaderOfWaitingText(end);
        return;
    }
    if (given && !predecessorDied) return;
    if (predecessorDied) {
        WriteLog("startRemoteMemoryThread the client end before was killed, looking for the buffer "
                 "token \n");
        Wake wake = WaitOnEnd(end, {end.semServer.get(), end.serverWriteOver.get()}, readerStop,
                              kTokenSearchMilliseconds);
        if (wake.kind == Wake::kStop || wake.kind == Wake::kFailed) return;
        if (wake.kind == Wake::kTarget) {
            if (wake.target == 0) {
                platform::ReleaseSemaphore(end.semServer.get(), 1, nullptr);
            } else {
                CallReaderOfWaitingText(end);
            }
            return;
        }
        WriteLog("startRemoteMemoryThread the buffer token went with a killed client end, a new "
                 "one given \n");
    }
    platform::ReleaseSemaphore(end.semServer.get(), 1, nullptr);
}

void SetRingFirst(bool first) {
    ringFirst = first;
}

bool RingsFirst() {
    return ringFirst;
}

Wake WaitOnEnd(const ChannelEnd& end, std::initializer_list<platform::Handle> targets,
               platform::Handle readerStop, uint32_t milliseconds) {
    // Two stops and at most two targets: every wait of the channel.
    platform::Handle handles[4];
    if (targets.size() > 2) return {Wake::kFailed, 0, platform::kWaitFailed};
    uint32_t stops = 0;
    if (readerStop) handles[stops++] = readerStop;
    handles[stops++] = end.stop.get();
    uint32_t count = stops;
    for (platform::Handle target : targets) handles[count++] = target;
    uint32_t result = platform::WaitForMultipleObjects(count, handles, false, milliseconds);
    if (result == platform::kWaitTimeout) return {Wake::kTimeout, 0, result};
    if (result >= platform::kWaitObject0 + count) return {Wake::kFailed, 0, result};
    uint32_t index = result - platform::kWaitObject0;
    if (index < stops) return {Wake::kStop, 0, result};
    return {Wake::kTarget, index - stops, result};
}

void RingPeer(const ChannelEnd& end) {
    platform::ReleaseSemaphore(end.peerDoorbell(), 1, nullptr);
}

bool OwnTextWaiting(const ChannelEnd& end, bool* filler) {
    if (!IsSet(end.serverWriteOver.get())) return false;
    OwnTextRecord& own = OwnTextRecord::Instance();
    std::lock_guard<std::mutex> lock(own.mutex());
    if (!own.IsOwnUnreadText(end.text(), end.viewSize)) return false;
    if (filler) *filler = own.LastWasFiller();
    return true;
}

namespace {

// Waits, announced, until a text is written, without a time limit. A text
// written while we wait releases us, even when the other end's reader resets the
// written-flag first; but our announcement can still go without a text for us: a
// text written and taken before we began to wait (or while we looked), or a
// writer that ended between taking the announcement and setting the flag. A
// writer that rings our doorbell meanwhile is looking for a ready reader, so we
// announce again. kRead when a text is there to take.
ReadOutcome AwaitText(ChannelEnd& end, platform::Handle readerStop) {
    LookFor(end.serverWriteOver.get(), kReaderLookMicroseconds);
    for (;;) {
        Wake wake = WaitOnEnd(end, {end.serverWriteOver.get(), end.ownDoorbell()}, readerStop,
                              platform::kInfinite);
        if (wake.kind == Wake::kStop) return ReadOutcome::kStopped;
        if (wake.kind != Wake::kTarget) {
            closeShareMemory();
            return ReadOutcome::kFailed;
        }
        if (wake.target == 0) return ReadOutcome::kRead;
        if (!platform::SetEvent(end.clientReadOver.get())) {
            closeShareMemory();
            return ReadOutcome::kFailed;
        }
    }
}

}  // namespace

ReadOutcome ReadText(ChannelEnd& end, platform::Handle readerStop, std::string& text) {
    // A text that is already written is taken without announcing a reader: an
    // announcement that no reader waits behind would let the next writer write
    // for nobody.
    if (!IsSet(end.serverWriteOver.get())) {
        if (!platform::SetEvent(end.clientReadOver.get())) {
            closeShareMemory();
            return ReadOutcome::kFailed;
        }
        ReadOutcome waited = AwaitText(end, readerStop);
        if (waited != ReadOutcome::kRead) return waited;
    }

    const size_t area = TextArea(end);
    size_t length = 0;
    size_t start = text.size();
    bool reset = false;
    {
        OwnTextRecord& own = OwnTextRecord::Instance();
        std::lock_guard<std::mutex> lock(own.mutex());
        // A writer sets the written-flag only once its text is whole, and the reader
        // that takes a text resets it. Released for a text that the other end's
        // reader has taken since, we would copy whatever the next writer is
        // putting there before its flag is set, and take that text a second time
        // once it is.
        if (!IsSet(end.serverWriteOver.get())) return ReadOutcome::kMissed;
        // Our own text: it stays announced for the peer's reader, and its token
        // stays out until that reader gives it back.
        if (own.IsOwnUnreadText(end.text(), end.viewSize)) return ReadOutcome::kOwnText;
        length = strnlen(end.text(), area);
        // A text with no NUL in the text area is not one a peer can write: its
        // end is lost, and what is left of it is not the text that was sent.
        if (length < area) text.append(end.text(), length);
        reset = platform::ResetEvent(end.serverWriteOver.get());
    }
    if (length == area) {
        WriteLog("semShareMemory_readShareMemory: no end of text within %zu bytes, dropped\n",
                 area);
    } else {
        WriteLog("semShareMemory_readShareMemory: szShareMemory[%.*s]\n",
                 static_cast<int>(std::min<size_t>(text.size() - start, kLoggedTextLimit)),
                 text.data() + start);
    }
    if (!reset) {
        closeShareMemory();
        return ReadOutcome::kFailed;
    }
    return ReadOutcome::kRead;
}

namespace {

// Places `text` while no text is unread, under the record's lock, so that our
// reader never copies while we write. kSurplusToken when a text is unread;
// kTimedOut, writing nothing, when `announced` and the announcement has gone
// meanwhile (only a second token's writer can have taken it).
WriteOutcome PlaceText(ChannelEnd& end, std::string_view text, bool announced) {
    bool unread = false;
    bool ok = false;
    {
        OwnTextRecord& own = OwnTextRecord::Instance();
        std::lock_guard<std::mutex> lock(own.mutex());
        // Writing now would overwrite a text nobody has read.
        unread = IsSet(end.serverWriteOver.get());
        if (!unread && announced && !IsSet(end.clientReadOver.get())) {
            return WriteOutcome::kTimedOut;
        }
        if (!unread) {
            own.WriteText(end.text(), end.viewSize, text, !announced);
            // The written-flag only after the announcement was taken: a failure
            // leaves no text announced, whose token would come back twice.
            ok = platform::ResetEvent(end.clientReadOver.get()) &&
                 platform::SetEvent(end.serverWriteOver.get());
        }
    }
    if (unread) return WriteOutcome::kSurplusToken;
    if (!ok) {
        closeShareMemory();
        return WriteOutcome::kFailed;
    }
    return WriteOutcome::kWritten;
}

// A writer that rang and gives up without placing its text. A ring the peer's
// reader has not taken is taken back, and `outcome` stands. A ring taken has
// sent that reader to announce itself and wait for a text without limit: left
// waiting, it would also take the next text its own end writes, which our reader
// takes too, and the token would come back twice. It gets an empty text, which
// reaches no consumer, and gives the token back for it.
WriteOutcome GiveUp(ChannelEnd& end, WriteOutcome outcome) {
    if (TakeBackRing(end)) return outcome;
    WriteOutcome placed = PlaceText(end, "", false);
    return placed == WriteOutcome::kWritten ? WriteOutcome::kEmptyTextLeft : placed;
}

}  // namespace

WriteOutcome WriteText(ChannelEnd& end, std::string_view text) {
    const size_t area = TextArea(end);
    if (area == 0 || text.size() > area - 1) return WriteOutcome::kTooLong;
    // An unread text means that our token is a second one; nobody is rung for it.
    if (IsSet(end.serverWriteOver.get())) return DropToken(end);
    const uint64_t start = platform::GetTickCount64();
    const bool first = ringFirst;
    // An idle peer reader waits for its doorbell, not for the written-flag;
    // ringing first brings it at once instead of after a poll and a pause. It is
    // the one ring of this text: a ring more, taken by a reader slow to announce
    // itself, would leave that reader waiting for a text that is not coming.
    if (first) {
        RingPeer(end);
        LookFor(end.clientReadOver.get(), kWriterLookMicroseconds);
    }
    for (;;) {
        Wake wake = WaitOnEnd(end, {end.clientReadOver.get()}, {}, kReadyPollMilliseconds);
        if (wake.kind == Wake::kTarget) {
            WriteOutcome placed = PlaceText(end, text, true);
            if (placed == WriteOutcome::kSurplusToken) {
                if (first) TakeBackRing(end);
                return DropToken(end);
            }
            // Not written: the announcement went to another writer.
            if (placed != WriteOutcome::kTimedOut) return placed;
        } else if (wake.kind == Wake::kFailed) {
            closeShareMemory();
            return WriteOutcome::kFailed;
        }
        if (wake.kind == Wake::kStop ||
            WaitOnEnd(end, {}, {}, kPollPauseMilliseconds).kind == Wake::kStop) {
            return first ? GiveUp(end, WriteOutcome::kStopped) : WriteOutcome::kStopped;
        }
        if (IsSet(end.serverWriteOver.get())) {
            if (first) TakeBackRing(end);
            return DropToken(end);
        }
        if (!first) RingPeer(end);
        if (platform::GetTickCount64() - start >= kWriteDeadlineMilliseconds) {
            WriteLog("semShareMemory_writeShareMemory: send data to client timeout!");
            return first ? GiveUp(end, WriteOutcome::kTimedOut) : WriteOutcome::kTimedOut;
        }
    }
}

}  // namespace semShareMemory

#include "router/channel/handshake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/wait.h"
#include "processcom/log_writer.h"
#include "router/channel/channel_objects.h"
#include "router/channel/own_text_record.h"
#include "router/channel/sem_share_memory.h"

namespace semShareMemory {
namespace {

using processCom::WriteLog;

std::atomic<bool> ringFirst{true};

// A writer that rang first rings again only this often while no reader is ready:
// the first ring stays pending until the peer's reader takes it, and every ring
// more that it finds on its way back leaves it waiting after our text, where a
// peer built to the description takes its own next text itself.
constexpr uint64_t kRepeatRingMilliseconds = 500;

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

// True when `event` became set within `span`.
bool LookFor(platform::Handle event, std::chrono::microseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    do {
        if (IsSet(event)) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace

void SetRingFirst(bool first) {
    ringFirst = first;
}

bool RingsFirst() {
    return ringFirst;
}

Wake WaitOnEnd(const ChannelEnd& end, std::initializer_list<platform::Handle> targets,
               platform::Handle readerStop, uint32_t milliseconds) {
    platform::Handle handles[4];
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

bool OwnTextWaiting(const ChannelEnd& end) {
    if (!IsSet(end.serverWriteOver.get())) return false;
    OwnTextRecord& own = OwnTextRecord::Instance();
    std::lock_guard<std::mutex> lock(own.mutex());
    return own.IsOwnUnreadText(end.text(), end.viewSize);
}

ReadOutcome ReadText(ChannelEnd& end, platform::Handle readerStop, std::string& text) {
    // Announcing a reader while our own text waits for the peer would only find
    // that text again.
    if (OwnTextWaiting(end)) return ReadOutcome::kOwnText;
    if (!platform::SetEvent(end.clientReadOver.get())) {
        closeShareMemory();
        return ReadOutcome::kFailed;
    }
    // Parked until a text is written, without a time limit. A writer that rings
    // our doorbell meanwhile is still looking for a ready reader: the text that
    // took our announcement went to the other end's reader, so we announce again.
    LookFor(end.serverWriteOver.get(), kReaderLookMicroseconds);
    for (;;) {
        Wake wake = WaitOnEnd(end, {end.serverWriteOver.get(), end.ownDoorbell()}, readerStop,
                              platform::kInfinite);
        if (wake.kind == Wake::kStop) return ReadOutcome::kStopped;
        if (wake.kind != Wake::kTarget) {
            closeShareMemory();
            return ReadOutcome::kFailed;
        }
        if (wake.target == 0) break;
        if (!platform::SetEvent(end.clientReadOver.get())) {
            closeShareMemory();
            return ReadOutcome::kFailed;
        }
    }

    const size_t area = TextArea(end);
    size_t length = 0;
    size_t start = text.size();
    bool reset = false;
    {
        OwnTextRecord& own = OwnTextRecord::Instance();
        std::lock_guard<std::mutex> lock(own.mutex());
        // Our own writer wrote while we waited: the text stays announced for the
        // peer's reader, and its token stays out until that reader gives it back.
        if (own.IsOwnUnreadText(end.text(), end.viewSize)) return ReadOutcome::kOwnText;
        length = strnlen(end.text(), area);
        // A text with no NUL in the text area is not one a peer can write; what a
        // text may hold is kept and the rest dropped.
        text.append(end.text(), std::min(length, area - 1));
        reset = platform::ResetEvent(end.serverWriteOver.get());
    }
    if (length == area) {
        WriteLog("semShareMemory_readShareMemory: no end of text within %zu bytes, cut\n", area);
    }
    WriteLog("semShareMemory_readShareMemory: szShareMemory[%.*s]\n",
             static_cast<int>(std::min<size_t>(text.size() - start, kLoggedTextLimit)),
             text.data() + start);
    if (!reset) {
        closeShareMemory();
        return ReadOutcome::kFailed;
    }
    return ReadOutcome::kRead;
}

WriteOutcome WriteText(ChannelEnd& end, std::string_view text) {
    const size_t area = TextArea(end);
    if (area == 0 || text.size() > area - 1) return WriteOutcome::kTooLong;
    const uint64_t start = platform::GetTickCount64();
    // An idle peer reader waits for its doorbell, not for the written-flag;
    // ringing first brings it at once instead of after a poll and a pause.
    const bool first = ringFirst;
    uint64_t rung = start;
    if (first) RingPeer(end);
    for (;;) {
        Wake wake = WaitOnEnd(end, {end.clientReadOver.get()}, {}, kReadyPollMilliseconds);
        if (wake.kind == Wake::kTarget) {
            bool ok;
            {
                OwnTextRecord& own = OwnTextRecord::Instance();
                std::lock_guard<std::mutex> lock(own.mutex());
                // Whoever wrote that text holds the one token; ours is a second.
                // Writing now would overwrite a text nobody has read.
                if (IsSet(end.serverWriteOver.get())) return WriteOutcome::kSurplusToken;
                own.WriteText(end.text(), end.viewSize, text);
                bool reset = platform::ResetEvent(end.clientReadOver.get());
                bool set = platform::SetEvent(end.serverWriteOver.get());
                ok = reset && set;
            }
            if (!ok) {
                closeShareMemory();
                return WriteOutcome::kFailed;
            }
            return WriteOutcome::kWritten;
        }
        if (wake.kind == Wake::kStop) return WriteOutcome::kStopped;
        if (wake.kind == Wake::kFailed) {
            closeShareMemory();
            return WriteOutcome::kFailed;
        }
        if (WaitOnEnd(end, {}, {}, kPollPauseMilliseconds).kind == Wake::kStop) {
            return WriteOutcome::kStopped;
        }
        const uint64_t now = platform::GetTickCount64();
        if (!first || (now - rung >= kRepeatRingMilliseconds && !IsSet(end.clientReadOver.get()))) {
            RingPeer(end);
            rung = now;
        }
        if (platform::GetTickCount64() - start >= kWriteDeadlineMilliseconds) {
            WriteLog("semShareMemory_writeShareMemory: send data to client timeout!");
            return WriteOutcome::kTimedOut;
        }
    }
}

}  // namespace semShareMemory

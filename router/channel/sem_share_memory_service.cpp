#include "router/channel/sem_share_memory_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/wait.h"
#include "processcom/log_writer.h"
#include "router/channel/channel_end.h"
#include "router/channel/channel_objects.h"
#include "router/channel/handshake.h"
#include "router/channel/sem_share_memory.h"

namespace CECP {
namespace {

using namespace semShareMemory;
using processCom::WriteLog;

constexpr int kStartAttempts = 5;

}  // namespace

// The stop request of one reader thread: the flag the reader looks at between
// cycles, and an event that wakes it from any wait of a cycle. Each reader has its
// own, so that a stop meant for one reader is never undone by the start of the
// next.
struct ReaderStop {
    std::atomic<bool> requested{false};
    const platform::UniqueHandle event{platform::CreateEvent(nullptr, true, false)};
    // Set once the reader has put the buffer token in order (GiveFirstToken).
    const platform::UniqueHandle tokenInOrder{platform::CreateEvent(nullptr, true, false)};

    void Request() {
        requested = true;
        platform::SetEvent(event.get());
    }
};

namespace {

// The senders of this process wait for the token in the order they came. They
// would race for it at every release otherwise, and under load one of them can
// lose every race until its 3000 ms are gone. The first in line waits for the
// token and writes; the others wait for their turn within the same 3000 ms, each
// from its own start, so that a peer gone quiet fails every send within the
// bounds of one.
class SendersInLine {
  public:
    static SendersInLine& Instance() {
        static SendersInLine line;
        return line;
    }

    // A place in line for the time of one send.
    class Place {
      public:
        // Waits until first in line; `first()` false when `milliseconds` passed first.
        Place(SendersInLine& line, uint32_t milliseconds) : line_(line) {
            std::unique_lock<std::mutex> lock(line_.mutex_);
            id_ = line_.next_++;
            line_.waiting_.push_back(id_);
            first_ = line_.changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                             [&] { return line_.waiting_.front() == id_; });
        }
        ~Place() {
            {
                std::lock_guard<std::mutex> lock(line_.mutex_);
                line_.waiting_.remove(id_);
            }
            line_.changed_.notify_all();
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        bool first() const { return first_; }

      private:
        SendersInLine& line_;
        uint64_t id_ = 0;
        bool first_ = false;
    };

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<uint64_t> waiting_;
    uint64_t next_ = 0;
};

// One reader cycle: wait for this end's doorbell, take one text of the peer into
// `text` (the reader's buffer, kept from cycle to cycle so that a long text does
// not cost a fresh allocation each time), give the token back, hand the text on.
void RunReaderCycle(const SemShareMemoryService::RecvCallBack& callBack,
                    platform::Handle readerStop, std::string& text) {
    text.clear();
    std::shared_ptr<ChannelEnd> end = OpenEnd();
    if (!end) {
        // The end was closed under the reader (a failed read or write): there is
        // nothing to wait for but a stop, and no cycle may run without pause.
        platform::WaitForSingleObject(readerStop, kDoorbellWaitMilliseconds);
        return;
    }
    Wake wake = LookFor(end->ownDoorbell(), kDoorbellLookMicroseconds)
                    ? Wake{Wake::kTarget, 0, platform::kWaitObject0}
                    : WaitOnEnd(*end, {end->ownDoorbell()}, readerStop, kDoorbellWaitMilliseconds);
    if (wake.kind == Wake::kTimeout) {
        // A text has waited a whole doorbell wait without its reader: a ring was
        // missed or went with a reader that ended. Ours is taken now. For one of
        // ours the peer's reader is rung again: its writer's ring was taken, but
        // by now not for this text (two tokens were out, after an end was killed),
        // and nobody else will call that reader for it. Not for the empty text a
        // writer that gave up left: the reader that took its ring is on its way
        // (only slow), and a ring more would bring it back to wait for nothing.
        bool filler = false;
        if (OwnTextWaiting(*end, &filler)) {
            if (!filler) RingPeer(*end);
            return;
        }
        if (platform::WaitForSingleObject(end->serverWriteOver.get(), 0) !=
            platform::kWaitObject0) {
            return;
        }
    }
    if (wake.kind == Wake::kStop) return;
    if (wake.kind == Wake::kFailed) {
        closeShareMemory();
        return;
    }
    ReadOutcome outcome = ReadText(*end, readerStop, text);
    // Our own text is not ours to take: its token stays out until the peer's
    // reader has taken it and gives it back.
    if (outcome == ReadOutcome::kOwnText || outcome == ReadOutcome::kMissed ||
        outcome == ReadOutcome::kStopped) {
        return;
    }
    // A failed read has closed the end: there is no token to give back then.
    if (outcome == ReadOutcome::kRead) onReleaseSemaphore(end->semServer.get(), 1);
    if (!text.empty()) callBack(text.c_str());
}

}  // namespace

SemShareMemoryService::SemShareMemoryService(RecvCallBack onRecvCallBack)
    : _onRecvCallBack(std::move(onRecvCallBack)) {}

SemShareMemoryService::~SemShareMemoryService() {
    uninit();
}

bool SemShareMemoryService::init() {
    if (!_onRecvCallBack) {
        WriteLog("   SemShareMemoryService::init fail for _onRecvCallBack is null!!!\n");
        return false;
    }
    const uint64_t closes = ClosesSoFar();
    if (!startServer(false)) {
        WriteLog("   SemShareMemoryService::init fail for startServer fail!!!\n");
        return false;
    }
    // A close from another thread since init began calls the start off, and no reader may start
    // after that close's stop has passed: the check and the reader's start are one step against
    // stopRecvThread.
    std::shared_ptr<ReaderStop> stop;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (ClosesSoFar() != closes) {
            // An end opened after that close goes now, on this thread, which gives the lock back.
            closeShareMemory();
            WriteLog("   SemShareMemoryService::init fail for startServer fail!!!\n");
            return false;
        }
        if (!startReaderLocked()) {
            // An end nobody reads would take the desktop client's texts into nothing.
            closeShareMemory();
            WriteLog("   SemShareMemoryService::init fail for startServer fail!!!\n");
            return false;
        }
        stop = _recvStop;
    }
    // The start is over only once the reader has put the buffer token in order: a send made
    // right after it would otherwise wait for a token that the reader is still looking for after a
    // killed predecessor. Bounded by that search and the reader's start; a stop ends it too.
    if (stop) {
        platform::Handle settled[] = {stop->tokenInOrder.get(), stop->event.get()};
        platform::WaitForMultipleObjects(2, settled, false,
                                         kTokenSearchMilliseconds + kDoorbellWaitMilliseconds);
    }
    return true;
}

bool SemShareMemoryService::startServer(bool server) {
    const uint64_t closes = ClosesSoFar();
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        if (ClosesSoFar() != closes) {
            WriteLog("SemShareMemoryService::startServer stop after %d times: closed meanwhile\n",
                     attempt - 1);
            break;
        }
        if (!onSemaphorInit()) {
            WriteLog("SemShareMemoryService::startServer fail %d times: : onSemaphorInit fail\n",
                     attempt);
            continue;
        }
        bool started = server ? startShareMemoryServer() : startShareMemoryClient();
        if (started && ClosesSoFar() == closes) return true;
        if (started) {
            // Closed while it started; an end opened after that close goes now.
            closeShareMemory();
            WriteLog("SemShareMemoryService::startServer stop after %d times: closed meanwhile\n",
                     attempt);
            return false;
        }
        if (server) {
            WriteLog(
                "SemShareMemoryService::startServer fail %d times: startShareMemoryServer fail\n",
                attempt);
        } else {
            WriteLog(
                "SemShareMemoryService::startServer fail %d times: startShareMemoryClient fail\n",
                attempt);
        }
    }
    // Semaphores opened by an attempt whose later step failed go too, and a lock taken for an
    // end closed meanwhile.
    DropStagedEnd();
    ReleaseLocksHeldHere();
    return false;
}

void SemShareMemoryService::startRecvThread() {
    // A reader that still runs is stopped before another takes its place.
    stopRecvThread();
    std::lock_guard<std::mutex> lock(_mutex);
    startReaderLocked();
}

bool SemShareMemoryService::startReaderLocked() {
    // Another thread started one meanwhile.
    if (_recvThread.joinable()) return true;
    _recvStop = std::make_shared<ReaderStop>();
    try {
        _recvThread = std::thread(startRemoteMemoryThread, _onRecvCallBack, _recvStop);
    } catch (const std::system_error& refused) {
        WriteLog("SemShareMemoryService cannt start the reader thread ,%s\n", refused.what());
        _recvStop.reset();
        return false;
    }
    return true;
}

void SemShareMemoryService::stopRecvThread() {
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_recvStop) _recvStop->Request();
        _recvStop.reset();
        reader = std::move(_recvThread);
    }
    if (!reader.joinable()) return;
    if (reader.get_id() == std::this_thread::get_id()) {
        // Stopped from its own callable: it ends when the callable returns.
        reader.detach();
        return;
    }
    reader.join();
}

void SemShareMemoryService::uninit() {
    closeShareMemory();
    stopRecvThread();
}

bool SemShareMemoryService::send(const char* text, size_t length) {
    if (length > kMaxTextLength) {
        WriteLog("SemShareMemoryService::send refuse a text of %zu bytes, longer than %zu \n",
                 length, kMaxTextLength);
        return false;
    }
    std::shared_ptr<ChannelEnd> end = OpenEnd();
    if (!end || !end->semServer) {
        WriteLog("SemShareMemoryService::send hTnwSemServer is null\n");
        return false;
    }
    const uint64_t start = platform::GetTickCount64();
    auto left = [start] {
        uint64_t waited = platform::GetTickCount64() - start;
        return waited >= kTokenWaitMilliseconds
                   ? 0
                   : static_cast<uint32_t>(kTokenWaitMilliseconds - waited);
    };
    SendersInLine::Place place(SendersInLine::Instance(), kTokenWaitMilliseconds);
    if (!place.first()) {
        WriteLog("SemShareMemoryService::send onWaitSemaphore TIMEOUT \n");
        return false;
    }
    bool logged = false;
    for (;;) {
        Wake wake = WaitOnEnd(*end, {end->semServer.get()}, {}, left());
        if (wake.kind == Wake::kStop) {
            // Closed while we waited for the token.
            WriteLog("SemShareMemoryService::send hTnwSemServer is null\n");
            return false;
        }
        if (wake.kind == Wake::kTimeout) {
            WriteLog("SemShareMemoryService::send onWaitSemaphore TIMEOUT \n");
            return false;
        }
        if (wake.kind == Wake::kFailed) {
            WriteLog("SemShareMemoryService::send onWaitSemaphore happen error %d \n",
                     static_cast<int>(wake.result));
            return false;
        }
        if (!logged) {
            WriteLog("  SendData: >>[%.*s] \n",
                     static_cast<int>(std::min<size_t>(length, kLoggedTextLimit)), text);
            logged = true;
        }
        WriteOutcome outcome = WriteText(*end, {text, length});
        if (outcome == WriteOutcome::kWritten) break;
        if (outcome == WriteOutcome::kEmptyTextLeft) {
            WriteLog(" SemShareMemoryService::send fail as writeShareMemory fail!!!\n");
            return false;
        }
        if (outcome != WriteOutcome::kSurplusToken) {
            // A writer that placed no text gives the token back: no reader will
            // take a text for it, and a token kept would leave every later write
            // of either end waiting for it in vain.
            onReleaseSemaphore(end->semServer.get(), 1);
            WriteLog(" SemShareMemoryService::send fail as writeShareMemory fail!!!\n");
            return false;
        }
        // Two tokens were out; keeping this one would let two writers overwrite
        // each other's texts. It is dropped, and the one token comes back with
        // the unread text's reader.
        WriteLog(
            "SemShareMemoryService::send drop a second token, the buffer holds an unread text \n");
    }
    // A writer that rang before it wrote has brought the peer's reader already;
    // one ring more would leave that reader waiting after our text, where a
    // plain peer takes its own next text itself.
    if (RingsFirst()) return true;
    // A doorbell already at its maximum is rung: the peer's reader has a ring
    // waiting, which is all a ring can do.
    if (!onReleaseSemaphore(end->peerDoorbell(), 1) &&
        platform::GetLastError() != platform::kErrorTooManyPosts) {
        WriteLog(" SemShareMemoryService::send fail as ResetSemaphore hTnwSemClient fail!!!\n");
        return false;
    }
    return true;
}

void startRemoteMemoryThread(SemShareMemoryService::RecvCallBack callBack,
                             std::shared_ptr<ReaderStop> stop) {
    if (std::shared_ptr<ChannelEnd> end = OpenEnd(); end && !end->serverEnd) {
        GiveFirstToken(*end, TakeLockAbandonedNote(), stop->event.get());
    }
    platform::SetEvent(stop->tokenInOrder.get());
    std::string text;
    while (!stop->requested) RunReaderCycle(callBack, stop->event.get(), text);
    WriteLog("startRemoteMemoryThread need exit thread \n");
}

}  // namespace CECP

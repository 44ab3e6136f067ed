#include "router/channel/sem_share_memory_service.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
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

// The reader's stop request: the flag the reader looks at between cycles, and an
// event that wakes it from any wait of a cycle. Process-wide, like the end.
struct ReaderStop {
    std::atomic<bool> requested{false};
    const platform::UniqueHandle event{platform::CreateEvent(nullptr, true, false)};
};

ReaderStop& Stop() {
    static ReaderStop stop;
    return stop;
}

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
    Wake wake = WaitOnEnd(*end, {end->ownDoorbell()}, readerStop, kDoorbellWaitMilliseconds);
    if (wake.kind == Wake::kTimeout) {
        // A text has waited a whole doorbell wait without its reader: a ring was
        // missed or went with a reader that ended. Ours is taken now; for one of
        // ours the peer's reader is rung again.
        if (OwnTextWaiting(*end)) {
            RingPeer(*end);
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
    if (outcome == ReadOutcome::kOwnText || outcome == ReadOutcome::kStopped) return;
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
    if (!startServer(false)) {
        WriteLog("   SemShareMemoryService::init fail for startServer fail!!!\n");
        return false;
    }
    startRecvThread();
    return true;
}

bool SemShareMemoryService::startServer(bool server) {
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        if (!onSemaphorInit()) {
            WriteLog("SemShareMemoryService::startServer fail %d times: : onSemaphorInit fail\n",
                     attempt);
            continue;
        }
        if (server) {
            if (startShareMemoryServer()) return true;
            WriteLog(
                "SemShareMemoryService::startServer fail %d times: startShareMemoryServer fail\n",
                attempt);
        } else {
            if (startShareMemoryClient()) return true;
            WriteLog(
                "SemShareMemoryService::startServer fail %d times: startShareMemoryClient fail\n",
                attempt);
        }
    }
    // Semaphores opened by an attempt whose later step failed go too.
    closeShareMemory();
    return false;
}

void SemShareMemoryService::startRecvThread() {
    std::lock_guard<std::mutex> lock(_mutex);
    ReaderStop& stop = Stop();
    if (_recvThread.joinable()) {
        // A reader still runs: it is stopped before another takes its place.
        stop.requested = true;
        platform::SetEvent(stop.event.get());
        _recvThread.join();
    }
    stop.requested = false;
    platform::ResetEvent(stop.event.get());
    _recvThread = std::thread(startRemoteMemoryThread, _onRecvCallBack);
}

void SemShareMemoryService::stopRecvThread() {
    ReaderStop& stop = Stop();
    stop.requested = true;
    platform::SetEvent(stop.event.get());
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_recvThread.joinable()) return;
    if (_recvThread.get_id() == std::this_thread::get_id()) {
        // Stopped from its own callable: it ends when the callable returns.
        _recvThread.detach();
        return;
    }
    _recvThread.join();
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
    bool logged = false;
    for (;;) {
        uint64_t waited = platform::GetTickCount64() - start;
        uint32_t left = waited >= kTokenWaitMilliseconds
                            ? 0
                            : static_cast<uint32_t>(kTokenWaitMilliseconds - waited);
        Wake wake = WaitOnEnd(*end, {end->semServer.get()}, {}, left);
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

void startRemoteMemoryThread(SemShareMemoryService::RecvCallBack callBack) {
    ReaderStop& stop = Stop();
    if (std::shared_ptr<ChannelEnd> end = OpenEnd(); end && !end->serverEnd) {
        GiveFirstToken(*end, TakeLockAbandonedNote());
    }
    std::string text;
    while (!stop.requested) RunReaderCycle(callBack, stop.event.get(), text);
    WriteLog("startRemoteMemoryThread need exit thread \n");
}

}  // namespace CECP

#include "router/packet_sender.h"

#include <system_error>
#include <utility>

#include "processcom/log_writer.h"

namespace CECP {
namespace {

// The desktop client takes one text per handshake; one that has stopped reading
// costs each text the 3 s token wait. A thousand queued texts are already far
// more backlog than any reader catches up with, so more would only grow the
// router's memory.
constexpr std::size_t kMaxQueuedPackets = 1024;
// The channel carries texts of up to 1 MiB; this holds 64 of the longest at once.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;

}  // namespace

PacketSender::PacketSender(SendFunction send, std::size_t maxTexts, std::size_t maxBytes)
    : mSend(std::move(send)),
      mMaxTexts(maxTexts != 0 ? maxTexts : kMaxQueuedPackets),
      mMaxBytes(maxBytes != 0 ? maxBytes : kMaxQueuedBytes) {
    try {
        mThread = std::thread([this] { run(); });
    } catch (const std::system_error& refused) {
        processCom::WriteLog("PacketSender cannt start the sending thread ,%s\n", refused.what());
        mStopping = true;
    }
}

PacketSender::~PacketSender() {
    stop();
}

bool PacketSender::post(std::string text) {
    enum class Said { kNothing, kFull, kAgain, kStopped } say = Said::kNothing;
    std::size_t dropped = 0;
    const std::size_t size = text.size();
    bool taken = false;
    {
        std::lock_guard lock(mMutex);
        if (mStopping) {
            say = Said::kStopped;
        } else if (mQueue.size() < mMaxTexts && size <= mMaxBytes - mQueuedBytes) {
            mQueuedBytes += size;
            mQueue.push_back(std::move(text));
            mWake.notify_one();
            taken = true;
            dropped = std::exchange(mDroppedWhileFull, 0);
            if (dropped > 0) say = Said::kAgain;
        } else if (mDroppedWhileFull++ == 0) {
            // Said once per spell of a full queue and counted at its end: a flood
            // must not become a flood of log lines.
            say = Said::kFull;
        }
    }
    switch (say) {
        case Said::kNothing:
            break;
        case Said::kFull:
            processCom::WriteLog(
                "PacketSender::post the send queue is full ,drop the packet of %zu bytes\n", size);
            break;
        case Said::kAgain:
            processCom::WriteLog(
                "PacketSender::post the send queue takes packets again ,%zu were dropped while "
                "it was full\n",
                dropped);
            break;
        case Said::kStopped:
            processCom::WriteLog(
                "PacketSender::post the sender has stopped ,drop the packet of %zu bytes\n", size);
            break;
    }
    return taken;
}

void PacketSender::close() {
    std::size_t queued = 0;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
        queued = mQueue.size();
        mQueue.clear();
        mQueuedBytes = 0;
        dropped = std::exchange(mDroppedWhileFull, 0);
        mWake.notify_one();
    }
    if (queued > 0 || dropped > 0) {
        processCom::WriteLog(
            "PacketSender::stop drop %zu packets that were not sent ,%zu were dropped before "
            "while the queue was full\n",
            queued, dropped);
    }
}

void PacketSender::stop() {
    close();
    if (mThread.joinable()) mThread.join();
}

void PacketSender::run() {
    std::unique_lock lock(mMutex);
    for (;;) {
        mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
        if (mStopping) return;
        std::string text = std::move(mQueue.front());
        mQueue.pop_front();
        mQueuedBytes -= text.size();
        lock.unlock();
        mSend(std::move(text));
        lock.lock();
    }
}

}  // namespace CECP

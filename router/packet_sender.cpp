#include "router/packet_sender.h"

#include <utility>

#include "processcom/log_writer.h"

namespace CECP {
namespace {

// The desktop client takes one text per handshake; one that has stopped reading
// costs each text the 3 s token wait. A thousand queued texts are already far
// more backlog than any reader catches up with, so more would only grow the
// router's memory.
constexpr std::size_t kMaxQueuedPackets = 1024;
// A router message, and so a packet's data, can be almost 5 MiB; this holds a
// dozen of the largest at once.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;

}  // namespace

PacketSender::PacketSender(SendFunction send)
    : mSend(std::move(send)), mThread([this] { run(); }) {}

PacketSender::~PacketSender() {
    stop();
}

bool PacketSender::post(std::string text) {
    {
        std::lock_guard lock(mMutex);
        if (!mStopping && mQueue.size() < kMaxQueuedPackets &&
            text.size() <= kMaxQueuedBytes - mQueuedBytes) {
            mQueuedBytes += text.size();
            mQueue.push_back(std::move(text));
            mWake.notify_one();
            return true;
        }
    }
    processCom::WriteLog(
        "PacketSender::post the send queue is full ,drop the packet of %zu bytes\n", text.size());
    return false;
}

void PacketSender::stop() {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
        dropped = mQueue.size();
        mQueue.clear();
        mQueuedBytes = 0;
        mWake.notify_one();
    }
    if (mThread.joinable()) mThread.join();
    if (dropped > 0) {
        processCom::WriteLog("PacketSender::stop drop %zu packets that were not sent\n", dropped);
    }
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

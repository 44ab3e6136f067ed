// The thread that carries the router's outgoing CECP packet texts to the channel,
// so that the thread handing them over (the router's receive thread) never waits
// for the desktop client. Texts go out one at a time, in the order they were
// posted. The queue is bounded in texts and in bytes; a text that does not fit is
// refused, and the caller learns it from post(). The log says when the queue
// first refuses, and how many it refused once it takes texts again.
//
// close() refuses further texts and drops the queued ones with a log line; stop()
// closes and then waits for the thread, which may still be inside the send
// function until then. After stop() nothing is sent any more, so the send
// function may refer to objects that go right after it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace CECP {

class PacketSender {
  public:
    using SendFunction = std::function<void(std::string)>;

    // The queue's bounds: by default those of the router's outgoing packets
    // (see packet_sender.cpp); a queue that must hold more says so.
    explicit PacketSender(SendFunction send, std::size_t maxTexts = 0, std::size_t maxBytes = 0);
    ~PacketSender();
    PacketSender(const PacketSender&) = delete;
    PacketSender& operator=(const PacketSender&) = delete;

    // Whether the sending thread runs: the system may refuse to start it, and
    // then nothing is taken.
    bool running() const { return mThread.joinable(); }
    // Queues a text for sending; false when the queue is full or stopped, or no
    // sending thread runs.
    bool post(std::string text);
    void close();
    void stop();

  private:
    void run();

    SendFunction mSend;
    std::size_t mMaxTexts;
    std::size_t mMaxBytes;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::string> mQueue;
    std::size_t mQueuedBytes = 0;
    // Texts refused since the queue was last found full.
    std::size_t mDroppedWhileFull = 0;
    bool mStopping = false;
    std::thread mThread;
};

}  // namespace CECP

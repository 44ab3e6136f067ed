// The router's end of the shared-memory text channel to the desktop client, as
// one object: it opens the client end (five attempts), runs the reader thread
// that hands every text from the peer to the receive callable, and sends one
// text at a time under the buffer token.
//
// Contract:
//  - The end is process-wide: one service at a time may be active in a process.
//  - `init` runs on the thread that is to hold the channel's client lock for the
//    life of the end (the router's main thread); the lock is released when the end
//    is closed on that thread, and otherwise when that thread next starts an end,
//    or ends.
//  - `send` may be called from any number of threads at once; they pass the
//    token one at a time, in the order they came. It never hands this end's own
//    texts to its own reader: a text sent reaches the peer's reader once.
//  - The callable runs on the reader thread, with a text that is valid only
//    during the call; whatever it refers to must outlive `uninit` (or
//    `stopRecvThread`), which waits for the reader to end.
//  - `uninit` may be called any number of times, from any thread; it returns
//    promptly even while the reader or senders wait on the channel. An `uninit`
//    while `init` runs on another thread calls that start off: `init` returns
//    false, and nothing of it stays open or running.
//  - `startRecvThread` and `stopRecvThread` may race on two threads: the later
//    one holds, and neither waits for ever.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace CECP {

struct ReaderStop;

class SemShareMemoryService {
  public:
    using RecvCallBack = std::function<void(const char* text)>;

    explicit SemShareMemoryService(RecvCallBack onRecvCallBack);
    ~SemShareMemoryService();
    SemShareMemoryService(const SemShareMemoryService&) = delete;
    SemShareMemoryService& operator=(const SemShareMemoryService&) = delete;

    // Opens the client end and starts the reader. False (with its line) when the
    // callable is empty or the end cannot be opened in five attempts.
    bool init();
    // Up to five attempts at the semaphores and then the server end (true) or the
    // client end (false).
    bool startServer(bool server);
    void startRecvThread();
    // Stops the reader and waits for it to end.
    void stopRecvThread();
    // Closes the end, then stops the reader.
    void uninit();
    // Sends one text (at most 1,048,575 bytes): token, write handshake, doorbell.
    // A send that placed no text gives the token back.
    bool send(const char* text, size_t length);

  private:
    // With `_mutex` held: starts a reader unless one runs.
    // False (logged) when the system refuses the reader's thread.
    bool startReaderLocked();

    const RecvCallBack _onRecvCallBack;
    std::thread _recvThread;
    // The running reader's stop request.
    std::shared_ptr<ReaderStop> _recvStop;
    // Guards `_recvThread` and `_recvStop` against starts and stops from several
    // threads.
    std::mutex _mutex;
};

// Body of the reader thread: takes every text the peer writes and hands it to
// `callBack`, until `stop` is requested. The client end's reader first puts
// the one buffer token into circulation (or, while a text waits unread, takes
// that text first: see GiveFirstToken).
void startRemoteMemoryThread(SemShareMemoryService::RecvCallBack callBack,
                             std::shared_ptr<ReaderStop> stop);

}  // namespace CECP

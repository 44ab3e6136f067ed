// The router side of process communication: owns the router mailbox
// "KTXROUTERMEMORY" under the fixed identity "qmrplateform". Clients register
// with it, ask it for the participant list, send it messages (handed to the
// receive callback given to startServer) and have it forward messages to other
// participants. Two threads serve: the receive thread, one message per wake-up
// (and a look at the mailbox at least every period, for a message whose
// wake-up was lost), and the monitor, which every 3000 ms drops participants
// whose wake-up event is gone and announces them to the rest. Everything the
// router sends to a participant goes through its delivery (delivery_service.h),
// so neither thread ever waits for a participant.
//
// Threads: startServer and stopServer are serialised; both server threads end
// through a stop request and a wake-up and are joined by stopServer, which the
// destructor runs, so a Platform never goes while its threads run.
// PROCESS_COM_ROUTER_ONLINE stops the service from a stop thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "processcom/cache_block.h"
#include "processcom/delivery_service.h"
#include "processcom/handle_cache.h"
#include "processcom/process_cross_base.h"
#include "processcom/stop_signal.h"

namespace processCom {

class Platform : public ProcessCrossBase {
  public:
    Platform();
    // Stops a running server and waits for every thread of it.
    ~Platform();

    // False when another router serves (or this one does already). The mailbox
    // of a router that has gone is taken over, messages in it included, also
    // while others still hold it open. A stopped Platform may be started again.
    bool startServer(RecvDataCallBack callback);
    bool stopServer();
    // Runs stopServer on a thread of its own. From the server's own threads only
    // with wait false: they would wait for themselves.
    bool stopServerAsync(bool wait);
    // One liveness pass over the table.
    bool CheckClientAlive();

    bool IsServing() const;
    // A stop has been asked for and the threads are on their way out.
    bool IsStopping() const { return isStop.load(); }
    // Messages waiting for participant `id`, for inspection.
    size_t Waiting(const std::string& id) { return delivery.Waiting(id); }

  private:
    using Clock = std::chrono::steady_clock;

    // `serving` tells startServer whether the thread got to serve the mailbox.
    int RecvDataThread(std::promise<bool>* serving);
    // After the mailbox could not be made: takes over the mailbox of a router
    // that has gone, if that is what is there.
    bool AdoptMailbox();
    int MonitorClientThread();
    int StopServerThread();
    // Looks at the mailbox until `until` for a message that `take` (without
    // waiting for the lock) takes out; true when one was.
    template <typename Take>
    bool LookForMessage(Clock::time_point until, TakenMessage* message, Take take);
    // Handles one message taken out of the mailbox.
    void DispatchMessage(TakenMessage& message);
    void RouteMessage(const char* payload, int len);
    bool OnServerThread() const;

    std::atomic<bool> isStop{false};
    std::atomic<std::thread::id> recvThreadId{};
    std::thread recvThread;
    std::atomic<std::thread::id> monitorThreadId{};
    std::thread monitorThread;
    std::string ownNotifyEventName;
    CacheBlock ownCache;
    KeptHandlesUser keptHandlesUser;
    DeliveryService delivery;

    // Serialises startServer and stopServer.
    mutable std::mutex lifecycleMutex;
    // Wakes the monitor from its pause when the server stops.
    StopSignal monitorWake;
    // The thread started by stopServerAsync(false); joined by the next
    // startServer or by the destructor.
    std::mutex stopThreadMutex;
    std::thread stopThread;
};

}  // namespace processCom

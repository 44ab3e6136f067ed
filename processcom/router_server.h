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
// A registration, a liveness pass's removals and the application's broadcast
// decide under tableMutex and post what they announce to the delivery before
// letting go of it (the delivery never takes tableMutex), so every participant
// hears of arrivals and leaves in the order the table saw them. The receive
// thread never waits for a receiver: what a receiver's queue cannot take is
// dropped with a line that counts it (RouteMessage).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    // The application's broadcast. In the first moments of a router's service,
    // while the participants of the router before it come back, it also goes to
    // each one that registers then (see kRejoinGrace).
    bool BroadcastMsg(const char* data, int len);

    bool IsServing() const;
    // A stop has been asked for and the threads are on their way out.
    bool IsStopping() const { return isStop.load(); }
    // Messages waiting for participant `id`, for inspection.
    size_t Waiting(const std::string& id) { return delivery.Waiting(id); }

  private:
    using Clock = std::chrono::steady_clock;

    // `serving` tells startServer whether the thread got to serve the mailbox;
    // `adopted`: the mailbox was taken over, and its seal is taken away first.
    int RecvDataThread(std::promise<bool>* serving, bool adopted);
    // After the mailbox could not be made: takes over the mailbox of a router
    // that has gone, if that is what is there.
    bool AdoptMailbox();
    // Takes into the table the participants that a successor of this process
    // handed over (successor_handover.h).
    void KeepHandedOverParticipants();
    int MonitorClientThread();
    int StopServerThread();
    // Looks at the mailbox until `until` for a message that `take` (without
    // waiting for the lock) takes out; true when one was.
    template <typename Take>
    bool LookForMessage(Clock::time_point until, TakenMessage* message, Take take);
    // Handles one message taken out of the mailbox.
    void DispatchMessage(TakenMessage& message);
    void RouteMessage(const char* payload, int len);
    // A message for `to` that its queue could not take is dropped: the line
    // names the receiver and counts what was dropped to it. Receive thread only.
    void DroppedForRoom(const std::string& to, const char* where);
    // A registration: the participant joins the table (in place of an entry of
    // the same id whose process has ended), is announced, and gets what was
    // held for it.
    void Register(const IdentificationItem& item);
    bool OnServerThread() const;
    // The table's entries; the caller holds tableMutex.
    std::vector<IdentificationItem> TableSnapshot() const;
    // The router's announcement to each of `receivers` but itself, by its
    // delivery; nobody is waited for. May be called with tableMutex held.
    void Announce(const std::vector<IdentificationItem>& receivers, int cmd, const char* data,
                  int len);
    // Within kRejoinGrace of the start of the service.
    bool InGrace() const;

    std::atomic<bool> isStop{false};
    std::atomic<std::thread::id> recvThreadId{};
    std::thread recvThread;
    std::atomic<std::thread::id> monitorThreadId{};
    std::thread monitorThread;
    std::string ownNotifyEventName;
    CacheBlock ownCache;
    // Rung by participants that have taken a message (kRouterTakenEvent).
    platform::UniqueHandle doorbell;
    KeptHandlesUser keptHandlesUser;
    // When the service started: on the steady clock, and in seconds since 1970
    // as registration times are.
    std::atomic<Clock::rep> startedAt{0};
    std::atomic<int64_t> startedAtSeconds{0};
    // What the application broadcast while in grace, and to whom it went.
    struct HeldBroadcast {
        std::string from;
        std::vector<char> payload;
        std::set<std::string> reached;
    };
    // Messages dropped because a receiver's queue was at its bound, by receiver;
    // the receive thread's own.
    std::map<std::string, uint64_t> droppedForRoom;
    // Taken with tableMutex held (BroadcastMsg), never the reverse.
    std::mutex heldBroadcastsMutex;
    std::deque<HeldBroadcast> heldBroadcasts;
    size_t heldBroadcastBytes = 0;
    // Wakes the receive thread's fallback wait and the monitor from their
    // pauses when the server stops.
    StopSignal monitorWake;
    // Wakes the monitor for a liveness pass at once: a participant's process
    // has ended. Before the delivery, whose watches nudge it until it goes.
    StopSignal livenessWake;
    DeliveryService delivery;

    // Serialises startServer and stopServer.
    mutable std::mutex lifecycleMutex;

    // The thread started by stopServerAsync(false); joined by the next
    // startServer or by the destructor.
    std::mutex stopThreadMutex;
    std::thread stopThread;
};

}  // namespace processCom

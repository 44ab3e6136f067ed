// The participant end of process communication. A suite process owns one
// (normally through MultiProcessComunicateWrapClient): it creates its own
// mailbox and wake-up event, runs its receive thread, registers with the router
// "qmrplateform", keeps a copy of the participant table and sends messages to the
// router or, through it, to other participants. Registration starts the monitor
// thread, which notices the loss and return of the router and elects a
// successor when the router has gone.
//
// Threads: the application calls the operations; the receive thread and the
// monitor thread work on the same object. Both threads end through a stop
// request and a wake-up (UnInitClient, run by the destructor), never from
// outside, so no lock is ever left held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "processcom/cache_block.h"
#include "processcom/mailbox_link.h"
#include "processcom/peer_links.h"
#include "processcom/process_cross_base.h"
#include "processcom/process_watch.h"
#include "processcom/stop_signal.h"

namespace processCom {

class Client : public ProcessCrossBase {
  public:
    Client();
    ~Client();

    bool InitClient(const char* clientId, int bufferSize, RecvDataCallBack callback);
    // Registers and starts the monitor; returns no earlier than a second after
    // the call, to give the router time to take the registration in.
    bool RegToRouter();
    // Replaces the table by the router's list. Waits at most about 10 s for it,
    // asking again while no answer comes.
    bool GetAllOnlineClient();
    bool RouterMsg(char* dst, char* data, int len);
    bool RouteDataToCECPClient(char* data, int len);
    bool IsServerAlive();
    bool IsRouterInstanceRunning();
    // The same without its log line.
    bool RouterInstanceRunsQuietly();
    bool CECPServerOnline();
    bool IsServerOnline() const { return serverOnline.load(); }
    void SetCECPInitCallBack(CECPInitCallBack callback);
    void SetNewServerInitCallBack(NewServerInitCallBack callback);
    bool NotifyServer();
    void UnInitClient();

    // One pass over the table that drops participants whose mailbox is gone.
    bool PruneOfflineClients();
    // True when this client is the earliest-registered entry of its table.
    bool ElectSuccessor();
    // Leaves a copy of the table for a router that this process starts next
    // (successor_handover.h).
    void HandOverTable();

  private:
    int RecvDataThread();
    int MonitorServerThread();
    // Writes the registration into the router's mailbox and keeps the way to
    // that router: its mailbox, its number and the watch of its process.
    // `settle`: wait a second afterwards, as RegToRouter does.
    bool RegisterWithRouter(bool settle);
    // The monitor's way back to a router: registers without the pauses of
    // RegToRouter and asks for the list, which is merged into the table.
    bool Rejoin();
    // Asks for the participant list and waits (bounded) for it; with `merge`,
    // participants the table knows and the list does not stay while they live.
    bool FetchClientList(bool merge);
    // Whether a router serves the router's mailbox, without a log line.
    bool RouterPresent();
    // Whether the router that serves now is another than the one registered with.
    bool RouterReplaced();
    // Watches the process of the router registered with (when it tells which).
    void WatchRouter(uint32_t pid);
    // Stores a list reply: replaces the table, or merges it in when asked to.
    void StoreClientList(const char* data, int len);
    // The table's announced count.
    int TableCount();
    // Looks at the own mailbox until `until` for a message; true when one is there.
    bool LookForMessage(std::chrono::steady_clock::time_point until);
    // Handles one message read into the receive buffer (`size` bytes).
    void DispatchMessage(char* buffer, int size, int* used);
    // The election's work when this client is elected: the two callbacks.
    // False when the new-server callback was not run because a router program
    // seemed to run.
    bool RunSuccessorCallbacks();
    // The new-server callback, when no router program runs (`quiet`: the look
    // writes no line). False when one seemed to run.
    bool StartNewServerUnlessInstance(bool quiet);

    std::atomic<bool> serverOnline{false};
    KeptHandlesUser keptHandlesUser;
    CacheBlock ownCache;
    // The monitor sleeps on this one: nudged when the router may have gone or
    // been replaced, requested together with `stop`. Before everything that
    // nudges it.
    StopSignal monitorWake;
    // The router's mailbox, kept open while the router serves it; losing its
    // reader wakes the monitor.
    SharedMailboxLink keptRouterLink{[this] { monitorWake.Nudge(); }};
    // The ways into other participants' mailboxes.
    PeerLinks keptPeerLinks;
    // Set when the client has registered: the receive thread opens the router's
    // doorbell anew before it rings it next.
    std::atomic<bool> doorbellStale{true};
    // The number of the router registered with (0: it tells none), and the
    // watch that wakes the monitor when that router's process ends.
    std::atomic<uint64_t> registeredInstance{0};
    std::mutex routerWatchMutex;
    std::unique_ptr<ProcessWatch> routerWatch;
    // List replies: counted as they are stored, so that a waiter knows its
    // answer has come; the next one is merged while `mergeList` is set.
    std::mutex listMutex;
    std::condition_variable listStored;
    uint64_t listsStored = 0;
    bool mergeList = false;
    std::string ownNotifyEventName;
    std::string routerNotifyEventName;
    std::thread recvThread;
    std::thread monitorThread;
    std::atomic<bool> isInited{false};
    std::atomic<bool> cecpServerOnline{false};

    std::mutex callbackMutex;
    std::shared_ptr<const CECPInitCallBack> cecpInitCallBack;
    std::shared_ptr<const NewServerInitCallBack> newServerInitCallBack;

    // Guards starting and taking the two threads.
    std::mutex threadMutex;
    StopSignal stop;
};

}  // namespace processCom

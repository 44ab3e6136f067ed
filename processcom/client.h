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
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "processcom/cache_block.h"
#include "processcom/mailbox_link.h"
#include "processcom/process_cross_base.h"
#include "processcom/stop_signal.h"

namespace processCom {

class Client : public ProcessCrossBase {
  public:
    Client();
    ~Client();

    bool InitClient(const char* clientId, int bufferSize, RecvDataCallBack callback);
    bool RegToRouter();
    // Replaces the table by the router's list. Waits at most about 10 s for it,
    // asking again while no answer comes.
    bool GetAllOnlineClient();
    bool RouterMsg(char* dst, char* data, int len);
    bool RouteDataToCECPClient(char* data, int len);
    bool IsServerAlive();
    bool IsRouterInstanceRunning();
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

  private:
    int RecvDataThread();
    int MonitorServerThread();
    // Handles one message read into the receive buffer (`size` bytes).
    void DispatchMessage(char* buffer, int size, int* used);
    // The election's work when this client is elected: the two callbacks.
    void RunSuccessorCallbacks();

    std::atomic<bool> serverOnline{false};
    KeptHandlesUser keptHandlesUser;
    CacheBlock ownCache;
    // The router's mailbox, kept open while the router serves it.
    SharedMailboxLink keptRouterLink;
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

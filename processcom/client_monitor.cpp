// The client's monitor: notices the loss and return of the router, drops
// participants that went with it, and runs the successor election.
#include <cstring>
#include <string>
#include <vector>

#include "processcom/client.h"
#include "processcom/handle_cache.h"
#include "processcom/log_writer.h"

namespace processCom {

namespace {

constexpr uint32_t kMonitorPeriodMilliseconds = 5000;
// After a re-registration the router announces us to everybody first.
constexpr uint32_t kReRegisterPauseMilliseconds = 2000;

}  // namespace

int Client::MonitorServerThread() {
    // The thread starts right after a successful registration.
    bool wasOnline = true;
    while (!stop.Requested()) {
        // A kept way to a router that has gone would keep its mailbox in
        // existence, the very sign looked for here.
        keptRouterLink.CloseIfUnserved();
        // The router this client registered with has gone, whether or not
        // another has taken its place since: a client that missed the loss
        // would never register with the new one.
        const bool replaced = keptRouterLink.TakeReaderLost();
        if (!IsServerAlive()) {
            WriteLog("MonitorServerThread the server out line \n");
            // The router's mailbox is gone: what this process kept of it goes too.
            keptRouterLink.Close();
            ForgetMailboxHandles(kRouterCacheLockName);
            ForgetKeptHandle(kRouterNotifyEvent);
            serverOnline.store(false);
            SetInitStatus(false);
            wasOnline = false;
            PruneOfflineClients();
            if (ElectSuccessor()) RunSuccessorCallbacks();
        } else if (!wasOnline || replaced) {
            if (wasOnline) {
                WriteLog("MonitorServerThread the server out line \n");
                serverOnline.store(false);
                SetInitStatus(false);
                wasOnline = false;
            }
            if (RegToRouter()) {
                if (stop.WaitFor(kReRegisterPauseMilliseconds)) break;
                GetAllOnlineClient();
                serverOnline.store(true);
                wasOnline = true;
            }
        }
        if (stop.WaitFor(kMonitorPeriodMilliseconds)) break;
    }
    return 1;
}

bool Client::PruneOfflineClients() {
    std::lock_guard<std::mutex> lock(tableMutex);
    std::vector<std::string> gone;
    table.ForEach([&gone](const IdentificationItem& item) {
        CacheBlock probe;
        if (!probe.InitMemory(item.cacheName, item.bufferSize, item.cacheLockName, false)) {
            gone.emplace_back(item.id);
        }
        return true;
    });
    for (const std::string& clientId : gone) {
        table.DelOneIdentification(clientId.c_str());
        ForgetMailboxHandles(clientId + kCacheLockNameSuffix);
    }
    return true;
}

bool Client::ElectSuccessor() {
    char elected[kIdSize] = {};
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        table.GetEarliestClient(elected);
    }
    return std::memcmp(selfItem.id, elected, kIdSize) == 0;
}

void Client::RunSuccessorCallbacks() {
    std::shared_ptr<const CECPInitCallBack> cecpInit;
    std::shared_ptr<const NewServerInitCallBack> newServerInit;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        cecpInit = cecpInitCallBack;
        newServerInit = newServerInitCallBack;
    }
    if (cecpInit) {
        if ((*cecpInit)()) {
            WriteLog("The client CECP client success \n");
            cecpServerOnline.store(true);
        } else {
            WriteLog("Please try to close all old version  Domora.exe \n");
        }
    }
    if (!IsRouterInstanceRunning() && newServerInit) {
        if ((*newServerInit)()) WriteLog("The new server start service success \n");
    }
}

}  // namespace processCom

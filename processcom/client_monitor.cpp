// The client's monitor: notices the loss and return of the router, drops
// participants that went with it, and runs the successor election.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "processcom/client.h"
#include "processcom/handle_cache.h"
#include "processcom/log_writer.h"
#include "processcom/successor_handover.h"

namespace processCom {

namespace {

using Clock = std::chrono::steady_clock;

// A registered client looks at its router this often; it is woken at once,
// besides, when the router's process ends or its mailbox loses its reader.
constexpr uint32_t kMonitorPeriodMilliseconds = 5000;
// While no router serves, the monitor looks for the next one (one attempt at
// opening the router's mailbox, without a log line) first soon after the loss,
// when a successor elected at the same moment is starting, then in doubling
// pauses up to the longest, so that a new router is joined within this long of
// its start. The loss itself (pruning, election, the successor's callbacks and
// their log lines) is handled once a period, as before.
constexpr uint32_t kFirstLostLookMilliseconds = 10;
constexpr uint32_t kLongestLostLookMilliseconds = 200;
// An elected client that found a router program running leaves the router
// role to it; but a program that has just been killed still seems to run for
// a moment. It looks again whether one runs this soon, then in doubling pauses
// up to the longest, until a router serves or the next pass: a successor that
// is needed starts within tens of milliseconds, and one that is not makes a
// dozen quiet looks per pass.
constexpr uint32_t kFirstInstanceLookMilliseconds = 20;
constexpr uint32_t kLongestInstanceLookMilliseconds = 1280;

}  // namespace

int Client::MonitorServerThread() {
    // The thread starts right after a successful registration.
    bool wasOnline = true;
    Clock::time_point nextLostPass{};
    uint32_t lostLook = kFirstLostLookMilliseconds;
    // Elected, with the router role left to a program that seemed to run: when
    // to look again whether it does.
    bool instanceLookDue = false;
    Clock::time_point nextInstanceLook{};
    uint32_t instanceLook = kFirstInstanceLookMilliseconds;
    while (!stop.Requested()) {
        // A kept way to a router that has gone would keep its mailbox in
        // existence, the very sign looked for here.
        keptRouterLink.CloseIfUnserved();
        // The router this client registered with has gone, whether or not
        // another has taken its place since: a client that missed the loss
        // would never register with the new one.
        const bool readerLost = keptRouterLink.TakeReaderLost();
        const Clock::time_point now = Clock::now();
        const bool lostPass = wasOnline || now >= nextLostPass;
        const bool present = lostPass ? IsServerAlive() : RouterPresent();
        uint32_t pause = kMonitorPeriodMilliseconds;
        if (!present) {
            if (lostPass) {
                WriteLog("MonitorServerThread the server out line \n");
                // The router has gone: what this process kept of it goes too,
                // but for a mailbox that still holds what this client wrote
                // (the next router takes it over and reads it).
                keptRouterLink.CloseIfUnserved();
                ForgetMailboxHandles(kRouterCacheLockName);
                ForgetKeptHandle(kRouterNotifyEvent);
                serverOnline.store(false);
                SetInitStatus(false);
                wasOnline = false;
                PruneOfflineClients();
                instanceLookDue = false;
                if (ElectSuccessor() && !RunSuccessorCallbacks()) {
                    instanceLook = kFirstInstanceLookMilliseconds;
                    instanceLookDue = true;
                    nextInstanceLook = Clock::now() + std::chrono::milliseconds(instanceLook);
                }
                nextLostPass = Clock::now() + std::chrono::milliseconds(kMonitorPeriodMilliseconds);
                lostLook = kFirstLostLookMilliseconds;
            } else if (instanceLookDue && now >= nextInstanceLook) {
                // Still elected (nobody has registered since: the table is as
                // the pass left it); the program may have gone meanwhile.
                instanceLookDue = false;
                if (!StartNewServerUnlessInstance(true)) {
                    instanceLook = std::min(instanceLook * 2, kLongestInstanceLookMilliseconds);
                    instanceLookDue = true;
                    nextInstanceLook = Clock::now() + std::chrono::milliseconds(instanceLook);
                }
            }
            pause = lostLook;
            lostLook = std::min(lostLook * 2, kLongestLostLookMilliseconds);
            if (instanceLookDue) {
                const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
                    nextInstanceLook - Clock::now());
                pause = std::min<uint32_t>(
                    pause, static_cast<uint32_t>(std::max<int64_t>(until.count(), 1)));
            }
        } else if (!wasOnline || readerLost || RouterReplaced()) {
            instanceLookDue = false;
            if (wasOnline) {
                WriteLog("MonitorServerThread the server out line \n");
                serverOnline.store(false);
                SetInitStatus(false);
                wasOnline = false;
            }
            if (Rejoin()) {
                serverOnline.store(true);
                wasOnline = true;
            } else {
                pause = kLongestLostLookMilliseconds;
            }
        }
        if (monitorWake.WaitFor(pause)) break;
    }
    return 1;
}

bool Client::Rejoin() {
    if (!RegisterWithRouter(false)) return false;
    // A failed list leaves the table as it was; registered is registered.
    FetchClientList(true);
    return true;
}

bool Client::PruneOfflineClients() {
    std::lock_guard<std::mutex> lock(tableMutex);
    std::vector<std::string> gone;
    table.ForEach([&gone](const IdentificationItem& item) {
        // Others may keep a mailbox open after its owner has gone; its reader
        // mutex says whether anybody still serves it.
        CacheBlock probe;
        if (!probe.InitMemory(item.cacheName, item.bufferSize, item.cacheLockName, false) ||
            ReaderGone(item.cacheLockName)) {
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

void Client::HandOverTable() {
    std::vector<IdentificationItem> known;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        table.ForEach([&known](const IdentificationItem& item) {
            known.push_back(item);
            return true;
        });
    }
    HandOverParticipants(std::move(known));
}

bool Client::ElectSuccessor() {
    char elected[kIdSize] = {};
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        table.GetEarliestClient(elected);
    }
    return std::memcmp(selfItem.id, elected, kIdSize) == 0;
}

bool Client::RunSuccessorCallbacks() {
    std::shared_ptr<const CECPInitCallBack> cecpInit;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        cecpInit = cecpInitCallBack;
    }
    if (cecpInit) {
        if ((*cecpInit)()) {
            WriteLog("The client CECP client success \n");
            cecpServerOnline.store(true);
        } else {
            WriteLog("Please try to close all old version  Domora.exe \n");
        }
    }
    return StartNewServerUnlessInstance(false);
}

bool Client::StartNewServerUnlessInstance(bool quiet) {
    if (quiet ? RouterInstanceRunsQuietly() : IsRouterInstanceRunning()) return false;
    std::shared_ptr<const NewServerInitCallBack> newServerInit;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        newServerInit = newServerInitCallBack;
    }
    if (!newServerInit) return true;
    // The router this process starts carries on with the participants this
    // client knows, among them any that never look for a new router.
    HandOverTable();
    if ((*newServerInit)()) WriteLog("The new server start service success \n");
    return true;
}

}  // namespace processCom

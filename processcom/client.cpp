#include "processcom/client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/process.h"
#include "processcom/gate.h"
#include "processcom/handle_cache.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"
#include "processcom/router_instance.h"
#include "processcom/router_state.h"
#include "processcom/test_point.h"

namespace processCom {

namespace {

// Whether a router program runs is looked at with this much patience for
// somebody else who looks at its mark at the same moment (they hold it for
// microseconds).
constexpr uint32_t kInstanceLookPatienceMilliseconds = 50;

// Every wait of InitClient and RegToRouter gives the receive thread (or the
// router) time to take the message first.
constexpr uint32_t kSettleMilliseconds = 1000;
// GetAllOnlineClient waits for the list this long (woken when it is stored).
constexpr auto kListWaitLimit = std::chrono::seconds(10);
// A list request that has had no answer this long is sent again: a router that
// took it while starting or stopping, or a reply dropped on the way, would
// otherwise cost the whole wait. Several times within the wait, and far longer
// than a router under load takes to answer.
constexpr auto kListAskAgainAfter = std::chrono::milliseconds(2500);
// Registrations and list requests of many clients starting together meet the
// router's mailbox full; they wait for it (kRouterBusyMilliseconds) rather than
// be refused.
bool WriteToRouter(CacheBlock* router, const char* message, int length) {
    return router->WriteCacheWithin(message, length, nullptr, 0, kRouterBusyMilliseconds);
}

// The router's wake-up: also when its mailbox refused the message, in case the
// router missed the wake-up of the message that fills it.
void WakeRouter() {
    ProcessCrossBase::NotifyClientByName(kRouterNotifyEvent);
}

// Whether the participant `item` names still lives: its wake-up event exists
// and, if it serves its mailbox with a reader mutex, that is held.
bool ParticipantLives(const IdentificationItem& item) {
    return platform::UniqueHandle(platform::OpenEvent(item.notifyEvent)) &&
           !ReaderGone(item.cacheLockName);
}

// The router's mailbox, if a router serves it. A mailbox that has lost its
// reader belongs to a router that has gone, even while handles that others
// still keep hold it in existence: registering there would be registering
// with nobody, and a monitor that took it for a router would miss the loss.
bool OpenRouterMailbox(CacheBlock* block) {
    if (block->InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false) &&
        RouterSurelyServes(*block)) {
        return true;
    }
    block->CloseCache();
    WriteLog("RegToRouter error ,make sure the router started...\n");
    return false;
}

}  // namespace

Client::Client() {
    routerLink = &keptRouterLink;
    peerLinks = &keptPeerLinks;
}

Client::~Client() {
    UnInitClient();
}

bool Client::InitClient(const char* clientId, int bufferSize, RecvDataCallBack callback) {
    if (clientId == nullptr) return false;
    const size_t idLength = std::strlen(clientId);
    if (idLength >= static_cast<size_t>(kIdSize)) {
        WriteLog("client::InitClient the id len %d more then %d", static_cast<int>(idLength),
                 kIdSize);
        return false;
    }
    if (isInited.exchange(true)) {
        WriteLog("client::InitClient the id  %s had init ", clientId);
        return true;
    }

    const std::string notifyName = std::string(clientId) + kNotifyEventSuffix;
    const std::string cacheName = std::string(clientId) + kCacheNameSuffix;
    const std::string cacheLockName = std::string(clientId) + kCacheLockNameSuffix;
    id = clientId;
    ownNotifyEventName = notifyName;

    std::memset(&selfItem, 0, sizeof(selfItem));
    selfItem.pid = platform::GetCurrentProcessId();
    CopyTextField(selfItem.id, id);
    CopyTextField(selfItem.notifyEvent, notifyName);
    CopyTextField(selfItem.cacheName, cacheName);
    CopyTextField(selfItem.cacheLockName, cacheLockName);
    selfItem.bufferSize = bufferSize;
    selfItem.registerTime = static_cast<int64_t>(std::time(nullptr));
    routerNotifyEventName = kRouterNotifyEvent;

    if (!ownCache.InitMemory(cacheName.c_str(), bufferSize, cacheLockName.c_str(), true)) {
        WriteLog("InitClient InitMemory error ,make sure the router started...\n");
        // Whatever the failed attempt obtained goes now, so that another id can be tried.
        ownCache.CloseCache();
        isInited.store(false);
        return false;
    }
    hNotifyEvent.reset(platform::CreateEvent(ownNotifyEventName.c_str(), true, false));

    stop.Reset();
    monitorWake.Reset();
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        try {
            recvThread = std::thread([this] { RecvDataThread(); });
        } catch (const std::system_error& refused) {
            // Without its receive thread nobody would read the mailbox: the
            // client is not set up, and what it made goes.
            WriteLog("client::InitClient cannt start the receive thread ,%s\n", refused.what());
            hNotifyEvent.reset();
            ownCache.CloseCache();
            isInited.store(false);
            return false;
        }
    }
    stop.WaitFor(kSettleMilliseconds);

    {
        std::lock_guard<std::mutex> lock(tableMutex);
        routerItem = RouterIdentity();
    }
    SetRecvDataCallBack(std::move(callback));
    return true;
}

bool Client::RegToRouter() {
    // Nothing can be registered without a client that is set up (its mailbox
    // and wake-up event, which the router checks for) and an id that others can
    // address: the caller is told so instead of hearing of a success that
    // registered nobody.
    if (!isInited.load()) {
        WriteLog("client::RegToRouter the client is not inited ,not registered\n");
        return false;
    }
    if (id.empty()) {
        WriteLog("client::RegToRouter the client has no id ,not registered\n");
        return false;
    }
    return RegisterWithRouter(true);
}

bool Client::RegisterWithRouter(bool settle) {
    CacheBlock router;
    if (!OpenRouterMailbox(&router)) return false;
    char* packed = nullptr;
    int packedLen = 0;
    if (!PackMsg(PROCESS_COM_REG, id.c_str(), nullptr, reinterpret_cast<const char*>(&selfItem),
                 kItemSize, 1, 0, &packed, &packedLen)) {
        return false;
    }
    MallocBuffer message(packed);
    // Which router this is, read before the registration goes in: one that
    // replaced it meanwhile is then a router registered with nobody, which the
    // monitor finds.
    uint64_t instance = 0;
    uint32_t routerPid = 0;
    if (const RouterState* state = RouterStateOf(router)) {
        instance = state->instance.load();
        routerPid = state->pid.load();
    }
    if (!WriteToRouter(&router, packed, packedLen)) {
        WakeRouter();
        return false;
    }
    NotifyServer();
    registeredInstance.store(instance);
    // No lock held: a test may end the router here, before it is watched.
    ReachTestPoint("client.before-router-watch");
    WatchRouter(routerPid);
    doorbellStale.store(true);
    // The link to the router registered with tells the monitor when it goes,
    // also when another router has taken its place before the monitor looks.
    keptRouterLink.Open(routerItem);
    if (settle) stop.WaitFor(kSettleMilliseconds);
    message.reset();
    SetInitStatus(true);

    std::lock_guard<std::mutex> lock(threadMutex);
    // One monitor per client; none once the client is being torn down.
    if (!monitorThread.joinable() && !stop.Requested()) {
        try {
            monitorThread = std::thread([this] { MonitorServerThread(); });
        } catch (const std::system_error& refused) {
            // Registered, but nothing would notice the router going: the caller
            // is told, and a later registration tries again.
            WriteLog("client::RegToRouter cannt start the monitor thread ,%s\n", refused.what());
            return false;
        }
    }
    return true;
}

void Client::WatchRouter(uint32_t pid) {
    std::unique_ptr<ProcessWatch> previous;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(routerWatchMutex);
        previous = std::move(routerWatch);
        // A router in this very process is not watched: it cannot end before us.
        if (pid != 0 && pid != platform::GetCurrentProcessId()) {
            routerWatch = std::make_unique<ProcessWatch>(pid, [this] { monitorWake.Nudge(); });
            // A router that ended between our look at its page and the watch
            // can no longer be watched: nothing would tell the monitor, which
            // would learn of it only at its next period. It looks at once.
            ended = !routerWatch->Watching();
        }
    }
    if (ended) monitorWake.Nudge();
}

bool Client::GetAllOnlineClient() {
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        table.Clear();
    }
    if (!FetchClientList(false)) return false;
    serverOnline.store(true);
    return true;
}

bool Client::FetchClientList(bool merge) {
    char* packed = nullptr;
    int packedLen = 0;
    if (!PackMsg(PROCESS_COM_GET_ALL_CLIENT, id.c_str(), nullptr,
                 reinterpret_cast<const char*>(&selfItem), kItemSize, 1, 0, &packed, &packedLen)) {
        return false;
    }
    MallocBuffer message(packed);
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        before = listsStored;
        mergeList = merge;
    }
    auto ask = [&] {
        CacheBlock router;
        if (!OpenRouterMailbox(&router)) return false;
        if (!WriteToRouter(&router, packed, packedLen)) {
            WakeRouter();
            return false;
        }
        NotifyServer();
        return true;
    };
    if (!ask()) return false;

    // The router answers only requesters in its table and may go before it
    // answers; the wait is bounded, and a stop of this client ends it early.
    // A list that replaces the table must bring somebody (this client at least)
    // to count as the answer.
    const auto deadline = std::chrono::steady_clock::now() + kListWaitLimit;
    auto askAgain = std::chrono::steady_clock::now() + kListAskAgainAfter;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(listMutex);
            const auto until = std::min(deadline, askAgain);
            listStored.wait_until(lock, until, [&] {
                return stop.Requested() || (listsStored != before && (merge || TableCount() > 0));
            });
            if (stop.Requested()) return false;
            if (listsStored != before && (merge || TableCount() > 0)) return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            WriteLog("GetAllOnlineClient wait the client list time out\n");
            return false;
        }
        if (now >= askAgain) {
            askAgain = now + kListAskAgainAfter;
            ask();
        }
    }
}

bool Client::RouterMsg(char* dst, char* data, int len) {
    if (dst == nullptr || len < 0 || (data == nullptr && len > 0)) return false;
    bool online = false;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        online = table.FindById(dst) != nullptr;
    }
    if (!online) {
        WriteLog("RouterMsg the client %s not online \n", dst);
        return false;
    }
    // The router holds as much as it takes for dst: this sender waits for it to
    // go out before it hands over more, and is told if it does not.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRouterBusyMilliseconds);
    if (!Gates::WaitOpen([&] { return keptRouterLink.GateClosed(dst); }, deadline, stop)) {
        if (!stop.Requested()) {
            WriteLog("RouterMsg the router holds too much for %s ,not sent \n", dst);
        }
        return false;
    }
    char* inner = nullptr;
    int innerLen = 0;
    if (!PackMsg(PROCESS_COM_MSG, id.c_str(), dst, data, len, 1, 0, &inner, &innerLen)) {
        return false;
    }
    MallocBuffer owner(inner);
    return SendDataByName(kRouterId, PROCESS_COM_ROUTE_MSG, inner, innerLen);
}

bool Client::RouteDataToCECPClient(char* data, int len) {
    return SendDataByName(kRouterId, PROCESS_COM_MSG, data, len);
}

bool Client::IsServerAlive() {
    CacheBlock router;
    return OpenRouterMailbox(&router);
}

bool Client::RouterPresent() {
    return LookAtRouter().served;
}

bool Client::RouterReplaced() {
    const uint64_t registered = registeredInstance.load();
    if (registered == 0) return false;
    const RouterSight sight = LookAtRouter();
    return sight.served && sight.instance != 0 && sight.instance != registered;
}

int Client::TableCount() {
    std::lock_guard<std::mutex> lock(tableMutex);
    return table.count;
}

void Client::StoreClientList(const char* data, int len) {
    bool merge = false;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        merge = std::exchange(mergeList, false);
    }
    if (!merge) {
        SetAllClientList(data, len);
    } else {
        // A new router lists whoever has joined it so far; the others come back
        // one by one and are announced as they do. Until then they stay in the
        // table, so that messages for them are not refused as if they had left,
        // unless they have left indeed.
        IdentificationMemory listed;
        listed.ParseClientList(data, len);
        std::vector<IdentificationItem> known;
        {
            std::lock_guard<std::mutex> lock(tableMutex);
            table.ForEach([&](const IdentificationItem& item) {
                known.push_back(item);
                return true;
            });
        }
        std::vector<IdentificationItem> kept;
        for (const IdentificationItem& item : known) {
            if (listed.FindById(item.id) == nullptr && ParticipantLives(item)) kept.push_back(item);
        }
        std::lock_guard<std::mutex> lock(tableMutex);
        table.ParseClientList(data, len);
        for (const IdentificationItem& item : kept) table.AddOneIdentification(&item);
    }
    {
        std::lock_guard<std::mutex> lock(listMutex);
        ++listsStored;
    }
    listStored.notify_all();
}

bool Client::IsRouterInstanceRunning() {
    if (!RouterInstanceRunsQuietly()) return false;
    WriteLog("The Brannock instance is running \n");
    return true;
}

bool Client::RouterInstanceRunsQuietly() {
    // The event alone outlives a program that has just been killed for a
    // moment; its holder's mark does not.
    return RouterInstanceLives(kInstanceLookPatienceMilliseconds);
}

bool Client::CECPServerOnline() {
    if (cecpServerOnline.load()) return true;
    return IsRouterInstanceRunning();
}

void Client::SetCECPInitCallBack(CECPInitCallBack callback) {
    std::shared_ptr<const CECPInitCallBack> stored;
    if (callback) stored = std::make_shared<const CECPInitCallBack>(std::move(callback));
    std::lock_guard<std::mutex> lock(callbackMutex);
    cecpInitCallBack.swap(stored);
}

void Client::SetNewServerInitCallBack(NewServerInitCallBack callback) {
    std::shared_ptr<const NewServerInitCallBack> stored;
    if (callback) stored = std::make_shared<const NewServerInitCallBack>(std::move(callback));
    std::lock_guard<std::mutex> lock(callbackMutex);
    newServerInitCallBack.swap(stored);
}

bool Client::NotifyServer() {
    return NotifyClientByName(routerNotifyEventName.c_str());
}

void Client::UnInitClient() {
    isInited.store(false);
    // The threads see the request at their next check; the receive thread is
    // woken through its own event, the monitor through its own signal, and a
    // wait for a list through the list's.
    stop.Request();
    monitorWake.Request();
    { std::lock_guard<std::mutex> lock(listMutex); }
    listStored.notify_all();
    std::thread receiver;
    std::thread monitor;
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        receiver = std::move(recvThread);
        monitor = std::move(monitorThread);
    }
    if (receiver.joinable()) {
        if (hNotifyEvent) platform::SetEvent(hNotifyEvent.get());
        receiver.join();
    }
    if (monitor.joinable()) monitor.join();
    {
        std::unique_ptr<ProcessWatch> watch;
        std::lock_guard<std::mutex> lock(routerWatchMutex);
        watch = std::move(routerWatch);
    }
    hNotifyEvent.reset();
    ownCache.CloseCache();
    keptRouterLink.Close();
    keptPeerLinks.CloseAll();
    SetInitStatus(false);
    std::lock_guard<std::mutex> lock(tableMutex);
    table.Clear();
}

}  // namespace processCom

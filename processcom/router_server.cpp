#include "processcom/router_server.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "platform/processor.h"
#include "platform/wait.h"
#include "processcom/arrival_spin.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"
#include "processcom/process_watch.h"
#include "processcom/router_state.h"
#include "processcom/successor_handover.h"
#include "processcom/test_point.h"

namespace processCom {

namespace {

constexpr uint32_t kLivenessPeriodMilliseconds = 3000;
// A pass woken for a participant that has gone comes no sooner than this after
// the one before it.
constexpr uint32_t kLivenessGatherMilliseconds = 200;
// The receive thread looks at its mailbox at least this often. A sender that
// dies between writing its message and setting the wake-up event leaves a
// message nobody was woken for, and the router's mailbox serves everybody:
// until it is read, every other sender waits. Two looks a second cost an idle
// router nothing measurable.
constexpr uint32_t kReceivePeriodMilliseconds = 500;
// Messages from this size on are handed on from the mailbox itself rather than
// from a copy: copying 64 KiB takes longer than a wake-up, the most a sender
// can lose by finding the mailbox full a moment longer.
constexpr size_t kReadInPlaceFrom = 64 * 1024;
// The nominal capacity the router's table announces; nothing enforces it.
constexpr int kRouterTableCapacity = 100;
// A router that has just started serves participants of the router before it
// (which may have died a moment ago) that have not registered with it yet:
// they come back within a fraction of a second (their monitors watch the old
// router's process and look for a new one at least five times a second), and messages
// routed to one of them meanwhile are held for it this long rather than
// dropped as for a participant that is not online; what the application
// broadcasts meanwhile also goes to each one as it registers. Beyond it, held
// messages are dropped with a log line that counts them.
constexpr auto kRejoinGrace = std::chrono::seconds(10);
// Whether a mailbox is served decides whether it is taken over: a look at its
// reader mutex waits this long for one who only looks at it too.
constexpr uint32_t kSureLookMilliseconds = 50;
// What the application broadcast in grace is kept for participants that come
// back, up to this much; beyond it the oldest goes, with a log line.
constexpr size_t kHeldBroadcasts = 1024;
constexpr size_t kHeldBroadcastBytes = 16u << 20;

}  // namespace

Platform::Platform() : ownNotifyEventName(kRouterNotifyEvent) {
    outbox = &delivery;
    id = kRouterId;
    selfItem = RouterIdentity();
    table.maxCount = kRouterTableCapacity;
    // A participant whose process ended is dropped at once, not at the next
    // pass.
    delivery.OnReceiverEnded([this](const std::string&) { livenessWake.Nudge(); });
}

bool Platform::InGrace() const {
    return Clock::now().time_since_epoch().count() - startedAt.load() <
           std::chrono::duration_cast<Clock::duration>(kRejoinGrace).count();
}

Platform::~Platform() {
    stopServer();
    std::thread pending;
    {
        std::lock_guard<std::mutex> lock(stopThreadMutex);
        pending = std::move(stopThread);
    }
    if (pending.joinable()) pending.join();
}

bool Platform::IsServing() const {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    return recvThread.joinable();
}

bool Platform::OnServerThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return self == recvThreadId.load() || self == monitorThreadId.load();
}

bool Platform::startServer(RecvDataCallBack callback) {
    // A stop thread of an earlier session has finished its work before anything
    // of the new session exists, so it cannot stop the new one.
    {
        std::thread pending;
        {
            std::lock_guard<std::mutex> lock(stopThreadMutex);
            pending = std::move(stopThread);
        }
        if (pending.joinable()) pending.join();
    }
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (recvThread.joinable()) {
        // Serving already: the mailbox exists, as it does for another router, and
        // the attempt fails the same way without touching the running service.
        CacheBlock second;
        second.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, true);
        WriteLog("platform::startServer ...............InitMemory error \n");
        return false;
    }
    bool adopted = false;
    if (!ownCache.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, true,
                             static_cast<int>(kRouterStateBytes))) {
        ownCache.CloseCache();
        adopted = AdoptMailbox();
        if (!adopted) {
            WriteLog("platform::startServer ...............InitMemory error \n");
            return false;
        }
    }
    hNotifyEvent.reset(platform::CreateEvent(ownNotifyEventName.c_str(), true, false));
    // The event may have outlived an earlier router. A new mailbox is empty, so a
    // wake-up left in it means nothing; one taken over may hold a message that
    // its sender had handed over for good, and is looked at at once.
    if (hNotifyEvent) {
        if (adopted) {
            platform::SetEvent(hNotifyEvent.get());
        } else {
            platform::ResetEvent(hNotifyEvent.get());
        }
    }
    SetRecvDataCallBack(std::move(callback));

    isStop.store(false);
    monitorWake.Reset();
    livenessWake.Reset();
    startedAt.store(Clock::now().time_since_epoch().count());
    startedAtSeconds.store(static_cast<int64_t>(std::time(nullptr)));
    {
        std::lock_guard<std::mutex> held(heldBroadcastsMutex);
        heldBroadcasts.clear();
        heldBroadcastBytes = 0;
    }
    // The receive thread's hold on the mailbox's reader mutex decides who
    // serves: of two routers that both found the mailbox free (one making it,
    // one taking over what was left of a router that died), one gets it.
    // Shared with the thread: it may still be inside set_value when the answer
    // is taken here.
    auto serving = std::make_shared<std::promise<bool>>();
    std::future<bool> served = serving->get_future();
    try {
        recvThread =
            std::thread([this, serving, adopted] { RecvDataThread(serving.get(), adopted); });
    } catch (const std::system_error& refused) {
        WriteLog("platform::startServer cannt start the receive thread ,%s\n", refused.what());
        serving->set_value(false);
    }
    recvThreadId.store(recvThread.get_id());
    if (!served.get()) {
        isStop.store(true);
        if (recvThread.joinable()) recvThread.join();
        recvThreadId.store(std::thread::id());
        hNotifyEvent.reset();
        SetRecvDataCallBack(nullptr);
        ownCache.CloseCache();
        WriteLog("platform::startServer ...............InitMemory error \n");
        return false;
    }
    ReachTestPoint("router.serving");
    // From here on participants know this router by its number and process,
    // and ring its doorbell when they have taken what it wrote to them.
    RouterState* page = nullptr;
    if (void* beyond = ownCache.Beyond(kRouterStateBytes)) {
        PublishRouter(beyond, platform::GetCurrentProcessId());
        page = RouterStateOf(ownCache);
    }
    doorbell.reset(platform::CreateEvent(kRouterTakenEvent, false, false));
    bool started = delivery.Attach(page, doorbell.get());
    if (started) {
        try {
            monitorThread = std::thread([this] { MonitorClientThread(); });
        } catch (const std::system_error& refused) {
            WriteLog("platform::startServer cannt start the monitor thread ,%s\n", refused.what());
            started = false;
        }
    }
    if (!started) {
        // A router that could not notice vanished participants, or could not
        // write to them, is no router: it does not serve at all.
        isStop.store(true);
        monitorWake.Request();
        if (hNotifyEvent) platform::SetEvent(hNotifyEvent.get());
        recvThread.join();
        recvThreadId.store(std::thread::id());
        delivery.Attach(nullptr, platform::kNullHandle);
        doorbell.reset();
        hNotifyEvent.reset();
        SetRecvDataCallBack(nullptr);
        ownCache.CloseCache();
        WriteLog("platform::startServer ...............InitMemory error \n");
        return false;
    }
    monitorThreadId.store(monitorThread.get_id());
    KeepHandedOverParticipants();
    WriteLog("server startServer success \n");
    SetInitStatus(true);
    return true;
}

void Platform::KeepHandedOverParticipants() {
    // A client of this process elected to succeed the router before this one
    // left what it knew: those participants stay registered (checked one by
    // one), also those that would never notice that the router changed.
    const std::vector<IdentificationItem> kept = TakeHandedOverParticipants();
    if (kept.empty()) return;
    size_t added = 0;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (const IdentificationItem& item : kept) {
            if (table.FindById(item.id) != nullptr) continue;
            table.AddOneIdentification(&item);
            ++added;
        }
    }
    WriteLog("platform::startServer %zu participants of the router before are kept\n", added);
}

bool Platform::AdoptMailbox() {
    // Only a mailbox of ours (it has our page) that nobody serves is taken
    // over: the router that held its reader mutex has gone. Senders that keep
    // it open, or are inside a write, hold it in existence, and would otherwise
    // keep every new router from starting for as long as they send.
    if (!ownCache.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false) ||
        ownCache.GetSize() != kRouterBufferSize || RouterStateOf(ownCache) == nullptr ||
        RouterSurelyServes(ownCache, kSureLookMilliseconds)) {
        ownCache.CloseCache();
        return false;
    }
    WriteLog("platform::startServer the mailbox %s of a router that has gone is taken over\n",
             kRouterCacheName);
    return true;
}

bool Platform::stopServer() {
    // A server thread cannot wait for itself; a stop thread does it instead.
    if (OnServerThread()) return stopServerAsync(false);
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    isStop.store(true);
    monitorWake.Request();
    livenessWake.Request();
    if (recvThread.joinable()) {
        if (!NotifyClientByName(ownNotifyEventName.c_str()) && hNotifyEvent) {
            platform::SetEvent(hNotifyEvent.get());
        }
        recvThread.join();
    }
    recvThreadId.store(std::thread::id());
    if (monitorThread.joinable()) monitorThread.join();
    monitorThreadId.store(std::thread::id());
    hNotifyEvent.reset();
    SetRecvDataCallBack(nullptr);
    size_t unread = 0;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        unread = recvQueue.size();
    }
    if (unread > 0) {
        // Messages to the router that nobody took with RecvData go with it.
        WriteLog("platform::stopServer %zu msgs to %s nobody took are dropped\n", unread,
                 kRouterId);
    }
    ClearRecvData();
    delivery.Attach(nullptr, platform::kNullHandle);
    doorbell.reset();
    ownCache.CloseCache();
    return true;
}

bool Platform::stopServerAsync(bool wait) {
    if (wait && !OnServerThread()) {
        std::thread stopper([this] { StopServerThread(); });
        stopper.join();
        return true;
    }
    std::lock_guard<std::mutex> lock(stopThreadMutex);
    // One stop thread per session: a second request finds the first under way.
    if (!stopThread.joinable()) {
        try {
            stopThread = std::thread([this] { StopServerThread(); });
        } catch (const std::system_error& refused) {
            // The service goes on; the request can be made again.
            WriteLog("platform::stopServerAsync cannt start the stop thread ,%s\n", refused.what());
        }
    }
    return true;
}

int Platform::StopServerThread() {
    stopServer();
    return 1;
}

int Platform::RecvDataThread(std::promise<bool>* serving, bool adopted) {
    MallocBuffer buffer(static_cast<char*>(std::calloc(kRouterBufferSize, 1)));
    if (!buffer) {
        WriteLog("platform::RecvDataThread cannt alloc the receive buffer %d\n", kRouterBufferSize);
        serving->set_value(false);
        return 1;
    }
    // Senders that keep the mailbox open see by this that it is served, and no
    // other router serves it while this one holds it.
    MailboxReader reader(kRouterCacheLockName);
    // The seal the last reader of a mailbox taken over left in it goes before
    // the first look, and on this thread, the block's only user from here on:
    // a look before it would take the seal for a message.
    if (reader.Owned() && adopted) ownCache.Unseal();
    serving->set_value(reader.Owned());
    if (!reader.Owned()) return 1;
    const platform::Handle event = hNotifyEvent.get();
    auto dispatch = [&](TakenMessage& message) {
        DispatchMessage(message);
        if (message.inPlace) {
            ownCache.Release(message);
        } else {
            // Only the message's bytes were written; the rest of the buffer is zero.
            std::memset(buffer.get(), 0, message.extent);
        }
    };
    // A message read where it lies is handed on from there (the callback's
    // payload then points into the mailbox), and the mailbox stays full until it
    // has been: for a long message one copy less matters more than the next
    // sender's finding the mailbox free a moment earlier.
    auto take = [&](bool wait, TakenMessage* message) {
        return ownCache.Take(buffer.get(), kRouterBufferSize, kReadInPlaceFrom, wait, message);
    };

    ArrivalSpin spin;
    // When the last message was handled, while traffic runs: unset until one is,
    // and again after a period without any.
    bool running = false;
    Clock::time_point handledAt{};
    // The wake-up event was reset after a message found by looking.
    bool resetAfterLook = false;
    for (;;) {
        TakenMessage message;
        bool taken = false;
        uint32_t waited = platform::kWaitTimeout;
        if (running && spin.Budget() > ArrivalSpin::Duration::zero()) {
            taken = LookForMessage(handledAt + spin.Budget(), &message, take);
        }
        if (taken) {
            // Found without the wake-up; the event its sender sets afterwards
            // leads to one pass that finds nothing.
            ReachTestPoint("router.found-by-look");
            platform::ResetEvent(event);
            resetAfterLook = true;
        } else {
            // That reset may also have taken the wake-up of a message written
            // right after the one found: a block that holds a message is read,
            // not slept on (for a whole period, with every sender behind it).
            waited = std::exchange(resetAfterLook, false) && ownCache.HasMessage()
                         ? platform::kWaitObject0
                         : platform::WaitForSingleObject(event, kReceivePeriodMilliseconds);
            if (isStop.load()) break;
            // A whole period without a wake-up: the traffic has paused.
            if (waited == platform::kWaitTimeout) running = false;
            if (waited == platform::kWaitObject0) {
                // Reset before reading: a wake-up given while this pass reads or
                // dispatches sets the event again and leads to another pass.
                platform::ResetEvent(event);
            } else if (waited != platform::kWaitTimeout) {
                // No usable wake-up event: the periodic look is all there is.
                if (monitorWake.WaitFor(kReceivePeriodMilliseconds)) break;
            }
            // A wake-up whose message an earlier pass already took finds the
            // block empty, and so does nearly every periodic look.
            if (!ownCache.HasMessage()) continue;
            if (waited != platform::kWaitObject0) {
                WriteLog("platform::RecvDataThread a msg was waiting without its wake-up\n");
            }
            taken = take(true, &message) == TakeResult::kTaken;
        }
        if (taken) {
            const Clock::time_point now = Clock::now();
            if (running) spin.Arrived(now - handledAt);
            dispatch(message);
            handledAt = Clock::now();
            running = true;
        }
        if (isStop.load()) break;
    }
    // A message already in the mailbox is served, and the mailbox is left full
    // for good: a sender that comes after this is refused, not lost unread.
    bool taken = false;
    if (ownCache.Seal(buffer.get(), kRouterBufferSize, &taken) && taken) {
        TakenMessage last;
        last.header = {};
        std::memcpy(&last.header, buffer.get(), kMsgHeaderSize);
        last.payload = buffer.get() + kMsgHeaderSize;
        last.extent = std::min<size_t>(kRouterBufferSize, kMsgHeaderSize + last.header.dataLen);
        dispatch(last);
    }
    WriteLog("RecvDataThread exit success....");
    return 1;
}

template <typename Take>
bool Platform::LookForMessage(Clock::time_point until, TakenMessage* message, Take take) {
    for (;;) {
        if (isStop.load()) return false;
        // A message shows while its writer is still inside the lock; it is taken
        // once the writer is out, without waiting for the lock.
        if (ownCache.HasMessage() && take(false, message) == TakeResult::kTaken) return true;
        // The processor is paused between looks, not yielded. The scheduler
        // takes each yield as giving up the rest of the thread's turn and moves
        // its place in the queue back by a whole time slice (milliseconds): a
        // receive thread that looks again and again while messages stream in,
        // and rarely sleeps, moved itself behind every other runnable thread,
        // and with every processor busy ran only now and then while the
        // messages waited (a routed stream fell to a few thousand a second and
        // below). A look is bounded (ArrivalSpin), so a participant the router
        // has just woken on this processor waits no longer than that.
        platform::YieldProcessor();
        if (Clock::now() >= until) return false;
    }
}

void Platform::DispatchMessage(TakenMessage& message) {
    // Lengths come from the snapshot taken under the lock, never again from the
    // mailbox, whose bytes a writer that ignores the lock may change meanwhile.
    ProcessComMsgHeader header = message.header;
    // The address slot names where the payload lies in this process.
    UnpackMsgHeader(message.payload - kMsgHeaderSize, 0, &header);
    header.from[kIdSize - 1] = '\0';
    header.to[kIdSize - 1] = '\0';
    const int capacity = kRouterBufferSize - kMsgHeaderSize;
    if (header.dataLen > static_cast<uint32_t>(capacity)) {
        // A sender that checks sizes never writes this; trusting it would read
        // beyond the buffer, and a cut message would contradict its own header.
        WriteLog(
            "platform::RecvDataThread the msg from %s datalen %u more than the buffer %d ,drop "
            "it\n",
            header.from, header.dataLen, capacity);
        return;
    }
    char* payload = message.payload;
    const int len = static_cast<int>(header.dataLen);

    switch (header.cmd) {
        case PROCESS_COM_REG: {
            IdentificationItem item{};
            std::memcpy(&item, payload, std::min<size_t>(static_cast<size_t>(len), kItemSize));
            TerminateItemText(&item);
            WriteLog("PROCESS_COM_REG   ....datalen %d  iditem.id %s \n", len, item.id);
            // A participant exists while its wake-up event does (that is how the
            // liveness pass judges it). A registration for one that does not is
            // a forgery: taken in, it would be announced to everybody and listed
            // until liveness passes, 8 at a time, had found it gone.
            if (!platform::UniqueHandle(platform::OpenEvent(item.notifyEvent))) {
                WriteLog("PROCESS_COM_REG the client %s has no wake-up event ,not registered\n",
                         item.id);
                break;
            }
            Register(item);
            break;
        }
        case PROCESS_COM_GET_ALL_CLIENT: {
            WriteLog("RecvDataThread the cmd PROCESS_COM_GET_ALL_CLIENT %d\n",
                     static_cast<int>(header.cmd));
            IdentificationItem item{};
            std::memcpy(&item, payload, std::min<size_t>(static_cast<size_t>(len), kItemSize));
            TerminateItemText(&item);
            char* list = nullptr;
            int listLen = 0;
            if (GetAllClientList(&list, &listLen)) {
                MallocBuffer owner(list);
                ReplyByName(item.id, PROCESS_COM_GET_ALL_CLIENT, list, listLen);
            }
            break;
        }
        case PROCESS_COM_MSG: {
            const auto callback = GetRecvDataCallBack();
            if (callback) {
                WriteLog("platform::RecvDataThread callback data:%.*s datalen %d\n ",
                         PrintableLength(payload, len), payload, len);
                (*callback)(reinterpret_cast<char*>(&header), payload, len);
            } else {
                WriteLog("platform::RecvDataThread data: %.*s datalen %d \n ",
                         PrintableLength(payload, len), payload, len);
                PushRecvData(header.from, payload, len);
            }
            break;
        }
        case PROCESS_COM_ROUTE_MSG:
            RouteMessage(payload, len);
            break;
        case PROCESS_COM_ROUTER_ONLINE:
            WriteLog("The router will online ,i should exit the route service\n");
            stopServerAsync(false);
            break;
        default:
            WriteLog("RecvDataThread the cmd not support %d \n", static_cast<int>(header.cmd));
            break;
    }
}

void Platform::Register(const IdentificationItem& item) {
    ReachTestPoint("router.register");
    {
        // The replacement, the forgetting of what waited for the entry it
        // replaces, and the announcement are one decision under the table's
        // lock, as a liveness pass's removal and announcement are: each peer
        // hears of the two in the order the table saw them.
        std::lock_guard<std::mutex> lock(tableMutex);
        const IdentificationItem* known = table.FindById(item.id);
        // A participant that left (or died) and started again under its id
        // registers anew, with the time it started again: the entry of the one
        // before goes, or the table would keep naming it (the liveness pass
        // would drop the id that lives, the election would go by the old time),
        // and so does what waited for it. A participant that registers again
        // (after a fail-over) keeps its time, and its entry.
        if (known != nullptr && (known->registerTime != item.registerTime ||
                                 (known->pid != item.pid && ProcessEnded(known->pid)))) {
            const IdentificationItem replaced = *known;
            table.DelOneIdentification(item.id);
            ReachTestPoint("router.replaced");
            WriteLog("PROCESS_COM_REG the client %s came back ,its entry is renewed\n", item.id);
            delivery.Drop(replaced);
        }
        table.AddOneIdentification(&item);
        // Announced whether or not the table took it; the new participant is in
        // the table now and hears of itself too.
        Announce(TableSnapshot(), PROCESS_ONE_PROCESS_REG, reinterpret_cast<const char*>(&item),
                 kItemSize);
    }
    // Then what was routed to it while it came back, and what the application
    // broadcast meanwhile.
    delivery.Release(item);
    // Only a participant that was there before this router started comes
    // back; one that started since has missed nothing.
    std::vector<HeldBroadcast> missed;
    if (item.registerTime < startedAtSeconds.load()) {
        std::lock_guard<std::mutex> held(heldBroadcastsMutex);
        if (!InGrace()) {
            heldBroadcasts.clear();
            heldBroadcastBytes = 0;
        }
        for (HeldBroadcast& broadcast : heldBroadcasts) {
            if (broadcast.reached.insert(item.id).second) missed.push_back(broadcast);
        }
    }
    for (const HeldBroadcast& broadcast : missed) {
        ProcessComMsgHeader header;
        const int len = static_cast<int>(broadcast.payload.size());
        if (MakeMsgHeader(PROCESS_COM_MSG, broadcast.from.c_str(), item.id,
                          broadcast.payload.data(), len, 1, 0, &header)) {
            if (delivery.Post(item, header, broadcast.payload.data()) ==
                DeliveryService::Result::kFull) {
                DroppedForRoom(item.id, "PROCESS_COM_REG the broadcast kept for");
            }
        }
    }
    ReachTestPoint("router.registered");
}

bool Platform::BroadcastMsg(const char* data, int len) {
    if (len < 0 || (data == nullptr && len > 0)) return true;
    // Who gets it now and who gets it on coming back is one decision, on one
    // look at the table: a participant that registers meanwhile is either in
    // that look (and gets it now) or registers after it and finds the
    // broadcast kept for it, never both.
    std::vector<IdentificationItem> receivers;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        table.ForEach([&](const IdentificationItem& item) {
            if (std::strcmp(item.id, id.c_str()) != 0) receivers.push_back(item);
            return true;
        });
        if (InGrace()) {
            HeldBroadcast broadcast;
            broadcast.from = id;
            broadcast.payload.assign(data, data + len);
            for (const IdentificationItem& item : receivers) broadcast.reached.insert(item.id);
            std::lock_guard<std::mutex> held(heldBroadcastsMutex);
            while (!heldBroadcasts.empty() &&
                   (heldBroadcasts.size() >= kHeldBroadcasts ||
                    heldBroadcastBytes + broadcast.payload.size() > kHeldBroadcastBytes)) {
                heldBroadcastBytes -= heldBroadcasts.front().payload.size();
                heldBroadcasts.pop_front();
                ++dropped;
            }
            heldBroadcastBytes += broadcast.payload.size();
            heldBroadcasts.push_back(std::move(broadcast));
        }
    }
    if (dropped > 0) {
        WriteLog(
            "platform::BroadcastMsg %zu msgs kept for participants that come back are "
            "dropped\n",
            dropped);
    }
    ReachTestPoint("router.broadcast-decided");
    return SendToEach(receivers, id.c_str(), PROCESS_COM_MSG, data, len, kSendPatienceMilliseconds);
}

void Platform::RouteMessage(const char* payload, int len) {
    // The inner header is read once: the payload may lie in the mailbox, where a
    // writer that ignores the lock could change it between two reads.
    ProcessComMsgHeader inner{};
    std::memcpy(&inner, payload,
                std::min<size_t>(static_cast<size_t>(std::max(len, 0)), kMsgHeaderSize));
    char to[kIdSize];
    CopyIdField(inner.to, to);
    if (len < kMsgHeaderSize) {
        // Not a message at all: the receiver would read a header we never got.
        WriteLog(
            "RecvDataThread PROCESS_COM_ROUTE_MSG \xA3\xAC"
            "the inner msg len %d less then the header ,drop it\n",
            len);
        return;
    }
    if (inner.dataLen > static_cast<uint32_t>(len - kMsgHeaderSize)) {
        // Its receiver would take bytes of the mailbox that nobody wrote.
        WriteLog(
            "RecvDataThread PROCESS_COM_ROUTE_MSG \xA3\xAC"
            "the inner msg to %s datalen %u more than its %d bytes ,drop it\n",
            to, inner.dataLen, len - kMsgHeaderSize);
        return;
    }
    IdentificationItem receiver{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (const IdentificationItem* entry = table.FindById(to)) {
            receiver = *entry;
            found = true;
        }
    }
    // A participant of the router before this one that has not come back yet
    // lives (its wake-up event is there): its messages wait for it.
    const bool hold =
        !found && InGrace() && std::strcmp(to, kRouterId) != 0 &&
        platform::UniqueHandle(platform::OpenEvent((std::string(to) + kNotifyEventSuffix).c_str()));
    if (!found && !hold) {
        WriteLog(
            "RecvDataThread PROCESS_COM_ROUTE_MSG \xA3\xAC"
            "the dst client %s not online \n",
            to);
        return;
    }
    // Exactly the message its header describes (the header as it came):
    // bytes behind it would stay in the receiver's mailbox after the read,
    // where a reader that wants the whole block empty would see them for ever.
    const char* data = payload + kMsgHeaderSize;
    const DeliveryService::Result result =
        found ? delivery.Post(receiver, inner, data) : delivery.Hold(to, inner, data, kRejoinGrace);
    if (result == DeliveryService::Result::kGone) {
        WriteLog(
            "RecvDataThread PROCESS_COM_ROUTE_MSG \xA3\xAC"
            "route msg to  client %s error \n",
            to);
    } else if (result == DeliveryService::Result::kFull) {
        // The sender handed the message over for good when it wrote it into
        // this mailbox, and the router's one receive thread must not wait for
        // one receiver: everybody else's registrations, lists and routes come
        // through here too. A sender of ours never gets this far (the gate
        // closes long before); one that ignores the gates loses what the
        // receiver's queue cannot take, and the line says how much.
        DroppedForRoom(to, "RecvDataThread PROCESS_COM_ROUTE_MSG \xA3\xAC");
    }
}

void Platform::DroppedForRoom(const std::string& to, const char* where) {
    const uint64_t count = ++droppedForRoom[to];
    WriteLog("%s the queue to %s is full ,the msg is dropped (%llu dropped to it so far)\n", where,
             to.c_str(), static_cast<unsigned long long>(count));
}

int Platform::MonitorClientThread() {
    for (;;) {
        CheckClientAlive();
        if (isStop.load()) break;
        // Woken early for a participant that has gone, the pass still waits a
        // moment: participants that go together (a program's threads, a crash
        // of several) leave in one pass and one announcement.
        if (monitorWake.WaitFor(kLivenessGatherMilliseconds)) break;
        if (livenessWake.WaitFor(kLivenessPeriodMilliseconds - kLivenessGatherMilliseconds)) break;
    }
    WriteLog("MonitorClientThread exit success....");
    return 1;
}

bool Platform::CheckClientAlive() {
    std::vector<IdentificationItem> entries;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        table.ForEach([&](const IdentificationItem& item) {
            entries.push_back(item);
            return true;
        });
    }
    // Judged without the table's lock: a look costs a few system calls each.
    std::vector<IdentificationItem> gone;
    for (const IdentificationItem& item : entries) {
        // The delivery keeps a participant's objects open while its mailbox is
        // served, and others may keep them open too: the reader's mutex tells
        // whether anybody serves the mailbox. Without one (a participant built
        // without this library), the look by name is the judge.
        if (delivery.Served(item)) continue;
        if (platform::UniqueHandle(platform::OpenEvent(item.notifyEvent)) &&
            !ReaderGone(item.cacheLockName)) {
            continue;
        }
        gone.push_back(item);
    }
    if (gone.empty()) return true;
    // The entries judged gone are removed, their queues forgotten and their
    // leave announced in one hold of the table's lock: a participant that
    // registers again under one of their ids meanwhile is either still to come
    // (its registration waits for the lock, and is announced after the leave)
    // or already in the table under a new identity (its entry stays, and so do
    // its queue and its place in every peer's table).
    std::lock_guard<std::mutex> lock(tableMutex);
    std::vector<IdentificationItem> removed;
    for (const IdentificationItem& item : gone) {
        const IdentificationItem* entry = table.FindById(item.id);
        if (entry != nullptr && entry->pid == item.pid &&
            entry->registerTime == item.registerTime) {
            table.DelOneIdentification(item.id);
            removed.push_back(item);
        }
    }
    ReachTestPoint("router.liveness-removed");
    if (removed.empty()) return true;
    for (const IdentificationItem& item : removed) {
        WriteLog("server client [%s]  unalive \n", item.id);
        delivery.Drop(item);
    }
    // Announced in lists of at most 8: each remaining participant hears of
    // everybody that went in this pass.
    const std::vector<IdentificationItem> receivers = TableSnapshot();
    for (size_t first = 0; first < removed.size(); first += kUnregMaxIds) {
        char ids[kUnregListSize] = {};
        const size_t count = std::min<size_t>(kUnregMaxIds, removed.size() - first);
        for (size_t index = 0; index < count; ++index) {
            std::memcpy(ids + index * kIdSize, removed[first + index].id, kIdSize);
        }
        Announce(receivers, PROCESS_ONE_PROCESS_UNREG, ids, static_cast<int>(count) * kIdSize);
    }
    return true;
}

std::vector<IdentificationItem> Platform::TableSnapshot() const {
    std::vector<IdentificationItem> entries;
    table.ForEach([&](const IdentificationItem& item) {
        entries.push_back(item);
        return true;
    });
    return entries;
}

void Platform::Announce(const std::vector<IdentificationItem>& receivers, int cmd, const char* data,
                        int len) {
    for (const IdentificationItem& receiver : receivers) {
        if (std::strcmp(receiver.id, id.c_str()) == 0) continue;
        ProcessComMsgHeader header;
        if (!MakeMsgHeader(cmd, id.c_str(), receiver.id, data, len, 1, 0, &header)) continue;
        delivery.Post(receiver, header, data, DeliveryService::Kind::kAnnouncement);
    }
}

}  // namespace processCom

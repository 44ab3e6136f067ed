// The client's receive thread: takes every message out of the client's own
// mailbox and acts on it. Every byte of the mailbox comes from another process,
// so lengths and texts are bounded by what the buffer holds before use.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/processor.h"
#include "platform/wait.h"
#include "processcom/arrival_spin.h"
#include "processcom/client.h"
#include "processcom/handle_cache.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"

namespace processCom {

namespace {

// The receive thread looks at its mailbox at least this often, so that a
// message whose sender died between writing it and setting the wake-up event
// is read within a second; an idle client wakes once a second for it, which
// costs nothing measurable.
constexpr uint32_t kReceivePeriodMilliseconds = 1000;
// A kept way to a router that has gone is closed within this long, so that its
// mailbox does not outlive it in the eyes of those who look for it by name.
constexpr auto kLinkSweepEvery = std::chrono::milliseconds(kReceivePeriodMilliseconds);

}  // namespace

int Client::RecvDataThread() {
    const int size = selfItem.bufferSize > 0 ? selfItem.bufferSize : 0;
    // At least a header's worth, so that the payload pointer stays inside the
    // allocation even for a mailbox smaller than a header.
    MallocBuffer buffer(
        static_cast<char*>(std::calloc(static_cast<size_t>(std::max(size, kMsgHeaderSize)), 1)));
    if (!buffer) {
        WriteLog("client::RecvDataThread cannt alloc the receive buffer %d\n", size);
        return 1;
    }
    // Senders that keep the mailbox open see by this that it is served.
    MailboxReader reader(selfItem.cacheLockName);
    const platform::Handle event = hNotifyEvent.get();
    auto dispatch = [&] {
        int used = 0;
        DispatchMessage(buffer.get(), size, &used);
        // Only the message's bytes were written; the rest of the buffer is zero.
        std::memset(buffer.get(), 0, static_cast<size_t>(used));
    };
    // The router's doorbell, rung after each message taken, so that a router
    // with more for this client writes the next one at once. Opened (again) on
    // this thread whenever the client has registered (again).
    platform::UniqueHandle doorbell;
    auto take = [&] {
        bool taken = false;
        if (!ownCache.TakeMessage(buffer.get(), size, &taken) || !taken) return false;
        if (doorbellStale.exchange(false)) {
            doorbell.reset(platform::OpenEvent(kRouterTakenEvent));
        }
        if (doorbell) platform::SetEvent(doorbell.get());
        return true;
    };
    using Clock = std::chrono::steady_clock;
    ArrivalSpin spin;
    // When the last message was handled, while messages come: unset until one
    // is, and again after a period without any.
    bool running = false;
    Clock::time_point handledAt{};
    auto lastSweep = Clock::now();
    for (;;) {
        bool found = false;
        uint32_t waited = platform::kWaitTimeout;
        if (running && spin.Budget() > ArrivalSpin::Duration::zero()) {
            found = LookForMessage(handledAt + spin.Budget());
        }
        if (found) {
            // Found without the wake-up; the event its sender sets afterwards
            // leads to one pass that finds nothing.
            platform::ResetEvent(event);
        } else {
            waited = platform::WaitForSingleObject(event, kReceivePeriodMilliseconds);
        }
        if (stop.Requested()) break;
        if (const auto now = Clock::now(); now - lastSweep >= kLinkSweepEvery) {
            lastSweep = now;
            keptRouterLink.CloseIfUnserved();
            keptPeerLinks.Release();
        }
        if (!found) {
            // A whole period without a wake-up: the messages have paused.
            if (waited == platform::kWaitTimeout) running = false;
            if (waited == platform::kWaitObject0) {
                // Reset before reading: a wake-up given while this pass reads or
                // dispatches sets the event again and leads to another pass.
                platform::ResetEvent(event);
            } else if (waited != platform::kWaitTimeout) {
                // No usable wake-up event: the periodic look is all there is.
                if (stop.WaitFor(kReceivePeriodMilliseconds)) break;
            }
            // A wake-up whose message an earlier pass already took finds the
            // block empty, and so does nearly every periodic look.
            if (!ownCache.HasMessage()) continue;
            if (waited != platform::kWaitObject0) {
                WriteLog("client::RecvDataThread a msg was waiting without its wake-up\n");
            }
        }
        if (!take()) continue;
        const Clock::time_point now = Clock::now();
        if (running) spin.Arrived(now - handledAt);
        dispatch();
        handledAt = Clock::now();
        running = true;
    }
    // A message already in the mailbox is served, and the mailbox is left full
    // for good: a sender that comes after this is refused, not lost unread.
    bool taken = false;
    if (ownCache.Seal(buffer.get(), size, &taken) && taken) dispatch();
    return 1;
}

bool Client::LookForMessage(std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (stop.Requested()) return false;
        if (ownCache.HasMessage()) return true;
        // Paused, not yielded, between looks (see LookForMessage in
        // router_server.cpp); the look is short.
        platform::YieldProcessor();
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

void Client::DispatchMessage(char* buffer, int size, int* used) {
    ProcessComMsgHeader header{};
    UnpackMsgHeader(buffer, static_cast<unsigned>(size), &header);
    header.from[kIdSize - 1] = '\0';
    header.to[kIdSize - 1] = '\0';
    const int capacity = size > kMsgHeaderSize ? size - kMsgHeaderSize : 0;
    *used = std::min(size, kMsgHeaderSize + static_cast<int>(std::min<uint32_t>(
                                                header.dataLen, static_cast<uint32_t>(capacity))));
    if (header.dataLen > static_cast<uint32_t>(capacity)) {
        // A sender that checks sizes never writes this; trusting it would read
        // beyond the buffer, and a cut message would contradict its own header.
        WriteLog(
            "client::RecvDataThread the msg from %s datalen %u more than the buffer %d ,drop it\n",
            header.from, header.dataLen, capacity);
        return;
    }
    char* payload = buffer + kMsgHeaderSize;
    const int len = static_cast<int>(header.dataLen);

    switch (header.cmd) {
        case PROCESS_COM_GET_ALL_CLIENT:
            WriteLog("client::RecvDataThread PROCESS_COM_GET_ALL_CLIENT from  %s \n", header.from);
            StoreClientList(payload, len);
            break;
        case PROCESS_COM_MSG: {
            WriteLog("client::RecvDataThread ....PROCESS_COM_MSG from %s data : %.*s \n",
                     header.from, PrintableLength(payload, len), payload);
            const auto callback = GetRecvDataCallBack();
            if (callback) {
                (*callback)(reinterpret_cast<char*>(&header), payload, len);
            } else {
                PushRecvData(header.from, payload, len);
            }
            break;
        }
        case PROCESS_ONE_PROCESS_REG: {
            IdentificationItem item{};
            std::memcpy(&item, payload, std::min<size_t>(static_cast<size_t>(len), kItemSize));
            TerminateItemText(&item);
            WriteLog("client::RecvDataThread PROCESS_ONE_PROCESS_REG add a client: %s\n", item.id);
            AddClient(&item);
            break;
        }
        case PROCESS_ONE_PROCESS_UNREG: {
            char list[kUnregListSize] = {};
            std::memcpy(list, payload, std::min<size_t>(static_cast<size_t>(len), kUnregListSize));
            char gone[kIdSize];
            const int ids = std::min(len / kIdSize, kUnregMaxIds);
            // Their mailboxes have gone with them: what this process kept of them
            // goes too, before the line that tells of the departure.
            for (int index = 0; index < ids; ++index) {
                CopyIdField(list + index * kIdSize, gone);
                keptPeerLinks.Close(gone);
                ForgetMailboxHandles(std::string(gone) + kCacheLockNameSuffix);
            }
            CopyIdField(list, gone);
            WriteLog("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: %s\n", gone);
            for (int index = 0; index < ids; ++index) {
                CopyIdField(list + index * kIdSize, gone);
                DelClient(gone);
            }
            break;
        }
        default:
            WriteLog("RecvDataThread the cmd not support %d \n", static_cast<int>(header.cmd));
            break;
    }
}

}  // namespace processCom

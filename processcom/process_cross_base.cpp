#include "processcom/process_cross_base.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/event.h"
#include "processcom/cache_block.h"
#include "processcom/delivery_service.h"
#include "processcom/handle_cache.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"
#include "processcom/mailbox_link.h"
#include "processcom/milliseconds_until.h"
#include "processcom/peer_links.h"

namespace processCom {

ProcessCrossBase::ProcessCrossBase() = default;

ProcessCrossBase::~ProcessCrossBase() {
    ClearRecvData();
}

void ProcessCrossBase::SetRecvDataCallBack(RecvDataCallBack callback) {
    std::shared_ptr<const RecvDataCallBack> stored;
    if (callback) stored = std::make_shared<const RecvDataCallBack>(std::move(callback));
    std::lock_guard<std::mutex> lock(callbackMutex);
    recvCallback.swap(stored);
    // The callable replaced here goes when `stored` does, outside the lock, or
    // later when a call under way on the receive thread lets go of it.
}

std::shared_ptr<const RecvDataCallBack> ProcessCrossBase::GetRecvDataCallBack() const {
    std::lock_guard<std::mutex> lock(callbackMutex);
    return recvCallback;
}

void ProcessCrossBase::PushRecvData(const char* header, const char* data, int len) {
    if (len < 0) return;
    auto record = std::make_unique<RecvDataRecord>();
    CopyIdField(header, record->from);
    // malloc(0) may give null; one byte keeps "a buffer to free" true for empty payloads.
    record->data.reset(static_cast<char*>(std::calloc(len > 0 ? len : 1, 1)));
    if (!record->data) {
        WriteLog("PushRecvData cannt alloc %d bytes ,the msg from %s is dropped\n", len,
                 record->from);
        return;
    }
    if (len > 0) std::memcpy(record->data.get(), data, static_cast<size_t>(len));
    record->len = len;
    std::lock_guard<std::mutex> lock(tableMutex);
    recvQueue.push_back(std::move(record));
}

bool ProcessCrossBase::RecvData(char* from, char** data, int& len) {
    std::unique_ptr<RecvDataRecord> record;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (recvQueue.empty()) return false;
        record = std::move(recvQueue.front());
        recvQueue.pop_front();
    }
    std::memcpy(from, record->from, kIdSize);
    *data = record->data.release();
    len = record->len;
    return true;
}

void ProcessCrossBase::ClearRecvData() {
    std::deque<std::unique_ptr<RecvDataRecord>> released;
    std::lock_guard<std::mutex> lock(tableMutex);
    released.swap(recvQueue);
}

bool ProcessCrossBase::GetAllClientList(char** buffer, int* length) {
    std::lock_guard<std::mutex> lock(tableMutex);
    return table.BuildClientList(buffer, length);
}

void ProcessCrossBase::SetAllClientList(const char* data, int len) {
    std::lock_guard<std::mutex> lock(tableMutex);
    table.ParseClientList(data, len);
}

void ProcessCrossBase::AddClient(const IdentificationItem* item) {
    std::lock_guard<std::mutex> lock(tableMutex);
    table.AddOneIdentification(item);
}

void ProcessCrossBase::DelClient(const char* clientId) {
    std::lock_guard<std::mutex> lock(tableMutex);
    table.DelOneIdentification(clientId);
}

IdentificationItem* ProcessCrossBase::GetIdentificationByPId(uint32_t pid) {
    // The caller reads the entry after the lock is gone, while a liveness pass
    // may remove it. The thread keeps the entry it was handed until its next
    // lookup: freed entries are never read, and what is kept is one entry per
    // thread that looks up, not every entry ever removed.
    thread_local std::shared_ptr<IdentificationItem> handedOut;
    std::shared_ptr<IdentificationItem> found;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        found = table.ShareByPid(pid);
    }
    handedOut = std::move(found);
    return handedOut.get();
}

bool ProcessCrossBase::NotifyClientByName(const char* name) {
    // The router's wake-up event may stay open between messages: nobody judges
    // the router alive by it. A participant's must not: the router does.
    SharedHandle event =
        std::strcmp(name, kRouterNotifyEvent) == 0
            ? KeptHandle(name, platform::OpenEvent)
            : std::make_shared<const platform::UniqueHandle>(platform::OpenEvent(name));
    if (!event || !*event) {
        WriteLog("NotifyClientByName OpenEventA error ,make sure the client started...\n");
        return false;
    }
    platform::SetEvent(event->get());
    return true;
}

bool ProcessCrossBase::OpenMailbox(const IdentificationItem& item, CacheBlock* block) {
    if (block->InitMemory(item.cacheName, item.bufferSize, item.cacheLockName, false)) return true;
    WriteLog("ProcessCrossBase::SendData error ,make sure the client %s started...\n", item.id);
    return false;
}

bool ProcessCrossBase::Fits(const CacheBlock& block, int64_t size) {
    // The block works on the item's size, but never beyond what is really mapped:
    // an identity may claim more than its owner created.
    if (size <= block.GetSize()) return true;
    WriteLog(
        "SendDataToOtherClient the buffer size %d more the max buffersize %d ,the packet "
        "need spit ,but not support\n",
        static_cast<int>(std::min<int64_t>(size, INT32_MAX)), block.GetSize());
    return false;
}

void ProcessCrossBase::Delivered(const IdentificationItem& item) {
    WriteLog("ProcessCrossBase::SendData to %s  success\n", item.id);
    NotifyClientByName(item.notifyEvent);
}

namespace {

// Opens the receiver's mailbox, checks the message's size against it, has
// `write` put the message in and wakes the receiver. A receiver whose mailbox
// stays full is woken all the same: it may have missed the wake-up of the
// message it holds, and would otherwise never read again.
template <typename Write>
bool WriteToMailbox(const IdentificationItem* item, int64_t size, Write write) {
    CacheBlock block;
    if (!ProcessCrossBase::OpenMailbox(*item, &block)) return false;
    if (!ProcessCrossBase::Fits(block, size)) return false;
    if (!write(block)) {
        WriteLog("ProcessCrossBase::SendData to %s  error\n", item->id);
        ProcessCrossBase::NotifyClientByName(item->notifyEvent);
        return false;
    }
    ProcessCrossBase::Delivered(*item);
    return true;
}

}  // namespace

bool ProcessCrossBase::SendData(const IdentificationItem* item, const char* message, int size) {
    return WriteToMailbox(item, size,
                          [&](CacheBlock& block) { return block.WriteCache(message, size); });
}

bool ProcessCrossBase::SendData(const IdentificationItem* item, const ProcessComMsgHeader& header,
                                const char* payload, uint32_t patienceMs) {
    const int len = static_cast<int>(header.dataLen);
    return WriteToMailbox(item, int64_t{kMsgHeaderSize} + len, [&](CacheBlock& block) {
        return block.WriteCacheWithin(reinterpret_cast<const char*>(&header), kMsgHeaderSize,
                                      payload, len, patienceMs);
    });
}

bool ProcessCrossBase::SendOne(const IdentificationItem& item, const ProcessComMsgHeader& header,
                               const char* payload, Clock::time_point deadline, bool toRouter,
                               bool reply) {
    if (outbox != nullptr) {
        const size_t size = static_cast<size_t>(kMsgHeaderSize) + header.dataLen;
        const DeliveryService::Kind kind =
            reply ? DeliveryService::Kind::kAnnouncement : DeliveryService::Kind::kMessage;
        for (;;) {
            switch (outbox->Post(item, header, payload, kind)) {
                case DeliveryService::Result::kAccepted:
                    return true;
                case DeliveryService::Result::kGone:
                    return false;
                case DeliveryService::Result::kFull:
                    break;
            }
            if (!outbox->WaitForRoom(item.id, size, MillisecondsUntil(deadline))) {
                WriteLog(
                    "ProcessCrossBase::SendData the router holds too much for %s ,the msg is "
                    "not sent\n",
                    item.id);
                return false;
            }
        }
    }
    if (toRouter && routerLink != nullptr) {
        return routerLink->Send(item, header, payload, MillisecondsUntil(deadline));
    }
    if (peerLinks != nullptr) return peerLinks->Send(item, header, payload, deadline);
    return SendData(&item, header, payload, MillisecondsUntil(deadline));
}

bool ProcessCrossBase::SendDataByName(const char* name, int cmd, const char* data, int len) {
    return SendByName(name, cmd, data, len, false);
}

bool ProcessCrossBase::ReplyByName(const char* name, int cmd, const char* data, int len) {
    return SendByName(name, cmd, data, len, true);
}

bool ProcessCrossBase::SendByName(const char* name, int cmd, const char* data, int len,
                                  bool reply) {
    if (name == nullptr || len < 0 || (data == nullptr && len > 0)) return false;
    // A copy of the receiver's entry, so that no lock is held while a message
    // waits for the receiver's mailbox.
    IdentificationItem item{};
    uint32_t patience = kSendPatienceMilliseconds;
    bool toRouter = false;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (const IdentificationItem* entry = table.FindById(name)) {
            item = *entry;
        } else if (std::strcmp(name, kRouterId) == 0) {
            item = routerItem;
            patience = kRouterBusyMilliseconds;
            toRouter = true;
        } else {
            return false;
        }
    }

    auto send = [&](const char* piece, int pieceLen, int count, int index) {
        ProcessComMsgHeader header;
        if (!MakeMsgHeader(cmd, id.c_str(), name, piece, pieceLen, count, index, &header)) {
            return false;
        }
        return SendOne(item, header, piece, Clock::now() + std::chrono::milliseconds(patience),
                       toRouter, reply);
    };
    const int capacity = GetMaxPayloadSize(static_cast<unsigned>(item.bufferSize));
    if (len <= capacity) return send(data, len, 1, 0);
    if (capacity == 0) return false;

    // Receivers do not join pieces: each arrives as a message of its own with
    // packetCount and packetIndex in its header. Each waits for the mailbox
    // the piece before it filled; a piece that does not go fails the whole.
    const int pieces = static_cast<int>((static_cast<int64_t>(len) + capacity - 1) / capacity);
    bool result = true;
    for (int index = 0; index < pieces; ++index) {
        const int64_t begin = static_cast<int64_t>(index) * capacity;
        const int pieceLen = static_cast<int>(std::min<int64_t>(capacity, len - begin));
        if (!send(data + begin, pieceLen, pieces, index)) result = false;
    }
    return result;
}

bool ProcessCrossBase::BroadcastFrom(const char* from, int cmd, const char* data, int len,
                                     uint32_t patienceMs) {
    if (len < 0 || (data == nullptr && len > 0)) return true;
    // The table as it is now; nobody is waited for with the lock held.
    std::vector<IdentificationItem> receivers;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        table.ForEach([&](const IdentificationItem& item) {
            if (std::strcmp(item.id, id.c_str()) != 0) receivers.push_back(item);
            return true;
        });
    }
    return SendToEach(receivers, from, cmd, data, len, patienceMs);
}

bool ProcessCrossBase::SendToEach(const std::vector<IdentificationItem>& receivers,
                                  const char* from, int cmd, const char* data, int len,
                                  uint32_t patienceMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
    bool all = true;
    for (const IdentificationItem& item : receivers) {
        ProcessComMsgHeader header;
        if (!MakeMsgHeader(cmd, from, item.id, data, len, 1, 0, &header) ||
            !SendOne(item, header, data, deadline, false)) {
            all = false;
        }
    }
    return all;
}

bool ProcessCrossBase::BroadcastCmd(int cmd, const char* data, int len) {
    BroadcastFrom(id.c_str(), cmd, data, len, 0);
    return true;
}

bool ProcessCrossBase::BroadcastMsg(const char* data, int len) {
    return BroadcastFrom(id.c_str(), PROCESS_COM_MSG, data, len, kSendPatienceMilliseconds);
}

}  // namespace processCom

#include "processcom/process_cross_base.h"

#include <cstring>

#include "platform/event.h"
#include "processcom/cache_block.h"
#include "processcom/handle_cache.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"

namespace processCom {

namespace {

// Sends one message, its header made here and its payload written into the
// receiver's mailbox straight from the caller's bytes.
bool PackAndSend(const IdentificationItem* item, int cmd, const char* from, const char* to,
                 const char* data, int len, int packetCount, int packetIndex) {
    ProcessComMsgHeader header;
    if (!MakeMsgHeader(cmd, from, to, data, len, packetCount, packetIndex, &header)) return false;
    return ProcessCrossBase::SendData(item, header, data);
}

}  // namespace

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
    std::lock_guard<std::mutex> lock(tableMutex);
    return table.FindByPid(pid);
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

namespace {

// A lost list reply or announcement leaves the receiver's table wrong for good;
// a mailbox that holds the previous message is given this long to empty.
constexpr uint32_t kBookkeepingPatienceMs = 1000;

// Opens the receiver's mailbox, checks the message's size against it, has
// `write` put the message in and wakes the receiver.
template <typename Write>
bool WriteToMailbox(const IdentificationItem* item, int64_t size, uint32_t patienceMs,
                    Write write) {
    CacheBlock block;
    if (!block.InitMemory(item->cacheName, item->bufferSize, item->cacheLockName, false)) {
        WriteLog("ProcessCrossBase::SendData error ,make sure the client %s started...\n",
                 item->id);
        return false;
    }
    block.WaitUntilEmpty(patienceMs);
    // The block works on the item's size, but never beyond what is really mapped:
    // an identity may claim more than its owner created.
    if (size > block.GetSize()) {
        WriteLog(
            "SendDataToOtherClient the buffer size %d more the max buffersize %d ,the packet "
            "need spit ,but not support\n",
            static_cast<int>(size), block.GetSize());
        return false;
    }
    if (!write(block)) {
        WriteLog("ProcessCrossBase::SendData to %s  error\n", item->id);
        return false;
    }
    WriteLog("ProcessCrossBase::SendData to %s  success\n", item->id);
    ProcessCrossBase::NotifyClientByName(item->notifyEvent);
    return true;
}

}  // namespace

bool ProcessCrossBase::SendData(const IdentificationItem* item, const char* message, int size) {
    return WriteToMailbox(item, size, 0,
                          [&](CacheBlock& block) { return block.WriteCache(message, size); });
}

bool ProcessCrossBase::SendData(const IdentificationItem* item, const ProcessComMsgHeader& header,
                                const char* payload) {
    const int len = static_cast<int>(header.dataLen);
    const bool bookkeeping = header.cmd == PROCESS_COM_GET_ALL_CLIENT ||
                             header.cmd == PROCESS_ONE_PROCESS_REG ||
                             header.cmd == PROCESS_ONE_PROCESS_UNREG;
    const uint32_t patience = bookkeeping ? kBookkeepingPatienceMs : 0;
    return WriteToMailbox(item, int64_t{kMsgHeaderSize} + len, patience, [&](CacheBlock& block) {
        return block.WriteCache(reinterpret_cast<const char*>(&header), kMsgHeaderSize, payload,
                                len);
    });
}

bool ProcessCrossBase::SendDataByName(const char* name, int cmd, const char* data, int len) {
    if (name == nullptr || len < 0 || (data == nullptr && len > 0)) return false;
    std::lock_guard<std::mutex> lock(tableMutex);
    const IdentificationItem* item = table.FindById(name);
    if (item == nullptr && std::strcmp(name, kRouterId) == 0) item = &routerItem;
    if (item == nullptr) return false;

    const int capacity = GetMaxPayloadSize(static_cast<unsigned>(item->bufferSize));
    if (len <= capacity) return PackAndSend(item, cmd, id.c_str(), name, data, len, 1, 0);
    if (capacity == 0) return false;

    // Receivers do not join pieces: each arrives as a message of its own with
    // packetCount and packetIndex in its header.
    const int pieces = static_cast<int>((static_cast<int64_t>(len) + capacity - 1) / capacity);
    bool result = false;
    for (int index = 0; index < pieces; ++index) {
        const int64_t begin = static_cast<int64_t>(index) * capacity;
        const int pieceLen = static_cast<int>(std::min<int64_t>(capacity, len - begin));
        result = PackAndSend(item, cmd, id.c_str(), name, data + begin, pieceLen, pieces, index);
    }
    return result;
}

bool ProcessCrossBase::BroadcastCmd(int cmd, const char* data, int len) {
    if (len < 0 || (data == nullptr && len > 0)) return true;
    std::lock_guard<std::mutex> lock(tableMutex);
    table.ForEach([&](const IdentificationItem& item) {
        if (std::strcmp(item.id, id.c_str()) != 0) {
            PackAndSend(&item, cmd, id.c_str(), item.id, data, len, 1, 0);
        }
        return true;
    });
    return true;
}

bool ProcessCrossBase::BroadcastMsg(const char* data, int len) {
    return BroadcastCmd(PROCESS_COM_MSG, data, len);
}

}  // namespace processCom

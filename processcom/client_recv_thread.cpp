// The client's receive thread: takes every message out of the client's own
// mailbox and acts on it. Every byte of the mailbox comes from another process,
// so lengths and texts are bounded by what the buffer holds before use.
#include <algorithm>
#include <cstring>

#include "platform/event.h"
#include "platform/wait.h"
#include "processcom/client.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"

namespace processCom {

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
    const platform::Handle event = hNotifyEvent.get();
    for (;;) {
        const uint32_t waited = platform::WaitForSingleObject(event, platform::kInfinite);
        if (stop.Requested()) break;
        if (waited != platform::kWaitObject0) {
            // No usable wake-up event: nobody can wake us, so only a stop matters.
            if (stop.WaitFor(1000)) break;
            continue;
        }
        // Reset before reading: a wake-up given while this pass reads or
        // dispatches sets the event again and leads to another pass.
        platform::ResetEvent(event);
        // A wake-up whose message an earlier pass already took finds the block
        // empty. Reading it would poll the empty block for ten seconds, and every
        // message arriving meanwhile would wait for the next 100 ms poll.
        if (!ownCache.HasMessage()) continue;
        int used = 0;
        if (ownCache.ReadCache(buffer.get(), size)) DispatchMessage(buffer.get(), size, &used);
        // Only the message's bytes were written; the rest of the buffer is zero.
        std::memset(buffer.get(), 0, static_cast<size_t>(used));
    }
    return 1;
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
            SetAllClientList(payload, len);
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
            CopyIdField(list, gone);
            WriteLog("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: %s\n", gone);
            const int ids = std::min(len / kIdSize, kUnregMaxIds);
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

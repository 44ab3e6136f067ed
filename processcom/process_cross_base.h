// What the two participants of process communication share: the own identity,
// the table of other participants, the queue of received application messages,
// the receive callback, sending to one participant, to a participant named by
// id, and to all of them.
//
// Threads: the owner's application threads, its receive thread and its monitor
// thread all come here. tableMutex guards `table` and `recvQueue`; it is not
// recursive, and a thread may hold it while it waits for a mailbox lock, never
// the reverse. The receive callback is guarded by a mutex of its own and is
// always called with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/handle.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace processCom {

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
// Buffers that cross the exported interface come from malloc and go with free.
using MallocBuffer = std::unique_ptr<char[], FreeDeleter>;

// One queued application message.
struct RecvDataRecord {
    char from[kIdSize] = {};
    int len = 0;
    MallocBuffer data;
};

class ProcessCrossBase {
  public:
    ProcessCrossBase();
    // Releases queued messages. Threads and the wake-up event are the derived
    // side's to end first.
    ~ProcessCrossBase();
    ProcessCrossBase(const ProcessCrossBase&) = delete;
    ProcessCrossBase& operator=(const ProcessCrossBase&) = delete;

    bool GetInitStatus() const { return initStatus.load(); }
    void SetInitStatus(bool status) { initStatus.store(status); }
    const std::string& GetId() const { return id; }

    // Safe while the receive thread calls the callback it replaces: that call
    // keeps its own reference.
    void SetRecvDataCallBack(RecvDataCallBack callback);
    std::shared_ptr<const RecvDataCallBack> GetRecvDataCallBack() const;

    // Receive queue.
    void PushRecvData(const char* header, const char* data, int len);
    bool RecvData(char* from, char** data, int& len);
    void ClearRecvData();

    // Table access, each under tableMutex.
    bool GetAllClientList(char** buffer, int* length);
    void SetAllClientList(const char* data, int len);
    void AddClient(const IdentificationItem* item);
    void DelClient(const char* id);
    // The table's own entry; it stays readable after the entry is removed.
    IdentificationItem* GetIdentificationByPId(uint32_t pid);

    // Sending.
    static bool NotifyClientByName(const char* name);
    static bool SendData(const IdentificationItem* item, const char* message, int size);
    // The same for a message given as its header and payload.
    // A message whose command is one of the router's own bookkeeping (list
    // reply, arrivals, departures) waits a moment for a full mailbox to empty
    // rather than be lost; application messages are refused at once.
    static bool SendData(const IdentificationItem* item, const ProcessComMsgHeader& header,
                         const char* payload);
    bool SendDataByName(const char* name, int cmd, const char* data, int len);
    bool BroadcastCmd(int cmd, const char* data, int len);
    bool BroadcastMsg(const char* data, int len);

    // The table and its guard, for the facades and for inspection.
    IdentificationMemory* GetTable() { return &table; }
    std::mutex& GetTableMutex() { return tableMutex; }
    const IdentificationItem& GetSelfItem() const { return selfItem; }

  protected:
    std::atomic<bool> initStatus{false};
    std::deque<std::unique_ptr<RecvDataRecord>> recvQueue;
    std::mutex tableMutex;
    std::string id;
    IdentificationMemory table;
    platform::UniqueHandle hNotifyEvent;
    IdentificationItem selfItem{};
    IdentificationItem routerItem{};

  private:
    mutable std::mutex callbackMutex;
    std::shared_ptr<const RecvDataCallBack> recvCallback;
};

}  // namespace processCom

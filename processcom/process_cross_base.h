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
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace processCom {

class CacheBlock;
class DeliveryService;
class PeerLinks;
class SharedMailboxLink;

// The router's mailbox holds one message at a time for every participant, and
// its owner empties it as soon as it is woken: a message for the router that
// finds it full waits this long for it to empty (quietly) before it is
// refused. Registrations and list requests of many clients starting or coming
// back together meet it full; a refused one would leave that client
// unregistered or its table unfilled.
inline constexpr uint32_t kRouterBusyMilliseconds = 3000;
// A message for a participant whose mailbox still holds one (or, at the
// router, whose queue is at its bound) waits as long for it to empty: a
// sender that outpaces its receiver is slowed down to the receiver's pace, and
// only a receiver that stays full that long makes the call return false.
inline constexpr uint32_t kSendPatienceMilliseconds = 3000;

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
    // The table's own entry. It stays readable, also after the entry has been
    // removed, until the calling thread looks up again (or ends): each thread
    // keeps the last entry it was handed.
    IdentificationItem* GetIdentificationByPId(uint32_t pid);

    // Sending.
    static bool NotifyClientByName(const char* name);
    // Writes one message into the receiver's mailbox and wakes the receiver. A
    // mailbox that still holds a message refuses it; the receiver is woken all
    // the same, in case it missed the wake-up of the message it holds.
    static bool SendData(const IdentificationItem* item, const char* message, int size);
    // The same for a message given as its header and payload, with up to
    // `patienceMs` for a full mailbox to empty.
    static bool SendData(const IdentificationItem* item, const ProcessComMsgHeader& header,
                         const char* payload, uint32_t patienceMs = 0);
    // Pieces of the sending that the router's delivery shares: opening a
    // receiver's mailbox as a sender, the size check, and what follows a write
    // (its line and the wake-up). Each failure is logged.
    static bool OpenMailbox(const IdentificationItem& item, CacheBlock* block);
    static bool Fits(const CacheBlock& block, int64_t size);
    static void Delivered(const IdentificationItem& item);
    // Messages to the router's identity wait for its busy mailbox
    // (kRouterBusyMilliseconds), those to a participant for its full mailbox
    // (kSendPatienceMilliseconds); a router server hands every message to its
    // delivery instead of writing it. A payload cut into pieces is sent piece
    // by piece, each waiting for the one before to be taken; true only when
    // every piece went.
    bool SendDataByName(const char* name, int cmd, const char* data, int len);
    // The same for the router's replies, which its delivery takes past the
    // bounds of the receiver's queue (DeliveryService::Kind::kAnnouncement):
    // nobody is waited for.
    bool ReplyByName(const char* name, int cmd, const char* data, int len);
    // To every participant but this one, each waiting for a full mailbox (all
    // of them together up to `patienceMs`); true when every one took it.
    bool BroadcastFrom(const char* from, int cmd, const char* data, int len, uint32_t patienceMs);
    // The router's announcements: nobody is waited for. Always true.
    bool BroadcastCmd(int cmd, const char* data, int len);
    // An application's broadcast, with kSendPatienceMilliseconds.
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
    // Set by a router server: where its messages to participants go.
    DeliveryService* outbox = nullptr;
    // Set by a client: the kept way to its router, and to the participants.
    SharedMailboxLink* routerLink = nullptr;
    PeerLinks* peerLinks = nullptr;

    using Clock = std::chrono::steady_clock;

    // BroadcastFrom's sending, to `receivers` as the caller took them from the
    // table; called without tableMutex.
    bool SendToEach(const std::vector<IdentificationItem>& receivers, const char* from, int cmd,
                    const char* data, int len, uint32_t patienceMs);

  private:
    // One message to one participant, by the router's delivery, by the kept
    // way to the router or the participant, or straight; what does not go at
    // once waits until `deadline`.
    bool SendOne(const IdentificationItem& item, const ProcessComMsgHeader& header,
                 const char* payload, Clock::time_point deadline, bool toRouter,
                 bool reply = false);
    bool SendByName(const char* name, int cmd, const char* data, int len, bool reply);

    mutable std::mutex callbackMutex;
    std::shared_ptr<const RecvDataCallBack> recvCallback;
};

}  // namespace processCom

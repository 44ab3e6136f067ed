// The process-communication interface that Brannock exports: mailboxes in shared
// memory, registration with the router, listing, sending, broadcasting and
// routing messages between the suite's processes.
//
// Link against libprocesscom.so (on Windows against brannock.exe's import
// library). Everything declared here with PROCESSCOM_API is exported; nothing
// else is.
//
// Calls that wait. Init and Register take about a second each. SendData and
// BroadcastMsg wait up to 3 s for a receiver's full mailbox, RouterMsg up to
// 3 s at a receiver's closed gate (the router holds as much as it takes for
// that receiver) and as long again for the router's mailbox, and
// RouteDataToCECPClient up to 3 s for the router's mailbox; GetAllOnlineClient
// waits up to about 10 s for the list.
//
// What a true result means. A send that returns true has been taken: it
// reaches its receiver unless the receiver leaves first, or counts as stuck
// (its mailbox full, nothing taken, for 15 s while messages wait for it), or
// the router that took it is killed; every such loss but the last is logged
// with a count. Nothing taken is dropped for want of room: a sender that
// outpaces its receiver is slowed to the receiver's pace (its calls wait), and
// a call that cannot hand its message over within its bound (3 s) returns
// false, having handed over nothing.
//
// A router that is killed loses what it had taken and not yet written into its
// receivers' mailboxes: for each receiver at most what its gate lets through
// (4,096 messages or 4 MiB), more only from senders that do not look at the
// gates (up to 65,536 messages or 16 MiB, beyond which the router drops what
// they route to that receiver, with a line that counts it), and never more than
// 64 MiB in all.
// Its participants notice at once (they watch its process), a successor or the
// router program started again serves within moments, and they join it within
// a fifth of a second of its start; messages routed meanwhile to one that has
// not joined yet are held for it for 10 s.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/export.h"

#define PROCESSCOM_API PLATFORM_EXPORT

namespace processCom {

// Identity of one participant, 200 bytes, copied raw between processes.
struct IdentificationItem {
    uint32_t pid;            // process id of the participant
    char id[32];             // at most 31 characters and NUL
    char notifyEvent[50];    // id + "_NotifyEvent"
    char cacheName[50];      // id + "_CacheName"
    char cacheLockName[50];  // id + "_CacheLockName"
    char padding[2];
    int32_t bufferSize;    // mailbox size in bytes
    int64_t registerTime;  // seconds since 1970 when the participant initialised
};
static_assert(sizeof(IdentificationItem) == 200);

// (header, payload, payload length): called on the receive thread for every
// application message; both pointers are valid only during the call.
using RecvDataCallBack = std::function<int(char*, char*, int)>;
// The successor callbacks. When the router has gone, each client elects the
// participant of its table that initialised first (ties: the first id in
// order); the client so elected runs these on its monitor thread, once in
// every pass that finds the router still gone (every 5 s) for as long as it
// stays elected. CECPInitCallBack is to take up the router
// program's CECP client role: true makes CECPServerOnline true for good, false
// is logged and tried again at the next pass. NewServerInitCallBack is to start
// a router of this process; it runs only while no router program runs (see
// CECPServerOnline): when one seemed to run, the elected client looks again
// after 20 ms and then in doubling pauses up to 1.28 s until the next pass,
// so that a program just killed delays the start by tens of milliseconds. Its
// false is tried again at the next pass. The router it starts is handed the
// participants this client knows, each checked before it is taken in. Either
// callback may be empty.
using CECPInitCallBack = std::function<bool()>;
using NewServerInitCallBack = std::function<bool()>;
// Receives every log line instead of the log file.
using LogReciver = std::function<int(char*)>;

class Client;
class Platform;

// The table of known participants, keyed and ordered by id.
class IdentificationMemory {
  public:
    PROCESSCOM_API IdentificationMemory();
    PROCESSCOM_API IdentificationMemory(const IdentificationMemory& other);
    PROCESSCOM_API IdentificationMemory& operator=(const IdentificationMemory& other);
    // Inline, so that programs linking only the shared library can destroy one;
    // the members release the entries.
    ~IdentificationMemory() = default;

    void Clear();
    void ParseClientList(const char* data, int len);
    bool BuildClientList(char** buffer, int* length) const;
    IdentificationItem* FindById(const char* id);
    IdentificationItem* FindByPid(uint32_t pid);
    // Library-internal: the entry FindByPid finds, shared, so that it outlives its
    // removal for as long as the caller holds it.
    std::shared_ptr<IdentificationItem> ShareByPid(uint32_t pid);
    void AddOneIdentification(const IdentificationItem* item);
    void DelOneIdentification(const char* id);
    bool GetEarliestClient(char* out32) const;

    // Library-internal: the entries in table order; `visit` returns false to stop.
    template <typename Visitor>
    void ForEach(Visitor&& visit) const {
        for (const auto& entry : items) {
            if (!visit(*entry.second)) break;
        }
    }
    // Library-internal: the number of entries (not the announced `count`).
    int EntryCount() const { return static_cast<int>(items.size()); }

    int maxCount = 0;
    int count = 0;

  private:
    // Shared, so that an entry handed out by a lookup outlives its removal for
    // as long as it is held (see GetIdentificationByPId), and no longer.
    std::map<std::string, std::shared_ptr<IdentificationItem>> items;
};

class MultiProcessComunicateWrapClient {
  public:
    PROCESSCOM_API MultiProcessComunicateWrapClient();
    PROCESSCOM_API ~MultiProcessComunicateWrapClient();
    MultiProcessComunicateWrapClient(const MultiProcessComunicateWrapClient&) = delete;
    // Afterwards both facades use the other's implementation; it goes with the last
    // facade that uses it.
    PROCESSCOM_API MultiProcessComunicateWrapClient& operator=(
        const MultiProcessComunicateWrapClient& other);

    // Creates this process's mailbox (`bufferSize` bytes) and wake-up event under
    // `id` (at most 31 characters), and starts the receive thread; needs no
    // router. Takes about a second (the receive thread settles before the
    // callback is stored; until then messages wait for RecvData). False when the
    // id is too long or already in use by a running participant; a second Init
    // after a successful one changes nothing and returns true.
    PROCESSCOM_API bool Init(const char* id, int bufferSize, RecvDataCallBack callback);
    // Registers with the router and starts the monitor thread, which follows
    // the router's loss and return. Takes about a second (the router takes the
    // registration in meanwhile). False when no router runs, the router's
    // mailbox stayed full for 3 s, or there is nothing to register: no Init
    // succeeded, or the id is empty.
    PROCESSCOM_API bool Register();
    // Straight into participant `id`'s mailbox. A mailbox that still holds a
    // message is given up to 3 s to empty (the participant is woken again);
    // false when it did not, or `id` is not in the table. A payload larger than
    // the receiver's mailbox goes in pieces, each waiting for the one before to
    // be taken; true only when every piece went. To the router's id it waits up
    // to 3 s for the router's mailbox.
    PROCESSCOM_API bool SendData(char* id, const char* data, int len);
    // Replaces this client's table by the router's list of participants; true
    // once it has arrived (false without a router, or after about 10 s without
    // an answer). Sets the flag that IsServerOnline returns.
    PROCESSCOM_API bool GetAllOnlineClient();
    // Takes the oldest message that arrived while no receive callback was set.
    // `from` must have room for 32 bytes (the sender's id and its NUL); `*data`
    // receives a buffer of `len` bytes from malloc, which the caller releases
    // with free(). False, with the outputs untouched, when none waits.
    PROCESSCOM_API bool RecvData(char* from, char** data, int& len);
    PROCESSCOM_API void SetRecvDataCallBack(RecvDataCallBack callback);
    // Straight into each other participant's mailbox, each given the time left
    // of 3 s in all to empty a full one. True when every participant took it;
    // false when one did not within that time (or the message is too large for
    // its mailbox) - the others have it all the same.
    PROCESSCOM_API bool BroadcastMsg(const char* data, int len);
    // Sends `data` to participant `dst` through the router. True means the
    // router took the message; it then writes it into dst's mailbox as soon as
    // that has room, in the order in which the router took messages for dst.
    // While the router holds as much as it takes for dst (4,096 messages or
    // 4 MiB, or all its queues together 32 MiB), the call waits up to 3 s for
    // room, and as long again for the router's mailbox. The message is lost
    // only as said at the top of this file. False: dst is not in this client's
    // table, or the router did not take the message within those bounds.
    PROCESSCOM_API bool RouterMsg(char* dst, char* data, int len);
    // To the router's own receive callback; true when the router's mailbox took
    // it (within 3 s).
    PROCESSCOM_API bool RouteDataToCECPClient(char* data, int len);
    // True while this client is registered: from a successful Register until
    // the monitor finds the router gone (and again once it has re-registered).
    PROCESSCOM_API bool GetInitStatus();
    // True once GetAllOnlineClient has fetched the list (or the monitor has
    // re-registered with a returning router); false right after a successful
    // Register until then, and while the router is gone.
    PROCESSCOM_API bool IsServerOnline();
    // True when this client took up the CECP client role as successor (see
    // CECPInitCallBack), or else when a router program runs on this machine
    // (its single-instance event exists and, for a program of ours, the mutex
    // it holds for its life is held: a program just killed does not count;
    // each such look logs a line).
    PROCESSCOM_API bool CECPServerOnline();
    PROCESSCOM_API void SetCECPInitCallBack(CECPInitCallBack callback);
    PROCESSCOM_API void SetNewServerInitCallBack(NewServerInitCallBack callback);

  private:
    PROCESSCOM_API Client* GetClientInstance();

    IdentificationMemory* table = nullptr;
    std::shared_ptr<Client> instance;
};

class MultiProcessComunicateWrapServer {
  public:
    PROCESSCOM_API MultiProcessComunicateWrapServer();
    // Stops a running server before its implementation goes.
    PROCESSCOM_API ~MultiProcessComunicateWrapServer();
    MultiProcessComunicateWrapServer(const MultiProcessComunicateWrapServer&) = delete;
    PROCESSCOM_API MultiProcessComunicateWrapServer& operator=(
        const MultiProcessComunicateWrapServer& other);

    PROCESSCOM_API bool StartServer(RecvDataCallBack callback);
    // The table's own entry (not a copy), or null. It stays readable, also after
    // the participant has been removed from the table, until the calling thread
    // calls GetIdentificationByPId again or ends; copy what is needed longer.
    PROCESSCOM_API IdentificationItem* GetIdentificationByPId(unsigned long pid);
    // To a registered participant, in order with everything else the router
    // sends it: true when it was written or waits for room in the participant's
    // mailbox, as a routed message does (see RouterMsg). While the router holds
    // as much as it may for the participant, the call waits up to 3 s for room.
    // False when the participant is unknown or gone, or there was no room.
    PROCESSCOM_API bool SendData(char* id, const char* data, int len);
    PROCESSCOM_API bool RecvData(char* from, char** data, int& len);
    PROCESSCOM_API void SetRecvDataCallBack(RecvDataCallBack callback);
    // SendData to every registered participant; true when every one took it.
    // In the first 10 s of a router's service it also goes to each participant
    // of the router before it that registers again within that time.
    PROCESSCOM_API bool BroadcastMsg(const char* data, int len);

  private:
    PROCESSCOM_API Platform* GetServerInstance();

    IdentificationMemory* table = nullptr;
    std::shared_ptr<Platform> instance;
};

// Sends every later log line to `reciver` instead of the log file; an empty
// callable restores the file.
PROCESSCOM_API void SetLogReciver(LogReciver reciver);

}  // namespace processCom

// A participant of the mailbox system in a process of its own, driven line by
// line over stdin, so that the scenario tests can run routers and clients as real
// processes, kill them and watch what the others make of it. Every event is one
// line on stdout, flushed at once:
//
//   READY                            the router server runs
//   OK <command> [...] / FAIL <command> [...]   the answer to a command
//   MSG <from> <cmd> <len> <packetCount> <packetIndex> <payload>
//                                    an application message at the client's callback
//   ROUTER-MSG ... (same fields)     an application message at the router's callback
//   LIST <ids...> / TABLE <ids...>   the client's table, after a list request / as it is
//   RECV <from> <len> <payload> / RECV-EMPTY   one message taken from the queue
//   LOG <line>                       a log line, "\n" written as the two characters \n
//   CECP-INIT / NEW-SERVER-INIT      a successor callback was called
//
// A payload is printed as text when it is printable ASCII of at most 256 bytes,
// otherwise as '#' and the 16 hex digits of its 64-bit FNV-1a hash.
//
// Commands:
//   router                           start a router server (callback prints ROUTER-MSG)
//   init <id> <size> [nocallback]    Init; without callback messages are queued
//   register                         Register
//   client <id> <size> [nocallback]  Init and Register
//   list | table | status | recv
//   send <id> <text> | send-size <id> <n>          SendData (direct)
//   route <id> <text>                RouterMsg
//   broadcast <text>                 BroadcastMsg
//   tocecp <text> | tocecp-size <n>  RouteDataToCECPClient
//   server-send <id> <text>          SendData through the router server
//   router-online                    writes a PROCESS_COM_ROUTER_ONLINE into the router mailbox
//   elect-callbacks cecp=<true|false> newserver=<start-router|false>
//                                    what the successor callbacks do (both print their
//                                    line and report false until told otherwise)
//   flood <send|route|tocecp|broadcast> <id|-> <ms>   sends small messages for <ms> ms
//   flood-n <send|route|tocecp> <id|-> <n>  sends exactly <n> messages "<sender>:<i>",
//                                    each tried again until it is taken; answers
//                                    "OK flood-n sent=<n> refused=<attempts refused>"
//   quiet                            from now on no LOG or MSG lines: messages are
//                                    counted per sender, log lines that report a
//                                    drop are counted
//   counts                           COUNTS total=<n> senders=<k> disorder=<d> drops=<d>
//                                    (disorder: messages of flood-n that came out of order)
//   hang                             the client's callback blocks on the next message
//                                    until the program stops (prints HUNG)
//   write-nowake <router|id> <text>  writes a message from "ghost" into that mailbox
//                                    without waking its owner, prints WRITTEN and
//                                    waits to be killed (a sender that dies there)
//   hold-lock <router|id> <ours|event-only>   takes that mailbox's lock, as our
//                                    processes do (holder mutex, then event) or as a
//                                    participant that takes only the event; prints
//                                    HOLDING and waits to be killed
//   fuzz <router|id> <n> <seed>      writes <n> random headers and payloads into that
//                                    mailbox without its lock, each followed by a
//                                    wake-up; answers "OK fuzz <n>"
//   stop                             destroys the client and the router server
//   exit                             ends the program (also at end of input)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/mutex.h"
#include "platform/wait.h"
#include "processcom/cache_block.h"
#include "processcom/client.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace {

using processCom::MultiProcessComunicateWrapClient;
using processCom::MultiProcessComunicateWrapServer;

std::mutex outputMutex;

// Quiet mode: what the counts command reports.
struct Counts {
    std::mutex mutex;
    bool quiet = false;
    long total = 0;
    long disorder = 0;
    long drops = 0;
    std::map<std::string, long> next;  // per sender: the number expected next
};
Counts counts;

bool Quiet() {
    std::lock_guard<std::mutex> lock(counts.mutex);
    return counts.quiet;
}

// A message of flood-n carries "<sender>:<i>"; anything else only counts.
void Count(const std::string& from, const char* data, int len) {
    std::string text(data, static_cast<size_t>(len > 0 ? len : 0));
    std::lock_guard<std::mutex> lock(counts.mutex);
    ++counts.total;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return;
    long index = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    long& expected = counts.next[from];
    if (index != expected) ++counts.disorder;
    expected = index + 1;
}

void Emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

uint64_t Fnv1a(const char* data, size_t len) {
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < len; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string PayloadText(const char* data, int len) {
    bool printable = len >= 0 && len <= 256;
    for (int i = 0; printable && i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        printable = c >= 0x20 && c < 0x7f;
    }
    if (printable) return std::string(data, static_cast<size_t>(len));
    char hex[24];
    std::snprintf(hex, sizeof hex, "#%016llx",
                  static_cast<unsigned long long>(Fnv1a(data, len < 0 ? 0 : len)));
    return hex;
}

// The bytes that send-size and tocecp-size carry; the tests build the same.
std::vector<char> Pattern(size_t n) {
    std::vector<char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

std::string IdText(const char* field) {
    return std::string(field, strnlen(field, processCom::kIdSize));
}

int PrintMessage(const char* prefix, char* header, char* data, int len) {
    processCom::ProcessComMsgHeader h;
    std::memcpy(&h, header, sizeof h);
    if (Quiet()) {
        Count(IdText(h.from), data, len);
        return 0;
    }
    std::ostringstream line;
    line << prefix << ' ' << IdText(h.from) << ' ' << h.cmd << ' ' << len << ' ' << h.packetCount
         << ' ' << h.packetIndex << ' ' << PayloadText(data, len);
    Emit(line.str());
    return 0;
}

int ForwardLog(char* text) {
    if (Quiet()) {
        if (std::strstr(text, "dropped") != nullptr || std::strstr(text, " error ") != nullptr) {
            std::lock_guard<std::mutex> lock(counts.mutex);
            ++counts.drops;
        }
        return 0;
    }
    std::string line = "LOG ";
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            line += "\\n";
        } else if (*p == '\r') {
            line += "\\r";
        } else {
            line += *p;
        }
    }
    Emit(line);
    return 0;
}

// Writes a bare header with `cmd` into the router mailbox the way any participant
// would: take the mailbox lock, write only into an empty mailbox, then wake the
// router.
bool WriteRawToRouter(uint32_t cmd) {
    platform::UniqueHandle mapping(platform::OpenFileMapping(processCom::kRouterCacheName));
    if (!mapping) return false;
    platform::UniqueView view(
        platform::MapViewOfFile(mapping.get(), processCom::kRouterBufferSize));
    platform::UniqueHandle lock(platform::OpenEvent(processCom::kRouterCacheLockName));
    platform::UniqueHandle wake(platform::OpenEvent(processCom::kRouterNotifyEvent));
    if (!view || !lock || !wake) return false;

    processCom::ProcessComMsgHeader header{};
    std::strcpy(header.from, "participant");
    header.cmd = cmd;
    header.packetCount = 1;

    auto* block = static_cast<char*>(view.get());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::WaitForSingleObject(lock.get(), 10000) != platform::kWaitObject0)
            return false;
        bool empty = true;
        for (int i = 0; empty && i < processCom::kRouterBufferSize; ++i) empty = block[i] == 0;
        if (empty) std::memcpy(block, &header, sizeof header);
        platform::SetEvent(lock.get());
        if (empty) return platform::SetEvent(wake.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Writes a message into the mailbox of the router ("router") or of a client,
// through the lock like any sender, and leaves out the wake-up.
bool WriteWithoutWakeUp(const std::string& target, const std::string& text) {
    const bool router = target == "router";
    const std::string cacheName =
        router ? processCom::kRouterCacheName : target + processCom::kCacheNameSuffix;
    const std::string lockName =
        router ? processCom::kRouterCacheLockName : target + processCom::kCacheLockNameSuffix;
    processCom::CacheBlock block;
    if (!block.InitMemory(cacheName.c_str(), processCom::kRouterBufferSize, lockName.c_str(),
                          false)) {
        return false;
    }
    char* packed = nullptr;
    int length = 0;
    processCom::PackMsg(processCom::PROCESS_COM_MSG, "ghost",
                        router ? processCom::kRouterId : target.c_str(), text.data(),
                        static_cast<int>(text.size()), 1, 0, &packed, &length);
    bool written = block.WriteCacheWithin(packed, length, nullptr, 0, 20000);
    std::free(packed);
    return written;
}

struct MailboxNames {
    std::string cache;
    std::string lock;
    std::string notify;
    std::string id;
};

MailboxNames NamesOf(const std::string& target) {
    if (target == "router") {
        return {processCom::kRouterCacheName, processCom::kRouterCacheLockName,
                processCom::kRouterNotifyEvent, processCom::kRouterId};
    }
    return {target + processCom::kCacheNameSuffix, target + processCom::kCacheLockNameSuffix,
            target + processCom::kNotifyEventSuffix, target};
}

// Takes a mailbox's lock and keeps it until the process is killed.
bool HoldLock(const std::string& target, bool ours) {
    const MailboxNames names = NamesOf(target);
    platform::Handle event = platform::OpenEvent(names.lock.c_str());
    if (!event) return false;
    if (ours) {
        platform::Handle holder =
            platform::CreateMutex((names.lock + processCom::kLockHolderSuffix).c_str());
        if (platform::WaitForSingleObject(holder, platform::kInfinite) == platform::kWaitFailed) {
            return false;
        }
    }
    return platform::WaitForSingleObject(event, 20000) == platform::kWaitObject0;
}

// A hostile participant: random headers (commands the receiver serves and
// others, lengths within and far beyond the block, ids without NUL) and random
// payloads, written over whatever the mailbox holds, without its lock.
bool Fuzz(const std::string& target, long n, unsigned seed) {
    const MailboxNames names = NamesOf(target);
    platform::UniqueHandle mapping(platform::OpenFileMapping(names.cache.c_str()));
    if (!mapping) return false;
    platform::UniqueView view(platform::MapViewOfFile(mapping.get(), 0));
    platform::UniqueHandle wake(platform::OpenEvent(names.notify.c_str()));
    if (!view || !wake) return false;
    const size_t size = platform::QueryViewSize(view.get());
    auto* block = static_cast<unsigned char*>(view.get());
    std::mt19937 random(seed);
    auto below = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
    for (long i = 0; i < n; ++i) {
        processCom::ProcessComMsgHeader header{};
        for (char& c : header.from) c = static_cast<char>(below(3) == 0 ? 0 : 'a' + below(26));
        for (char& c : header.to) c = static_cast<char>(below(3) == 0 ? 0 : 'a' + below(26));
        // Stopping the router is a command anybody may send; it is not hostile.
        static const uint32_t kCommands[] = {0, 1, 2, 3, 4, 5, 6, 8, 0xFFFFFFFF};
        header.cmd = kCommands[below(sizeof kCommands / sizeof kCommands[0])];
        // Random bytes are written as far as 64 KiB in; the lengths claimed go
        // anywhere.
        const uint32_t payload = below(4) == 0 ? below(64 * 1024) : below(600);
        switch (below(4)) {
            case 0:
                header.dataLen = random();
                break;
            case 1:
                header.dataLen = static_cast<uint32_t>(size);
                break;
            default:
                header.dataLen = payload;
        }
        header.packetCount = random();
        header.packetIndex = random();
        std::memcpy(block, &header, std::min(sizeof header, size));
        for (uint32_t b = 0; b < payload && sizeof header + b < size; ++b) {
            block[sizeof header + b] = static_cast<unsigned char>(random());
        }
        platform::SetEvent(wake.get());
        if (below(8) == 0) std::this_thread::sleep_for(std::chrono::microseconds(below(2000)));
    }
    return true;
}

// The client's own copy of the table (announcements, pruning) is what several
// scenarios watch, and only the library can read it under its lock. The facade
// keeps its implementation private; an explicit instantiation may name the
// private accessor, and the friend it defines hands the member pointer out.
using ClientInstanceFn = processCom::Client* (MultiProcessComunicateWrapClient::*)();
ClientInstanceFn ClientInstanceMember();
template <ClientInstanceFn Member>
struct ClientInstanceAccess {
    friend ClientInstanceFn ClientInstanceMember() { return Member; }
};
template struct ClientInstanceAccess<&MultiProcessComunicateWrapClient::GetClientInstance>;

std::vector<std::string> ClientTableIds(MultiProcessComunicateWrapClient& facade) {
    processCom::Client* client = (facade.*ClientInstanceMember())();
    std::vector<std::string> ids;
    char* list = nullptr;
    int length = 0;
    if (client == nullptr || !client->GetAllClientList(&list, &length)) return ids;
    processCom::ClientListData head{};
    if (length >= static_cast<int>(sizeof head)) std::memcpy(&head, list, sizeof head);
    for (uint32_t i = 0; i < head.count; ++i) {
        size_t offset = sizeof head + static_cast<size_t>(i) * head.itemSize;
        if (offset + processCom::kItemSize > static_cast<size_t>(length)) break;
        processCom::IdentificationItem item;
        std::memcpy(&item, list + offset, sizeof item);
        ids.push_back(IdText(item.id));
    }
    std::free(list);
    return ids;
}

std::string ClientId(MultiProcessComunicateWrapClient& facade) {
    processCom::Client* client = (facade.*ClientInstanceMember())();
    return client != nullptr ? client->GetId() : std::string();
}

enum class CecpMode { kTrue, kFalse };
enum class NewServerMode { kStartRouter, kFalse };

class Participant {
  public:
    Participant() { processCom::SetLogReciver(&ForwardLog); }

    ~Participant() { Stop(); }

    // False when the program should end.
    bool Handle(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::string rest;
        std::getline(in >> std::ws, rest);
        if (verb.empty()) return true;
        if (verb == "exit") {
            Stop();
            Emit("BYE");
            return false;
        }
        if (verb == "router") {
            Emit(StartRouter() ? "READY" : "FAIL router");
        } else if (verb == "init" || verb == "client") {
            DoInit(verb, rest);
        } else if (verb == "register") {
            Answer(verb, WithClient([](auto& c) { return c.Register(); }));
        } else if (verb == "list") {
            DoList();
        } else if (verb == "table") {
            Emit("TABLE" + TableIds());
        } else if (verb == "status") {
            DoStatus();
        } else if (verb == "recv") {
            DoRecv();
        } else if (verb == "send" || verb == "route" || verb == "server-send") {
            DoSend(verb, rest);
        } else if (verb == "send-size") {
            std::istringstream args(rest);
            std::string id;
            size_t n = 0;
            args >> id >> n;
            auto bytes = Pattern(n);
            Answer(verb, WithClient([&](auto& c) {
                       return c.SendData(id.data(), bytes.data(), static_cast<int>(n));
                   }));
        } else if (verb == "broadcast") {
            Answer(verb, WithClient([&](auto& c) {
                       return c.BroadcastMsg(rest.data(), static_cast<int>(rest.size()));
                   }));
        } else if (verb == "tocecp") {
            Answer(verb, WithClient([&](auto& c) {
                       return c.RouteDataToCECPClient(rest.data(), static_cast<int>(rest.size()));
                   }));
        } else if (verb == "tocecp-size") {
            auto bytes = Pattern(std::stoul(rest));
            Answer(verb, WithClient([&](auto& c) {
                       return c.RouteDataToCECPClient(bytes.data(), static_cast<int>(bytes.size()));
                   }));
        } else if (verb == "router-online") {
            Answer(verb, WriteRawToRouter(processCom::PROCESS_COM_ROUTER_ONLINE));
        } else if (verb == "elect-callbacks") {
            DoElectCallbacks(rest);
        } else if (verb == "flood") {
            DoFlood(rest);
        } else if (verb == "flood-n") {
            DoFloodCount(rest);
        } else if (verb == "quiet") {
            {
                std::lock_guard<std::mutex> lock(counts.mutex);
                counts.quiet = true;
            }
            Emit("OK quiet");
        } else if (verb == "counts") {
            std::lock_guard<std::mutex> lock(counts.mutex);
            Emit("COUNTS total=" + std::to_string(counts.total) +
                 " senders=" + std::to_string(counts.next.size()) + " disorder=" +
                 std::to_string(counts.disorder) + " drops=" + std::to_string(counts.drops));
        } else if (verb == "hang") {
            hang.store(true);
            Emit("OK hang");
        } else if (verb == "hold-lock") {
            std::istringstream args(rest);
            std::string target;
            std::string mode;
            args >> target >> mode;
            if (!HoldLock(target, mode == "ours")) {
                Emit("FAIL hold-lock");
            } else {
                Emit("HOLDING");
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        } else if (verb == "fuzz") {
            std::istringstream args(rest);
            std::string target;
            long n = 0;
            unsigned seed = 0;
            args >> target >> n >> seed;
            Emit(Fuzz(target, n, seed) ? "OK fuzz " + std::to_string(n) : "FAIL fuzz");
        } else if (verb == "write-nowake") {
            std::istringstream args(rest);
            std::string target;
            args >> target;
            std::string text;
            std::getline(args >> std::ws, text);
            if (!WriteWithoutWakeUp(target, text)) {
                Emit("FAIL write-nowake");
            } else {
                Emit("WRITTEN");
                // Killed here, as a sender between its write and its wake-up.
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        } else if (verb == "stop") {
            Stop();
            Emit("OK stop");
        } else {
            Emit("FAIL unknown " + line);
        }
        return true;
    }

  private:
    static void Answer(const std::string& verb, bool ok) { Emit((ok ? "OK " : "FAIL ") + verb); }

    template <typename F>
    bool WithClient(F&& f) {
        auto c = Client();
        return c ? f(*c) : false;
    }

    std::shared_ptr<MultiProcessComunicateWrapClient> Client() {
        std::lock_guard<std::mutex> lock(facadeMutex);
        return client;
    }

    bool StartRouter() {
        std::lock_guard<std::mutex> lock(facadeMutex);
        if (stopping) return false;
        if (server) return true;
        auto candidate = std::make_shared<MultiProcessComunicateWrapServer>();
        if (!candidate->StartServer([](char* header, char* data, int len) {
                return PrintMessage("ROUTER-MSG", header, data, len);
            })) {
            return false;
        }
        server = std::move(candidate);
        return true;
    }

    void DoInit(const std::string& verb, const std::string& rest) {
        std::istringstream args(rest);
        std::string id;
        int size = 0;
        std::string option;
        args >> id >> size >> option;
        if (id == "-") id.clear();
        auto c = Client();
        if (!c) {
            c = std::make_shared<MultiProcessComunicateWrapClient>();
            std::lock_guard<std::mutex> lock(facadeMutex);
            client = c;
        }
        c->SetCECPInitCallBack([this] { return OnCecpInit(); });
        c->SetNewServerInitCallBack([this] { return OnNewServerInit(); });
        processCom::RecvDataCallBack callback;
        if (option != "nocallback") {
            callback = [this](char* header, char* data, int len) {
                if (hang.load()) Hang();
                return PrintMessage("MSG", header, data, len);
            };
        }
        if (!c->Init(id.c_str(), size, callback)) {
            Emit("FAIL " + verb + " init");
            return;
        }
        if (verb == "client" && !c->Register()) {
            Emit("FAIL " + verb + " register");
            return;
        }
        Emit("OK " + verb);
    }

    void DoList() {
        auto c = Client();
        if (!c || !c->GetAllOnlineClient()) {
            Emit("FAIL list");
            return;
        }
        Emit("LIST" + TableIds());
    }

    // The ids of the client's table in table order, each after a space.
    std::string TableIds() {
        auto c = Client();
        std::string ids;
        if (!c) return ids;
        for (const auto& id : ClientTableIds(*c)) ids += " " + id;
        return ids;
    }

    void DoStatus() {
        auto c = Client();
        if (!c) {
            Emit("FAIL status");
            return;
        }
        std::ostringstream line;
        line << "STATUS registered=" << c->GetInitStatus() << " online=" << c->IsServerOnline();
        Emit(line.str());
    }

    void DoRecv() {
        auto c = Client();
        char from[32] = {};
        char* data = nullptr;
        int len = 0;
        if (!c || !c->RecvData(from, &data, len)) {
            Emit("RECV-EMPTY");
            return;
        }
        std::ostringstream line;
        line << "RECV " << IdText(from) << ' ' << len << ' ' << PayloadText(data, len);
        std::free(data);
        Emit(line.str());
    }

    void DoSend(const std::string& verb, const std::string& rest) {
        std::istringstream args(rest);
        std::string id;
        args >> id;
        std::string text;
        std::getline(args >> std::ws, text);
        int len = static_cast<int>(text.size());
        if (verb == "server-send") {
            std::shared_ptr<MultiProcessComunicateWrapServer> s;
            {
                std::lock_guard<std::mutex> lock(facadeMutex);
                s = server;
            }
            Answer(verb, s && s->SendData(id.data(), text.data(), len));
        } else if (verb == "send") {
            Answer(verb,
                   WithClient([&](auto& c) { return c.SendData(id.data(), text.data(), len); }));
        } else {
            Answer(verb,
                   WithClient([&](auto& c) { return c.RouterMsg(id.data(), text.data(), len); }));
        }
    }

    void DoElectCallbacks(const std::string& rest) {
        std::istringstream args(rest);
        std::string word;
        while (args >> word) {
            if (word == "cecp=true") {
                cecpMode = CecpMode::kTrue;
            } else if (word == "cecp=false") {
                cecpMode = CecpMode::kFalse;
            } else if (word == "newserver=start-router") {
                newServerMode = NewServerMode::kStartRouter;
            } else if (word == "newserver=false") {
                newServerMode = NewServerMode::kFalse;
            } else {
                Emit("FAIL elect-callbacks " + word);
                return;
            }
        }
        Emit("OK elect-callbacks");
    }

    // Both callbacks are always in place, so that a test sees which client the
    // election picked even when it does not want the role taken up.
    bool OnCecpInit() {
        Emit("CECP-INIT");
        return cecpMode.load() == CecpMode::kTrue;
    }

    bool OnNewServerInit() {
        Emit("NEW-SERVER-INIT");
        if (newServerMode.load() != NewServerMode::kStartRouter) return false;
        bool ok = StartRouter();
        Emit(ok ? "NEW-SERVER-STARTED" : "NEW-SERVER-FAILED");
        return ok;
    }

    // One message of a flood: send, route, broadcast or tocecp.
    static bool SendByMode(MultiProcessComunicateWrapClient& c, const std::string& mode,
                           std::string id, std::string text) {
        const int len = static_cast<int>(text.size());
        if (mode == "send") return c.SendData(id.data(), text.data(), len);
        if (mode == "route") return c.RouterMsg(id.data(), text.data(), len);
        if (mode == "broadcast") return c.BroadcastMsg(text.data(), len);
        return c.RouteDataToCECPClient(text.data(), len);
    }

    void DoFlood(const std::string& rest) {
        std::istringstream args(rest);
        std::string mode;
        std::string id;
        int ms = 0;
        args >> mode >> id >> ms;
        auto c = Client();
        if (!c) {
            Emit("FAIL flood");
            return;
        }
        Emit("FLOODING");
        long sent = 0;
        long refused = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            std::string text = "flood-" + std::to_string(sent + refused);
            ++(SendByMode(*c, mode, id, text) ? sent : refused);
        }
        Emit("OK flood sent=" + std::to_string(sent) + " refused=" + std::to_string(refused));
    }

    // A callback that does not come back, as an application's that hangs; only
    // the end of the program releases it.
    void Hang() {
        Emit("HUNG");
        std::unique_lock<std::mutex> lock(hangMutex);
        hangReleased.wait(lock, [this] { return released; });
    }

    // flood-n: exactly n messages, each tried again until it is taken.
    void DoFloodCount(const std::string& rest) {
        std::istringstream args(rest);
        std::string mode;
        std::string id;
        long n = 0;
        args >> mode >> id >> n;
        auto c = Client();
        if (!c) {
            Emit("FAIL flood-n");
            return;
        }
        const std::string self = ClientId(*c);
        long refused = 0;
        for (long i = 0; i < n; ++i) {
            std::string text = self + ":" + std::to_string(i);
            for (;;) {
                if (SendByMode(*c, mode, id, text)) break;
                ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        Emit("OK flood-n sent=" + std::to_string(n) + " refused=" + std::to_string(refused));
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(hangMutex);
            released = true;
        }
        hangReleased.notify_all();
        std::shared_ptr<MultiProcessComunicateWrapClient> c;
        std::shared_ptr<MultiProcessComunicateWrapServer> s;
        {
            std::lock_guard<std::mutex> lock(facadeMutex);
            stopping = true;
            c = std::move(client);
            s = std::move(server);
        }
        // The client first: its monitor thread may be inside a successor callback
        // that wants the facade lock.
        c.reset();
        s.reset();
        std::lock_guard<std::mutex> lock(facadeMutex);
        stopping = false;
    }

    std::mutex facadeMutex;
    bool stopping = false;
    std::shared_ptr<MultiProcessComunicateWrapClient> client;
    std::shared_ptr<MultiProcessComunicateWrapServer> server;
    std::atomic<CecpMode> cecpMode{CecpMode::kFalse};
    std::atomic<NewServerMode> newServerMode{NewServerMode::kFalse};
    std::atomic<bool> hang{false};
    std::mutex hangMutex;
    std::condition_variable hangReleased;
    bool released = false;
};

}  // namespace

int main() {
    Participant participant;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!participant.Handle(line)) return 0;
    }
    return 0;
}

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
//   tally                            from now on every message whose payload ends in
//                                    "<key>:<i>" is noted by key and number
//   tallied                          TALLY <key>=<distinct>/<duplicates>/<ranges> ...
//                                    (ranges: "a-b,c-d" of the numbers seen)
//   log-lines <text>                 log lines that hold <text> are printed even when quiet
//   serving                          SERVING 1 when this process runs a router server
//   flood-n-size <mode> <id|-> <n> <bytes>   as flood-n, each message padded in front
//                                    to <bytes>; answers "OK flood-n-size sent=<n>
//                                    refused=<r> ms=<t>"
//   stream <mode> <id|-> <ms> <bytes>   sends "<sender>:<i>" padded to <bytes> for <ms>
//                                    ms, each number tried once; answers "OK stream
//                                    attempted=<n> accepted=<a> refused=<r> refused-ranges=<..>"
//   join-leave <raw|library> <prefix> <first> <ids> <threads> <cycles>
//                                    <cycles> joins and leaves under the ids
//                                    <prefix><first>..<prefix><first+ids-1>, on <threads>
//                                    threads, each with ids of its own (<ids> a multiple
//                                    of <threads>); raw: as a participant that knows only
//                                    the mailboxes (own mailbox objects, a registration written
//                                    into the router's mailbox, its announcement awaited,
//                                    everything closed); library: Init, Register and the
//                                    facade destroyed. Prints "JOINED <n>" every 100
//                                    cycles, "UNCONFIRMED <id>" for a join that was not
//                                    announced, and "OK join-leave cycles=<n>
//                                    unconfirmed=<u> ms=<t>"
//   instance                         makes the router program's instance event and holds
//                                    its mark (router_instance.h), as the router program
//                                    does, for the life of this program
//   hold-event <name> | hold-mutex <name>   opens that event or mutex and keeps it
//                                    open, as somebody who looks at it at the wrong moment
//   bare <id>                        starts a participant that uses only the mailbox
//                                    protocol (no library: its own mailbox, lock and
//                                    wake-up event, its registration written into the
//                                    router's mailbox, every 5 s a look whether the
//                                    router's mailbox exists and a registration again
//                                    once it is back, printing BARE-REGISTERED-AGAIN);
//                                    its messages print as MSG lines (counted when quiet)
//   stop                             destroys the client and the router server
//   exit                             ends the program (also at end of input)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/wait.h"
#include "processcom/cache_block.h"
#include "processcom/client.h"
#include "processcom/processCom.h"
#include "processcom/records.h"
#include "processcom/router_instance.h"

namespace {

using processCom::MultiProcessComunicateWrapClient;
using processCom::MultiProcessComunicateWrapServer;

std::mutex outputMutex;

// Bounds of what the driver may ask for: a padded payload fits the largest
// mailbox the scenarios make, a join-leave runs on a sensible number of threads,
// and a flooded message that nobody takes for this long ends the flood.
constexpr size_t kMostPaddedBytes = 1024 * 1024;
constexpr int kMostJoinLeaveThreads = 256;
constexpr auto kMostRetrying = std::chrono::seconds(60);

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

// tally: the numbered messages seen, by key, for scenarios that must tell which
// of the messages sent arrived (and how often).
struct Tally {
    std::mutex mutex;
    bool on = false;
    std::map<std::string, std::set<long>> seen;
    std::map<std::string, long> duplicates;
};
Tally tally;

void TallyMessage(const char* data, int len) {
    if (len <= 0) return;
    std::lock_guard<std::mutex> lock(tally.mutex);
    if (!tally.on) return;
    std::string text(data, static_cast<size_t>(len));
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return;
    char* end = nullptr;
    long index = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1) return;
    size_t start = colon;
    auto keyChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    while (start > 0 && keyChar(text[start - 1])) --start;
    const std::string key = text.substr(start, colon - start);
    if (!tally.seen[key].insert(index).second) ++tally.duplicates[key];
}

std::string TallyReport() {
    std::lock_guard<std::mutex> lock(tally.mutex);
    std::string line = "TALLY";
    for (const auto& [key, numbers] : tally.seen) {
        line += " " + key + "=" + std::to_string(numbers.size()) + "/" +
                std::to_string(tally.duplicates[key]) + "/";
        bool first = true;
        for (auto it = numbers.begin(); it != numbers.end();) {
            long from = *it;
            long to = from;
            for (++it; it != numbers.end() && *it == to + 1; ++it) ++to;
            line += (first ? "" : ",") + std::to_string(from) + "-" + std::to_string(to);
            first = false;
        }
    }
    return line;
}

// log-lines: texts whose log lines a quiet participant still prints.
struct LogWatch {
    std::mutex mutex;
    std::vector<std::string> texts;
};
LogWatch logWatch;

bool Watched(const char* text) {
    std::lock_guard<std::mutex> lock(logWatch.mutex);
    for (const auto& t : logWatch.texts) {
        if (std::strstr(text, t.c_str()) != nullptr) return true;
    }
    return false;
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
    TallyMessage(data, len);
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
        if (!Watched(text)) return 0;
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

// A payload of `bytes` bytes that ends in "<key>:<i>", padded in front.
std::string Padded(const std::string& key, long index, size_t bytes) {
    std::string tail = key + ":" + std::to_string(index);
    return tail.size() >= bytes ? tail : std::string(bytes - tail.size(), '.') + tail;
}

// Numbers as "a-b,c-d": the form the driver reads back.
std::string Ranges(const std::vector<long>& sorted) {
    std::string out;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
        out +=
            (out.empty() ? "" : ",") + std::to_string(sorted[i]) + "-" + std::to_string(sorted[j]);
        i = j + 1;
    }
    return out.empty() ? "-" : out;
}

// The router's mailbox as a participant that knows only the mailboxes holds it: kept
// open for many registrations, opened again when a new router has replaced it.
class RawRouterDoor {
  public:
    // Writes one message through the mailbox's lock into the empty mailbox and
    // wakes the router; false when that did not happen within `ms`.
    bool Write(const std::string& message, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Open()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const uint32_t got = platform::WaitForSingleObject(lock_.get(), 1000);
            if (got != platform::kWaitObject0) {
                Close();  // a router that went away, or a lock held for ever
                continue;
            }
            auto* block = static_cast<char*>(view_.get());
            bool empty = true;
            for (int i = 0; empty && i < processCom::kMsgHeaderSize; ++i) empty = block[i] == 0;
            if (empty) std::memcpy(block, message.data(), message.size());
            platform::SetEvent(lock_.get());
            platform::SetEvent(wake_.get());
            if (empty) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        Close();
        return false;
    }

  private:
    bool Open() {
        if (view_) return true;
        mapping_.reset(platform::OpenFileMapping(processCom::kRouterCacheName));
        if (!mapping_) return false;
        view_.reset(platform::MapViewOfFile(mapping_.get(), processCom::kRouterBufferSize));
        lock_.reset(platform::OpenEvent(processCom::kRouterCacheLockName));
        wake_.reset(platform::OpenEvent(processCom::kRouterNotifyEvent));
        if (view_ && lock_ && wake_) return true;
        Close();
        return false;
    }
    void Close() {
        view_.reset();
        mapping_.reset();
        lock_.reset();
        wake_.reset();
    }

    platform::UniqueHandle mapping_;
    platform::UniqueView view_;
    platform::UniqueHandle lock_;
    platform::UniqueHandle wake_;
};

// One join and leave of a participant that knows only the mailboxes: its mailbox,
// lock and wake-up event made, its registration written into the router's
// mailbox, the router's announcement of it awaited in its own mailbox (others'
// announcements taken out meanwhile), and everything closed. True when the
// announcement came. `registerTime` stands for the time the participant started,
// which differs from one join to the next as it does for a process that starts
// again: a join that gave the time of the join before would be taken for the
// same participant registering again, kept in the table with whatever was
// routed to it while it was away.
bool RawJoinAndLeave(RawRouterDoor& router, const std::string& id, int64_t registerTime) {
    constexpr int kSize = 64 * 1024;
    const std::string notifyName = id + processCom::kNotifyEventSuffix;
    const std::string cacheName = id + processCom::kCacheNameSuffix;
    const std::string lockName = id + processCom::kCacheLockNameSuffix;
    platform::UniqueHandle mapping(platform::CreateFileMapping(cacheName.c_str(), kSize));
    if (!mapping) return false;
    platform::UniqueView view(platform::MapViewOfFile(mapping.get(), 0));
    platform::UniqueHandle lock(platform::CreateEvent(lockName.c_str(), false, true));
    platform::UniqueHandle notify(platform::CreateEvent(notifyName.c_str(), true, false));
    if (!view || !lock || !notify) return false;
    const size_t size = platform::QueryViewSize(view.get());
    auto* block = static_cast<char*>(view.get());

    processCom::IdentificationItem item{};
    item.pid = platform::GetCurrentProcessId();
    std::snprintf(item.id, sizeof item.id, "%s", id.c_str());
    std::snprintf(item.notifyEvent, sizeof item.notifyEvent, "%s", notifyName.c_str());
    std::snprintf(item.cacheName, sizeof item.cacheName, "%s", cacheName.c_str());
    std::snprintf(item.cacheLockName, sizeof item.cacheLockName, "%s", lockName.c_str());
    item.bufferSize = kSize;
    item.registerTime = registerTime;
    processCom::ProcessComMsgHeader header{};
    std::snprintf(header.from, sizeof header.from, "%s", id.c_str());
    header.cmd = processCom::PROCESS_COM_REG;
    header.packetCount = 1;
    header.dataLen = processCom::kItemSize;
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message.append(reinterpret_cast<const char*>(&item), sizeof item);
    if (!router.Write(message, 10000)) return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        platform::WaitForSingleObject(notify.get(), 20);
        platform::ResetEvent(notify.get());
        if (platform::WaitForSingleObject(lock.get(), 1000) != platform::kWaitObject0) continue;
        processCom::ProcessComMsgHeader got{};
        std::memcpy(&got, block, sizeof got);
        bool mine = false;
        if (got.cmd != 0) {
            const size_t extent =
                std::min<size_t>(size, sizeof got + std::min<size_t>(got.dataLen, size));
            if (got.cmd == processCom::PROCESS_ONE_PROCESS_REG &&
                extent >= sizeof got + processCom::kItemSize) {
                processCom::IdentificationItem announced{};
                std::memcpy(&announced, block + sizeof got, sizeof announced);
                mine = IdText(announced.id) == id;
            }
            std::memset(block, 0, extent);
        }
        platform::SetEvent(lock.get());
        if (mine) return true;
    }
    return false;
}

// A participant that uses only the mailbox protocol, none of the library: its
// own mailbox, lock and wake-up event, its registration written into the
// router's mailbox, and every 5 s a look whether the router's mailbox exists,
// registering again once it has gone and come back. It makes no reader mutex,
// rings no doorbell and never looks at gates. Messages it takes are printed as
// the library client's are (MSG lines, or counted when quiet).
class BareParticipant {
  public:
    static constexpr int kSize = 64 * 1024;
    static constexpr auto kRouterLook = std::chrono::seconds(5);

    explicit BareParticipant(std::string id) : id_(std::move(id)) {}
    ~BareParticipant() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool Start() {
        const std::string notifyName = id_ + processCom::kNotifyEventSuffix;
        const std::string cacheName = id_ + processCom::kCacheNameSuffix;
        const std::string lockName = id_ + processCom::kCacheLockNameSuffix;
        mapping_.reset(platform::CreateFileMapping(cacheName.c_str(), kSize));
        if (!mapping_) return false;
        view_.reset(platform::MapViewOfFile(mapping_.get(), 0));
        lock_.reset(platform::CreateEvent(lockName.c_str(), false, true));
        notify_.reset(platform::CreateEvent(notifyName.c_str(), true, false));
        if (!view_ || !lock_ || !notify_) return false;
        item_.pid = platform::GetCurrentProcessId();
        std::snprintf(item_.id, sizeof item_.id, "%s", id_.c_str());
        std::snprintf(item_.notifyEvent, sizeof item_.notifyEvent, "%s", notifyName.c_str());
        std::snprintf(item_.cacheName, sizeof item_.cacheName, "%s", cacheName.c_str());
        std::snprintf(item_.cacheLockName, sizeof item_.cacheLockName, "%s", lockName.c_str());
        item_.bufferSize = kSize;
        item_.registerTime = static_cast<int64_t>(std::time(nullptr));
        if (!Register()) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }

  private:
    bool Register() {
        processCom::ProcessComMsgHeader header{};
        std::snprintf(header.from, sizeof header.from, "%s", id_.c_str());
        header.cmd = processCom::PROCESS_COM_REG;
        header.packetCount = 1;
        header.dataLen = processCom::kItemSize;
        std::string message(reinterpret_cast<const char*>(&header), sizeof header);
        message.append(reinterpret_cast<const char*>(&item_), sizeof item_);
        RawRouterDoor router;
        return router.Write(message, 10000);
    }

    static bool RouterMailboxExists() {
        return platform::UniqueHandle(platform::OpenFileMapping(processCom::kRouterCacheName))
            .get() != platform::kNullHandle;
    }

    void Run() {
        auto* block = static_cast<char*>(view_.get());
        const size_t size = platform::QueryViewSize(view_.get());
        std::vector<char> copy(size);
        bool routerGone = false;
        auto nextLook = std::chrono::steady_clock::now() + kRouterLook;
        while (!stop_) {
            platform::WaitForSingleObject(notify_.get(), 200);
            platform::ResetEvent(notify_.get());
            for (;;) {
                if (platform::WaitForSingleObject(lock_.get(), 1000) != platform::kWaitObject0) {
                    break;
                }
                processCom::ProcessComMsgHeader got{};
                std::memcpy(&got, block, sizeof got);
                size_t extent = 0;
                if (got.cmd != 0) {
                    extent = std::min<size_t>(size, sizeof got + std::min<size_t>(got.dataLen, size));
                    std::memcpy(copy.data(), block, extent);
                    std::memset(block, 0, extent);
                }
                platform::SetEvent(lock_.get());
                if (extent == 0) break;
                if (got.cmd == processCom::PROCESS_COM_MSG) {
                    const int len = static_cast<int>(extent - sizeof got);
                    PrintMessage("MSG", copy.data(), copy.data() + sizeof got, len);
                }
            }
            if (std::chrono::steady_clock::now() >= nextLook) {
                nextLook = std::chrono::steady_clock::now() + kRouterLook;
                const bool exists = RouterMailboxExists();
                if (!exists) {
                    routerGone = true;
                } else if (routerGone && Register()) {
                    routerGone = false;
                    Emit("BARE-REGISTERED-AGAIN");
                }
            }
        }
    }

    std::string id_;
    processCom::IdentificationItem item_{};
    platform::UniqueHandle mapping_;
    platform::UniqueView view_;
    platform::UniqueHandle lock_;
    platform::UniqueHandle notify_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
        } else if (HandleScenarioCommand(verb, rest)) {
        } else if (verb == "stop") {
            Stop();
            Emit("OK stop");
        } else {
            Emit("FAIL unknown " + line);
        }
        return true;
    }

  private:
    // The commands of the fail-over and load scenarios; false for any other verb.
    bool HandleScenarioCommand(const std::string& verb, const std::string& rest) {
        if (verb == "tally") {
            std::lock_guard<std::mutex> lock(tally.mutex);
            tally.on = true;
            Emit("OK tally");
        } else if (verb == "tallied") {
            Emit(TallyReport());
        } else if (verb == "log-lines") {
            std::lock_guard<std::mutex> lock(logWatch.mutex);
            logWatch.texts.push_back(rest);
            Emit("OK log-lines");
        } else if (verb == "serving") {
            std::lock_guard<std::mutex> lock(facadeMutex);
            Emit(server ? "SERVING 1" : "SERVING 0");
        } else if (verb == "flood-n-size") {
            DoFloodSized(rest);
        } else if (verb == "stream") {
            DoStream(rest);
        } else if (verb == "join-leave") {
            DoJoinLeave(rest);
        } else if (verb == "instance") {
            // Held on this (the command) thread for the program's life, as the
            // router program's main thread holds them.
            instanceEvent.reset(
                platform::CreateEvent(processCom::kRouterInstanceEventName, true, false));
            instanceMark = std::make_unique<processCom::RouterInstanceMark>();
            Answer(verb, instanceEvent && instanceMark->Held());
        } else if (verb == "hold-event" || verb == "hold-mutex") {
            heldObjects.emplace_back(verb == "hold-event" ? platform::OpenEvent(rest.c_str())
                                                          : platform::OpenMutex(rest.c_str()));
            Answer(verb, heldObjects.back().get() != platform::kNullHandle);
        } else if (verb == "bare") {
            std::istringstream args(rest);
            std::string id;
            args >> id;
            if (bare || id.empty() || id.size() >= static_cast<size_t>(processCom::kIdSize)) {
                Emit("FAIL bare");
            } else {
                bare = std::make_unique<BareParticipant>(id);
                if (!bare->Start()) bare.reset();
                Emit(bare ? "OK bare" : "FAIL bare");
            }
        } else {
            return false;
        }
        return true;
    }

    // flood-n with payloads of a given size: each message tried again at once
    // until it is taken.
    void DoFloodSized(const std::string& rest) {
        std::istringstream args(rest);
        std::string mode;
        std::string id;
        long n = 0;
        size_t bytes = 0;
        auto c = Client();
        if (!(args >> mode >> id >> n >> bytes) || n < 0 || bytes > kMostPaddedBytes || !c) {
            Emit("FAIL flood-n-size");
            return;
        }
        const std::string self = ClientId(*c);
        const auto start = std::chrono::steady_clock::now();
        long refused = 0;
        for (long i = 0; i < n; ++i) {
            const std::string text = Padded(self, i, bytes);
            const auto giveUp = std::chrono::steady_clock::now() + kMostRetrying;
            while (!SendByMode(*c, mode, id, text)) {
                ++refused;
                if (std::chrono::steady_clock::now() >= giveUp) {
                    Emit("FAIL flood-n-size");
                    return;
                }
            }
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        Emit("OK flood-n-size sent=" + std::to_string(n) + " refused=" + std::to_string(refused) +
             " ms=" + std::to_string(ms));
    }

    // Each number tried once, for as long as asked: the driver learns which calls
    // said the message was taken.
    void DoStream(const std::string& rest) {
        std::istringstream args(rest);
        std::string mode;
        std::string id;
        int ms = 0;
        size_t bytes = 0;
        auto c = Client();
        if (!(args >> mode >> id >> ms >> bytes) || bytes > kMostPaddedBytes || !c) {
            Emit("FAIL stream");
            return;
        }
        const std::string self = ClientId(*c);
        std::vector<long> refused;
        long attempted = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (; std::chrono::steady_clock::now() < until; ++attempted) {
            if (!SendByMode(*c, mode, id, Padded(self, attempted, bytes))) {
                refused.push_back(attempted);
            }
        }
        Emit("OK stream attempted=" + std::to_string(attempted) +
             " accepted=" + std::to_string(attempted - static_cast<long>(refused.size())) +
             " refused=" + std::to_string(refused.size()) + " refused-ranges=" + Ranges(refused));
    }

    // Thread t takes cycles t, t + threads, ... under ids of its own (ids /
    // threads of them, in turn), so that no id is joined twice at once.
    void DoJoinLeave(const std::string& rest) {
        std::istringstream args(rest);
        std::string mode;
        std::string prefix;
        long first = 0;
        long ids = 0;
        int threads = 0;
        long cycles = 0;
        args >> mode >> prefix >> first >> ids >> threads >> cycles;
        // Every id made from the prefix fits a participant's id field.
        const size_t longestId = prefix.size() + std::to_string(first + ids).size();
        if ((mode != "raw" && mode != "library") || threads < 1 ||
            threads > kMostJoinLeaveThreads || ids < threads || ids % threads != 0 || first < 0 ||
            longestId >= static_cast<size_t>(processCom::kIdSize)) {
            Emit("FAIL join-leave");
            return;
        }
        const long perThread = ids / threads;
        std::atomic<long> done{0};
        std::atomic<long> unconfirmed{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                RawRouterDoor router;
                // One start time per join, none of an id's the same as before.
                int64_t lastStart = 0;
                for (long cycle = t; cycle < cycles; cycle += threads) {
                    const long index = first + t * perThread + (cycle / threads) % perThread;
                    const std::string id = prefix + std::to_string(index);
                    bool joined = false;
                    if (mode == "raw") {
                        lastStart =
                            std::max<int64_t>(static_cast<int64_t>(std::time(nullptr)),
                                              lastStart + 1);
                        joined = RawJoinAndLeave(router, id, lastStart);
                    } else {
                        MultiProcessComunicateWrapClient c;
                        joined = c.Init(id.c_str(), 64 * 1024, [](char*, char*, int) {
                            return 0;
                        }) && c.Register();
                    }
                    if (!joined) {
                        ++unconfirmed;
                        Emit("UNCONFIRMED " + id);
                    }
                    if (++done % 100 == 0) Emit("JOINED " + std::to_string(done.load()));
                }
            });
        }
        for (auto& w : workers) w.join();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        Emit("OK join-leave cycles=" + std::to_string(done.load()) +
             " unconfirmed=" + std::to_string(unconfirmed.load()) + " ms=" + std::to_string(ms));
    }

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
    // Touched only by the command thread.
    std::unique_ptr<BareParticipant> bare;
    platform::UniqueHandle instanceEvent;
    std::unique_ptr<processCom::RouterInstanceMark> instanceMark;
    std::vector<platform::UniqueHandle> heldObjects;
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

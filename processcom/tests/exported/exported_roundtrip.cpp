// A program that uses the router the way a suite process does: only the public
// header and libprocesscom.so (on Windows brannock.exe's import library). It
// runs a router server and a client in one process and passes a message each
// way. Exit code 0 when everything arrived.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "processcom/processCom.h"
#include "suite_process.h"

namespace {

// Collects what a receive callback delivers, which may happen on a library thread, and lets main
// block until one given message has arrived.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, std::string>> messages;  // (from, payload)

    // The sender id is read for at most 32 characters, so a header without a terminator inside
    // those 32 bytes is still cut there. The payload is copied by len rather than as a C string,
    // so zero bytes in it are kept. Returning 0 is the value the callbacks here give back to the
    // library.
    int Take(char* header, char* data, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        // The header begins with the sender's id.
        messages.emplace_back(std::string(header, strnlen(header, 32)),
                              std::string(data, static_cast<size_t>(len)));
        // The message is stored under the lock before waiters are woken, so a woken WaitFor always
        // sees it when it checks again.
        arrived.notify_all();
        return 0;
    }

    bool WaitFor(const std::string& from, const std::string& payload) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before any waiting, so a message that arrived before WaitFor
        // was called is still found. After 30 seconds without a matching (from, payload) pair the
        // result is false.
        return arrived.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& m : messages) {
                if (m.first == from && m.second == payload) return true;
            }
            return false;
        });
    }
};

// Each failed Check adds one; main's exit code is 0 only if this stays 0.
int failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    // Runs before any server or client exists, so every object they create is named inside the
    // private namespace.
    Check(exported::EnterPrivateNamespace(), "private object namespace");

    std::mutex logMutex;
    std::vector<std::string> logLines;
    // The receiver may be called from library threads, hence the mutex. It captures locals of main
    // by reference and is removed again before main returns.
    processCom::SetLogReciver([&](char* line) {
        std::lock_guard<std::mutex> lock(logMutex);
        logLines.emplace_back(line);
        return 0;
    });

    Inbox routerInbox;
    Inbox clientInbox;
    {
        // Server and client live only in this block, so both are destroyed before the log lines
        // are checked.
        processCom::MultiProcessComunicateWrapServer server;
        Check(
            server.StartServer([&](char* h, char* d, int l) { return routerInbox.Take(h, d, l); }),
            "StartServer");

        processCom::MultiProcessComunicateWrapClient client;
        Check(client.Init("roundtrip", 64 * 1024,
                          [&](char* h, char* d, int l) { return clientInbox.Take(h, d, l); }),
              "Init");
        // Register follows Init. The online checks come only after GetAllOnlineClient has fetched
        // the list.
        Check(client.Register(), "Register");
        Check(client.GetInitStatus(), "GetInitStatus after Register");
        Check(client.GetAllOnlineClient(), "GetAllOnlineClient");
        Check(client.IsServerOnline(), "IsServerOnline after the list arrived");

        std::string up = "to the router";
        Check(client.RouteDataToCECPClient(up.data(), static_cast<int>(up.size())),
              "RouteDataToCECPClient");
        // The router's callback sees the client's id "roundtrip" at the start of the header.
        Check(routerInbox.WaitFor("roundtrip", up), "router callback got the client's message");

        std::string down = "to the client";
        char id[] = "roundtrip";
        Check(server.SendData(id, down.data(), static_cast<int>(down.size())), "server SendData");
        // Messages from the router carry the sender id "qmrplateform".
        Check(clientInbox.WaitFor("qmrplateform", down),
              "client callback got the router's message");

        // Client and server share this process, so the client's entry is found by this process's
        // own id.
        processCom::IdentificationItem* item =
            server.GetIdentificationByPId(exported::OwnProcessId());
        Check(item != nullptr && std::strcmp(item->id, "roundtrip") == 0,
              "GetIdentificationByPId finds the client of this process");
        Check(server.GetIdentificationByPId(0xFFFFFFF0ul) == nullptr,
              "GetIdentificationByPId of an unknown process");

        // Sentinel values: on an empty queue RecvData must return false and leave all three
        // outputs exactly as set here.
        char from[32] = {};
        char* data = nullptr;
        int len = -1;
        Check(!server.RecvData(from, &data, len) && data == nullptr && len == -1,
              "RecvData on an empty queue changes nothing");

        // Only the success result of the broadcast is checked; nothing waits for it to be
        // delivered.
        Check(client.BroadcastMsg(up.data(), static_cast<int>(up.size())), "BroadcastMsg");
    }

    // The table's exported copy operations (its destructor is inline).
    {
        // Copy construction and copy assignment of an empty table; both copies must still report a
        // count of 0.
        processCom::IdentificationMemory empty;
        processCom::IdentificationMemory copy(empty);
        processCom::IdentificationMemory assigned;
        assigned = copy;
        Check(copy.count == 0 && assigned.count == 0, "copies of an empty table");
    }

    // Removes the receiver before logLines is read, so no library thread can append while the
    // lines are scanned.
    processCom::SetLogReciver(nullptr);
    {
        std::lock_guard<std::mutex> lock(logMutex);
        bool sawStart = false;
        // The match is exact, including the space before the newline.
        for (const auto& l : logLines) sawStart = sawStart || l == "server startServer success \n";
        Check(sawStart, "log lines reached the receiver");
    }
    // Called only after the server and client are gone.
    exported::LeavePrivateNamespace();
    if (failures == 0) std::printf("roundtrip passed\n");
    return failures == 0 ? 0 : 1;
}

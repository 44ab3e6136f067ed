// A participant: example_client <own id> <peer id>. It registers with the router,
// says hello to the router and to its peer, and ends once the peer's hello has
// arrived. Its log lines go to standard error, through a log receiver.
#include <processcom/processCom.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: example_client <own id> <peer id>\n");
        return 2;
    }
    std::string self = argv[1];
    std::string peer = argv[2];
    // The receiver stays for the life of the process: it keeps its own copy of the id.
    processCom::SetLogReciver(
        [self](char* line) { return std::fprintf(stderr, "[%s] %s", self.c_str(), line); });

    std::mutex mutex;
    std::condition_variable arrived;
    std::string greeting;
    processCom::MultiProcessComunicateWrapClient client;
    // Called on the library's receive thread; the header begins with the sender's id.
    auto receive = [&](char* header, char* data, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        greeting = std::string(header, strnlen(header, 32)) + ": " + std::string(data, len);
        arrived.notify_all();
        return 0;
    };
    if (!client.Init(self.c_str(), 64 * 1024, receive) || !client.Register()) {
        std::fprintf(stderr, "example_client: no router serves\n");
        return 1;
    }

    std::string toRouter = self + " is here";
    client.RouteDataToCECPClient(toRouter.data(), static_cast<int>(toRouter.size()));

    // SendData needs the peer in this client's list of participants. The list
    // that GetAllOnlineClient fetches holds those registered before it; one that
    // registers later comes in by the router's announcement. So ask again until
    // the peer is listed and its mailbox took the message.
    std::string hello = "hello from " + self;
    bool sent = false;
    for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
        sent = client.GetAllOnlineClient() &&
               client.SendData(peer.data(), hello.data(), static_cast<int>(hello.size()));
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::unique_lock<std::mutex> lock(mutex);
    if (!sent ||
        !arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !greeting.empty(); })) {
        std::fprintf(stderr, "example_client: %s never met %s\n", self.c_str(), peer.c_str());
        return 1;
    }
    std::printf("%s got %s\n", self.c_str(), greeting.c_str());
    return 0;
}

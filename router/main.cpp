// Brannock, the suite's message router: a background program without arguments
// and without a window. It lets only one instance run, then its role
// (router/brannock_role.h) probes for another router, opens the CECP channel
// to the desktop client, and serves as the router unless another instance
// does; it lives as long as its parent.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "processcom/log_writer.h"
#include "processcom/router_instance.h"
#include "router/brannock_role.h"
#include "router/cecp_manager.h"
#include "router/watch_threads.h"

namespace {

constexpr auto kIdleStep = std::chrono::milliseconds(10000);

// Runs `procedure` on a thread of its own; the reason when the system refuses.
std::optional<std::string> startThread(void (*procedure)()) {
    try {
        std::thread(procedure).detach();
        return std::nullopt;
    } catch (const std::exception& refused) {
        return refused.what();
    }
}

}  // namespace

int main() {
    CECPManager manager;
    processCom::WriteLog("Brannock compile time : %s %s\n", __DATE__, __TIME__);

    // Only its existence matters: suite processes test it to learn that a router
    // program runs. It stays open for the life of the process.
    platform::UniqueHandle instanceEvent(platform::CreateEvent("BrannockExisitEvent", true, false));
    if (instanceEvent && platform::GetLastError() == platform::kErrorAlreadyExists) {
        processCom::WriteLog("The Brannock instance is running \n");
        std::exit(0);
    }

    // Whoever looks whether a router program runs goes by this mark, which a
    // killed program gives up at once, rather than by the event alone.
    processCom::RouterInstanceMark mark;

    // The program's life from here on: router/brannock_role.cpp.
    BrannockRole role(manager);
    if (!role.begin()) return 0;

    // Not reported: the program serves on without it.
    startThread(monitorAgentServerThread);
    // Without its watch the program would outlive its parent. It ends as the watch
    // ends it, at once, with every other thread still running.
    if (auto refused = startThread(MonitorCECPServerThread)) {
        processCom::WriteLog("MonitorCECPServerThread cannt start ,%s ,must be close \n",
                             refused->c_str());
        platform::ExitProcess(1);
    }
    for (;;) std::this_thread::sleep_for(kIdleStep);
}

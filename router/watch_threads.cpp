#include "router/watch_threads.h"

#include <chrono>
#include <thread>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/wait.h"
#include "processcom/log_writer.h"
#include "processcom/router_state.h"
#include "router/agent_server_probe.h"
#include "router/cecp_manager.h"
#include "router/process_lookup.h"

std::atomic<bool> clientOnlyMode{false};

namespace {

constexpr auto kAgentServerPollInterval = std::chrono::milliseconds(2000);

}  // namespace

void monitorAgentServerThread() {
    CECPManager* manager = CECPManager::getInstance();
    if (clientOnlyMode.load()) manager->ensureForwarding();
    for (;;) {
        std::this_thread::sleep_for(kAgentServerPollInterval);
        if (clientOnlyMode.load()) {
            if (isAgentServerOnline()) {
                manager->ensureForwarding();
                continue;
            }
            if (manager->initNewServer()) {
                processCom::WriteLog("The AgentServerOnline outline ,will start new server \n");
                clientOnlyMode.store(false);
            } else {
                processCom::WriteLog("The Brannock instance is running \n");
            }
            continue;
        }
        // This program's router stops its service when a participant says that
        // another router comes online. Then this program stands by as the CECP
        // client, as it does when it finds another router at its start, and
        // takes the role back if that router goes or never comes.
        const processCom::RouterSight sight = processCom::LookAtRouter();
        if (!sight.served || (sight.pid != 0 && sight.pid != platform::GetCurrentProcessId())) {
            processCom::WriteLog("The router service has stopped ,stand by as the cecp client \n");
            manager->standBy();
            clientOnlyMode.store(true);
        }
    }
}

void MonitorCECPServerThread() {
    std::int64_t pid = getParentProcessId(platform::GetCurrentProcessId());
    if (pid == -1) {
        processCom::WriteLog(
            "cannt get the parent process id \xA3\xAC"
            "will try to get DomoraLogin.exe PID \n");
        pid = findProcessIdByName("DomoraLogin.exe");
        processCom::WriteLog(" get the DomoraLogin.exe process id  %d \n", static_cast<int>(pid));
    } else {
        processCom::WriteLog("get the parent process id %d \n", static_cast<int>(pid));
    }
    // A process that is not there (none found, or already gone) ends the wait at
    // once. One that cannot be opened or waited on for any other reason cannot be
    // watched, and the program must not outlive it: the log says why, and the
    // program ends all the same.
    platform::UniqueHandle process(platform::OpenProcess(static_cast<std::uint32_t>(pid)));
    if (!process) {
        if (const std::uint32_t error = platform::GetLastError();
            error != platform::kErrorInvalidParameter) {
            processCom::WriteLog(
                "MonitorCECPServerThread cannt open the process %d for a wait ,error %u \n",
                static_cast<int>(pid), error);
        }
    } else if (platform::WaitForSingleObject(process.get(), platform::kInfinite) ==
               platform::kWaitFailed) {
        processCom::WriteLog(
            "MonitorCECPServerThread the wait for the process %d failed ,error %u \n",
            static_cast<int>(pid), platform::GetLastError());
    }
    processCom::WriteLog("MonitorCECPServerThread  the cecp server close ,must be close \n");
    process.reset();
    platform::ExitProcess(1);
}

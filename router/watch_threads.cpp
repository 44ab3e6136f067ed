#include "router/watch_threads.h"

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/wait.h"
#include "processcom/log_writer.h"
#include "router/brannock_role.h"
#include "router/process_lookup.h"

void monitorAgentServerThread() {
    BrannockRole::getInstance()->run();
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

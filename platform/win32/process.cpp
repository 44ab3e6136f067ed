#include "platform/process.h"

#include "platform/errors.h"
#include "platform/win32/object_kind.h"
#include "platform/win32/text.h"
#include "platform/win32/windows_api.h"

namespace platform {
namespace {

// Calls `visit` with every entry of a new snapshot of the running processes;
// false when no snapshot could be taken.
template <typename Visit>
bool VisitProcesses(Visit visit) {
    UniqueHandle snapshot;
    HANDLE taken = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (taken == INVALID_HANDLE_VALUE) return false;
    snapshot.reset(win32::FromWin(taken));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(taken, &entry); more;
         more = ::Process32NextW(taken, &entry)) {
        visit(entry);
    }
    return true;
}

}  // namespace

uint32_t GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

bool GetParentProcessId(uint32_t pid, uint32_t* parentPid) {
    // The system keeps the id of a process's creator for as long as the process
    // runs, also after the creator has ended.
    uint32_t parent = 0;
    VisitProcesses([&](const PROCESSENTRY32W& entry) {
        if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
    });
    if (parent == 0) {
        ::SetLastError(kErrorInvalidParameter);
        return false;
    }
    *parentPid = parent;
    return true;
}

std::vector<ProcessEntry> CreateProcessSnapshot() {
    std::vector<ProcessEntry> snapshot;
    VisitProcesses([&](const PROCESSENTRY32W& entry) {
        if (entry.th32ProcessID == 0) return;  // the idle process is no program
        snapshot.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID,
                                        win32::Narrow(entry.szExeFile)});
    });
    return snapshot;
}

Handle OpenProcess(uint32_t pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process) ::SetLastError(kErrorSuccess);
    return win32::Remember(process, win32::ObjectKind::kProcess);
}

void ExitProcess(uint32_t exitCode) {
    // The system's ExitProcess would let the C runtime's DLL flush and run exit
    // code while other threads of ours may hold its locks; the contract is the
    // end at once, as _exit gives it on POSIX.
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
    ::ExitProcess(exitCode);  // not reached: a process can always end itself
}

}  // namespace platform

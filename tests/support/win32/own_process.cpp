/*
 * Reports facts about the test process itself. Processor time comes from GetProcessTimes, resident
 * size from the process memory counters, the parent id from ntdll's basic-information query, and
 * the thread count from a thread snapshot. Each function returns 0 when its query fails.
 */
#include "tests/support/own_process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After <windows.h>, which it needs before it.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

namespace testsupport {

std::chrono::milliseconds OwnProcessorTime() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return std::chrono::milliseconds(0);
    }
    auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // FILETIME counts 100-nanosecond intervals.
    return std::chrono::milliseconds((ticks(kernel) + ticks(user)) / 10000);
}

int64_t OwnResidentKilobytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    // The working set is given in bytes and is divided down to whole kilobytes.
    return static_cast<int64_t>(counters.WorkingSetSize / 1024);
}

// The process's own record, not the process list that the platform reads.
uint32_t OwnParentProcessId() {
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    // The query function is looked up at run time from ntdll, so a missing export also yields 0.
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (query == nullptr ||
        query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(basic.InheritedFromUniqueProcessId);
}

int OwnThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    // The snapshot holds the threads of every process, so only the ones owned by this process are
    // counted.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snapshot);
    return n;
}

}  // namespace testsupport

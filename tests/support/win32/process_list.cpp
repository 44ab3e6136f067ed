/*
 * Lists process ids in the order of the Toolhelp process snapshot, returning an empty list when no
 * snapshot can be taken.
 */
#include "tests/support/process_list.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After <windows.h>, which it needs before it.
#include <tlhelp32.h>

namespace testsupport {

std::vector<uint32_t> SystemProcessOrder() {
    std::vector<uint32_t> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        // Every entry is kept; unlike the /proc listing, no id is filtered out.
        ids.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return ids;
}

}  // namespace testsupport

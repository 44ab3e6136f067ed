// Processes: ids, the parent of a process, a snapshot of the running processes,
// waiting for a process to end, and ending the current one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace platform {

uint32_t GetCurrentProcessId();

// The id of the process that created `pid`. False (kErrorInvalidParameter) when
// it cannot be read: no such process, or its parent lies outside the caller's
// pid namespace (the system names no parent then). On Windows the system keeps the
// creator's id for as long as the process runs, for every caller.
//
// A process whose creator ends is handed to an adopter (the namespace's init or a
// subreaper), and the system then names the adopter as its parent. The adopter
// did not create it, so for the calling process itself the answer is the parent
// it had when the program was loaded (or when it was forked), also after that
// process has ended: as the id of an ended creator, it no longer opens. For any
// other process the creator is not kept once it has gone, and its adopter is
// named.
bool GetParentProcessId(uint32_t pid, uint32_t* parentPid);

struct ProcessEntry {
    uint32_t processId = 0;
    uint32_t parentProcessId = 0;
    // The file name of the executable, without its directory. Where the
    // executable cannot be read (another user's process on POSIX), the name the
    // process runs under, which the system cuts to 15 characters: a name of that
    // length is completed or confirmed from the process's command line where that
    // can be done, and marked in exeFileMayBeCut where it cannot.
    std::string exeFile;
    // True when exeFile may be the start of a longer name.
    bool exeFileMayBeCut = false;
};

// The processes running at this moment, in the order the system lists them
// (Windows' own snapshot order, which is not by id; ascending id on Linux). A
// process that ends while the snapshot is taken may be missing. Empty when the
// process list cannot be read.
std::vector<ProcessEntry> CreateProcessSnapshot();

// Opens a process for waiting: WaitForSingleObject ends when it ends, at once
// when it has already ended. Fails (kErrorInvalidParameter) when no such process
// is known. Windows knows an ended process for as long as anything refers to it
// (Wine: for half a second after a kill). Other failures: kErrorNotEnoughMemory
// when the system has no room for another handle, kErrorAccessDenied otherwise.
Handle OpenProcess(uint32_t pid);

// Ends the current process at once with `exitCode`: no destructors, no flush (on
// Windows by TerminateProcess, as ExitProcess would run the runtime's exit code).
[[noreturn]] void ExitProcess(uint32_t exitCode);

}  // namespace platform

// Processes: ids, the parent of a process, lookup by image name, waiting for a
// process to end, and ending the current one.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/handle.h"

namespace platform {

uint32_t GetCurrentProcessId();

// The id of the process that created `pid`. False when it cannot be read.
bool GetParentProcessId(uint32_t pid, uint32_t* parentPid);

// The first running process, in ascending id order, whose image name (the file
// name of its executable) equals `imageName` ignoring the case of ASCII letters;
// 0 when there is none. Names of any length are compared whole.
uint32_t FindProcessIdByImageName(std::string_view imageName);

// Opens a process for waiting: WaitForSingleObject ends when it ends. Fails
// (kErrorInvalidParameter) when no such process runs.
Handle OpenProcess(uint32_t pid);

// Ends the current process at once with `exitCode`: no destructors, no flush.
[[noreturn]] void ExitProcess(uint32_t exitCode);

}  // namespace platform

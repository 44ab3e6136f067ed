// The one log function of the router and its library: a printf-style line goes
// to the installed receiver, or is appended to "<program file name>.log" in the
// working directory.
#pragma once

#include "platform/printf_format.h"

namespace processCom {

// Returns 1 when the line was handed on, 0 when no buffer could be had.
int WriteLog(const char* format, ...) PLATFORM_PRINTF_FORMAT(1, 2);

// The running program's file name, without its directory.
const char* GetExeFileName();

void AppendLogFile(const char* path, const char* text);

}  // namespace processCom

/*
 * Restarts the running executable as a child that gets a marker argument and this process's
 * standard handles, then ends this process. It exits with status 0 once the child has started and
 * 1 if its own path cannot be read or the start fails. CarriesOn looks for the marker in argv, so
 * one program can tell which of the two roles it plays.
 */
#include "tests/support/carry_on.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/win32/start_process.h"

namespace testsupport {
namespace {

constexpr char kCarryOnArgument[] = "--carries-on";

}  // namespace

void CarryOnInAChild() {
    // Output buffered so far goes out before the child starts writing to the same handles.
    std::cout.flush();
    char self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    // A result equal to the buffer size means the path was cut short.
    if (n == 0 || n >= sizeof self) ExitProcess(1);
    std::string commandLine = "\"" + std::string(self, n) + "\" " + kCarryOnArgument;
    // The child takes over our standard handles, which must be inheritable for it.
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION info{};
    if (!StartProcess(self, commandLine.data(), TRUE, nullptr, nullptr, &startup, &info)) {
        ExitProcess(1);
    }
    ExitProcess(0);
}

bool CarriesOn(int argc, char** argv) {
    // Only the first argument is checked, so the marker in any other position is not seen.
    return argc > 1 && std::strcmp(argv[1], kCarryOnArgument) == 0;
}

}  // namespace testsupport

// CreateProcessA for the tests' children. Under Wine, a child now and then dies
// while its loader sets it up (about one start in a few thousand on a loaded
// machine) and the start fails with ERROR_INTERNAL_ERROR; nothing of it ran, so
// it is started again, a bounded number of times. Any other error is the
// caller's, at once.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

namespace testsupport {

inline BOOL StartProcess(const char* path, char* commandLine, BOOL inheritHandles,
                         void* environment, const char* workingDirectory,
                         STARTUPINFOA* startup, PROCESS_INFORMATION* info) {
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessA(path, commandLine, nullptr, nullptr, inheritHandles, 0, environment,
                           workingDirectory, startup, info)) {
            return TRUE;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
            SetLastError(error);
            return FALSE;
        }
        std::fprintf(stderr, "starting %s failed with error %lu, starting it again\n", path,
                     static_cast<unsigned long>(error));
        Sleep(10);
    }
}

}  // namespace testsupport

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/isolation.h"

namespace testsupport {

// The namespace is a name prefix: every program of the Wine prefix shares the
// system's one namespace.
Isolation::Isolation() {
    // The process id tells apart the tests that run at once; the tick count, a
    // leftover of an earlier run whose id came back.
    const std::string unique =
        std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
    ns = "brannock-test-" + unique + "-";
    // Both the system's environment, which children inherit and the platform
    // reads, and the C runtime's copy of it.
    SetEnvironmentVariableA("PLATFORM_OBJECT_DIR", ns.c_str());
    _putenv_s("PLATFORM_OBJECT_DIR", ns.c_str());
    char base[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) std::abort();
    for (int attempt = 0;; ++attempt) {
        tmp = std::string(base) + "brannock-test-" + unique + "-" + std::to_string(attempt);
        if (CreateDirectoryA(tmp.c_str(), nullptr)) break;
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) std::abort();
    }
}

Isolation::~Isolation() {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
}

}  // namespace testsupport

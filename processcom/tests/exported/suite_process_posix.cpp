/*
 * On POSIX the process id comes from getpid. The private namespace is a fresh directory under /tmp
 * whose path goes into PLATFORM_OBJECT_DIR. Leaving deletes that directory and everything in it.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "suite_process.h"

namespace exported {
namespace {

// Keeps the directory between Enter and Leave; it stays empty if mkdtemp never succeeded.
std::string& NamespaceDirectory() {
    static std::string directory;
    return directory;
}

}  // namespace

unsigned long OwnProcessId() {
    return static_cast<unsigned long>(getpid());
}

bool EnterPrivateNamespace() {
    char pattern[] = "/tmp/processcom-roundtrip-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern) == nullptr) return false;
    NamespaceDirectory() = pattern;
    return setenv("PLATFORM_OBJECT_DIR", pattern, 1) == 0;
}

void LeavePrivateNamespace() {
    std::error_code ec;
    // The error_code overload means a failed removal is ignored rather than thrown.
    if (!NamespaceDirectory().empty()) std::filesystem::remove_all(NamespaceDirectory(), ec);
}

}  // namespace exported

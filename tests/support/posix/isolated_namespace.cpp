#include "tests/support/isolated_namespace.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {
namespace {

std::string MakeDirectory(const char* base, const char* prefix) {
    std::string pattern = std::string(base) + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

struct Isolation {
    Isolation() {
        const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        ns = MakeDirectory(shm, "kobj-test-");
        tmp = MakeDirectory("/tmp", "brannock-test-");
        setenv("PLATFORM_OBJECT_DIR", ns.c_str(), 1);
        owner = getpid();
    }
    ~Isolation() {
        // Children forked by a test run these destructors too; only the process that
        // made the directories removes them.
        if (getpid() != owner) return;
        std::error_code ec;
        std::filesystem::remove_all(ns, ec);
        std::filesystem::remove_all(tmp, ec);
    }
    std::string ns;
    std::string tmp;
    pid_t owner = 0;
};

Isolation& Instance() {
    static Isolation isolation;
    return isolation;
}

// Set up before main so that nothing can create objects in the shared namespace.
[[maybe_unused]] const bool kInitialised = (Instance(), true);

}  // namespace

const std::string& IsolatedNamespace() {
    return Instance().ns;
}
const std::string& TempDirectory() {
    return Instance().tmp;
}

}  // namespace testsupport

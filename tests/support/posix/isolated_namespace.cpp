#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/isolation.h"

namespace testsupport {
namespace {

std::string MakeDirectory(const char* base, const char* prefix) {
    std::string pattern = std::string(base) + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// Children forked by a test run the destructors too; only the process that made
// the directories removes them.
pid_t owner = 0;

}  // namespace

Isolation::Isolation() {
    const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    ns = MakeDirectory(shm, "kobj-test-");
    tmp = MakeDirectory("/tmp", "brannock-test-");
    setenv("PLATFORM_OBJECT_DIR", ns.c_str(), 1);
    owner = getpid();
}

Isolation::~Isolation() {
    if (getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(ns, ec);
    std::filesystem::remove_all(tmp, ec);
}

}  // namespace testsupport

#include "tests/support/isolated_namespace.h"

#include "tests/support/isolation.h"

namespace testsupport {
namespace {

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

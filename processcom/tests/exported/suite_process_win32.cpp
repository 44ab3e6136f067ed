#include <process.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "suite_process.h"

namespace exported {

unsigned long OwnProcessId() {
    return static_cast<unsigned long>(_getpid());
}

// On Windows the variable is a prefix of every object name; the objects go
// with their last handle, so there is nothing to remove.
bool EnterPrivateNamespace() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string prefix =
        "processcom-roundtrip-" + std::to_string(_getpid()) + "-" + std::to_string(now) + "-";
    return _putenv_s("PLATFORM_OBJECT_DIR", prefix.c_str()) == 0;
}

void LeavePrivateNamespace() {}

}  // namespace exported

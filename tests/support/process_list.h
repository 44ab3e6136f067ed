// The running processes as the system itself lists them, for tests of code that
// must keep the system's order.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// The ids of the running processes in the order the system lists them: its
// process snapshot on Windows, the /proc directory on Linux.
std::vector<uint32_t> SystemProcessOrder();

}  // namespace testsupport

/*
 * Fixed answers for this system: appends land whole, and object calls are not funnelled through
 * one server.
 */
#include "tests/support/system_traits.h"

namespace testsupport {

bool AppendsLandWholeAcrossProcesses() {
    return true;
}

bool ObjectCallsShareOneServer() {
    return false;
}

}  // namespace testsupport

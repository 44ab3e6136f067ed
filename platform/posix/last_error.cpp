/*
 * Keeps the last error per thread, so threads never overwrite each other's code.
 */
#include "platform/errors.h"

namespace platform {
namespace {
thread_local uint32_t lastError = kErrorSuccess;
}

uint32_t GetLastError() {
    return lastError;
}
void SetLastError(uint32_t error) {
    lastError = error;
}

}  // namespace platform

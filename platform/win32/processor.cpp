#include "platform/processor.h"

#include "platform/win32/windows_api.h"

namespace platform {

// Hands the yield to win32::PauseProcessor, the hint that spin-waits use.
void YieldProcessor() {
    win32::PauseProcessor();
}

}  // namespace platform

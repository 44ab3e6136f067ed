#include "processcom/router_instance.h"

#include <string>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/wait.h"
#include "processcom/cache_block.h"
#include "processcom/log_writer.h"

namespace processCom {
namespace {

std::string HolderName() {
    return std::string(kRouterInstanceEventName) + kReaderSuffix;
}

// A program of ours that is just starting waits this long for the mark of one
// that has ended: a look at it by somebody else holds it for microseconds.
constexpr uint32_t kMarkWaitMilliseconds = 1000;

}  // namespace

RouterInstanceMark::RouterInstanceMark() {
    mutex.reset(platform::CreateMutex(HolderName().c_str()));
    if (!mutex) {
        WriteLog("RouterInstanceMark CreateMutex error %d\n",
                 static_cast<int>(platform::GetLastError()));
        return;
    }
    const uint32_t result = platform::WaitForSingleObject(mutex.get(), kMarkWaitMilliseconds);
    held = result == platform::kWaitObject0 || result == platform::kWaitAbandoned;
    if (!held) WriteLog("RouterInstanceMark the mark is held by another program\n");
}

RouterInstanceMark::~RouterInstanceMark() {
    if (held) platform::ReleaseMutex(mutex.get());
}

bool RouterInstanceLives(uint32_t patienceMs) {
    if (!platform::UniqueHandle(platform::OpenEvent(kRouterInstanceEventName))) return false;
    // A program that makes no mark is judged by its event alone.
    platform::UniqueHandle holder(platform::OpenMutex(HolderName().c_str()));
    if (!holder) return true;
    return IsServed(holder.get(), patienceMs);
}

}  // namespace processCom

#include "processcom/successor_handover.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/event.h"
#include "platform/handle.h"
#include "processcom/cache_block.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"
#include "processcom/process_watch.h"

namespace processCom {
namespace {

std::mutex handoverMutex;
std::vector<IdentificationItem> handedOver;

// Whether `item` names a participant that can join a router now.
bool StillThere(const IdentificationItem& item) {
    if (item.id[0] == '\0' || std::strcmp(item.id, kRouterId) == 0) return false;
    if (item.bufferSize <= kMsgHeaderSize || item.pid == 0 || ProcessEnded(item.pid)) return false;
    // The process may have started again under the same number: the objects
    // that the entry names must be there too.
    return platform::UniqueHandle(platform::OpenEvent(item.notifyEvent)) &&
           !ReaderGone(item.cacheLockName);
}

}  // namespace

void HandOverParticipants(std::vector<IdentificationItem> participants) {
    if (participants.size() > kMostHandedOver) {
        WriteLog("HandOverParticipants %zu participants are more than %zu ,the rest are left out\n",
                 participants.size(), kMostHandedOver);
        participants.resize(kMostHandedOver);
    }
    std::lock_guard<std::mutex> lock(handoverMutex);
    handedOver = std::move(participants);
}

std::vector<IdentificationItem> TakeHandedOverParticipants() {
    std::vector<IdentificationItem> taken;
    {
        std::lock_guard<std::mutex> lock(handoverMutex);
        taken.swap(handedOver);
    }
    std::vector<IdentificationItem> there;
    for (IdentificationItem item : taken) {
        TerminateItemText(&item);
        if (StillThere(item)) there.push_back(item);
    }
    return there;
}

}  // namespace processCom

/*
 * Keeps the data of each received local-storage packet under the mutex and never sends a reply.
 */
#include "router/local_storage_operator.h"

namespace CECP {

std::shared_ptr<CECPPacket> LocalStorageOperator::handle(std::shared_ptr<CECPPacket> packet) {
    if (packet) {
        std::lock_guard lock(mMutex);
        mData = packet->getData();
    }
    return nullptr;
}

}  // namespace CECP

/*
 * Clears the kept navigation data before each outgoing request, and on receipt keeps the packet's
 * data and returns the same packet as the reply.
 */
#include "router/navigation_operator.h"

namespace CECP {

std::string NavigationOperator::buildRequest(std::uint32_t seq, std::uint16_t type,
                                             const std::string& data) {
    {
        std::lock_guard lock(mMutex);
        mData.clear();
    }
    return Operator::buildRequest(seq, type, data);
}

std::shared_ptr<CECPPacket> NavigationOperator::handle(std::shared_ptr<CECPPacket> packet) {
    // A null packet gets no reply and leaves mData as it was.
    if (!packet) {
        return nullptr;
    }
    {
        std::lock_guard lock(mMutex);
        mData = packet->getData();
    }
    return packet;
}

}  // namespace CECP

/*
 * The base operator: requests use buildDefaultRequest's text, and received packets get no reply.
 */
#include "router/operator.h"

namespace CECP {

std::string Operator::buildRequest(std::uint32_t seq, std::uint16_t type, const std::string& data) {
    return buildDefaultRequest(seq, type, data);
}

std::shared_ptr<CECPPacket> Operator::handle(std::shared_ptr<CECPPacket> /*packet*/) {
    return nullptr;
}

}  // namespace CECP

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "router/cecp_packet.h"

namespace CECP {

// Strategy for one packet type: builds the text of the requests the router sends with that
// type, and handles requests of that type (or replies to our own requests) from the CECP server.
// Operators are shared between the sending thread and the session's receive path; an operator
// with state guards it itself.
class Operator {
  public:
    virtual ~Operator() = default;

    // The request text for seq, type and data; by default the plain request text.
    virtual std::string buildRequest(std::uint32_t seq, std::uint16_t type,
                                     const std::string& data);

    // Handles a received packet and returns the reply to send back, or an empty pointer when
    // there is none. By default nothing is answered.
    virtual std::shared_ptr<CECPPacket> handle(std::shared_ptr<CECPPacket> packet);
};

}  // namespace CECP

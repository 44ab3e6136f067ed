/*
 * A command operator that leaves request building entirely to the base Operator.
 */
#include "router/cmd_operator.h"

namespace CECP {

std::string CmdOperator::buildRequest(std::uint32_t seq, std::uint16_t type,
                                      const std::string& data) {
    return Operator::buildRequest(seq, type, data);
}

}  // namespace CECP

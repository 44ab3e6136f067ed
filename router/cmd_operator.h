#pragma once

#include <string>

#include "router/operator.h"

namespace CECP {

// Command requests (type 103): sent as plain requests, nothing answered.
class CmdOperator : public Operator {
  public:
    std::string buildRequest(std::uint32_t seq, std::uint16_t type,
                             const std::string& data) override;
};

}  // namespace CECP

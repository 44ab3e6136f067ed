#pragma once

#include <mutex>
#include <string>

#include "router/operator.h"

namespace CECP {

// Navigation requests (type 11). A navigation request from the server is answered with itself,
// which tells the server it was taken; its data is kept until we send the next navigation
// request of our own.
class NavigationOperator : public Operator {
  public:
    std::string buildRequest(std::uint32_t seq, std::uint16_t type,
                             const std::string& data) override;
    std::shared_ptr<CECPPacket> handle(std::shared_ptr<CECPPacket> packet) override;

  protected:
    // handle() runs on the session's receive path and buildRequest() on the sending thread, so
    // both writers of mData can run at once.
    std::mutex mMutex;
    std::string mData;
};

}  // namespace CECP

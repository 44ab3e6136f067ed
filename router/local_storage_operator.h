#pragma once

#include <mutex>
#include <string>

#include "router/operator.h"

namespace CECP {

// Local-storage requests (type 102): the server's data is kept, nothing is answered.
class LocalStorageOperator : public Operator {
  public:
    std::shared_ptr<CECPPacket> handle(std::shared_ptr<CECPPacket> packet) override;

  protected:
    std::string mData;
    // handle() can run on the receive path and in a waiting send at the same time.
    std::mutex mMutex;
};

}  // namespace CECP

#pragma once

#include <list>
#include <mutex>
#include <string>

#include "router/operator.h"

namespace CECP {

// Type 200, and the operator the session falls back to for request types without one of their
// own: plain requests, nothing answered.
class DefaultOperator : public Operator {
  protected:
    // Part of the operator's state, but no operation uses it today.
    std::list<std::string> mDataList;
    std::mutex mMutex;
};

}  // namespace CECP

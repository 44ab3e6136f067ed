// A handle on another process, for waiting until it ends.
#pragma once

#include <unistd.h>

#include "platform/posix/kernel_object.h"

namespace platform::posix {

class ProcessObject : public HandleTarget {
  public:
    explicit ProcessObject(int pidfd) : pidfd_(pidfd) {}
    ~ProcessObject() override { close(pidfd_); }
    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;
    int pidfd() const { return pidfd_; }

  private:
    int pidfd_;
};

}  // namespace platform::posix

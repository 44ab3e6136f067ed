// A helper process driven by commands, for tests that need several real
// processes around one kernel object.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace platformtest {

class Peer {
  public:
    Peer() : child_(testsupport::HelperPath("platform_helper"), {}) {}

    // Sends a command and returns its answer line ("" when none came).
    std::string Do(const std::string& command) {
        Send(command);
        return Answer();
    }
    void Send(const std::string& command) { child_.WriteLine(command); }
    std::string Answer(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return child_.ReadLine(timeout).value_or("");
    }
    void Kill() {
        child_.Kill(9);
        child_.Wait(std::chrono::seconds(30));
    }
    testsupport::ChildProcess& process() { return child_; }

  private:
    testsupport::ChildProcess child_;
};

}  // namespace platformtest

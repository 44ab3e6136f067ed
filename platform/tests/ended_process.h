// The id of a process that has ended, as the platform sees it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace platformtest {

// True once the id `pid` of an ended process opens nothing (kErrorInvalidParameter).
// On POSIX that holds at once. Windows keeps a process that has ended while
// anything still refers to it (Wine: half a second after a kill), and OpenProcess
// gives a handle on it meanwhile; such a handle must be signalled already.
inline bool StopsOpening(uint32_t pid) {
    // Far beyond the half second Wine keeps a killed process.
    constexpr auto kLimit = std::chrono::seconds(10);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
        platform::UniqueHandle process(platform::OpenProcess(pid));
        if (!process) return platform::GetLastError() == platform::kErrorInvalidParameter;
        EXPECT_EQ(platform::WaitForSingleObject(process.get(), 0), platform::kWaitObject0);
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::Sleep(10);
    }
}

}  // namespace platformtest

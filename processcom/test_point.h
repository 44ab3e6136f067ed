// Named points in the library where a test can step in, to hold a thread in a
// race window that is otherwise a few instructions wide. Nothing is installed
// outside tests: a point then costs one relaxed load.
//
// Threads: Reach is called on whichever thread passes the point, with the
// caller's locks held as the point's comment says; the installed function must
// not take them. Install and Remove are called by the test's own thread.
#pragma once

#include <atomic>
#include <functional>

namespace processCom {

using TestPointFunction = std::function<void(const char* point)>;

// Installs `function`, called at every point passed until RemoveTestPoint.
void InstallTestPoint(TestPointFunction function);
void RemoveTestPoint();

namespace detail {
extern std::atomic<bool> testPointInstalled;
void CallTestPoint(const char* point);
}  // namespace detail

inline void ReachTestPoint(const char* point) {
    if (detail::testPointInstalled.load(std::memory_order_relaxed)) detail::CallTestPoint(point);
}

}  // namespace processCom

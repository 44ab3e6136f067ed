#include "processcom/test_point.h"

#include <memory>
#include <mutex>
#include <utility>

namespace processCom {
namespace detail {

std::atomic<bool> testPointInstalled{false};

namespace {

std::mutex& FunctionMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const TestPointFunction>& Installed() {
    static std::shared_ptr<const TestPointFunction> installed;
    return installed;
}

}  // namespace

void CallTestPoint(const char* point) {
    std::shared_ptr<const TestPointFunction> function;
    {
        std::lock_guard<std::mutex> lock(FunctionMutex());
        function = Installed();
    }
    // Called without the mutex: a function that waits at a point must not keep
    // other threads from passing theirs.
    if (function) (*function)(point);
}

}  // namespace detail

void InstallTestPoint(TestPointFunction function) {
    std::lock_guard<std::mutex> lock(detail::FunctionMutex());
    detail::Installed() = std::make_shared<const TestPointFunction>(std::move(function));
    detail::testPointInstalled.store(true);
}

void RemoveTestPoint() {
    std::lock_guard<std::mutex> lock(detail::FunctionMutex());
    detail::testPointInstalled.store(false);
    detail::Installed().reset();
}

}  // namespace processCom

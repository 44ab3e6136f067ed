#include "uploader/oss/connection_pool.h"

#include <algorithm>
#include <utility>

namespace oss {

ConnectionPool::ConnectionPool(unsigned capacity) : capacity_(std::max(1u, capacity)) {}

ConnectionPool::Lease::Lease(ConnectionPool* pool, CurlEasy handle)
    : pool_(pool), handle_(std::move(handle)) {}

ConnectionPool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->giveBack(std::move(handle_));
}

bool ConnectionPool::Lease::Renew() {
    handle_.reset(curl_easy_init());
    return handle_ != nullptr;
}

ConnectionPool::Lease ConnectionPool::acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !idle_.empty() || created_ < capacity_; });
    if (!idle_.empty()) {
        CurlEasy handle = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(handle));
    }
    CurlEasy handle(curl_easy_init());
    if (!handle) return Lease(nullptr, nullptr);
    ++created_;
    return Lease(this, std::move(handle));
}

void ConnectionPool::giveBack(CurlEasy handle) {
    {
        std::lock_guard lock(mutex_);
        if (handle) {
            idle_.push_back(std::move(handle));
        } else {
            --created_;  // a renewal failed: room for another attempt to make one
        }
    }
    available_.notify_one();
}

}  // namespace oss

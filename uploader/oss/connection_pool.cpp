/*
 * Lends HTTP connections under one mutex. acquire reuses an idle connection, or opens one while
 * fewer than capacity_ exist, and otherwise waits on available_. A Lease's destructor returns its
 * connection through giveBack, which wakes one waiter.
 */
#include "uploader/oss/connection_pool.h"

#include <algorithm>
#include <utility>

namespace oss {

// A capacity of 0 is raised to 1, so acquire cannot wait with no connection ever allowed.
ConnectionPool::ConnectionPool(unsigned capacity) : capacity_(std::max(1u, capacity)) {}

ConnectionPool::Lease::Lease(ConnectionPool* pool, std::unique_ptr<HttpConnection> connection)
    : pool_(pool), connection_(std::move(connection)) {}

ConnectionPool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->giveBack(std::move(connection_));
}

bool ConnectionPool::Lease::Renew() {
    connection_.reset();
    connection_ = HttpConnection::Open();
    return connection_ != nullptr;
}

ConnectionPool::Lease ConnectionPool::acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !idle_.empty() || created_ < capacity_; });
    if (!idle_.empty()) {
        std::unique_ptr<HttpConnection> connection = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(connection));
    }
    std::unique_ptr<HttpConnection> connection = HttpConnection::Open();
    // Open runs with the lock held. A failed open returns a lease with no pool, so created_ is not
    // counted and nothing is given back.
    if (!connection) return Lease(nullptr, nullptr);
    ++created_;
    return Lease(this, std::move(connection));
}

void ConnectionPool::giveBack(std::unique_ptr<HttpConnection> connection) {
    {
        std::lock_guard lock(mutex_);
        if (connection) {
            idle_.push_back(std::move(connection));
        } else {
            --created_;  // a renewal failed: room for another attempt to make one
        }
    }
    available_.notify_one();
}

}  // namespace oss

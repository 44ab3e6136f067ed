// Connections for OssClient: each keeps its connection between requests, and at
// most `capacity` exist, so at most that many connections are open at once.
//
// Threads: acquire() may be called from any thread; it waits while every
// connection is lent out. A Lease gives its connection back when it is destroyed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "uploader/oss/http_connection.h"

namespace oss {

class ConnectionPool {
  public:
    explicit ConnectionPool(unsigned capacity);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    class Lease {
      public:
        Lease(ConnectionPool* pool, std::unique_ptr<HttpConnection> connection);
        // Neither copied nor moved: exactly one lease gives the connection back.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        // Empty when no connection could be made.
        HttpConnection* get() const { return connection_.get(); }
        // Closes the connection and takes a new one: after a spoiled answer the
        // connection may still hold the rest of it. False (and an empty lease)
        // when no new connection could be made.
        bool Renew();

      private:
        ConnectionPool* pool_;
        std::unique_ptr<HttpConnection> connection_;
    };

    Lease acquire();

  private:
    void giveBack(std::unique_ptr<HttpConnection> connection);

    const unsigned capacity_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<HttpConnection>> idle_;
    unsigned created_ = 0;
};

}  // namespace oss

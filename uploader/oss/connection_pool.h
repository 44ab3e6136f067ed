// Transfer handles for OssClient: each keeps its connection between requests, and
// at most `capacity` exist, so at most that many connections are open at once.
//
// Threads: acquire() may be called from any thread; it waits while every handle
// is lent out. A Lease gives its handle back when it is destroyed.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace oss {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

class ConnectionPool {
  public:
    explicit ConnectionPool(unsigned capacity);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    class Lease {
      public:
        Lease(ConnectionPool* pool, CurlEasy handle);
        // Neither copied nor moved: exactly one lease gives the handle back.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        // Empty when no handle could be made.
        CURL* get() const { return handle_.get(); }
        // Closes the handle with its connection and takes a new one: after a spoiled
        // answer the connection may still hold the rest of it. False (and an empty
        // lease) when no new handle could be made.
        bool Renew();

      private:
        ConnectionPool* pool_;
        CurlEasy handle_;
    };

    Lease acquire();

  private:
    void giveBack(CurlEasy handle);

    const unsigned capacity_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<CurlEasy> idle_;
    unsigned created_ = 0;
};

}  // namespace oss

// Shared by the mailbox and log writer tests: log lines captured through the
// receiver, packed messages as vectors, and a raw view on a mailbox.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace mailboxtest {

// Collects every log line of this process while it lives.
class LogCapture {
  public:
    LogCapture() {
        processCom::SetLogReciver([this](char* line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
            return 0;
        });
    }
    ~LogCapture() { processCom::SetLogReciver(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::vector<char> Pack(int cmd, const char* from, const std::string& payload) {
    char* packed = nullptr;
    int length = 0;
    processCom::PackMsg(cmd, from, nullptr, payload.data(), static_cast<int>(payload.size()), 1, 0,
                        &packed, &length);
    std::vector<char> message(packed, packed + length);
    std::free(packed);
    return message;
}

// The mailbox's bytes as they are, without its lock: for crafting content and
// for checking what a read left behind.
class RawView {
  public:
    explicit RawView(const std::string& name)
        : mapping_(platform::OpenFileMapping(name.c_str())),
          view_(mapping_ ? platform::MapViewOfFile(mapping_.get(), 0) : nullptr),
          size_(view_ ? platform::QueryViewSize(view_.get()) : 0) {}

    unsigned char* bytes() const { return static_cast<unsigned char*>(view_.get()); }
    size_t size() const { return size_; }
    bool AllZero(size_t from = 0) const {
        for (size_t i = from; i < size_; ++i) {
            if (bytes()[i] != 0) return false;
        }
        return true;
    }

  private:
    platform::UniqueHandle mapping_;
    platform::UniqueView view_;
    size_t size_;
};

}  // namespace mailboxtest

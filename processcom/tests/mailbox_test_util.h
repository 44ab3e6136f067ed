// Shared by the mailbox and log writer tests: log lines captured through the
// receiver, packed messages as vectors, and a raw view on a mailbox.
#pragma once

#include <string>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "processcom/processCom.h"
#include "processcom/records.h"
#include "processcom/tests/core_test_util.h"
#include "processcom/tests/log_capture.h"

namespace mailboxtest {

using processcomtest::LogCapture;

// A message from `from` to nobody in particular, exactly as PackMsg builds it.
inline std::vector<char> Pack(int cmd, const char* from, const std::string& payload) {
    return coretest::Pack(cmd, from, nullptr, payload);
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

// DescriptorReadBuffer: a stream buffer that reads an open file descriptor it
// does not own, for files opened in ways std::ifstream cannot open them (without
// following links). A read error ends the input and is remembered, so that a
// reader can tell a file read whole from one cut short.
#pragma once

#include <array>
#include <streambuf>

namespace cindral {

class DescriptorReadBuffer : public std::streambuf {
  public:
    explicit DescriptorReadBuffer(int fd) : fd_(fd) {}

    // The errno of a failed read; 0 when every read succeeded.
    int error() const { return error_; }

  protected:
    int_type underflow() override;

  private:
    int fd_;
    int error_ = 0;
    std::array<char, 64 * 1024> buffer_;
};

}  // namespace cindral

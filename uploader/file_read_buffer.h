// FileReadBuffer: a stream buffer that reads an open file it does not own, from
// a given byte on (its first by default), for files opened in ways std::ifstream
// cannot open them (without following links). A read error ends the input and is remembered, so
// that a reader can tell a file read whole from one cut short.
#pragma once

#include <array>
#include <cstdint>
#include <streambuf>
#include <system_error>

#include "platform/regular_file.h"

namespace cindral {

class FileReadBuffer : public std::streambuf {
  public:
    explicit FileReadBuffer(const platform::RegularFile& file, std::uint64_t offset = 0)
        : file_(file), offset_(offset) {}

    // The offset in the file of the next byte to be taken.
    std::uint64_t position() const {
        return offset_ - static_cast<std::uint64_t>(egptr() - gptr());
    }

    // The error of a failed read; empty when every read succeeded.
    const std::error_code& error() const { return error_; }

  protected:
    int_type underflow() override;

  private:
    const platform::RegularFile& file_;
    std::uint64_t offset_ = 0;
    std::error_code error_;
    std::array<char, 64 * 1024> buffer_;
};

}  // namespace cindral

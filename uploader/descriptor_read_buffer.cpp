/*
 * Refills the get area from the descriptor only when it has been consumed, retrying any read that
 * a signal interrupts.
 */
#include "uploader/descriptor_read_buffer.h"

#include <unistd.h>

#include <cerrno>

namespace cindral {

DescriptorReadBuffer::int_type DescriptorReadBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error_ != 0) return traits_type::eof();
    ssize_t n = 0;
    do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    // Once an errno is stored, later calls return end of file without reading again. A zero-byte
    // read is end of file and stores nothing.
    if (n < 0) error_ = errno;
    if (n <= 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
}

}  // namespace cindral

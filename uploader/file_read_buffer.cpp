/*
 * Refills the get area with positioned reads at offset_, so the stream never depends on the
 * descriptor's own file position.
 */
#include "uploader/file_read_buffer.h"

namespace cindral {

FileReadBuffer::int_type FileReadBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Once a read has failed, later calls end the input instead of retrying.
    if (error_) return traits_type::eof();
    const std::size_t n = file_.ReadAt(buffer_.data(), buffer_.size(), offset_, error_);
    if (n == 0) return traits_type::eof();
    offset_ += n;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
}

}  // namespace cindral

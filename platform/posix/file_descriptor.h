// FileDescriptor: owns one open file descriptor and closes it on destruction.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform::posix {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    // Takes over fd; a negative value (a failed open) holds nothing.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            (void)close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { (void)close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and returns what close() returned, so that a caller who wrote
    // through the descriptor learns of a late write error; 0 when nothing was held.
    int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

  private:
    int fd_ = -1;
};

}  // namespace platform::posix

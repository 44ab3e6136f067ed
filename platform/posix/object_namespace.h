// The namespace directory, the encoding of object names into file names, and the
// lock that orders creation, opening and removal of objects across processes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace platform::posix {

// The namespace directory, created 0700 if missing. Empty (with the last error
// set) when it cannot be made or is not private to this user.
std::string NamespaceDirectory();

// A file name for `name` that stays inside the directory whatever bytes the name
// holds: letters, digits, '_' and '-' stand for themselves, every other byte is
// escaped; long names are replaced by a hash (the full name is kept in the
// object's header and checked on open).
std::string EncodeObjectName(std::string_view name);

// Held while an object file is created, opened or removed. It excludes the other
// threads of this process (a flock() does not) and other processes.
class NamespaceLock {
  public:
    explicit NamespaceLock(const std::string& directory);
    ~NamespaceLock();
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;
    bool locked() const { return fd_ >= 0; }

  private:
    std::unique_lock<std::mutex> threads_;
    int fd_ = -1;
};

}  // namespace platform::posix

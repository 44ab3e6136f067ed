#include "uploader/replacement_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

namespace cindral {
namespace fs = std::filesystem;
namespace {

// Written out in pieces of this size: a ledger's records are small and many.
constexpr std::size_t kWriteChunk = 64 * 1024;

}  // namespace

ReplacementFile::ReplacementFile(fs::path path)
    : path_(std::move(path)), temporaryPath_(fs::path(path_).concat(".new")) {
    // Whatever stands under the temporary name is a remnant of a run that died, or
    // planted. Exclusive creation without following links then writes into a
    // file of our own or into nothing.
    std::error_code ec;
    fs::remove(temporaryPath_, ec);
    file_ = oss::FileDescriptor(
        ::open(temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!isOpen()) {
        const int error = errno;
        std::cerr << "cindral: cannot write " << temporaryPath_.native() << ": "
                  << std::strerror(error) << "; " << path_.native() << " stays as it was\n";
    }
}

ReplacementFile::~ReplacementFile() {
    if (isOpen()) Discard();
}

void ReplacementFile::Append(std::string_view bytes) {
    if (!isOpen()) return;
    pending_.append(bytes);
    if (pending_.size() >= kWriteChunk) Flush();
}

void ReplacementFile::Append(std::streambuf& source) {
    if (!isOpen()) return;
    std::array<char, kWriteChunk> chunk;
    for (;;) {
        const std::streamsize n = source.sgetn(chunk.data(), chunk.size());
        if (n <= 0) break;
        Append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
}

void ReplacementFile::Flush() {
    std::size_t done = 0;
    while (done < pending_.size() && writeError_ == 0) {
        const ssize_t n = ::write(file_.get(), pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            writeError_ = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    pending_.clear();
}

void ReplacementFile::Discard() {
    file_.close();
    std::error_code ec;
    fs::remove(temporaryPath_, ec);
}

bool ReplacementFile::Commit() {
    if (!isOpen()) return false;
    Flush();
    // On disk before the rename: after a crash the name holds the old file or
    // the new one whole, never an empty one.
    if (writeError_ == 0 && ::fsync(file_.get()) != 0) writeError_ = errno;
    if (file_.close() != 0 && writeError_ == 0) writeError_ = errno;
    std::error_code ec;
    if (writeError_ != 0) {
        std::cerr << "cindral: writing " << temporaryPath_.native()
                  << " failed: " << std::strerror(writeError_) << "; " << path_.native()
                  << " stays as it was\n";
    } else if (::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        std::cerr << "cindral: cannot replace " << path_.native() << ": " << std::strerror(error)
                  << "; it stays as it was\n";
    } else {
        return true;
    }
    fs::remove(temporaryPath_, ec);
    return false;
}

}  // namespace cindral

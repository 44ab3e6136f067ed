/*
 * POSIX helpers that build file-system shapes for tests. They set a file's last-write time from
 * Unix seconds and make file links, directory links and FIFOs, reporting a reason rather than
 * throwing. They also build and take down a directory chain whose full path is too long to pass to
 * a call. The link and FIFO checks look at a name itself without following it.
 */
#include "uploader/tests/file_system_fixtures.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

namespace cindral::testing {
namespace fs = std::filesystem;

void SetWriteTime(const fs::path& path, std::int64_t unixSeconds) {
    // Unix seconds become a system-clock time point, which file_clock::from_sys converts into the
    // clock that last_write_time uses.
    const auto sys = std::chrono::sys_seconds(std::chrono::seconds(unixSeconds));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

bool MakeFileLink(const fs::path& target, const fs::path& link, std::string& why) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    // On failure the system's message goes to why and the result is false, so a test can skip
    // rather than fail.
    if (ec) why = "cannot make a link: " + ec.message();
    return !ec;
}

bool MakeDirectoryLink(const fs::path& target, const fs::path& link, std::string& why) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    if (ec) why = "cannot make a link: " + ec.message();
    return !ec;
}

bool MakeFifo(const fs::path& path, std::string& why) {
    // The FIFO is made with mode 0600, readable and writable by its owner only.
    if (::mkfifo(path.c_str(), 0600) != 0) {
        why = std::string("cannot make a FIFO: ") + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// 25 steps of 200 characters: over the 4096 bytes that calls taking a path accept.
constexpr int kTooDeepSteps = 25;
// Each step stays under a single name's limit, so every create and chdir on its own succeeds.
const std::string kTooDeepStep(200, 'd');

}  // namespace

// The chain is made, and taken down, from the inside: step by step, each path
// short.
bool MakeTooDeepDirectory(const fs::path& parent, const std::string& fileName, std::string&) {
    const fs::path start = fs::current_path();
    // Enters parent, then descends by one short relative step at a time.
    fs::current_path(parent);
    for (int depth = 0; depth < kTooDeepSteps; ++depth) {
        fs::create_directory(kTooDeepStep);
        fs::current_path(kTooDeepStep);
    }
    // The file at the bottom holds "x". This function never fills the reason.
    std::ofstream(fileName) << "x";
    fs::current_path(start);
    return true;
}

void RemoveTooDeepDirectory(const fs::path& parent, const std::string& fileName) {
    const fs::path start = fs::current_path();
    fs::current_path(parent);
    // Descends to the bottom, removes the file, then climbs back up, removing each step once it is
    // empty.
    for (int i = 0; i < kTooDeepSteps; ++i) fs::current_path(kTooDeepStep);
    fs::remove(fileName);
    for (int i = 0; i < kTooDeepSteps; ++i) {
        fs::current_path("..");
        fs::remove(kTooDeepStep);
    }
    fs::current_path(start);
}

bool IsLink(const fs::path& path) {
    std::error_code ec;
    // The error_code overload makes a missing path read as false instead of throwing.
    return fs::is_symlink(fs::symlink_status(path, ec));
}

bool IsFifo(const fs::path& path) {
    std::error_code ec;
    return fs::is_fifo(fs::symlink_status(path, ec));
}

}  // namespace cindral::testing

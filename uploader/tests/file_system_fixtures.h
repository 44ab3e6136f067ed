// What tests put into the file system that each system makes its own way: file
// times, and the links and FIFOs of tests of what a program must refuse. Not
// every system makes those: Windows has no FIFOs in its file system, and Wine
// makes no link that a Windows program sees as one. Each maker says why when it
// cannot, for the test to skip. CMake builds one of
// posix/file_system_fixtures.cpp and win32/file_system_fixtures.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace cindral::testing {

// Sets the last-write time of a file or a directory to a whole number of Unix
// seconds. Throws std::filesystem::filesystem_error when it cannot.
void SetWriteTime(const std::filesystem::path& path, std::int64_t unixSeconds);

// A symbolic link at link to target, which need not exist.
bool MakeFileLink(const std::filesystem::path& target, const std::filesystem::path& link,
                  std::string& why);
bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link,
                       std::string& why);
bool MakeFifo(const std::filesystem::path& path, std::string& why);

// A chain of directories below parent, with a file named fileName at its end,
// whose path is longer than the system's calls take: a directory that nobody
// can open by its path, for every user (permissions do not stop root).
bool MakeTooDeepDirectory(const std::filesystem::path& parent, const std::string& fileName,
                          std::string& why);
// Takes the chain down again, which path-based removal cannot.
void RemoveTooDeepDirectory(const std::filesystem::path& parent, const std::string& fileName);

// True when path is itself a link, whatever it points at.
bool IsLink(const std::filesystem::path& path);
// True when path is itself a FIFO.
bool IsFifo(const std::filesystem::path& path);

}  // namespace cindral::testing

// Links and FIFOs for tests of what a program must refuse. Not every system
// makes them: Windows has no FIFOs in its file system, and Wine makes no link
// that a Windows program sees as one. Each maker says why when it cannot, for
// the test to skip. CMake builds one of posix/special_files.cpp and
// win32/special_files.cpp.
#pragma once

#include <filesystem>
#include <string>

namespace cindral::testing {

// A symbolic link at link to target, which need not exist.
bool MakeFileLink(const std::filesystem::path& target, const std::filesystem::path& link,
                  std::string& why);
bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link,
                       std::string& why);
bool MakeFifo(const std::filesystem::path& path, std::string& why);

// True when path is itself a link, whatever it points at.
bool IsLink(const std::filesystem::path& path);
// True when path is itself a FIFO.
bool IsFifo(const std::filesystem::path& path);

}  // namespace cindral::testing

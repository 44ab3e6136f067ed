#include "uploader/tests/file_system_fixtures.h"

#include <windows.h>

namespace cindral::testing {
namespace fs = std::filesystem;
namespace {

bool IsReparsePoint(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Some implementations of the call report success and make nothing, or make a
// link that their own programs do not see as one: only what shows as a reparse
// point counts.
bool MakeLink(const fs::path& target, const fs::path& link, DWORD kind, std::string& why) {
    if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                              kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        IsReparsePoint(link)) {
        return true;
    }
    why = "this system makes no symbolic link that a program sees as one";
    std::error_code ec;
    fs::remove(link, ec);
    return false;
}

}  // namespace

// The library's own setting of the time opens the file in a way that a directory
// cannot be opened.
void SetWriteTime(const fs::path& path, std::int64_t unixSeconds) {
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // FILETIME counts 100 ns from 1601, 11644473600 s before 1970.
    const std::uint64_t ticks = static_cast<std::uint64_t>(unixSeconds + 11644473600) * 10000000;
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const bool set = file != INVALID_HANDLE_VALUE && ::SetFileTime(file, nullptr, nullptr, &time);
    const std::error_code ec(static_cast<int>(::GetLastError()), std::system_category());
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!set) throw fs::filesystem_error("cannot set the last-write time", path, ec);
}

bool MakeFileLink(const fs::path& target, const fs::path& link, std::string& why) {
    return MakeLink(target, link, 0, why);
}

bool MakeDirectoryLink(const fs::path& target, const fs::path& link, std::string& why) {
    return MakeLink(target, link, SYMBOLIC_LINK_FLAG_DIRECTORY, why);
}

bool MakeFifo(const fs::path&, std::string& why) {
    why = "this system has no FIFOs in its file system";
    return false;
}

namespace {

// Two steps of 200 characters: over the 260 characters (MAX_PATH) that calls
// taking a plain path accept.
constexpr int kTooDeepSteps = 2;
const std::wstring kTooDeepStep(200, L'd');

// The form of a path that calls take at any length.
std::wstring Verbatim(const fs::path& path) {
    return L"\\\\?\\" + fs::absolute(path).wstring();
}

}  // namespace

bool MakeTooDeepDirectory(const fs::path& parent, const std::string& fileName, std::string& why) {
    std::wstring path = Verbatim(parent);
    for (int depth = 0; depth < kTooDeepSteps; ++depth) {
        path += L"\\" + kTooDeepStep;
        if (!::CreateDirectoryW(path.c_str(), nullptr)) {
            why =
                "cannot make a directory of a long path: error " + std::to_string(::GetLastError());
            return false;
        }
    }
    const std::wstring file = path + L"\\" + fs::path(fileName).wstring();
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    // Some systems take plain paths of any length: then there is nothing to refuse.
    WIN32_FIND_DATAW found{};
    const std::wstring plain = path.substr(4) + L"\\*";
    const HANDLE search = ::FindFirstFileW(plain.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        ::FindClose(search);
        RemoveTooDeepDirectory(parent, fileName);
        why = "this system opens paths of any length";
        return false;
    }
    return true;
}

void RemoveTooDeepDirectory(const fs::path& parent, const std::string& fileName) {
    std::wstring path = Verbatim(parent);
    for (int depth = 0; depth < kTooDeepSteps; ++depth) path += L"\\" + kTooDeepStep;
    ::DeleteFileW((path + L"\\" + fs::path(fileName).wstring()).c_str());
    for (int depth = 0; depth < kTooDeepSteps; ++depth) {
        ::RemoveDirectoryW(path.c_str());
        path.erase(path.rfind(L'\\'));
    }
}

bool IsLink(const fs::path& path) {
    return IsReparsePoint(path);
}

bool IsFifo(const fs::path&) {
    return false;
}

}  // namespace cindral::testing

#include "platform/regular_file.h"

#include <algorithm>
#include <limits>

#include "platform/win32/file_handle.h"
#include "platform/win32/windows_api.h"

namespace platform {

using win32::HandleOf;
using win32::OwnFile;

std::optional<RegularFile> RegularFile::Open(const std::filesystem::path& path, std::string& why) {
    // Directories open too, so that they are told apart from files that cannot
    // be opened. Sharing everything: the file may be written, renamed or
    // deleted by its owner while it is read, as on any other system.
    NativeFile file = OwnFile(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        why = win32::LastError().message();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(HandleOf(file), &info)) {
        why = "cannot examine it: " + win32::LastError().message();
        return std::nullopt;
    }
    if (::GetFileType(HandleOf(file)) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        why = "it is not a regular file";
        return std::nullopt;
    }
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return RegularFile(std::move(file), size);
}

std::size_t RegularFile::ReadAt(void* buffer, std::size_t size, std::uint64_t offset,
                                std::error_code& ec) const {
    std::size_t done = 0;
    while (done < size) {
        // The offset goes with each read: the handle's own position is not used.
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto want = static_cast<DWORD>(
            std::min<std::size_t>(size - done, std::numeric_limits<DWORD>::max()));
        DWORD got = 0;
        if (!::ReadFile(HandleOf(file_), static_cast<char*>(buffer) + done, want, &got, &where)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            ec = win32::LastError();
            return 0;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace platform

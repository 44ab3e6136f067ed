#include "platform/new_file.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/win32/file_handle.h"
#include "platform/win32/windows_api.h"

namespace platform {

using win32::HandleOf;
using win32::OwnFile;

std::optional<NewFile> NewFile::Create(const std::filesystem::path& path, std::error_code& ec) {
    // CREATE_NEW fails on anything under the name, and a reparse point (a link)
    // is not followed: the file is ours or there is none.
    NativeFile file =
        OwnFile(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        ec = win32::LastError();
        return std::nullopt;
    }
    return NewFile(std::move(file));
}

bool NewFile::Write(std::string_view bytes, std::error_code& ec) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto want = static_cast<DWORD>(
            std::min<std::size_t>(bytes.size() - done, std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!::WriteFile(HandleOf(file_), bytes.data() + done, want, &written, nullptr)) {
            ec = win32::LastError();
            return false;
        }
        done += written;
    }
    return true;
}

bool NewFile::FlushToDisk(std::error_code& ec) {
    if (!::FlushFileBuffers(HandleOf(file_))) {
        ec = win32::LastError();
        return false;
    }
    return true;
}

bool NewFile::Close(std::error_code& ec) {
    if (!file_.Close()) {
        ec = win32::LastError();
        return false;
    }
    return true;
}

bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to,
                std::error_code& ec) {
    // Written through: the rename is on the disk when the call returns, as the
    // file's content already is.
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ec = win32::LastError();
        return false;
    }
    return true;
}

}  // namespace platform

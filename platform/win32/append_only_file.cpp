#include "platform/append_only_file.h"

#include "platform/win32/file_handle.h"
#include "platform/win32/text.h"
#include "platform/win32/windows_api.h"

namespace platform {

AppendOnlyFile::AppendOnlyFile(const char* path) {
    const auto widePath = win32::Widen(path);
    if (!widePath) return;
    // Asking for FILE_APPEND_DATA alone (no FILE_WRITE_DATA) is what makes every
    // WriteFile go to the current end of the file in one step, whoever else
    // appends; the C library's append mode seeks and writes in two. (Wine writes
    // a long one in page-sized pieces all the same.)
    file_ = win32::OwnFile(::CreateFileW(widePath->c_str(), FILE_APPEND_DATA,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool AppendOnlyFile::Append(const char* text, size_t length) {
    if (!file_) return false;
    // One log line is far below 4 GiB; a longer text is refused, not cut.
    if (length > MAXDWORD) return false;
    DWORD written = 0;
    return ::WriteFile(win32::HandleOf(file_), text, static_cast<DWORD>(length), &written,
                       nullptr) != FALSE &&
           written == length;
}

}  // namespace platform

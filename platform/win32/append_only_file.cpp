#include "platform/append_only_file.h"

#include <utility>

#include "platform/win32/text.h"
#include "platform/win32/windows_api.h"

namespace platform {
namespace {

HANDLE AsHandle(intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

}  // namespace

AppendOnlyFile::AppendOnlyFile(const char* path) {
    const auto widePath = win32::Widen(path);
    if (!widePath) return;
    // Asking for FILE_APPEND_DATA alone (no FILE_WRITE_DATA) is what makes every
    // WriteFile go to the current end of the file in one step, whoever else
    // appends; the C library's append mode seeks and writes in two. (Wine writes
    // a long one in page-sized pieces all the same.)
    HANDLE file = CreateFileW(widePath->c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) native_ = reinterpret_cast<intptr_t>(file);
}

void AppendOnlyFile::Close() {
    if (native_ != kClosed) ::CloseHandle(AsHandle(std::exchange(native_, kClosed)));
}

bool AppendOnlyFile::Append(const char* text, size_t length) {
    if (native_ == kClosed) return false;
    // One log line is far below 4 GiB; a longer text is refused, not cut.
    if (length > MAXDWORD) return false;
    DWORD written = 0;
    return WriteFile(AsHandle(native_), text, static_cast<DWORD>(length), &written, nullptr) &&
           written == length;
}

}  // namespace platform

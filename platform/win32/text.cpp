/*
 * Converts text between UTF-8 and UTF-16 in two passes: the first call only measures the result,
 * the second fills a string of exactly that length.
 */
#include "platform/win32/text.h"

#include <climits>

#include "platform/win32/windows_api.h"

namespace platform::win32 {

std::optional<std::wstring> Widen(std::string_view text) {
    if (text.empty()) return std::wstring();
    // The conversion calls take an int length, so longer text cannot be passed.
    if (text.size() > INT_MAX) return std::nullopt;
    const int size = static_cast<int>(text.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    // With MB_ERR_INVALID_CHARS, invalid UTF-8 makes the measuring call return zero.
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

std::string Narrow(std::wstring_view text) {
    // Empty and oversized input both come out empty.
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

}  // namespace platform::win32

// UTF-8, the text of the portable code, to and from UTF-16, the text of the W
// functions of Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

// Nullopt when `text` is not valid UTF-8.
std::optional<std::wstring> Widen(std::string_view text);

// Unpaired surrogates come out as U+FFFD.
std::string Narrow(std::wstring_view text);

}  // namespace platform::win32

#include "platform/object_namespace.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <string_view>

#include "platform/errors.h"
#include "platform/win32/object_name.h"
#include "platform/win32/text.h"
#include "platform/win32/windows_api.h"

namespace platform::win32 {
namespace {

// The session prefixes Windows itself interprets; the test prefix goes after them.
constexpr std::array<std::wstring_view, 2> kSessionPrefixes = {L"Global\\", L"Local\\"};

// Object names are compared without regard to case, prefixes included.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

}  // namespace

std::string ObjectNamePrefix() {
    std::wstring value(64, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(L"PLATFORM_OBJECT_DIR", value.data(),
                                                static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        // When the buffer was large enough, n excludes the terminator. A 5-character value fits
        // the 64 slots and gives 5. A 100-character value first gives 101, so the buffer grows to
        // 101, and the next call gives 100.
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);  // n counts the terminator when the buffer was too small
    }
    std::replace(value.begin(), value.end(), L'\\', L'_');
    return Narrow(value);
}

std::optional<std::wstring> ObjectName(const char* name) {
    const std::string_view given = name ? std::string_view(name) : std::string_view();
    // The limit applies to the given UTF-8 bytes before widening and before any prefix, so a
    // prefixed name can be longer.
    if (given.size() > kMaxNameLength) {
        SetLastError(kErrorFilenameExcedRange);
        return std::nullopt;
    }
    if (given.empty()) return std::wstring();
    std::optional<std::wstring> wide = Widen(given);
    if (!wide) {
        SetLastError(kErrorInvalidParameter);
        return std::nullopt;
    }
    const std::string prefix = ObjectNamePrefix();
    if (prefix.empty()) return wide;
    size_t at = 0;
    for (std::wstring_view session : kSessionPrefixes) {
        if (StartsWithNoCase(*wide, session)) at = session.size();
    }
    wide->insert(at, Widen(prefix).value_or(std::wstring()));
    return wide;
}

}  // namespace platform::win32

namespace platform {

std::string ObjectNamespaceDirectory() {
    return win32::ObjectNamePrefix();
}

}  // namespace platform

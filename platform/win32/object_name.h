// The names Windows is given for named objects. A name passes as it is, as UTF-16,
// "Global\" and "Local\" included (the system treats them). The variable
// PLATFORM_OBJECT_DIR, which on POSIX moves the namespace directory, is here a
// prefix put after any "Global\" or "Local\" and before the rest of the name: all
// processes of one Wine prefix share one object namespace, and tests that run at
// the same time keep apart by it. Unset (in production), names are exactly as
// given.
#pragma once

#include <optional>
#include <string>

namespace platform::win32 {

// Longest name in bytes, as on POSIX: the narrow functions of Windows refuse a
// name that does not fit MAX_PATH (260) with the same error.
inline constexpr size_t kMaxNameLength = 260;

// The prefix in force: PLATFORM_OBJECT_DIR with every backslash made '_' (it must
// not add a level to the name), empty when unset.
std::string ObjectNamePrefix();

// The name to give Windows for `name`. Null or empty: an unnamed object, and the
// result is an empty string (callers pass null then). Nullopt, with the last error
// set, when the name is too long (kErrorFilenameExcedRange) or not UTF-8
// (kErrorInvalidParameter).
std::optional<std::wstring> ObjectName(const char* name);

// The pointer the W functions take: null for an unnamed object.
inline const wchar_t* NameOrNull(const std::wstring& name) {
    return name.empty() ? nullptr : name.c_str();
}

}  // namespace platform::win32

// Reading the installed version (number and build time) from the version file,
// which comes as plain XML text, as its scrambled form, or as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cindral {

// The 38 bytes that a plain version file begins with. Any other beginning means
// the scrambled form.
inline constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="utf-8"?>)";
static_assert(kXmlDeclaration.size() == 38);

inline constexpr std::string_view kTimeAttribute = "time=";
inline constexpr std::string_view kVersionAttribute = "<version ver=";

// The version file is untrusted: nothing beyond this is read, so a wrong path
// (a device, a huge file) cannot exhaust memory. Real version files are tiny.
inline constexpr std::size_t kMaxVersionFileBytes = 1 << 20;
// Only the head of a JSON version file carries the two values.
inline constexpr std::size_t kJsonReadBytes = 256;

struct VersionInfo {
    std::string time;     // build time, decimal Unix seconds as written in the file
    std::string version;  // version number, e.g. "2.3.1"
};

// Picks the form and reads both values. A path containing ".json" anywhere takes
// the JSON rule; otherwise the first 38 bytes decide between plain and scrambled,
// and one mode line is printed.
VersionInfo LoadVersionInfo(const std::string& versionPath);

// The value of the first "time=" (resp. "<version ver=") in the file, after
// skipping the one character that follows it (the opening quote), up to the next
// double quote or the end. decode != 0 unscrambles the content first. A missing
// attribute, or a text that ends before the value, yields an empty value.
std::string ReadVersionTime(std::string path, std::int32_t decode);
std::string ReadVersionNumber(const std::string& path, std::int32_t decode);

// The version is the first double-quoted text after the second ':' of the first
// 256 bytes; the time runs from the second character after the fourth ':' to the
// next '}', with '\n' and ' ' removed. A missing separator yields an empty value
// for every value that depends on it.
VersionInfo ParseVersionJson(const std::string& versionPath);

}  // namespace cindral

// Dates in the form HTTP and the OSS signature use: "Sat, 12 Dec 2026 12:00:00 GMT".
#pragma once

#include <chrono>
#include <string>

namespace oss {

// RFC 1123 in GMT, with English day and month names whatever the process locale.
std::string FormatRfc1123(std::chrono::system_clock::time_point when);

}  // namespace oss

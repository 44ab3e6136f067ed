// Base64 (RFC 4648, with padding, on one line), as the request signature carries
// its MAC, by the system's own encoder: OpenSSL's libcrypto on Linux, CryptoAPI
// on Windows. CMake builds one of posix/base64.cpp and win32/base64.cpp.
#pragma once

#include <string>
#include <string_view>

namespace oss {

// Throws std::runtime_error when the system's encoder fails.
std::string Base64Encode(std::string_view bytes);

}  // namespace oss

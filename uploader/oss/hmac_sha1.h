// HMAC-SHA1 (RFC 2104), the MAC of the request signature, by the system's own
// cryptography: OpenSSL's libcrypto on Linux, CNG (BCrypt) on Windows. CMake
// builds one of posix/hmac_sha1.cpp and win32/hmac_sha1.cpp.
#pragma once

#include <array>
#include <string_view>

namespace oss {

using Sha1Digest = std::array<unsigned char, 20>;

// Throws std::runtime_error when the system's cryptography fails.
Sha1Digest HmacSha1(std::string_view key, std::string_view message);

}  // namespace oss

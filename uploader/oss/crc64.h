// CRC-64/XZ (the ECMA-182 polynomial, reflected, initial value and final XOR all
// ones): what OSS returns in x-oss-hash-crc64ecma, as a decimal number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oss {

// Continues a CRC over more bytes. Start with 0; the result of each call is the
// finished CRC of everything given so far.
std::uint64_t Crc64Update(std::uint64_t crc, const void* data, std::size_t size);

inline std::uint64_t Crc64(std::string_view bytes) {
    return Crc64Update(0, bytes.data(), bytes.size());
}

}  // namespace oss

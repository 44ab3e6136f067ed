/*
 * Computes CRC-64/XZ one byte at a time, using a 256-entry table built at compile time.
 */
#include "uploader/oss/crc64.h"

#include <array>

namespace oss {

namespace {

// ECMA-182 polynomial 0x42F0E1EBA9EA3693, bit-reversed for the reflected algorithm.
constexpr std::uint64_t kReflectedPolynomial = 0xC96C5795D7870F42ULL;

// Each entry is the register after the byte's eight bits have been shifted through the reflected
// polynomial.
constexpr std::array<std::uint64_t, 256> MakeTable() {
    std::array<std::uint64_t, 256> table{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> kTable = MakeTable();

}  // namespace

std::uint64_t Crc64Update(std::uint64_t crc, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Inverting on entry undoes the previous call's final inversion, so chained calls over pieces
    // give the same result as one call over all the bytes.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

}  // namespace oss

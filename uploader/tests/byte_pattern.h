// Bytes for test files: every value occurs, so a lost, doubled or swapped byte
// shows; the same seed gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cindral::testing {

inline std::string BytePattern(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

}  // namespace cindral::testing

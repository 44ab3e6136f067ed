/*
 * Unscrambles the version file. The constructor builds the scrambled trailer by scrambling a
 * private copy of the sign name. Decode checks whether the content ends with that trailer, drops
 * it if so, and XORs the remaining bytes in place before copying them to output. Scramble and
 * EndsWith are static helpers that work on raw buffers with signed 32-bit lengths.
 */
#include "uploader/sign_file_decoder.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>

namespace cindral {
namespace {

// Copies length bytes and appends a zero byte, so the copy also reads as a C string. length must
// not be negative, or the size conversion wraps.
std::unique_ptr<char[]> CopyWithTerminator(const char* text, std::int32_t length) {
    auto copy = std::make_unique<char[]>(static_cast<std::size_t>(length) + 1);
    std::memcpy(copy.get(), text, static_cast<std::size_t>(length));
    copy[static_cast<std::size_t>(length)] = '\0';
    return copy;
}

}  // namespace

// signTrailer_ is copied from signName_, which is declared before it, so signName_ is always built
// first.
SignFileDecoder::SignFileDecoder()
    : signName_(CopyWithTerminator(kSignName, kSignNameLength)),
      signNameLength_(kSignNameLength),
      signTrailer_(CopyWithTerminator(signName_.get(), signNameLength_)),
      signTrailerLength_(signNameLength_) {
    // Only the trailer copy is scrambled; signName_ keeps the plain bytes.
    Scramble(signTrailer_.get(), signTrailerLength_);
}

void SignFileDecoder::Decode(std::string& content, std::string& output) const {
    // Version files are bounded far below 2 GiB by the reader; the clamp only keeps
    // the signed length arithmetic defined.
    std::int32_t n = static_cast<std::int32_t>(
        std::min<std::size_t>(content.size(), std::numeric_limits<std::int32_t>::max()));
    // EndsWith compares the already scrambled trailer, so the file's own bytes are never
    // unscrambled for the check.
    if (EndsWith(content.data(), n, signTrailer_.get(), signTrailerLength_)) {
        n -= signTrailerLength_;
    } else {
        std::cout << "This is not a encrypted file with sign name. \n";
    }
    // Works in place, so the caller's content is left unscrambled up to n. Any trailer bytes past
    // n stay as they were.
    Scramble(content.data(), n);
    output.assign(content.data(), static_cast<std::size_t>(n));
}

void SignFileDecoder::Scramble(char* buffer, std::int32_t length) {
    if (buffer == nullptr) {
        return;
    }
    std::size_t count = 0;
    if (length == -1) {
        count = std::strlen(buffer);
    } else if (length > 0) {
        count = static_cast<std::size_t>(length);
    }
    const char key = static_cast<char>(kScrambleKeyByte);
    for (std::size_t i = 0; i < count; ++i) {
        if (buffer[i] != key) {
            buffer[i] = static_cast<char>(buffer[i] ^ key);
        }
    }
}

// Walks both buffers backward from their last byte and stops at the first difference. It returns
// true only when every suffix byte matched.
bool SignFileDecoder::EndsWith(const char* data, std::int32_t dataLength, const char* suffix,
                               std::int32_t suffixLength) {
    if (suffixLength <= 0) {
        return suffixLength == 0;
    }
    if (data == nullptr || suffix == nullptr || dataLength < suffixLength) {
        return false;
    }
    std::int32_t i = dataLength - 1;
    std::int32_t j = suffixLength - 1;
    while (j >= 0 && data[i] == suffix[j]) {
        --i;
        --j;
    }
    return j < 0;
}

}  // namespace cindral

/*
 * Encodes bytes as Base64 with OpenSSL's EVP_EncodeBlock, sizing the buffer first and trimming its
 * NUL after.
 */
#include "uploader/oss/base64.h"

#include <openssl/evp.h>

#include <limits>
#include <stdexcept>

namespace oss {

std::string Base64Encode(std::string_view bytes) {
    // The cap keeps the encoded length, four characters per three bytes, within the int that
    // EVP_EncodeBlock returns.
    if (bytes.size() > std::numeric_limits<int>::max() / 4 * 3) {
        throw std::runtime_error("base64: input too large");
    }
    // EVP_EncodeBlock writes 4 characters per 3 bytes and a terminating NUL.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    if (length < 0) throw std::runtime_error("base64 encoding failed");
    // Dropping the NUL: 5 bytes allocate 9 characters and keep 8.
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace oss

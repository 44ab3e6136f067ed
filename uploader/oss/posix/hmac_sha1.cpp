/*
 * Computes a message's HMAC-SHA1 under a key with OpenSSL's one-shot HMAC, throwing instead of
 * returning a short digest.
 */
#include "uploader/oss/hmac_sha1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace oss {

Sha1Digest HmacSha1(std::string_view key, std::string_view message) {
    Sha1Digest mac{};
    unsigned int macLength = 0;
    // A null result or any length but the digest's counts as failure.
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
             &macLength) == nullptr ||
        macLength != mac.size()) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    return mac;
}

}  // namespace oss

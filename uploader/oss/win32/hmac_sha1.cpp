/*
 * Computes HMAC-SHA1 through Windows CNG. Algorithm opens a SHA-1 provider with the HMAC flag,
 * Hash creates a keyed hash object from it, and HmacSha1 feeds in the message and finishes it into
 * a Sha1Digest. Each wrapper owns its handle and releases it in its destructor, so a throw from
 * Fail frees whatever was already opened. Every call opens a provider of its own and shares no
 * state with any other call.
 */
#include "uploader/oss/hmac_sha1.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <climits>
#include <stdexcept>
#include <string>

namespace oss {
namespace {

// The NTSTATUS is printed as an unsigned decimal number.
[[noreturn]] void Fail(const char* step, NTSTATUS status) {
    throw std::runtime_error(std::string("HMAC-SHA1 failed: ") + step + " returned " +
                             std::to_string(static_cast<unsigned long>(status)));
}

class Algorithm {
  public:
    Algorithm() {
        const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA1_ALGORITHM,
                                                              nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
        if (!BCRYPT_SUCCESS(status)) Fail("BCryptOpenAlgorithmProvider", status);
    }
    ~Algorithm() { ::BCryptCloseAlgorithmProvider(handle_, 0); }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

  private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
  public:
    Hash(const Algorithm& algorithm, std::string_view key) {
        // A key of no bytes is still a key; the system wants a pointer all the same.
        static unsigned char none = 0;
        // The API takes a non-const pointer, so the const is cast away.
        auto* secret =
            key.empty() ? &none : reinterpret_cast<unsigned char*>(const_cast<char*>(key.data()));
        const NTSTATUS status = ::BCryptCreateHash(algorithm.get(), &handle_, nullptr, 0, secret,
                                                   static_cast<ULONG>(key.size()), 0);
        if (!BCRYPT_SUCCESS(status)) Fail("BCryptCreateHash", status);
    }
    ~Hash() { ::BCryptDestroyHash(handle_); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

  private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

Sha1Digest HmacSha1(std::string_view key, std::string_view message) {
    // The lengths are passed as ULONG, so this check keeps the casts below from cutting them
    // short.
    if (key.size() > ULONG_MAX || message.size() > ULONG_MAX) {
        throw std::runtime_error("HMAC-SHA1 failed: input too large");
    }
    const Algorithm algorithm;
    // Declared after algorithm, so it is destroyed first and its provider is still open when it is
    // released.
    const Hash hash(algorithm, key);
    // An empty message skips BCryptHashData, and the finish still yields the HMAC of the empty
    // message.
    if (!message.empty()) {
        const NTSTATUS status = ::BCryptHashData(
            hash.get(), reinterpret_cast<unsigned char*>(const_cast<char*>(message.data())),
            static_cast<ULONG>(message.size()), 0);
        if (!BCRYPT_SUCCESS(status)) Fail("BCryptHashData", status);
    }
    Sha1Digest mac{};
    // BCryptFinishHash wants a buffer exactly as long as the digest, which for SHA-1 is 20 bytes.
    const NTSTATUS status = ::BCryptFinishHash(hash.get(), mac.data(), mac.size(), 0);
    if (!BCRYPT_SUCCESS(status)) Fail("BCryptFinishHash", status);
    return mac;
}

}  // namespace oss

#include "uploader/oss/base64.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <stdexcept>

namespace oss {

std::string Base64Encode(std::string_view bytes) {
    if (bytes.empty()) return {};  // the system refuses to encode nothing
    if (bytes.size() > MAXDWORD / 4 * 3) throw std::runtime_error("base64: input too large");
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    const auto length = static_cast<DWORD>(bytes.size());
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;  // first asked for, then the characters written
    if (!::CryptBinaryToStringA(data, length, kFlags, nullptr, &size)) {
        throw std::runtime_error("base64 encoding failed");
    }
    std::string text(size, '\0');
    if (!::CryptBinaryToStringA(data, length, kFlags, text.data(), &size)) {
        throw std::runtime_error("base64 encoding failed");
    }
    text.resize(size);
    return text;
}

}  // namespace oss

/*
 * Builds the OSS version-1 header signature in steps. The resource and the canonical x-oss-*
 * header block are joined with method, Content-MD5, Content-Type and Date into the string to sign.
 * That string is HMAC-SHA1 signed with the secret, base64 encoded and prefixed with the key id.
 * The functions keep no state; a caller builds the string to sign first and passes that same
 * string to AuthorizationHeader.
 */
#include "uploader/oss/signature.h"

#include <algorithm>
#include <map>

#include "uploader/oss/base64.h"
#include "uploader/oss/hmac_sha1.h"

namespace oss {

namespace {

// Lower-cases only ASCII A to Z, whatever the locale, so header names compare alike everywhere.
std::string ToLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// An empty or all-blank text gives an empty view.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string CanonicalResource(std::string_view bucket, std::string_view key) {
    std::string out;
    out.reserve(bucket.size() + key.size() + 2);
    out += '/';
    out += bucket;
    out += '/';
    out += key;
    return out;
}

std::string CanonicalOssHeaders(const std::vector<Header>& headers) {
    std::map<std::string, std::string> sorted;
    for (const auto& [name, value] : headers) {
        std::string lower = ToLower(Trim(name));
        // Names are trimmed and lower-cased before the prefix test, so " X-OSS-Meta-A " qualifies.
        // With a repeated name the last value wins, and std::map orders the names bytewise.
        if (lower.rfind("x-oss-", 0) == 0) sorted[std::move(lower)] = std::string(Trim(value));
    }
    std::string out;
    for (const auto& [name, value] : sorted) {
        out += name;
        out += ':';
        out += value;
        out += '\n';
    }
    return out;
}

std::string StringToSign(std::string_view method, std::string_view contentMd5,
                         std::string_view contentType, std::string_view date,
                         const std::vector<Header>& headers, std::string_view resource) {
    std::string out;
    out += method;
    out += '\n';
    out += contentMd5;
    out += '\n';
    out += contentType;
    out += '\n';
    out += date;
    out += '\n';
    // Each header line ends in its own newline, so none is added before the resource. With no
    // x-oss-* headers, the resource follows the Date line directly.
    out += CanonicalOssHeaders(headers);
    out += resource;
    return out;
}

std::string Signature(std::string_view accessKeySecret, std::string_view stringToSign) {
    const Sha1Digest mac = HmacSha1(accessKeySecret, stringToSign);
    // SHA-1's 20-byte digest becomes 28 base64 characters.
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string AuthorizationHeader(std::string_view accessKeyId, std::string_view accessKeySecret,
                                std::string_view stringToSign) {
    std::string out = "OSS ";
    out += accessKeyId;
    out += ':';
    out += Signature(accessKeySecret, stringToSign);
    return out;
}

}  // namespace oss

// Request signing of the OSS header-signature scheme (signature version 1):
// Authorization: OSS <AccessKeyId>:base64(HMAC-SHA1(AccessKeySecret, string to sign)).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oss {

// One request header as sent; only the x-oss-* ones take part in the signature.
using Header = std::pair<std::string, std::string>;

// "/<bucket>/<key>", the key raw (not percent-encoded).
std::string CanonicalResource(std::string_view bucket, std::string_view key);

// The x-oss-* headers, names lower-cased and sorted, one "name:value\n" each.
std::string CanonicalOssHeaders(const std::vector<Header>& headers);

// method, Content-MD5 (empty when not sent), Content-Type, Date, then the canonical
// x-oss-* headers and the resource, joined by "\n".
std::string StringToSign(std::string_view method, std::string_view contentMd5,
                         std::string_view contentType, std::string_view date,
                         const std::vector<Header>& headers, std::string_view resource);

// base64(HMAC-SHA1(secret, stringToSign)).
std::string Signature(std::string_view accessKeySecret, std::string_view stringToSign);

// "OSS <AccessKeyId>:<signature>".
std::string AuthorizationHeader(std::string_view accessKeyId, std::string_view accessKeySecret,
                                std::string_view stringToSign);

}  // namespace oss

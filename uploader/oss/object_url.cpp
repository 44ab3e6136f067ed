/*
 * Builds an object's URL from endpoint, bucket and key. A host name takes the bucket as a
 * subdomain, while an IP address takes it as the first path segment. Each key segment is escaped
 * on its own, so a '/' in the key stays a path separator.
 */
#include "uploader/oss/object_url.h"

#include <charconv>

namespace oss {

namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Escapes every byte but ALPHA / DIGIT / "-" / "." / "_" / "~", as %XX in upper case.
std::string EscapeSegment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte)) {
            out += c;
        } else {
            out += '%';
            // A space (0x20) becomes "%20", and each byte of a multibyte UTF-8 character is
            // escaped separately.
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// prefix must already be lower case; only ASCII letters in text are folded.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool IsIpv4(std::string_view host) {
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (part.empty() || part.size() > 3) return false;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size() || value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace

std::string PercentEncodeKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    while (true) {
        const auto slash = key.find('/');
        // An empty key gives an empty string, and "a//b" keeps its empty segment.
        out += EscapeSegment(key.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out += '/';
        key.remove_prefix(slash + 1);
    }
    return out;
}

bool IsIpAddress(std::string_view host) {
    // Any bracketed host counts as an IPv6 literal; its contents are not checked.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
    return IsIpv4(host);
}

std::string ObjectUrl(std::string_view endpoint, std::string_view bucket, std::string_view key,
                      std::string_view defaultScheme) {
    std::string scheme(defaultScheme);
    // The scheme is matched without regard to case and written back in lower case; without one,
    // defaultScheme is used as given.
    for (std::string_view candidate : {"http://", "https://"}) {
        if (StartsWithNoCase(endpoint, candidate)) {
            scheme = candidate.substr(0, candidate.size() - 3);
            endpoint.remove_prefix(candidate.size());
            break;
        }
    }
    // Anything after the authority (a trailing '/') has no meaning for an endpoint.
    endpoint = endpoint.substr(0, endpoint.find('/'));

    std::string_view host = endpoint;
    std::string_view port;
    const auto close = endpoint.rfind(']');
    const auto colon = endpoint.rfind(':');
    // The last ':' marks a port only when it follows any ']', so "[::1]" keeps its colons while
    // "[::1]:8080" splits off ":8080".
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        host = endpoint.substr(0, colon);
        port = endpoint.substr(colon);  // with its ':'
    }

    std::string url = scheme;
    url += "://";
    if (IsIpAddress(host)) {
        url += host;
        url += port;
        url += '/';
        url += EscapeSegment(bucket);
    } else {
        url += bucket;
        url += '.';
        url += host;
        url += port;
    }
    url += '/';
    url += PercentEncodeKey(key);
    return url;
}

}  // namespace oss

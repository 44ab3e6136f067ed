// Where an object lives: the URL of bucket/key at an endpoint.
//
// A host name endpoint gives the virtual-hosted form http://<bucket>.<host>/<key>;
// an IP address (IPv4, or IPv6 in brackets), with or without a port, gives the path
// form http://<ip>[:port]/<bucket>/<key>, since a bucket cannot be put in front of
// an address. A leading "http://" or "https://" on the endpoint chooses the scheme.
#pragma once

#include <string>
#include <string_view>

namespace oss {

// Percent-encodes every byte of the key but the unreserved ones and '/'.
std::string PercentEncodeKey(std::string_view key);

// True for a dotted-quad IPv4 address or a bracketed IPv6 address.
bool IsIpAddress(std::string_view host);

std::string ObjectUrl(std::string_view endpoint, std::string_view bucket, std::string_view key,
                      std::string_view defaultScheme = "http");

}  // namespace oss

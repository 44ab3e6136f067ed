// New UUIDs for dumps: random version-4 UUIDs from the system's random source.
#pragma once

#include <string>

namespace cindral {

// 36 characters, upper-case hexadecimal in groups 8-4-4-4-12.
// Throws (boost::uuids::entropy_error, a std::runtime_error) when the system's
// random source fails; no weaker source is used in its place.
std::string NewUuidText();

}  // namespace cindral

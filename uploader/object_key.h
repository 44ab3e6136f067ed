// Object keys under which dumps are stored in the bucket.
#pragma once

#include <string>

namespace cindral {

// Prefix used when the command line gives no override.
inline constexpr const char* kDefaultKeyPrefix = "admin.Ostrel/";

// Builds "<prefix>[<version>/]<stem>-<version>-<uuid>.dmp", where the stem is the
// file name without its last four characters (its ".dmp"; shorter names are kept
// whole). A non-empty override replaces the default prefix verbatim: no "/" is
// added after it, so "crashes" yields keys beginning "crashes2.3.1/".
std::string MakeObjectKey(const std::string& fileName, const std::string& versionNumber,
                          const std::string& uuid, const std::string& prefixOverride);

}  // namespace cindral

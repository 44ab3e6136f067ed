// The namespace directory and the encoding of object names into file names.
#pragma once

#include <string>
#include <string_view>

namespace platform::posix {

// The namespace directory, created 0700 if missing. Empty (with the last error
// set) when it cannot be made or is not private to this user.
std::string NamespaceDirectory();

// A file name for `name` that stays inside the directory whatever bytes the name
// holds: letters, digits, '_' and '-' stand for themselves, every other byte is
// escaped; long names are replaced by a hash (the full name is kept in the
// object's header and checked on open).
std::string EncodeObjectName(std::string_view name);

}  // namespace platform::posix

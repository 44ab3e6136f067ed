// Where named objects live. On POSIX all named objects of one user share one
// namespace: a directory that only that user can enter (0700), by default under
// /dev/shm. The environment variable PLATFORM_OBJECT_DIR moves it, so that tests
// and demonstrations run isolated from each other. Names beginning with "Global\"
// need no privilege here and live in the same namespace.
//
// On Windows the system's namespace holds the objects, "Global\" and "Local\" as
// it treats them, and PLATFORM_OBJECT_DIR is a prefix put after those and before
// the rest of every name (unset: names as given).
#pragma once

#include <string>

namespace platform {

inline constexpr const char* kObjectDirEnv = "PLATFORM_OBJECT_DIR";

// The namespace directory in force for the calling process; on Windows the name
// prefix in force (backslashes made '_'), empty when there is none.
std::string ObjectNamespaceDirectory();

}  // namespace platform

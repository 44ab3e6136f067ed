// Where named objects live. All named objects of one user share one namespace: a
// directory that only that user can enter (0700), by default under /dev/shm. The
// environment variable PLATFORM_OBJECT_DIR moves it, so that tests and
// demonstrations run isolated from each other. Names beginning with "Global\"
// need no privilege here and live in the same namespace.
#pragma once

#include <string>

namespace platform {

inline constexpr const char* kObjectDirEnv = "PLATFORM_OBJECT_DIR";

// The namespace directory in force for the calling process.
std::string ObjectNamespaceDirectory();

}  // namespace platform

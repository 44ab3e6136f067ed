// The running program's own file.
#pragma once

#include <string>

namespace platform {

// Full path of the running program's executable, with '/' as the separator.
std::string GetModuleFileName();

}  // namespace platform

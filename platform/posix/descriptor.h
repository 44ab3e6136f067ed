// A NativeFile's descriptor, as the POSIX calls take it.
#pragma once

#include "platform/native_file.h"

namespace platform::posix {

inline int Fd(const NativeFile& file) {
    return static_cast<int>(file.get());
}

}  // namespace platform::posix

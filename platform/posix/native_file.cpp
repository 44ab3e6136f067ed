#include "platform/native_file.h"

#include <unistd.h>

namespace platform {

// An already-closed file reports success; the descriptor is reset before closing.
bool NativeFile::Close() {
    return native_ == -1 || ::close(static_cast<int>(std::exchange(native_, -1))) == 0;
}

}  // namespace platform

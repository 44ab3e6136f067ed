#include "platform/module_binding.h"

namespace platform {

// The dynamic loader has bound and initialised the shared library before any
// of its functions can be called.
void BindModule() {}

}  // namespace platform

/*
 * Hints to the processor that the thread is spinning; elsewhere it does nothing.
 */
#include "platform/processor.h"

namespace platform {

void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace platform

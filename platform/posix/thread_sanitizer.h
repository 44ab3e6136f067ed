// What ThreadSanitizer cannot see by itself, told to it by hand in builds with
// it (the tsan preset), and nothing at all in others: orderings made by the
// kernel (a file linked under its name by one thread and opened by another)
// and waits it does not intercept (pthread_mutex_clocklock).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define PLATFORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_TSAN 1
#endif
#endif

#ifdef PLATFORM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::posix {

// What this thread wrote before is seen by a thread that calls
// TsanAcquire(address) after a step the kernel orders after this one.
inline void TsanRelease([[maybe_unused]] void* address) {
#ifdef PLATFORM_TSAN
    __tsan_release(address);
#endif
}

inline void TsanAcquire([[maybe_unused]] void* address) {
#ifdef PLATFORM_TSAN
    __tsan_acquire(address);
#endif
}

}  // namespace platform::posix

// Lets the compiler check the arguments of a printf-style function against its
// format. The formatter behind std::vsnprintf is a C99 one on every system we
// build for (on Windows MinGW-w64's own, not the older one of the system's C
// library, so "%zu" and "%lld" mean what they mean elsewhere); the check must
// name that dialect, which GCC calls gnu_printf there and Clang knows only as
// printf.
#pragma once

#if defined(__MINGW32__)
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#endif

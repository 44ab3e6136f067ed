// How a module marks the functions it hands to other programs. On POSIX they
// are the default-visible symbols of a shared library built with hidden
// visibility; on Windows they go into the module's export table, and a program
// can have one as well as a DLL (brannock.exe exports the processCom interface).
//
// Callers see the same marking: a declaration marked for export that the caller
// does not define is an ordinary external function to it, and the import
// library routes the call (functions need no import marking; nothing exported
// is data).
#pragma once

#if defined(_WIN32)
#define PLATFORM_EXPORT __declspec(dllexport)
#else
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif

#include "tests/support/system_traits.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace testsupport {
namespace {

// Wine's ntdll names itself by an export of its own.
bool UnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

bool AppendsLandWholeAcrossProcesses() {
    return !UnderWine();
}

bool ObjectCallsShareOneServer() {
    return UnderWine();
}

}  // namespace testsupport

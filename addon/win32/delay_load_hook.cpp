// Binds Tamsel's Node-API imports to the executable that hosts it, whatever its
// file name. The import library names the functions' module "node.exe"; a host
// may be called otherwise (the desktop client is an executable of its own that
// embeds Node), so before the delay-load helper loads "node.exe", this hook hands
// it the running executable instead. The same as Node's own addon tooling does.
#include <windows.h>
// After windows.h, whose types it uses.
#include <delayimp.h>

namespace {

FARPROC WINAPI BindToHost(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || ::lstrcmpiA(info->szDll, "node.exe") != 0) {
        return nullptr;  // the helper goes on as it would
    }
    return reinterpret_cast<FARPROC>(::GetModuleHandleW(nullptr));
}

}  // namespace

// The helper asks this hook first; defining it here takes the place of the
// library's empty one (C linkage, as delayimp.h declares it).
PfnDliHook __pfnDliNotifyHook2 = BindToHost;

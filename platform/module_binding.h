// Readiness of this module's code in a process that another program started.
//
// A program can export functions as a library does: brannock.exe exports the
// processCom interface, and the suite's programs link against its import
// library. In such a program's process brannock.exe is then mapped as a module,
// but the system does not start it there: its runtime is not initialised, its
// static objects are not constructed, and Wine does not even bind its imports.
// BindModule makes up for that, once per process: it binds what the loader left
// unbound of the module's imports, applies the runtime's own relocations and
// constructs the module's static objects.
//
// Every exported function through which a caller can first enter the module
// calls it before anything else; up to that call nothing imported may be used.
// Safe from any thread, any number of times; once done it costs one atomic load.
// It does nothing in the process the program itself runs as, nor on POSIX,
// where the dynamic loader binds and initialises a shared library.
#pragma once

namespace platform {

void BindModule();

}  // namespace platform

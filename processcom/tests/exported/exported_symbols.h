// The names a module exports, as the system's own tools list them: on POSIX the
// dynamic symbol table of libprocesscom.so, on Windows the export table of
// brannock.exe. One source file per system provides them.
#pragma once

#include <string>
#include <vector>

namespace exported {

struct Symbol {
    char type;         // 'T' code, 'W' weak code, anything else is not code
    std::string name;  // demangled, with its parameter list
};

// What is read (the library, or the dump of the program's export table), for messages.
std::string ExportingModule();

// Every name the module exports (defined in it), one entry each.
std::vector<Symbol> ExportedSymbols();

}  // namespace exported

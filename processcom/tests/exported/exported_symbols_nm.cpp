// The dynamic symbols libprocesscom.so defines, as `nm -D --defined-only -C`
// lists them.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exported_symbols.h"

namespace exported {

// PROCESSCOM_SO_PATH is supplied at build time.
std::string ExportingModule() {
    return PROCESSCOM_SO_PATH;
}

std::vector<Symbol> ExportedSymbols() {
    std::string nm = NM_PATH;
    // An empty NM_PATH falls back to whatever "nm" the PATH resolves.
    if (nm.empty()) nm = "nm";
    // The path is single-quoted for the shell. Because of 2>&1, any error text from nm is parsed
    // along with the symbol lines.
    std::string command = nm + " -D --defined-only -C '" + ExportingModule() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<Symbol> symbols;
    if (!pipe) return symbols;
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) output.append(buf, n);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // "<address> <type> <name>"
        auto first = line.find(' ');
        // Lines with no space or too short for a type and a name are skipped. For example,
        // "0000000000001234 T foo()" gives first = 16, type 'T' at 17, and the name from 19 on.
        if (first == std::string::npos || first + 3 > line.size()) continue;
        symbols.push_back({line[first + 1], line.substr(first + 3)});
    }
    return symbols;
}

}  // namespace exported

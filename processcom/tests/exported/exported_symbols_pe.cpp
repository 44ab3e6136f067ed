// The export table of brannock.exe, as `objdump -h -p` printed it when the
// program was built (the tool runs on the build machine, this test under Wine).
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "exported_symbols.h"

namespace exported {
namespace {

// Any name that does not demangle, such as a plain C name, is returned unchanged.
std::string Demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

}  // namespace

std::string ExportingModule() {
    return BRANNOCK_EXPORTS_DUMP;
}

std::vector<Symbol> ExportedSymbols() {
    std::ifstream dump(ExportingModule());
    // Matches a section line of the header listing: index, name, then size and VMA, captured in
    // that order.
    const std::regex sectionLine(R"(^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s)");
    const std::regex imageBaseLine(R"(^ImageBase\s+([0-9a-f]+))");
    const std::regex addressLine(
        R"(^\s*\[\s*(\d+)\]\s+\+base\[\s*\d+\]\s+([0-9a-f]+)\s+Export RVA)");
    // Matches one entry of the name pointer table: its export address index, then the name.
    const std::regex nameLine(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s*$)");

    std::vector<std::pair<uint64_t, uint64_t>> code;  // [start, end) of code sections
    uint64_t imageBase = 0;
    std::map<unsigned long, uint64_t> addresses;  // export address index -> RVA
    std::vector<std::pair<unsigned long, std::string>> names;
    std::pair<uint64_t, uint64_t> section{};
    bool inSection = false;
    bool inNames = false;
    std::string line;
    std::smatch m;
    while (std::getline(dump, line)) {
        // inSection means the previous line was a section line. The line after it holds that
        // section's flags, and "CODE" there marks it as code.
        if (inSection) {
            // The section's flags follow on the line after it.
            if (line.find("CODE") != std::string::npos) code.push_back(section);
            inSection = false;
        } else if (std::regex_search(line, m, sectionLine)) {
            const uint64_t size = std::stoull(m[1], nullptr, 16);
            const uint64_t start = std::stoull(m[2], nullptr, 16);
            // The section is kept as [VMA, VMA + size). VMAs are absolute, which is why export
            // RVAs get imageBase added before they are compared.
            section = {start, start + size};
            inSection = true;
        } else if (std::regex_search(line, m, imageBaseLine)) {
            imageBase = std::stoull(m[1], nullptr, 16);
        } else if (std::regex_search(line, m, addressLine)) {
            // An export address table entry maps its index to an RVA; a later entry with the same
            // index replaces the earlier one.
            addresses[std::stoul(m[1])] = std::stoull(m[2], nullptr, 16);
        } else if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            // From here on, name lines are collected until a non-empty line no longer matches
            // nameLine. Empty lines inside the table do not end it.
            inNames = true;
        } else if (inNames && std::regex_search(line, m, nameLine)) {
            names.emplace_back(std::stoul(m[1]), m[2]);
        } else if (inNames && !line.empty()) {
            inNames = false;
        }
    }

    std::vector<Symbol> symbols;
    for (const auto& [index, name] : names) {
        // '?' when no address is known for the index, 'D' when the address lies outside every code
        // section, and 'T' when it lies inside one. For example, imageBase 0x140000000 plus RVA
        // 0x1000 gives 0x140001000, which falls in a code section [0x140001000, 0x140050000) and
        // so gets 'T'.
        char type = '?';
        if (auto found = addresses.find(index); found != addresses.end()) {
            const uint64_t address = imageBase + found->second;
            type = 'D';
            for (const auto& [start, end] : code) {
                if (address >= start && address < end) type = 'T';
            }
        }
        symbols.push_back({type, Demangle(name)});
    }
    return symbols;
}

}  // namespace exported

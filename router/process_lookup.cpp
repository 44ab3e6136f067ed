#include "router/process_lookup.h"

#include <algorithm>

#include "platform/process.h"

namespace {

// Names are compared as they would sit in buffers of this many characters with
// their terminator: a longer name cannot be held whole and is passed over.
constexpr std::size_t kNameBufferLength = 100;

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool fitsBuffer(const std::string& name) {
    return name.size() < kNameBufferLength;
}

bool sameName(const std::string& a, const std::string& b) {
    return std::ranges::equal(a, b, {}, lowerAscii, lowerAscii);
}

}  // namespace

std::int64_t getParentProcessId(std::uint32_t pid) {
    std::uint32_t parent = 0;
    if (!platform::GetParentProcessId(pid, &parent)) return -1;
    return parent;
}

std::uint32_t findProcessIdByName(const std::string& name) {
    // An empty name is no program's: the system lists a process that is still
    // starting (or already ending) with one.
    if (name.empty() || !fitsBuffer(name)) return 0;
    for (const platform::ProcessEntry& entry : platform::CreateProcessSnapshot()) {
        // A name that may have been cut is no match: "DomoraLogin.exe.old" cut to
        // 15 characters must not pass for "DomoraLogin.exe".
        if (entry.exeFileMayBeCut) continue;
        if (fitsBuffer(entry.exeFile) && sameName(entry.exeFile, name)) return entry.processId;
    }
    return 0;
}

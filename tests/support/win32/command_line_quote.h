// One argument of a Windows command line, quoted so that the child's runtime
// splits the line back into the same arguments: quoted when it holds a blank or a
// quote (or is empty), backslashes doubled only before a quote.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

inline std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

}  // namespace testsupport

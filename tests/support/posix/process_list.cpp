/*
 * Lists process ids from the entries of /proc, in readdir order, keeping only names that parse
 * wholly as a positive decimal number.
 */
#include "tests/support/process_list.h"

#include <dirent.h>

#include <cstdlib>

namespace testsupport {

std::vector<uint32_t> SystemProcessOrder() {
    std::vector<uint32_t> ids;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            unsigned long id = std::strtoul(entry->d_name, &end, 10);
            // A name such as "self" fails because end stays at its start, and "12x" fails because
            // end stops before the terminator.
            if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(uint32_t(id));
        }
        closedir(dir);
    }
    return ids;
}

}  // namespace testsupport

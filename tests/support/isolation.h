// The namespace and the temporary directory of one test process, made before main
// (isolated_namespace.cpp) and removed at exit. How is the system's part, in
// posix/ and win32/.
#pragma once

#include <string>

namespace testsupport {

struct Isolation {
    Isolation();
    ~Isolation();
    Isolation(const Isolation&) = delete;
    Isolation& operator=(const Isolation&) = delete;

    std::string ns;
    std::string tmp;
};

}  // namespace testsupport

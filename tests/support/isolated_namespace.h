// Gives the test process (and the helper processes it starts, which inherit the
// environment) an object namespace of its own, so that tests can run in
// parallel without seeing each other's named objects. Linking test_support is
// enough: the namespace is set up before main and removed at exit.
//
// On POSIX the namespace is a directory; on Windows, where every process of the
// Wine prefix shares one namespace, it is a prefix the platform puts before every
// object name (see platform/object_namespace.h).
#pragma once

#include <string>

namespace testsupport {

// The namespace of this test process: the value of PLATFORM_OBJECT_DIR.
const std::string& IsolatedNamespace();

// A fresh empty directory for files of this test process, removed at exit.
const std::string& TempDirectory();

}  // namespace testsupport

// Gives the test process (and the helper processes it starts, which inherit the
// environment) an object namespace of its own, so that tests can run in
// parallel without seeing each other's named objects. Linking test_support is
// enough: the namespace is set up before main and removed at exit.
#pragma once

#include <string>

namespace testsupport {

// The namespace directory of this test process.
const std::string& IsolatedNamespace();

// A fresh empty directory for files of this test process, removed at exit.
const std::string& TempDirectory();

}  // namespace testsupport

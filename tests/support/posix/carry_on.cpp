/*
 * Flushes stdout, then forks; the parent exits with 0 and the child returns.
 */
#include "tests/support/carry_on.h"

#include <unistd.h>

#include <iostream>

namespace testsupport {

void CarryOnInAChild() {
    std::cout.flush();
    if (fork() != 0) _exit(0);
}

bool CarriesOn(int, char**) {
    return false;
}

}  // namespace testsupport

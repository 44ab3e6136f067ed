// A process that only exists: it prints its id and lives until its input ends,
// or, with --quiet-until-killed, prints nothing and lives until it is killed.
// Tests copy it under the image names they look for.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--quiet-until-killed") == 0) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::printf("%u\n", static_cast<unsigned>(platform::GetCurrentProcessId()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

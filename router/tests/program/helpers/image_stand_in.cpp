// A process that only exists: it prints its id and lives until its input ends,
// or, with --quiet-until-killed, prints nothing and lives until it is killed.
// Tests copy it under the image names they look for.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--quiet-until-killed") == 0) {
        for (;;) pause();
    }
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

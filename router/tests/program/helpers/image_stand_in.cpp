// A process that only exists: it prints its id and lives until its input ends.
// Tests copy it under the image names they look for.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

// A process whose program file others cannot see through /proc, as they cannot
// see that of a process of another user: it makes itself non-dumpable before it
// prints its id, then lives until its input ends. With "--as <name>" it first
// starts its own program file again, in the same process, with <name> as the
// program name of its command line. Tests copy it under the image names they
// look for.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--as") == 0) {
        // argv[0] is the path the test started us under: the system takes the
        // command name from the file, not from the name given.
        char* again[] = {argv[2], nullptr};
        execv(argv[0], again);
        return 127;
    }
    if (prctl(PR_SET_DUMPABLE, 0) != 0) return 1;
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

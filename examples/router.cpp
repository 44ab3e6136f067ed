// A router: the participants register with it, list one another through it and
// route messages through it. Messages addressed to the router itself
// (RouteDataToCECPClient) reach its receive callback. It serves until its
// standard input ends (Ctrl-D). Its log lines go to example_router.log in the
// working directory.
#include <processcom/processCom.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main() {
    processCom::MultiProcessComunicateWrapServer router;
    const bool started = router.StartServer([](char* header, char* data, int len) {
        // The header begins with the sender's id (at most 32 bytes); data is valid
        // only during the call.
        std::printf("router got from %.*s: %.*s\n", static_cast<int>(strnlen(header, 32)), header,
                    len, data);
        std::fflush(stdout);
        return 0;
    });
    if (!started) {
        std::fprintf(stderr, "example_router: another router serves already\n");
        return 1;
    }
    std::printf("router ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}

// Looks processes up by the image name of their program, as the router does,
// from a process without privilege over the others: it first enters a user
// namespace of its own, in which it holds no capability over any process outside,
// so the program file of a non-dumpable process stays hidden from it even where
// the tests run as root. One line each on stdout:
//
//   READY                  it looks up as an unprivileged process
//   NO-NAMESPACE <errno>   there are no user namespaces on this system
//
// Commands on stdin, one answer line each:
//   find <name>    the id that findProcessIdByName gives
//   exe <pid>      "readable" or "unreadable": whether it can see the program
//                  file of that process
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "router/process_lookup.h"

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    if (unshare(CLONE_NEWUSER) != 0) {
        Say("NO-NAMESPACE " + std::to_string(errno));
        return 0;
    }
    Say("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("find ", 0) == 0) {
            Say(std::to_string(findProcessIdByName(line.substr(5))));
        } else if (line.rfind("exe ", 0) == 0) {
            char target[4096];
            std::string link = "/proc/" + line.substr(4) + "/exe";
            Say(readlink(link.c_str(), target, sizeof target) > 0 ? "readable" : "unreadable");
        } else {
            Say("UNKNOWN " + line);
        }
    }
    return 0;
}

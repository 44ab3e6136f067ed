/*
 * Reads the calling process's figures from getrusage, getppid and Linux's /proc files.
 */
#include "tests/support/own_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace testsupport {

std::chrono::milliseconds OwnProcessorTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Microseconds are truncated to whole milliseconds.
    auto ms = [](const timeval& t) { return t.tv_sec * 1000LL + t.tv_usec / 1000; };
    return std::chrono::milliseconds(ms(usage.ru_utime) + ms(usage.ru_stime));
}

int64_t OwnResidentKilobytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    // The second field of statm counts resident pages: 300 pages of 4096 bytes give 300 * 4 = 1200
    // KiB; an unreadable file gives 0.
    return static_cast<int64_t>(resident) * (sysconf(_SC_PAGESIZE) / 1024);
}

uint32_t OwnParentProcessId() {
    return static_cast<uint32_t>(getppid());
}

int OwnThreadCount() {
    int n = 0;
    // Each entry of /proc/self/task is one thread.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

}  // namespace testsupport

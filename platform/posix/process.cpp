#include "platform/process.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/process_object.h"

namespace platform {
namespace {

bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// The file name of the process's executable; its command name when the
// executable cannot be read (another user's process, a kernel thread).
std::string ImageName(const std::string& pid) {
    std::string base = "/proc/" + pid;
    std::string target(4096, '\0');
    ssize_t n = readlink((base + "/exe").c_str(), target.data(), target.size());
    if (n > 0) {
        target.resize(static_cast<size_t>(n));
        static constexpr std::string_view kDeleted = " (deleted)";
        if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
            target.resize(target.size() - kDeleted.size());
        }
        return target.substr(target.rfind('/') + 1);
    }
    std::string comm;
    if (!ReadFile(base + "/comm", &comm)) return {};
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

uint32_t GetCurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

bool GetParentProcessId(uint32_t pid, uint32_t* parentPid) {
    std::string stat;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", &stat)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long parent = -1;
    if (!(fields >> state >> parent) || parent < 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *parentPid = static_cast<uint32_t>(parent);
    return true;
}

uint32_t FindProcessIdByImageName(std::string_view imageName) {
    std::vector<uint32_t> pids;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            unsigned long value = std::strtoul(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && value > 0 && value <= UINT32_MAX) {
                pids.push_back(static_cast<uint32_t>(value));
            }
        }
        closedir(dir);
    }
    std::sort(pids.begin(), pids.end());
    for (uint32_t pid : pids) {
        // A process that ended during the scan has no name and matches nothing.
        std::string name = ImageName(std::to_string(pid));
        if (!name.empty() && EqualsIgnoringAsciiCase(name, imageName)) return pid;
    }
    return 0;
}

Handle OpenProcess(uint32_t pid) {
    if (pid == 0) {
        SetLastError(kErrorInvalidParameter);
        return kNullHandle;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        SetLastError(errno == ESRCH ? kErrorInvalidParameter : kErrorAccessDenied);
        return kNullHandle;
    }
    return posix::InsertHandle(std::make_shared<posix::ProcessObject>(fd));
}

void ExitProcess(uint32_t exitCode) {
    _exit(static_cast<int>(exitCode));
}

}  // namespace platform

#include "platform/process.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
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

// The kernel keeps a process's command name in 16 bytes with the terminator.
constexpr size_t kCommandNameLimit = 15;

// The first word of the process's command line: the program name it was started
// under, as its starter gave it.
std::string StartedAs(const std::string& pid) {
    std::string line;
    if (!ReadFile("/proc/" + pid + "/cmdline", &line)) return {};
    return line.substr(0, line.find('\0'));
}

// The file name of the process's executable. When the executable cannot be read
// (another user's process, a kernel thread), its command name, which the kernel
// cuts to 15 characters: one of that length is known whole only where the
// program name in the command line confirms it (or shows the longer name it is
// the start of); otherwise it is marked as possibly cut.
void ReadImageName(const std::string& pid, ProcessEntry* entry) {
    std::string base = "/proc/" + pid;
    std::string target(4096, '\0');
    ssize_t n = readlink((base + "/exe").c_str(), target.data(), target.size());
    if (n > 0) {
        target.resize(static_cast<size_t>(n));
        static constexpr std::string_view kDeleted = " (deleted)";
        if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
            target.resize(target.size() - kDeleted.size());
        }
        entry->exeFile = target.substr(target.rfind('/') + 1);
        return;
    }
    std::string comm;
    if (!ReadFile(base + "/comm", &comm)) return;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    entry->exeFile = comm;
    if (comm.size() < kCommandNameLimit) return;
    std::string startedAs = StartedAs(pid);
    startedAs.erase(0, startedAs.rfind('/') + 1);
    if (startedAs.starts_with(comm)) {
        entry->exeFile = startedAs;
    } else {
        entry->exeFileMayBeCut = true;
    }
}

// The parent named by "/proc/<pid>/stat"; 0 when the parent lies outside our pid
// namespace.
bool ReadParent(const std::string& pid, uint32_t* parent) {
    std::string stat;
    if (!ReadFile("/proc/" + pid + "/stat", &stat)) return false;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long value = -1;
    if (!(fields >> state >> value) || value < 0 || value > UINT32_MAX) return false;
    *parent = static_cast<uint32_t>(value);
    return true;
}

// Our creator, noted before it can end and hand us to an adopter: when the
// program is loaded, and in a forked child at the fork. The forking thread notes
// its own id before the fork, as the forked child may otherwise find its creator
// already gone.
uint32_t parentAtStart = 0;
thread_local uint32_t forkingProcess = 0;

[[maybe_unused]] const bool kParentNoted = [] {
    parentAtStart = static_cast<uint32_t>(getppid());
    pthread_atfork([] { forkingProcess = static_cast<uint32_t>(getpid()); }, nullptr,
                   [] { parentAtStart = forkingProcess; });
    return true;
}();

}  // namespace

uint32_t GetCurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

bool GetParentProcessId(uint32_t pid, uint32_t* parentPid) {
    uint32_t parent = 0;
    if (pid == GetCurrentProcessId()) {
        parent = parentAtStart;
    } else if (!ReadParent(std::to_string(pid), &parent)) {
        parent = 0;
    }
    if (parent == 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *parentPid = parent;
    return true;
}

std::vector<ProcessEntry> CreateProcessSnapshot() {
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
    std::vector<ProcessEntry> snapshot;
    snapshot.reserve(pids.size());
    for (uint32_t pid : pids) {
        std::string id = std::to_string(pid);
        ProcessEntry entry;
        entry.processId = pid;
        // A process that ended during the scan has no name and is left out.
        ReadImageName(id, &entry);
        if (entry.exeFile.empty() || !ReadParent(id, &entry.parentProcessId)) continue;
        snapshot.push_back(std::move(entry));
    }
    return snapshot;
}

Handle OpenProcess(uint32_t pid) {
    if (pid == 0) {
        SetLastError(kErrorInvalidParameter);
        return kNullHandle;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        switch (errno) {
            case ESRCH:
                SetLastError(kErrorInvalidParameter);
                break;
            case EMFILE:
            case ENFILE:
            case ENOMEM:
                SetLastError(kErrorNotEnoughMemory);
                break;
            default:
                SetLastError(kErrorAccessDenied);
        }
        return kNullHandle;
    }
    return posix::InsertHandle(std::make_shared<posix::ProcessObject>(fd));
}

void ExitProcess(uint32_t exitCode) {
    _exit(static_cast<int>(exitCode));
}

}  // namespace platform

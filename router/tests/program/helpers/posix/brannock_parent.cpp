// The process that starts the router program, as the desktop client would, and
// reports what becomes of it. One line each on stdout:
//
//   STARTED <pid>      the router program runs (pid in the test's view)
//   DESKTOP <pid>      the desktop client's stand-in runs (with --desktop-client)
//   EXIT <code>        the router program ended (128 + signal when killed)
//   NO-NAMESPACE <errno>   --unknown-parent is not possible on this system
//
// Usage: brannock_parent <program> <working directory> [--env NAME=VALUE...]
//        [--unknown-parent [--desktop-client <stand-in program>]]
//
// --env puts NAME=VALUE into the router program's environment alone.
//
// --unknown-parent starts the program in a pid namespace of its own (with a user
// namespace, so no privilege is needed), where its parent lies outside: the
// system names no parent then, as for a process whose parent id cannot be read.
// The namespace gets its own /proc, so the program's process list holds only the
// processes of the namespace: with --desktop-client the given program (a stand-in
// for the desktop client, under its program file name) runs there first,
// otherwise there is none.
//
// After the program has ended, the parent stays until its input ends, so a test
// can still kill it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool WriteFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A user namespace in which we keep our ids, and a pid and mount namespace for
// the children started from now on.
int EnterNamespaces() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) return errno;
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        return errno ? errno : EPERM;
    }
    return 0;
}

// The namespace's first process: it mounts the namespace's own /proc and keeps
// the namespace alive until `keep` closes.
pid_t StartNamespaceInit(int* keepFd) {
    int ready[2];
    int keep[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(keep, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(keep[1]);
        bool mounted =
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        char answer = mounted ? '1' : '0';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        close(ready[1]);
        char byte;
        while (read(keep[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(keep[0]);
    char answer = '0';
    if (pid < 0 || read(ready[0], &answer, 1) != 1 || answer != '1') {
        close(ready[0]);
        return -1;
    }
    close(ready[0]);
    *keepFd = keep[1];
    return pid;
}

// Starts `program` with no input and `environment` added to ours. Its output goes
// where ours goes: the router program must write nothing there.
pid_t Start(const std::string& program, const std::string& directory, const char* name,
            const char* arg = nullptr, const std::vector<std::string>& environment = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
        for (const std::string& setting : environment) {
            size_t equals = setting.find('=');
            if (equals == std::string::npos ||
                setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1) != 0) {
                _exit(127);
            }
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        char* argv[] = {const_cast<char*>(name), const_cast<char*>(arg), nullptr};
        execv(program.c_str(), argv);
        _exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        Say("USAGE brannock_parent <program> <directory> [--env NAME=VALUE...] [--unknown-parent "
            "[--desktop-client <program>]]");
        return 2;
    }
    std::string program = argv[1];
    std::string directory = argv[2];
    bool unknownParent = false;
    std::string desktopClient;
    std::vector<std::string> environment;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--env" && i + 1 < argc) {
            environment.push_back(argv[++i]);
        } else if (arg == "--unknown-parent") {
            unknownParent = true;
        } else if (arg == "--desktop-client" && i + 1 < argc) {
            desktopClient = argv[++i];
        }
    }

    int keepNamespace = -1;
    if (unknownParent) {
        if (int error = EnterNamespaces(); error != 0) {
            Say("NO-NAMESPACE " + std::to_string(error));
            return 0;
        }
        if (StartNamespaceInit(&keepNamespace) < 0) {
            Say("NO-NAMESPACE " + std::to_string(errno));
            return 0;
        }
    }

    pid_t desktop = -1;
    if (!desktopClient.empty()) {
        desktop = Start(desktopClient, "", "desktop-client", "--quiet-until-killed");
        Say("DESKTOP " + std::to_string(desktop));
    }
    pid_t child = Start(program, directory, "brannock", nullptr, environment);
    Say("STARTED " + std::to_string(child));

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Say("EXIT " + std::to_string(code));

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    if (desktop > 0) {
        kill(desktop, SIGKILL);
        waitpid(desktop, nullptr, 0);
    }
    if (keepNamespace >= 0) close(keepNamespace);
    return 0;
}

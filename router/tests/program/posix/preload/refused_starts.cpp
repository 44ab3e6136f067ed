// Preloaded into the router program by its tests, to make the system refuse what
// a machine short of threads or descriptors would refuse:
//
//   REFUSED_STARTS_THREAD=<n>         the n-th start of a thread (counted from 1)
//                                     fails with EAGAIN
//   REFUSED_STARTS_PARENT_OPEN=<errno>  opening the parent process for a wait
//                                     (pidfd_open) fails with that error
//   REFUSED_STARTS_REPORT=<file>      one line appended for every thread start,
//                                     "thread <n>", or "refused thread <n>", so
//                                     that the test knows what has happened
//
// Nothing else changes: every other call goes to the system as it would.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long Setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::strtol(value, nullptr, 10) : 0;
}

void Report(const char* what, long n) {
    const char* path = std::getenv("REFUSED_STARTS_REPORT");
    if (!path) return;
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s %ld\n", what, n);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, line, static_cast<size_t>(length)) != length) {
        // The test then waits in vain and says so.
    }
    close(fd);
}

std::atomic<long> threadStarts{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const long n = ++threadStarts;
    if (n == Setting("REFUSED_STARTS_THREAD")) {
        Report("refused thread", n);
        return EAGAIN;
    }
    Report("thread", n);
    return real(thread, attr, start, arg);
}

// The platform opens processes with the raw system call. Every call goes on with
// six arguments, the most a system call takes here.
extern "C" long syscall(long number, ...) {
    using Call = long (*)(long, ...);
    static const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "syscall"));
    va_list list;
    va_start(list, number);
    long a[6];
    for (long& value : a) value = va_arg(list, long);
    va_end(list);
    if (number == SYS_pidfd_open && a[0] == static_cast<long>(getppid())) {
        if (long error = Setting("REFUSED_STARTS_PARENT_OPEN"); error != 0) {
            errno = static_cast<int>(error);
            return -1;
        }
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/*
 * Runs a test child on Windows. Its stdin is fed through an anonymous pipe, its stdout is read
 * through an overlapped named pipe, and its stderr is shared with this process. The constructor
 * builds the pipes under a process-wide lock, starts the child and keeps only this process's ends.
 * ReadMore appends raw bytes to pending_ with a time-out and keeps one read outstanding between
 * calls; WriteLine and CloseStdin drive the input. Wait caches the exit code in status_ and closes
 * the process handle, after which Kill and ProcessorTime do nothing.
 */
#include "tests/support/child_process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tests/support/win32/command_line_quote.h"
#include "tests/support/win32/start_process.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline 2.5 s ahead gives 2500. A past deadline gives 0, and the cap below INFINITE keeps a
// long time-out from becoming an endless wait.
DWORD RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0
                            : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

// Inheritable handles go to every child created while they are open; children
// started at the same time by several threads would keep each other's pipes
// open. One child is started at a time.
std::mutex& StartLock() {
    static std::mutex lock;
    return lock;
}

// Both nullptr and INVALID_HANDLE_VALUE count as closed, and the handle is reset afterwards, so a
// second call, such as the destructor's after CloseStdin, closes nothing twice.
void CloseIfOpen(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
}

}  // namespace

// Holds the Windows handles behind a ChildProcess. A handle set to nullptr is one already closed,
// and the methods test for that to tell that a pipe or the process is gone.
struct ChildProcess::System {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE stdinWrite = nullptr;
    // Our end of the child's stdout: a named pipe, the only kind that reads with a
    // time-out. A read stays outstanding across ReadLine calls until data comes.
    HANDLE stdoutRead = nullptr;
    // Manual-reset event that is signalled when the outstanding read completes.
    HANDLE readDone = nullptr;
    // While reading is true, overlapped and buffer belong to the read in flight and must not be
    // reused.
    OVERLAPPED overlapped{};
    bool reading = false;
    char buffer[4096];
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workingDirectory)
    : system_(std::make_unique<System>()) {
    std::string path = program;
    // CreateProcessA receives this path as the program itself, so every forward slash becomes a
    // backslash; its quoted copy also leads the command line as argument 0.
    std::replace(path.begin(), path.end(), '/', '\\');
    std::string commandLine = testsupport::QuoteArgument(path);
    for (const std::string& arg : args) commandLine += " " + testsupport::QuoteArgument(arg);

    // The process id plus a per-process counter keeps each pipe name new, which
    // FILE_FLAG_FIRST_PIPE_INSTANCE requires for the create to succeed.
    static std::atomic<unsigned> serial{0};
    const std::string pipeName = "\\\\.\\pipe\\brannock-test-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(serial++);
    // Handles created with these attributes are inheritable; they are used for the child's ends of
    // the pipes.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    DWORD startError = 0;
    {
        // The lock is held from the first inheritable handle until the child's ends are closed, so
        // a child started by another thread cannot inherit them.
        std::lock_guard lock(StartLock());
        System& s = *system_;
        if (!CreatePipe(&childIn, &s.stdinWrite, &inheritable, 0)) {
            throw std::runtime_error("CreatePipe failed");
        }
        // This process's write end must not be inherited: a child holding it would keep its own
        // stdin from ever reaching end of file.
        SetHandleInformation(s.stdinWrite, HANDLE_FLAG_INHERIT, 0);
        // The pipe has one instance, is inbound and overlapped, has a 64 KiB input buffer and uses
        // byte mode, so a read returns whatever has arrived.
        s.stdoutRead = CreateNamedPipeA(
            pipeName.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 64 * 1024, 0, nullptr);
        // The child's write end is opened as a client of that pipe, without overlapped I/O, so the
        // child uses it as an ordinary stdout.
        childOut = CreateFileA(pipeName.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                        &childErr, 0, TRUE, DUPLICATE_SAME_ACCESS);
        if (s.stdoutRead == INVALID_HANDLE_VALUE || childOut == INVALID_HANDLE_VALUE) {
            CloseIfOpen(childIn);
            CloseIfOpen(childErr);
            throw std::runtime_error("stdout pipe failed");
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = childErr;
        // Handle inheritance must be on for the three standard handles to reach the child; an
        // empty working directory lets the child start in this process's directory.
        started = StartProcess(path.c_str(), commandLine.data(), TRUE, nullptr,
                               workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                               &startup, &info);
        // The error is saved before the CloseHandle calls below can overwrite it.
        if (!started) startError = GetLastError();
        // This process's copies of the child's ends are closed whether or not the start worked,
        // which lets reads see end of output once the child's own copies close.
        CloseIfOpen(childIn);
        CloseIfOpen(childOut);
        CloseIfOpen(childErr);
    }
    if (!started) {
        throw std::runtime_error("CreateProcess failed for " + path + " (error " +
                                 std::to_string(startError) + ")");
    }
    // Only the process handle is kept; the thread handle is closed at once.
    CloseHandle(info.hThread);
    system_->process = info.hProcess;
    system_->pid = info.dwProcessId;
    system_->readDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// A child not yet waited on is terminated with code 137 and waited on for up to 30 s. Any read
// still in flight is cancelled and waited out before the buffer and the OVERLAPPED structure go
// away.
ChildProcess::~ChildProcess() {
    if (!status_) {
        Kill(9);
        Wait(std::chrono::seconds(30));
    }
    System& s = *system_;
    CloseIfOpen(s.stdinWrite);
    if (s.reading) {
        // The buffer must not go while the system may still write to it.
        CancelIoEx(s.stdoutRead, &s.overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(s.stdoutRead, &s.overlapped, &ignored, TRUE);
    }
    CloseIfOpen(s.stdoutRead);
    CloseIfOpen(s.readDone);
    CloseIfOpen(s.process);
}

pid_t ChildProcess::pid() const {
    return static_cast<pid_t>(system_->pid);
}

// A read is started only when none is outstanding. A time-out leaves that read in flight, so the
// next call waits on the same read instead of starting a second one into the same buffer. A read
// that fails at once, or completes with zero bytes or an error, closes stdoutRead, and every later
// call then returns kEnd at once.
ChildProcess::Read ChildProcess::ReadMore(std::chrono::milliseconds timeout) {
    System& s = *system_;
    if (s.stdoutRead == nullptr) return Read::kEnd;
    auto deadline = Clock::now() + timeout;
    if (!s.reading) {
        // Each read gets a fresh OVERLAPPED. The event is reset by hand because it is manual-reset
        // and is still set from the previous completion.
        s.overlapped = OVERLAPPED{};
        s.overlapped.hEvent = s.readDone;
        ResetEvent(s.readDone);
        // ERROR_IO_PENDING is the normal outcome. A read that completes at once also sets the
        // event, so the wait below covers both cases.
        if (!ReadFile(s.stdoutRead, s.buffer, sizeof s.buffer, nullptr, &s.overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            CloseIfOpen(s.stdoutRead);  // the child's end is closed: end of output
            return Read::kEnd;
        }
        s.reading = true;
    }
    if (WaitForSingleObject(s.readDone, RemainingMs(deadline)) != WAIT_OBJECT_0)
        return Read::kTimeout;
    s.reading = false;
    DWORD n = 0;
    // A completion that fails, such as when the child's end has closed, and one with zero bytes
    // both count as end of output.
    if (!GetOverlappedResult(s.stdoutRead, &s.overlapped, &n, FALSE) || n == 0) {
        CloseIfOpen(s.stdoutRead);
        return Read::kEnd;
    }
    pending_.append(s.buffer, n);
    return Read::kData;
}

// Appends a newline and loops because WriteFile may take fewer bytes than offered. A failed or
// zero-byte write returns false, and so does any call after CloseStdin.
bool ChildProcess::WriteLine(const std::string& line) {
    if (system_->stdinWrite == nullptr) return false;
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        if (!WriteFile(system_->stdinWrite, data.data() + done,
                       static_cast<DWORD>(data.size() - done), &n, nullptr) ||
            n == 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// Closing this process's write end gives the child end of file on its stdin.
void ChildProcess::CloseStdin() {
    CloseIfOpen(system_->stdinWrite);
}

// The first successful wait caches the status, and later calls return it without waiting. A wait
// that times out returns nullopt.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (WaitForSingleObject(system_->process, RemainingMs(Clock::now() + timeout)) !=
        WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(system_->process, &code);
    status_ = static_cast<int>(code);
    // As a reaped child on POSIX: once the last handle goes, its id opens nothing.
    CloseIfOpen(system_->process);
    return status_;
}

// The signal number only shapes the exit code: Kill(9) makes the child exit with 137, and the
// child is terminated at once whatever the number.
void ChildProcess::Kill(int signal) {
    if (!status_ && system_->process) TerminateProcess(system_->process, 128 + signal);
}

// Returns the child's kernel plus user time, for example 25,000,000 ticks giving 2500 ms. It
// returns 0 once Wait has closed the handle or when the query fails.
std::chrono::milliseconds ChildProcess::ProcessorTime() const {
    FILETIME created, exited, kernel, user;
    if (!system_->process ||
        !GetProcessTimes(system_->process, &created, &exited, &kernel, &user)) {
        return std::chrono::milliseconds(0);
    }
    auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // FILETIME counts 100-nanosecond intervals.
    return std::chrono::milliseconds((ticks(kernel) + ticks(user)) / 10000);
}

std::string ExecutableName(const std::string& name) {
    return name + ".exe";
}

// Helpers are expected beside the running test executable. If its own path cannot be read, the
// bare file name is returned instead.
std::string HelperPath(const std::string& name) {
    char self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self) return ExecutableName(name);
    std::string dir(self, n);
    // Cuts at the last separator, so the directory is kept without a trailing separator.
    dir.erase(dir.find_last_of("\\/"));
    return dir + "\\" + ExecutableName(name);
}

}  // namespace testsupport

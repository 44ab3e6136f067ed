/*
 * Runs a program as a child process on Windows and collects its output for tests. The constructor
 * builds a quoted command line and an environment block, gives the child NUL as input and one pipe
 * each for output and errors, and starts two threads that drain those pipes into the shared State.
 * Wait waits up to a limit, kills the child once the limit passes, joins the threads and turns CR
 * LF into '\n'. The destructor does the same kill and wait when Wait never ran.
 */
#include "uploader/tests/child_process.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/win32/command_line_quote.h"
#include "tests/support/win32/start_process.h"

namespace cindral::testing {
namespace {

// Orders names without regard to case, so names that differ only in case land on one map entry and
// the later value replaces the earlier.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        return ::lstrcmpiA(a.c_str(), b.c_str()) < 0;
    }
};

// This process's environment with the extra entries over it, as the sorted block
// the system wants.
std::string EnvironmentBlock(const std::vector<std::string>& extra) {
    // Extra entries are added after the inherited ones, so an extra entry with an existing name
    // overrides it.
    std::map<std::string, std::string, NoCase> entries;
    const auto add = [&](const std::string& entry) {
        // Names may begin with '=' (the drives' working directories).
        const std::size_t equals = entry.find('=', 1);
        if (equals == std::string::npos) return;
        entries[entry.substr(0, equals)] = entry.substr(equals + 1);
    };
    char* strings = ::GetEnvironmentStringsA();
    for (const char* entry = strings; entry != nullptr && *entry != '\0';
         entry += std::strlen(entry) + 1) {
        add(entry);
    }
    if (strings != nullptr) ::FreeEnvironmentStringsA(strings);
    for (const std::string& entry : extra) add(entry);
    std::string block;
    for (const auto& [name, value] : entries) {
        block += name + "=" + value;
        block += '\0';
    }
    // Each entry ends in '\0' and the block ends in one more, so {"A=1","B=2"} gives
    // "A=1\0B=2\0\0".
    block += '\0';
    return block;
}

// Owns one handle and can be moved but not copied. Both null and INVALID_HANDLE_VALUE count as
// empty, so a failed open is never closed.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

// A pipe whose write end the child inherits.
void MakePipe(Handle& read, Handle& write) {
    // Both ends are created inheritable and the read end's flag is cleared afterwards, so only the
    // write end passes to the child.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &inherited, 0)) throw std::runtime_error("CreatePipe failed");
    read = Handle(r);
    write = Handle(w);
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
}

// Stops when ReadFile fails, as it does once every write end is closed, or when it returns no
// bytes.
void ReadAll(HANDLE pipe, std::string& text) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
}

// Console text ends its lines with CR LF here; read as text, a line end is '\n'.
std::string AsText(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Only a CR directly before an LF is dropped, so "a\r\nb\r" becomes "a\nb\r".
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return text;
}

}  // namespace

// Lives on the heap behind state_, so the reference the reader threads capture does not depend on
// where the ChildProcess object sits.
struct ChildProcess::State {
    Handle process;
    Handle outRead;
    Handle errRead;
    std::thread outReader;
    std::thread errReader;
    bool killed = false;
    bool reaped = false;
    ChildResult result;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& workingDirectory,
                           const std::vector<std::string>& extraEnvironment)
    : state_(std::make_unique<State>()) {
    std::string commandLine;
    for (const std::string& argument : argv) {
        if (!commandLine.empty()) commandLine += ' ';
        commandLine += testsupport::QuoteArgument(argument);
    }
    std::string environment = EnvironmentBlock(extraEnvironment);
    Handle outWrite;
    Handle errWrite;
    MakePipe(state_->outRead, outWrite);
    MakePipe(state_->errRead, errWrite);
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    // The child reads its input from NUL, so it sees end of input at once.
    Handle input(::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                               OPEN_EXISTING, 0, nullptr));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = outWrite.get();
    startup.hStdError = errWrite.get();
    PROCESS_INFORMATION info{};
    const std::string cwd = workingDirectory.string();
    // argv.at(0) throws std::out_of_range on an empty argv before any process starts.
    if (!testsupport::StartProcess(argv.at(0).c_str(), commandLine.data(), TRUE,
                                   environment.data(), cwd.c_str(), &startup, &info)) {
        throw std::runtime_error("cannot start " + argv[0] + ": error " +
                                 std::to_string(::GetLastError()));
    }
    ::CloseHandle(info.hThread);
    state_->process = Handle(info.hProcess);
    // The child holds the write ends now: ours must go for the reads to end.
    outWrite.reset();
    errWrite.reset();
    State& s = *state_;
    // Both pipes are drained at the same time, so a child that fills one pipe's buffer is not
    // stalled while the other pipe is being read.
    s.outReader = std::thread([&s] { ReadAll(s.outRead.get(), s.result.out); });
    s.errReader = std::thread([&s] { ReadAll(s.errRead.get(), s.result.err); });
}

ChildProcess::~ChildProcess() {
    // A joinable std::thread ends the program when destroyed, so a child that was never waited for
    // is killed and waited for here, which joins the readers.
    if (!state_->reaped) {
        Kill();
        Wait();
    }
}

void ChildProcess::Kill() {
    // killed is set only when TerminateProcess succeeds, so a child that has already exited leaves
    // it false.
    if (::TerminateProcess(state_->process.get(), 1)) state_->killed = true;
}

ChildResult ChildProcess::Wait(std::chrono::milliseconds limit) {
    State& s = *state_;
    // On a timeout or a failed wait, the child is killed and then waited for without a limit, so
    // it has ended before the readers are joined.
    if (::WaitForSingleObject(s.process.get(), static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0) {
        Kill();
        ::WaitForSingleObject(s.process.get(), INFINITE);
    }
    if (s.outReader.joinable()) s.outReader.join();
    if (s.errReader.joinable()) s.errReader.join();
    DWORD code = 0;
    ::GetExitCodeProcess(s.process.get(), &code);
    s.result.out = AsText(s.result.out);
    s.result.err = AsText(s.result.err);
    s.result.killed = s.killed;
    // A killed child reports -1, whatever exit code TerminateProcess left.
    s.result.exitCode = s.killed ? -1 : static_cast<int>(code);
    s.reaped = true;
    return s.result;
}

std::filesystem::path TestProgramDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
        // GetModuleFileNameW returns the buffer size when it cuts the path, so n below the size
        // means the whole path fit. For example, a 300-character path is cut at 260 and then fits
        // in 520.
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace cindral::testing

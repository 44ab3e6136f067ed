#include "processcom/log_writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/module.h"
#include "processcom/processCom.h"

namespace processCom {
namespace {

constexpr size_t kLogBufferSize = 16384;
// The formatter gets three bytes less than the buffer: a line keeps at most
// 16,380 characters and its NUL.
constexpr size_t kFormatLimit = kLogBufferSize - 3;
constexpr size_t kMaxFileNameLength = 258;
constexpr size_t kMaxPathLength = 259;

// The receiver is swapped as a whole under the mutex and called outside it on a
// copy of the pointer, so a receiver being replaced while another thread is
// inside it stays alive until that call returns. Both members are constant
// initialised: a line logged by another static initialiser finds them ready.
struct ReceiverSlot {
    std::mutex mutex;
    std::shared_ptr<const LogReciver> reciver;
};
constinit ReceiverSlot receiverSlot;

std::shared_ptr<const LogReciver> CurrentReceiver() {
    std::lock_guard<std::mutex> lock(receiverSlot.mutex);
    return receiverSlot.reciver;
}

const std::string& LogFilePath() {
    static const std::string path = [] {
        std::string p = std::string(GetExeFileName()) + ".log";
        if (p.size() > kMaxPathLength) p.resize(kMaxPathLength);
        return p;
    }();
    return path;
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Opens the log file for one append. Unbuffered, the whole line goes down in
// one append write, so lines of other threads and processes land before or
// after it, never inside it.
File OpenLogFile(const char* path) {
    File file(std::fopen(path, "ab"));
    if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

void AppendTo(std::FILE* file, const char* text) {
    const size_t length = std::strlen(text);
    if (length > 0) std::fwrite(text, 1, length, file);
}

// The text buffer of a line: one per thread, kept, so that a line costs no
// allocation. A line logged while the thread's buffer is in use (by a receiver
// that logs) gets one of its own.
struct LineBuffer {
    char text[kLogBufferSize];
    bool busy = false;
};

}  // namespace

int WriteLog(const char* format, ...) {
    const auto reciver = CurrentReceiver();
    const bool toReceiver = reciver && *reciver;
    // A line for the file is formatted only once the file is open: a line the
    // file cannot take is read by nobody. A file that does not exist yet is
    // made for a line that could be formatted, and only then.
    File file;
    if (!toReceiver) {
        std::error_code error;
        if (std::filesystem::exists(LogFilePath(), error)) {
            file = OpenLogFile(LogFilePath().c_str());
            if (!file) return 1;
        }
    }

    thread_local LineBuffer lineBuffer;
    std::unique_ptr<char, FreeDeleter> own;
    char* buffer = lineBuffer.text;
    if (lineBuffer.busy) {
        // Malloc'd, not thrown for: a process out of memory drops the line and goes on.
        own.reset(static_cast<char*>(std::malloc(kLogBufferSize)));
        if (!own) return 0;
        buffer = own.get();
    } else {
        lineBuffer.busy = true;
    }

    va_list args;
    va_start(args, format);
    const int needed = std::vsnprintf(buffer, kFormatLimit, format, args);
    va_end(args);
    // A formatting error is a property of the format and its arguments, not of the
    // buffer: a larger buffer would fail the same way, so the line is dropped.
    if (needed >= 0) {
        if (toReceiver) {
            (*reciver)(buffer);
        } else {
            if (!file) file = OpenLogFile(LogFilePath().c_str());
            if (file) AppendTo(file.get(), buffer);
        }
    }
    if (!own) lineBuffer.busy = false;
    return needed >= 0 ? 1 : 0;
}

const char* GetExeFileName() {
    static const std::string name = [] {
        std::string path = platform::GetModuleFileName();
        size_t slash = path.rfind('/');
        std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        if (file.size() > kMaxFileNameLength) file.resize(kMaxFileNameLength);
        return file;
    }();
    return name.c_str();
}

void AppendLogFile(const char* path, const char* text) {
    if (File file = OpenLogFile(path)) AppendTo(file.get(), text);
}

void SetLogReciver(LogReciver reciver) {
    std::shared_ptr<const LogReciver> replacement;
    if (reciver) replacement = std::make_shared<const LogReciver>(std::move(reciver));
    std::shared_ptr<const LogReciver> previous;
    {
        std::lock_guard<std::mutex> lock(receiverSlot.mutex);
        previous = std::exchange(receiverSlot.reciver, std::move(replacement));
    }
    // `previous` goes here, outside the lock: its destructor may log.
}

}  // namespace processCom

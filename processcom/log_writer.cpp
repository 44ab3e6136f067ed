#include "processcom/log_writer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/append_only_file.h"
#include "platform/module.h"
#include "platform/module_binding.h"
#include "processcom/processCom.h"

namespace processCom {
namespace {

constexpr size_t kLogBufferSize = 16384;
// The formatter gets three bytes less than the buffer: a line keeps at most
// 16,380 characters and its NUL.
constexpr size_t kFormatLimit = kLogBufferSize - 3;
constexpr size_t kMaxFileNameLength = 258;
constexpr size_t kMaxPathLength = 259;

// The receiver is swapped as a whole and called on a copy of the pointer, so a
// receiver being replaced while another thread is inside it stays alive until
// that call returns. The slot is made on first use: a line logged by another
// static initialiser finds it ready (std::mutex cannot be constant initialised
// with every standard library we build with). A plain mutex rather than
// std::atomic<std::shared_ptr>, whose lock is a bit of its own that the thread
// sanitizer cannot follow; it is held only to copy the pointer.
struct ReceiverSlot {
    std::mutex mutex;
    std::shared_ptr<const LogReciver> receiver;
};

ReceiverSlot& Receiver() {
    static ReceiverSlot slot;
    return slot;
}

std::shared_ptr<const LogReciver> CurrentReceiver() {
    ReceiverSlot& slot = Receiver();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.receiver;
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

// The whole line goes down in one append, so lines of other threads and
// processes land before or after it, never inside it.
void AppendTo(platform::AppendOnlyFile& file, const char* text) {
    const size_t length = std::strlen(text);
    if (length > 0) file.Append(text, length);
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
    platform::AppendOnlyFile file;
    if (!toReceiver) {
        std::error_code error;
        if (std::filesystem::exists(LogFilePath(), error)) {
            file = platform::AppendOnlyFile(LogFilePath().c_str());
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
            if (!file) file = platform::AppendOnlyFile(LogFilePath().c_str());
            if (file) AppendTo(file, buffer);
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
    if (platform::AppendOnlyFile file(path); file) AppendTo(file, text);
}

void SetLogReciver(LogReciver reciver) {
    // A program that links against the interface may enter here first.
    platform::BindModule();
    std::shared_ptr<const LogReciver> replacement;
    if (reciver) replacement = std::make_shared<const LogReciver>(std::move(reciver));
    {
        ReceiverSlot& slot = Receiver();
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.receiver.swap(replacement);
    }
    // The previous receiver, now in `replacement`, goes here, outside the
    // lock: its destructor may log.
}

}  // namespace processCom

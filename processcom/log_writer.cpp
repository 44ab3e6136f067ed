#include "processcom/log_writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int WriteLog(const char* format, ...) {
    // Malloc'd, not thrown for: a process out of memory drops the line and goes on.
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(kLogBufferSize)));
    if (!buffer) return 0;

    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(buffer.get(), kFormatLimit, format, args);
    va_end(args);
    // A formatting error is a property of the format and its arguments, not of the
    // buffer: a larger buffer would fail the same way, so the line is dropped.
    if (needed < 0) return 0;

    if (auto reciver = CurrentReceiver(); reciver && *reciver) {
        (*reciver)(buffer.get());
    } else {
        AppendLogFile(LogFilePath().c_str(), buffer.get());
    }
    return 1;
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
    std::FILE* file = std::fopen(path, "ab");
    if (file == nullptr) return;
    // Unbuffered, the whole line goes down in one append write, so lines of other
    // threads and processes land before or after it, never inside it.
    std::setvbuf(file, nullptr, _IONBF, 0);
    size_t length = std::strlen(text);
    if (length > 0) std::fwrite(text, 1, length, file);
    std::fclose(file);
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

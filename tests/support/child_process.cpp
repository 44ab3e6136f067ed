// What starting, reading and waiting for a child share on every system; the
// system's part is in posix/ and win32/.
#include "tests/support/child_process.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

}  // namespace

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            // Programs on Windows end their lines with "\r\n".
            size_t end = nl > 0 && pending_[nl - 1] == '\r' ? nl - 1 : nl;
            std::string line = pending_.substr(0, end);
            pending_.erase(0, nl + 1);
            return line;
        }
        switch (ReadMore(Remaining(deadline))) {
            case Read::kData:
                break;
            case Read::kTimeout:
                return std::nullopt;
            case Read::kEnd: {
                if (pending_.empty()) return std::nullopt;
                std::string line;
                line.swap(pending_);
                return line;
            }
        }
    }
}

bool ChildProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto got = ReadLine(Remaining(deadline));
        if (!got) return false;
        if (*got == line) return true;
    }
}

}  // namespace testsupport

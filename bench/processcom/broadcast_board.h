// The board of a broadcast run: shared memory beside the system under test, in
// which the broadcaster stamps when it sent each broadcast and every listener
// when it got it. The driver creates it (an anonymous memory file that the
// role processes inherit) and reads the latencies from it afterwards; nothing
// of it travels through the system measured.
//
// The last listener to get broadcast i wakes the broadcaster (a futex on the
// broadcast's count of listeners), which then waits a gap and sends the next,
// so that every broadcast starts from idle receivers and finds their mailboxes
// empty. A broadcast that does not reach every listener within its bound is
// counted incomplete and the run goes on.
#pragma once

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/processcom/role_io.h"

namespace bench {

class BroadcastBoard {
    struct Key {};

  public:
    // Only Create and Attach make one (the key is private).
    BroadcastBoard(Key, int fd, void* memory, size_t size)
        : fd_(fd), memory_(memory), size_(size), header_(static_cast<Header*>(memory)) {}

    // Null when the memory cannot be had.
    static std::unique_ptr<BroadcastBoard> Create(uint32_t count, uint32_t receivers) {
        const int fd = memfd_create("broadcast-board", 0);  // inherited by the roles
        if (fd < 0) return nullptr;
        const size_t size = Bytes(count, receivers);
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return nullptr;
        }
        auto board = Map(fd, size);
        if (board) {
            board->header_->count = count;
            board->header_->receivers = receivers;
            board->Place();
        }
        return board;
    }

    // The board a driver created; null when `fd` is none.
    static std::unique_ptr<BroadcastBoard> Attach(int fd) {
        struct stat status {};
        if (fd < 0 || fstat(fd, &status) != 0 ||
            status.st_size < static_cast<off_t>(sizeof(Header))) {
            return nullptr;
        }
        auto board = Map(fd, static_cast<size_t>(status.st_size));
        if (board) {
            if (Bytes(board->header_->count, board->header_->receivers) > board->size_)
                return nullptr;
            board->Place();
        }
        return board;
    }

    ~BroadcastBoard() {
        munmap(memory_, size_);
        close(fd_);
    }
    BroadcastBoard(const BroadcastBoard&) = delete;
    BroadcastBoard& operator=(const BroadcastBoard&) = delete;

    int fd() const { return fd_; }
    uint32_t count() const { return header_->count; }
    uint32_t receivers() const { return header_->receivers; }

    void Sent(uint64_t index, int64_t nowNs) {
        if (index < count()) sent_[index].store(nowNs, std::memory_order_relaxed);
    }

    // A listener's first copy of broadcast `index` counts; a repeated one does not.
    void Arrived(uint64_t index, int slot, int64_t nowNs) {
        if (index >= count() || slot < 0 || static_cast<uint32_t>(slot) >= receivers()) return;
        int64_t none = 0;
        if (!arrival_[index * receivers() + static_cast<uint32_t>(slot)].compare_exchange_strong(
                none, nowNs, std::memory_order_relaxed)) {
            return;
        }
        if (done_[index].fetch_add(1, std::memory_order_release) + 1 == receivers()) {
            Futex(&done_[index], FUTEX_WAKE, 1, nullptr);
        }
    }

    // Whether every listener has broadcast `index` by `deadlineNs`.
    bool WaitAll(uint64_t index, int64_t deadlineNs) {
        if (index >= count()) return false;
        for (;;) {
            const uint32_t seen = done_[index].load(std::memory_order_acquire);
            if (seen >= receivers()) return true;
            const int64_t left = deadlineNs - NowNs();
            if (left <= 0) return false;
            timespec wait{static_cast<time_t>(left / 1000000000),
                          static_cast<long>(left % 1000000000)};
            Futex(&done_[index], FUTEX_WAIT, seen, &wait);
        }
    }

    // Per broadcast of [first, end) that every listener got: the time from its
    // sending until the last listener had it, in us; and how many did not
    // reach every listener.
    struct Outcome {
        std::vector<double> untilAllUs;
        int incomplete = 0;
    };
    Outcome Collect(uint32_t first, uint32_t end) const {
        Outcome outcome;
        for (uint32_t i = first; i < std::min(end, count()); ++i) {
            int64_t latest = 0;
            bool all = true;
            for (uint32_t r = 0; r < receivers(); ++r) {
                const int64_t at = arrival_[i * receivers() + r].load(std::memory_order_relaxed);
                all = all && at != 0;
                latest = std::max(latest, at);
            }
            if (all) {
                outcome.untilAllUs.push_back(
                    static_cast<double>(latest - sent_[i].load(std::memory_order_relaxed)) / 1e3);
            } else {
                ++outcome.incomplete;
            }
        }
        return outcome;
    }

  private:
    struct Header {
        uint32_t count;
        uint32_t receivers;
    };
    static_assert(std::atomic<int64_t>::is_always_lock_free);
    static_assert(std::atomic<uint32_t>::is_always_lock_free);
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

    // Header, then sent[count], done[count] (padded to 8 bytes), arrival[count][receivers].
    static size_t Bytes(uint64_t count, uint64_t receivers) {
        return sizeof(Header) + count * 8 + (count * 4 + 7) / 8 * 8 + count * receivers * 8;
    }

    static std::unique_ptr<BroadcastBoard> Map(int fd, size_t size) {
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        return std::make_unique<BroadcastBoard>(Key{}, fd, memory, size);
    }

    void Place() {
        char* at = static_cast<char*>(memory_) + sizeof(Header);
        sent_ = reinterpret_cast<std::atomic<int64_t>*>(at);
        at += count() * 8;
        done_ = reinterpret_cast<std::atomic<uint32_t>*>(at);
        at += (count() * 4 + 7) / 8 * 8;
        arrival_ = reinterpret_cast<std::atomic<int64_t>*>(at);
    }

    // Not the private kind: the waiter and the wakers are different processes.
    static long Futex(std::atomic<uint32_t>* word, int op, uint32_t value,
                      const timespec* timeout) {
        return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr,
                       0);
    }

    int fd_;
    void* memory_;
    size_t size_;
    Header* header_;
    std::atomic<int64_t>* sent_ = nullptr;
    std::atomic<uint32_t>* done_ = nullptr;
    std::atomic<int64_t>* arrival_ = nullptr;
};

// The broadcaster's command:
//   broadcast <count> <size> <gap us> <timeout ms> <stop ns>
// sends broadcast after broadcast until <count> or <stop ns>, each once every
// listener has the one before (or <timeout ms> passed) and <gap us> more have
// passed; answers "BROADCAST <sent>". `send(payload, size)` sends one.
template <typename Send>
void ServeBroadcast(std::istringstream& words, BroadcastBoard& board, Send& send) {
    int64_t count = 0, size = 0, gapUs = 0, timeoutMs = 0, stopNs = 0;
    words >> count >> size >> gapUs >> timeoutMs >> stopNs;
    std::vector<char> payload(static_cast<size_t>(std::max<int64_t>(size, kMinPayload)), 'b');
    int64_t sent = 0;
    for (; sent < std::min<int64_t>(count, board.count()) && NowNs() < stopNs; ++sent) {
        const auto index = static_cast<uint64_t>(sent);
        WriteSequence(payload.data(), index);
        const int64_t at = NowNs();
        board.Sent(index, at);
        send(payload.data(), static_cast<int>(payload.size()));
        board.WaitAll(index, at + timeoutMs * 1000000);
        SleepUntilNs(NowNs() + gapUs * 1000);
    }
    Say("BROADCAST " + std::to_string(sent));
}

// The broadcaster's command table.
template <typename Send>
std::map<std::string, CommandHandler> BroadcastCommands(BroadcastBoard& board, Send send) {
    return {{"broadcast", [&board, send](std::istringstream& words) mutable {
                 ServeBroadcast(words, board, send);
             }}};
}

}  // namespace bench

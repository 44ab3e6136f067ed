// The roles of the router benchmark played by our library, one process each,
// started and driven by processcom_bench (see role_io.h for the line protocol).
// Only the public header and the shared library are used, as a suite process
// uses them.
//
//   --role=router        the router server; counts the messages its own
//                        callback gets (wait, reset)
//   --role=receiver      a client that counts what arrives (wait, reset)
//   --role=sender        a client that streams (list, send; "router" as the
//                        destination goes to the router's own callback)
//   --role=pong          a client that routes every message back to its sender
//   --role=ping          a client that times round trips to --peer (list, hops,
//                        sparse)
//   --role=listener      a client that stamps every broadcast on the board
//   --role=broadcaster   a client that broadcasts (list, broadcast)
//
// --id= is the participant's id; --log=file keeps the library's log file
// (default: log lines are dropped, so that no file append is timed).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/processcom/arrivals.h"
#include "bench/processcom/broadcast_board.h"
#include "bench/processcom/hop_record.h"
#include "bench/processcom/role_io.h"
#include "bench/processcom/stream_sender.h"
#include "processcom/processCom.h"

namespace {

using bench::CommandHandler;
using bench::NowNs;
using bench::Say;
using processCom::MultiProcessComunicateWrapClient;

constexpr char kProgram[] = "processcom_roles";
// Room for the largest message a client of the benchmark gets (1 KiB and a header).
constexpr int kMailboxBytes = 1024 * 1024;

void Touch(const char* data, int len) {
    volatile char sink = len > 0 ? data[len - 1] : 0;
    (void)sink;
}

// Tries for at most `ms`: a routed message is refused while the router's
// mailbox stays full.
bool RouteWithin(MultiProcessComunicateWrapClient& client, char* to, char* data, int len,
                 int64_t ms) {
    const int64_t until = NowNs() + ms * 1000000;
    while (!client.RouterMsg(to, data, len)) {
        if (NowNs() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

std::map<std::string, CommandHandler> ListCommand(MultiProcessComunicateWrapClient& client) {
    return {{"list", [&client](std::istringstream&) {
                 Say(client.GetAllOnlineClient() ? "LISTED" : "FAILED list");
             }}};
}

// Init and Register under `id`; READY or FAILED.
bool Join(MultiProcessComunicateWrapClient& client, const std::string& id,
          processCom::RecvDataCallBack callback) {
    const bool ok =
        client.Init(id.c_str(), kMailboxBytes, std::move(callback)) && client.Register();
    Say(ok ? "READY" : "FAILED to register " + id);
    return ok;
}

// ---------------------------------------------------------------- the ping

// Round trips to the pong. Back to back, the next ping goes out from the
// receive callback that took the answer, as a single-threaded peer does it, so
// that no hand-over to another thread is timed; sparse ones go out from the
// command thread at their ticks. Either way the answer is stamped in the
// callback.
class Ping {
  public:
    Ping(MultiProcessComunicateWrapClient& client, std::string peer)
        : client_(client), payload_(1024, 'p') {
        std::strncpy(peer_, peer.c_str(), sizeof peer_ - 1);
    }

    int OnMessage(char*, char* data, int len) {
        const int64_t now = NowNs();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!awaiting_ || bench::ReadSequence(data, len) != sequence_) return 0;  // a late answer
        awaiting_ = false;
        Count([&] { record_->Answered(now - sentAt_); });
        if (chained_ && toSend_ > 0) SendNextLocked();
        answered_.notify_all();
        return 0;
    }

    void Hops(int count, int warmUp) {
        std::unique_lock<std::mutex> lock(mutex_);
        Begin(count, warmUp, true);
        SendNextLocked();
        while (awaiting_ || toSend_ > 0) {
            const uint64_t before = sequence_;
            if (answered_.wait_for(lock, std::chrono::milliseconds(bench::kAnswerWaitMs),
                                   [&] { return sequence_ != before || !awaiting_; })) {
                continue;
            }
            // No answer: count it lost and go on with the next.
            awaiting_ = false;
            Count([&] { record_->Lost(); });
            if (record_->Stalled()) break;
            if (toSend_ > 0) SendNextLocked();
        }
        Say(record_->Report());
    }

    void Sparse(int count, int warmUp, int64_t intervalUs) {
        std::unique_lock<std::mutex> lock(mutex_);
        Begin(count, warmUp, false);
        const int64_t start = NowNs();
        for (int i = 0; toSend_ > 0 && !record_->Stalled(); ++i) {
            lock.unlock();
            bench::SleepUntilNs(start + i * intervalUs * 1000);
            lock.lock();
            SendNextLocked();
            if (!answered_.wait_for(lock, std::chrono::milliseconds(bench::kAnswerWaitMs),
                                    [&] { return !awaiting_; })) {
                awaiting_ = false;
                Count([&] { record_->Lost(); });
            }
        }
        Say(record_->Report());
    }

  private:
    void Begin(int count, int warmUp, bool chained) {
        record_ = std::make_unique<bench::HopRecord>(count);
        warmUp_ = warmUp;
        toSend_ = count + warmUp;
        chained_ = chained;
    }

    // Warm-up round trips go uncounted.
    template <typename Record>
    void Count(Record&& record) {
        if (warmUp_ > 0) {
            --warmUp_;
        } else {
            record();
        }
    }

    void SendNextLocked() {
        --toSend_;
        bench::WriteSequence(payload_.data(), ++sequence_);
        awaiting_ = true;
        sentAt_ = NowNs();
        // One that the router never takes has no answer, and is counted lost.
        RouteWithin(client_, peer_, payload_.data(), static_cast<int>(payload_.size()),
                    bench::kAnswerWaitMs);
    }

    MultiProcessComunicateWrapClient& client_;
    char peer_[32] = {};
    std::vector<char> payload_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::unique_ptr<bench::HopRecord> record_;
    uint64_t sequence_ = 0;
    int64_t sentAt_ = 0;
    bool awaiting_ = false;
    bool chained_ = false;
    int toSend_ = 0;
    int warmUp_ = 0;
};

// ---------------------------------------------------------------- roles

int RunRouter() {
    bench::Arrivals arrivals;
    processCom::MultiProcessComunicateWrapServer server;
    const bool ok = server.StartServer([&](char*, char* data, int len) {
        arrivals.Arrive(NowNs());
        Touch(data, len);
        return 0;
    });
    Say(ok ? "READY" : "FAILED to start the router (does another run here?)");
    if (!ok) return 1;
    bench::ServeCommands(bench::ArrivalCommands(arrivals));
    return 0;
}

int RunClient(const bench::RoleOptions& options) {
    MultiProcessComunicateWrapClient client;
    const std::string& role = options.role;
    if (role == "receiver") {
        bench::Arrivals arrivals;
        if (!Join(client, options.id, [&](char*, char* data, int len) {
                arrivals.Arrive(NowNs());
                Touch(data, len);
                return 0;
            })) {
            return 1;
        }
        bench::ServeCommands(bench::Merge(bench::ArrivalCommands(arrivals), ListCommand(client)));
    } else if (role == "sender") {
        if (!Join(client, options.id, [](char*, char*, int) { return 0; })) return 1;
        auto send = [&](std::string& to, char* data, int len) {
            return to == "router" ? client.RouteDataToCECPClient(data, len)
                                  : client.RouterMsg(to.data(), data, len);
        };
        bench::ServeCommands(bench::Merge(ListCommand(client), bench::SendCommands(send, [] {})));
    } else if (role == "pong") {
        auto* self = &client;
        if (!Join(client, options.id, [self](char* header, char* data, int len) {
                // The header starts with the sender's id.
                char from[32];
                std::memcpy(from, header, sizeof from);
                from[31] = '\0';
                RouteWithin(*self, from, data, len, bench::kAnswerWaitMs);
                return 0;
            })) {
            return 1;
        }
        bench::ServeCommands(ListCommand(client));
    } else if (role == "ping") {
        Ping ping(client, options.peer);
        if (!Join(client, options.id, [&](char* header, char* data, int len) {
                return ping.OnMessage(header, data, len);
            })) {
            return 1;
        }
        bench::ServeCommands(bench::Merge(ListCommand(client), bench::PingCommands(ping)));
    } else if (role == "listener" || role == "broadcaster") {
        auto board = bench::BroadcastBoard::Attach(options.boardFd);
        if (!board) bench::Fail(kProgram, "no broadcast board");
        const int slot = options.slot;
        const bool listens = role == "listener";
        if (!Join(client, options.id, [&](char*, char* data, int len) {
                if (listens) board->Arrived(bench::ReadSequence(data, len), slot, NowNs());
                return 0;
            })) {
            return 1;
        }
        auto broadcast = [&](const char* data, int len) { client.BroadcastMsg(data, len); };
        bench::ServeCommands(
            bench::Merge(ListCommand(client), bench::BroadcastCommands(*board, broadcast)));
    } else {
        bench::Fail(kProgram, "unknown role " + role);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::RoleOptions options = bench::ParseRoleOptions(kProgram, argc, argv);
    if (!options.logToFile) processCom::SetLogReciver([](char*) { return 0; });
    if (options.role == "router") return RunRouter();
    return RunClient(options);
}

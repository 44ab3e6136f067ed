// The roles of the router benchmark played through a dbus-daemon, the peer our
// router is measured against: the same roles, commands and answers as
// processcom_roles (see role_io.h), each message routed client → daemon →
// client as ours goes client → router → client.
//
//   --role=receiver      owns its bus name, counts every Push (wait, reset)
//   --role=sender        streams Push method calls that expect no reply (send)
//   --role=pong          owns its bus name, sends every Hop back to its sender
//   --role=ping          times Hop round trips to --peer (hops, sparse)
//   --role=listener      stamps every Tick signal on the board
//   --role=broadcaster   emits Tick signals (broadcast)
//
// "list" answers LISTED at once: the daemon resolves names itself. A role that
// receives pumps its connection on one thread of its own, and nothing else
// touches that connection; the others use theirs on the command thread only.
// The bus is the one named by DBUS_SESSION_BUS_ADDRESS.
#include <dbus/dbus.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/processcom/arrivals.h"
#include "bench/processcom/broadcast_board.h"
#include "bench/processcom/hop_record.h"
#include "bench/processcom/role_io.h"
#include "bench/processcom/stream_sender.h"

namespace {

using bench::CommandHandler;
using bench::NowNs;
using bench::Say;

constexpr char kProgram[] = "dbus_roles";
constexpr char kPath[] = "/org/brannock/bench";
constexpr char kInterface[] = "org.brannock.bench.Bench";
// A sender lets this much wait in its own queue before it waits for the daemon
// to take some: the daemon pushes back through its socket, as ours does
// through the router's mailbox.
constexpr long kOutgoingBytes = 1024 * 1024;

[[noreturn]] void Fail(const std::string& what) {
    bench::Fail(kProgram, what);
}

std::string BusName(const std::string& id) {
    return "org.brannock.bench." + id;
}

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct ConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

class Error {
  public:
    Error() { dbus_error_init(&error_); }
    ~Error() { dbus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &error_; }
    std::string text() const { return error_.message ? error_.message : "(none)"; }

  private:
    DBusError error_;
};

Connection Connect() {
    Error error;
    Connection connection(dbus_bus_get_private(DBUS_BUS_SESSION, error.get()));
    if (!connection) Fail("cannot connect to the session bus: " + error.text());
    dbus_connection_set_exit_on_disconnect(connection.get(), false);
    return connection;
}

void OwnName(DBusConnection* connection, const std::string& id) {
    Error error;
    if (dbus_bus_request_name(connection, BusName(id).c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE,
                              error.get()) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        Fail("cannot own " + BusName(id) + ": " + error.text());
    }
}

void AppendBytes(DBusMessage* message, const char* data, int len) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    dbus_message_append_args(message, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, len,
                             DBUS_TYPE_INVALID);
}

// The payload of a message, read in place (the consumer's touch); empty when it has none.
std::pair<const char*, int> Bytes(DBusMessage* message) {
    const unsigned char* bytes = nullptr;
    int n = 0;
    Error error;
    if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, &n,
                               DBUS_TYPE_INVALID)) {
        return {nullptr, 0};
    }
    if (n > 0) {
        volatile unsigned char sink = bytes[n - 1];
        (void)sink;
    }
    return {reinterpret_cast<const char*>(bytes), n};
}

Message Call(const std::string& destination, const char* member, const char* data, int len) {
    Message message(dbus_message_new_method_call(destination.c_str(), kPath, kInterface, member));
    if (!message) Fail("out of memory");
    AppendBytes(message.get(), data, len);
    dbus_message_set_no_reply(message.get(), TRUE);
    return message;
}

bool SendNow(DBusConnection* connection, DBusMessage* message) {
    if (!dbus_connection_send(connection, message, nullptr)) return false;
    dbus_connection_flush(connection);
    return true;
}

// Runs `handle(message, arrival ns)` for every message on a thread of its own
// until the command loop ends.
template <typename Handle>
void PumpWhileServing(DBusConnection* connection, std::map<std::string, CommandHandler> commands,
                      Handle&& handle) {
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        // The bound on each read is how soon the pump sees the stop.
        while (!stop && dbus_connection_read_write(connection, 100)) {
            while (DBusMessage* raw = dbus_connection_pop_message(connection)) {
                Message message(raw);
                handle(raw, NowNs());
            }
        }
    });
    bench::ServeCommands(commands);
    stop = true;
    pump.join();
}

std::map<std::string, CommandHandler> Listed() {
    return {{"list", [](std::istringstream&) { Say("LISTED"); }}};
}

// ---------------------------------------------------------------- the ping

// One thread sends a Hop, waits on its connection for the answer and stamps it
// when it is taken from the queue, as ours is stamped in its receive callback.
class Ping {
  public:
    Ping(DBusConnection* connection, std::string peer)
        : connection_(connection), peer_(BusName(peer)), payload_(1024, 'p') {}

    void Hops(int count, int warmUp) {
        bench::HopRecord record(count);
        for (int i = 0; i < count + warmUp && !record.Stalled(); ++i) RoundTrip(record, i < warmUp);
        Say(record.Report());
    }

    void Sparse(int count, int warmUp, int64_t intervalUs) {
        bench::HopRecord record(count);
        const int64_t start = NowNs();
        for (int i = 0; i < count + warmUp && !record.Stalled(); ++i) {
            bench::SleepUntilNs(start + i * intervalUs * 1000);
            RoundTrip(record, i < warmUp);
        }
        Say(record.Report());
    }

  private:
    void RoundTrip(bench::HopRecord& record, bool warmUp) {
        bench::WriteSequence(payload_.data(), ++sequence_);
        const int64_t sentAt = NowNs();
        Message message = Call(peer_, "Hop", payload_.data(), static_cast<int>(payload_.size()));
        int64_t answeredAt = 0;
        const bool answered = SendNow(connection_, message.get()) &&
                              AwaitAnswer(sentAt + bench::kAnswerWaitMs * 1000000, &answeredAt);
        if (warmUp) return;
        if (answered) {
            record.Answered(answeredAt - sentAt);
        } else {
            record.Lost();
        }
    }

    bool AwaitAnswer(int64_t deadlineNs, int64_t* at) {
        for (;;) {
            while (DBusMessage* raw = dbus_connection_pop_message(connection_)) {
                const int64_t now = NowNs();
                Message message(raw);
                if (!dbus_message_is_method_call(raw, kInterface, "Hop")) continue;
                auto [data, len] = Bytes(raw);
                if (bench::ReadSequence(data, len) == sequence_) {
                    *at = now;
                    return true;
                }
            }
            const int64_t left = deadlineNs - NowNs();
            if (left <= 0) return false;
            if (!dbus_connection_read_write(connection_, static_cast<int>(left / 1000000) + 1)) {
                return false;
            }
        }
    }

    DBusConnection* connection_;
    std::string peer_;
    std::vector<char> payload_;
    uint64_t sequence_ = 0;
};

// ---------------------------------------------------------------- roles

int Run(const bench::RoleOptions& options) {
    dbus_threads_init_default();
    Connection owned = Connect();
    DBusConnection* connection = owned.get();
    const std::string& role = options.role;
    if (role == "receiver") {
        OwnName(connection, options.id);
        Say("READY");
        bench::Arrivals arrivals;
        PumpWhileServing(connection, bench::Merge(bench::ArrivalCommands(arrivals), Listed()),
                         [&](DBusMessage* message, int64_t at) {
                             if (!dbus_message_is_method_call(message, kInterface, "Push")) return;
                             arrivals.Arrive(at);
                             Bytes(message);
                         });
    } else if (role == "sender") {
        Say("READY");
        auto send = [&](const std::string& to, const char* data, int len) {
            Message message = Call(BusName(to), "Push", data, len);
            if (!dbus_connection_send(connection, message.get(), nullptr)) return false;
            while (dbus_connection_get_outgoing_size(connection) > kOutgoingBytes) {
                if (!dbus_connection_read_write(connection, 1000)) break;
            }
            return true;
        };
        auto finish = [&] { dbus_connection_flush(connection); };
        bench::ServeCommands(bench::Merge(Listed(), bench::SendCommands(send, finish)));
    } else if (role == "pong") {
        OwnName(connection, options.id);
        Say("READY");
        PumpWhileServing(connection, Listed(), [&](DBusMessage* message, int64_t) {
            if (!dbus_message_is_method_call(message, kInterface, "Hop")) return;
            const char* sender = dbus_message_get_sender(message);
            if (sender == nullptr) return;
            auto [data, len] = Bytes(message);
            Message answer = Call(sender, "Hop", data, len);
            SendNow(connection, answer.get());
        });
    } else if (role == "ping") {
        Ping ping(connection, options.peer);
        Say("READY");
        bench::ServeCommands(bench::Merge(Listed(), bench::PingCommands(ping)));
    } else if (role == "listener") {
        auto board = bench::BroadcastBoard::Attach(options.boardFd);
        if (!board) Fail("no broadcast board");
        Error error;
        const std::string rule =
            std::string("type='signal',interface='") + kInterface + "',member='Tick'";
        dbus_bus_add_match(connection, rule.c_str(), error.get());  // waits for the daemon
        if (dbus_error_is_set(error.get())) Fail("cannot listen: " + error.text());
        Say("READY");
        PumpWhileServing(connection, Listed(), [&](DBusMessage* message, int64_t at) {
            if (!dbus_message_is_signal(message, kInterface, "Tick")) return;
            auto [data, len] = Bytes(message);
            board->Arrived(bench::ReadSequence(data, len), options.slot, at);
        });
    } else if (role == "broadcaster") {
        auto board = bench::BroadcastBoard::Attach(options.boardFd);
        if (!board) Fail("no broadcast board");
        Say("READY");
        auto broadcast = [&](const char* data, int len) {
            Message signal(dbus_message_new_signal(kPath, kInterface, "Tick"));
            if (!signal) Fail("out of memory");
            AppendBytes(signal.get(), data, len);
            SendNow(connection, signal.get());
        };
        bench::ServeCommands(bench::Merge(Listed(), bench::BroadcastCommands(*board, broadcast)));
    } else {
        Fail("unknown role " + role);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(bench::ParseRoleOptions(kProgram, argc, argv));
}

// The peer the router is measured against: a method-call ping-pong with 1 KiB
// payloads between two processes through a dbus-daemon, which routes every
// message the way the router does. One hop is half a round trip. Then the same
// ping sends N one-way 1 KiB messages (method calls that expect no reply) and
// asks the pong how many arrived: the one-way rate through the daemon.
//
//   dbus_pingpong pong            owns the bus name, answers every Ping and
//                                 counts every Push
//   dbus_pingpong ping [N] [PID...]
//                                 N timed round trips and N one-way messages,
//                                 then tells the pong to quit; the CPU time of
//                                 this process and of the PIDs given (the pong
//                                 and the daemon) is summed over the round trips
//
// Both use the session bus named by DBUS_SESSION_BUS_ADDRESS.
#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/processcom/cpu_time.h"

namespace {

constexpr const char* kName = "org.brannock.bench.Pong";
constexpr const char* kPath = "/org/brannock/bench/Pong";
constexpr const char* kInterface = "org.brannock.bench.Pong";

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
    bool set() const { return dbus_error_is_set(&error_); }
    const char* text() const { return error_.message ? error_.message : "(none)"; }

  private:
    DBusError error_;
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "dbus_pingpong: %s\n", what.c_str());
    std::exit(1);
}

Connection Connect() {
    Error error;
    Connection conn(dbus_bus_get_private(DBUS_BUS_SESSION, error.get()));
    if (!conn) Fail(std::string("cannot connect to the session bus: ") + error.text());
    dbus_connection_set_exit_on_disconnect(conn.get(), false);
    return conn;
}

int RunPong() {
    Connection conn = Connect();
    Error error;
    int r = dbus_bus_request_name(conn.get(), kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
    if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) Fail("cannot own the bus name");
    bool quit = false;
    dbus_uint32_t pushed = 0;
    while (!quit && dbus_connection_read_write(conn.get(), -1)) {
        while (DBusMessage* raw = dbus_connection_pop_message(conn.get())) {
            Message msg(raw);
            if (dbus_message_is_method_call(raw, kInterface, "Push")) {
                // Touch the payload as a consumer would.
                const unsigned char* bytes = nullptr;
                int n = 0;
                Error argsError;
                if (dbus_message_get_args(raw, argsError.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                                          &bytes, &n, DBUS_TYPE_INVALID) &&
                    n > 0) {
                    volatile unsigned char sink = bytes[n - 1];
                    (void)sink;
                }
                ++pushed;
                continue;
            }
            bool ping = dbus_message_is_method_call(raw, kInterface, "Ping");
            bool count = dbus_message_is_method_call(raw, kInterface, "Count");
            quit = quit || dbus_message_is_method_call(raw, kInterface, "Quit");
            if (!ping && !quit && !count) continue;
            Message reply(dbus_message_new_method_return(raw));
            if (count) {
                dbus_message_append_args(reply.get(), DBUS_TYPE_UINT32, &pushed, DBUS_TYPE_INVALID);
                pushed = 0;
            }
            if (ping) {
                Error argsError;
                const unsigned char* bytes = nullptr;
                int n = 0;
                if (!dbus_message_get_args(raw, argsError.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                                           &bytes, &n, DBUS_TYPE_INVALID)) {
                    Fail(std::string("bad Ping: ") + argsError.text());
                }
                dbus_message_append_args(reply.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, n,
                                         DBUS_TYPE_INVALID);
            }
            dbus_connection_send(conn.get(), reply.get(), nullptr);
            dbus_connection_flush(conn.get());
        }
    }
    return 0;
}

Message Call(DBusConnection* conn, const char* method, const std::vector<unsigned char>* payload) {
    Message msg(dbus_message_new_method_call(kName, kPath, kInterface, method));
    if (payload) {
        const unsigned char* bytes = payload->data();
        int n = static_cast<int>(payload->size());
        dbus_message_append_args(msg.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, n,
                                 DBUS_TYPE_INVALID);
    }
    Error error;
    Message reply(dbus_connection_send_with_reply_and_block(conn, msg.get(), 10000, error.get()));
    if (!reply) Fail(std::string(method) + " failed: " + error.text());
    return reply;
}

int RunPing(int rounds, const std::vector<pid_t>& others) {
    std::vector<pid_t> pids{getpid()};
    pids.insert(pids.end(), others.begin(), others.end());
    auto cpuOfAll = [&] {
        int64_t total = 0;
        for (pid_t pid : pids) total += bench::CpuNs(pid);
        return total;
    };
    Connection conn = Connect();
    for (int i = 0;; ++i) {
        Error error;
        if (dbus_bus_name_has_owner(conn.get(), kName, error.get())) break;
        if (i > 1000) Fail("the pong never took its name");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<unsigned char> payload(1024, 'p');
    for (int i = 0; i < std::min(1000, rounds); ++i) Call(conn.get(), "Ping", &payload);
    std::vector<double> hopUs;
    hopUs.reserve(static_cast<size_t>(rounds));
    const int64_t cpuBefore = cpuOfAll();
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        Call(conn.get(), "Ping", &payload);
        std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        hopUs.push_back(took.count() / 2);
    }
    const double cpuPerRoundTripUs = static_cast<double>(cpuOfAll() - cpuBefore) / 1e3 / rounds;

    // One way: every message is queued for sending at once, as fast as the
    // daemon takes them; the count that comes back after the last one (the
    // pong takes a connection's messages in order) ends the run.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        Message msg(dbus_message_new_method_call(kName, kPath, kInterface, "Push"));
        const unsigned char* bytes = payload.data();
        int n = static_cast<int>(payload.size());
        dbus_message_append_args(msg.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, n,
                                 DBUS_TYPE_INVALID);
        dbus_message_set_no_reply(msg.get(), TRUE);
        if (!dbus_connection_send(conn.get(), msg.get(), nullptr)) Fail("out of memory");
    }
    Message counted = Call(conn.get(), "Count", nullptr);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    dbus_uint32_t arrived = 0;
    Error countError;
    if (!dbus_message_get_args(counted.get(), countError.get(), DBUS_TYPE_UINT32, &arrived,
                               DBUS_TYPE_INVALID) ||
        arrived != static_cast<dbus_uint32_t>(rounds)) {
        Fail("the pong did not count every one-way message");
    }
    const double oneWayRate = rounds / took.count();

    Call(conn.get(), "Quit", nullptr);
    std::sort(hopUs.begin(), hopUs.end());
    double p50 = hopUs[hopUs.size() / 2];
    double p99 = hopUs[hopUs.size() * 99 / 100];
    std::printf("dbus-daemon\n");
    std::printf("  routed hop, method call 1 KiB:       p50 %8.1f us   p99 %8.1f us  (%d hops)\n",
                p50, p99, rounds);
    std::printf("  one-way method call 1 KiB:           %10.0f msg/s\n", oneWayRate);
    std::printf("  CPU per round trip, 3 processes:     %8.1f us\n", cpuPerRoundTripUs);
    std::printf("dbus_hop_p50_us=%.2f\ndbus_hop_p99_us=%.2f\n", p50, p99);
    std::printf("dbus_oneway_msgs_per_s=%.0f\ndbus_cpu_per_round_trip_us=%.2f\n", oneWayRate,
                cpuPerRoundTripUs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string role = argc > 1 ? argv[1] : "";
    if (role == "pong") return RunPong();
    if (role == "ping") {
        std::vector<pid_t> others;
        for (int i = 3; i < argc; ++i) others.push_back(static_cast<pid_t>(std::atoi(argv[i])));
        return RunPing(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000, others);
    }
    std::fprintf(stderr, "usage: dbus_pingpong pong | ping [N] [PID...]\n");
    return 2;
}

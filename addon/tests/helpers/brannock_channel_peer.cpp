// Brannock's channel service in a process of its own, as the router runs it, driven by a test of
// the addon. Commands, one per line on standard input:
//   start                     open the client end and start the reader -> "started 1" / "started 0"
//   startServer               open the server end and start the reader -> "started 1" / "started 0"
//   startPending              open the client end on a thread of its own; its answer, "started 1"
//                             or "started 0", comes when that start ends
//   stop                      close the end and stop the reader, as uninit does -> "stopped"
//   race <rounds>             <rounds> opens of the client end (on this thread, which holds the
//                             lock as the router's main thread does) while another thread closes
//                             the end <rounds> times, and two more start and stop the reader
//                             <rounds> times each                     -> "raced"
//   logs                      from now on print every log line as "log <line>" -> "logs"
//   echo                      from now on send every text received back -> "echo"
//   write <text>              send one text                            -> "write 1" / "write 0"
//   writeMany <name> <n> <t>  <t> threads send <n> texts each, named <name><thread>
//                                                                      -> "wrote <texts sent>"
// Every text received is reported as "text <text>", or as "long <length> <first> <last>" when it
// is longer than a line should be.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processcom/processCom.h"
#include "router/channel/sem_share_memory_service.h"

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The same packet-shaped text as the addon's tests make.
std::string packet(const std::string& sender, int n) {
    std::string number = std::to_string(n);
    return "1111 44332211 " + number + " 0 65535 " + std::to_string(sender.size() + 8) + " " +
           sender + "-" + std::string(6 - std::min<size_t>(6, number.size()), '0') + number;
}

// Texts to send back, sent by a thread of their own so that the reader never waits on a send.
class Echo {
  public:
    void push(std::string text) {
        {
            std::lock_guard lock(mutex_);
            texts_.push_back(std::move(text));
        }
        wake_.notify_one();
    }
    std::string pop() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !texts_.empty(); });
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        return text;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> texts_;
};

}  // namespace

int main() {
    // The service's log lines (one per text) would only fill a log file beside the test.
    static std::atomic<bool> showLogs{false};
    processCom::SetLogReciver([](char* line) {
        if (showLogs) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            say("log " + text);
        }
        return 0;
    });
    Echo echo;
    bool echoing = false;
    std::mutex echoMutex;
    CECP::SemShareMemoryService service([&](const char* received) {
        std::string text(received);
        if (text.size() > 200) {
            say("long " + std::to_string(text.size()) + " " + text.front() + " " + text.back());
        } else {
            say("text " + text);
        }
        std::lock_guard lock(echoMutex);
        if (echoing) echo.push(std::move(text));
    });
    std::thread([&] {
        for (;;) {
            std::string text = echo.pop();
            service.send(text.data(), text.size());
        }
    }).detach();

    std::vector<std::thread> pending;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "start") {
            say(service.init() ? "started 1" : "started 0");
        } else if (line == "startServer") {
            bool started = service.startServer(true);
            if (started) service.startRecvThread();
            say(started ? "started 1" : "started 0");
        } else if (line == "startPending") {
            pending.emplace_back([&] { say(service.init() ? "started 1" : "started 0"); });
        } else if (line == "stop") {
            service.uninit();
            say("stopped");
        } else if (line.rfind("race ", 0) == 0) {
            int rounds = std::stoi(line.substr(5));
            std::vector<std::thread> others;
            others.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) service.uninit();
            });
            others.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) service.startRecvThread();
            });
            others.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) service.stopRecvThread();
            });
            for (int i = 0; i < rounds; ++i) service.init();
            for (auto& other : others) other.join();
            say("raced");
        } else if (line == "logs") {
            showLogs = true;
            say("logs");
        } else if (line == "echo") {
            std::lock_guard lock(echoMutex);
            echoing = true;
            say("echo");
        } else if (line.rfind("write ", 0) == 0) {
            std::string text = line.substr(6);
            say(service.send(text.data(), text.size()) ? "write 1" : "write 0");
        } else if (line.rfind("writeMany ", 0) == 0) {
            char name[64] = {};
            int count = 0;
            int threads = 0;
            std::sscanf(line.c_str(), "writeMany %63s %d %d", name, &count, &threads);
            std::vector<std::thread> senders;
            std::vector<int> sent(threads, 0);
            for (int t = 0; t < threads; ++t) {
                senders.emplace_back([&, t] {
                    for (int i = 0; i < count; ++i) {
                        std::string text = packet(name + std::to_string(t), i);
                        if (service.send(text.data(), text.size())) ++sent[t];
                    }
                });
            }
            int total = 0;
            for (int t = 0; t < threads; ++t) {
                senders[t].join();
                total += sent[t];
            }
            say("wrote " + std::to_string(total));
        }
    }
    for (auto& start : pending) start.join();
    service.uninit();
    return 0;
}

// An end of ours in a process of its own, run through the router's channel
// service: the client end (`channel_end_peer client`) as the router runs it, or
// the server end (`channel_end_peer server`) with the same reader and sender, as
// a desktop client of ours would. Its log lines are dropped unless `log` is given
// as second argument (then each is printed as "LOG <line>").
//
// Commands, one per stdin line (lines printed: see peer_lines.h):
//   start                  client: init; server: start the server end and the reader
//   the sending commands of peer_commands.h
//   uninit                 close the end and stop the reader
//   exit                   end at once, holding whatever the end holds
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "processcom/processCom.h"
#include "router/channel/sem_share_memory_service.h"
#include "router/channel/tests/helpers/peer_commands.h"
#include "router/channel/tests/helpers/peer_lines.h"

int main(int argc, char** argv) {
    const bool server = argc > 1 && std::string(argv[1]) == "server";
    const bool log = argc > 2 && std::string(argv[2]) == "log";
    processCom::SetLogReciver([log](char* line) {
        if (log) {
            std::string text(line);
            for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
                text.replace(at, 1, "\\n");
            }
            channeltest::Say("LOG " + text);
        }
        return 0;
    });

    CECP::SemShareMemoryService service([](const char* text) { channeltest::SayReceived(text); });
    auto send = [&service](const std::string& text) {
        return service.send(text.data(), text.size());
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "start") {
            bool ok = server ? service.startServer(true) : service.init();
            if (ok && server) service.startRecvThread();
            channeltest::Say(ok ? "READY" : "FAILED");
        } else if (channeltest::HandleSendCommand(command, in, send)) {
        } else if (command == "uninit") {
            service.uninit();
            channeltest::Say("DONE uninit");
        } else if (command == "exit") {
            break;
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
}

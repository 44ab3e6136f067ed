#include "router/agent_server_probe.h"

#include <cstdio>
#include <ctime>

#include "processcom/client.h"

namespace {

constexpr int kProbeMailboxSize = 1048576;

}  // namespace

bool isAgentServerOnline() {
    char id[32];
    std::snprintf(id, sizeof id, "client_%lld", static_cast<long long>(std::time(nullptr)));
    processCom::Client probe;
    return probe.InitClient(id, kProbeMailboxSize, {}) && probe.IsServerAlive();
}

#include "router/agent_server_probe.h"

#include <string>

#include "processcom/client.h"
#include "processcom/router_state.h"
#include "router/client_id.h"

namespace {

constexpr int kProbeMailboxSize = 1048576;

}  // namespace

bool isAgentServerOnline() {
    const std::string id = CECP::newClientId();
    processCom::Client probe;
    if (probe.InitClient(id.c_str(), kProbeMailboxSize, {})) return probe.IsServerAlive();
    // The probe could not be made (its mailbox could not be created): that says
    // nothing about another router, and a wrong no would start a router beside
    // one that serves. A look at the router's mailbox answers instead.
    return processCom::LookAtRouter().served;
}

// Whether another router instance (the AgentServer) serves on this machine.
#pragma once

// Builds a throw-away processCom client named "client_" and the Unix time, with
// a mailbox of its own, and tests whether the router mailbox can be opened. The
// client never registers and is gone again on return.
bool isAgentServerOnline();

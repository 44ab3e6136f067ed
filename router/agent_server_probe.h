// Whether another router instance (the AgentServer) serves on this machine.
#pragma once

// Builds a throw-away processCom client (its id from newClientId) with a
// mailbox of its own, and tests whether the router mailbox can be opened and
// is served. The client never registers and is gone again on return. When the
// probe cannot be made at all, a look at the router's mailbox answers.
bool isAgentServerOnline();

// Ids of the participants the router program makes of its own (the probe for
// another router, the session's client, the forwarding participant): "client_"
// and the Unix time in seconds, then the program's process id and a number
// counted within the process, so that two made within one second, in one
// program or in two, never share an id (a participant's mailbox is named after
// its id, and a second one of the same name cannot be made).
#pragma once

#include <string>

namespace CECP {

// At most 31 characters: ten digits of seconds, ten of a process id, two of
// the count (it goes round after 100, far more than the program makes in a
// second).
std::string newClientId();

}  // namespace CECP

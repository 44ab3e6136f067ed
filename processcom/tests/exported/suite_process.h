// The two things the round trip asks of its system besides the interface: its
// own process id, and an object namespace of its own, so that it neither sees
// nor disturbs a router that runs on the machine. One source file per system.
#pragma once

namespace exported {

unsigned long OwnProcessId();

// Sets PLATFORM_OBJECT_DIR for this process; false when it could not.
bool EnterPrivateNamespace();
// Removes what EnterPrivateNamespace made, once nothing uses it any more.
void LeavePrivateNamespace();

}  // namespace exported

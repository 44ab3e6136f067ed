// What a client that is elected to succeed the router leaves for the router
// that its process starts: its copy of the participant table. A new router
// starts with the participants that were registered with the one before, so
// that none of them has to notice the change to keep receiving: a participant
// that only looks now and then whether the router's mailbox exists would
// never learn that another router had taken it over within milliseconds.
//
// The copy came from other processes (the routers' lists and announcements),
// so the router takes an entry only after its own checks (texts bounded, the
// participant's process alive, its wake-up event there, its mailbox not left
// by its reader). At most kMostHandedOver entries are kept; beyond that the
// rest are left out with a log line, and those participants come back as they
// register again.
//
// Threads: any thread may hand over or take; one mutex guards the copy.
#pragma once

#include <cstddef>
#include <vector>

#include "processcom/records.h"

namespace processCom {

// Far more participants than a machine's suite runs; a table copy is 200 bytes
// an entry.
inline constexpr size_t kMostHandedOver = 4096;

// Replaces what was handed over before.
void HandOverParticipants(std::vector<IdentificationItem> participants);

// What was handed over and is still there to join a router now: checked entry
// by entry. What was handed over is taken, whatever the checks say.
std::vector<IdentificationItem> TakeHandedOverParticipants();

}  // namespace processCom

// Named objects that senders open for every message although their existence
// says nothing about whether their owner lives: a mailbox's lock event, holder
// mutex and reader mutex, and the router's wake-up event. Once opened they stay open here
// (the most recently used ones, up to a bound), so the next message to the same
// receiver skips opening them. Mailbox mappings and participants' wake-up events
// are never kept: others judge a participant alive by whether those exist.
//
// A kept handle holds its object alive. So kept handles go as soon as the
// mailbox they belong to goes (a sender finds its mapping gone, a liveness pass
// or a departure announcement drops its owner), when the last participant of
// this process ends, and when the process exits normally: after that nothing of
// ours is left in the object namespace.
#pragma once

#include <memory>
#include <string>

#include "platform/handle.h"

namespace processCom {

using SharedHandle = std::shared_ptr<const platform::UniqueHandle>;

// The kept handle on `name`, opening it with `open` if it is not kept yet; null
// (with the platform's last error) when it cannot be opened. A handle stays valid
// for as long as the caller holds it, even if it drops out of the cache.
SharedHandle KeptHandle(const std::string& name, platform::Handle (*open)(const char*));

// Closes the kept handles of the mailbox whose lock is `lockName` (its lock
// event, holder mutex and reader mutex); callers that still hold one keep it
// until they let go.
void ForgetMailboxHandles(const std::string& lockName);
// Closes the kept handle on `name`, if any.
void ForgetKeptHandle(const std::string& name);
// Closes every kept handle.
void ForgetAllKeptHandles();

// Held by every participant (client or router server) of this process while it
// lives; when the last one goes, the kept handles go with it.
class KeptHandlesUser {
  public:
    KeptHandlesUser();
    ~KeptHandlesUser();
    KeptHandlesUser(const KeptHandlesUser&) = delete;
    KeptHandlesUser& operator=(const KeptHandlesUser&) = delete;
};

}  // namespace processCom

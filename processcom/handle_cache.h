// Named objects that senders open for every message although their existence
// says nothing about whether their owner lives: a mailbox's lock event and
// holder mutex, and the router's wake-up event. Once opened they stay open here
// (the most recently used ones, up to a bound), so the next message to the same
// receiver skips opening them. Mailbox mappings and participants' wake-up events
// are never kept: others judge a participant alive by whether those exist.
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

}  // namespace processCom

// Whether a router program runs on this machine. The program makes the
// instance event "BrannockExisitEvent" at its start and keeps it for its life;
// its existence alone says little at the moment that matters most: a program
// that has just been killed leaves the event in existence until the system has
// finished tearing the process down, and anybody who opens it to look holds it
// for a moment too. So the program also holds the event's holder mutex for its
// life (RouterInstanceMark), which the system gives up as abandoned the moment
// the holder's thread is gone, before anything else of the process: a look at
// that mutex cannot be fooled by a dead program.
//
// Threads: a RouterInstanceMark is made and destroyed on one thread, which
// holds the mutex in between (the router program's main thread, which never
// ends before the program).
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace processCom {

// The router program's instance event.
inline constexpr const char* kRouterInstanceEventName = "BrannockExisitEvent";

class RouterInstanceMark {
  public:
    RouterInstanceMark();
    ~RouterInstanceMark();
    RouterInstanceMark(const RouterInstanceMark&) = delete;
    RouterInstanceMark& operator=(const RouterInstanceMark&) = delete;
    // Whether this mark holds the holder mutex.
    bool Held() const { return held; }

  private:
    platform::UniqueHandle mutex;
    bool held = false;
};

// Whether a router program runs: its instance event exists and, when it marks
// itself as RouterInstanceMark does, the mark's holder is alive. `patienceMs`:
// how long a mutex held for a moment by somebody else who looks is waited for.
bool RouterInstanceLives(uint32_t patienceMs);

}  // namespace processCom

// A receiver's gate: the router's word to the senders of ours that it holds as
// much for that receiver as it lets them hand it, so that they wait before
// they route more to it, and a sender that outpaces its receiver is slowed to
// the receiver's pace instead of filling the router.
//
// The rule, kept here and nowhere else: a receiver's gate closes when
// kGateMessages or kGateBytes wait for it, or when all queues together hold
// kGateBytesInAll and anything waits for it; it opens again once its queue,
// and all of them together, are down to half of that. The router (its
// delivery, delivery_service.h) tells the gates how much waits; the gates show
// on the router's page (router_state.h), where senders read them without a
// lock. A page without a free slot leaves a gate open: the delivery's hard
// bound still holds. Anybody who opens the router's mailbox can write the page
// too, so what a sender reads there only ever makes it wait within its own
// bound.
//
// Threads: the router's side is used under its owner's lock; the senders' side
// by any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>

namespace processCom {

struct RouterState;
class StopSignal;

class Gates {
  public:
    using Clock = std::chrono::steady_clock;

    // What waits for one receiver.
    struct Load {
        size_t messages = 0;
        size_t bytes = 0;
    };

    // The router's side. Shows the gates on `page` (null: on none). A page is
    // new, every gate on it open: those closed are shut on it again.
    void Attach(RouterState* page);
    // Opens or closes the gate of `id` by the rule, after its queue (`load`)
    // or all of them together (`total` bytes) changed.
    void Update(const std::string& id, Load load, size_t total);
    // After all queues together shrank: each closed gate is looked at again,
    // when the total is down to where it may open (or always, with `force`).
    void Shrunk(const std::function<Load(const std::string&)>& loadOf, size_t total,
                bool force = false);

    // The senders' side: whether the gate of `id` is closed on `page`.
    static bool IsClosed(const RouterState& page, const std::string& id);
    // Waits while `closed` says the gate is closed, looking again in short
    // pauses, until `deadline`; false when it is still closed then, or when
    // `stop` is requested.
    static bool WaitOpen(const std::function<bool()>& closed, Clock::time_point deadline,
                         StopSignal& stop);

  private:
    // False when every slot of the page is taken.
    bool CloseOnPage(const std::string& id);
    void OpenOnPage(const std::string& id);

    RouterState* page = nullptr;
    std::set<std::string> closed;
};

}  // namespace processCom

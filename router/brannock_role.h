// The router program's role, from its start to its end: whether it serves as
// the suite's router, or stands by as the desktop client's CECP client while
// another router serves, and what becomes of the desktop client's texts in
// each case. Every move from one state to another is made in brannock_role.cpp
// and logged there; nothing else in the program keeps a flag of its own about
// the role.
//
//   kStarting    the channel is opening; no router server yet. Texts from the
//                desktop client are kept.
//   kServing     this program's router server serves; texts go through it.
//   kStandingBy  another router serves (a participant elected while this
//                program was away, or one that a participant's message put in
//                this program's place); the forwarding participant is joining
//                it. Texts are kept.
//   kForwarding  the forwarding participant has joined the other router and
//                knows its participants; texts go from a queue to each of them
//                through a delivery of our own (a queue per receiver, a stuck
//                receiver dropped with a counted line), never from the
//                channel's reader thread.
//
// Moves: kStarting -> kServing (no other router, ours started) or kStandingBy
// (another router serves, or came first); kStandingBy -> kForwarding (the
// forwarding participant joined); kStandingBy/kForwarding -> kServing (the
// other router has gone: its process is watched, so this is noticed at once,
// and the role is taken back); kServing -> kStandingBy (a participant's
// router-online message stopped our service, or another router took it).
// Kept texts go out, in order, as soon as the program serves or forwards; a
// bound drops the oldest with a counted line.
//
// Threads: begin runs on the main thread before the others exist; run is the
// role thread's body (monitorAgentServerThread); takeText runs on the channel's
// reader thread; the forwarding participant joins on a thread of its own so
// that the role thread is free to notice the other router's end meanwhile;
// forwarded texts leave from the forwarding queue's thread. One mutex guards
// the state and what belongs to it; it is never held while waiting for another
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "processcom/client.h"
#include "processcom/delivery_service.h"
#include "processcom/process_watch.h"
#include "processcom/stop_signal.h"
#include "router/cecp_manager.h"
#include "router/packet_sender.h"

class BrannockRole {
  public:
    enum class State { kStarting, kServing, kStandingBy, kForwarding };

    // Becomes the process-wide instance; installs itself as the manager's text
    // gate, before the channel opens.
    explicit BrannockRole(CECPManager& manager);
    ~BrannockRole();
    BrannockRole(const BrannockRole&) = delete;
    BrannockRole& operator=(const BrannockRole&) = delete;

    static BrannockRole* getInstance();

    // The start: the probe for another router, the channel, and the router
    // server unless another serves. False (logged) when the program must end
    // with exit code 0.
    bool begin();
    // The role thread: every 2000 ms, and at once when the other router's
    // process ends, looks whether the role must change. Never returns.
    [[noreturn]] void run();
    // A text from the desktop client; true when the role took it (kept or
    // queued for forwarding), false when it goes through the router server.
    bool takeText(const char* text, std::size_t length);

    State state();
    static const char* name(State state);

  private:
    // The move itself, with its line. Called with mMutex held.
    void moveTo(State next, const char* why);
    // Starts this program's router server; on success the forwarding
    // participant goes and the kept texts go out. Role thread or begin only.
    bool takeRole();
    // Keeps a text until it can go out; the oldest goes (counted, logged)
    // beyond the bound. Called with mMutex held.
    void keep(std::string text);
    // Sends the kept texts through the router server until none is left.
    void drainThroughServer();
    // The role thread's look while another router serves.
    void lookWhileStandingBy();
    // Watches the process of the router that serves now.
    void watchRouter(std::uint32_t pid);
    // Starts the forwarding participant's joining, unless it is under way.
    void startJoining();
    // The joining thread's body.
    void joinAsForwarder();
    // The forwarding queue's thread: one text to every participant.
    void forward(const std::string& text);

    CECPManager& mManager;

    std::mutex mMutex;
    State mState = State::kStarting;
    std::deque<std::string> mKept;
    std::size_t mKeptBytes = 0;
    // Kept texts are being sent through the router server: new ones queue
    // behind them.
    bool mDraining = false;
    std::shared_ptr<processCom::Client> mForwarder;
    bool mJoining = false;

    // Wakes the role thread: the other router's process has ended.
    processCom::StopSignal mWake;
    std::unique_ptr<processCom::ProcessWatch> mRouterWatch;
    std::uint32_t mWatchedPid = 0;
    std::thread mJoiner;

    // Forwarded texts: their own delivery, then their queue (whose thread uses
    // the delivery, so it goes first).
    processCom::DeliveryService mDelivery;
    CECP::PacketSender mForwardQueue;
};

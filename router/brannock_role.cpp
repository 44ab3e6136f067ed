#include "router/brannock_role.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "processcom/item_text.h"
#include "processcom/log_writer.h"
#include "processcom/records.h"
#include "processcom/router_state.h"
#include "processcom/test_point.h"
#include "router/agent_server_probe.h"
#include "router/client_id.h"

namespace {

BrannockRole* instance = nullptr;

// The role thread looks this often whether the role must change; it is woken
// at once, besides, when the other router's process ends.
constexpr std::uint32_t kRolePeriodMs = 2000;
// A router server that could not start while no router serves (another may be
// taking the mailbox over at the same moment) is tried again this soon, then
// in doubling pauses up to the period.
constexpr std::uint32_t kFirstRetryMs = 50;
// Texts from the desktop client that wait while nobody can be reached yet (the
// program starts, or stands by and its forwarding participant has not joined):
// at most this many, the oldest dropped with a line that counts them. The
// bytes bound the memory; the count is set so that a desktop client sending a
// few hundred short texts a second loses none while a router comes back (a few
// seconds).
constexpr std::size_t kMaxKeptTexts = 8192;
constexpr std::size_t kMaxKeptBytes = 16u << 20;
// The forwarding participant's mailbox: it receives only the router's
// announcements and lists.
constexpr int kForwarderMailboxSize = 1048576;

}  // namespace

BrannockRole::BrannockRole(CECPManager& manager)
    : mManager(manager),
      // Room for everything that was kept while nobody could be reached.
      mForwardQueue([this](std::string text) { forward(text); }, kMaxKeptTexts, kMaxKeptBytes) {
    instance = this;
    if (!mDelivery.Attach(nullptr, platform::kNullHandle)) {
        processCom::WriteLog("BrannockRole the forwarding delivery cannt run\n");
    }
    mManager.setTextGate(
        [this](const char* text, std::size_t length) { return takeText(text, length); });
}

BrannockRole::~BrannockRole() {
    mManager.setTextGate({});
    mForwardQueue.stop();
    if (mJoiner.joinable()) mJoiner.join();
    std::lock_guard lock(mMutex);
    if (!mKept.empty()) {
        processCom::WriteLog("BrannockRole the program ends ,%zu texts dropped\n", mKept.size());
    }
    mForwarder.reset();
}

BrannockRole* BrannockRole::getInstance() {
    return instance;
}

const char* BrannockRole::name(State state) {
    switch (state) {
        case State::kStarting:
            return "starting";
        case State::kServing:
            return "serving";
        case State::kStandingBy:
            return "standing by";
        case State::kForwarding:
            return "forwarding";
    }
    return "?";
}

BrannockRole::State BrannockRole::state() {
    std::lock_guard lock(mMutex);
    return mState;
}

void BrannockRole::moveTo(State next, const char* why) {
    processCom::WriteLog("BrannockRole %s -> %s ,%s\n", name(mState), name(next), why);
    mState = next;
}

bool BrannockRole::begin() {
    if (isAgentServerOnline()) {
        processCom::WriteLog(
            "The AgentServer is online ,current platform only start cecp client \n");
        if (!mManager.InitCECPClient()) {
            processCom::WriteLog(
                "InitCECPClient error ,it may be exisit old version  Domora.exe or other client "
                "support CECP Client server\n");
            return false;
        }
        processCom::WriteLog("platform start cecp client success\n");
        std::lock_guard lock(mMutex);
        moveTo(State::kStandingBy, "another router serves");
        return true;
    }
    if (!mManager.InitCECPClient()) {
        processCom::WriteLog("Please try to close all old version  Domora.exe \n");
        return false;
    }
    // The channel is open and nothing serves yet: a test may write here.
    processCom::ReachTestPoint("role.channel-open");
    if (takeRole()) return true;
    // Another router came first (a participant elected while this program was
    // away, say): this one stands by as the CECP client and takes the router
    // role once that router goes, as if it had found it at the probe. The
    // desktop client's channel stays served.
    processCom::WriteLog("The Brannock instance is running \n");
    processCom::WriteLog("The AgentServer is online ,current platform only start cecp client \n");
    std::lock_guard lock(mMutex);
    moveTo(State::kStandingBy, "another router came first");
    return true;
}

void BrannockRole::run() {
    // The first look at once: standing by, the other router's process is
    // watched from then on.
    std::uint32_t pause = 0;
    std::uint32_t retry = kFirstRetryMs;
    for (;;) {
        mWake.WaitFor(pause);
        pause = kRolePeriodMs;
        if (state() == State::kServing) {
            // Our router stops its service when a participant says that another
            // router comes online; then this program stands by, as it does when
            // it finds another router at its start, and takes the role back if
            // that router goes or never comes.
            const processCom::RouterSight sight = processCom::LookAtRouter();
            if (sight.served && (sight.pid == 0 || sight.pid == platform::GetCurrentProcessId())) {
                continue;
            }
            processCom::WriteLog("The router service has stopped ,stand by as the cecp client \n");
            std::lock_guard lock(mMutex);
            moveTo(State::kStandingBy, "our router server stopped");
        }
        // Whether the other router still serves: a look at its mailbox, its
        // reader and the process its page names, which a router that has just
        // been killed cannot fake.
        const processCom::RouterSight sight = processCom::LookAtRouter();
        if (sight.served) {
            retry = kFirstRetryMs;
            watchRouter(sight.pid);
            startJoining();
            continue;
        }
        if (takeRole()) {
            processCom::WriteLog("The AgentServerOnline outline ,will start new server \n");
            retry = kFirstRetryMs;
        } else {
            processCom::WriteLog("The Brannock instance is running \n");
            pause = retry;
            retry = std::min(retry * 2, kRolePeriodMs);
        }
    }
}

bool BrannockRole::takeRole() {
    std::shared_ptr<processCom::Client> forwarder;
    {
        std::lock_guard lock(mMutex);
        forwarder = mForwarder;
    }
    // Our router carries on with the participants the forwarding participant
    // knows, among them any that never look for a new router.
    if (forwarder) forwarder->HandOverTable();
    // The forwarding participant stays until our router serves: texts keep
    // reaching the participants through it if the start fails.
    if (!mManager.initNewServer()) return false;
    std::shared_ptr<processCom::Client> joinedMeanwhile;
    {
        std::lock_guard lock(mMutex);
        joinedMeanwhile = std::move(mForwarder);
        mDraining = true;
        moveTo(State::kServing, "our router server started");
    }
    // Its threads end before it goes; not under the lock.
    joinedMeanwhile.reset();
    forwarder.reset();
    mRouterWatch.reset();
    mWatchedPid = 0;
    drainThroughServer();
    return true;
}

void BrannockRole::drainThroughServer() {
    for (;;) {
        std::string text;
        {
            std::lock_guard lock(mMutex);
            if (mKept.empty()) {
                mDraining = false;
                mKeptBytes = 0;
                return;
            }
            text = std::move(mKept.front());
            mKept.pop_front();
            mKeptBytes -= text.size();
        }
        mManager.deliverThroughServer(text);
    }
}

bool BrannockRole::takeText(const char* text, std::size_t length) {
    std::lock_guard lock(mMutex);
    switch (mState) {
        case State::kServing:
            if (!mDraining) return false;
            keep(std::string(text, length));
            return true;
        case State::kStarting:
        case State::kStandingBy:
            keep(std::string(text, length));
            return true;
        case State::kForwarding:
            // The queue says it when it drops a text.
            mForwardQueue.post(std::string(text, length));
            return true;
    }
    return false;
}

void BrannockRole::keep(std::string text) {
    // Judged first: a text that could never be kept makes no room.
    if (text.size() > kMaxKeptBytes) {
        processCom::WriteLog(
            "CECPSession::onReceivePacket no participant can be reached yet ,1 texts dropped\n");
        return;
    }
    std::size_t dropped = 0;
    while (!mKept.empty() &&
           (mKept.size() >= kMaxKeptTexts || mKeptBytes + text.size() > kMaxKeptBytes)) {
        mKeptBytes -= mKept.front().size();
        mKept.pop_front();
        ++dropped;
    }
    if (dropped > 0) {
        processCom::WriteLog(
            "CECPSession::onReceivePacket no participant can be reached yet ,%zu texts dropped\n",
            dropped);
    }
    mKeptBytes += text.size();
    mKept.push_back(std::move(text));
}

void BrannockRole::watchRouter(std::uint32_t pid) {
    if (pid == mWatchedPid && mRouterWatch) return;
    mRouterWatch.reset();
    mWatchedPid = pid;
    if (pid == 0 || pid == platform::GetCurrentProcessId()) return;
    mRouterWatch = std::make_unique<processCom::ProcessWatch>(pid, [this] { mWake.Nudge(); });
    // Ended between the look and the watch: nothing would tell us.
    if (!mRouterWatch->Watching()) mWake.Nudge();
}

void BrannockRole::startJoining() {
    {
        std::lock_guard lock(mMutex);
        if (mJoining || mForwarder || mState != State::kStandingBy) return;
        mJoining = true;
    }
    // The one before has finished: it cleared mJoining on its way out.
    if (mJoiner.joinable()) mJoiner.join();
    try {
        mJoiner = std::thread([this] { joinAsForwarder(); });
    } catch (const std::system_error& refused) {
        processCom::WriteLog("BrannockRole cannt start the joining thread ,%s\n", refused.what());
        std::lock_guard lock(mMutex);
        mJoining = false;
    }
}

void BrannockRole::joinAsForwarder() {
    const std::string id = CECP::newClientId();
    auto forwarder = std::make_shared<processCom::Client>();
    // It takes part only to know the participants: whatever is sent to it is
    // dropped, and it runs no successor callbacks (this program takes the
    // router role back itself when the other router goes).
    const bool joined =
        forwarder->InitClient(id.c_str(), kForwarderMailboxSize,
                              [](char*, char*, int) { return 0; }) &&
        forwarder->RegToRouter() && forwarder->GetAllOnlineClient();
    std::shared_ptr<processCom::Client> discarded;
    {
        std::lock_guard lock(mMutex);
        mJoining = false;
        if (!joined) {
            processCom::WriteLog(
                "BrannockRole::joinAsForwarder the participant %s cannt join ,try later\n",
                id.c_str());
            discarded = std::move(forwarder);
        } else if (mState != State::kStandingBy) {
            // The role came back meanwhile: it is not needed.
            discarded = std::move(forwarder);
        } else {
            mForwarder = std::move(forwarder);
            processCom::WriteLog(
                "BrannockRole::joinAsForwarder texts reach the participants through %s\n",
                id.c_str());
            // What was kept goes first, in order, then what comes.
            for (std::string& text : mKept) mForwardQueue.post(std::move(text));
            mKept.clear();
            mKeptBytes = 0;
            moveTo(State::kForwarding, "the forwarding participant joined the other router");
        }
    }
    // Its threads end before it goes; not under the lock.
    discarded.reset();
}

void BrannockRole::forward(const std::string& text) {
    std::shared_ptr<processCom::Client> forwarder;
    {
        std::lock_guard lock(mMutex);
        forwarder = mForwarder;
    }
    // The role came back to this program since the text was queued: our router
    // knows the participants now.
    if (!forwarder) {
        mManager.deliverThroughServer(text);
        return;
    }
    std::vector<processCom::IdentificationItem> receivers;
    {
        std::lock_guard lock(forwarder->GetTableMutex());
        forwarder->GetTable()->ForEach([&](const processCom::IdentificationItem& item) {
            receivers.push_back(item);
            return true;
        });
    }
    const int length = static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX));
    for (processCom::IdentificationItem& receiver : receivers) {
        // Entries came from other processes.
        processCom::TerminateItemText(&receiver);
        if (std::strcmp(receiver.id, processCom::kRouterId) == 0 ||
            forwarder->GetId() == receiver.id) {
            continue;
        }
        processCom::ProcessComMsgHeader header;
        if (!processCom::MakeMsgHeader(processCom::PROCESS_COM_MSG, processCom::kRouterId,
                                       receiver.id, text.data(), length, 1, 0, &header)) {
            continue;
        }
        // Written at once or queued for this receiver alone; a receiver that
        // takes nothing for long is dropped by the delivery, with its line.
        if (mDelivery.Post(receiver, header, text.data()) ==
            processCom::DeliveryService::Result::kFull) {
            processCom::WriteLog(
                "BrannockRole::forward the queue for %s is full ,1 texts dropped\n", receiver.id);
        }
    }
}

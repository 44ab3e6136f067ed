#include "router/cecp_session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/process.h"
#include "processcom/log_writer.h"
#include "router/client_id.h"

namespace CECP {
namespace {

constexpr std::uint32_t kWaitedSendTimeoutMs = 3000;
constexpr int kClientMailboxSize = 5242880;
constexpr std::uint16_t kRequestCode = 65535;
constexpr std::int32_t kFallbackOperatorType = 200;
// The shortest text that can be a CECP packet.
constexpr std::size_t kShortestPacketText = 22;
// A reply that nobody waits for (it came after its request gave up, or answers
// nothing we asked) is kept for a later waited send with the same number. Replies
// of a burst of timed-out requests fit; beyond that the oldest goes, so a peer
// that answers what was never asked cannot grow the router without limit (a reply
// holds up to a mailbox, 5 MiB).
constexpr std::size_t kMaxUnclaimedReplies = 16;

// Every CECP text starts "1111 <8-digit direction> ", so its sequence number
// begins here.
constexpr std::size_t kSequenceField = 14;

// The sequence number as the text writes it, when it is a plain decimal number
// that does not fit the packet's 16 bits but fits 32: requests are numbered in
// 32 bits and their replies carry the number in full.
std::optional<std::uint32_t> wideSequence(const std::string& text) {
    if (text.size() <= kSequenceField) return std::nullopt;
    std::size_t end = text.find(' ', kSequenceField);
    if (end == std::string::npos) end = text.size();
    std::size_t digits = end - kSequenceField;
    if (digits == 0 || digits > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = kSequenceField; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (value <= 0xFFFF || value > 0xFFFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// `text` with its sequence number (known to be a plain number) replaced.
std::string withSequence(const std::string& text, std::uint32_t seq) {
    std::size_t end = text.find(' ', kSequenceField);
    if (end == std::string::npos) end = text.size();
    std::string out = text.substr(0, kSequenceField);
    out += std::to_string(seq);
    out.append(text, end, std::string::npos);
    return out;
}

bool isPeerText(const std::string& text) {
    return text.size() >= kShortestPacketText && text.compare(0, 4, "1111") == 0 &&
           text.compare(5, 8, "44332211") == 0;
}

}  // namespace

CECPSession::CECPSession(std::shared_ptr<OperatorFactory> factory)
    : mOperatorFactory(std::move(factory)),
      mSender([this](std::string text) { sendPacketThread(std::move(text)); }) {}

CECPSession::~CECPSession() {
    // Our own client first: its threads call back into us, and its monitor may be
    // opening the channel for us. It goes with its last facade, after its
    // threads have ended.
    mClient = processCom::MultiProcessComunicateWrapClient();
    // No more sends are taken; then the channel goes (its reader calls back into
    // us, and a send in progress ends once the end is closed); then the sending
    // thread, which uses both, is waited for.
    mSender.close();
    if (auto service = currentService()) service->uninit();
    mSender.stop();
}

std::shared_ptr<SemShareMemoryService> CECPSession::currentService() {
    std::lock_guard lock(mStateMutex);
    return mShareMemoryService;
}

void CECPSession::replaceService(std::shared_ptr<SemShareMemoryService> fresh) {
    std::shared_ptr<SemShareMemoryService> old = currentService();
    // The channel's state belongs to the process: the old service is shut down
    // and gone before the new one opens, and a send still inside it returns
    // first.
    if (old) old->uninit();
    {
        std::unique_lock use(mServiceUse);
        std::lock_guard lock(mStateMutex);
        mShareMemoryService = std::move(fresh);
    }
    old.reset();
}

bool CECPSession::init(bool useChannel, processCom::RecvDataCallBack callback) {
    {
        std::lock_guard lock(mStateMutex);
        mRecvCallBack = callback;
    }
    // Without its sending thread (the system refused it) no text would reach
    // the desktop client: the transport is not ready.
    if (!mSender.running()) return false;
    if (!useChannel) return initNewClient();

    auto service = std::make_shared<SemShareMemoryService>(
        [this](const char* text) { onReceivePacket(text); });
    replaceService(service);
    if (!service->init()) {
        processCom::WriteLog(
            "CECPSession::init the CECP server donnt run ,please run DomoraLogin.exe first \n");
        return false;
    }
    return true;
}

bool CECPSession::sendPacket(std::int32_t seq, std::int32_t type, const std::string& text,
                             bool wait) {
    if (wait) return sendPacketAndWait(seq, type, text, kWaitedSendTimeoutMs);
    return sendPacketAsync(type, text);
}

bool CECPSession::sendPacketAsync(std::int32_t /*type*/, const std::string& text) {
    return mSender.post(text);
}

void CECPSession::sendPacketThread(std::string text) {
    sendText(text);
}

bool CECPSession::sendText(const std::string& text) {
    std::shared_lock use(mServiceUse);
    auto service = currentService();
    if (!service) return false;
    return service->send(text.c_str(), text.size());
}

bool CECPSession::sendPacketAndWait(std::int32_t seq, std::int32_t type, const std::string& text,
                                    std::uint32_t timeout) {
    {
        std::lock_guard lock(mPendingMutex);
        forgetUnclaimed(seq);
        mPendingPackets[seq] = nullptr;
    }
    std::shared_ptr<Operator> op = mOperatorFactory ? mOperatorFactory->getOperator(type) : nullptr;
    if (!sendText(text)) {
        std::lock_guard lock(mPendingMutex);
        mPendingPackets.erase(seq);
        return false;
    }

    std::unique_lock lock(mPendingMutex);
    auto answered = [&] {
        auto it = mPendingPackets.find(seq);
        return it != mPendingPackets.end() && it->second != nullptr;
    };
    if (!mPendingCondition.wait_for(lock, std::chrono::milliseconds(timeout), answered)) {
        mPendingPackets.erase(seq);
        return false;
    }
    auto it = mPendingPackets.find(seq);
    std::shared_ptr<CECPPacket> reply = std::move(it->second);
    mPendingPackets.erase(it);
    if (op) op->handle(reply);
    return true;
}

void CECPSession::forgetUnclaimed(std::int32_t seq) {
    std::erase(mUnclaimedReplies, seq);
}

void CECPSession::storeReply(std::uint32_t seq, bool wide, std::shared_ptr<CECPPacket> reply) {
    auto key = static_cast<std::int32_t>(seq);
    auto waiting = [](const auto& entry) { return entry.second == nullptr; };
    auto it = mPendingPackets.find(key);
    if (!wide && (it == mPendingPackets.end() || !waiting(*it))) {
        // A peer that keeps only the low 16 bits of a number above 65535 still
        // answers the request that waits under it.
        auto match =
            std::find_if(mPendingPackets.begin(), mPendingPackets.end(), [&](const auto& e) {
                return waiting(e) && (static_cast<std::uint32_t>(e.first) & 0xFFFF) == seq;
            });
        if (match != mPendingPackets.end()) it = match;
    }
    if (it != mPendingPackets.end() && waiting(*it)) {
        it->second = std::move(reply);
        return;
    }
    // Nobody waits: keep it under its number until a waited send reuses it.
    forgetUnclaimed(key);
    if (mUnclaimedReplies.size() >= kMaxUnclaimedReplies) {
        std::int32_t oldest = mUnclaimedReplies.front();
        mUnclaimedReplies.pop_front();
        mPendingPackets.erase(oldest);
        processCom::WriteLog("CECPSession::onRecvData drop the unclaimed reply seq %u \n",
                             static_cast<std::uint32_t>(oldest));
    }
    mPendingPackets[key] = std::move(reply);
    mUnclaimedReplies.push_back(key);
}

int CECPSession::onReceivePacket(const char* text) {
    if (text == nullptr) return 0;
    const std::size_t size = std::strlen(text);
    TextGate gate;
    {
        std::lock_guard lock(mStateMutex);
        gate = mTextGate;
    }
    // The program's role decides where a text goes while its router server
    // does not serve (router/brannock_role.h).
    if (gate && gate(text, size)) return 0;
    deliverThroughServer(text);
    return 0;
}

void CECPSession::setTextGate(TextGate gate) {
    std::lock_guard lock(mStateMutex);
    mTextGate = std::move(gate);
}

void CECPSession::deliverThroughServer(const char* text) {
    const std::uint32_t self = platform::GetCurrentProcessId();
    const int length = static_cast<int>(std::min<std::size_t>(std::strlen(text), INT_MAX));
    // The router's threads add and remove participants meanwhile. The entry is
    // copied at once and only the copy is used; its id is bounded here, since the
    // entry came from another process.
    processCom::IdentificationItem item{};
    bool found = false;
    if (const processCom::IdentificationItem* entry = mServer.GetIdentificationByPId(self)) {
        std::memcpy(&item, entry, sizeof item);
        found = true;
    }
    if (!found) {
        mServer.BroadcastMsg(text, length);
        return;
    }
    char id[sizeof item.id] = {};
    std::memcpy(id, item.id, strnlen(item.id, sizeof item.id - 1));
    processCom::WriteLog("CECPSession::onReceivePacket curPID %d item.id %s item.pid %d data %s\n",
                         static_cast<int>(self), id, static_cast<int>(item.pid), text);
    mServer.SendData(id, text, length);
}

int CECPSession::onRecvData(char* /*header*/, char* payload, int length) {
    if (payload == nullptr || length <= 0) return 1;
    std::string text(payload, strnlen(payload, static_cast<std::size_t>(length)));
    if (!isPeerText(text)) return 1;

    // The packet holds 16 bits of the sequence number; a text may carry more.
    std::optional<std::uint32_t> wide = wideSequence(text);
    auto packet = std::make_shared<CECPPacket>();
    if (!packet->parse(wide ? withSequence(text, *wide & 0xFFFF) : text)) return 1;

    if (packet->getCode() == kRequestCode) {
        std::shared_ptr<Operator> op =
            mOperatorFactory ? mOperatorFactory->getOperator(packet->getType()) : nullptr;
        if (op) {
            if (std::shared_ptr<CECPPacket> reply = op->handle(packet)) {
                std::string replyText = reply->toString();
                if (wide && reply->getSeq() == (*wide & 0xFFFF)) {
                    replyText = withSequence(replyText, *wide);
                }
                sendPacketAsync(reply->getType(), replyText);
            }
        } else if (mOperatorFactory) {
            if (auto fallback = mOperatorFactory->getOperator(kFallbackOperatorType)) {
                fallback->handle(packet);
            }
        }
        return 1;
    }

    const std::uint32_t seq = wide.value_or(packet->getSeq());
    {
        std::lock_guard lock(mPendingMutex);
        storeReply(seq, wide.has_value(), std::move(packet));
    }
    mPendingCondition.notify_all();
    return 1;
}

bool CECPSession::initNewClient() {
    const std::string clientId = newClientId();
    const char* id = clientId.c_str();
    processCom::WriteLog("initNewClient .................%s\n", id);
    if (!mClient.Init(id, kClientMailboxSize, {})) return false;
    if (!mClient.Register()) {
        processCom::WriteLog(
            "initNewClient .................Register error ,may be the route cannt running %s\n",
            id);
        return false;
    }
    if (!mClient.GetAllOnlineClient()) {
        processCom::WriteLog("initNewClient .................GetAllOnlineClient error %s\n", id);
        return false;
    }
    mClient.SetRecvDataCallBack([this](char* header, char* payload, int length) {
        return onRecvData(header, payload, length);
    });
    mClient.SetCECPInitCallBack([this] { return onCECPInit(); });
    processCom::RecvDataCallBack callback;
    {
        std::lock_guard lock(mStateMutex);
        callback = mRecvCallBack;
    }
    mClient.SetNewServerInitCallBack([this, callback] { return initNewServer(callback); });
    return true;
}

bool CECPSession::initNewServer(processCom::RecvDataCallBack callback) {
    processCom::WriteLog("   initNewServer init begin.\n");
    bool started = mServer.StartServer(std::move(callback));
    processCom::WriteLog(started ? "   initNewServer success.\n" : "   initNewServer error.\n");
    return started;
}

bool CECPSession::onCECPInit() {
    processCom::RecvDataCallBack callback;
    {
        std::lock_guard lock(mStateMutex);
        callback = mRecvCallBack;
    }
    return init(true, std::move(callback));
}

}  // namespace CECP

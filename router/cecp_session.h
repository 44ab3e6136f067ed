// The transport under the CECP manager. It sends CECP packet texts to the
// desktop client through the shared-memory channel (without waiting, or waiting
// for the reply with the same sequence number), hands the texts that come back
// from the channel to the suite's processes through the router, and can take the
// role of a processCom client of its own, whose messages it filters, parses and
// answers through the operators. It also starts the router server.
//
// Threads: sends come from the router's receive thread; texts from the channel
// arrive on the channel's reader thread; the session's own client delivers on its
// receive thread and runs the successor callbacks on its monitor thread.
// Outgoing texts that nobody waits for leave through one sending thread with a
// bounded queue (PacketSender). The destructor shuts the channel down, then stops
// and joins the sending thread, so no thread uses the session or its service
// once it has gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "processcom/client.h"
#include "processcom/processCom.h"
#include "router/cecp_packet.h"
#include "router/channel/sem_share_memory_service.h"
#include "router/operator_factory.h"
#include "router/packet_sender.h"

namespace CECP {

class CECPSession {
  public:
    explicit CECPSession(std::shared_ptr<OperatorFactory> factory);
    ~CECPSession();
    CECPSession(const CECPSession&) = delete;
    CECPSession& operator=(const CECPSession&) = delete;

    // useChannel: open the channel to the desktop client (a service opened
    // before is shut down first); otherwise register the session's own client.
    bool init(bool useChannel, processCom::RecvDataCallBack callback);

    bool sendPacket(std::int32_t seq, std::int32_t type, const std::string& text, bool wait);
    // True when the reply with the same sequence number came within `timeout`.
    bool sendPacketAndWait(std::int32_t seq, std::int32_t type, const std::string& text,
                           std::uint32_t timeout);
    // Queues the text for the sending thread; false only when the queue refused it.
    bool sendPacketAsync(std::int32_t type, const std::string& text);
    // Sends one text through the channel; the body of the sending thread.
    void sendPacketThread(std::string text);

    // A text from the channel: to the participant registered under our own
    // process id, or to every participant.
    int onReceivePacket(const char* text);
    // A message at the session's own client: replies are matched to waiting
    // requests, requests go to their operators.
    int onRecvData(char* header, char* payload, int length);

    bool initNewClient();
    // Starts the router server. Texts from the channel that waited while this
    // program stood by go out through it once it serves.
    bool initNewServer(processCom::RecvDataCallBack callback);
    // Run by the session's client when it is elected to take over the channel.
    bool onCECPInit();

    // While another router serves (client-only mode), texts from the channel
    // reach the participants through a participant of this program's own that
    // is registered with that router. standBy keeps the texts that come until
    // that participant is ready; ensureForwarding makes it ready (it registers,
    // which takes a few seconds, and is tried again at the next call when it
    // fails). initNewServer ends the standing by.
    void standBy();
    void ensureForwarding();

  private:
    std::shared_ptr<SemShareMemoryService> currentService();
    void replaceService(std::shared_ptr<SemShareMemoryService> fresh);
    bool sendText(const std::string& text);
    // Stores a reply under the request it answers; called with mPendingMutex held.
    void storeReply(std::uint32_t seq, bool wide, std::shared_ptr<CECPPacket> reply);
    void forgetUnclaimed(std::int32_t seq);
    // Keeps a text for the participants until it can go out; the oldest goes
    // (counted, logged) beyond the bound. Called with mForwardMutex held.
    void keepForLater(std::string text);
    // Sends what was kept through the router server.
    void flushThroughServer(std::deque<std::string> texts);

    processCom::MultiProcessComunicateWrapClient mClient;
    processCom::MultiProcessComunicateWrapServer mServer;
    processCom::RecvDataCallBack mRecvCallBack;
    std::shared_ptr<SemShareMemoryService> mShareMemoryService;
    std::shared_ptr<OperatorFactory> mOperatorFactory;
    std::map<std::int32_t, std::shared_ptr<CECPPacket>> mPendingPackets;
    std::mutex mPendingMutex;
    std::condition_variable mPendingCondition;

    // Replies that no request waits for, oldest first; bounded.
    std::deque<std::int32_t> mUnclaimedReplies;
    // Guards mRecvCallBack and mShareMemoryService: the successor callback may
    // replace them on the client's monitor thread.
    std::mutex mStateMutex;
    // Held shared by every send through the service, and exclusively while a
    // service is replaced: the old one goes only once no send is inside it.
    std::shared_mutex mServiceUse;

    // Client-only mode: the forwarding participant and what waits for it.
    std::mutex mForwardMutex;
    bool mStandingBy = false;
    std::unique_ptr<processCom::Client> mForwarder;
    std::deque<std::string> mKeptTexts;
    std::size_t mKeptBytes = 0;

    PacketSender mSender;
};

}  // namespace CECP

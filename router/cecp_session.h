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
#include <functional>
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

    // A text from the channel: to the program's role when it takes it (see
    // setTextGate), else through the router server.
    int onReceivePacket(const char* text);
    // Asked first about every text from the channel: true when it took the text
    // (it keeps or forwards it while the router server does not serve).
    using TextGate = std::function<bool(const char* text, std::size_t length)>;
    void setTextGate(TextGate gate);
    // A text through the router server: to the participant registered under our
    // own process id, or to every participant.
    void deliverThroughServer(const char* text);
    // A message at the session's own client: replies are matched to waiting
    // requests, requests go to their operators.
    int onRecvData(char* header, char* payload, int length);

    bool initNewClient();
    // Starts the router server.
    bool initNewServer(processCom::RecvDataCallBack callback);
    // Run by the session's client when it is elected to take over the channel.
    bool onCECPInit();

  private:
    std::shared_ptr<SemShareMemoryService> currentService();
    void replaceService(std::shared_ptr<SemShareMemoryService> fresh);
    bool sendText(const std::string& text);
    // Stores a reply under the request it answers; called with mPendingMutex held.
    void storeReply(std::uint32_t seq, bool wide, std::shared_ptr<CECPPacket> reply);
    void forgetUnclaimed(std::int32_t seq);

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
    // Guards mRecvCallBack, mShareMemoryService and mTextGate: the successor
    // callback may replace them on the client's monitor thread.
    std::mutex mStateMutex;
    TextGate mTextGate;
    // Held shared by every send through the service, and exclusively while a
    // service is replaced: the old one goes only once no send is inside it.
    std::shared_mutex mServiceUse;

    PacketSender mSender;
};

}  // namespace CECP

// The router program's one CECP manager: it joins the router side of processCom
// to the CECP link towards the desktop client. Every message a suite process
// addresses to the router becomes one numbered CECP request, its packet type
// chosen by the message's prefix. It also starts the CECP client (the channel)
// and the router server for the program's start-up.
//
// Threads: InitCECPClient runs on the main thread before any router server
// exists; initNewServer on the main thread or later on the monitor thread, never
// both; routeMessage and sendPacket on the router's receive thread, one message
// at a time, so the sequence number needs no lock. The manager is destroyed only
// when main returns after a failed start, when no router server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "router/cecp_session.h"
#include "router/operator_factory.h"

class CECPManager {
  public:
    // Becomes the process-wide instance.
    CECPManager();
    ~CECPManager();
    CECPManager(const CECPManager&) = delete;
    CECPManager& operator=(const CECPManager&) = delete;

    static CECPManager* getInstance();

    // Starts the session on the channel; true when it opened.
    bool InitCECPClient();
    bool init(bool useChannel);
    // Starts the router server with RouterRecvCallback; init must have run.
    bool initNewServer();
    // Asked first about every text from the desktop client (see
    // CECPSession::setTextGate); in place before the channel opens.
    void setTextGate(CECP::CECPSession::TextGate gate);
    // A text from the desktop client through the router server.
    void deliverThroughServer(const std::string& text);
    bool routeMessage(const std::string& message);
    bool sendPacket(std::int32_t type, const std::string& data, bool wait);

  private:
    std::shared_ptr<CECP::CECPSession> mSession;
    std::shared_ptr<CECP::OperatorFactory> mOperatorFactory;
    CECP::CECPSession::TextGate mTextGate;
    std::int32_t mSeq = 0;
    bool mIsCecpSessionConnect = false;
};

// The router server's receive callback: every message for the router goes to
// the manager. Always 1.
int RouterRecvCallback(char* header, char* payload, int length);

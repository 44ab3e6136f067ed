// The exported facades: thin owners of a Client or a Platform. Ownership is
// shared, so that after operator= two facades use one implementation, which goes
// with the last facade that holds it.
#include <cstdint>
#include <limits>

#include "platform/module_binding.h"
#include "processcom/client.h"
#include "processcom/log_writer.h"
#include "processcom/processCom.h"
#include "processcom/records.h"
#include "processcom/router_server.h"

namespace processCom {

MultiProcessComunicateWrapClient::MultiProcessComunicateWrapClient() {
    // A program that links against the interface may enter here first.
    platform::BindModule();
    instance = std::make_shared<Client>();
    table = instance->GetTable();
}

// The client's destructor ends its threads and closes its mailbox when the
// last facade using it goes.
MultiProcessComunicateWrapClient::~MultiProcessComunicateWrapClient() = default;

MultiProcessComunicateWrapClient& MultiProcessComunicateWrapClient::operator=(
    const MultiProcessComunicateWrapClient& other) {
    if (this != &other) {
        table = other.table;
        instance = other.instance;
    }
    return *this;
}

Client* MultiProcessComunicateWrapClient::GetClientInstance() {
    return instance.get();
}

bool MultiProcessComunicateWrapClient::Init(const char* id, int bufferSize,
                                            RecvDataCallBack callback) {
    WriteLog("MultiProcessComunicateWrapClient::Init  SetRecvDataCallBack\n");
    return GetClientInstance()->InitClient(id, bufferSize, std::move(callback));
}

bool MultiProcessComunicateWrapClient::Register() {
    return GetClientInstance()->RegToRouter();
}

bool MultiProcessComunicateWrapClient::SendData(char* id, const char* data, int len) {
    return GetClientInstance()->SendDataByName(id, PROCESS_COM_MSG, data, len);
}

bool MultiProcessComunicateWrapClient::GetAllOnlineClient() {
    return GetClientInstance()->GetAllOnlineClient();
}

bool MultiProcessComunicateWrapClient::RecvData(char* from, char** data, int& len) {
    return GetClientInstance()->RecvData(from, data, len);
}

void MultiProcessComunicateWrapClient::SetRecvDataCallBack(RecvDataCallBack callback) {
    GetClientInstance()->SetRecvDataCallBack(std::move(callback));
}

bool MultiProcessComunicateWrapClient::BroadcastMsg(const char* data, int len) {
    return GetClientInstance()->BroadcastMsg(data, len);
}

bool MultiProcessComunicateWrapClient::RouterMsg(char* dst, char* data, int len) {
    return GetClientInstance()->RouterMsg(dst, data, len);
}

bool MultiProcessComunicateWrapClient::RouteDataToCECPClient(char* data, int len) {
    return GetClientInstance()->RouteDataToCECPClient(data, len);
}

bool MultiProcessComunicateWrapClient::GetInitStatus() {
    return GetClientInstance()->GetInitStatus();
}

bool MultiProcessComunicateWrapClient::IsServerOnline() {
    return GetClientInstance()->IsServerOnline();
}

bool MultiProcessComunicateWrapClient::CECPServerOnline() {
    return GetClientInstance()->CECPServerOnline();
}

void MultiProcessComunicateWrapClient::SetCECPInitCallBack(CECPInitCallBack callback) {
    GetClientInstance()->SetCECPInitCallBack(std::move(callback));
}

void MultiProcessComunicateWrapClient::SetNewServerInitCallBack(NewServerInitCallBack callback) {
    GetClientInstance()->SetNewServerInitCallBack(std::move(callback));
}

MultiProcessComunicateWrapServer::MultiProcessComunicateWrapServer() {
    // A program that links against the interface may enter here first.
    platform::BindModule();
    instance = std::make_shared<Platform>();
    table = instance->GetTable();
}

// The Platform's destructor stops a running server and joins its threads when
// the last facade using it goes.
MultiProcessComunicateWrapServer::~MultiProcessComunicateWrapServer() = default;

MultiProcessComunicateWrapServer& MultiProcessComunicateWrapServer::operator=(
    const MultiProcessComunicateWrapServer& other) {
    if (this != &other) {
        table = other.table;
        instance = other.instance;
    }
    return *this;
}

Platform* MultiProcessComunicateWrapServer::GetServerInstance() {
    return instance.get();
}

bool MultiProcessComunicateWrapServer::StartServer(RecvDataCallBack callback) {
    return GetServerInstance()->startServer(std::move(callback));
}

IdentificationItem* MultiProcessComunicateWrapServer::GetIdentificationByPId(unsigned long pid) {
    // Process ids are 32 bits; a wider value names no participant.
    if (pid > std::numeric_limits<uint32_t>::max()) return nullptr;
    return GetServerInstance()->GetIdentificationByPId(static_cast<uint32_t>(pid));
}

bool MultiProcessComunicateWrapServer::SendData(char* id, const char* data, int len) {
    return GetServerInstance()->SendDataByName(id, PROCESS_COM_MSG, data, len);
}

bool MultiProcessComunicateWrapServer::RecvData(char* from, char** data, int& len) {
    return GetServerInstance()->RecvData(from, data, len);
}

void MultiProcessComunicateWrapServer::SetRecvDataCallBack(RecvDataCallBack callback) {
    GetServerInstance()->SetRecvDataCallBack(std::move(callback));
}

bool MultiProcessComunicateWrapServer::BroadcastMsg(const char* data, int len) {
    return GetServerInstance()->BroadcastMsg(data, len);
}

}  // namespace processCom

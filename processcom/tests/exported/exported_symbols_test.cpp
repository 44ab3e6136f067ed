// The names the interface's module exports (libprocesscom.so's dynamic symbols,
// brannock.exe's export table) are what other programs link against: exactly the
// facades, the table's copy operations and the log hook, and nothing of the
// implementation.
#include "exported_symbols.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using exported::ExportedSymbols;
using exported::ExportingModule;

// The name a symbol stands for: its qualified name without the parameter list,
// so that the C1/C2 and D0/D1/D2 variants count once. Constructors keep their
// parameters, because the table's default and copy constructors are two names.
std::string NameOf(const std::string& demangled) {
    auto paren = demangled.find('(');
    if (paren == std::string::npos) return demangled;
    std::string qualified = demangled.substr(0, paren);
    auto last = qualified.rfind("::");
    if (last != std::string::npos) {
        std::string member = qualified.substr(last + 2);
        std::string owner = qualified.substr(0, last);
        auto ownerLast = owner.rfind("::");
        std::string ownerName =
            ownerLast == std::string::npos ? owner : owner.substr(ownerLast + 2);
        if (member == ownerName) return demangled;
    }
    return qualified;
}

std::set<std::string> ExpectedNames() {
    const std::string table = "processCom::IdentificationMemory::";
    const std::string client = "processCom::MultiProcessComunicateWrapClient::";
    const std::string server = "processCom::MultiProcessComunicateWrapServer::";
    std::set<std::string> names = {
        table + "IdentificationMemory()",
        table + "IdentificationMemory(processCom::IdentificationMemory const&)",
        table + "operator=",
        client + "MultiProcessComunicateWrapClient()",
        server + "MultiProcessComunicateWrapServer()",
        "processCom::SetLogReciver",
    };
    for (const char* member :
         {"~MultiProcessComunicateWrapClient", "operator=", "BroadcastMsg", "CECPServerOnline",
          "GetAllOnlineClient", "GetClientInstance", "GetInitStatus", "Init", "IsServerOnline",
          "RecvData", "Register", "RouteDataToCECPClient", "RouterMsg", "SendData",
          "SetCECPInitCallBack", "SetNewServerInitCallBack", "SetRecvDataCallBack"}) {
        names.insert(client + member);
    }
    for (const char* member : {"~MultiProcessComunicateWrapServer", "operator=", "BroadcastMsg",
                               "GetIdentificationByPId", "GetServerInstance", "RecvData",
                               "SendData", "SetRecvDataCallBack", "StartServer"}) {
        names.insert(server + member);
    }
    return names;
}

TEST(ExportedInterface, ExpectedNameListHasThirtyTwoEntries) {
    EXPECT_EQ(ExpectedNames().size(), 32u);
}

TEST(ExportedInterface, ModuleExportsExactlyThePublicInterface) {
    auto symbols = ExportedSymbols();
    ASSERT_FALSE(symbols.empty()) << "no symbols read from " << ExportingModule();

    std::map<std::string, std::vector<std::string>> found;
    for (const auto& s : symbols) found[NameOf(s.name)].push_back(s.name);

    auto expected = ExpectedNames();
    for (const auto& name : expected) {
        EXPECT_TRUE(found.count(name)) << "not exported: " << name;
    }
    for (const auto& [name, variants] : found) {
        EXPECT_TRUE(expected.count(name))
            << "exported but not part of the interface: " << variants[0];
    }
    EXPECT_EQ(found.size(), 32u);
}

TEST(ExportedInterface, EveryExportedNameIsCode) {
    for (const auto& s : ExportedSymbols()) {
        EXPECT_TRUE(s.type == 'T' || s.type == 'W') << s.type << ' ' << s.name;
    }
}

}  // namespace

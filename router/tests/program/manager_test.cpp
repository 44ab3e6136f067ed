// The CECP manager in the test's process, with the desktop client's end of the
// channel in a helper process: what each router message becomes on the channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processcom/processCom.h"
#include "program_fixture.h"
#include "router/cecp_manager.h"

namespace {

using namespace programtest;
using namespace std::string_literals;

struct Route {
    const char* name;
    std::string message;
    // The text as it arrives: the channel carries it up to its first NUL.
    std::string text;
};

// Numbered in the order they are sent, from 0.
const std::vector<Route> kRoutes = {
    {"RestartClientExactly", "restart_client", "1111 11223344 0 20 65535 14 restart_client"},
    {"RestartClientWithMore", "restart_client now",
     "1111 11223344 1 20 65535 18 restart_client now"},
    {"HttpPostAlone", "HTTP_POST ", "1111 11223344 2 0 65535 10 HTTP_POST "},
    {"HttpPostOneByte", "HTTP_POST y", "1111 11223344 3 10 65535 1 y"},
    {"HttpPostNavigationAlone", "HTTP_POST TYPE_NAVIGATION ",
     "1111 11223344 4 10 65535 16 TYPE_NAVIGATION "},
    {"HttpPostNavigationOneByte", "HTTP_POST TYPE_NAVIGATION z", "1111 11223344 5 11 65535 1 z"},
    {"NavigationAlone", "TYPE_NAVIGATION ", "1111 11223344 6 0 65535 16 TYPE_NAVIGATION "},
    {"NavigationOneByte", "TYPE_NAVIGATION x", "1111 11223344 7 11 65535 1 x"},
    {"OpenPluginOneByteAfterTheSeparator", "OpenPlugin:z",
     "1111 11223344 8 0 65535 12 OpenPlugin:z"},
    {"OpenPluginTwoBytes", "OpenPlugin:zz", "1111 11223344 9 204 65535 2 zz"},
    {"OpenPluginAnySeparator", "OpenPlugin\x01zz", "1111 11223344 10 204 65535 2 zz"},
    {"OpenPluginCutAtNul", "OpenPlugin zz\0tail"s, "1111 11223344 11 204 65535 2 zz"},
    {"LowerCasePrefix", "type_navigation x", "1111 11223344 12 0 65535 17 type_navigation x"},
    {"PlainText", "just words", "1111 11223344 13 0 65535 10 just words"},
    // Other types keep their NULs in the length; the channel cuts the text.
    {"NulKeptInTheLength", "ab\0cd"s, "1111 11223344 14 0 65535 5 ab"},
    {"NavigationWithNul", "TYPE_NAVIGATION a\0b"s, "1111 11223344 15 11 65535 3 a"},
    {"Empty", "", "1111 11223344 16 0 65535 0 "},
};

TEST(Manager, EachRouterMessageBecomesOneNumberedRequestOfTheTypeItsPrefixGives) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    CECPManager manager;
    ASSERT_TRUE(manager.InitCECPClient());
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        EXPECT_TRUE(manager.routeMessage(route.message));
        EXPECT_EQ(desktop.NextText(), route.text);
    }
}

TEST(Manager, TheRouterCallbackHandsEveryMessageToTheManager) {
    DesktopEnd desktop;
    ASSERT_TRUE(desktop.ready());
    LogLines log;
    CECPManager manager;
    ASSERT_TRUE(manager.InitCECPClient());
    // A payload need not end with a NUL: the log shows it within its length.
    char payload[] = {'T', 'Y', 'P', 'E', '_', 'N', 'A', 'V', 'I', 'G', 'A', 'T',
                      'I', 'O', 'N', ' ', 'h', 'o', 'm', 'e', 'X', 'X', 'X'};
    EXPECT_EQ(RouterRecvCallback(nullptr, payload, 20), 1);
    EXPECT_EQ(desktop.NextText(), "1111 11223344 0 11 65535 4 home");
    EXPECT_EQ(log.Matching("router recv a msg"),
              std::vector<std::string>{"router recv a msg................TYPE_NAVIGATION home \n"});
}

TEST(Manager, WithoutTheChannelEverySendIsRefusedWithItsLine) {
    LogLines log;
    CECPManager manager;
    EXPECT_FALSE(manager.InitCECPClient());
    EXPECT_FALSE(manager.routeMessage("TYPE_NAVIGATION x"));
    EXPECT_FALSE(manager.sendPacket(0, "y", false));
    const std::string refused =
        "CECPManager::sendPacket  cannt send data ,mIsCecpSessionConnect =  false \n";
    EXPECT_EQ(log.Matching("CECPManager::sendPacket"),
              (std::vector<std::string>{refused, refused}));
    EXPECT_EQ(log.Matching("CECPSession::init").size(), 1u);
}

}  // namespace

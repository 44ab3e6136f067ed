// A PROCESS_COM_ROUTER_ONLINE written into the router mailbox by another process
// stops the router service: both server threads end and the mailbox goes.
#include <gtest/gtest.h>

#include <string>

#include "processcom/tests/helpers/scenario_driver.h"

namespace {

using scenario::Log;
using scenario::Participant;

TEST(ScenarioRouterOnlineMessage, StopsTheRouterServiceAndBothItsThreads) {
    Participant router("router");
    Participant other("other");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();

    ASSERT_TRUE(other.Ok("router-online")) << other.Transcript();
    ASSERT_TRUE(
        router.WaitForLine(Log("The router will online ,i should exit the route service\n")))
        << router.Transcript();
    // Each thread ends at its next check (the receive thread after one more read
    // of its mailbox), well within the wait for its line.
    EXPECT_TRUE(router.WaitForLine(Log("RecvDataThread exit success...."))) << router.Transcript();
    EXPECT_TRUE(router.WaitForLine(Log("MonitorClientThread exit success....")))
        << router.Transcript();

    // The mailbox has gone with the service: registering finds no router.
    ASSERT_TRUE(other.Ok("init other 65536")) << other.Transcript();
    EXPECT_EQ(other.Command("register"), "FAIL register") << other.Transcript();
    EXPECT_TRUE(other.WaitForLine(Log("RegToRouter error ,make sure the router started...\n")))
        << other.Transcript();

    // A stopped router's facade goes quietly, and its process ends normally.
    EXPECT_EQ(router.Command("exit"), "BYE") << router.Transcript();
    EXPECT_EQ(router.process().Wait(scenario::kWait), 0);
}

TEST(ScenarioRouterOnlineMessage, ANewRouterCanStartOnceTheOldOneHasStopped) {
    Participant router("router");
    Participant other("other");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    // While a router serves, a second one cannot take the mailbox.
    ASSERT_EQ(other.Command("router"), "FAIL router") << other.Transcript();

    ASSERT_TRUE(other.Ok("router-online")) << other.Transcript();
    ASSERT_TRUE(router.WaitForLine(Log("RecvDataThread exit success...."))) << router.Transcript();
    ASSERT_TRUE(router.WaitForLine(Log("MonitorClientThread exit success....")))
        << router.Transcript();

    // A client that comes up now finds no router (its Init alone takes a second,
    // long after the stopped router has closed its mailbox) ...
    Participant client("client");
    ASSERT_TRUE(client.Ok("init client 65536")) << client.Transcript();
    ASSERT_EQ(client.Command("register"), "FAIL register") << client.Transcript();

    // ... and registers with the new one.
    ASSERT_EQ(other.Command("router"), "READY") << other.Transcript();
    ASSERT_TRUE(client.Ok("register")) << client.Transcript();
    ASSERT_TRUE(client.Ok("tocecp hello new router"));
    EXPECT_TRUE(other.WaitForLine("ROUTER-MSG client 3 16 1 0 hello new router"))
        << other.Transcript();
    EXPECT_FALSE(
        router.Seen([](const std::string& l) { return scenario::StartsWith(l, "ROUTER-MSG"); }));
}

}  // namespace

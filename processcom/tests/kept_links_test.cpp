// Senders keep a receiver's mailbox open from one message to the next: the
// router its participants', a client its router's. What they keep must not
// outlive the receiver: a killed participant's mailbox goes although the
// router's delivery kept it open, a router that died is no router although
// others still hold its mailbox, and what a client kept of a dead router does
// not keep the next router from starting.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "processcom/cache_block.h"
#include "processcom/client.h"
#include "processcom/delivery_service.h"
#include "processcom/router_server.h"
#include "processcom/tests/core_test_util.h"
#include "processcom/tests/helpers/scenario_driver.h"

namespace processCom {
namespace {

using coretest::Eventually;
using coretest::LogCapture;
using coretest::MakeItem;
using coretest::MappingExists;

constexpr int kMailbox = 64 * 1024;

bool Post(DeliveryService& delivery, const IdentificationItem& item, const std::string& text) {
    ProcessComMsgHeader header;
    MakeMsgHeader(PROCESS_COM_MSG, "sender", item.id, text.data(), static_cast<int>(text.size()), 1,
                  0, &header);
    return delivery.Post(item, header, text.data()) == DeliveryService::Result::kAccepted;
}

void Kill(scenario::Participant& participant) {
    participant.process().Kill(9);
    ASSERT_TRUE(participant.process().Wait(scenario::kWait).has_value());
}

// A router in a process of its own, and `client` of this process registered
// with it under `id`.
void RegisterWithARouterProcess(scenario::Participant& router, Client& client, const char* id) {
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    ASSERT_TRUE(client.InitClient(id, kMailbox, nullptr));
    ASSERT_TRUE(client.RegToRouter());
}

TEST(KeptLinks, AKilledReceiversMailboxGoesThoughTheDeliveryKeptItOpen) {
    LogCapture log;
    scenario::Participant victim("victim");
    ASSERT_TRUE(victim.Ok("init victim " + std::to_string(kMailbox))) << victim.Transcript();
    DeliveryService delivery;
    const IdentificationItem item =
        MakeItem("victim", static_cast<uint32_t>(victim.process().pid()), kMailbox);
    ASSERT_TRUE(Post(delivery, item, "kept"));
    ASSERT_TRUE(victim.WaitForLine("MSG sender 3 4 1 0 kept")) << victim.Transcript();

    ASSERT_NO_FATAL_FAILURE(Kill(victim));
    EXPECT_TRUE(Eventually([] { return !MappingExists("victim_CacheName"); }));
    // The id is free for a participant that starts again.
    Client again;
    EXPECT_TRUE(again.InitClient("victim", kMailbox, nullptr));
}

// The router's table keeps the first of two registrations under one id, so
// the process an entry names may have ended while another under the same id
// reads the mailbox. Nothing would tell the delivery when that one ends: it
// keeps nothing of the mailbox after a message.
TEST(KeptLinks, AReceiverWhoseRegisteredProcessHasEndedIsNotKeptOpen) {
    LogCapture log;
    uint32_t endedPid = 0;
    {
        scenario::Participant first("first");
        endedPid = static_cast<uint32_t>(first.process().pid());
        ASSERT_NO_FATAL_FAILURE(Kill(first));
    }
    scenario::Participant victim("victim");
    ASSERT_TRUE(victim.Ok("init victim " + std::to_string(kMailbox))) << victim.Transcript();
    DeliveryService delivery;
    ASSERT_TRUE(Post(delivery, MakeItem("victim", endedPid, kMailbox), "not kept"));
    ASSERT_TRUE(victim.WaitForLine("MSG sender 3 8 1 0 not kept")) << victim.Transcript();

    ASSERT_NO_FATAL_FAILURE(Kill(victim));
    Client again;
    EXPECT_TRUE(again.InitClient("victim", kMailbox, nullptr));
}

TEST(KeptLinks, ARouterThatDiedIsNoRouterWhileOthersStillHoldItsMailbox) {
    LogCapture log;
    scenario::Participant router("router");
    Client client;
    ASSERT_NO_FATAL_FAILURE(RegisterWithARouterProcess(router, client, "holder"));
    ASSERT_TRUE(client.IsServerAlive());
    // Another participant's handle on the router's mailbox, as kept links or a
    // sender inside a write hold it.
    CacheBlock held;
    ASSERT_TRUE(held.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false));

    ASSERT_NO_FATAL_FAILURE(Kill(router));
    EXPECT_TRUE(MappingExists(kRouterCacheName));
    // Wine may report the process ended a moment before it lets go of the
    // reader mutex the router held.
    EXPECT_TRUE(Eventually([&] { return !client.IsServerAlive(); }));
    EXPECT_FALSE(client.RegToRouter());
}

TEST(KeptLinks, WhatAClientKeptOfADeadRouterDoesNotKeepTheNextFromStarting) {
    LogCapture log;
    scenario::Participant router("router");
    Client client;
    ASSERT_NO_FATAL_FAILURE(RegisterWithARouterProcess(router, client, "sender"));
    char text[] = "to the router";
    ASSERT_TRUE(client.RouteDataToCECPClient(text, sizeof text - 1));
    ASSERT_TRUE(router.WaitForLine("ROUTER-MSG sender 3 13 1 0 to the router"))
        << router.Transcript();

    ASSERT_NO_FATAL_FAILURE(Kill(router));
    Platform next;
    EXPECT_TRUE(Eventually([&] { return next.startServer(nullptr); }));
}

// Senders that keep sending keep a dead router's mailbox in existence for as
// long as they send; the next router takes it over instead of waiting for them,
// and serves what was handed over to the dead one.
TEST(KeptLinks, ARouterThatDiedIsFollowedAtOnceAndWhatWasLeftInItsMailboxIsServed) {
    LogCapture log;
    scenario::Participant router("router");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    CacheBlock held;
    ASSERT_TRUE(held.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false));
    ASSERT_NO_FATAL_FAILURE(Kill(router));
    const std::vector<char> left = coretest::Pack(PROCESS_COM_MSG, "sender", kRouterId, "left");
    ASSERT_TRUE(held.WriteCache(left.data(), static_cast<int>(left.size())));

    std::mutex mutex;
    std::vector<std::string> served;
    Platform next;
    ASSERT_TRUE(next.startServer([&](char*, char* data, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        served.emplace_back(data, static_cast<size_t>(len));
        return 0;
    }));
    EXPECT_EQ(log.Count("platform::startServer the mailbox KTXROUTERMEMORY of a router that has "
                        "gone is taken over\n"),
              1);
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return served == std::vector<std::string>{"left"};
    }));
    // Still the one router: another start finds it serving.
    Platform third;
    EXPECT_FALSE(third.startServer(nullptr));
}

// A router that stopped left its mailbox sealed; held open by a sender, the
// seal is what the next router finds, and takes away.
TEST(KeptLinks, TheSealOfARouterThatStoppedIsTakenAwayByTheNext) {
    LogCapture log;
    CacheBlock held;
    {
        Platform first;
        ASSERT_TRUE(first.startServer(nullptr));
        ASSERT_TRUE(
            held.InitMemory(kRouterCacheName, kRouterBufferSize, kRouterCacheLockName, false));
    }
    ASSERT_FALSE(held.isCanWriteMemory());
    Platform next;
    ASSERT_TRUE(next.startServer(nullptr));
    EXPECT_TRUE(held.isCanWriteMemory());
}

}  // namespace
}  // namespace processCom

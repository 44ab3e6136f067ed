// The router's delivery: what a participant's full mailbox cannot take yet
// waits in its queue, in order; a message is dropped only when that queue is
// full or the participant is gone, and each drop is logged.
#include "processcom/delivery_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using coretest::FakeParticipant;
using coretest::HeaderOf;
using coretest::LogCapture;

ProcessComMsgHeader Header(const std::string& to, const std::string& text) {
    ProcessComMsgHeader header;
    MakeMsgHeader(PROCESS_COM_MSG, "sender", to.c_str(), text.data(), static_cast<int>(text.size()),
                  1, 0, &header);
    return header;
}

bool Post(DeliveryService& delivery, const IdentificationItem& item, const std::string& text) {
    return delivery.Post(item, Header(item.id, text), text.data());
}

std::string Text(const std::vector<char>& message) {
    return std::string(message.data() + kMsgHeaderSize, HeaderOf(message).dataLen);
}

TEST(Delivery, WhatAFullMailboxCannotTakeWaitsAndComesInOrder) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant receiver("slow");
    ASSERT_TRUE(receiver.ok());
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_TRUE(Post(delivery, receiver.Item(), text));
    }
    EXPECT_EQ(delivery.Waiting("slow"), 2u);
    std::vector<char> message;
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(receiver.Receive(&message));
        EXPECT_EQ(Text(message), text);
    }
    EXPECT_TRUE(coretest::Eventually([&] { return delivery.Waiting("slow") == 0; }));
}

TEST(Delivery, AFullQueueDropsTheNextMessageWithALogLine) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant receiver("stuck");
    ASSERT_TRUE(receiver.ok());
    // The first goes into the mailbox, the rest fill the queue.
    size_t accepted = 0;
    while (Post(delivery, receiver.Item(), "m" + std::to_string(accepted))) ++accepted;
    EXPECT_EQ(accepted, 1u + delivery.Waiting("stuck"));
    EXPECT_GE(delivery.Waiting("stuck"), 1000u);
    EXPECT_EQ(log.CountContaining("platform::Deliver the queue of stuck is full"), 1);
    // What was taken is still delivered, in order.
    std::vector<char> message;
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(Text(message), "m0");
    ASSERT_TRUE(receiver.Receive(&message));
    EXPECT_EQ(Text(message), "m1");
}

TEST(Delivery, WhatWaitsForAReceiverThatIsGoneIsDroppedWithALogLine) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant receiver("leaving");
    ASSERT_TRUE(receiver.ok());
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_TRUE(Post(delivery, receiver.Item(), text));
    }
    receiver.Vanish();
    EXPECT_TRUE(
        log.WaitFor("platform::Deliver its mailbox is gone ,2 msgs to leaving are dropped\n"));
    EXPECT_EQ(delivery.Waiting("leaving"), 0u);
    // A message for it now is refused at once.
    EXPECT_FALSE(Post(delivery, receiver.Item(), "four"));
}

TEST(Delivery, AReceiverThatLeavesTheTableTakesItsQueueAlong) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant receiver("forgotten");
    ASSERT_TRUE(receiver.ok());
    for (const char* text : {"one", "two"}) EXPECT_TRUE(Post(delivery, receiver.Item(), text));
    delivery.Forget(receiver.Item());
    EXPECT_EQ(log.Count("platform::Deliver it has left ,1 msgs to forgotten are dropped\n"), 1);
    EXPECT_EQ(delivery.Waiting("forgotten"), 0u);
}

}  // namespace
}  // namespace processCom

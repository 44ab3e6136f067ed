// The router's delivery: what a participant's full mailbox cannot take yet
// waits in its queue, in order. Nothing taken is dropped for want of room: the
// receiver's gate closes well before its queue is full, and a queue at its
// bound takes nothing more. Messages are dropped, with a log line that counts
// them, only when their receiver is gone, has left, is stuck, or (held for a
// participant that was not registered yet) did not register in time.
#include "processcom/delivery_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "processcom/gate.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using namespace std::chrono_literals;
using coretest::Eventually;
using coretest::FakeParticipant;
using coretest::HeaderOf;
using coretest::LogCapture;
using coretest::TestPoints;
using Result = DeliveryService::Result;

ProcessComMsgHeader Header(const std::string& to, const std::string& text) {
    ProcessComMsgHeader header;
    MakeMsgHeader(PROCESS_COM_MSG, "sender", to.c_str(), text.data(), static_cast<int>(text.size()),
                  1, 0, &header);
    return header;
}

Result Post(DeliveryService& delivery, const IdentificationItem& item, const std::string& text) {
    return delivery.Post(item, Header(item.id, text), text.data());
}

std::string Text(const std::vector<char>& message) {
    return std::string(message.data() + kMsgHeaderSize, HeaderOf(message).dataLen);
}

// A router's page for the delivery to close and open gates in, as the router
// server gives it the one beyond its mailbox.
struct Page {
    Page() { PublishRouter(memory, 1); }
    RouterState& state() { return *reinterpret_cast<RouterState*>(memory); }
    alignas(64) char memory[kRouterStateBytes] = {};
};

TEST(Delivery, WhatAFullMailboxCannotTakeWaitsAndComesInOrder) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant receiver("slow");
    ASSERT_TRUE(receiver.ok());
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_EQ(Post(delivery, receiver.Item(), text), Result::kAccepted);
    }
    EXPECT_EQ(delivery.Waiting("slow"), 2u);
    std::vector<char> message;
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(receiver.Receive(&message));
        EXPECT_EQ(Text(message), text);
    }
    EXPECT_TRUE(Eventually([&] { return delivery.Waiting("slow") == 0; }));
}

// A sender that outpaces its receiver is told to wait (the gate) long before
// the queue is full, and a queue at its bound takes nothing more: nothing it
// took is dropped, and all of it arrives in order. The receiver rings the
// doorbell after each message, as the router's participants do.
TEST(Delivery, AQueueAtItsBoundTakesNothingMoreAndWhatItTookArrivesInOrder) {
    LogCapture log;
    Page page;
    platform::UniqueHandle doorbell(platform::CreateEvent(nullptr, false, false));
    DeliveryService delivery;
    delivery.Attach(&page.state(), doorbell.get());
    FakeParticipant receiver("outpaced");
    ASSERT_TRUE(receiver.ok());
    // Large enough that the bound in bytes comes before the one in messages.
    const std::string filler(3000, 'x');
    auto text = [&](size_t i) { return std::to_string(i) + filler; };
    size_t accepted = 0;
    bool gateClosed = false;
    while (Post(delivery, receiver.Item(), text(accepted)) == Result::kAccepted) {
        ++accepted;
        if (!gateClosed && Gates::IsClosed(page.state(), "outpaced")) gateClosed = true;
    }
    EXPECT_TRUE(gateClosed);
    EXPECT_GE(accepted, 1000u);
    EXPECT_EQ(accepted, 1u + delivery.Waiting("outpaced"));
    EXPECT_EQ(log.CountContaining("dropped"), 0);
    EXPECT_FALSE(delivery.WaitForRoom("outpaced", 3200, 0));

    std::vector<char> message;
    for (size_t i = 0; i < accepted; ++i) {
        ASSERT_TRUE(receiver.Receive(&message)) << i;
        platform::SetEvent(doorbell.get());
        ASSERT_EQ(Text(message), text(i));
        if (i == 1) {
            EXPECT_TRUE(delivery.WaitForRoom("outpaced", 3200, 10000));
        }
    }
    EXPECT_FALSE(Gates::IsClosed(page.state(), "outpaced"));
    EXPECT_EQ(log.CountContaining("dropped"), 0);
}

TEST(Delivery, AStuckReceiversQueueIsDroppedWithOneLineThatCountsIt) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant stuck("stuck");
    ASSERT_TRUE(stuck.ok());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Post(delivery, stuck.Item(), "m"), Result::kAccepted);
    ASSERT_TRUE(log.WaitForContaining("platform::Deliver stuck has taken nothing for ", 1, 30s));
    EXPECT_EQ(log.CountContaining(" ms ,3 msgs to it are dropped\n"), 1);
    EXPECT_EQ(delivery.Waiting("stuck"), 0u);
}

// A receiver that leaves while messages wait for it, with no process named
// (the link goes after each look), and with its process named and alive (the
// link stays from one look to the next while messages wait: it must not keep
// the mailbox of one that left in existence).
TEST(Delivery, WhatWaitsForAReceiverThatIsGoneIsDroppedWithALogLine) {
    LogCapture log;
    DeliveryService delivery;
    const struct {
        const char* id;
        uint32_t pid;
    } cases[] = {{"leaving", 0}, {"leaving-alive", platform::GetCurrentProcessId()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        FakeParticipant receiver(c.id);
        ASSERT_TRUE(receiver.ok());
        const IdentificationItem item = receiver.Item(c.pid);
        for (const char* text : {"one", "two", "three"}) {
            EXPECT_EQ(Post(delivery, item, text), Result::kAccepted);
        }
        receiver.Vanish();
        EXPECT_TRUE(log.WaitFor("platform::Deliver its mailbox is gone ,2 msgs to " +
                                std::string(c.id) + " are dropped\n"));
        EXPECT_EQ(delivery.Waiting(c.id), 0u);
        EXPECT_FALSE(coretest::MappingExists(item.cacheName));
        // A message for it now is refused at once.
        EXPECT_EQ(Post(delivery, item, "four"), Result::kGone);
    }
}

TEST(Delivery, AReceiverThatLeavesTheTableTakesItsQueueAlong) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant receiver("forgotten");
    ASSERT_TRUE(receiver.ok());
    for (const char* text : {"one", "two"}) {
        EXPECT_EQ(Post(delivery, receiver.Item(), text), Result::kAccepted);
    }
    delivery.Drop(receiver.Item());
    EXPECT_EQ(log.Count("platform::Deliver it has left ,1 msgs to forgotten are dropped\n"), 1);
    EXPECT_EQ(delivery.Waiting("forgotten"), 0u);
}

TEST(Delivery, WhatIsHeldForAParticipantFollowsItsRegistrationInOrder) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant late("late");
    ASSERT_TRUE(late.ok());
    for (const char* text : {"one", "two"}) {
        EXPECT_EQ(delivery.Hold("late", Header("late", text), text, 30s), Result::kAccepted);
    }
    EXPECT_EQ(delivery.Waiting("late"), 2u);
    EXPECT_FALSE(late.Signalled());
    // Its registration is announced first, then what was held.
    EXPECT_EQ(Post(delivery, late.Item(), "welcome"), Result::kAccepted);
    delivery.Release(late.Item());
    std::vector<char> message;
    for (const char* text : {"welcome", "one", "two"}) {
        ASSERT_TRUE(late.Receive(&message));
        EXPECT_EQ(Text(message), text);
    }
    EXPECT_EQ(log.CountContaining("dropped"), 0);
}

TEST(Delivery, WhatIsHeldForAParticipantThatDoesNotRegisterInTimeIsDroppedWithALogLine) {
    LogCapture log;
    DeliveryService delivery;
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_EQ(delivery.Hold("absent", Header("absent", text), text, 100ms), Result::kAccepted);
    }
    EXPECT_TRUE(log.WaitFor(
        "platform::Deliver absent did not register in time ,3 msgs held for it are dropped\n"));
    EXPECT_EQ(delivery.Waiting("absent"), 0u);
}

TEST(Delivery, AMessageHeldWhileTheDeliveryThreadSleepsWithoutALimitIsStillDroppedInTime) {
    LogCapture log;
    TestPoints points;
    DeliveryService delivery;
    // Nothing to do: the thread goes to sleep without a limit before the hold.
    ASSERT_TRUE(points.WaitFor("delivery.sleep-without-limit"));
    EXPECT_EQ(delivery.Hold("absent", Header("absent", "one"), "one", 100ms), Result::kAccepted);
    EXPECT_TRUE(log.WaitFor(
        "platform::Deliver absent did not register in time ,1 msgs held for it are dropped\n", 1,
        5s));
    EXPECT_EQ(delivery.Waiting("absent"), 0u);
}

// What waits for a receiver that comes back (a new identity under its id)
// with a mailbox too small for it cannot go; it was dropped with only the
// generic size line, naming neither the receiver nor the count.
TEST(Delivery, WhatNoLongerFitsAReceiverThatCameBackSmallerIsDroppedWithALineThatCountsIt) {
    LogCapture log;
    DeliveryService delivery;
    FakeParticipant before("shrinking", 4096);
    ASSERT_TRUE(before.ok());
    const std::string large(3000, 'l');
    for (const std::string& text : {std::string("fills"), large, large}) {
        ASSERT_EQ(Post(delivery, before.Item(), text), Result::kAccepted);
    }
    // The same id, now with a mailbox of 1 KiB.
    FakeParticipant after("shrunk", 1024);
    ASSERT_TRUE(after.ok());
    IdentificationItem again = after.Item();
    std::strcpy(again.id, "shrinking");
    ASSERT_EQ(delivery.Post(again, Header("shrinking", "small"), "small"), Result::kAccepted);
    std::vector<char> message(1024);
    ASSERT_TRUE(after.Receive(&message));
    EXPECT_EQ(Text(message), "small");
    EXPECT_EQ(log.Count("platform::Deliver shrinking came back with a mailbox of 1024 bytes ,2 "
                        "msgs to it that no longer fit are dropped\n"),
              1);
}

// Participants ring the doorbell whenever they take a message. A ring made
// every mailbox with messages waiting due at once, also those of receivers
// that have taken nothing for a while, so every message anybody took cost a
// look at every such mailbox.
TEST(Delivery, ADoorbellRingLeavesTheMailboxesOfReceiversThatTakeNothingToTheirPauses) {
    TestPoints points;
    LogCapture log;
    platform::UniqueHandle doorbell(platform::CreateEvent(nullptr, false, false));
    ASSERT_TRUE(doorbell);
    DeliveryService delivery;
    ASSERT_TRUE(delivery.Attach(nullptr, doorbell.get()));
    // Each holds one message in its mailbox and has one waiting.
    constexpr int kStuck = 20;
    std::vector<std::unique_ptr<FakeParticipant>> stuck;
    for (int i = 0; i < kStuck; ++i) {
        stuck.push_back(std::make_unique<FakeParticipant>("stuck" + std::to_string(i)));
        ASSERT_TRUE(stuck.back()->ok());
        for (const char* text : {"one", "two"}) {
            ASSERT_EQ(Post(delivery, stuck.back()->Item(), text), Result::kAccepted);
        }
    }
    auto attempts = [&] {
        uint64_t sum = 0;
        for (int i = 0; i < kStuck; ++i) sum += delivery.Attempts("stuck" + std::to_string(i));
        return sum;
    };
    // Their looks have slowed down to pauses of tens of milliseconds.
    ASSERT_TRUE(Eventually([&] {
        const uint64_t before = attempts();
        std::this_thread::sleep_for(20ms);
        return attempts() - before <= static_cast<uint64_t>(kStuck);
    }));
    const uint64_t before = attempts();
    constexpr int kRings = 200;
    for (int ring = 1; ring <= kRings; ++ring) {
        platform::SetEvent(doorbell.get());
        ASSERT_TRUE(points.WaitFor("delivery.rung", ring));
    }
    // Each ring looked at every one of them: kRings * kStuck looks. Left to
    // their pauses, they are looked at a few times each while the rings last.
    EXPECT_LT(attempts() - before, static_cast<uint64_t>(kRings * kStuck / 4));
    EXPECT_EQ(delivery.Waiting("stuck0"), 1u);
}

}  // namespace
}  // namespace processCom

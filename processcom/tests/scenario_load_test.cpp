// Many clients at once, floods and participants that stop reading, each in a
// process of its own: the router keeps serving everybody, and every message a
// sender was told is taken arrives.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processcom/tests/helpers/scenario_driver.h"
#include "tests/support/system_traits.h"

namespace {

using scenario::Clock;
using scenario::Millis;
using scenario::Counts;
using scenario::Participant;
using scenario::ReadCounts;

std::vector<std::unique_ptr<Participant>> Start(const std::string& prefix, int n) {
    std::vector<std::unique_ptr<Participant>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<Participant>(prefix + std::to_string(i)));
    }
    return clients;
}

// How many clients start together. Under Wine every object call of every
// process goes through its one server, which 64 processes registering at once
// keep busy past the router's 3-second wait that a kernel meets with room to
// spare; there a quarter of them start together.
int Together() {
    return testsupport::ObjectCallsShareOneServer() ? 16 : 64;
}

// Every client registers and then asks for the list, all at the same moment.
void RegisterAndListTogether(std::vector<std::unique_ptr<Participant>>& clients, int size) {
    for (auto& c : clients) c->Send("client " + c->name() + " " + std::to_string(size));
    for (auto& c : clients) ASSERT_TRUE(c->WaitForLine("OK client")) << c->Transcript();
    for (auto& c : clients) c->Send("list");
    for (auto& c : clients) ASSERT_TRUE(c->WaitForPrefix("LIST")) << c->Transcript();
}

// Clients registering at the same moment found the router's mailbox full
// between their look and their write and were refused at once, never to try
// again: 4 to 6 of 64 stayed unregistered.
TEST(ScenarioManyClients, SixtyFourClientsStartedTogetherAllRegisterAndList) {
    Participant router("router");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    ASSERT_TRUE(router.Ok("quiet"));
    auto clients = Start("c", Together());
    for (auto& c : clients) ASSERT_TRUE(c->Ok("quiet"));
    ASSERT_NO_FATAL_FAILURE(RegisterAndListTogether(clients, 65536));
    // Once all are in, everybody's list holds everybody.
    for (auto& c : clients) {
        EXPECT_EQ(c->List().size(), clients.size()) << c->Transcript();
        EXPECT_EQ(c->Command("status"), "STATUS registered=1 online=1");
    }
    EXPECT_EQ(ReadCounts(router).drops, 0);
}

// 64 senders each routed 1,000 messages to one receiver and every call returned
// true, yet only 36,946 of the 64,000 arrived: the router dropped what found the
// receiver's mailbox full. Now each sender's messages all arrive, in order.
TEST(ScenarioManyClients, SixtyFourSendersRoutingAThousandEachLoseNothing) {
    constexpr long kPerSender = 1000;
    Participant router("router");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    ASSERT_TRUE(router.Ok("quiet"));
    Participant receiver("receiver");
    ASSERT_TRUE(receiver.Ok("quiet"));
    ASSERT_TRUE(receiver.Ok("client receiver 65536")) << receiver.Transcript();
    auto senders = Start("s", Together());
    for (auto& s : senders) ASSERT_TRUE(s->Ok("quiet"));
    ASSERT_NO_FATAL_FAILURE(RegisterAndListTogether(senders, 65536));

    for (auto& s : senders) s->Send("flood-n route receiver " + std::to_string(kPerSender));
    for (auto& s : senders) {
        ASSERT_TRUE(s->WaitForPrefix("OK flood-n sent=1000", Millis(300000))) << s->Transcript();
    }
    const long expected = kPerSender * static_cast<long>(senders.size());
    Counts got;
    const auto deadline = Clock::now() + scenario::kWait;
    while ((got = ReadCounts(receiver)).total < expected && Clock::now() < deadline) {
        std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_EQ(got.total, expected);
    EXPECT_EQ(got.senders, static_cast<long>(senders.size()));
    EXPECT_EQ(got.disorder, 0);
    EXPECT_EQ(ReadCounts(router).drops, 0);
}

// List replies and announcements waited up to a second for each full mailbox on
// the router's only receive thread: with 3 participants whose callbacks hung, 2
// of 3 fresh clients failed to register or list, with 5 none could list.
TEST(ScenarioManyClients, FreshClientsRegisterAndListBesideFiveHungParticipants) {
    Participant router("router");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    auto hung = Start("hung", 5);
    ASSERT_NO_FATAL_FAILURE(RegisterAndListTogether(hung, 65536));
    Participant poker("poker");
    ASSERT_TRUE(poker.Ok("client poker 65536"));
    ASSERT_EQ(poker.List().size(), 6u) << poker.Transcript();
    // Each hung participant's callback blocks on a message; its mailbox then
    // fills with the next one and stays full.
    for (auto& h : hung) {
        ASSERT_TRUE(h->Ok("hang"));
        ASSERT_TRUE(poker.Ok("send " + h->name() + " block")) << poker.Transcript();
        ASSERT_TRUE(h->WaitForLine("HUNG")) << h->Transcript();
    }

    auto fresh = Start("fresh", 3);
    for (auto& f : fresh) f->Send("init " + f->name() + " 65536");
    for (auto& f : fresh) ASSERT_TRUE(f->WaitForLine("OK init")) << f->Transcript();
    for (auto& f : fresh) {
        const auto start = Clock::now();
        ASSERT_TRUE(f->Ok("register")) << f->Transcript();
        ASSERT_GE(f->List().size(), 7u) << f->Transcript();
        // Registering takes its one second of settling; the list comes at once.
        EXPECT_LT(Clock::now() - start, Millis(2000)) << f->Transcript();
    }
    // What waits for the hung ones is held for them, not dropped.
    EXPECT_FALSE(
        router.Seen([](const std::string& l) { return l.find("dropped") != std::string::npos; }));
}

// The router took every message a sender handed over into its receiver's queue
// and dropped what found the queue full: of 60,000 routed as fast as the
// library took them, about 19,000 arrived, each sender told its message was
// taken. Now a sender that outpaces its receiver is slowed to its pace.
// Under Wine every message costs a few calls to its one server: a loaded machine
// took over three minutes for 100,000 there, so it sends a quarter as many,
// still six times what the router holds for one receiver.
TEST(ScenarioManyClients, ASenderThatOutpacesItsReceiverLosesNothing) {
    const long kMessages = testsupport::ObjectCallsShareOneServer() ? 25000 : 100000;
    Participant router("router");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    ASSERT_TRUE(router.Ok("quiet"));
    Participant receiver("receiver");
    ASSERT_TRUE(receiver.Ok("quiet"));
    ASSERT_TRUE(receiver.Ok("client receiver 65536")) << receiver.Transcript();
    Participant sender("sender");
    ASSERT_TRUE(sender.Ok("quiet"));
    ASSERT_TRUE(sender.Ok("client sender 65536")) << sender.Transcript();
    ASSERT_EQ(sender.List().size(), 2u) << sender.Transcript();

    sender.Send("flood-n route receiver " + std::to_string(kMessages));
    ASSERT_TRUE(
        sender.WaitForPrefix("OK flood-n sent=" + std::to_string(kMessages), Millis(300000)))
        << sender.Transcript();
    Counts got;
    const auto deadline = Clock::now() + scenario::kWait;
    while ((got = ReadCounts(receiver)).total < kMessages && Clock::now() < deadline) {
        std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_EQ(got.total, kMessages);
    EXPECT_EQ(got.disorder, 0);
    EXPECT_EQ(ReadCounts(router).drops, 0);
}

// A participant whose callback hangs takes nothing more; what the router holds
// for it is dropped once it counts as stuck (with a line that counts it), and
// meanwhile the others' messages keep flowing.
TEST(ScenarioManyClients, AStuckReceiverHoldsUpNobodyElse) {
    constexpr long kMessages = 10000;
    Participant router("router");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    ASSERT_TRUE(router.Ok("quiet"));
    ASSERT_TRUE(router.Ok("log-lines has taken nothing for"));
    Participant stuck("stuck");
    ASSERT_TRUE(stuck.Ok("client stuck 65536")) << stuck.Transcript();
    Participant live("live");
    ASSERT_TRUE(live.Ok("quiet"));
    ASSERT_TRUE(live.Ok("client live 65536")) << live.Transcript();
    Participant flooder("flooder");
    ASSERT_TRUE(flooder.Ok("quiet"));
    ASSERT_TRUE(flooder.Ok("client flooder 65536")) << flooder.Transcript();
    Participant talker("talker");
    ASSERT_TRUE(talker.Ok("quiet"));
    ASSERT_TRUE(talker.Ok("client talker 65536")) << talker.Transcript();
    ASSERT_EQ(flooder.List().size(), 4u) << flooder.Transcript();
    ASSERT_EQ(talker.List().size(), 4u) << talker.Transcript();
    ASSERT_TRUE(stuck.Ok("hang"));
    ASSERT_TRUE(talker.Ok("send stuck block"));
    ASSERT_TRUE(stuck.WaitForLine("HUNG")) << stuck.Transcript();

    // The flooder fills what the router holds for the stuck one and waits at
    // its gate; the talker's messages to the live one go through meanwhile.
    flooder.Send("flood-n route stuck " + std::to_string(kMessages));
    talker.Send("flood-n route live " + std::to_string(kMessages));
    ASSERT_TRUE(
        talker.WaitForPrefix("OK flood-n sent=" + std::to_string(kMessages), Millis(120000)))
        << talker.Transcript();
    Counts got;
    const auto deadline = Clock::now() + scenario::kWait;
    while ((got = ReadCounts(live)).total < kMessages && Clock::now() < deadline) {
        std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_EQ(got.total, kMessages);
    EXPECT_EQ(got.disorder, 0);
    // The stuck one's queue goes with a line that counts it, once it has taken
    // nothing for long.
    const auto dropped = router.WaitFor(
        [](const std::string& l) {
            return l.find("stuck has taken nothing for") != std::string::npos &&
                   l.find("msgs to it are dropped") != std::string::npos;
        },
        Millis(120000));
    EXPECT_TRUE(dropped) << router.Transcript();
}

}  // namespace

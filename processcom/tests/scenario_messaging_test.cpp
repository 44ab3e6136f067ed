// A router and three clients, each in a process of its own: registration and its
// announcements, the participant list, direct sends, routed messages, broadcasts,
// messages to the router, and the receive queue of a client without callback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "processcom/tests/helpers/scenario_driver.h"

namespace {

using scenario::Ids;
using scenario::Log;
using scenario::Participant;

// The line a client's receive thread logs when the router announces that an id registered; tests
// wait for it or check that it never came.
std::string AddedLine(const std::string& id) {
    return Log("client::RecvDataThread PROCESS_ONE_PROCESS_REG add a client: " + id + "\n");
}

// Fixture: a router and three clients that have initialised and registered but not yet asked for
// the list, so each table holds only what announcements have brought.
class ScenarioRouterAndThreeClients : public ::testing::Test {
  protected:
    // Clients register in the order alpha, bravo, charlie.
    void SetUp() override {
        ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
        // Initialising takes a second each; the three run side by side.
        for (auto* c : clients())
            c->Send("init " + c->name() + " " + std::to_string(scenario::kMailboxSize));
        // The three init commands were all sent before any reply is awaited, so the second each
        // one takes overlaps with the others.
        for (auto* c : clients()) ASSERT_TRUE(c->WaitForLine("OK init")) << c->Transcript();
        // Sequential, since each Ok waits for its reply; this fixes the registration order alpha,
        // bravo, charlie that the announcement test relies on.
        for (auto* c : clients()) ASSERT_TRUE(c->Ok("register")) << c->Transcript();
    }

    // Asks every client for the list and asserts the whole table in id order; tests that need full
    // tables call it first.
    void ListEverywhere() {
        for (auto* c : clients()) {
            ASSERT_EQ(c->List(), (Ids{"alpha", "bravo", "charlie"})) << c->Transcript();
        }
    }

    std::vector<Participant*> clients() { return {&alpha, &bravo, &charlie}; }

    Participant router{"router"};
    Participant alpha{"alpha"};
    Participant bravo{"bravo"};
    Participant charlie{"charlie"};
};

TEST_F(ScenarioRouterAndThreeClients, EachRegistrationIsAnnouncedToEarlierClientsAndToTheNewcomer) {
    for (const char* id : {"alpha", "bravo", "charlie"}) {
        // The router logs each registration it handles, one line per id.
        EXPECT_TRUE(router.WaitForLine(
            Log(std::string("PROCESS_COM_REG   ....datalen 200  iditem.id ") + id + " \n")))
            << router.Transcript();
    }
    // Alpha registered first, so it hears its own and both later announcements; bravo misses
    // alpha's, and charlie hears only its own.
    for (const char* id : {"alpha", "bravo", "charlie"}) {
        EXPECT_TRUE(alpha.WaitForLine(AddedLine(id))) << alpha.Transcript();
    }
    for (const char* id : {"bravo", "charlie"}) {
        EXPECT_TRUE(bravo.WaitForLine(AddedLine(id))) << bravo.Transcript();
    }
    EXPECT_TRUE(charlie.WaitForLine(AddedLine("charlie"))) << charlie.Transcript();

    // The announcements alone fill the tables; nobody has asked for the list yet.
    EXPECT_TRUE(alpha.WaitForTable(Ids{"alpha", "bravo", "charlie"})) << alpha.Transcript();
    EXPECT_TRUE(bravo.WaitForTable(Ids{"bravo", "charlie"})) << bravo.Transcript();
    EXPECT_TRUE(charlie.WaitForTable(Ids{"charlie"})) << charlie.Transcript();
    // Announcements are not replayed: a client learns of those who registered before it only when
    // it lists.
    EXPECT_FALSE(bravo.SeenLine(AddedLine("alpha")));
    EXPECT_FALSE(charlie.SeenLine(AddedLine("alpha")));
    EXPECT_FALSE(charlie.SeenLine(AddedLine("bravo")));
}

TEST_F(ScenarioRouterAndThreeClients, ListGivesEveryClientTheWholeTableInIdOrder) {
    for (auto* c : clients()) {
        // online is 0 here and 1 after the list below, so asking for the list is what turns a
        // registered client online.
        ASSERT_EQ(c->Command("status"), "STATUS registered=1 online=0") << c->Transcript();
    }
    ListEverywhere();
    for (auto* c : clients()) {
        EXPECT_EQ(c->Command("status"), "STATUS registered=1 online=1") << c->Transcript();
        EXPECT_TRUE(c->WaitForTable(Ids{"alpha", "bravo", "charlie"})) << c->Transcript();
    }
}

TEST_F(ScenarioRouterAndThreeClients, SendDataGoesStraightToTheNamedClient) {
    ListEverywhere();
    ASSERT_TRUE(alpha.Ok("send charlie hello charlie")) << alpha.Transcript();
    // 13 is the length of "hello charlie", 5 + 1 + 7; likewise 8 for "and back" below.
    EXPECT_TRUE(charlie.WaitForLine("MSG alpha 3 13 1 0 hello charlie")) << charlie.Transcript();
    // Direct: the router's receive thread never saw it.
    EXPECT_FALSE(router.Seen(
        [](const std::string& l) { return l.find("hello charlie") != std::string::npos; }));

    ASSERT_TRUE(charlie.Ok("send alpha and back")) << charlie.Transcript();
    EXPECT_TRUE(alpha.WaitForLine("MSG charlie 3 8 1 0 and back")) << alpha.Transcript();
}

TEST_F(ScenarioRouterAndThreeClients, SendDataToAnUnknownIdFails) {
    ListEverywhere();
    // "nobody" is in no table, so the direct send is refused in the sender.
    EXPECT_EQ(alpha.Command("send nobody hi"), "FAIL send");
}

TEST_F(ScenarioRouterAndThreeClients, RouterMsgArrivesAsAnOrdinaryMessageFromTheSender) {
    ListEverywhere();
    ASSERT_TRUE(bravo.Ok("route charlie via the router")) << bravo.Transcript();
    EXPECT_TRUE(charlie.WaitForLine("MSG bravo 3 14 1 0 via the router")) << charlie.Transcript();
    // A routed message passes through the router but is only forwarded: the router's own callback,
    // which prints ROUTER-MSG, never fires, and charlie sees bravo as the sender with 14 for "via
    // the router".
    EXPECT_FALSE(router.Seen([](const std::string& l) {
        return scenario::StartsWith(l, "ROUTER-MSG");
    })) << router.Transcript();
}

TEST_F(ScenarioRouterAndThreeClients, RouterMsgToAClientNotInTheOwnTableSendsNothing) {
    // charlie's table holds only itself until it asks for the list.
    ASSERT_EQ(charlie.Command("route alpha too early"), "FAIL route");
    // Routing checks the sender's own table first, so the failure is logged in charlie and nothing
    // leaves it; the check at the end confirms alpha never got "too early".
    EXPECT_TRUE(charlie.WaitForLine(Log("RouterMsg the client alpha not online \n")))
        << charlie.Transcript();
    ASSERT_EQ(charlie.List(), (Ids{"alpha", "bravo", "charlie"}));
    ASSERT_TRUE(charlie.Ok("route alpha now"));
    // After listing, the same route succeeds; 3 is the length of "now".
    EXPECT_TRUE(alpha.WaitForLine("MSG charlie 3 3 1 0 now")) << alpha.Transcript();
    EXPECT_FALSE(
        alpha.Seen([](const std::string& l) { return l.find("too early") != std::string::npos; }));
}

TEST_F(ScenarioRouterAndThreeClients, BroadcastReachesEveryoneButTheSender) {
    ListEverywhere();
    ASSERT_TRUE(bravo.Ok("broadcast to all of you")) << bravo.Transcript();
    EXPECT_TRUE(alpha.WaitForLine("MSG bravo 3 13 1 0 to all of you")) << alpha.Transcript();
    EXPECT_TRUE(charlie.WaitForLine("MSG bravo 3 13 1 0 to all of you")) << charlie.Transcript();

    // A message to bravo after the broadcast: anything the broadcast had sent bravo
    // would have been read before it.
    ASSERT_TRUE(alpha.Ok("send bravo marker"));
    // The marker is sent after the broadcast, so once bravo has it, any copy of the broadcast
    // addressed to bravo would already have been logged; none was, so the sender is skipped.
    ASSERT_TRUE(bravo.WaitForLine("MSG alpha 3 6 1 0 marker")) << bravo.Transcript();
    EXPECT_FALSE(bravo.Seen([](const std::string& l) {
        return l.find("to all of you") != std::string::npos && scenario::StartsWith(l, "MSG");
    })) << bravo.Transcript();
    // A broadcast does not reach the router's callback either.
    EXPECT_FALSE(
        router.Seen([](const std::string& l) { return scenario::StartsWith(l, "ROUTER-MSG"); }));
}

TEST_F(ScenarioRouterAndThreeClients, RouteDataToCECPClientReachesTheRouterCallback) {
    // tocecp goes to the router's own callback; 17 is the length of "HTTP_POST /status", 9 + 1 +
    // 7.
    ASSERT_TRUE(charlie.Ok("tocecp HTTP_POST /status")) << charlie.Transcript();
    EXPECT_TRUE(router.WaitForLine("ROUTER-MSG charlie 3 17 1 0 HTTP_POST /status"))
        << router.Transcript();
    // Reaching the router needs no table entry: a client that never listed works too.
    ASSERT_TRUE(alpha.Ok("tocecp from alpha"));
    // alpha never listed, so its table holds no entry for the router, yet the message still
    // arrives.
    EXPECT_TRUE(router.WaitForLine("ROUTER-MSG alpha 3 10 1 0 from alpha")) << router.Transcript();
}

TEST_F(ScenarioRouterAndThreeClients, TheRouterSendsToARegisteredClientByItsId) {
    ASSERT_TRUE(router.Ok("server-send bravo from the router")) << router.Transcript();
    // The router sends under the id qmrplateform; 15 is the length of "from the router".
    EXPECT_TRUE(bravo.WaitForLine("MSG qmrplateform 3 15 1 0 from the router"))
        << bravo.Transcript();
}

// A client without callback keeps application messages for RecvData, oldest
// first, each with its sender.
TEST(ScenarioRouterAndQueueingClient, RecvDataReturnsMessagesInArrivalOrder) {
    Participant router("router");
    Participant sender("sender");
    Participant other("other");
    Participant queue("queue");
    ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
    sender.Send("init sender 65536");
    other.Send("init other 65536");
    // nocallback makes this client keep application messages for recv instead of handing them to a
    // callback.
    queue.Send("init queue 65536 nocallback");
    for (auto* p : {&sender, &other, &queue})
        ASSERT_TRUE(p->WaitForLine("OK init")) << p->Transcript();
    for (auto* p : {&sender, &other, &queue}) ASSERT_TRUE(p->Ok("register")) << p->Transcript();
    for (auto* p : {&sender, &other, &queue}) ASSERT_EQ(p->List().size(), 3u) << p->Transcript();

    // Before anything arrives, recv reports an empty queue rather than waiting.
    ASSERT_EQ(queue.Command("recv"), "RECV-EMPTY");

    // Each send waits until the receive thread has taken the previous message out
    // of the mailbox, which holds one at a time.
    auto delivered = [&](const std::string& from, const std::string& text) {
        // The receive thread logs each message as it takes it out of the mailbox, and the next
        // send goes out only once that line is seen.
        return queue.WaitForLine(Log("client::RecvDataThread ....PROCESS_COM_MSG from " + from +
                                     " data : " + text + " \n"));
    };
    ASSERT_TRUE(sender.Ok("send queue first"));
    ASSERT_TRUE(delivered("sender", "first")) << queue.Transcript();
    ASSERT_TRUE(other.Ok("route queue second"));
    ASSERT_TRUE(delivered("other", "second")) << queue.Transcript();
    ASSERT_TRUE(router.Ok("server-send queue third"));
    // Messages the router sends itself carry qmrplateform as sender.
    ASSERT_TRUE(delivered("qmrplateform", "third")) << queue.Transcript();
    ASSERT_TRUE(sender.Ok("broadcast fourth"));
    ASSERT_TRUE(delivered("sender", "fourth")) << queue.Transcript();

    // recv returns sender, length and text, one message per call and oldest first, across direct,
    // routed, router and broadcast messages; the fifth call finds the queue empty again.
    EXPECT_EQ(queue.Command("recv"), "RECV sender 5 first");
    EXPECT_EQ(queue.Command("recv"), "RECV other 6 second");
    EXPECT_EQ(queue.Command("recv"), "RECV qmrplateform 5 third");
    EXPECT_EQ(queue.Command("recv"), "RECV sender 6 fourth");
    EXPECT_EQ(queue.Command("recv"), "RECV-EMPTY");
    // Nothing reached a callback, so no MSG line was printed for any of the four.
    EXPECT_FALSE(queue.Seen([](const std::string& l) { return scenario::StartsWith(l, "MSG"); }));
}

}  // namespace

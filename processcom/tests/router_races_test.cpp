// A router and participants in one process, with a router thread held in the
// window of a race by a test point, so that what another thread does meanwhile
// happens there every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "processcom/client.h"
#include "processcom/router_server.h"
#include "processcom/tests/core_test_util.h"

namespace processCom {
namespace {

using namespace std::chrono_literals;
using coretest::Bytes;
using coretest::DeliverToRouter;
using coretest::Eventually;
using coretest::FakeParticipant;
using coretest::LogCapture;
using coretest::Pack;
using coretest::TableIds;
using coretest::TestPoints;

constexpr int kClientMailbox = 64 * 1024;

bool Lists(Client& client, const std::string& id) {
    const std::vector<std::string> ids = TableIds(client);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool RegisterBare(const IdentificationItem& item) {
    return Eventually([&] {
        return DeliverToRouter(
            Pack(PROCESS_COM_REG, item.id, "", Bytes(&item, sizeof item)));
    });
}

// A participant that went and registered again under its id while the
// liveness pass was dropping its old entry: the pass forgot the id's queue and
// announced the leave after the new registration, so every peer struck the
// participant that lives from its table.
TEST(RouterRaces, AParticipantRegisteringAgainWhileALivenessPassDropsItsOldEntryStaysListed) {
    LogCapture log;
    TestPoints points;
    Platform router;
    ASSERT_TRUE(router.startServer(nullptr));
    Client observer;
    ASSERT_TRUE(observer.InitClient("observer", kClientMailbox, nullptr));
    ASSERT_TRUE(observer.RegToRouter());

    auto first = std::make_unique<FakeParticipant>("phoenix");
    ASSERT_TRUE(first->ok());
    ASSERT_TRUE(RegisterBare(first->Item(0, 1)));
    ASSERT_TRUE(Eventually([&] { return Lists(observer, "phoenix"); }));

    // The pass that drops the first is held where it has decided; the second
    // registers meanwhile, and is let through if the router takes it at once.
    std::unique_ptr<FakeParticipant> second;
    bool once = false;
    points.At("router.liveness-removed", [&] {
        if (std::exchange(once, true)) return;
        const int registered = points.Count("router.registered");
        second = std::make_unique<FakeParticipant>("phoenix");
        if (!second->ok() || !RegisterBare(second->Item(0, 2))) return;
        points.WaitFor("router.registered", registered + 1, 2s);
    });
    first->Vanish();
    ASSERT_TRUE(log.WaitFor("server client [phoenix]  unalive \n"));
    ASSERT_TRUE(second && second->ok());
    ASSERT_TRUE(
        log.WaitFor("client::RecvDataThread PROCESS_ONE_PROCESS_UNREG del a client: phoenix\n"));
    ASSERT_TRUE(log.WaitFor("PROCESS_COM_REG   ....datalen 200  iditem.id phoenix \n", 2));
    // The router lists the second, and so does every peer, once both
    // announcements have come.
    EXPECT_TRUE(Eventually([&] { return Lists(observer, "phoenix"); }, 5s));
    std::lock_guard<std::mutex> lock(router.GetTableMutex());
    const IdentificationItem* entry = router.GetTable()->FindById("phoenix");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->registerTime, 2);
}

}  // namespace
}  // namespace processCom

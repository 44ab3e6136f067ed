// A client watches the process of the router it registered with, so that it
// notices the router's end at once. A router that ends between the client's
// registration and the start of that watch cannot be watched any more: the
// client looks at once instead of at its next monitor period, five seconds on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "processcom/client.h"
#include "processcom/tests/core_test_util.h"
#include "processcom/tests/helpers/scenario_driver.h"

namespace processCom {
namespace {

using namespace std::chrono_literals;
using coretest::LogCapture;
using coretest::TestPoints;

const std::string kLost = "MonitorServerThread the server out line \n";

TEST(ClientRouterWatch, ARouterThatEndsBeforeItIsWatchedIsFoundGoneAtOnce) {
    LogCapture log;
    TestPoints points;
    auto first = std::make_unique<scenario::Participant>("first");
    ASSERT_EQ(first->Command("router"), "READY");
    Client client;
    ASSERT_TRUE(client.InitClient("watcher", 64 * 1024, nullptr));
    ASSERT_TRUE(client.RegToRouter());

    // The first router goes; the client finds the next one and registers with
    // it, and that one is killed (and its process reaped, so that nothing is
    // left to watch) right after the registration, before the watch.
    std::unique_ptr<scenario::Participant> second;
    bool armed = false;
    points.At("client.before-router-watch", [&] {
        if (!second || std::exchange(armed, true)) return;
        second->process().Kill(9);
        second->process().Wait(scenario::kWait);
    });
    first->process().Kill(9);
    ASSERT_TRUE(first->process().Wait(scenario::kWait));
    ASSERT_TRUE(log.WaitFor(kLost, 1));
    second = std::make_unique<scenario::Participant>("second");
    // Its answer may not come: the client can find its router, and the point
    // end it, before it says that it serves.
    ASSERT_TRUE(second->Send("router"));
    ASSERT_TRUE(points.WaitFor("client.before-router-watch", 2));
    ASSERT_TRUE(armed);
    // Far less than the monitor's five-second period, however loaded the
    // machine: the look comes at once.
    EXPECT_TRUE(log.WaitFor(kLost, 2, 4000ms));
}

}  // namespace
}  // namespace processCom

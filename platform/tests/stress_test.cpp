// Many threads in several processes use an auto-reset event as a lock around a
// counter in a shared mapping: a lock that ever lets two in loses increments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/tests/peer.h"

namespace {

using namespace platform;

TEST(Stress, AnAutoResetEventUsedAsALockLosesNoIncrement) {
    constexpr int kProcesses = 4, kThreads = 4, kRounds = 5000;
    UniqueHandle mapping(CreateFileMapping("counter", sizeof(uint64_t)));
    UniqueHandle lock(CreateEvent("counter-lock", false, true));
    UniqueView view(MapViewOfFile(mapping.get(), 0));
    ASSERT_TRUE(view);
    std::vector<std::unique_ptr<platformtest::Peer>> peers;
    for (int i = 0; i < kProcesses; ++i) {
        peers.push_back(std::make_unique<platformtest::Peer>());
        peers.back()->Send("count counter counter-lock " + std::to_string(kThreads) + " " +
                           std::to_string(kRounds));
    }
    for (auto& p : peers) ASSERT_EQ(p->Answer(std::chrono::seconds(240)), "done");
    EXPECT_EQ(*static_cast<uint64_t*>(view.get()),
              static_cast<uint64_t>(kProcesses) * kThreads * kRounds);
}

TEST(Stress, CreatingAndClosingOneNameInManyProcessesNeverBlocks) {
    // Every round, some process is the last to close while another is opening:
    // the open must neither hang on the closer's removal nor see a dead object.
    constexpr int kProcesses = 6, kRounds = 3000;
    std::vector<std::unique_ptr<platformtest::Peer>> peers;
    for (int i = 0; i < kProcesses; ++i) {
        peers.push_back(std::make_unique<platformtest::Peer>());
        peers.back()->Send("churn churned " + std::to_string(kRounds));
    }
    for (auto& p : peers) EXPECT_EQ(p->Answer(std::chrono::seconds(120)), "done");
    EXPECT_FALSE(OpenEvent("churned"));
    EXPECT_FALSE(OpenFileMapping("churned-mapping"));
}

}  // namespace

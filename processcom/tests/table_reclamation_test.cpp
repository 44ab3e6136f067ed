// Participants that leave are freed: a router that sees a million participants
// come and go keeps its memory, while an entry handed out by a lookup stays
// readable for the thread that asked for it (run under AddressSanitizer, a read
// of a freed entry ends the test).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "processcom/router_server.h"
#include "processcom/tests/core_test_util.h"
#include "tests/support/own_process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Freed memory sits in the sanitizer's quarantine (256 MB by default) before it
// is reused; with a small one the resident size shows what is really kept, and
// recent frees are still caught.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=4";
}
#endif
#endif

namespace processCom {
namespace {

// One participant joins and leaves. Most leave as the table sees it (a
// departure announcement); every `kThroughTheRouter`th leaves the way a router
// notices it (its liveness pass), after a message was posted to it.
constexpr long kJoinsAndLeaves = 1000000;
constexpr long kThroughTheRouter = 50;
// What the heap may grow by once it has settled: a retained entry costs about
// 210 bytes, so keeping all of them would show as some 200 MB.
constexpr int64_t kToleranceKilobytes = 4096;

TEST(TableReclamation, AMillionJoinsAndLeavesKeepTheRouterFlat) {
    processCom::SetLogReciver([](char*) { return 0; });
    Platform router;
    int64_t before = 0;
    for (long i = 0; i < kJoinsAndLeaves; ++i) {
        if (i == kJoinsAndLeaves / 10) before = testsupport::OwnResidentKilobytes();
        const std::string id = "p" + std::to_string(i);
        IdentificationItem item = coretest::MakeItem(id, static_cast<uint32_t>(i + 1));
        router.AddClient(&item);
        IdentificationItem* found = router.GetIdentificationByPId(static_cast<uint32_t>(i + 1));
        ASSERT_NE(found, nullptr);
        if (i % kThroughTheRouter == 0) {
            EXPECT_FALSE(router.SendDataByName(id.c_str(), PROCESS_COM_MSG, "x", 1));
            router.CheckClientAlive();
        } else {
            router.DelClient(id.c_str());
        }
        // Still readable by the thread that looked it up.
        ASSERT_STREQ(found->id, id.c_str());
    }
    const int64_t after = testsupport::OwnResidentKilobytes();
    processCom::SetLogReciver(nullptr);
    EXPECT_LT(after - before, kToleranceKilobytes) << before << " KiB -> " << after << " KiB";
}

TEST(TableReclamation, AnEntryHandedOutStaysReadableUntilTheSameThreadLooksUpAgain) {
    coretest::LogCapture log;
    Platform router;
    IdentificationItem item = coretest::MakeItem("leaving", 4242);
    router.AddClient(&item);
    IdentificationItem* found = router.GetIdentificationByPId(4242);
    ASSERT_NE(found, nullptr);
    // Another thread's lookups do not take it away from this one.
    std::thread other([&] { EXPECT_EQ(router.GetIdentificationByPId(4242), found); });
    other.join();
    router.DelClient("leaving");
    EXPECT_STREQ(found->id, "leaving");
    EXPECT_EQ(found->pid, 4242u);
    EXPECT_EQ(router.GetIdentificationByPId(4242), nullptr);
}

}  // namespace
}  // namespace processCom

// The ids the router program gives its own participants (the probe for another
// router, the session's client, the forwarding participant): made within one
// second, in one program or in several, they never collide, and each fits a
// participant's id.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "processcom/records.h"
#include "router/client_id.h"

namespace {

TEST(ClientId, IdsMadeInOneSecondAreDistinctAndFitAParticipantsId) {
    // Far more than the program ever makes in a second, and all at once.
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = CECP::newClientId();
        EXPECT_LT(id.size(), static_cast<size_t>(processCom::kIdSize)) << id;
        EXPECT_EQ(id.rfind("client_", 0), 0u) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(ClientId, TwoProgramsStartingInTheSameSecondMakeDifferentIds) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = CECP::newClientId();
        (void)!write(pipeEnds[1], id.c_str(), id.size());
        _exit(0);
    }
    close(pipeEnds[1]);
    const std::string mine = CECP::newClientId();
    char buffer[64] = {};
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer - 1);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(buffer, static_cast<size_t>(got)), mine);
}

}  // namespace

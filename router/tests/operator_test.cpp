/*
 * Checks the operators that answer CECP packets: every kind builds its request text exactly as
 * buildDefaultRequest does, and all but NavigationOperator answer no packet. NavigationOperator
 * returns the request packet itself as its reply and keeps its data until it builds a request of
 * its own; LocalStorageOperator keeps the last request's data too. The probes read that kept data
 * under the operator's own mutex.
 */
#include "router/operator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/cecp_packet.h"
#include "router/cmd_operator.h"
#include "router/default_operator.h"
#include "router/local_storage_operator.h"
#include "router/navigation_operator.h"

namespace CECP {
namespace {

using namespace std::string_literals;

// Let the tests see the data an operator kept.
class NavigationProbe : public NavigationOperator {
  public:
    // Copies mData while holding mMutex, so the test reads a whole value.
    std::string kept() {
        std::lock_guard lock(mMutex);
        return mData;
    }
};

class LocalStorageProbe : public LocalStorageOperator {
  public:
    std::string kept() {
        std::lock_guard lock(mMutex);
        return mData;
    }
};

// EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
// value; a text that fails to parse is recorded as a failure and the packet still comes back.
std::shared_ptr<CECPPacket> parsed(const std::string& text) {
    auto packet = std::make_shared<CECPPacket>();
    EXPECT_TRUE(packet->parse(text)) << text;
    return packet;
}

struct OperatorKind {
    const char* name;
    std::function<std::shared_ptr<Operator>()> make;
};

std::ostream& operator<<(std::ostream& os, const OperatorKind& k) {
    return os << k.name;
}

// A function-local static, built once, so both instantiations below read the same list.
const std::vector<OperatorKind>& allOperators() {
    static const std::vector<OperatorKind> kinds = {
        {"Base", [] { return std::make_shared<Operator>(); }},
        {"Navigation", [] { return std::make_shared<NavigationOperator>(); }},
        {"Cmd", [] { return std::make_shared<CmdOperator>(); }},
        {"LocalStorage", [] { return std::make_shared<LocalStorageOperator>(); }},
        {"Default", [] { return std::make_shared<DefaultOperator>(); }},
    };
    return kinds;
}

class EveryOperator : public ::testing::TestWithParam<OperatorKind> {};

TEST_P(EveryOperator, BuildsThePlainRequestText) {
    const std::shared_ptr<Operator> op = GetParam().make();
    struct Request {
        std::uint32_t seq;
        std::uint16_t type;
        std::string data;
    };
    // The requests cover a seq above 16 bits, empty data, NUL and 0xff bytes, and data of a single
    // space.
    for (const Request& r : {Request{0, 11, "abc"}, Request{70000, 103, ""},
                             Request{7, 102, "key value \0\xff"s}, Request{1, 200, " "}}) {
        SCOPED_TRACE(r.seq);
        EXPECT_EQ(op->buildRequest(r.seq, r.type, r.data),
                  buildDefaultRequest(r.seq, r.type, r.data));
    }
}

INSTANTIATE_TEST_SUITE_P(Operators, EveryOperator, ::testing::ValuesIn(allOperators()),
                         [](const ::testing::TestParamInfo<OperatorKind>& info) {
                             return std::string(info.param.name);
                         });

class SilentOperator : public ::testing::TestWithParam<OperatorKind> {};

TEST_P(SilentOperator, SendsNoReply) {
    const std::shared_ptr<Operator> op = GetParam().make();
    EXPECT_EQ(op->handle(parsed("1111 44332211 3 103 65535 2 ls")), nullptr);
    EXPECT_EQ(op->handle(parsed("1111 44332211 4 200 0 0 ")), nullptr);
}

// Picks by index Base, Cmd, LocalStorage and Default, leaving out Navigation at index 1, which
// does answer.
INSTANTIATE_TEST_SUITE_P(Operators, SilentOperator,
                         ::testing::Values(allOperators()[0], allOperators()[2], allOperators()[3],
                                           allOperators()[4]),
                         [](const ::testing::TestParamInfo<OperatorKind>& info) {
                             return std::string(info.param.name);
                         });

// The reply is the very packet handed in, and its text differs from the request only in the
// direction number.
TEST(NavigationOperator, AnswersARequestWithTheSamePacket) {
    NavigationOperator op;
    const auto request = parsed("1111 44332211 9 11 65535 7 /a b/c\0"s);
    const auto reply = op.handle(request);
    EXPECT_EQ(reply, request);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->toString(), "1111 11223344 9 11 65535 7 /a b/c\0"s);
}

// Each handled request replaces the kept data, and buildRequest clears it, so what is kept belongs
// to the last request not yet followed by one of the operator's own.
TEST(NavigationOperator, KeepsDataOfLastRequestUntilNextOwnRequest) {
    NavigationProbe op;
    EXPECT_EQ(op.kept(), "");
    op.handle(parsed("1111 44332211 1 11 65535 5 first"));
    EXPECT_EQ(op.kept(), "first");
    op.handle(parsed("1111 44332211 2 11 65535 6 second"));
    EXPECT_EQ(op.kept(), "second");
    op.buildRequest(3, 11, "ours");
    EXPECT_EQ(op.kept(), "");
}

// A null packet gets no reply and leaves the kept data alone.
TEST(NavigationOperator, NullPacketIsNotAnswered) {
    NavigationProbe op;
    op.handle(parsed("1111 44332211 1 11 65535 4 kept"));
    EXPECT_EQ(op.handle(nullptr), nullptr);
    EXPECT_EQ(op.kept(), "kept");
}

// A request with empty data clears the kept data, while a null packet does not change it.
TEST(LocalStorageOperator, KeepsDataOfLastRequest) {
    LocalStorageProbe op;
    EXPECT_EQ(op.kept(), "");
    EXPECT_EQ(op.handle(parsed("1111 44332211 1 102 65535 7 k=v x=y")), nullptr);
    EXPECT_EQ(op.kept(), "k=v x=y");
    EXPECT_EQ(op.handle(parsed("1111 44332211 2 102 65535 0 ")), nullptr);
    EXPECT_EQ(op.kept(), "");
    EXPECT_EQ(op.handle(nullptr), nullptr);
    EXPECT_EQ(op.kept(), "");
}

}  // namespace
}  // namespace CECP

// What Register answers, with the router in a process of its own: true only
// when there was a client to register (initialised, with an id others can
// address); every such failure is logged, sends nothing to the router, and
// leaves the facade usable for a successful Init and Register afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "processcom/processCom.h"
#include "processcom/tests/helpers/scenario_driver.h"
#include "processcom/tests/log_capture.h"

namespace processCom {
namespace {

using scenario::Log;
using processcomtest::LogCapture;
using scenario::Participant;

constexpr int kMailbox = 64 * 1024;

std::string RegisteredLine(const std::string& id) {
    return Log("PROCESS_COM_REG   ....datalen 200  iditem.id " + id + " \n");
}

struct RegisterCase {
    const char* name;
    // What happens to the facade before Register; returns Init's result.
    std::function<bool(MultiProcessComunicateWrapClient&)> prepare;
    bool initSucceeds;
    const char* refusal;  // the log line of a refused Register
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterResult : public ::testing::TestWithParam<RegisterCase> {
  protected:
    void SetUp() override {
        ASSERT_EQ(router.Command("router"), "READY") << router.Transcript();
        // A participant of another process that holds the id "taken".
        ASSERT_TRUE(holder.Ok("client taken " + std::to_string(kMailbox))) << holder.Transcript();
        ASSERT_TRUE(router.WaitForLine(RegisteredLine("taken"))) << router.Transcript();
    }

    Participant router{"router"};
    Participant holder{"holder"};
};

TEST_P(RegisterResult, IsFalseWhenNothingCanBeRegisteredAndTrueOnceThereIs) {
    const RegisterCase& c = GetParam();
    LogCapture log;
    MultiProcessComunicateWrapClient client;
    EXPECT_EQ(c.prepare(client), c.initSucceeds);
    if (c.refusal == nullptr) {
        EXPECT_TRUE(client.Register());
        EXPECT_TRUE(client.GetInitStatus());
        EXPECT_TRUE(router.WaitForLine(RegisteredLine("member"))) << router.Transcript();
        return;
    }
    EXPECT_FALSE(client.Register());
    EXPECT_EQ(log.Count(c.refusal), 1);
    EXPECT_FALSE(client.GetInitStatus());
    EXPECT_FALSE(client.IsServerOnline());

    // The same facade, set up properly, registers; the router has taken in no
    // registration before that one.
    const bool initialised = c.initSucceeds;
    if (!initialised) {
        ASSERT_TRUE(client.Init("member", kMailbox, nullptr));
        EXPECT_TRUE(client.Register());
        EXPECT_TRUE(client.GetInitStatus());
        ASSERT_TRUE(router.WaitForLine(RegisteredLine("member"))) << router.Transcript();
    } else {
        // An initialised client keeps its identity (a second Init changes
        // nothing), so a witness of its own shows the router's order.
        MultiProcessComunicateWrapClient witness;
        ASSERT_TRUE(witness.Init("witness", kMailbox, nullptr));
        ASSERT_TRUE(witness.Register());
        ASSERT_TRUE(router.WaitForLine(RegisteredLine("witness"))) << router.Transcript();
    }
    EXPECT_FALSE(router.Seen([](const std::string& line) {
        return scenario::StartsWith(line, Log("PROCESS_COM_REG ")) &&
               line != RegisteredLine("taken") && line != RegisteredLine("member") &&
               line != RegisteredLine("witness");
    })) << router.Transcript();
    EXPECT_FALSE(router.Seen([](const std::string& line) {
        return line.find("has no wake-up event") != std::string::npos;
    })) << router.Transcript();
}

const char* const kNotInited = "client::RegToRouter the client is not inited ,not registered\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterResult,
    ::testing::Values(
        RegisterCase{"InitNeverCalled", [](auto&) { return false; }, false, kNotInited},
        RegisterCase{"IdOf40Characters",
                     [](auto& client) {
                         return client.Init(std::string(40, 'i').c_str(), kMailbox, nullptr);
                     },
                     false, kNotInited},
        RegisterCase{"IdInUseByAnotherProcess",
                     [](auto& client) { return client.Init("taken", kMailbox, nullptr); }, false,
                     kNotInited},
        RegisterCase{"EmptyId", [](auto& client) { return client.Init("", kMailbox, nullptr); },
                     true, "client::RegToRouter the client has no id ,not registered\n"},
        RegisterCase{"InitialisedWithAnId",
                     [](auto& client) { return client.Init("member", kMailbox, nullptr); }, true,
                     nullptr}),
    [](const ::testing::TestParamInfo<RegisterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace processCom

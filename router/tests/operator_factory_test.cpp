/*
 * Checks how OperatorFactory::getOperator answers a packet type: registered operators first, then
 * createOperator for a type not yet held. A non-empty answer from createOperator is kept, an empty
 * one is asked for again on the next lookup, and a factory with no registrations answers empty
 * without asking at all. CountingFactory records each call to createOperator, so the tests can
 * tell a kept operator from a newly made one.
 */
#include "router/operator_factory.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "router/cmd_operator.h"
#include "router/default_operator.h"
#include "router/local_storage_operator.h"
#include "router/navigation_operator.h"

namespace CECP {
namespace {

// Counts how often the factory asks for an operator, and makes one for the types it is told to.
class CountingFactory : public OperatorFactory {
  public:
    // Counts the call before looking up, so a type it cannot make still shows in asked; such a
    // type answers nullptr, as the plain factory does.
    std::shared_ptr<Operator> createOperator(std::int32_t type) override {
        ++asked[type];
        auto it = makes.find(type);
        return it == makes.end() ? nullptr : it->second;
    }

    std::map<std::int32_t, int> asked;
    std::map<std::int32_t, std::shared_ptr<Operator>> makes;
};

// Registers four distinct operators under types 11, 103, 102 and 200; holding the shared_ptrs lets
// tests compare by identity what getOperator returns.
struct Registered {
    std::shared_ptr<Operator> navigation = std::make_shared<NavigationOperator>();
    std::shared_ptr<Operator> cmd = std::make_shared<CmdOperator>();
    std::shared_ptr<Operator> localStorage = std::make_shared<LocalStorageOperator>();
    std::shared_ptr<Operator> fallback = std::make_shared<DefaultOperator>();

    void into(OperatorFactory& factory) const {
        factory.registerOperator(11, navigation);
        factory.registerOperator(103, cmd);
        factory.registerOperator(102, localStorage);
        factory.registerOperator(200, fallback);
    }
};

// makes holds an operator for 11, yet with nothing registered getOperator never calls
// createOperator, so asked stays empty.
TEST(OperatorFactory, EmptyFactoryAnswersEmptyWithoutAsking) {
    CountingFactory factory;
    factory.makes[11] = std::make_shared<NavigationOperator>();
    EXPECT_EQ(factory.getOperator(11), nullptr);
    EXPECT_EQ(factory.getOperator(0), nullptr);
    EXPECT_TRUE(factory.asked.empty());
}

TEST(OperatorFactory, RegisteredTypesAnswerTheirOperatorWithoutAsking) {
    CountingFactory factory;
    const Registered ops;
    ops.into(factory);
    const std::map<std::int32_t, std::shared_ptr<Operator>> expected = {
        {11, ops.navigation}, {103, ops.cmd}, {102, ops.localStorage}, {200, ops.fallback}};
    for (const auto& [type, op] : expected) {
        EXPECT_EQ(factory.getOperator(type), op) << type;
    }
    EXPECT_TRUE(factory.asked.empty());
}

TEST(OperatorFactory, UnknownTypeIsAskedForAgainOnEveryLookup) {
    CountingFactory factory;
    Registered().into(factory);
    // Negative and beyond-16-bit types are included; each empty answer costs one call, and the
    // second lookup asks again because nothing was kept.
    for (std::int32_t type : {0, 10, 20, 204, -1, 65536}) {
        EXPECT_EQ(factory.getOperator(type), nullptr) << type;
        EXPECT_EQ(factory.asked[type], 1) << type;
        EXPECT_EQ(factory.getOperator(type), nullptr) << type;
        EXPECT_EQ(factory.asked[type], 2) << type;
    }
    // The registered entries are still there and still not asked for.
    EXPECT_NE(factory.getOperator(11), nullptr);
    EXPECT_EQ(factory.asked.count(11), 0u);
}

// Erasing the entry from makes shows the second answer comes from what the factory kept, with
// createOperator called once.
TEST(OperatorFactory, MadeOperatorIsKeptAndNotAskedForAgain) {
    CountingFactory factory;
    Registered().into(factory);
    const auto made = std::make_shared<CmdOperator>();
    factory.makes[500] = made;
    EXPECT_EQ(factory.getOperator(500), made);
    factory.makes.erase(500);
    EXPECT_EQ(factory.getOperator(500), made);
    EXPECT_EQ(factory.asked[500], 1);
}

// A second operator for a held type is ignored; use_count 1 shows the factory kept no reference to
// it.
TEST(OperatorFactory, FirstRegistrationOfATypeWins) {
    OperatorFactory factory;
    const auto first = std::make_shared<NavigationOperator>();
    const auto second = std::make_shared<NavigationOperator>();
    factory.registerOperator(11, first);
    factory.registerOperator(11, second);
    EXPECT_EQ(factory.getOperator(11), first);
    // The dropped operator is not held by the factory.
    EXPECT_EQ(second.use_count(), 1);
}

TEST(OperatorFactory, TypesAreSignedKeys) {
    OperatorFactory factory;
    const auto negative = std::make_shared<CmdOperator>();
    const auto wide = std::make_shared<CmdOperator>();
    factory.registerOperator(-1, negative);
    factory.registerOperator(65535, wide);
    EXPECT_EQ(factory.getOperator(-1), negative);
    EXPECT_EQ(factory.getOperator(65535), wide);
}

// The base createOperator makes nothing, so unregistered types stay empty through getOperator too.
TEST(OperatorFactory, PlainFactoryMakesNoOperators) {
    OperatorFactory factory;
    Registered().into(factory);
    for (std::int32_t type : {0, 10, 20, 204}) {
        EXPECT_EQ(factory.createOperator(type), nullptr) << type;
        EXPECT_EQ(factory.getOperator(type), nullptr) << type;
    }
}

// The weak_ptr expires once the factory goes out of scope, so the factory held the only other
// reference and released it.
TEST(OperatorFactory, DestructionReleasesOperators) {
    std::weak_ptr<Operator> watched;
    {
        auto factory = std::make_shared<OperatorFactory>();
        auto op = std::make_shared<LocalStorageOperator>();
        watched = op;
        factory->registerOperator(102, std::move(op));
        EXPECT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace CECP

#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "router/operator.h"

namespace CECP {

// Maps packet types to their operators. Not locked: operators are registered before any packet
// is sent or received, and afterwards the map changes only when createOperator() makes one,
// which this factory never does. A subclass that does make operators must lock for itself.
class OperatorFactory {
  public:
    virtual ~OperatorFactory() = default;

    // The first registration of a type wins; later ones are dropped.
    void registerOperator(std::int32_t type, std::shared_ptr<Operator> op);

    // The operator for type, or an empty pointer. A type that was never registered is offered
    // to createOperator(); what it makes is kept, an empty answer is not, so the next lookup
    // asks again. A factory with no operators at all answers empty without asking.
    std::shared_ptr<Operator> getOperator(std::int32_t type);

    // Hook for making an operator for an unregistered type; this factory makes none.
    virtual std::shared_ptr<Operator> createOperator(std::int32_t type);

  private:
    std::map<std::int32_t, std::shared_ptr<Operator>> mOperators;
};

}  // namespace CECP

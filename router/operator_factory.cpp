/*
 * Looks up operators by type, falls back to the createOperator hook for unknown types and keeps
 * whatever that hook returns when it is not empty.
 */
#include "router/operator_factory.h"

#include <utility>

namespace CECP {

void OperatorFactory::registerOperator(std::int32_t type, std::shared_ptr<Operator> op) {
    mOperators.try_emplace(type, std::move(op));
}

std::shared_ptr<Operator> OperatorFactory::getOperator(std::int32_t type) {
    // Until some operator is registered, createOperator is never called, even in a subclass.
    if (mOperators.empty()) {
        return nullptr;
    }
    if (auto it = mOperators.find(type); it != mOperators.end()) {
        return it->second;
    }
    auto op = createOperator(type);
    if (op) {
        mOperators.emplace(type, op);
    }
    return op;
}

std::shared_ptr<Operator> OperatorFactory::createOperator(std::int32_t /*type*/) {
    return nullptr;
}

}  // namespace CECP

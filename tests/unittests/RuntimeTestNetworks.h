#ifndef TARQ_TESTS_RUNTIMETESTNETWORKS_H
#define TARQ_TESTS_RUNTIMETESTNETWORKS_H

// Small networks the runtime tests add and run on the test backend, with
// the naive computations their results are checked against.

#include "RuntimeTestBackend.h"

#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include <memory>
#include <string>
#include <vector>

namespace tarq {
namespace testing {

/// A module of one function \p name: out = in + c, c[i] = base + i. The
/// pointers stay valid after the module is handed over.
struct AddNetwork {
  std::unique_ptr<Module> module;
  Function *function;
  Placeholder *in;
  Placeholder *out;
  float base;
  size_t size;

  AddNetwork(const std::string &name, size_t n, float constantBase)
      : module(std::make_unique<Module>()), base(constantBase), size(n) {
    function = module->createFunction(name);
    in = module->createPlaceholder(ElemKind::FloatTy, {dim_t(n)}, name + "_in",
                                   false);
    Constant *c =
        module->createConstant(ElemKind::FloatTy, {dim_t(n)}, name + "_c");
    fillFloats(c->getPayloadMutable(), base, 1);
    out = function
              ->createSave(name + "_out",
                           function->createAdd(name + "_add", in, c))
              ->getPlaceholder();
  }

  /// A context whose input counts up from \p inputBase.
  std::unique_ptr<ExecutionContext> context(float inputBase) const {
    auto ctx = std::make_unique<ExecutionContext>();
    Tensor input(*in->getType(0));
    fillFloats(input, inputBase, 1);
    ctx->getPlaceholderBindings()->insert(in, std::move(input));
    ctx->getPlaceholderBindings()->allocate(out);
    return ctx;
  }

  /// What out must hold for an input counting up from \p inputBase.
  std::vector<float> expected(float inputBase) const {
    std::vector<float> values;
    for (size_t i = 0; i < size; i++) {
      values.push_back((inputBase + float(i)) + (base + float(i)));
    }
    return values;
  }
};

inline std::vector<float> floatsOf(const Tensor &T) {
  auto H = T.getHandle<float>();
  return std::vector<float>(H.begin(), H.end());
}

inline std::vector<float> outputOf(ExecutionContext &ctx, Placeholder *PH) {
  return floatsOf(*ctx.getPlaceholderBindings()->get(PH));
}

inline std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

inline ErrorValue::ErrorCode codeOf(const Error &err) {
  return err.peekErrorValue() ? err.peekErrorValue()->getErrorCode()
                              : ErrorValue::ErrorCode::UNKNOWN;
}

} // namespace testing
} // namespace tarq

#endif // TARQ_TESTS_RUNTIMETESTNETWORKS_H

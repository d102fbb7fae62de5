// Running whole functions on the interpreter, for the quantization tests
// that compare quantized numbers with float ones.

#ifndef TARQ_TESTS_QUANTIZATIONTESTUTILS_H
#define TARQ_TESTS_QUANTIZATIONTESTUTILS_H

#include "tarq/Backend/Backend.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Support/Register.h"

#include "gtest/gtest.h"

#include <memory>
#include <string>

namespace tarq {

/// Optimizes and compiles \p F for the interpreter and runs it on
/// \p bindings, which then hold the outputs. A failure at any step is a
/// test failure.
inline void runOnInterpreter(Function *F, PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> B(
      FactoryRegistry<std::string, Backend>::get("Interpreter"));
  ASSERT_TRUE(B) << "needs the interpreter";
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
  auto compiled = B->compile(F, cctx.backendOptions);
  ASSERT_TRUE(bool(compiled));
  ExecutionContext context(
      std::make_unique<PlaceholderBindings>(bindings.clone()));
  ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
  bindings = context.getPlaceholderBindings()->clone();
}

} // namespace tarq

#endif // TARQ_TESTS_QUANTIZATIONTESTUTILS_H

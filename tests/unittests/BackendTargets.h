// The backends a node's values are checked on: the interpreter and the CPU
// backend at both of its vector widths (the 512-bit one skips on a host
// without AVX-512).
#ifndef TARQ_TESTS_UNITTESTS_BACKENDTARGETS_H
#define TARQ_TESTS_UNITTESTS_BACKENDTARGETS_H

#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Interpreter/Interpreter.h"

#include "gtest/gtest.h"

#include <memory>

namespace tarq {
namespace test {

enum class Target { Interpreter, CPU, CPU512 };

inline const char *nameOf(Target t) {
  switch (t) {
  case Target::Interpreter:
    return "Interpreter";
  case Target::CPU:
    return "CPU";
  case Target::CPU512:
    return "CPU512";
  }
  return "";
}

/// A test run on each target.
class OnTargets : public ::testing::TestWithParam<Target> {
protected:
  void SetUp() override {
    if (GetParam() == Target::CPU512 && !hostRunsX86_64V4()) {
      GTEST_SKIP() << "the 512-bit kernels need AVX-512, which this host "
                      "lacks";
    }
  }

  std::unique_ptr<Backend> backend() const {
    switch (GetParam()) {
    case Target::Interpreter:
      return std::make_unique<Interpreter>();
    case Target::CPU:
      return std::make_unique<CPUBackend>();
    case Target::CPU512: {
      auto B = std::make_unique<CPUBackend>();
      B->getOptions().setTarget("x86_64-pc-linux-gnu");
      B->getOptions().setCPU("x86-64-v4");
      return B;
    }
    }
    return nullptr;
  }

  /// Compiles \p F for the backend and runs it on \p bindings, which get
  /// the results.
  void run(Function *F, PlaceholderBindings &bindings) const {
    std::unique_ptr<Backend> B = backend();
    auto compiled = llvm_test::compileFunction(*B, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    ASSERT_FALSE(ERR_TO_BOOL(llvm_test::runOnce(**compiled, bindings)));
  }
};

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_BACKENDTARGETS_H

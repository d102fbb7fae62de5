// The places a test runs a function: the interpreter, and the CPU backend
// at both of its vector widths.

#ifndef TARQ_TESTS_UNITTESTS_EVERYTARGET_H
#define TARQ_TESTS_UNITTESTS_EVERYTARGET_H

#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"

#include <memory>

namespace tarq {
namespace test {

/// A backend, and for the CPU backend whether it builds for 512-bit vectors
/// (a named AVX-512 target) rather than the host default (256-bit).
struct Target {
  const char *name;
  const char *backend;
  bool wide;

  /// Whether this host runs the code built for the target.
  bool runsHere() const { return !wide || hostRunsX86_64V4(); }
};

constexpr Target everyTarget[] = {{"Interpreter", "Interpreter", false},
                                  {"CPU", "CPU", false},
                                  {"CPU, 512-bit", "CPU", true}};

/// The options that name the target while it lives: a CPU backend created
/// then builds for it.
class TargetScope {
public:
  explicit TargetScope(const Target &t) {
    if (t.wide) {
      target_ = std::make_unique<llvm_test::ScopedOption>(
          "target", "x86_64-pc-linux-gnu");
      cpu_ = std::make_unique<llvm_test::ScopedOption>("mcpu", "x86-64-v4");
    }
  }

private:
  std::unique_ptr<llvm_test::ScopedOption> target_, cpu_;
};

/// \p F (a copy of it) optimized, compiled and run once on \p t over
/// \p inputs.
inline llvm_test::BackendOutcome
runOnTarget(const Target &t, Function *F, const PlaceholderBindings &inputs,
            const std::vector<Placeholder *> &outputs) {
  TargetScope scope(t);
  return llvm_test::runOnBackend(t.backend, F, inputs, outputs);
}

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_EVERYTARGET_H

// Helpers of the IR generation and IR optimizer tests: a backend that runs
// everything and can refuse IR or translate nodes itself, the text of a
// program's instruction list, and a guard that sets an option for one
// test.

#ifndef TARQ_TESTS_UNITTESTS_IRGENTESTUTILS_H
#define TARQ_TESTS_UNITTESTS_IRGENTESTUTILS_H

#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"
#include "tarq/IRGen/IRGen.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"

#include <functional>
#include <string>

namespace tarq {
namespace test {

/// Supports every node, lowers what the compile pipeline lowers, accepts
/// every program unless told otherwise, and compiles nothing.
class IRTestBackend : public Backend {
public:
  std::string getBackendName() const override { return "IRTest"; }

  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &) const override {
    return MAKE_ERR("IRTest does not compile " + F->getName().str());
  }

  bool isOpSupported(const NodeInfo &) const override { return true; }

  bool verify(const IRFunction &) const override { return acceptIR; }
  using Backend::verify;

  bool generateInst(Node *N, IRGenVisitor &irgen) const override {
    return hook && hook(N, irgen);
  }

  bool shouldShareBuffers() const override { return shareBuffers; }

  size_t getTraceEventDataSize() const override { return traceEventDataSize; }

  bool acceptIR{true};
  bool shareBuffers{true};
  size_t traceEventDataSize{0};
  std::function<bool(Node *, IRGenVisitor &)> hook;
};

/// The code part of \p F's text: one line per instruction, as the printer
/// writes it without the numbers, users and sizes.
inline std::string codeOf(const IRFunction &F) {
  std::string text;
  llvm::raw_string_ostream os(text);
  for (const Instruction &I : F.getInstrs()) {
    I.dump(os);
    os << "\n";
  }
  return os.str();
}

/// The weights of \p F, one "name type mutability" per line.
inline std::string weightsOf(const IRFunction &F) {
  std::string text;
  llvm::raw_string_ostream os(text);
  for (const WeightVar *W : F.getWeights()) {
    os << W->getName() << " " << W->getType()->toString() << " "
       << W->getMutabilityStr() << "\n";
  }
  return os.str();
}

/// Sets an option for the life of the guard.
template <typename OptTy, typename ValueTy> class OptionGuard {
public:
  OptionGuard(OptTy &opt, ValueTy value) : opt_(opt), saved_(opt) {
    opt_ = value;
  }
  ~OptionGuard() { opt_ = saved_; }

private:
  OptTy &opt_;
  ValueTy saved_;
};

template <typename ValueTy>
OptionGuard<llvm::cl::opt<ValueTy>, ValueTy>
setOption(llvm::cl::opt<ValueTy> &opt, ValueTy value) {
  return OptionGuard<llvm::cl::opt<ValueTy>, ValueTy>(opt, value);
}

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_IRGENTESTUTILS_H

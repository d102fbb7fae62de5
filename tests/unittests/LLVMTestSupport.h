#ifndef TARQ_TESTS_UNITTESTS_LLVMTESTSUPPORT_H
#define TARQ_TESTS_UNITTESTS_LLVMTESTSUPPORT_H

// Compiling graphs for the CPU backend in tests, with the generated module's
// text before and after optimization, the prebuilt code the JIT bound, a
// hook on the module before it is optimized, and command-line options of the
// code generator set for a scope.

#include "TestHelpers.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Backends/CPU/CPULLVMIRGen.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/LLVMIRCodeGen/AllocationsInfo.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarq {
namespace llvm_test {

using test::elementOf;
using test::messageOf;

/// What the inspecting backend saw of the last module it compiled.
struct ModuleRecord {
  std::string beforeOptimization;
  std::string afterOptimization;
  std::string listingPath;
  std::vector<std::string> errorSites;
  /// The names the JIT bound to prebuilt code, with their addresses.
  std::vector<LLVMBackend::PrebuiltBinding> prebuilt;
};

/// The CPU generator of InspectingCPUBackend.
class InspectingIRGen : public CPULLVMIRGen {
public:
  InspectingIRGen(const IRFunction *F, AllocationsInfo &info,
                  llvm::StringRef bitcode, std::shared_ptr<ModuleRecord> record,
                  std::function<void(LLVMIRGen &)> beforeFinish)
      : CPULLVMIRGen(F, info, "", bitcode), record_(std::move(record)),
        beforeFinish_(std::move(beforeFinish)) {}

  /// The record is of the whole module, optimized: never compiled in parts.
  bool canDeferPipeline() const override { return false; }

  void finishCodeGen() override {
    if (beforeFinish_) {
      beforeFinish_(*this);
    }
    record_->beforeOptimization = print();
    CPULLVMIRGen::finishCodeGen();
    record_->afterOptimization = print();
    record_->listingPath = getDebugListingPath();
    record_->errorSites = getRuntimeErrorSites();
  }

private:
  std::string print() const {
    std::string text;
    llvm::raw_string_ostream os(text);
    getModule().print(os, nullptr);
    return os.str();
  }

  std::shared_ptr<ModuleRecord> record_;
  std::function<void(LLVMIRGen &)> beforeFinish_;
};

/// The CPU backend, recording the text of every module it generates and
/// running \p beforeFinish on the generator before the module is optimized.
class InspectingCPUBackend : public CPUBackend {
public:
  std::shared_ptr<ModuleRecord> record = std::make_shared<ModuleRecord>();
  std::function<void(LLVMIRGen &)> beforeFinish;
  /// The JIT compiles the shared kernels as if no prebuilt copy served.
  bool compileSharedKernels = false;

  std::vector<PrebuiltBinding>
  bindPrebuiltCode(llvm::Module &M) const override {
    record->prebuilt = compileSharedKernels ? std::vector<PrebuiltBinding>()
                                            : CPUBackend::bindPrebuiltCode(M);
    return record->prebuilt;
  }

  std::unique_ptr<LLVMIRGen> createIRGen(const IRFunction *IR,
                                         AllocationsInfo &info) const override {
    auto gen = std::make_unique<InspectingIRGen>(IR, info, getLibjitBitcode(),
                                                 record, beforeFinish);
    gen->setVectorBits(getVectorBits());
    gen->setInt8MultiplyAdd(hasInt8MultiplyAdd());
    gen->setInt8VNNI(hasInt8VNNI());
    return gen;
  }
};

/// Optimizes \p F for \p B and compiles it.
inline Expected<std::unique_ptr<CompiledFunction>>
compileFunction(Backend &B, Function *F) {
  CompilationContext cctx;
  RETURN_IF_ERR(optimizeFunction(F, B, cctx));
  return B.compile(F, cctx.backendOptions);
}

/// Runs \p compiled once over \p bindings (which get the results back).
inline Error runOnce(CompiledFunction &compiled,
                     PlaceholderBindings &bindings) {
  ExecutionContext context(
      std::make_unique<PlaceholderBindings>(std::move(bindings)));
  Error err = compiled.execute(&context);
  bindings = std::move(*context.movePlaceholderBindings());
  return err;
}

/// The outputs of one run, or the error that ended it.
struct BackendOutcome {
  std::string error;
  std::vector<Tensor> outputs;
};

/// Optimizes \p F (a copy of it unless \p inPlace) for \p backend, calls
/// \p optimized on the optimized function, compiles it and runs it once on
/// a copy of \p inputs, giving \p outputs that lack a tensor a zeroed one.
inline BackendOutcome
runOnBackend(const char *backend, Function *F,
             const PlaceholderBindings &inputs,
             const std::vector<Placeholder *> &outputs, bool inPlace = false,
             const std::function<void(const Function &)> &optimized = {}) {
  BackendOutcome run;
  std::unique_ptr<Backend> B(createBackend(backend));
  if (!B) {
    run.error = "no backend";
    return run;
  }
  Function *copy = inPlace ? F : F->clone(F->getName().str() + "_" + backend);
  CompilationContext cctx;
  if (Error err = optimizeFunction(copy, *B, cctx)) {
    run.error = ERR_TO_STRING(std::move(err), false);
    return run;
  }
  if (optimized) {
    optimized(*copy);
  }
  auto compiled = B->compile(copy, cctx.backendOptions);
  if (!compiled) {
    run.error = ERR_TO_STRING(compiled.takeError(), false);
    return run;
  }
  PlaceholderBindings bindings = inputs.clone();
  for (Placeholder *PH : outputs) {
    if (!bindings.get(PH)) {
      bindings.allocate(PH)->zero();
    }
  }
  if (Error err = runOnce(**compiled, bindings)) {
    run.error = ERR_TO_STRING(std::move(err), false);
    return run;
  }
  for (Placeholder *PH : outputs) {
    run.outputs.push_back(bindings.get(PH)->clone());
  }
  return run;
}

/// How often \p needle occurs in \p text.
inline size_t countOf(llvm::StringRef text, llvm::StringRef needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != llvm::StringRef::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

/// The text of the definition of the first function whose name contains
/// \p name in the module text \p module ("" for none).
inline std::string definitionOf(llvm::StringRef module, llvm::StringRef name) {
  size_t pos = 0;
  while ((pos = module.find("\ndefine ", pos)) != llvm::StringRef::npos) {
    const size_t end = module.find("\n}\n", pos);
    llvm::StringRef def = module.slice(pos + 1, end + 2);
    const size_t paren = def.find('(');
    if (def.take_front(paren).contains(name)) {
      return def.str();
    }
    pos = end;
  }
  return "";
}

/// Whether \p got holds \p want's values: of the same type; stored
/// quantized values within \p storedBound; other integer and boolean values
/// equal; float values within \p floatBound of the wanted value (NaN where
/// NaN is wanted).
inline ::testing::AssertionResult
sameValues(const Tensor &got, const Tensor &want, double storedBound,
           const std::function<double(double)> &floatBound) {
  if (!(got.getType() == want.getType())) {
    return ::testing::AssertionFailure()
           << "type " << got.getType().toString() << ", wanted "
           << want.getType().toString();
  }
  const ElemKind kind = want.getElementType();
  const double bound = isQuantizedElemKind(kind) ? storedBound : 0.0;
  for (size_t i = 0, e = want.size(); i < e; ++i) {
    const double a = elementOf(got, i), b = elementOf(want, i);
    if (kind == ElemKind::FloatTy && std::isnan(b)) {
      if (!std::isnan(a)) {
        return ::testing::AssertionFailure()
               << "element " << i << ": " << a << ", wanted NaN";
      }
      continue;
    }
    const double allowed = kind == ElemKind::FloatTy ? floatBound(b) : bound;
    // Equal infinities differ by NaN.
    if (a != b && !(std::fabs(a - b) <= allowed)) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << a << ", wanted " << b << " (within "
             << allowed << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

/// Sets the code generator's command-line option \p name to \p value for the
/// life of the object.
class ScopedOption {
public:
  ScopedOption(llvm::StringRef name, llvm::StringRef value)
      : name_(name.str()) {
    auto &options = llvm::cl::getRegisteredOptions();
    auto it = options.find(name);
    EXPECT_NE(it, options.end()) << name.str();
    if (it == options.end()) {
      return;
    }
    option_ = it->second;
    option_->addOccurrence(0, name, value);
  }
  ~ScopedOption() {
    if (option_) {
      option_->reset();
    }
  }
  ScopedOption(const ScopedOption &) = delete;
  ScopedOption &operator=(const ScopedOption &) = delete;

private:
  std::string name_;
  llvm::cl::Option *option_{nullptr};
};

/// A 3x3 float convolution of 16 into 64 channels over a 6x6 NHWC input
/// "x", zero weights and bias: one the CPU backend runs as DKKC8, whose JIT
/// binds the prebuilt kernel where it can.
inline ConvolutionNode *createDKKC8Conv(Module &M, Function *F) {
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 6, 6, 16}, "x", false);
  auto *w = M.createConstant(ElemKind::FloatTy, {64, 3, 3, 16}, "w");
  auto *b = M.createConstant(ElemKind::FloatTy, {64}, "b");
  w->getPayloadMutable().zero();
  b->getPayloadMutable().zero();
  return F->createConv("conv", x, w, b,
                       M.uniqueType(ElemKind::FloatTy, {1, 6, 6, 64}), 3, 1, 1,
                       1, {1, 1}, NHWC);
}

} // namespace llvm_test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_LLVMTESTSUPPORT_H

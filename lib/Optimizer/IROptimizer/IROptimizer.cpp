/*
 * Runs the IR optimization passes over one function, in place. Each pass class is a thin adapter
 * that forwards to a free function on the IR and returns a flag, mostly that function's own answer
 * to whether the IR changed. The two optimize overloads differ only in where the pipeline comes
 * from, and both go through runPipeline, which hands it to an IRFunctionPassManager. The manager's
 * methods turn the generic pass, config and container types back into their IR function forms, and
 * passes are built from their identifiers by createFunctionPass.
 */
#include "tarq/Optimizer/IROptimizer/IROptimizer.h"
#include "tarq/Backend/Backend.h"
#include "tarq/IR/IR.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPassManager.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"

#include "llvm/Support/raw_ostream.h"

#include "glog/logging.h"

namespace tarq {

// The passes.

namespace ir {

bool DSE::run(IRFunction *F, const CompilationContext &) {
  return eliminateDeadStores(*F);
}
bool HoistDealloc::run(IRFunction *F, const CompilationContext &) {
  return hoistDealloc(*F);
}
bool SinkAllocas::run(IRFunction *F, const CompilationContext &) {
  return sinkAllocas(*F);
}
bool DeleteDeadAllocs::run(IRFunction *F, const CompilationContext &) {
  return deleteDeadAllocs(*F);
}
bool MakeWeightsConst::run(IRFunction *F, const CompilationContext &) {
  return makeWeightsConst(*F);
}
bool ShareBuffers::run(IRFunction *F, const CompilationContext &) {
  return shareBuffers(*F);
}
bool OptimizeInserts::run(IRFunction *F, const CompilationContext &) {
  return optimizeInserts(*F);
}
bool OptimizeExtracts::run(IRFunction *F, const CompilationContext &) {
  return optimizeExtracts(*F);
}
bool DebugInstrument::run(IRFunction *F, const CompilationContext &) {
  return instrumentForDebug(*F);
}
bool ConstPrefetch::run(IRFunction *F, const CompilationContext &) {
  return prefetchConstants(*F);
}
bool PeepholeOptimizations::run(IRFunction *F, const CompilationContext &) {
  return performPeepholeOptimizations(*F);
}
// Unlike the manager's verify methods, which return the outcome, this pass ends the process with a
// fatal log that carries the collected reasons.
bool IRVerify::run(IRFunction *F, const CompilationContext &) {
  // A program the optimizer broke must not reach a backend.
  std::string reasons;
  llvm::raw_string_ostream os(reasons);
  if (!F->verify(&os)) {
    LOG(FATAL) << "The IR of function '" << F->getName().str()
               << "' does not verify:\n"
               << os.str();
  }
  return true;
}
// Prints to standard output and reports no change, since dumping leaves the IR as it was.
bool IRDumper::run(IRFunction *F, const CompilationContext &) {
  F->dump(llvm::outs());
  return false;
}
bool IRInstrument::run(IRFunction *F, const CompilationContext &) {
  return instrumentInstructions(*F);
}
bool EmptyPass::run(IRFunction *, const CompilationContext &) { return false; }

} // namespace ir

// The cases are generated from the .def list, so an entry X there needs both an enumerator
// IRFunctionPassID::X and a default-constructible class ir::X.
std::unique_ptr<IRFunctionPass> createFunctionPass(IRFunctionPassID passID) {
  switch (passID) {
#define IR_FUN_PASS(NAME)                                                      \
  case IRFunctionPassID::NAME:                                                 \
    return std::make_unique<ir::NAME>();
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.def"
  }
  LOG(FATAL) << "Unknown IR pass identifier " << unsigned(passID);
}

// The pass manager.

IRFunctionPassManager::IRFunctionPassManager(
    llvm::StringRef name, std::unique_ptr<IRFunctionPassPipeline> pipeline,
    const Backend *backend)
    : PassManager(name, std::move(pipeline), backend) {}

bool IRFunctionPassManager::run(IRFunction *F, const CompilationContext &cctx) {
  return PassManagerBase::run(F, cctx);
}

// The static_cast is unchecked: the pass must really be an IRFunctionPass, which holds for
// whatever createFunctionPass built.
bool IRFunctionPassManager::runPassHook(const PassConfigBase &, PassBase &P,
                                        IRContainer *C,
                                        const CompilationContext &cctx) {
  return static_cast<IRFunctionPass &>(P).run(llvm::cast<IRFunction>(C), cctx);
}

std::unique_ptr<PassBase>
IRFunctionPassManager::createFunctionPass(const PassConfigBase &passConfig) {
  // The tarq:: qualifier is needed because the member of the same name hides the free function.
  return tarq::createFunctionPass(
      static_cast<const IRFunctionPassConfig &>(passConfig).getPassID());
}

void IRFunctionPassManager::dumpIR(IRContainer *C, llvm::raw_ostream &os,
                                   const std::string &) const {
  llvm::cast<IRFunction>(C)->dump(os);
}

bool IRFunctionPassManager::verify(IRContainer &C) const {
  return llvm::cast<IRFunction>(&C)->verify(&llvm::errs());
}

bool IRFunctionPassManager::verify(const Backend &B, IRContainer &C) const {
  return B.verify(*llvm::cast<IRFunction>(&C));
}

const PassManagerOptions &IRFunctionPassManager::getOptions() const {
  return irFunctionPassManagerOptions;
}

CompilationMode IRFunctionPassManager::getCompilationMode(
    const CompilationContext &cctx) const {
  return cctx.compilationMode;
}

// The driver.

namespace {

void runPipeline(IRFunction &M,
                 std::unique_ptr<IRFunctionPassPipeline> pipeline,
                 bool shouldShareBuffers) {
  M.verify();
  if (!shouldShareBuffers) {
    // This has to come before the pipeline is moved into the manager, after which the pointer is
    // null.
    pipeline->removeAllInstancesOfPass(IRFunctionPassID::ShareBuffers);
  }
  IRFunctionPassManager IRFPM("TargetIndependentIROptzFPM",
                              std::move(pipeline));
  CompilationContext cctx;
  // The context is local to this call and sets just the compilation mode, the value
  // getCompilationMode hands back.
  cctx.compilationMode = CompilationMode::Infer;
  IRFPM.run(&M, cctx);
}

} // namespace

// Takes the pipeline from the backend, so a target can choose its own passes; the other overload
// uses the default one.
void optimize(IRFunction &M, const Backend &B, bool shouldShareBuffers) {
  runPipeline(M, B.getIROptimizationPipeline(), shouldShareBuffers);
}

void optimize(IRFunction &M, bool shouldShareBuffers) {
  runPipeline(M, createDefaultIRFunctionOptimizationPipeline(),
              shouldShareBuffers);
}

} // namespace tarq

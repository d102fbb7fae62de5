#ifndef TARQ_OPTIMIZER_IROPTIMIZER_IRFUNCTIONPASSES_H
#define TARQ_OPTIMIZER_IROPTIMIZER_IRFUNCTIONPASSES_H

// The passes of the IR optimizer: one class per pass identifier, each a
// thin wrapper of the function that does the work, and the factory the IR
// pass manager makes them with.

#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"

#include <memory>

namespace tarq {

class Instruction;
class IRFunction;
class Value;

namespace ir {

#define IR_FUN_PASS(NAME)                                                      \
  class NAME final : public IRFunctionPass {                                   \
  public:                                                                      \
    NAME() : IRFunctionPass(#NAME) {}                                          \
    bool run(IRFunction *F, const CompilationContext &cctx) override;          \
    IRFunctionPassID getID() const override { return IRFunctionPassID::NAME; } \
  };
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.def"

} // namespace ir

/// A new pass object of the class \p passID names. An identifier without a
/// pass stops the program.
std::unique_ptr<IRFunctionPass> createFunctionPass(IRFunctionPassID passID);

// The work of the passes, for passes that build on one another.

/// Moves every deallocation right after the last instruction that uses its
/// buffer (through views too). True when the function has a deallocation.
bool hoistDealloc(IRFunction &F);
/// Moves every allocation right before the first instruction that uses it;
/// an allocation nothing uses is dropped. True when the function has one.
bool sinkAllocas(IRFunction &F);
/// Erases the views nothing uses, then the allocations that only their
/// deallocation uses, with that deallocation. True when it erased one.
bool deleteDeadAllocs(IRFunction &F);
/// True when some constant weight is only ever read; mutabilities stay.
bool makeWeightsConst(IRFunction &F);
/// Erases every instruction whose writes all land in buffers that nothing
/// reads afterwards; weights count as read at the end, and instructions
/// that act beyond their operands stay. Reports a change.
bool eliminateDeadStores(IRFunction &F);
/// The one instruction that writes \p V (through views too, deallocations
/// aside), or null when none or several do.
Instruction *getSingleWriter(const Value *V);
/// Lets instructions write their results into the buffers of inputs that
/// die with them, then re-places allocations, deallocations and views.
bool shareBuffers(IRFunction &F);
/// Makes the producer of a tensor inserted into a contiguous slice write
/// into that slice directly.
bool optimizeInserts(IRFunction &F);
/// Lets the readers of a contiguous extracted slice read it in place.
bool optimizeExtracts(IRFunction &F);
/// Max-pools whose argmax nothing reads, transposes and maxima of splats,
/// views of a whole buffer and copies of a buffer onto itself.
bool performPeepholeOptimizations(IRFunction &F);
/// With "const-prefetch", reads every constant weight through its own
/// buffer filled by a transfer that starts as early as the limits allow.
bool prefetchConstants(IRFunction &F);
/// Prints or dumps the operands of every instruction around it.
bool instrumentForDebug(IRFunction &F);
/// Brackets every instruction with two instrumentation calls.
bool instrumentInstructions(IRFunction &F);

} // namespace tarq

#endif // TARQ_OPTIMIZER_IROPTIMIZER_IRFUNCTIONPASSES_H

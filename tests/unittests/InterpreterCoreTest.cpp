/*
 * Runs small hand-built instruction programs through an InterpreterFunction and checks what they
 * leave in memory, which error comes back and which instructions reach the processing handler. The
 * fixture owns a module, an IR function and a builder; a test adds instructions through the
 * builder, and the first run hands the IR to the compiled function, so instructions must be added
 * before it. Later runs reuse that compiled function with a new context and zeroed data. Trace
 * events serve as the kernel because they write a nonzero value at a chosen index, which shows
 * whether they ran.
 */
#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IRBuilder.h"

#include "InterpreterTestUtils.h"

#include "gtest/gtest.h"

using namespace tarq;

namespace {

/// A program over one int64 placeholder "data" of four elements.
class InterpreterCoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    F_ = mod_.createFunction("f");
    data_ = mod_.createPlaceholder(ElemKind::Int64ITy, {4}, "data", false);
    IR_ = std::make_unique<IRFunction>(F_);
    builder_ = std::make_unique<IRBuilder>(IR_.get());
    dataW_ = builder_->createWeightVar(data_->getOutput().getType(), "data");
    // The run finds the tensor for an IR variable through this map, so a placeholder needs both
    // this entry and a binding in the context.
    IR_->getVariableMap()[data_] = dataW_;
  }

  /// Compiles what was built and runs it once with zeroed data.
  Error run(const IRInstructionProcessingFn &handler = {}) {
    if (!compiled_) {
      // The builder holds a raw pointer to the IR function, so it goes before ownership moves.
      // Afterwards both IR_ and builder_ are null and no instruction can be added.
      builder_.reset();
      compiled_ = std::make_unique<InterpreterFunction>(
          std::move(IR_), runtime::RuntimeBundle());
    }
    // Set on each run, even when empty, so a handler that captured a previous caller's locals is
    // not called again.
    compiled_->setIRInstructionProcessingHandler(handler);
    context_ = std::make_unique<ExecutionContext>();
    context_->getPlaceholderBindings()->allocate(data_)->zero();
    return compiled_->execute(context_.get());
  }

  // Reads the context of the latest run, so one must exist already.
  std::vector<int64_t> data() {
    auto H = context_->getPlaceholderBindings()->get(data_)->getHandle<int64_t>();
    return {H.raw(0), H.raw(1), H.raw(2), H.raw(3)};
  }

  // Members are destroyed in reverse order, so the compiled function and the IR go before the
  // module that owns what they refer to.
  Module mod_;
  Function *F_;
  Placeholder *data_;
  std::unique_ptr<IRFunction> IR_;
  std::unique_ptr<IRBuilder> builder_;
  WeightVar *dataW_;
  std::unique_ptr<InterpreterFunction> compiled_;
  std::unique_ptr<ExecutionContext> context_;
};

TEST_F(InterpreterCoreTest, TraceEventWritesItsIndex) {
  builder_->createTraceEventInst("stamp", dataW_, 2);
  ASSERT_FALSE(ERR_TO_BOOL(run()));
  auto d = data();
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[1], 0);
  EXPECT_GT(d[2], 0);
  EXPECT_EQ(d[3], 0);
}

TEST_F(InterpreterCoreTest, HandlerCanSkipEveryKernel) {
  builder_->createTraceEventInst("a", dataW_, 0);
  builder_->createTraceEventInst("b", dataW_, 1);
  unsigned before = 0, after = 0;
  ASSERT_FALSE(ERR_TO_BOOL(run([&](const Instruction *,
                                   IRInstructionProcessingStage stage, void *) {
    (stage == IRInstructionProcessingStage::PROCESSING ? before : after)++;
    // True makes the interpreter skip the kernel, so indices 0 and 1 stay zero. The later stage is
    // still reported, hence two calls of each kind.
    return true;
  })));
  EXPECT_EQ(before, 2u);
  EXPECT_EQ(after, 2u);
  EXPECT_EQ(data(), (std::vector<int64_t>{0, 0, 0, 0}));
}

TEST_F(InterpreterCoreTest, KernelErrorsEndTheRunAndTheNextRunWorks) {
  // The index is past the data: the run ends with an error naming it, and
  // the instruction after it does not run.
  builder_->createTraceEventInst("late", dataW_, 9);
  builder_->createTraceEventInst("never", dataW_, 0);
  Error err = run();
  ASSERT_TRUE(err);
  std::string text = ERR_TO_STRING(std::move(err));
  EXPECT_NE(text.find("Instruction late (traceevent)"), std::string::npos)
      << text;
  EXPECT_EQ(data()[0], 0);
  // The same compiled function runs again, with the same outcome.
  EXPECT_TRUE(ERR_TO_BOOL(run()));
}

TEST_F(InterpreterCoreTest, ActivationsLiveBetweenAllocAndDealloc) {
  auto *act = builder_->createAllocActivationInst("act", ElemKind::Int64ITy,
                                                  {4});
  builder_->createTraceEventInst("t", act, 3);
  builder_->createDeallocActivationInst("dealloc", act);
  unsigned seenAfterDealloc = 0;
  ASSERT_FALSE(ERR_TO_BOOL(run([&](const Instruction *I,
                                   IRInstructionProcessingStage stage,
                                   void *bound) {
    // The check sits in the trace event's own later stage because the activation is gone once the
    // dealloc has run. The counter proves that this branch was reached.
    if (stage == IRInstructionProcessingStage::POSTPROCESSING &&
        llvm::isa<TraceEventInst>(I)) {
      // The activation is bound while it lives.
      auto *B = static_cast<BoundInterpreterFunction *>(bound);
      EXPECT_GT(B->getTensor(act)->getHandle<int64_t>().raw(3), 0);
      seenAfterDealloc++;
    }
    return false;
  })));
  EXPECT_EQ(seenAfterDealloc, 1u);
  EXPECT_EQ(data(), (std::vector<int64_t>{0, 0, 0, 0}));
}

TEST_F(InterpreterCoreTest, APartialTensorBecomesAFullOneWithAZeroTail) {
  builder_->createTraceEventInst("t", dataW_, 3);
  builder_.reset();
  compiled_ = std::make_unique<InterpreterFunction>(std::move(IR_),
                                                    runtime::RuntimeBundle());
  // The caller supplies the first two elements only; the rest of its
  // buffer is garbage the run must not see.
  std::vector<int64_t> callerData = {11, 22, -1, -1};
  // Set up by hand because run() would bind a full, zeroed tensor instead of this one of 16 out of
  // 32 bytes.
  context_ = std::make_unique<ExecutionContext>();
  context_->getPlaceholderBindings()->insert(
      data_, Tensor(callerData.data(), *data_->getOutput().getType(),
                    2 * sizeof(int64_t)));
  ASSERT_FALSE(ERR_TO_BOOL(compiled_->execute(context_.get())));
  Tensor *T = context_->getPlaceholderBindings()->get(data_);
  EXPECT_EQ(T->getUnpaddedSizeInBytes(), 4 * sizeof(int64_t));
  // A different address shows that the binding was replaced by a new buffer rather than the
  // caller's being extended.
  EXPECT_NE(T->getUnsafePtr(), reinterpret_cast<char *>(callerData.data()));
  auto d = data();
  EXPECT_EQ(d[0], 11);
  EXPECT_EQ(d[1], 22);
  EXPECT_EQ(d[2], 0);
  EXPECT_GT(d[3], 0);
}

TEST_F(InterpreterCoreTest, AnUnboundPlaceholderStopsTheRunBeforeAnyKernel) {
  auto *other = mod_.createPlaceholder(ElemKind::Int64ITy, {4}, "other", false);
  auto *otherW =
      builder_->createWeightVar(other->getOutput().getType(), "other");
  // The variable is mapped, but run() allocates a tensor for data_ only.
  IR_->getVariableMap()[other] = otherW;
  builder_->createTraceEventInst("first", dataW_, 0);
  builder_->createTraceEventInst("second", otherW, 0);
  unsigned kernels = 0;
  Error err = run([&](const Instruction *, IRInstructionProcessingStage, void *) {
    kernels++;
    return false;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(takeErrorValue(std::move(err))->getMessage(),
            "The run has no tensor bound to placeholder other");
  // The first instruction uses only bound data, so a count of zero shows that bindings are checked
  // before execution starts.
  EXPECT_EQ(kernels, 0u);
  EXPECT_EQ(data()[0], 0);
}

TEST_F(InterpreterCoreTest, UncollectedConstantsStopTheRunBeforeAnyKernel) {
  Constant *C = mod_.createConstant(ElemKind::Int64ITy, {4}, "weights");
  auto *W = builder_->createWeightVar(C->getOutput().getType(), "weights",
                                      WeightVar::MutabilityKind::Constant);
  IR_->getVariableMap()[C] = W;
  builder_->createTraceEventInst("first", dataW_, 0);
  builder_->createTraceEventInst("second", W, 0);
  Error err = run();
  ASSERT_TRUE(err);
  EXPECT_EQ(takeErrorValue(std::move(err))->getMessage(),
            "The constants of the function were not collected: no data for "
            "weights");
  EXPECT_EQ(data()[0], 0);
}

} // namespace

// Interpreter kernels: fully-connected layers, matrix and batched matrix
// multiplication, pairwise dot products. Each member resolves its operands
// to the run's tensors and hands them to the matrix kernels, which choose
// their instance by element kind once per instruction.

#include "InterpreterKernelSupport.h"

#include "MatrixKernels.h"

#include "llvm/ADT/SmallVector.h"

namespace tarq {

namespace {

// Takes the kernel's Error by value, so this call owns it and settles it either way: a success
// passes silently, a failure becomes a message recorded against the instruction I.
void reportIfFailed(BoundInterpreterFunction &bound, const Instruction *I,
                    Error err) {
  if (err) {
    // err is a named parameter, so it must be moved explicitly to hand its ownership to
    // takeErrorValue.
    bound.reportError(I, takeErrorValue(std::move(err))->getMessage());
  }
}

/// The instruction's \p count operands from \p first on, as tensors.
template <class TensorPtr>
llvm::SmallVector<TensorPtr, 8> operandTensors(BoundInterpreterFunction &bound,
                                               const Instruction *I,
                                               unsigned first,
                                               unsigned count) {
  // Eight is the inline capacity, not a limit: a longer list moves to the heap.
  llvm::SmallVector<TensorPtr, 8> tensors;
  // The caller must keep first + count within the instruction's operand count, since no bound is
  // tested here. A count of 0 gives an empty list.
  for (unsigned i = first; i < first + count; ++i) {
    // The list keeps operand order, so entry k is operand first + k.
    tensors.push_back(bound.getTensor(I->getOperand(i).first));
  }
  return tensors;
}

} // namespace

void BoundInterpreterFunction::fwdFullyConnectedInst(
    const FullyConnectedInst *I) {
  reportIfFailed(*this, I,
                 interpreter::fullyConnectedInst(
                     getTensor(I->getDest()), getTensor(I->getSrc()),
                     getTensor(I->getWeights()), getTensor(I->getBias()),
                     halfRule()));
}

// Scales and offsets arrive as tensor operands here, and no half rule is passed, unlike in the
// plain fully-connected member.
void BoundInterpreterFunction::fwdRowwiseQuantizedFullyConnectedInst(
    const RowwiseQuantizedFullyConnectedInst *I) {
  reportIfFailed(*this, I,
                 interpreter::rowwiseQuantizedFullyConnectedInst(
                     getTensor(I->getDest()), getTensor(I->getSrc()),
                     getTensor(I->getWeights()), getTensor(I->getBias()),
                     getTensor(I->getScales()), getTensor(I->getOffsets())));
}

void BoundInterpreterFunction::fwdDynamicQuantizedFullyConnectedInst(
    const DynamicQuantizedFullyConnectedInst *I) {
  reportIfFailed(*this, I,
                 interpreter::dynamicQuantizedFullyConnectedInst(
                     getTensor(I->getDest()), getTensor(I->getSrc()),
                     getTensor(I->getWeights()), getTensor(I->getBias()),
                     I->getIsSymmetric(), I->getIsPerBatchElement()));
}

void BoundInterpreterFunction::fwdDynamicRowwiseQuantizedFullyConnectedInst(
    const DynamicRowwiseQuantizedFullyConnectedInst *I) {
  // The arguments are positional, and the two flags stand side by side: keep symmetric before
  // per-batch-element, as in the member above, because swapped flags could still compile.
  reportIfFailed(*this, I,
                 interpreter::dynamicRowwiseQuantizedFullyConnectedInst(
                     getTensor(I->getDest()), getTensor(I->getSrc()),
                     getTensor(I->getWeights()), getTensor(I->getBias()),
                     getTensor(I->getScales()), getTensor(I->getOffsets()),
                     I->getIsSymmetric(), I->getIsPerBatchElement()));
}

void BoundInterpreterFunction::fwdMatMulInst(const MatMulInst *I) {
  // The run's half rule goes along with the operands, as for the fully-connected kernel; the
  // batched form below takes none.
  reportIfFailed(*this, I,
                 interpreter::matMulInst(getTensor(I->getDest()),
                                         getTensor(I->getLHS()),
                                         getTensor(I->getRHS()), halfRule()));
}

void BoundInterpreterFunction::fwdBatchMatMulInst(const BatchMatMulInst *I) {
  reportIfFailed(*this, I,
                 interpreter::batchMatMulInst(getTensor(I->getDest()),
                                              getTensor(I->getLHS()),
                                              getTensor(I->getRHS())));
}

void BoundInterpreterFunction::fwdBatchedPairwiseDotProductInst(
    const BatchedPairwiseDotProductInst *I) {
  // Operand 0 is Dest; the inputs follow.
  const unsigned numOperands = I->getNumOperands();
  // The count comes from the operands present, less Dest: with 4 operands, the list holds operands
  // 1 to 3.
  auto inputs = operandTensors<const Tensor *>(*this, I, 1, numOperands - 1);
  reportIfFailed(*this, I,
                 interpreter::batchedPairwiseDotProductInst(
                     getTensor(I->getDest()), inputs, I->getNumInputs()));
}

void BoundInterpreterFunction::fwdBatchedPairwiseDotProductGradInst(
    const BatchedPairwiseDotProductGradInst *I) {
  // Operand 0 is DestGrad, then N gradients, then the N forward inputs.
  const unsigned n = I->getNumInputs();
  // Must precede the collection below, which reads operands up to index 2n. For n = 3 that means 7
  // operands: Dest's gradient, 3 gradients and 3 inputs.
  if (I->getNumOperands() != 2 * n + 1) {
    reportError(I, "expected " + std::to_string(2 * n + 1) +
                       " operands for " + std::to_string(n) +
                       " inputs, found " +
                       std::to_string(I->getNumOperands()));
    // reportError only records the failure, so the return is what keeps the kernel from running.
    return;
  }
  // The gradients are fetched as mutable tensors, the forward inputs as const ones. For n = 3,
  // they are operands 1 to 3 and 4 to 6, so entry k of both lists belongs to the same input.
  auto grads = operandTensors<Tensor *>(*this, I, 1, n);
  auto inputs = operandTensors<const Tensor *>(*this, I, 1 + n, n);
  reportIfFailed(*this, I,
                 interpreter::batchedPairwiseDotProductGradInst(
                     getTensor(I->getDestGrad()), grads, inputs, n));
}

} // namespace tarq

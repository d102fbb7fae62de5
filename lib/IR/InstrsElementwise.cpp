// Verification rules of the element-wise instructions; the activations,
// conversions and CPU kinds that work element by element share them.

#include "tarq/IR/Instrs.h"

#include "InstrRules.h"

namespace tarq {

// Compares each fixed operand with operand 0 and reports every mismatch, not just the first.
// Appended operands and the predicate are left out, as their shapes may differ. Operands must be
// present and typed, which Instruction::verify ensures before it calls a rule.
bool verifyOperandsOfOneShape(const Instruction &I, llvm::raw_ostream *os) {
  llvm::ArrayRef<dim_t> shape = I.getOperand(0).first->dims();
  bool valid = true;
  for (unsigned i = 1, e = I.getNumFixedOperands(); i < e; ++i) {
    llvm::ArrayRef<dim_t> dims = I.getOperand(i).first->dims();
    if (dims != shape) {
      valid = reportBroken(I, os,
                           operandText(I, i) + " has dims " + dimsText(dims) +
                               ", not the " + dimsText(shape) + " of " +
                               operandText(I, 0));
    }
  }
  return valid;
}

namespace {

/// The values a row of the fused table \p T holds.
uint64_t fusedRowValues(const Type &T) {
  const ElemKind k = T.getElementType();
  // The second dimension counts bytes, trailer included. A row of 12 bytes with a 4-byte trailer
  // has 8 bytes of values: 16 values in the 4-bit kinds, 8 in the others.
  const uint64_t bytes = T.dims()[1] - getFusedRowTrailerBytes(k);
  const bool fourBit =
      k == ElemKind::UInt4FusedQTy || k == ElemKind::UInt4FusedFP16QTy;
  return fourBit ? 2 * bytes : bytes;
}

} // namespace

bool verifyConversionOperands(const Instruction &I, llvm::raw_ostream *os) {
  const Type &dest = *I.getOperand(0).first->getType();
  const Type &src = *I.getOperand(1).first->getType();
  // Without fused rows in the source, the dims of both sides must simply be equal.
  if (!src.isFusedQuantizedType()) {
    return verifyOperandsOfOneShape(I, os);
  }
  // Has to come before the arithmetic below, which reads dims()[1] of both types.
  if (!src.hasFusedRowShape() || !dest.hasFusedRowShape() ||
      dest.getNumDims() != 2) {
    return reportBroken(I, os,
                        "converts the fused rows " + src.toString() + " to " +
                            dest.toString());
  }
  const uint64_t values = dest.isFusedQuantizedType()
                              ? fusedRowValues(dest)
                              : uint64_t(dest.dims()[1]);
  // Rows must match in number and in values held, not in dims: 4-bit rows of 12 bytes with a
  // 4-byte trailer need an unfused destination 16 wide.
  if (dest.dims()[0] != src.dims()[0] || values != fusedRowValues(src)) {
    return reportBroken(I, os,
                        "writes " + dimsText(dest.dims()) + " for the rows " +
                            src.toString());
  }
  return true;
}

bool BatchedAddInst::verify(llvm::raw_ostream *os) const {
  llvm::ArrayRef<dim_t> dest = getDest()->dims();
  llvm::ArrayRef<dim_t> batch = getBatch()->dims();
  llvm::ArrayRef<dim_t> slice = getSlice()->dims();
  if (dest != batch) {
    return reportBroken(*this, os,
                        "writes " + dimsText(dest) + " for a batch of " +
                            dimsText(batch));
  }
  // The slice has the batch's shape without its first dimension: [3, 4] for a batch of [8, 3, 4].
  // The empty test comes first because drop_front needs a dimension to drop.
  if (batch.empty() || slice != batch.drop_front()) {
    return reportBroken(*this, os,
                        "adds a slice of " + dimsText(slice) +
                            " to a batch of " + dimsText(batch));
  }
  return true;
}

} // namespace tarq

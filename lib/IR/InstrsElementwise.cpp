// Verification rules of the element-wise instructions; the activations,
// conversions and CPU kinds that work element by element share them.

#include "tarq/IR/Instrs.h"

#include "InstrRules.h"

namespace tarq {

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

bool BatchedAddInst::verify(llvm::raw_ostream *os) const {
  llvm::ArrayRef<dim_t> dest = getDest()->dims();
  llvm::ArrayRef<dim_t> batch = getBatch()->dims();
  llvm::ArrayRef<dim_t> slice = getSlice()->dims();
  if (dest != batch) {
    return reportBroken(*this, os,
                        "writes " + dimsText(dest) + " for a batch of " +
                            dimsText(batch));
  }
  if (batch.empty() || slice != batch.drop_front()) {
    return reportBroken(*this, os,
                        "adds a slice of " + dimsText(slice) +
                            " to a batch of " + dimsText(batch));
  }
  return true;
}

} // namespace tarq

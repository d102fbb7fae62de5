// Verification rules of the data-movement instructions.

#include "tarq/IR/Instrs.h"

#include "InstrRules.h"

namespace tarq {

namespace {

/// \p part, repeated \p count times along \p axis, fits in \p whole at
/// \p offsets: the same rank, one offset per dimension.
bool fitsAt(const Instruction &I, llvm::raw_ostream *os,
            llvm::ArrayRef<dim_t> whole, llvm::ArrayRef<dim_t> part,
            llvm::ArrayRef<unsigned> offsets, uint64_t count, unsigned axis) {
  // The loop below indexes part and offsets by the dimensions of whole, so unequal ranks must be
  // turned away first.
  if (part.size() != whole.size() || offsets.size() != whole.size()) {
    return reportBroken(I, os,
                        "places " + dimsText(part) + " at " +
                            llvm::Twine(offsets.size()) + " offsets in " +
                            dimsText(whole) +
                            ": ranks and offsets must agree");
  }
  for (size_t d = 0; d < whole.size(); ++d) {
    // Only the repeated axis grows. A 2 by 3 part repeated 3 times along axis 0 at offset 1 ends
    // at 1 + 2 * 3 = 7, so it fits a dimension of 7 and is reported for 6.
    uint64_t extent = uint64_t(part[d]) * (d == axis ? count : 1);
    if (uint64_t(offsets[d]) + extent > whole[d]) {
      return reportBroken(I, os,
                          "places " + dimsText(part) + " at offset " +
                              llvm::Twine(offsets[d]) + " of dimension " +
                              llvm::Twine(d) + ", outside " +
                              dimsText(whole));
    }
  }
  return true;
}

} // namespace

bool InsertTensorInst::verify(llvm::raw_ostream *os) const {
  // With such an axis fitsAt would match no dimension and ignore the repetition; for a single copy
  // the axis does not matter.
  if (getAxis() >= getDest()->dims().size() && getCount() > 1) {
    return reportBroken(*this, os,
                        "repeats along axis " + llvm::Twine(getAxis()) +
                            " of " + dimsText(getDest()->dims()));
  }
  return fitsAt(*this, os, getDest()->dims(), getSrc()->dims(), getOffsets(),
                getCount(), getAxis());
}

// The roles are the reverse of an insertion: the destination is the part and the source the whole.
// With a count of 1, the axis passed has no effect.
bool ExtractTensorInst::verify(llvm::raw_ostream *os) const {
  return fitsAt(*this, os, getSrc()->dims(), getDest()->dims(), getOffsets(),
                1, 0);
}

} // namespace tarq

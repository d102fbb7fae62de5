// Hand-written parts of the memory instructions (allocations, views,
// deallocations, copies) and the fusion group.

#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"

#include "InstrRules.h"

#include "llvm/ADT/Twine.h"
#include "llvm/Support/Casting.h"

namespace tarq {

namespace {
/// The bytes from a buffer's first element to the end of its last one: the
/// padding after the last row does not count.
uint64_t reachInBytes(const Type &T) {
  uint64_t last = 0;
  // Strides count elements, so the position of the last element is summed first and scaled to
  // bytes at the end. Dimensions 2 by 3 with strides 4 and 1 and 4-byte elements give last = 1 * 4
  // + 2 * 1 = 6 and a reach of 7 * 4 = 28 bytes. A type without dimensions reaches one element.
  for (unsigned i = 0; i < T.getNumDims(); ++i) {
    // One empty dimension leaves no element to reach; returning here also keeps 1 from being
    // subtracted from zero below.
    if (T.dims()[i] == 0) {
      return 0;
    }
    last += uint64_t(T.dims()[i] - 1) * T.strides()[i];
  }
  return (last + 1) * T.getElementSize();
}
} // namespace

bool AllocActivationInst::verify(llvm::raw_ostream *os) const {
  // The missing type is ruled out first because the next message prints it.
  if (!getTy()) {
    return reportBroken(*this, os, "allocates no type");
  }
  if (getType() != getTy()) {
    return reportBroken(*this, os,
                        "has the value type " + getType()->toString() +
                            " but allocates " + getTy()->toString());
  }
  return true;
}

bool TensorViewInst::verify(llvm::raw_ostream *os) const {
  const Type *src = getSrc()->getType();
  if (!getTy()) {
    return reportBroken(*this, os, "views no type");
  }
  llvm::ArrayRef<unsigned> offsets = getOffsets();
  // Offsets follow the rank of the source, not that of the view, so a view may have another number
  // of dimensions, as in translateReshape. Both loops below index the source by offset position
  // and rely on this check.
  if (offsets.size() != src->getNumDims()) {
    return reportBroken(*this, os,
                        "has " + llvm::Twine(offsets.size()) +
                            " offsets for a source of " +
                            llvm::Twine(src->getNumDims()) + " dimensions");
  }
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] > src->dims()[i]) {
      return reportBroken(*this, os,
                          "starts at offset " + llvm::Twine(offsets[i]) +
                              " of dimension " + llvm::Twine(i) +
                              ", past the source's " +
                              dimsText(src->dims()));
    }
  }
  // The bytes the view reaches must lie within its source's buffer.
  uint64_t begin = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    begin += uint64_t(offsets[i]) * src->strides()[i];
  }
  begin *= src->getElementSize();
  // A source of 4 by 4 floats with strides 4 and 1 has 64 bytes. A 2 by 4 view with the same
  // strides at offsets 2 and 0 begins at byte 32 and ends at 64, which passes; at offsets 3 and 0
  // it would end at 80 and be reported.
  uint64_t end = begin + reachInBytes(*getTy());
  if (end > src->getSizeInBytes()) {
    return reportBroken(*this, os,
                        "views bytes " + llvm::Twine(begin) + " to " +
                            llvm::Twine(end) + " of %" + getSrc()->getName() +
                            ", which has " +
                            llvm::Twine(uint64_t(src->getSizeInBytes())));
  }
  return true;
}

// Null when the operand is anything but the allocation itself, such as a view of it; verify
// rejects the instruction on that answer.
AllocActivationInst *DeallocActivationInst::getAlloc() const {
  return llvm::dyn_cast_or_null<AllocActivationInst>(getSrc());
}

bool DeallocActivationInst::verify(llvm::raw_ostream *os) const {
  if (!getAlloc()) {
    return reportBroken(*this, os,
                        "frees %" + getSrc()->getName() +
                            ", which is no activation");
  }
  return true;
}

bool CopyInst::verify(llvm::raw_ostream *os) const {
  const Type *dest = getDest()->getType();
  const Type *src = getSrc()->getType();
  // Shapes may differ: 2 by 3 elements copy into 6 of the same kind.
  if (dest->getElementType() != src->getElementType() ||
      dest->size() != src->size()) {
    return reportBroken(*this, os,
                        "copies " + src->toString() + " into " +
                            dest->toString() +
                            ": the element kinds and counts must agree");
  }
  return true;
}

// Fusion groups.

FusionGroupInst::FusionGroupInst(llvm::StringRef name, Instruction *a,
                                 Instruction *b)
    : Instruction(name, Kinded::Kind::FusionGroupInstKind, nullptr, {}) {
  transferOperands(a);
  transferOperands(b);
  add(a);
  add(b);
}

FusionGroupInst::FusionGroupInst(llvm::StringRef name,
                                 llvm::ArrayRef<Instruction *> members)
    : Instruction(name, Kinded::Kind::FusionGroupInstKind, nullptr, {}) {
  for (Instruction *I : members) {
    transferOperands(I);
    add(I);
  }
}

// Sets the member list and the member's link back to its group together, so that the two agree.
void FusionGroupInst::add(Instruction *I) {
  members_.push_back(I);
  I->setFusionGroup(this);
}

void FusionGroupInst::transferOperands(Instruction *I) {
  for (const Operand &op : I->getOperands()) {
    if (taken_.insert(op.first).second) {
      pushOperand(op);
    }
  }
}

void FusionGroupInst::dump(llvm::raw_ostream &os) const {
  dumpHead(os);
  os << "\n  {";
  for (const Instruction *I : members_) {
    os << "\n    ";
    I->dump(os);
  }
  os << "\n  }";
}

FusionGroupInst *createFusionGroupInst(llvm::StringRef name,
                                       llvm::ArrayRef<Instruction *> members) {
  return new FusionGroupInst(name, members);
}

} // namespace tarq

/*
 * Resolves chains of tensor views to the buffer underneath and computes where a view starts inside
 * it. The walk follows each view's source until it meets a value that is not a view; offsets are
 * summed in bytes along the same chain and turned into elements of the origin only at the end.
 */
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"

#include "llvm/Support/Casting.h"

namespace tarq {

bool isTensorView(const Value *V) { return llvm::isa<TensorViewInst>(V); }

Value *getOrigin(Value *V) {
  while (auto *view = llvm::dyn_cast_or_null<TensorViewInst>(V)) {
    V = view->getSrc();
  }
  return V;
}

const Value *getOrigin(const Value *V) {
  return getOrigin(const_cast<Value *>(V));
}

AllocActivationInst *getAllocationOrigin(Value *V) {
  return llvm::dyn_cast_or_null<AllocActivationInst>(getOrigin(V));
}

namespace {
/// The bytes from the start of \p view's source to the view's first
/// element: the offsets times the source's strides, in elements of the
/// source.
uint64_t bytesIntoSource(const TensorViewInst *view) {
  const Value *src = view->getSrc();
  const Type *srcTy = src->getType();
  llvm::ArrayRef<dim_t> strides = srcTy->strides();
  llvm::ArrayRef<unsigned> offsets = view->getOffsets();
  uint64_t elements = 0;
  // With strides [6, 1], offsets [1, 2] and 4-byte elements this gives 1 * 6 + 2 * 1 = 8 elements,
  // or 32 bytes.
  for (size_t i = 0; i < offsets.size() && i < strides.size(); ++i) {
    elements += uint64_t(offsets[i]) * strides[i];
  }
  return elements * srcTy->getElementSize();
}
} // namespace

uint64_t calculateTensorViewOffset(const TensorViewInst *view) {
  uint64_t bytes = 0;
  for (const TensorViewInst *V = view; V;
       V = llvm::dyn_cast<TensorViewInst>(V->getSrc())) {
    // Summed in bytes because the sources along the chain may differ in element size.
    bytes += bytesIntoSource(V);
  }
  return bytes;
}

uint64_t getOriginOffset(const Value *V) {
  auto *view = llvm::dyn_cast_or_null<TensorViewInst>(V);
  if (!view) {
    return 0;
  }
  const Value *origin = getOrigin(V);
  return calculateTensorViewOffset(view) /
         origin->getType()->getElementSize();
}

} // namespace tarq

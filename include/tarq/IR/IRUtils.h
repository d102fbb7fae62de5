#ifndef TARQ_IR_IRUTILS_H
#define TARQ_IR_IRUTILS_H

// Walks over chains of tensor views: which buffer a value lives in and at
// which position. The IR optimizer finds instructions that touch one buffer
// through the origins; memory planners place views by their byte offsets.

#include <cstdint>

namespace tarq {

class AllocActivationInst;
class TensorViewInst;
class Value;

/// True when \p V (not null) is a tensor view.
bool isTensorView(const Value *V);

/// The first value of \p V's chain of views that is not a view (\p V when
/// it is none); null for null.
Value *getOrigin(Value *V);
const Value *getOrigin(const Value *V);

/// The activation \p V (not null) lives in, or null when its chain of views
/// ends at anything else.
AllocActivationInst *getAllocationOrigin(Value *V);

/// The position of the view's first byte within its origin: each view of
/// the chain adds its offsets times the strides of its source, in bytes of
/// that source's elements.
uint64_t calculateTensorViewOffset(const TensorViewInst *view);

/// The same position in elements of the origin (0 for null and for a value
/// that is not a view). A view of narrower elements that starts within an
/// element of its origin answers that element; compare byte offsets where
/// that matters.
uint64_t getOriginOffset(const Value *V);

} // namespace tarq

#endif // TARQ_IR_IRUTILS_H

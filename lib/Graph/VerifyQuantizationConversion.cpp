// The verification rules of quantization, dequantization, rescaling, lookup
// tables, profiling and element conversion.
//
// Each rule reports every failed check through the helpers of
// VerifierHelper.h and answers their conjunction. A rule's own checks pass
// the node as its own class, so that a report begins with the node's whole
// description; checks through the helpers, and checks a rule marks as short,
// pass a plain Node and begin with its name. Rules never read a dimension or
// a list entry that does not exist, and sizes derived from dimensions are
// computed in 64 bits so that a wrapped product cannot let a shape pass.

#include "VerifyRulesSupport.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

using namespace rules;

namespace {

/// Bytes of scale and offset at the end of every row of a fused kind.
dim_t fusedExtraBytes(ElemKind kind) {
  return (kind == ElemKind::UInt8FusedQTy || kind == ElemKind::UInt4FusedQTy)
             ? 8
             : 4;
}

/// The number of values in a row of the fused value \p v.
int64_t fusedDataWidth(NodeValue v) {
  int64_t w = dimOf(v, 1);
  switch (v.getElementType()) {
  case ElemKind::UInt8FusedQTy:
    return w - 8;
  case ElemKind::UInt8FusedFP16QTy:
    return w - 4;
  case ElemKind::UInt4FusedFP16QTy:
    return 2 * w - 8;
  default:
    return 2 * w - 16;
  }
}

} // namespace

bool QuantizationProfileNode::verify() const {
  NodeValue info = getComputationInfo();
  bool valid = checkType(getInput(), ElemKind::FloatTy, this);
  valid &= expectCompareTrue("Computation info should be 1 dimensional",
                             rankOf(info), uint64_t(1), this);
  valid &= expectCompareTrue(
      "Computation info should contain Min and Max value only",
      dimOf(info, 0), dim_t(2), this);
  return valid;
}

bool IntLookupTableNode::verify() const {
  NodeValue input = getInput();
  NodeValue mapping = getMapping();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("Input should be quantized type",
                                 isQuantized(input), true, this);
  valid &= expectCompareTrue("Result should be quantized type",
                             isQuantized(result), true, this);
  valid &= expectCompareTrue("Mapping should be 1 dimensional", rankOf(mapping),
                             uint64_t(1), this);
  // The table has one entry per value of the input's kind; a kind wider
  // than 16 bits would need more entries than a dimension holds.
  uint64_t bits = 8 * uint64_t(input.getType()->getElementSize());
  bool narrow = expectCompareTrue("Input should be at most 16 bits wide",
                                  bits, uint64_t(16), this, LeU64());
  valid &= narrow;
  if (narrow) {
    valid &= expectCompareTrue(
        "Mapping should cover the whole input quantized range",
        uint64_t(dimOf(mapping, 0)), uint64_t(1) << bits, this);
  }
  valid &= expectCompareTrue("Mapping and result type must be the same",
                             mapping.getElementType(),
                             result.getElementType(), this);
  valid &= checkSameShape(result, input, this);
  return valid;
}

bool QuantizeNode::verify() const {
  bool valid = expectCompareTrue("Dest must be quantized",
                                 isQuantized(getResult()), true, this);
  valid &= expectCompareTrue("Src must be an FP type",
                             isFPType(getInput().getElementType()),
                             true, this);
  valid &= checkSameShape(getResult(), getInput(), this);
  return valid;
}

bool DequantizeNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("Dest must be an FP type",
                                 isFPType(result.getElementType()),
                                 true, this);
  valid &= expectCompareTrue("Src must be quantized", isQuantized(input), true,
                             this);
  if (!isFusedQuantizedElemKind(input.getElementType())) {
    valid &= checkSameShape(result, input, this);
    return valid;
  }
  const ElemKind kind = input.getElementType();
  bool fusedValid = expectCompareTrue("Fused tensors should be 2D",
                                      rankOf(input), uint64_t(2), this);
  fusedValid &= expectCompareTrue("Expected space for per-row scale/offset",
                                  dimOf(input, 1), fusedExtraBytes(kind), this,
                                  CompareOperatorGreaterThan<dim_t>());
  valid &= fusedValid;
  if (fusedValid) {
    // The kernel writes the values of every row, not its scale and offset;
    // a 4-bit row holds two values a byte.
    const dim_t expected[] = {input.dims()[0], dim_t(fusedDataWidth(input))};
    valid &= expectCompareTrue("Result must hold the fused rows without their "
                               "scale and offset",
                               result.dims(), Dims(expected), this);
  }
  return valid;
}

bool RescaleQuantizedNode::verify() const {
  bool valid = expectCompareTrue("Dest must be quantized",
                                 isQuantized(getResult()), true, this);
  valid &= checkType(getResult(), getInput().getElementType(), this);
  valid &= checkSameShape(getResult(), getInput(), this);
  return valid;
}

bool ConvertToNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool srcFused = input.getType()->isFusedQuantizedType();
  bool dstFused = result.getType()->isFusedQuantizedType();
  bool valid = expectCompareTrue("Conversion of src and dst with mismatched "
                                 "fused property is not yet implemented",
                                 srcFused == dstFused, true, this);
  if (srcFused && dstFused) {
    // Row by row; every row keeps its scale and offset at its end.
    bool shapes = true;
    for (NodeValue v : {input, result}) {
      shapes &= expectCompareTrue("Fused data must be 2 dimensional", rankOf(v),
                                  uint64_t(2), this);
      shapes &= expectCompareTrue(
          "Fused rows must hold their scale and offset", dimOf(v, 1),
          fusedExtraBytes(v.getElementType()), this,
          CompareOperatorGreaterEqual<dim_t>());
    }
    shapes &= expectCompareTrue("Fused conversion must keep the rows",
                                dimOf(input, 0), dimOf(result, 0), this);
    shapes &= expectCompareTrue("Shapes of data for fused kinds do not match",
                                fusedDataWidth(input), fusedDataWidth(result),
                                this);
    return shapes;
  }
  bool converts = checkSameShape(input, result, this);
  converts &= expectCompareTrue(
      "Quantized conversion should use Dequantize, Quantize and Rescale",
      isQuantized(input) || isQuantized(result), false, this);
  return valid && converts;
}

} // namespace tarq

// The verification rules of the node kinds 283-359.
//
// A rule's own checks pass the node as its own class, so that a report
// begins with the node's description; checks through the helpers, and
// checks a rule marks as short, pass a plain Node and begin with its name.
// Sizes and counts derived from dimensions are computed in 64 bits: a
// 32-bit product or sum could wrap and let an out-of-bounds shape pass.

#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

namespace {

using EqU64 = CompareOperatorEqual<uint64_t>;
using GeU64 = CompareOperatorGreaterEqual<uint64_t>;
using GtU64 = CompareOperatorGreaterThan<uint64_t>;
using LeU64 = CompareOperatorLessEqual<uint64_t>;
using LtU64 = CompareOperatorLess<uint64_t>;
using Dims = llvm::ArrayRef<dim_t>;

// The element kinds accepted for index inputs; checkType given this array accepts either. Inputs
// that must have one particular kind, such as the Int32ITy Lengths of the sparse-lengths sums, are
// checked against that kind by name instead.
constexpr ElemKind indexKinds[] = {ElemKind::Int64ITy, ElemKind::Int32ITy};

// Widened to 64 bits so that ranks pair with the uint64_t literals and the 64-bit comparison
// operators above, and so that sums of ranks can be formed without a cast.
uint64_t rank(NodeValue v) { return v.dims().size(); }

/// Dimension \p i of \p v, or 0 past its rank: rules go on reading a value
/// whose rank check has failed, and must stay within its dimensions.
dim_t dimAt(NodeValue v, uint64_t i) {
  Dims d = v.dims();
  // For dimensions {10, 4}, index 1 gives 4 and index 2 gives 0. Two dimensions that are both past
  // their ranks therefore compare equal, and {5, 2} looks like {5} at index 0, so a size
  // comparison made with this helper needs a rank check beside it.
  return i < d.size() ? d[i] : 0;
}

/// The dimensions of \p v from \p from on (none past its rank).
std::vector<dim_t> dimsFrom(NodeValue v, uint64_t from) {
  Dims d = v.dims();
  // A copy rather than a view, so that callers can append it to an expected shape. Where a caller
  // wraps the temporary in Dims, the vector lives until the end of that full expression, which
  // covers the check it is passed to; a Dims kept in a variable would dangle.
  return from < d.size() ? std::vector<dim_t>(d.begin() + from, d.end())
                         : std::vector<dim_t>();
}

/// Number of elements, in 64 bits.
uint64_t countOf(NodeValue v) { return v.getType()->size(); }

bool isQuantized(NodeValue v) { return v.getType()->isQuantizedType(); }

// The conversion to the base class changes the parent type that the check templates deduce, and
// that type selects the short form of the report.
const Node *shortOf(const Node *N) { return N; }

/// \p dest has the rank of \p data, \p rows rows (reported with
/// \p rowsMsg) and rows of the shape of \p data's rows. The row checks are
/// made only when the ranks agree.
template <typename ParentTy>
bool checkRows(NodeValue dest, NodeValue data, int64_t rows,
               const char *rowsMsg, const ParentTy *parent) {
  // For Data {10, 4} and three rows, the Result must be {3, 4}. With different ranks the row
  // shapes could not match either, so the later checks would add reports without adding
  // information.
  if (!expectCompareTrue("Result must have the rank of Data", rank(dest),
                         rank(data), parent)) {
    return false;
  }
  // Compared as signed 64-bit numbers because rows can be -1: an empty offsets vector less its end
  // offset. No dimension equals -1, so such a shape fails here, whereas an unsigned count would
  // have wrapped to a large number.
  bool valid =
      expectCompareTrue(rowsMsg, int64_t(dimAt(dest, 0)), rows, parent);
  valid &= expectCompareTrue("Result rows must have the shape of Data rows",
                             Dims(dimsFrom(dest, 1)), Dims(dimsFrom(data, 1)),
                             parent);
  return valid;
}

/// A table of rows: at least one dimension.
template <typename ParentTy>
bool checkHasRows(NodeValue data, const ParentTy *parent) {
  // The left operand is the tested value and the right one the bound: rank >= 1. Without this
  // check a scalar Data and a scalar Result would pass checkRows for zero rows, since both first
  // dimensions read as 0 and both row shapes are empty.
  return expectCompareTrue("Data must have at least one dimension",
                           rank(data), uint64_t(1), parent, GeU64());
}

// Shared routines of the sparse-lengths family. Their checks name dest's
// node; for a gradient that is the producer of the forward output.

bool verifySparseLengthsSum(NodeValue dest, NodeValue data, NodeValue indices,
                            NodeValue lengths) {
  const Node *P = dest.getNode();
  // The results are joined with &= and not &&, so the checks that follow a failure still run and
  // one pass reports every mismatch. The price is that later checks must tolerate a shape already
  // found wrong, which is why sizes are read through dimAt.
  bool valid = checkType(dest, data.getElementType(), P);
  valid &= checkType(indices, indexKinds, P);
  valid &= checkType(lengths, ElemKind::Int32ITy, P);
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(indices),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rank(lengths),
                             uint64_t(1), P);
  valid &= checkHasRows(data, P);
  // With Data {100, 16}, Indices {7} and Lengths {3}, the Result must be {3, 16}. The number of
  // indices does not enter the result's shape. The rule sees types and not contents, so it cannot
  // compare the sum of the lengths with the 7 indices.
  valid &= checkRows(dest, data, dimAt(lengths, 0),
                     "Result must have one row per length", P);
  return valid;
}

bool verifySparseLengthsWeightedSum(NodeValue dest, NodeValue data,
                                    NodeValue weights, NodeValue indices,
                                    NodeValue lengths) {
  const Node *P = dest.getNode();
  bool valid = checkType(dest, data.getElementType(), P);
  // Weights take the element kind of Data, as the result does; a quantized or half-precision table
  // thus needs weights of the same kind.
  valid &= checkType(weights, data.getElementType(), P);
  valid &= checkType(indices, indexKinds, P);
  valid &= checkType(lengths, ElemKind::Int32ITy, P);
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(indices),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rank(lengths),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Weights must be a 1D vector", rank(weights),
                             uint64_t(1), P);
  // One weight belongs to each index. Only first dimensions are compared, so this relies on the
  // two 1D checks above: Weights of {5, 2} would otherwise agree with Indices of {5}.
  valid &= expectCompareTrue("Weights and Indices must have the same size",
                             dimAt(weights, 0), dimAt(indices, 0), P);
  valid &= checkHasRows(data, P);
  valid &= checkRows(dest, data, dimAt(lengths, 0),
                     "Result must have one row per length", P);
  return valid;
}

/// \p segments holds lengths, or offsets (\p offsetsForm) of which the last
/// may end the last bag (\p hasEndOffset).
bool verifyFusedRowwiseQuantizedSparseLengthsSum(
    NodeValue dest, NodeValue data, NodeValue indices, NodeValue segments,
    NodeValue weights, bool useFP16Accumulation, bool offsetsForm,
    bool hasEndOffset = false) {
  const Node *P = dest.getNode();
  ElemKind dataKind = data.getElementType();
  // A kind that is not fused does not end the rule at once. The column count below then falls to
  // 4, which does no harm, because the width comparison that depends on it is reached only when
  // every earlier check has passed.
  bool valid = expectCompareTrue("Input data must be Fused Quantized type",
                                 isFusedQuantizedElemKind(dataKind), true, P);
  // Every row ends with its own scale and offset, 8 columns for these two kinds and 4 for the
  // others. fusedExtraBytes, used by the Dequantize and ConvertTo rules, makes the same choice, so
  // a new fused kind has to be added in both places.
  dim_t extraCols = (dataKind == ElemKind::UInt8FusedQTy ||
                     dataKind == ElemKind::UInt4FusedQTy)
                        ? 8
                        : 4;
  // The condition works in one direction: accumulating in FP16 requires a Float16Ty result, while
  // a Float16Ty result without that accumulation is accepted.
  if (useFP16Accumulation) {
    valid &= expectCompareTrue(
        "Only use FP16 accumulation with FP16 version of RWQ-SLWS.",
        dest.getElementType(), ElemKind::Float16Ty, P);
  }
  valid &= checkType(indices, indexKinds, P);
  // Offsets may have either index kind, lengths must be Int32ITy. The form also selects the
  // wording of the row check below, but not that of the rank check.
  if (offsetsForm) {
    valid &= checkType(segments, indexKinds, P);
  } else {
    valid &= checkType(segments, ElemKind::Int32ITy, P);
  }
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(indices),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rank(segments),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Data must be 2 dimensional.", rank(data),
                             uint64_t(2), P);
  valid &= expectCompareTrue("Data must have extra columns for scale/offset.",
                             dimAt(data, 1), extraCols, P,
                             CompareOperatorGreaterEqual<dim_t>());
  valid &= expectCompareTrue("Result must be 2 dimensional.", rank(dest),
                             uint64_t(2), P);
  // The unweighted sum passes an empty NodeValue, whose node is null; the weight checks are
  // skipped for it, because reading its dimensions would have no value to read from.
  if (weights.getNode()) {
    valid &= expectCompareTrue("Weights must be a 1D vector", rank(weights),
                               uint64_t(1), P);
    valid &= expectCompareTrue("Weights and Indices must have the same size",
                               dimAt(weights, 0), dimAt(indices, 0), P);
  }
  // The kernel writes one result row per segment.
  int64_t rows = int64_t(dimAt(segments, 0)) - (hasEndOffset ? 1 : 0);
  // Three lengths give three rows; four offsets of which the last is the end offset also give
  // three. The subtraction is done in signed 64 bits, so an empty offsets vector with an end
  // offset yields -1, which matches no result.
  valid &= expectCompareTrue(offsetsForm ? "Result must have one row per bag"
                                         : "Result must have one row per length",
                             int64_t(dimAt(dest, 0)), rows, P);
  // The width comparison below describes the last dimension of a 2D Data and a 2D Result, so it is
  // made only once both ranks and the fused kind are established.
  if (!valid) {
    return false;
  }
  // A 4-bit row packs two values into a byte, so the result's columns are halved to get bytes. For
  // UInt4FusedQTy with 24 columns in Data, 8 are scale and offset and 16 hold 32 values: a result
  // of 32 columns gives 32 / 2 + 8 = 24. The 8-bit kinds keep one column per value.
  dim_t width = dimAt(dest, 1);
  if (dataKind == ElemKind::UInt4FusedFP16QTy ||
      dataKind == ElemKind::UInt4FusedQTy) {
    width /= 2;
  }
  return expectCompareTrue("Result output shape should have second dim "
                           "without extra columns from scale/offset in Data.",
                           width + extraCols, dimAt(data, 1), P);
}

// Shared routines of the activations.

bool verifyActivation(NodeValue src, NodeValue dest) {
  // Reports name the node that produces dest. In the forward rules that is the activation itself;
  // in the gradient rules, which pass a gradient input as dest, it is the node that computes that
  // gradient.
  const Node *P = dest.getNode();
  bool valid = checkSameIsQuantized(src.getType(), dest.getType(), P);
  // For quantized values the element kind and the shape are compared but not the whole type, which
  // leaves dest free to have its own scale and offset. Other values must agree in their whole
  // type.
  if (isQuantized(src)) {
    valid &= checkType(src, dest.getElementType(), P);
    valid &= checkSameShape(src, dest, P);
  } else {
    valid &= checkSameType(src, dest, P);
  }
  return valid;
}

// The result comes first here, while verifyActivation takes the source first. Both parameters are
// plain NodeValues, so swapped arguments compile; they would change which node is named and which
// side decides about quantization.
bool verifyRelu(NodeValue result, NodeValue input) {
  const Node *P = result.getNode();
  // Unlike verifyActivation, the quantized branch does not compare element kinds: the result must
  // be quantized and have the input's shape, and its kind and parameters may differ.
  if (isQuantized(input)) {
    if (!checkSameIsQuantized(input.getType(), result.getType(), P)) {
      return false;
    }
    return checkSameShape(result, input, P);
  }
  return checkSameType(result, input, P);
}

/// Floor of \p size times \p scale in single precision, as a dimension;
/// values outside the dimension range saturate instead of wrapping.
dim_t scaledDim(dim_t size, float scale) {
  // A size of 5 scaled by 1.5 gives 7.5 and so 7. Sizes above 2^24 are rounded to a representable
  // float before the product, so whoever computes the result shape must use the same
  // single-precision steps to arrive at the same dimension.
  float product = std::floor(float(size) * scale);
  // Written as a negated comparison so that NaN lands here as well: any ordered comparison with
  // NaN is false. Converting a negative product of -1 or below, or NaN, to an unsigned integer
  // would be undefined behaviour.
  if (!(product >= 0.0f)) {
    return 0;
  }
  // The bound is 2^32. The largest float below it is 4294967040, which still fits in 32 bits, so
  // the conversion after this test stays in range.
  if (product >= 4294967296.0f) {
    return std::numeric_limits<dim_t>::max();
  }
  return dim_t(product);
}

/// "text" followed by \p i in decimal.
std::string indexed(const char *text, uint64_t i) {
  // The number is turned into a string first, which makes the + a concatenation; adding the
  // integer to the char pointer directly would only move the pointer. Callers hold the result in a
  // local and pass its c_str(), so the text lives as long as the check needs it.
  return text + std::to_string(i);
}

/// Whether \p shuffle names every dimension below its length once.
bool isPermutation(llvm::ArrayRef<unsigned> shuffle) {
  // As many entries as dimensions, each in range and none repeated, must name every dimension. {0,
  // 2, 1} passes; {0, 0, 1} stops at the second 0, and {0, 3, 1} at the 3. An empty list passes.
  // The length is measured against the list itself, so the caller still has to compare it with the
  // rank.
  std::vector<bool> seen(shuffle.size(), false);
  for (unsigned s : shuffle) {
    // The range test must come first: it keeps seen[s] within the vector.
    if (s >= shuffle.size() || seen[s]) {
      return false;
    }
    seen[s] = true;
  }
  return true;
}

/// Bytes of scale and offset at the end of every row of a fused kind.
dim_t fusedExtraBytes(ElemKind kind) {
  // Every other kind gets 4, including one that is not fused, so callers establish that the kind
  // is fused before they use the value.
  return (kind == ElemKind::UInt8FusedQTy || kind == ElemKind::UInt4FusedQTy)
             ? 8
             : 4;
}

/// The number of values in a row of the fused value \p v.
int64_t fusedDataWidth(NodeValue v) {
  // Signed, so that a row shorter than its scale and offset gives a negative count instead of
  // wrapping. This matters in the ConvertTo rule, which goes on to compare widths after a failed
  // row check.
  int64_t w = dimAt(v, 1);
  switch (v.getElementType()) {
  case ElemKind::UInt8FusedQTy:
    return w - 8;
  case ElemKind::UInt8FusedFP16QTy:
    return w - 4;
  // Twice the bytes left after 4 of scale and offset: a 12-byte row holds 2 * 12 - 8 = 16 values.
  case ElemKind::UInt4FusedFP16QTy:
    return 2 * w - 8;
  // UInt4FusedQTy arrives here, with 8 bytes of scale and offset: 24 bytes hold 2 * 24 - 16 = 32
  // values. A new fused kind would silently be counted this way unless it gets its own case.
  default:
    return 2 * w - 16;
  }
}

} // namespace

// Sparse-lengths sums and embedding bags.

bool LengthsSumNode::verify() const {
  bool valid = expectCompareTrue("Lengths must be a 1D vector",
                                 rank(getLengths()), uint64_t(1), this);
  // Needed in addition to checkRows, which compares Data and Result with each other and would
  // accept two scalars for an empty Lengths.
  valid &= checkHasRows(getData(), this);
  valid &= checkRows(getResult(), getData(), dimAt(getLengths(), 0),
                     "Result must have one row per length", this);
  return valid;
}

bool SparseLengthsSumNode::verify() const {
  return verifySparseLengthsSum(getResult(), getData(), getIndices(),
                                getLengths());
}

bool SparseLengthsSumGradNode::verify() const {
  // The forward rule is run again on the original output, which the gradient node receives as an
  // input. The shape relations between Data, Indices, Lengths and output are thus established
  // first, and the gradients below only need to be tied to the values they belong to.
  bool valid = verifySparseLengthsSum(getOriginalOutputForResult(), getData(),
                                      getIndices(), getLengths());
  valid &= checkSameType(getGradOfOriginalOutputNamedResult(),
                         getOriginalOutputForResult(), this);
  valid &= checkSameType(getGradOfInputNamedData(), getData(), this);
  // The integer inputs have gradient results as well, and these take the same integer types as the
  // inputs.
  valid &= checkSameType(getGradOfInputNamedIndices(), getIndices(), this);
  valid &= checkSameType(getGradOfInputNamedLengths(), getLengths(), this);
  return valid;
}

bool SparseLengthsWeightedSumNode::verify() const {
  return verifySparseLengthsWeightedSum(getResult(), getData(), getWeights(),
                                        getIndices(), getLengths());
}

bool SparseLengthsWeightedSumGradNode::verify() const {
  // The forward relation again, now with Weights, which in turn has a gradient to be checked
  // below.
  bool valid = verifySparseLengthsWeightedSum(
      getOriginalOutputForResult(), getData(), getWeights(), getIndices(),
      getLengths());
  valid &= checkSameType(getGradOfOriginalOutputNamedResult(),
                         getOriginalOutputForResult(), this);
  valid &= checkSameType(getGradOfInputNamedData(), getData(), this);
  valid &= checkSameType(getGradOfInputNamedWeights(), getWeights(), this);
  valid &= checkSameType(getGradOfInputNamedIndices(), getIndices(), this);
  valid &= checkSameType(getGradOfInputNamedLengths(), getLengths(), this);
  return valid;
}

bool EmbeddingNode::verify() const {
  const Node *P = this;
  NodeValue weights = getWeights();
  bool valid = checkType(getResult(), weights.getElementType(), P);
  valid &= checkType(getIndices(), indexKinds, P);
  valid &= expectCompareTrue("Weights must be a 2D tensor", rank(weights),
                             uint64_t(2), P);
  // Indices of {2, 5} and Weights of {100, 16} require a Result of {2, 5, 16}: every index is
  // replaced by a row of Weights. If Weights is not 2D, dimAt may append a 0; the rule has failed
  // by then and the comparison just adds its report.
  std::vector<dim_t> expected(getIndices().dims().begin(),
                              getIndices().dims().end());
  expected.push_back(dimAt(weights, 1));
  valid &= expectCompareTrue(
      "Result must have the dims of Indices followed by a row of Weights",
      getResult().dims(), Dims(expected), P);
  return valid;
}

bool EmbeddingBagNode::verify() const {
  const Node *P = this;
  NodeValue data = getData();
  bool valid = checkType(getResult(), data.getElementType(), P);
  valid &= checkType(getWeights(), data.getElementType(), P);
  valid &= checkType(getIndices(), indexKinds, P);
  valid &= checkType(getOffsets(), indexKinds, P);
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(getIndices()),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Offsets must be a 1D vector", rank(getOffsets()),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Weights must be a 1D vector", rank(getWeights()),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Weights and Indices must have the same size",
                             dimAt(getWeights(), 0), dimAt(getIndices(), 0),
                             P);
  valid &= checkHasRows(data, P);
  // Offsets of {4} give four bags, or three when the last entry is an end offset. The size is
  // converted to a signed 64-bit number before the flag is subtracted, so empty Offsets cannot
  // wrap into a large row count.
  valid &= checkRows(getResult(), data,
                     int64_t(dimAt(getOffsets(), 0)) - getHasEndOffset(),
                     "Result must have one row per bag", P);
  return valid;
}

bool EmbeddingBagByteRowwiseOffsetsNode::verify() const {
  // Offsets take the place of the lengths. The offsets form admits both index kinds for them, and
  // the end offset, if there is one, is taken off the row count.
  return verifyFusedRowwiseQuantizedSparseLengthsSum(
      getResult(), getData(), getIndices(), getOffsets(), getWeights(),
      getUseFP16Accumulation(), /* offsetsForm */ true, getHasEndOffset());
}

bool RowwiseQuantizedSparseLengthsWeightedSumNode::verify() const {
  NodeValue data = getData();
  // The scales and offsets of this kind are separate vectors rather than the tail of every row, so
  // Data is a plain UInt8QTy table and the Result rows keep the full row shape of Data.
  bool valid = checkType(data, ElemKind::UInt8QTy, this);
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(getIndices()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rank(getLengths()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Weights must be a 1D vector", rank(getWeights()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Scales must be a 1D vector", rank(getScales()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Offsets must be a 1D vector", rank(getOffsets()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Weights and Indices must have the same size",
                             dimAt(getWeights(), 0), dimAt(getIndices(), 0),
                             this);
  // One scale and one offset for each row of Data, not for each index: Data {100, 16} needs 100 of
  // both, however many rows are looked up. Offsets here are quantization offsets and have nothing
  // to do with bags.
  valid &= expectCompareTrue(
      "Scales and Data must have the same first dimension size",
      dimAt(data, 0), dimAt(getScales(), 0), this);
  valid &= expectCompareTrue(
      "Offsets and Data must have the same first dimension size",
      dimAt(data, 0), dimAt(getOffsets(), 0), this);
  // As in the fused rule, the flag demands a Float16Ty result, but such a result does not demand
  // the flag.
  if (getUseFP16Accumulation()) {
    valid &= expectCompareTrue(
        "Only use FP16 accumulation with FP16 version of Fused-RWQ-SLWS.",
        getResult().getElementType(), ElemKind::Float16Ty, this);
  }
  valid &= checkHasRows(data, this);
  valid &= checkRows(getResult(), data, dimAt(getLengths(), 0),
                     "Result must have one row per length", this);
  return valid;
}

bool FusedRowwiseQuantizedSparseLengthsWeightedSumNode::verify() const {
  return verifyFusedRowwiseQuantizedSparseLengthsSum(
      getResult(), getData(), getIndices(), getLengths(), getWeights(),
      getUseFP16Accumulation(), /* offsetsForm */ false);
}

bool FusedRowwiseQuantizedSparseLengthsSumNode::verify() const {
  // The empty NodeValue stands for absent weights and switches off the weight checks of the shared
  // routine.
  return verifyFusedRowwiseQuantizedSparseLengthsSum(
      getResult(), getData(), getIndices(), getLengths(), NodeValue(),
      getUseFP16Accumulation(), /* offsetsForm */ false);
}

// Lengths and ranges, sparse to dense, NaN and modulo.

bool LengthsToRangesNode::verify() const {
  NodeValue lengths = getLengths();
  NodeValue result = getResult();
  // Together with the next check this fixes both kinds: Result takes the kind of Lengths, and
  // Lengths must be Int32ITy. Lengths of {3} then require a Result of {3, 2}.
  bool valid = checkType(result, lengths.getElementType(), this);
  valid &= checkType(lengths, ElemKind::Int32ITy, this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rank(lengths),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Ranges must be a 2D vector", rank(result),
                             uint64_t(2), this);
  valid &= expectCompareTrue(
      "Lengths and Ranges must have the same outer dimensions",
      dimAt(result, 0), dimAt(lengths, 0), this);
  valid &= expectCompareTrue("Inner dimension of Ranges must be 2",
                             dimAt(result, 1), dim_t(2), this);
  return valid;
}

bool LengthsRangeFillNode::verify() const {
  NodeValue lengths = getLengths();
  bool valid = checkType(lengths, ElemKind::Int32ITy, this);
  // Result follows the kind of Lengths, which has just been required to be Int32ITy.
  valid &= checkType(getResult(), lengths.getElementType(), this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rank(lengths),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Result must be a 1D vector", rank(getResult()),
                             uint64_t(1), this);
  return valid;
}

bool BatchSparseToDenseNode::verify() const {
  NodeValue result = getResult();
  bool valid = checkType(result, getValues().getElementType(), this);
  valid &= checkType(getIndices(), indexKinds, this);
  valid &= checkType(getLengths(), indexKinds, this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rank(getLengths()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(getIndices()),
                             uint64_t(1), this);
  // Whole shapes are compared, so with Indices held to one dimension Values is a vector too, with
  // one value per index.
  valid &= expectCompareTrue("Indices and Values must have the same shape",
                             getIndices().dims(), getValues().dims(), this);
  // Lengths of {4} and a DenseLastDim of 10 require a Result with first dimension 4 and second
  // dimension 10. The number of index and value pairs does not appear in the Result's shape.
  valid &= expectCompareTrue(
      "The size of Lengths and batches in the result should be the same",
      dimAt(getLengths(), 0), dimAt(result, 0), this);
  valid &= expectCompareTrue(
      "The second dimension of the result should be equal to dense_last_dim",
      getDenseLastDim(), dimAt(result, 1), this);
  return valid;
}

bool FillExamplesWithIndicatorNode::verify() const {
  NodeValue data = getData();
  NodeValue indicator = getIndicator();
  bool valid = checkType(getResult(), data.getElementType(), this);
  // The indicator may be boolean as well as an integer of either index kind, hence a list of its
  // own instead of indexKinds.
  valid &= checkType(
      indicator, {ElemKind::Int64ITy, ElemKind::Int32ITy, ElemKind::BoolTy},
      this);
  valid &= expectCompareTrue("Indicator must be a 1D vector", rank(indicator),
                             uint64_t(1), this);
  valid &= checkHasRows(data, this);
  // The rows follow the indicator and not Data: an Indicator of {5} with Data of {2, 4} needs a
  // Result of {5, 4}. Only the row shape is taken from Data.
  valid &= checkRows(getResult(), data, dimAt(indicator, 0),
                     "Result must have one row per indicator", this);
  return valid;
}

bool SparseToDenseMaskNode::verify() const {
  NodeValue result = getResult();
  NodeValue values = getValues();
  NodeValue defaultValue = getDefaultValue();
  NodeValue lengths = getLengths();
  // Result is compared with both Values and DefaultValue, which therefore must share one element
  // kind.
  bool valid = checkType(result, values.getElementType(), this);
  valid &= checkType(result, defaultValue.getElementType(), this);
  valid &= checkType(getIndices(), ElemKind::Int64ITy, this);
  valid &= checkType(lengths, ElemKind::Int32ITy, this);
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(getIndices()),
                             uint64_t(1), this);
  // The rank has to equal one of the listed values. A scalar Lengths describes a single example
  // and, as the expected shape below shows, adds no leading dimension to the Result.
  const uint64_t scalarOrVector[] = {0, 1};
  valid &= expectCompareTrue<uint64_t>(
      "Lengths must be a scalar or 1D vector", rank(lengths), scalarOrVector,
      shortOf(this));
  valid &= expectCompareTrue(
      "Indices and Values must have the same first dimension",
      dimAt(getIndices(), 0), dimAt(values, 0), this);
  // Values of {7, 4} belong with a DefaultValue of {4}. The temporary vector behind the left
  // operand lives until the check returns.
  valid &= expectCompareTrue(
      "Values[i] must have the same dimensions as DefaultValue",
      Dims(dimsFrom(values, 1)), defaultValue.dims(), this);
  // One block of Mask slots per length (a single one for scalar lengths).
  std::vector<dim_t> expected;
  if (rank(lengths) >= 1) {
    expected.push_back(lengths.dims()[0]);
  }
  // With Lengths {3}, a Mask of 5 entries and a DefaultValue of {4}, the Result must be {3, 5, 4};
  // with a scalar Lengths it must be {5, 4}.
  expected.push_back(dim_t(getMask().size()));
  expected.insert(expected.end(), defaultValue.dims().begin(),
                  defaultValue.dims().end());
  valid &= expectCompareTrue("Result must have the dims of the lengths, the "
                             "mask and the default value",
                             result.dims(), Dims(expected), this);
  return valid;
}

bool IsNaNNode::verify() const {
  bool valid = checkSameShape(getResult(), getInput(), this);
  valid &= checkType(getResult(), ElemKind::BoolTy, this);
  return valid;
}

bool ReplaceNaNNode::verify() const {
  return checkSameType(getResult(), getInput(), this);
}

bool ModuloNode::verify() const {
  // A plain comparison rather than a reporting check: a Divisor of 0, by which no remainder is
  // defined, makes the rule fail without a message of its own.
  bool valid = getDivisor() > 0;
  // The kernel writes one result element per input element.
  valid &= checkSameShape(getResult(), getInput(), this);
  return valid;
}

// Pairwise dot products and split embedding bags.

bool BatchedPairwiseDotProductNode::verify() const {
  NodeValueArrayRef inputs = getInputs();
  size_t n = inputs.size();
  // One input forms no pair. The early return also keeps inputs[0] below from reading an empty
  // list. This failure, like the comparisons of kind and dimensions in this rule, is returned
  // without a report.
  if (n < 2) {
    return false;
  }
  NodeValue first = inputs[0];
  bool valid =
      first.getElementType() == ElemKind::FloatTy && rank(first) == 2;
  // The loop includes the first input, which trivially matches itself; the others must have its
  // whole type, so the kind and rank established for the first hold for them too.
  for (const NodeValue &input : inputs) {
    valid &= checkSameType(input, first, this);
  }
  NodeValue result = getResult();
  valid &= result.getElementType() == ElemKind::FloatTy;
  valid &= dimAt(result, 0) == dimAt(first, 0);
  // One column per unordered pair: 4 inputs give 4 * 3 / 2 = 6. One of n and n - 1 is even, so the
  // division is exact, and the product is formed in 64 bits before it is halved.
  valid &= uint64_t(dimAt(result, 1)) == uint64_t(n) * (n - 1) / 2;
  return valid;
}

bool BatchedPairwiseDotProductGradNode::verify() const {
  NodeValueArrayRef inputs = getOriginalInputs();
  uint64_t n = inputs.size();
  // The return is needed because inputs[0] is read next and because n - 1 would wrap for an empty
  // list. Unlike the forward rule, this one reports the failure.
  if (!expectCompareTrue("Pairwise dot products need at least two inputs", n,
                         uint64_t(2), this, GeU64())) {
    return false;
  }
  NodeValue first = inputs[0];
  bool valid = expectCompareTrue("OriginalInputs must be 2D", rank(first),
                                 uint64_t(2), this);
  for (uint64_t i = 1; i < n; ++i) {
    valid &= checkSameType(inputs[i], first, this);
  }
  // One column of OutputGrad per pair of inputs, one row per batch entry.
  const dim_t expected[] = {dimAt(first, 0), dim_t(n * (n - 1) / 2)};
  // Three inputs of {8, 16} need an OutputGrad of {8, 3}: three pairs for each of the 8 rows. The
  // whole shape is compared, which also settles the rank.
  valid &= expectCompareTrue("OutputGrad must hold one column per pair of "
                             "inputs",
                             getOutputGrad().dims(), Dims(expected), this);
  uint64_t numGrads = getNumResults();
  valid &= expectCompareTrue("There must be one gradient per original input",
                             numGrads, n, this);
  // The loop is bounded by both counts because a mismatch between them has only been recorded, and
  // either list could be the shorter one.
  for (uint64_t i = 0; i < n && i < numGrads; ++i) {
    valid &= checkSameType(getNthResult(i), inputs[i], this);
  }
  return valid;
}

bool BatchedUnaryEmbeddingsBagsNode::verify() const {
  const Node *P = this;
  NodeValue weights = getWeights();
  NodeValue tableOffsets = getTableOffsets();
  NodeValue offsets = getOffsets();
  bool valid = checkType(getResult(), weights.getElementType(), P);
  valid &= checkType(getIndices(), indexKinds, P);
  valid &= checkType(offsets, indexKinds, P);
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(getIndices()),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Offsets must be a 1D vector", rank(offsets),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Weights must be a 3D vector", rank(weights),
                             uint64_t(3), P);
  // The kernel reads one start per table and the end of the last one.
  valid &= checkType(tableOffsets, indexKinds, P);
  valid &= expectCompareTrue("TableOffsets must be a 1D vector",
                             rank(tableOffsets), uint64_t(1), P);
  // One entry per table plus the final end. The result is kept apart from valid because the
  // arithmetic below depends on it: one entry would mean a division by zero tables, and none would
  // wrap the unsigned subtraction.
  bool hasTables = expectCompareTrue(
      "TableOffsets must delimit at least one table", dimAt(tableOffsets, 0),
      dim_t(2), P, CompareOperatorGreaterEqual<dim_t>());
  valid &= hasTables;
  if (hasTables) {
    dim_t tables = dimAt(tableOffsets, 0) - 1;
    // Offsets holds the bags of all tables in one vector, plus a final end. With TableOffsets {4}
    // there are 3 tables, and Offsets of {13} gives (13 - 1) / 3 = 4 bags in each. Empty Offsets
    // is handled apart, since 0 - 1 would wrap.
    dim_t bags = dimAt(offsets, 0) ? (dimAt(offsets, 0) - 1) / tables : 0;
    // Weights of {2, 100, 16} with 4 bags and 3 tables require a Result of {2, 4, 3}. The
    // remaining dimensions appended below are empty for the 3D Weights required above.
    std::vector<dim_t> expected = {dimAt(weights, 0), bags, tables};
    std::vector<dim_t> rest = dimsFrom(weights, 3);
    expected.insert(expected.end(), rest.begin(), rest.end());
    valid &= expectCompareTrue(
        "Result must have the rows of Weights, the bags and the tables",
        getResult().dims(), Dims(expected), P);
  }
  return valid;
}

namespace {

/// The checks that both split embedding-bag kinds make.
template <typename NodeTy> bool verifySplitEmbeddingBags(const NodeTy *N) {
  // The parent passed here is the node that produces DevWeights, so the report names that
  // producer; the next check does the same with WeightsPlacements. The later checks pass the
  // embedding-bag node itself.
  bool valid = checkType(N->getDevWeights(), ElemKind::UInt8ITy,
                         N->getDevWeights().getNode());
  // WeightsTys is held to one entry per table further down, so this equality carries the same
  // requirement over to WeightsPlacements.
  valid &= checkSameShape(N->getWeightsPlacements(), N->getWeightsTys(),
                          N->getWeightsPlacements().getNode());
  valid &= checkType(N->getWeightsOffsets(), indexKinds, N);
  // The kernel reads a storage type, a start and two dimension offsets
  // per table and writes bags x TotalDims values.
  NodeValue dimOffsets = N->getDimOffsets();
  valid &= expectCompareTrue("DimOffsets must be a 1D vector",
                             rank(dimOffsets), uint64_t(1), N);
  bool hasTables = expectCompareTrue(
      "DimOffsets must delimit at least one table", dimAt(dimOffsets, 0),
      dim_t(2), N, CompareOperatorGreaterEqual<dim_t>());
  valid &= hasTables;
  // Everything below divides by the number of tables or compares with it, so the rule stops here:
  // a single entry in DimOffsets would give zero tables, and an empty vector would wrap.
  if (!hasTables) {
    return false;
  }
  dim_t tables = dimAt(dimOffsets, 0) - 1;
  // DimOffsets of {4} delimits 3 tables, so the per-table inputs must be {3}. Comparing whole
  // shapes also requires them to be one-dimensional.
  const dim_t perTable[] = {tables};
  valid &= expectCompareTrue("WeightsTys must have one entry per table",
                             N->getWeightsTys().dims(), Dims(perTable), N);
  valid &= expectCompareTrue("WeightsOffsets must have one entry per table",
                             N->getWeightsOffsets().dims(), Dims(perTable), N);
  NodeValue result = N->getResult();
  valid &= expectCompareTrue("Result must be 2 dimensional", rank(result),
                             uint64_t(2), N);
  // Offsets of {13} over 3 tables gives (13 - 1) / 3 = 4 rows; for empty Offsets the count is 0,
  // because the unsigned subtraction would wrap.
  dim_t offsets = dimAt(N->getOffsets(), 0);
  valid &= expectCompareTrue("Result must have one row per bag of a table",
                             dimAt(result, 0),
                             offsets ? (offsets - 1) / tables : 0, N);
  // The column count is widened to a signed 64-bit number to match TotalDims, so a negative
  // TotalDims fails instead of being converted to some large dimension.
  valid &= expectCompareTrue("Result must have TotalDims columns",
                             int64_t(dimAt(result, 1)), N->getTotalDims(), N);
  return valid;
}

} // namespace

bool IntNBitSplitEmbeddingBagsNode::verify() const {
  return verifySplitEmbeddingBags(this);
}

bool IntNBitSplitEmbeddingWeightedBagsNode::verify() const {
  bool valid = verifySplitEmbeddingBags(this);
  // One weight per index, on top of the checks shared with the unweighted kind. The report names
  // the node that produces the weights.
  valid &= checkSameShape(getIndices(), getIndiceWeight(),
                          getIndiceWeight().getNode());
  return valid;
}

bool GaussianFillNode::verify() const {
  bool valid = checkSameShape(getInput(), getResult(), this);
  // The required kind is compared directly, so a result of another kind fails the rule without a
  // message. Input contributes its shape only.
  valid &= getResult().getElementType() == ElemKind::Float16Ty;
  return valid;
}

// Activations.

bool ReluNode::verify() const { return verifyRelu(getResult(), getInput()); }

bool ReluGradNode::verify() const {
  // The checks stop at the first mismatch, because each later one builds on the earlier ones.
  if (!checkSameType(getInput(), getGradOfInputNamedInput(), this)) {
    return false;
  }
  if (!checkSameType(getOriginalOutputForResult(),
                     getGradOfOriginalOutputNamedResult(), this)) {
    return false;
  }
  // The gradient of the output stands in for the output itself. The check above has shown that
  // both have the same type, so comparing it with Input verifies the forward relation too.
  return verifyRelu(getGradOfOriginalOutputNamedResult(), getInput());
}

bool HardSwishNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  // The same conditions as in verifyRelu, but made with this node as the parent, so the reports
  // describe the node in full.
  if (isQuantized(input)) {
    if (!checkSameIsQuantized(input.getType(), result.getType(), this)) {
      return false;
    }
    return checkSameShape(result, input, this);
  }
  return checkSameType(result, input, this);
}

bool GeluNode::verify() const {
  return checkSameType(getResult(), getInput(), this);
}

bool ClipNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  // The order is strict: equal bounds are rejected, not just reversed ones.
  bool valid = expectCompareTrue("Clip max must be greater than min", getMin(),
                                 getMax(), this, CompareOperatorLess<float>());
  // A quantized result needs the input's shape but may have its own scale and offset, and its
  // element kind is not compared. For other kinds the whole types must agree.
  if (isQuantized(input)) {
    valid &= checkSameIsQuantized(input.getType(), result.getType(), this);
    valid &= checkSameShape(input, result, this);
  } else {
    valid &= checkSameType(input, result, this);
  }
  return valid;
}

bool PReluNode::verify() const {
  NodeValue input = getInput();
  NodeValue slope = getSlope();
  NodeValue result = getResult();
  if (isQuantized(input)) {
    // Joined with &&, so the first mismatch ends the rule and just that one is reported. The slope
    // must have the full shape of the input: a single slope or one per channel has to be broadcast
    // before it gets here.
    return checkSameIsQuantized(input.getType(), result.getType(), this) &&
           checkSameIsQuantized(input.getType(), slope.getType(), this) &&
           checkSameShape(result, input, this) &&
           checkSameShape(slope, input, this);
  }
  return checkSameType(result, input, this) &&
         checkSameType(slope, input, this) &&
         checkSameShape(slope, input, this);
}

/// The gradient of an element-wise activation: each gradient has the type of
/// the value it belongs to.
template <typename GradTy> bool verifyActivationGrad(const GradTy *node) {
  // Shared through a template because it needs nothing but the accessors that the gradient classes
  // have in common. Calling it with this keeps the node's own class, and with it the full
  // description in the first two reports.
  bool valid = checkSameType(node->getInput(), node->getGradOfInputNamedInput(),
                             node);
  valid &= checkSameType(node->getOriginalOutputForResult(),
                         node->getGradOfOriginalOutputNamedResult(), node);
  // The two checks above tie each gradient to its value, so relating the gradients to each other
  // also relates Input to the original output. The output gradient goes in as dest and its
  // producer is named.
  valid &= verifyActivation(node->getGradOfInputNamedInput(),
                            node->getGradOfOriginalOutputNamedResult());
  return valid;
}

bool SigmoidNode::verify() const {
  return verifyActivation(getInput(), getResult());
}

bool SigmoidGradNode::verify() const { return verifyActivationGrad(this); }

bool SwishNode::verify() const {
  return verifyActivation(getInput(), getResult());
}

bool TanhNode::verify() const {
  return verifyActivation(getInput(), getResult());
}

bool TanhGradNode::verify() const { return verifyActivationGrad(this); }

bool LeakyReluNode::verify() const {
  // Goes through verifyRelu and not verifyActivation, so a quantized Result may have another
  // element kind than Input. Note the argument order, result first.
  return verifyRelu(getResult(), getInput());
}

bool SoftPlusNode::verify() const {
  return verifyActivation(getInput(), getResult());
}

// Shapes.

bool ReshapeNode::verify() const {
  // Reshaping keeps the elements and changes their arrangement: {2, 6} to {3, 4} is 12 elements on
  // both sides. The counts are 64-bit, so two different sizes cannot come to look equal by
  // wrapping at 32 bits.
  bool valid = expectCompareTrue("Reshape into a different size",
                                 countOf(getResult()), countOf(getInput()),
                                 this);
  valid &= checkTypeIgnoreShape(getResult(), getInput(), this);
  return valid;
}

bool TransposeNode::verify() const {
  NodeValue input = getInput();
  llvm::ArrayRef<unsigned> shuffle = getShuffle();
  // Without a permutation of the input's dimensions there is no expected
  // shape, and the kernel would read outside Input.
  bool shuffleValid = expectCompareTrue(
      "Shuffle must have one entry per input dimension",
      uint64_t(shuffle.size()), rank(input), this);
  // isPermutation judges the list by its own length, so it proves a permutation of the input's
  // dimensions only together with the length check above: {1, 0} is a permutation, but not one for
  // a 3D input.
  shuffleValid &=
      expectCompareTrue("Shuffle must name every input dimension once",
                        isPermutation(shuffle), true, this);
  bool valid = shuffleValid;
  if (shuffleValid) {
    std::vector<dim_t> expected;
    // Result dimension i is the input dimension that the i-th shuffle entry names: {2, 3, 4}
    // shuffled by {2, 0, 1} gives {4, 2, 3}. The guard around the loop keeps the subscript within
    // the input's rank.
    for (unsigned s : shuffle) {
      expected.push_back(input.dims()[s]);
    }
    valid &= expectCompareTrue("Invalid transpose dims", getResult().dims(),
                               Dims(expected), this);
  }
  valid &= checkTypeIgnoreShape(getResult(), input, this);
  return valid;
}

bool ConcatNode::verify() const {
  NodeValueArrayRef inputs = getInputs();
  // Returns at once, because the first input is the reference for all comparisons below and an
  // empty list has none.
  if (!expectCompareTrue("Empty concat?!", inputs.empty(), false, this)) {
    return false;
  }
  NodeValue first = inputs[0];
  unsigned dim = getDim();
  NodeValue result = getResult();
  // The operands are in the order rank > dim, so a scalar first input fails for any Dim. The rule
  // continues after a failure; the loop below then skips no dimension, and the join further down
  // is left out.
  bool valid = expectCompareTrue("concat on invalid dimension", rank(first),
                                 uint64_t(dim), this, GtU64());
  bool ranksAgree = true;
  for (size_t i = 1, e = inputs.size(); i < e; ++i) {
    std::string msg = indexed("input ", i) + "#dims are incompatible between "
                                             "elements";
    if (!expectCompareTrue(msg.c_str(), rank(first), rank(inputs[i]), this)) {
      valid = false;
      ranksAgree = false;
      // An input of another rank cannot be compared dimension by dimension, so the rest of its
      // checks are skipped. Clearing ranksAgree also prevents the join below from reading a
      // dimension this input may not have.
      continue;
    }
    for (uint64_t j = 0, r = rank(first); j < r; ++j) {
      // The inputs may differ along the joined dimension and nowhere else.
      if (j == dim) {
        continue;
      }
      std::string dimMsg = indexed("Mismatching dimension ", j) +
                           indexed(" for input 0 and ", i);
      valid &= expectCompareTrue(dimMsg.c_str(), first.dims()[j],
                                 inputs[i].dims()[j], this);
    }
    for (const NodeValue &input : inputs) {
      valid &= checkType(input, result.getElementType(), this);
      valid &= checkNotQuantizedOrSameParams(result.getType(),
                                             input.getType(), this);
    }
  }
  // The kernel writes every input at its place along Dim of the result.
  if (ranksAgree && dim < rank(first)) {
    // Inputs {2, 3} and {2, 5} joined along dimension 1 give 8 and an expected {2, 8}. The sum is
    // kept in 64 bits so that its full size is still known when it is compared with the dimension
    // limit.
    uint64_t joined = 0;
    for (const NodeValue &input : inputs) {
      joined += input.dims()[dim];
    }
    std::vector<dim_t> expected(first.dims().begin(), first.dims().end());
    // The cast drops the high bits of a sum that is too large, which could make the expected shape
    // match a small result. The limit check that follows looks at the full sum and fails in that
    // case, so the two checks belong together.
    expected[dim] = dim_t(joined);
    valid &= expectCompareTrue(
        "Concatenation must fit in a dimension", joined,
        uint64_t(std::numeric_limits<dim_t>::max()), this, LeU64());
    valid &= expectCompareTrue(
        "Result must have the dims of the inputs joined along Dim",
        result.dims(), Dims(expected), this);
  }
  return valid;
}

// Slicing, insertion, gathering and scattering.

bool SliceNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  llvm::ArrayRef<unsigned> start = getStart();
  bool ranks = expectCompareTrue("Invalid number of dimensions", rank(result),
                                 rank(input), this);
  ranks &= expectCompareTrue("Invalid number of dimensions", rank(result),
                             uint64_t(start.size()), this);
  // The loop indexes the result, the input and Start with one counter, so it must not run unless
  // all three have the same length.
  if (!ranks) {
    return false;
  }
  bool valid = true;
  for (uint64_t i = 0, e = rank(result); i < e; ++i) {
    std::string msg = indexed("out of bounds for index ", i);
    // Start plus size may reach the end of the input but not pass it: 3 + 4 fits in 7, 4 + 4 does
    // not. Start is widened before the addition, so a huge start cannot wrap around to a small
    // sum.
    valid &= expectCompareTrue(msg.c_str(),
                               uint64_t(start[i]) + result.dims()[i],
                               uint64_t(input.dims()[i]), this, LeU64());
  }
  // A slice keeps the stored integers, and these mean the same values only under the same scale
  // and offset.
  valid &= checkNotQuantizedOrSameParams(result.getType(), input.getType(),
                                         this);
  return valid;
}

bool InsertTensorNode::verify() const {
  NodeValue big = getBig();
  NodeValue small = getSmall();
  llvm::ArrayRef<unsigned> start = getStart();
  unsigned count = getCount();
  unsigned axis = getAxis();
  unsigned bigRank = big.dims().size();
  unsigned smallRank = small.dims().size();
  bool ranks =
      expectCompareTrue("Invalid number of dimensions", bigRank, smallRank,
                        this);
  ranks &= expectCompareTrue("Invalid number of dimensions for offsets",
                             bigRank, unsigned(start.size()), this);
  // Small, Big and Start are subscripted with the same counter below, so all of them must have the
  // same number of dimensions.
  if (!ranks) {
    return false;
  }
  bool valid = checkType(big, small.getElementType(), this);
  // The same stored integer stands for another value under another scale or offset, so equal kinds
  // are not enough for a quantized insertion.
  if (isQuantized(big)) {
    valid &= expectCompareTrue("Scales of Big and Small must match.",
                               small.getScale(), big.getScale(), this);
    valid &= expectCompareTrue("Offsets of Big and Small must match.",
                               small.getOffset(), big.getOffset(), this);
  }
  // The Count copies lie one after another along Axis from Start.
  for (unsigned i = 0; i < bigRank; ++i) {
    // The extent grows by Count along Axis only. Small {2, 3} inserted 4 times along axis 0 from
    // Start {1, 0} covers 2 * 4 = 8 rows and ends at 1 + 8 = 9, so Big needs at least 9 rows. The
    // product and the sum are formed in 64 bits.
    uint64_t extent = uint64_t(small.dims()[i]) * (i == axis ? count : 1);
    std::string msg = indexed("out of bounds for index ", i);
    valid &= expectCompareTrue(msg.c_str(), start[i] + extent,
                               uint64_t(big.dims()[i]), this, LeU64());
  }
  // With an axis past the rank, no dimension matches it and Count is left out of the extents, so
  // the bounds checks alone would not notice it.
  valid &= expectCompareTrue("Invalid axis", axis, smallRank, this,
                             CompareOperatorLess<unsigned>());
  // The same extents without Start. Start is unsigned, so a failure here comes with a failed
  // bounds check above; the extra report tells that no choice of Start would make the copies fit.
  for (unsigned k = 0; k < smallRank; ++k) {
    uint64_t extent = uint64_t(small.dims()[k]) * (k == axis ? count : 1);
    std::string msg = indexed("Small does not fit inside Big for index ", k);
    valid &= expectCompareTrue(msg.c_str(), extent, uint64_t(big.dims()[k]),
                               this, LeU64());
  }
  // The result is Big with some elements replaced, so it has Big's whole type.
  valid &= checkSameType(getResult(), big, this);
  return valid;
}

bool GatherNode::verify() const {
  NodeValue data = getData();
  NodeValue indices = getIndices();
  NodeValue result = getResult();
  bool valid = checkType(result, data.getElementType(), this);
  valid &= checkType(indices, indexKinds, this);
  // One dimension of Data is replaced by all dimensions of Indices, hence the - 1. For two scalars
  // the unsigned sum wraps to the largest 64-bit number, which no rank equals, so that case fails
  // too.
  valid &= expectCompareTrue("Mismatching number of dimensions", rank(result),
                             rank(data) + rank(indices) - 1, this);
  valid &= checkNotQuantizedOrSameParams(result.getType(), data.getType(),
                                         this);
  // The indices pick along dimension BatchDims of Data.
  unsigned batchDims = getBatchDims();
  bool axisValid = expectCompareTrue("BatchDims must be below the rank of Data",
                                     rank(data), uint64_t(batchDims), this,
                                     GtU64());
  valid &= axisValid;
  if (axisValid) {
    // Data {5, 10, 4} and Indices {2, 3} with BatchDims 1 give {5}, then {2, 3}, then {4}: a
    // Result of {5, 2, 3, 4}. The guard matters because the iterator range would run past the end
    // of Data's dimensions for a larger BatchDims.
    std::vector<dim_t> expected(data.dims().begin(),
                                data.dims().begin() + batchDims);
    expected.insert(expected.end(), indices.dims().begin(),
                    indices.dims().end());
    std::vector<dim_t> rest = dimsFrom(data, batchDims + 1);
    expected.insert(expected.end(), rest.begin(), rest.end());
    valid &= expectCompareTrue("Result must have the dims of Data with "
                               "Indices in place of dimension BatchDims",
                               result.dims(), Dims(expected), this);
  }
  return valid;
}

bool GatherNDNode::verify() const {
  NodeValue data = getData();
  NodeValue indices = getIndices();
  NodeValue result = getResult();
  uint64_t r = rank(data);
  uint64_t q = rank(indices);
  // The last dimension of Indices is the length of an index tuple. Scalar Indices has none and
  // counts as 0; the comparison of its rank with BatchDims below then rejects it.
  uint64_t k = q ? indices.dims()[q - 1] : 0;
  uint64_t b = getBatchDims();
  bool valid = checkType(result, data.getElementType(), this);
  valid &= checkType(indices, indexKinds, this);
  // For Data {2, 5, 6, 4}, Indices {2, 3, 2} and BatchDims 1, the tuple length is 2 and the rank
  // must be 4 + 3 - 2 - 1 - 1 = 3. When the subtraction goes below zero it wraps to a huge number
  // that no rank equals.
  valid &= expectCompareTrue("Mismatching number of dimensions", rank(result),
                             r + q - k - b - 1, this);
  valid &= checkNotQuantizedOrSameParams(result.getType(), data.getType(),
                                         this);
  // Each index tuple addresses dimensions BatchDims to BatchDims + K - 1 of
  // Data, within the batch entry that Indices shares with Data.
  bool shapeValid = expectCompareTrue("BatchDims must be below the rank of "
                                      "Indices",
                                      q, b, this, GtU64());
  // The tuple addresses as many dimensions of Data as it has entries, starting after the batch
  // dimensions. This bound also keeps the iterators below within Data.
  shapeValid &= expectCompareTrue("Index tuples must fit in Data after "
                                  "BatchDims",
                                  b + k, r, this, LeU64());
  valid &= shapeValid;
  if (shapeValid) {
    Dims d = data.dims();
    Dims qd = indices.dims();
    // Both views are cut to the batch dimensions. The conditions in shapeValid make this possible:
    // BatchDims is below the rank of Indices and, with the tuple length added, not above that of
    // Data.
    valid &= expectCompareTrue("Data and Indices must share their batch dims",
                               qd.take_front(b), d.take_front(b), this);
    // Continuing with Data {2, 5, 6, 4} and Indices {2, 3, 2}: the batch part is {2}, the index
    // part without the tuple dimension is {3}, and the slice left after the two addressed
    // dimensions is {4}. The Result must be {2, 3, 4}.
    std::vector<dim_t> expected(d.begin(), d.begin() + b);
    expected.insert(expected.end(), qd.begin() + b, qd.end() - 1);
    expected.insert(expected.end(), d.begin() + b + k, d.end());
    valid &= expectCompareTrue("Result must have the batch dims, the index "
                               "dims and the addressed slices of Data",
                               result.dims(), Dims(expected), this);
  }
  return valid;
}

bool GatherElementsNode::verify() const {
  NodeValue data = getData();
  NodeValue indices = getIndices();
  NodeValue result = getResult();
  bool valid = checkType(result, data.getElementType(), this);
  valid &= checkType(indices, indexKinds, this);
  valid &= expectCompareTrue("Mismatching number of dimensions", rank(result),
                             rank(indices), this);
  // Every index picks along Dim at the position of its own coordinates,
  // which must lie inside Data in every other dimension.
  unsigned dim = getDim();
  bool shapeValid =
      expectCompareTrue("Indices must have the rank of Data", rank(indices),
                        rank(data), this);
  // Gathers along a dimension that must exist; scalar Data fails for every Dim.
  shapeValid &= expectCompareTrue("Dim must be below the rank of Data",
                                  rank(data), uint64_t(dim), this, GtU64());
  valid &= shapeValid;
  if (shapeValid) {
    for (uint64_t j = 0, e = rank(data); j < e; ++j) {
      // Along Dim the indices select positions, so there may be more of them than Data has
      // entries. Data {4, 6} with Dim 1 accepts Indices {3, 9}: 3 does not exceed 4, and 9 is not
      // compared with 6. The Result is then {3, 9}.
      if (j == dim) {
        continue;
      }
      std::string msg = indexed("Indices must not exceed Data in dimension ", j);
      valid &= expectCompareTrue(msg.c_str(), indices.dims()[j],
                                 data.dims()[j], this,
                                 CompareOperatorLessEqual<dim_t>());
    }
  }
  valid &= expectCompareTrue("Result must have the dims of Indices",
                             result.dims(), indices.dims(), this);
  return valid;
}

bool GatherRangesNode::verify() const {
  NodeValue data = getData();
  NodeValue ranges = getRanges();
  NodeValue output = getOutput();
  NodeValue lengths = getLengths();
  bool valid = expectCompareTrue("Data must be 1D", rank(data), uint64_t(1),
                                 this);
  valid &= expectCompareTrue("Ranges must be 3D", rank(ranges), uint64_t(3),
                             this);
  // Each range is a pair, so Ranges has the form {examples, ranges per example, 2}. The first
  // dimension must agree with Lengths, which holds one entry per example.
  valid &= expectCompareTrue("Last dimension of Ranges must be equal to 2",
                             dimAt(ranges, 2), dim_t(2), this);
  valid &= expectCompareTrue("Output must be 1D", rank(output), uint64_t(1),
                             this);
  valid &= expectCompareTrue("Lengths must be 1D", rank(lengths), uint64_t(1),
                             this);
  valid &= expectCompareTrue("Number of examples must match number of lengths",
                             dimAt(ranges, 0), dimAt(lengths, 0), this);
  valid &= checkTypeIgnoreShape(output, data, this);
  // Ranges and Lengths must have the same type apart from shape; the rule does not name a
  // particular kind for them.
  valid &= checkTypeIgnoreShape(ranges, lengths, this);
  return valid;
}

bool ScatterDataNode::verify() const {
  NodeValue data = getData();
  NodeValue indices = getIndices();
  NodeValue slices = getSlices();
  // Returned at once because the comparison of scales and offsets below makes sense only between
  // values of the same kind.
  if (!expectCompareTrue("Type mismatch", slices.getElementType(),
                         data.getElementType(), this)) {
    return false;
  }
  bool valid = true;
  // Without Cumulative, the scales and offsets of Slices and Data must match, since the same
  // stored integer would otherwise mean something else. With Cumulative, Slices may have
  // parameters of its own.
  if (isQuantized(slices) && !getCumulative()) {
    valid &= expectCompareTrue("Scale mismatch", slices.getScale(),
                               data.getScale(), this);
    valid &= expectCompareTrue("Offset mismatch", slices.getOffset(),
                               data.getOffset(), this);
  }
  valid &= expectCompareTrue("There should be an index for each slice",
                             dimAt(indices, 0), dimAt(slices, 0), this);
  valid &= expectCompareTrue("Indices should be a 2D tensor", rank(indices),
                             uint64_t(2), this);
  // The second dimension of Indices is read next without dimAt, so its rank of 2 must be certain
  // by then.
  if (!valid) {
    return false;
  }
  uint64_t k = indices.dims()[1];
  uint64_t dataRank = rank(data);
  // The first dimension of Slices counts the slices and the others cover what the indices leave
  // open. Data {10, 20, 4, 5} with Indices {3, 2} takes Slices {3, 4, 5}: 3 + 2 - 1 = 4. The loop
  // then compares data dimensions 2 and 3 with slice dimensions 1 and 2.
  valid &= expectCompareTrue("Dimensions of Data should be equal to "
                             "dimensions of indices + dimensions of updates",
                             rank(slices) + k - 1, dataRank, this);
  // Every slice covers the dimensions after the k indexed ones, whatever
  // the rank of Data.
  for (uint64_t i = k; i < dataRank; ++i) {
    std::string msg = indexed("Slice shape should equal data shape for dim ", i);
    // A rank mismatch has been recorded but has not ended the rule, so the slice dimension is read
    // with dimAt, which gives 0 where Slices has too few dimensions.
    valid &= expectCompareTrue(msg.c_str(), data.dims()[i],
                               dimAt(slices, i - k + 1), this);
  }
  valid &= checkSameType(getResult(), data, this);
  return valid;
}

// Tiling, one-hot, resizing and regrouping.

bool TileNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  unsigned axis = getAxis();
  bool valid = expectCompareTrue("Invalid number of dimensions", rank(result),
                                 rank(input), this);
  valid &= expectCompareTrue("Invalid axis", uint64_t(axis), rank(input), this,
                             LtU64());
  for (uint64_t i = 0, e = rank(input); i < e; ++i) {
    // Input {2, 3} tiled 4 times along axis 1 must give {2, 12}. The product is 64-bit and is
    // compared as such, so a tiled size too large for a dimension cannot wrap to a matching one.
    uint64_t expected = uint64_t(input.dims()[i]) * (i == axis ? getCount() : 1);
    std::string msg = indexed("Incorrect output shape for dim ", i);
    // Only the input's rank bounds the loop, so the result's dimension is read with dimAt in case
    // the ranks differ.
    valid &= expectCompareTrue(msg.c_str(), expected,
                               uint64_t(dimAt(result, i)), this);
  }
  valid &= checkTypeIgnoreShape(input, result, this);
  return valid;
}

bool BatchOneHotNode::verify() const {
  NodeValue data = getData();
  NodeValue lengths = getLengths();
  NodeValue values = getValues();
  bool valid = expectCompareTrue("Data should be a two dimensional matrix",
                                 rank(data), uint64_t(2), this);
  valid &= expectCompareTrue("Lengths should be a single dimensional vectors",
                             rank(lengths), uint64_t(1), this);
  valid &= checkType(lengths, ElemKind::Int32ITy, this);
  valid &= expectCompareTrue("Values should be a single dimensional vectors",
                             rank(values), uint64_t(1), this);
  // Each column of Data has its own entry in Lengths, which counts the values belonging to that
  // column.
  valid &= expectCompareTrue("Size of Lengths should be equal to width of Data",
                             dimAt(lengths, 0), dimAt(data, 1), this);
  // Data {8, 3} with Lengths {3} and Values {10} needs a Result of {8, 10}. The contents of
  // Lengths are not visible to the rule, so the columns are taken from the size of Values.
  const dim_t expected[] = {dimAt(data, 0), dimAt(values, 0)};
  valid &= expectCompareTrue("Result must have one row per example and one "
                             "column per value",
                             getResult().dims(), Dims(expected), this);
  return valid;
}

bool SpaceToDepthNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid = checkTypeIgnoreShape(input, result, this);
  // The subscripts below need four dimensions on both sides. This return and the four comparisons
  // are plain tests, so a wrong shape fails without a report.
  if (rank(input) != 4 || rank(result) != 4) {
    return false;
  }
  uint64_t block = getBlockSize();
  Dims in = input.dims();
  Dims out = result.dims();
  valid &= in[0] == out[0];
  // Input {1, 8, 8, 3} with a block of 2 becomes {1, 4, 4, 12}: 8 = 4 * 2 twice, and 3 * 2 * 2 =
  // 12. Multiplying the output instead of dividing the input rejects sizes that are not multiples
  // of the block and needs no test for a block of 0. The 64-bit block makes the products 64-bit.
  valid &= in[1] == out[1] * block;
  valid &= in[2] == out[2] * block;
  valid &= in[3] * block * block == out[3];
  return valid;
}

bool ResizeNearestNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  llvm::ArrayRef<float> scale = getScale();
  bool valid = checkTypeIgnoreShape(input, result, this);
  valid &= expectCompareTrue("Input size must be greater than 2", rank(input),
                             uint64_t(2), this, GtU64());
  valid &= expectCompareTrue("Output size must be greater than 2",
                             rank(result), uint64_t(2), this, GtU64());
  valid &= expectCompareTrue("Input size must be equal to the output size",
                             rank(input), rank(result), this);
  valid &= expectCompareTrue("Scale must hold one factor per dimension",
                             uint64_t(scale.size()), rank(input), this);
  // Runs over the factors, whose number may differ from either rank after a failed check, so both
  // shapes are read with dimAt.
  for (size_t i = 0, e = scale.size(); i < e; ++i) {
    valid &= expectCompareTrue("Unexpected output",
                               scaledDim(dimAt(input, i), scale[i]),
                               dimAt(result, i), this);
    // Needed beside the size comparison: scaledDim turns a zero, negative or NaN factor into 0,
    // which would agree with an empty result dimension.
    valid &= expectCompareTrue("Invalid scale", scale[i], 0.0f, this,
                               CompareOperatorGreaterThan<float>());
  }
  return valid;
}

bool ResizeBilinearNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  llvm::ArrayRef<float> scale = getScale();
  bool valid = checkTypeIgnoreShape(input, result, this);
  valid &= expectCompareTrue("Input must be a 4D tensor", rank(input),
                             uint64_t(4), this);
  valid &= expectCompareTrue("Output must be a 4D tensor", rank(result),
                             uint64_t(4), this);
  valid &= expectCompareTrue("Scale must hold one factor per dimension",
                             uint64_t(scale.size()), rank(input), this);
  // The size rule is the one of the nearest-neighbour kind, 5 * 1.5 giving 7, but the shapes are
  // held to four dimensions here. All four have a factor, including any that stay unscaled.
  for (size_t i = 0, e = scale.size(); i < e; ++i) {
    valid &= expectCompareTrue("Unexpected output",
                               scaledDim(dimAt(input, i), scale[i]),
                               dimAt(result, i), this);
    valid &= expectCompareTrue("Invalid scale", scale[i], 0.0f, this,
                               CompareOperatorGreaterThan<float>());
  }
  return valid;
}

bool BroadcastNode::verify() const {
  NodeValue input = getInput();
  llvm::ArrayRef<unsigned> target = getTargetDim();
  uint64_t inRank = rank(input);
  uint64_t axis = getAxis();
  // The input's dimensions are laid over TargetDim from Axis on, so the last of them has to fall
  // inside it. Rank and axis are 64-bit, so the sum does not wrap for a large axis.
  bool valid = inRank + axis <= target.size();
  if (valid) {
    for (uint64_t i = axis; i < inRank + axis; ++i) {
      dim_t d = input.dims()[i - axis];
      // Input {3, 1} with Axis 1 and TargetDim {2, 3, 4} fits: 3 equals 3, and the 1 is stretched
      // to 4. A misfit here or in the bound above makes the rule fail without a report.
      valid &= d == target[i] || d == 1;
    }
  }
  valid &= checkTypeIgnoreShape(input, getResult(), this);
  valid &= expectCompareTrue("Result must have the dims of TargetDim",
                             getResult().dims(), target, this);
  return valid;
}

bool SparseLabelSplitNode::verify() const {
  NodeValue lengths = getLengths();
  NodeValue indices = getIndices();
  NodeValue values = getValues();
  NodeValue labelValues = getLabelValues();
  // These checks carry a message of their own, passed in front of the value.
  bool valid = checkType("Input and output values must be of the same type",
                         labelValues, values.getElementType(), this);
  valid &= checkType("Lengths must be of type int32", lengths,
                     ElemKind::Int32ITy, this);
  valid &= checkType("Indices must be of type int64", indices,
                     ElemKind::Int64ITy, this);
  valid &= checkType("ExampleIds must be of type int32", getExampleIds(),
                     ElemKind::Int32ITy, this);
  valid &= checkType("GradientOffsetMap must be of type in32",
                     getGradientOffsetMap(), ElemKind::Int32ITy, this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rank(lengths),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Indices must be a 1D vector", rank(indices),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Values must be a 1D vector", rank(values),
                             uint64_t(1), this);
  // Indices and Values form pairs, so their whole shapes must agree.
  valid &= expectCompareTrue("Indices and values must have the same shape",
                             indices.dims(), values.dims(), this);
  // One row per label in both regrouped results, one offset per pair.
  valid &= expectCompareTrue("LabelValues must be 2 dimensional",
                             rank(labelValues), uint64_t(2), this);
  valid &= expectCompareTrue("LabelValues must have one row per label",
                             dimAt(labelValues, 0), getNumLabels(), this);
  // ExampleIds has one entry for each label value, and GradientOffsetMap one for each input pair.
  // The first therefore follows the regrouped output and the second follows Indices.
  valid &= checkSameShape(getExampleIds(), labelValues, this);
  valid &= checkSameShape(getGradientOffsetMap(), indices, this);
  return valid;
}

bool FlipNode::verify() const {
  NodeValue input = getInput();
  bool valid = checkSameType(input, getResult(), this);
  // A scalar has no axis to flip: its rank of 0 rejects every value of Axis.
  valid &= expectCompareTrue("Invalid axis", getAxis(),
                             unsigned(input.dims().size()), this,
                             CompareOperatorLess<unsigned>());
  return valid;
}

// Training, tracing and profiling.

bool SGDNode::verify() const {
  // Both the gradient and the updated weight are compared with Weight, which makes the three types
  // equal.
  bool valid = checkSameType(getGradient(), getWeight(), this);
  valid &= checkSameType(getUpdatedWeight(), getWeight(), this);
  return valid;
}

bool TraceEventNode::verify() const {
  NodeValue data = getData();
  // Everything after this block reads the type of Data, which a null node does not have. Comparing
  // false with true is a way of reporting unconditionally; the check's result, false, becomes that
  // of the rule.
  if (!data.getNode()) {
    // Without Data the description cannot be printed: name the node only.
    return expectCompareTrue("TraceEvent needs a Data input", false, true,
                             shortOf(this));
  }
  // The kernel writes one 64-bit time stamp at position Index of Data's
  // storage; a partial slot at the end cannot take one.
  uint64_t slots = data.getType()->getSizeInBytes() / sizeof(int64_t);
  // The slots are counted in whole time stamps whatever the element kind of Data: 20 bytes hold 20
  // / 8 = 2, so Index may be 0 or 1. Data smaller than 8 bytes has no slot and every Index fails.
  return expectCompareTrue(
      "TraceEvent Index must name a 64-bit element of its Data",
      uint64_t(getIndex()), slots, this, LtU64());
}

bool QuantizationProfileNode::verify() const {
  NodeValue info = getComputationInfo();
  bool valid = checkType(getInput(), ElemKind::FloatTy, this);
  valid &= expectCompareTrue("Computation info should be 1 dimensional",
                             rank(info), uint64_t(1), this);
  // The shape must be {2}: one place for the minimum and one for the maximum.
  valid &= expectCompareTrue(
      "Computation info should contain Min and Max value only",
      dimAt(info, 0), dim_t(2), this);
  return valid;
}

// Lookup tables, quantization and conversion.

bool IntLookupTableNode::verify() const {
  NodeValue input = getInput();
  NodeValue mapping = getMapping();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("Input should be quantized type",
                                 isQuantized(input), true, this);
  valid &= expectCompareTrue("Result should be quantized type",
                             isQuantized(result), true, this);
  valid &= expectCompareTrue("Mapping should be 1 dimensional", rank(mapping),
                             uint64_t(1), this);
  // The table has one entry per value of the input's kind; a kind wider
  // than 16 bits would need more entries than a dimension holds.
  uint64_t bits = 8 * uint64_t(input.getType()->getElementSize());
  // The outcome is kept because it guards the shift below: shifting a 64-bit number by 64 or more
  // is undefined.
  bool narrow = expectCompareTrue("Input should be at most 16 bits wide",
                                  bits, uint64_t(16), this, LeU64());
  valid &= narrow;
  if (narrow) {
    // An 8-bit input needs 256 entries and a 16-bit one 65536, so that every value the input can
    // store has an entry.
    valid &= expectCompareTrue(
        "Mapping should cover the whole input quantized range",
        uint64_t(dimAt(mapping, 0)), uint64_t(1) << bits, this);
  }
  // The entries have the result's element kind, so a looked-up entry needs no conversion between
  // kinds.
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
                             isFloatElemKind(getInput().getElementType()),
                             true, this);
  // The shape stays the same; the Result's scale and offset are its own choice and are not
  // restricted here.
  valid &= checkSameShape(getResult(), getInput(), this);
  return valid;
}

bool DequantizeNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("Dest must be an FP type",
                                 isFloatElemKind(result.getElementType()),
                                 true, this);
  valid &= expectCompareTrue("Src must be quantized", isQuantized(input), true,
                             this);
  // Without fused rows the values are the elements themselves and the shapes agree. A fused input
  // stores its scale and offset in extra columns, so there the shape must differ and has its own
  // checks below.
  if (!isFusedQuantizedElemKind(input.getElementType())) {
    valid &= checkSameShape(result, input, this);
    return valid;
  }
  const ElemKind kind = input.getElementType();
  bool fusedValid = expectCompareTrue("Fused tensors should be 2D",
                                      rank(input), uint64_t(2), this);
  // Strictly more columns than the scale and offset take, so that every row has at least one byte
  // of values. ConvertTo is less strict and accepts rows of scale and offset alone.
  fusedValid &= expectCompareTrue("Expected space for per-row scale/offset",
                                  dimAt(input, 1), fusedExtraBytes(kind), this,
                                  CompareOperatorGreaterThan<dim_t>());
  valid &= fusedValid;
  // With more columns than the extra bytes, fusedDataWidth is positive, so its conversion to an
  // unsigned dimension in this block cannot wrap. For UInt8FusedQTy, {10, 24} gives {10, 16}; for
  // UInt4FusedQTy it gives {10, 32}.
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
  // Rescaling changes scale and offset but keeps the element kind. Since the Result must be
  // quantized and share this kind with Input, the input is held to a quantized kind as well.
  valid &= checkType(getResult(), getInput().getElementType(), this);
  valid &= checkSameShape(getResult(), getInput(), this);
  return valid;
}

// Top-k, LSTM unit and conversion.

bool TopKNode::verify() const {
  NodeValue input = getInput();
  NodeValue values = getValues();
  // Ties Indices to the shape of Values, so the shape check at the end of the rule covers both
  // outputs.
  bool valid = checkSameShape(values, getIndices(), this);
  valid &= checkNotQuantizedOrSameParams(input.getType(), values.getType(),
                                         this);
  // The K largest of every innermost row, written in place of that row.
  bool hasRows = expectCompareTrue("Input must have at least one dimension",
                                   rank(input), uint64_t(1), this, GeU64());
  valid &= hasRows;
  // Guards the calls of back(), which need at least one dimension.
  if (hasRows) {
    valid &= expectCompareTrue("K must not exceed the last input dimension",
                               getK(), input.dims().back(), this,
                               CompareOperatorLessEqual<unsigned>());
    std::vector<dim_t> expected(input.dims().begin(), input.dims().end());
    // Input {3, 10} with a K of 5 gives {3, 5} for Values and, through the first check, for
    // Indices.
    expected.back() = getK();
    valid &= expectCompareTrue("Values must have the input dims with K as the "
                               "last",
                               values.dims(), Dims(expected), this);
  }
  return valid;
}

bool LSTMUnitNode::verify() const {
  NodeValue input = getInput();
  NodeValue c = getC();
  bool valid =
      expectCompareTrue("Input must be 2D", rank(input), uint64_t(2), this);
  valid &= expectCompareTrue("Cell State must be 2D", rank(c), uint64_t(2),
                             this);
  // A cell state of {8, 32} needs an Input of {8, 128}. The product is 64-bit: in 32 bits, 4 *
  // 2^30 would wrap to 0 and match an empty dimension.
  valid &= expectCompareTrue("Input dims[1] must be 4 * C dims[1]",
                             uint64_t(dimAt(input, 1)),
                             4 * uint64_t(dimAt(c, 1)), this);
  valid &= expectCompareTrue(
      "Input dims[0] must be must be the same to C dims[0]", dimAt(input, 0),
      dimAt(c, 0), this);
  return valid;
}

bool ConvertToNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool srcFused = input.getType()->isFusedQuantizedType();
  bool dstFused = result.getType()->isFusedQuantizedType();
  // Both sides must be fused or neither. A mixed pair is recorded here and goes on to the checks
  // for plain values, whose outcome is joined with this one at the end.
  bool valid = expectCompareTrue("Conversion of src and dst with mismatched "
                                 "fused property is not yet implemented",
                                 srcFused == dstFused, true, this);
  // Here both sides are fused, so the check above has passed and the shape checks alone decide.
  if (srcFused && dstFused) {
    // Row by row; every row keeps its scale and offset at its end.
    bool shapes = true;
    for (NodeValue v : {input, result}) {
      shapes &= expectCompareTrue("Fused data must be 2 dimensional", rank(v),
                                  uint64_t(2), this);
      shapes &= expectCompareTrue(
          "Fused rows must hold their scale and offset", dimAt(v, 1),
          fusedExtraBytes(v.getElementType()), this,
          CompareOperatorGreaterEqual<dim_t>());
    }
    shapes &= expectCompareTrue("Fused conversion must keep the rows",
                                dimAt(input, 0), dimAt(result, 0), this);
    // The numbers of values are compared and not the columns, since the kinds may store scale and
    // offset in different sizes. A UInt8FusedQTy row of 24 columns and a UInt8FusedFP16QTy row of
    // 20 both hold 16 values.
    shapes &= expectCompareTrue("Shapes of data for fused kinds do not match",
                                fusedDataWidth(input), fusedDataWidth(result),
                                this);
    return shapes;
  }
  bool converts = checkSameShape(input, result, this);
  // Neither side may be quantized; conversions that involve a scale and offset belong to the kinds
  // named in the message.
  converts &= expectCompareTrue(
      "Quantized conversion should use Dequantize, Quantize and Rescale",
      isQuantized(input) || isQuantized(result), false, this);
  return valid && converts;
}

// Audio.

bool AudioSpectrogramNode::verify() const {
  uint64_t samples = countOf(getInput());
  int64_t windowSize = getWindowSize();
  int64_t windowStride = getWindowStride();
  NodeValue spectrogram = getSpectrogram();
  bool valid = expectCompareTrue("Window stride must be greater than zero",
                                 getWindowStride(), 0u, this,
                                 CompareOperatorGreaterThan<unsigned>());
  // Rounded down, so that an input shorter than one window has no window.
  int64_t windows = 0;
  // A stride of 0 has been reported above and must not reach the division; the number of windows
  // then stays 0, which also fails the next check.
  if (windowStride > 0) {
    // 16000 samples with a window of 640 and a stride of 320 give 15360 / 320 + 1 = 49 windows.
    // C++ division truncates toward zero, so for a span of -1 it would give 0 and count one
    // window; the second branch rounds down to -1 and gives 0 windows.
    int64_t span = int64_t(samples) - windowSize;
    windows = (span >= 0 ? span / windowStride
                         : -((-span + windowStride - 1) / windowStride)) +
              1;
  }
  valid &= expectCompareTrue("Input audio is too short for given window size",
                             windows, int64_t(0), this,
                             CompareOperatorGreaterThan<int64_t>());
  valid &= expectCompareTrue("Output spectrogram must be a 2D tensor",
                             rank(spectrogram), uint64_t(2), this);
  valid &= expectCompareTrue("Output spectrogram size is invalid",
                             dimAt(spectrogram, 0), dim_t(windows), this);
  // The smallest power of two that is not below the window size: 640 gives 1024, and the
  // spectrogram then needs 1024 / 2 + 1 = 513 columns. The length is 64-bit because for a window
  // above 2^31 a 32-bit one would be shifted to 0 and the loop would not end.
  uint64_t fftLength = 1;
  while (fftLength < uint64_t(windowSize)) {
    fftLength <<= 1;
  }
  valid &= expectCompareTrue("Output spectrogram size is invalid",
                             dimAt(spectrogram, 1), dim_t(fftLength / 2 + 1),
                             this);
  // The kernel reads its tables by the window size and the FFT length.
  valid &= expectCompareTrue("Window must hold one weight per window sample",
                             countOf(getWindow()), uint64_t(windowSize), this);
  valid &= expectCompareTrue("TwiddleFactors must hold FFT length values",
                             countOf(getTwiddleFactors()), fftLength, this);
  valid &= expectCompareTrue(
      "BitReverseIndices must hold half the FFT length of indices",
      countOf(getBitReverseIndices()), fftLength / 2, this);
  // An FFT length of 1024 needs 2 * 256 = 512 values. For lengths 1 and 2 the quarter rounds down
  // to 0, and the maximum raises it to 1, so two values are still required.
  valid &= expectCompareTrue(
      "ComplexToRealWeights must hold two values per quarter of the FFT "
      "length",
      countOf(getComplexToRealWeights()),
      2 * std::max<uint64_t>(fftLength / 4, 1), this);
  return valid;
}

bool MFCCNode::verify() const {
  NodeValue spectrogram = getSpectrogram();
  NodeValue coefficients = getCoefficients();
  bool valid = expectCompareTrue("Input spectrogram must be a 2D tensor",
                                 rank(spectrogram), uint64_t(2), this);
  // Tests for a power of two. A spectrogram with 513 columns gives 2 * 513 - 2 = 1024, which frexp
  // splits into 0.5 and an exponent of 11; the fraction is exactly 0.5 for powers of two. 500
  // columns give 998 and a fraction of about 0.97. The exponent is not used, but frexp has to
  // store it.
  int exponent = 0;
  float fraction =
      std::frexp(float(dim_t(2 * dimAt(spectrogram, 1) - 2)), &exponent);
  valid &= expectCompareTrue(
      "Input spectrogram size is invalid. Should be of the form 2^N/2+1.",
      std::abs(fraction), 0.5f, this);
  valid &= expectCompareTrue("Output coefficients must be a 2D tensor",
                             rank(coefficients), uint64_t(2), this);
  valid &= expectCompareTrue("Output coefficients size is invalid",
                             dimAt(coefficients, 1), getNumCoefficients(),
                             this);
  valid &= expectCompareTrue(
      "Number of windows should be same for both input and output",
      dimAt(spectrogram, 0), dimAt(coefficients, 0), this);
  valid &= expectCompareTrue("Lower frequency should be greater than 0",
                             getLowerFrequency(), 0.0f, this,
                             CompareOperatorGreaterThan<float>());
  valid &= expectCompareTrue("Upper frequency should be greater than 0",
                             getUpperFrequency(), 0.0f, this,
                             CompareOperatorGreaterThan<float>());
  valid &= expectCompareTrue(
      "Upper frequency must be greater than lower frequency",
      getUpperFrequency(), getLowerFrequency(), this,
      CompareOperatorGreaterThan<float>());
  // The comparison is strict: at a sample rate of 16000, an upper frequency of 7999 passes and
  // 8000 does not.
  valid &= expectCompareTrue(
      "Upper frequency must be lower than half the sample rate",
      getSampleRate(), 2 * getUpperFrequency(), this,
      CompareOperatorGreaterThan<float>());
  valid &= expectCompareTrue(
      "Number of coefficients should be smaller or equal than the filter bank",
      getFilterBankCount(), getNumCoefficients(), this,
      CompareOperatorGreaterEqual<unsigned>());
  // The kernel reads a bin range per filter and a DCT row per coefficient.
  valid &= expectCompareTrue(
      "MelRanges must hold a first and a last bin per filter",
      countOf(getMelRanges()), 2 * uint64_t(getFilterBankCount()), this);
  // With 13 coefficients and a filter bank of 40, DctMat must be {13, 40} and MelRanges must hold
  // 80 entries. MelRanges is compared by its number of elements and may have any shape; DctMat
  // must have exactly this one.
  const dim_t dct[] = {getNumCoefficients(), getFilterBankCount()};
  valid &= expectCompareTrue(
      "DctMat must hold one row of filter weights per coefficient",
      getDctMat().dims(), Dims(dct), this);
  return valid;
}

// Detection.

bool NonMaxSuppressionNode::verify() const {
  NodeValue boxes = getBoxes();
  NodeValue scores = getScores();
  uint64_t rB = rank(boxes);
  uint64_t rS = rank(scores);
  bool tf = getIsTFVersion4();
  // The dimensions compared below must exist.
  bool ranks = expectCompareTrue("Boxes must have enough dimensions", rB,
                                 uint64_t(tf ? 2 : 3), this, GeU64());
  ranks &= expectCompareTrue("Scores must have enough dimensions", rS,
                             uint64_t(tf ? 1 : 3), this, GeU64());
  bool valid = ranks;
  // Dimensions are counted from the end, so the subtractions rely on the rank checks. Boxes {1,
  // 100, 4} match Scores {1, 3, 100}: the batch of 1 is third from the end in both, and the 100
  // boxes are second from the end in one and last in the other.
  if (ranks) {
    if (!tf) {
      valid &= expectCompareTrue("Batch dimension doesn't match.",
                                 boxes.dims()[rB - 3], scores.dims()[rS - 3],
                                 this);
    }
    valid &= expectCompareTrue(
        "Number of boxes doesn't match number of confidence scores.",
        boxes.dims()[rB - 2], scores.dims()[rS - 1], this);
  }
  valid &= checkType(boxes, scores.getElementType(), this);
  return valid;
}

bool TFLiteDetectionPostProcessNode::verify() const {
  NodeValue boxes = getBoxes();
  NodeValue scores = getScores();
  NodeValue anchors = getAnchors();
  bool valid = expectCompareTrue("Input boxes must be a 3D tensor!",
                                 rank(boxes), uint64_t(3), this);
  valid &= expectCompareTrue("Input scores must be a 3D tensor!", rank(scores),
                             uint64_t(3), this);
  valid &= expectCompareTrue("Input anchors must be a 2D tensor!",
                             rank(anchors), uint64_t(2), this);
  valid &= expectCompareTrue("Input boxes size invalid!", dimAt(boxes, 2),
                             dim_t(4), this);
  valid &= expectCompareTrue("Input scores size invalid!", dimAt(scores, 0),
                             dimAt(boxes, 0), this);
  valid &= expectCompareTrue("Input scores size invalid!", dimAt(scores, 1),
                             dimAt(boxes, 1), this);
  // One anchor per box, shared by the whole batch: Anchors has no batch dimension.
  valid &= expectCompareTrue("Input anchors size invalid!", dimAt(anchors, 0),
                             dimAt(boxes, 1), this);
  valid &= expectCompareTrue("Input anchors size invalid!", dimAt(anchors, 1),
                             dim_t(4), this);
  // Both thresholds must lie above 0 and not above 1, so 1.0 is accepted and 0.0 is not. Each
  // bound is a check of its own.
  CompareOperatorGreaterThan<float> gt;
  CompareOperatorLessEqual<float> le;
  valid &= expectCompareTrue("Invalid IOU threshold!", getIouThreshold(), 0.0f,
                             this, gt);
  valid &= expectCompareTrue("Invalid IOU threshold!", getIouThreshold(), 1.0f,
                             this, le);
  valid &= expectCompareTrue("Invalid score threshold!", getScoreThreshold(),
                             0.0f, this, gt);
  valid &= expectCompareTrue("Invalid score threshold!", getScoreThreshold(),
                             1.0f, this, le);
  // NumClasses may be smaller than the last dimension of Scores, but not larger.
  valid &= expectCompareTrue("Invalid number of classes!", getNumClasses(),
                             dimAt(scores, 2), this,
                             CompareOperatorLessEqual<unsigned>());
  valid &= expectCompareTrue("Invalid max detections!", getMaxDetections(), 0u,
                             this, CompareOperatorGreaterThan<unsigned>());
  // The kernel writes up to this many detections.
  dim_t detections = getMaxDetections();
  // Without the regular form, the outputs are sized for no more detections than there are anchors:
  // a MaxDetections of 10 with 4 anchors gives 4. The regular form keeps the full 10.
  if (!getRegularNMS()) {
    detections = std::min(detections, dimAt(anchors, 0));
  }
  // The output shapes are compared as a whole and must fit exactly, so outputs larger than needed
  // are rejected as well. NumDetections is a vector with one element, not a scalar.
  const dim_t boxesDims[] = {detections, 4};
  const dim_t perDetection[] = {detections};
  const dim_t one[] = {1};
  valid &= expectCompareTrue("DetectionBoxes must hold one box per detection",
                             getDetectionBoxes().dims(), Dims(boxesDims), this);
  valid &= expectCompareTrue(
      "DetectionClasses must hold one class per detection",
      getDetectionClasses().dims(), Dims(perDetection), this);
  valid &= expectCompareTrue(
      "DetectionScores must hold one score per detection",
      getDetectionScores().dims(), Dims(perDetection), this);
  valid &= expectCompareTrue("NumDetections must hold one count",
                             getNumDetections().dims(), Dims(one), this);
  return valid;
}

bool ROIAlignNode::verify() const {
  NodeValue featureMap = getFeatureMap();
  NodeValue boxes = getBoxes();
  NodeValue batchIndices = getBatchIndices();
  NodeValue result = getResult();
  // FeatureMap and Boxes are both compared with Result, so restricting FeatureMap to the two float
  // kinds below restricts all three.
  bool valid = checkTypeIgnoreShape(featureMap, result, this);
  valid &= checkTypeIgnoreShape(boxes, result, this);
  valid &= checkType(featureMap, {ElemKind::FloatTy, ElemKind::Float16Ty},
                     this);
  valid &= expectCompareTrue("FeatureMap must be a 4D tensor",
                             rank(featureMap), uint64_t(4), this);
  valid &= expectCompareTrue("Boxes must be a 2D tensor", rank(boxes),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Output must be a 4D tensor", rank(result),
                             uint64_t(4), this);
  dim_t boxDim = getRotated() ? 5 : 4;
  dim_t boxCols = dimAt(boxes, 1);
  // BatchIndices matters only when there is more than one feature map and the boxes do not carry a
  // batch index of their own in an extra first column. In the other cases its kind and shape are
  // left unchecked.
  if (dimAt(featureMap, 0) >= 2 && boxCols != boxDim + 1) {
    valid &= checkType(batchIndices, indexKinds, this);
    valid &= expectCompareTrue("BatchIndices must be a 1D tensor",
                               rank(batchIndices), uint64_t(1), this);
    valid &= expectCompareTrue("BatchIndices must have same length as Boxes",
                               dimAt(batchIndices, 0), dimAt(boxes, 0), this);
  }
  // The kernel reads a box of boxDim coordinates, after a batch index when
  // there is one, and writes one grid per box.
  valid &= expectCompareTrue(
      "Boxes must hold the coordinates of a box, after an optional batch "
      "index",
      boxCols == boxDim || boxCols == boxDim + 1, true, this);
  // Six boxes with a 7 x 7 output over a FeatureMap of {2, 32, 32, 64} give {6, 7, 7, 64}. The
  // channels are the last dimension, and the batch size does not appear in the Result, as each box
  // yields one grid.
  const dim_t expected[] = {dimAt(boxes, 0), getOutputHeight(),
                            getOutputWidth(), dimAt(featureMap, 3)};
  valid &= expectCompareTrue("Result must have one OutputHeight x OutputWidth "
                             "grid of FeatureMap channels per box",
                             result.dims(), Dims(expected), this);
  return valid;
}

bool BBoxTransformNode::verify() const {
  NodeValue rois = getRois();
  NodeValue deltas = getDeltas();
  NodeValue imInfo = getImInfo();
  NodeValue boxOut = getBoxOut();
  bool valid = checkTypeIgnoreShape(rois, boxOut, this);
  // The transformed boxes have the full type of Deltas, shape included, while Rois and ImInfo
  // share just the type apart from shape.
  valid &= checkSameType(deltas, boxOut, this);
  valid &= checkTypeIgnoreShape(imInfo, boxOut, this);
  valid &= checkType(rois, {ElemKind::FloatTy, ElemKind::Float16Ty}, this);
  valid &= expectCompareTrue("Rois must be a 2D tensor", rank(rois),
                             uint64_t(2), this);
  dim_t boxDim = getRotated() ? 5 : 4;
  dim_t roiCols = dimAt(rois, 1);
  // The optional extra column is the batch index, so unrotated boxes have 4 or 5 columns and
  // rotated ones 5 or 6. Which of the two it is depends on Rotated and cannot be told from the
  // columns alone.
  valid &= expectCompareTrue("Rois must have with equals boxDim or larger in 1",
                             roiCols == boxDim + 1 || roiCols == boxDim, true,
                             this);
  valid &= expectCompareTrue("Deltas must be a 2D tensor", rank(deltas),
                             uint64_t(2), this);
  valid &= expectCompareTrue("ImInfo must be a 2D tensor", rank(imInfo),
                             uint64_t(2), this);
  valid &= expectCompareTrue("ImInfo must be a {batch_size, 3} tensor",
                             dimAt(imInfo, 1), dim_t(3), this);
  valid &= expectCompareTrue("Rois and Deltas must have same 0 dimension",
                             dimAt(rois, 0), dimAt(deltas, 0), this);
  // A half-precision number has 11 significant bits, so 2048 is the last value up to which every
  // integer is exact; 2049 has no representation. The limit applies to Float32 boxes too.
  valid &= expectCompareTrue(
      "Number of rois must be <= 2048 to be represented in FP16.",
      dimAt(rois, 0), dim_t(2048), this, CompareOperatorLessEqual<dim_t>());
  // The columns of Deltas are whole groups of box coordinates: 8 columns make two groups of 4 but
  // leave a remainder with rotated boxes of 5.
  valid &= expectCompareTrue("Deltas must be divisible by box dimensions",
                             dim_t(dimAt(deltas, 1) % boxDim), dim_t(0), this);
  valid &= expectCompareTrue("Weights must be a 1D vector of length 4",
                             uint64_t(getWeights().size()), uint64_t(4), this);
  // Without a batch index in Rois nothing tells which image a box belongs to, so there can be just
  // one.
  if (roiCols == boxDim) {
    valid &= expectCompareTrue(
        "The batch size should be 1 if there's no batch index in rois",
        dimAt(imInfo, 0), dim_t(1), this);
  }
  // The bounds matter only for rotated boxes with bounding turned on. From -90 to 90 the
  // difference is 180 and passes; 90 degrees or a reversed pair fails. The builtin returns true
  // when the subtraction overflows, and that is treated as a failure before d is looked at.
  if (getAngleBoundOn() && getRotated()) {
    int64_t d = 0;
    bool fits = !__builtin_sub_overflow(getAngleBoundHi(), getAngleBoundLo(),
                                        &d);
    valid &= expectCompareTrue(
        "The difference between angleBoundHi and angleBoundLo should be "
        "greater than 0 and divisible by 180",
        fits && d > 0 && d % 180 == 0, true, this);
  }
  // The kernel writes one split per image.
  const dim_t splits[] = {dimAt(imInfo, 0)};
  valid &= expectCompareTrue("RoiBatchSplits must have one entry per image",
                             getRoiBatchSplits().dims(), Dims(splits), this);
  return valid;
}

bool CollectRpnProposalsNode::verify() const {
  NodeValueArrayRef rois = getRoisIn();
  NodeValueArrayRef probs = getRoisProbsIn();
  NodeValue result = getResult();
  int64_t maxLevel = getRpnMaxLevel();
  int64_t minLevel = getRpnMinLevel();
  unsigned topN = getRpnPostNmsTopN();
  bool valid = expectCompareTrue("rpnPostNmsTopN should be greater than zero",
                                 topN != 0, true, this);
  valid &= expectCompareTrue(
      "RPN min level should be less than or equal to RPN max level",
      minLevel <= maxLevel, true, this);
  // Levels 2 to 6 make 5 inputs in each list. The subtraction is unsigned because it would be
  // undefined for signed values that overflow. With the bounds reversed the count may wrap, which
  // has been reported above and cannot carry the loop below past the lists.
  unsigned levels = unsigned(uint64_t(maxLevel) - uint64_t(minLevel) + 1);
  valid &= expectCompareTrue("Invalid number of inputs", rois.size() == levels,
                             true, this);
  valid &= expectCompareTrue("Invalid number of inputs", probs.size() == levels,
                             true, this);
  // Levels missing from either list have been reported above.
  for (size_t i = 0; i < levels && i < rois.size() && i < probs.size(); ++i) {
    // Boxes and probabilities of every level have the result's element kind, and the boxes also
    // its number of columns, so levels with different box sizes cannot be mixed.
    valid &= checkType(result, rois[i].getElementType(), this);
    valid &= checkType(result, probs[i].getElementType(), this);
    valid &= expectCompareTrue("Rois and result must have same second "
                               "dimension",
                               dimAt(rois[i], 1), dimAt(result, 1), this);
    valid &= expectCompareTrue("Rois and respective probability scores must "
                               "have same first dimension",
                               dimAt(rois[i], 0), dimAt(probs[i], 0), this);
  }
  // The first dimension must equal the limit exactly; a result with fewer rows is rejected as
  // well.
  valid &= expectCompareTrue("Result is capped to rpnPostNmsTopN",
                             dimAt(result, 0) == topN, true, this);
  return valid;
}

} // namespace tarq

// The verification rules of sparse-lengths sums, embeddings and embedding bags,
// lengths and ranges, sparse-to-dense conversions, pairwise dot products and
// label splits.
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

/// \p dest has the rank of \p data, \p rows rows (reported with
/// \p rowsMsg) and rows of the shape of \p data's rows. The row checks are
/// made only when the ranks agree.
template <typename ParentTy>
bool checkRows(NodeValue dest, NodeValue data, int64_t rows,
               const char *rowsMsg, const ParentTy *parent) {
  // Ends here on a rank mismatch because the comparisons below would then pair dimensions that do
  // not correspond, and one cause would be reported several times.
  if (!expectCompareTrue("Result must have the rank of Data", rankOf(dest),
                         rankOf(data), parent)) {
    return false;
  }
  // Row counts are compared as signed 64-bit values because a caller may pass -1, the count
  // derived from an empty offsets vector with an end offset; no dimension equals that. If both
  // ranks are 0, dimOf reads 0 here and a count of 0 matches, so refusing such a Data is left to
  // checkHasRows, which the callers run as well.
  bool valid =
      expectCompareTrue(rowsMsg, int64_t(dimOf(dest, 0)), rows, parent);
  // The remaining dimensions must agree in number and in size: Data of {10, 4, 2} with 3 rows
  // asked for needs a result of {3, 4, 2}. dimsFrom returns temporary vectors that live until this
  // call has finished, so the Dims views over them must not be kept for later use.
  valid &= expectCompareTrue("Result rows must have the shape of Data rows",
                             Dims(dimsFrom(dest, 1)), Dims(dimsFrom(data, 1)),
                             parent);
  return valid;
}

/// A table of rows: at least one dimension.
template <typename ParentTy>
bool checkHasRows(NodeValue data, const ParentTy *parent) {
  // checkRows lets a Data without dimensions through when the result has none either, so a rule
  // that treats Data as a table needs this check beside it. ParentTy follows the pointer passed
  // in, which is how the caller picks the short or the long form of the report.
  return expectCompareTrue("Data must have at least one dimension",
                           rankOf(data), uint64_t(1), parent, GeU64());
}

// Shared by the sum and its gradient. Only element kinds and shapes are compared; the values
// stored in Indices and Lengths play no part, so a true answer does not tell whether an index
// names an existing row.
bool verifySparseLengthsSum(NodeValue dest, NodeValue data, NodeValue indices,
                            NodeValue lengths) {
  // Reports are attached to the node that dest belongs to. For the sum that is the node being
  // verified; the gradient passes the original output instead, so there these reports name the
  // node that produced that output.
  const Node *P = dest.getNode();
  // The results are combined with &= rather than &&, so that the later checks still run and report
  // after an earlier one has failed.
  bool valid = checkType(dest, data.getElementType(), P);
  valid &= checkType(indices, kIndexKinds, P);
  valid &= checkType(lengths, ElemKind::Int32ITy, P);
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(indices),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rankOf(lengths),
                             uint64_t(1), P);
  valid &= checkHasRows(data, P);
  // Lengths of {3} over Data of {10, 4} need a result of {3, 4}. Lengths without dimensions count
  // as 0 here and have already failed their rank check.
  valid &= checkRows(dest, data, dimOf(lengths, 0),
                     "Result must have one row per length", P);
  return valid;
}

// Same contract as the unweighted sum, plus one weight per index: Weights must have the element
// kind of Data, be 1D and match Indices in size. Indices of {6} need Weights of {6}, however many
// lengths group them.
bool verifySparseLengthsWeightedSum(NodeValue dest, NodeValue data,
                                    NodeValue weights, NodeValue indices,
                                    NodeValue lengths) {
  const Node *P = dest.getNode();
  bool valid = checkType(dest, data.getElementType(), P);
  valid &= checkType(weights, data.getElementType(), P);
  valid &= checkType(indices, kIndexKinds, P);
  valid &= checkType(lengths, ElemKind::Int32ITy, P);
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(indices),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rankOf(lengths),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Weights must be a 1D vector", rankOf(weights),
                             uint64_t(1), P);
  // Still readable when a rank check above has failed, since dimOf answers 0 for a missing
  // dimension. Two values without dimensions would match here as 0 and 0; the rank checks are what
  // refuse them.
  valid &= expectCompareTrue("Weights and Indices must have the same size",
                             dimOf(weights, 0), dimOf(indices, 0), P);
  valid &= checkHasRows(data, P);
  valid &= checkRows(dest, data, dimOf(lengths, 0),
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
  // The scale and offset of a row are part of the row itself in the fused kinds, so no separate
  // Scales or Offsets operands are checked, unlike in the rule of
  // RowwiseQuantizedSparseLengthsWeightedSumNode.
  bool valid = expectCompareTrue("Input data must be Fused Quantized type",
                                 isFusedQuantizedElemKind(dataKind), true, P);
  // Columns that each data row spends on its scale and offset: 8 for the two kinds named here, 4
  // for the others. A kind that is not fused also lands on 4, but valid is then already false and
  // the width comparison at the end is not reached.
  dim_t extraCols = (dataKind == ElemKind::UInt8FusedQTy ||
                     dataKind == ElemKind::UInt4FusedQTy)
                        ? 8
                        : 4;
  // The condition runs one way: the flag demands a Float16 result, while a Float16 result does not
  // demand the flag.
  if (useFP16Accumulation) {
    valid &= expectCompareTrue(
        "Only use FP16 accumulation with FP16 version of RWQ-SLWS.",
        dest.getElementType(), ElemKind::Float16Ty, P);
  }
  valid &= checkType(indices, kIndexKinds, P);
  // Offsets may be 32 or 64 bits wide, lengths only 32, so the accepted kinds depend on what the
  // caller passes as segments.
  if (offsetsForm) {
    valid &= checkType(segments, kIndexKinds, P);
  } else {
    valid &= checkType(segments, ElemKind::Int32ITy, P);
  }
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(indices),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rankOf(segments),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Data must be 2 dimensional.", rankOf(data),
                             uint64_t(2), P);
  // Equality is accepted, so a row may consist of the extra columns alone; the width comparison at
  // the end then asks for a result with 0 columns.
  valid &= expectCompareTrue("Data must have extra columns for scale/offset.",
                             dimOf(data, 1), extraCols, P,
                             CompareOperatorGreaterEqual<dim_t>());
  valid &= expectCompareTrue("Result must be 2 dimensional.", rankOf(dest),
                             uint64_t(2), P);
  // Weights are optional: FusedRowwiseQuantizedSparseLengthsSumNode passes a default-constructed
  // NodeValue, recognised here by its null node. Anything that reads the weights has to stay
  // inside this branch.
  if (weights.getNode()) {
    valid &= expectCompareTrue("Weights must be a 1D vector", rankOf(weights),
                               uint64_t(1), P);
    valid &= expectCompareTrue("Weights and Indices must have the same size",
                               dimOf(weights, 0), dimOf(indices, 0), P);
  }
  // The kernel writes one result row per segment.
  int64_t rows = int64_t(dimOf(segments, 0)) - (hasEndOffset ? 1 : 0);
  // Five offsets stand for 5 bags, or for 4 when the last one only marks the end. The subtraction
  // is signed, so an empty vector with an end offset gives -1, which no result matches, instead of
  // wrapping to a huge count.
  valid &= expectCompareTrue(offsetsForm ? "Result must have one row per bag"
                                         : "Result must have one row per length",
                             int64_t(dimOf(dest, 0)), rows, P);
  // The width relation below only means something for a fused kind and 2D shapes, so it is skipped
  // once anything has failed.
  if (!valid) {
    return false;
  }
  dim_t width = dimOf(dest, 1);
  // In the 4-bit kinds one data column holds two values, so the result is twice as wide as the
  // payload of a row. A result with 32 columns needs 16 + 8 = 24 data columns for UInt4FusedQTy
  // and 16 + 4 = 20 for UInt4FusedFP16QTy, against 32 + 8 = 40 for UInt8FusedQTy.
  if (dataKind == ElemKind::UInt4FusedFP16QTy ||
      dataKind == ElemKind::UInt4FusedQTy) {
    width /= 2;
  }
  return expectCompareTrue("Result output shape should have second dim "
                           "without extra columns from scale/offset in Data.",
                           width + extraCols, dimOf(data, 1), P);
}

/// The checks that both split embedding-bag kinds make.
template <typename NodeTy> bool verifySplitEmbeddingBags(const NodeTy *N) {
  // This check and the next report under the node that supplies the operand, not under N; the
  // later ones pass N itself.
  bool valid = checkType(N->getDevWeights(), ElemKind::UInt8ITy,
                         N->getDevWeights().getNode());
  // Placements run parallel to WeightsTys, whose own shape is tied to the number of tables further
  // down. Together the two checks give one placement per table.
  valid &= checkSameShape(N->getWeightsPlacements(), N->getWeightsTys(),
                          N->getWeightsPlacements().getNode());
  valid &= checkType(N->getWeightsOffsets(), kIndexKinds, N);
  // The kernel reads a storage type, a start and two dimension offsets
  // per table and writes bags x TotalDims values.
  NodeValue dimOffsets = N->getDimOffsets();
  valid &= expectCompareTrue("DimOffsets must be a 1D vector",
                             rankOf(dimOffsets), uint64_t(1), N);
  // Kept in a flag of its own because the table count becomes a divisor below. With fewer than two
  // entries it would be 0, or would wrap for an empty vector, so the function must return before
  // computing it.
  bool hasTables = expectCompareTrue(
      "DimOffsets must delimit at least one table", dimOf(dimOffsets, 0),
      dim_t(2), N, CompareOperatorGreaterEqual<dim_t>());
  valid &= hasTables;
  if (!hasTables) {
    return false;
  }
  // Each table lies between two neighbouring entries, so 4 entries delimit 3 tables.
  dim_t tables = dimOf(dimOffsets, 0) - 1;
  // A one-element shape, so that comparing whole dims checks both that the operand is 1D and that
  // it has one entry per table. The array is a named local because Dims only points at it.
  const dim_t perTable[] = {tables};
  valid &= expectCompareTrue("WeightsTys must have one entry per table",
                             N->getWeightsTys().dims(), Dims(perTable), N);
  valid &= expectCompareTrue("WeightsOffsets must have one entry per table",
                             N->getWeightsOffsets().dims(), Dims(perTable), N);
  NodeValue result = N->getResult();
  valid &= expectCompareTrue("Result must be 2 dimensional", rankOf(result),
                             uint64_t(2), N);
  dim_t offsets = dimOf(N->getOffsets(), 0);
  // All tables share one Offsets vector with a single closing entry: 13 offsets over 3 tables give
  // (13 - 1) / 3 = 4 bags per table and so 4 result rows. The test for zero keeps the unsigned
  // subtraction from wrapping when Offsets is empty.
  valid &= expectCompareTrue("Result must have one row per bag of a table",
                             dimOf(result, 0),
                             offsets ? (offsets - 1) / tables : 0, N);
  valid &= expectCompareTrue("Result must have TotalDims columns",
                             int64_t(dimOf(result, 1)), N->getTotalDims(), N);
  return valid;
}

} // namespace

// Has no Indices operand, so what remains is the relation between Data, Lengths and the result.
// Lengths of {2} over Data of {5, 8} need a result of {2, 8}; the 5 rows of Data are not compared
// with anything, because the lengths themselves are values and not shapes.
bool LengthsSumNode::verify() const {
  bool valid = expectCompareTrue("Lengths must be a 1D vector",
                                 rankOf(getLengths()), uint64_t(1), this);
  valid &= checkHasRows(getData(), this);
  valid &= checkRows(getResult(), getData(), dimOf(getLengths(), 0),
                     "Result must have one row per length", this);
  return valid;
}

bool SparseLengthsSumNode::verify() const {
  return verifySparseLengthsSum(getResult(), getData(), getIndices(),
                                getLengths());
}

// Replays the forward rule on the original output and inputs, then requires each gradient to have
// exactly the type of the value it belongs to. The forward checks report under the original
// output's node, the gradient checks under this one.
bool SparseLengthsSumGradNode::verify() const {
  bool valid = verifySparseLengthsSum(getOriginalOutputForResult(), getData(),
                                      getIndices(), getLengths());
  valid &= checkSameType(getGradOfOriginalOutputNamedResult(),
                         getOriginalOutputForResult(), this);
  valid &= checkSameType(getGradOfInputNamedData(), getData(), this);
  // Indices and Lengths get gradients too, and these keep the integer types of their inputs rather
  // than the element kind of Data.
  valid &= checkSameType(getGradOfInputNamedIndices(), getIndices(), this);
  valid &= checkSameType(getGradOfInputNamedLengths(), getLengths(), this);
  return valid;
}

bool SparseLengthsWeightedSumNode::verify() const {
  return verifySparseLengthsWeightedSum(getResult(), getData(), getWeights(),
                                        getIndices(), getLengths());
}

// Differs from the unweighted gradient by the weights alone: they enter the forward rule and have
// a gradient of their own type.
bool SparseLengthsWeightedSumGradNode::verify() const {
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
  valid &= checkType(getIndices(), kIndexKinds, P);
  valid &= expectCompareTrue("Weights must be a 2D tensor", rankOf(weights),
                             uint64_t(2), P);
  // Each index is replaced by a row of Weights, so Indices may have any rank: Indices of {2, 5}
  // with Weights of {100, 16} give {2, 5, 16}, and a scalar index gives {16}. If Weights has fewer
  // than two dimensions, dimOf supplies 0 and the rank check has already failed.
  std::vector<dim_t> expected(getIndices().dims().begin(),
                              getIndices().dims().end());
  expected.push_back(dimOf(weights, 1));
  valid &= expectCompareTrue(
      "Result must have the dims of Indices followed by a row of Weights",
      getResult().dims(), Dims(expected), P);
  return valid;
}

// The counterpart of the weighted sparse-lengths sum with offsets in place of lengths. Offsets may
// be 32 or 64 bits wide here, and a closing offset may be present that starts no bag.
bool EmbeddingBagNode::verify() const {
  const Node *P = this;
  NodeValue data = getData();
  bool valid = checkType(getResult(), data.getElementType(), P);
  valid &= checkType(getWeights(), data.getElementType(), P);
  valid &= checkType(getIndices(), kIndexKinds, P);
  valid &= checkType(getOffsets(), kIndexKinds, P);
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(getIndices()),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Offsets must be a 1D vector", rankOf(getOffsets()),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Weights must be a 1D vector", rankOf(getWeights()),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Weights and Indices must have the same size",
                             dimOf(getWeights(), 0), dimOf(getIndices(), 0),
                             P);
  valid &= checkHasRows(data, P);
  // HasEndOffset is subtracted as 0 or 1 in signed 64 bits. Offsets of {5} give 5 rows without an
  // end offset and 4 with one; an empty Offsets with an end offset gives -1, which checkRows
  // refuses.
  valid &= checkRows(getResult(), data,
                     int64_t(dimOf(getOffsets(), 0)) - getHasEndOffset(),
                     "Result must have one row per bag", P);
  return valid;
}

bool EmbeddingBagByteRowwiseOffsetsNode::verify() const {
  return verifyFusedRowwiseQuantizedSparseLengthsSum(
      getResult(), getData(), getIndices(), getOffsets(), getWeights(),
      getUseFP16Accumulation(), /* offsetsForm */ true, getHasEndOffset());
}

// Here the scales and offsets of the rows are separate vectors, so Data has no extra columns and
// its rows have the shape of the result's rows. Offsets are the quantization offsets of the rows,
// not the starts of bags; the grouping comes from Lengths.
bool RowwiseQuantizedSparseLengthsWeightedSumNode::verify() const {
  NodeValue data = getData();
  bool valid = checkType(data, ElemKind::UInt8QTy, this);
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(getIndices()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rankOf(getLengths()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Weights must be a 1D vector", rankOf(getWeights()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Scales must be a 1D vector", rankOf(getScales()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Offsets must be a 1D vector", rankOf(getOffsets()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Weights and Indices must have the same size",
                             dimOf(getWeights(), 0), dimOf(getIndices(), 0),
                             this);
  // Scales and Offsets are matched to the rows of Data, whereas Weights above are matched to
  // Indices. Data of {10, 4} read through 6 indices needs 10 scales, 10 offsets and 6 weights.
  valid &= expectCompareTrue(
      "Scales and Data must have the same first dimension size",
      dimOf(data, 0), dimOf(getScales(), 0), this);
  valid &= expectCompareTrue(
      "Offsets and Data must have the same first dimension size",
      dimOf(data, 0), dimOf(getOffsets(), 0), this);
  if (getUseFP16Accumulation()) {
    valid &= expectCompareTrue(
        "Only use FP16 accumulation with FP16 version of Fused-RWQ-SLWS.",
        getResult().getElementType(), ElemKind::Float16Ty, this);
  }
  valid &= checkHasRows(data, this);
  valid &= checkRows(getResult(), data, dimOf(getLengths(), 0),
                     "Result must have one row per length", this);
  return valid;
}

bool FusedRowwiseQuantizedSparseLengthsWeightedSumNode::verify() const {
  return verifyFusedRowwiseQuantizedSparseLengthsSum(
      getResult(), getData(), getIndices(), getLengths(), getWeights(),
      getUseFP16Accumulation(), /* offsetsForm */ false);
}

bool FusedRowwiseQuantizedSparseLengthsSumNode::verify() const {
  return verifyFusedRowwiseQuantizedSparseLengthsSum(
      getResult(), getData(), getIndices(), getLengths(), NodeValue(),
      getUseFP16Accumulation(), /* offsetsForm */ false);
}

bool LengthsToRangesNode::verify() const {
  NodeValue lengths = getLengths();
  NodeValue result = getResult();
  // Ties the result to the kind of Lengths, and the next check fixes that kind, so both end up as
  // Int32.
  bool valid = checkType(result, lengths.getElementType(), this);
  valid &= checkType(lengths, ElemKind::Int32ITy, this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rankOf(lengths),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Ranges must be a 2D vector", rankOf(result),
                             uint64_t(2), this);
  // Each length becomes one row of two values, so Lengths of {4} need a result of {4, 2}.
  valid &= expectCompareTrue(
      "Lengths and Ranges must have the same outer dimensions",
      dimOf(result, 0), dimOf(lengths, 0), this);
  valid &= expectCompareTrue("Inner dimension of Ranges must be 2",
                             dimOf(result, 1), dim_t(2), this);
  return valid;
}

bool LengthsRangeFillNode::verify() const {
  NodeValue lengths = getLengths();
  bool valid = checkType(lengths, ElemKind::Int32ITy, this);
  valid &= checkType(getResult(), lengths.getElementType(), this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rankOf(lengths),
                             uint64_t(1), this);
  // Only the rank of the result is checked. Its size is not compared with any dimension of
  // Lengths.
  valid &= expectCompareTrue("Result must be a 1D vector", rankOf(getResult()),
                             uint64_t(1), this);
  return valid;
}

bool BatchSparseToDenseNode::verify() const {
  NodeValue result = getResult();
  bool valid = checkType(result, getValues().getElementType(), this);
  valid &= checkType(getIndices(), kIndexKinds, this);
  valid &= checkType(getLengths(), kIndexKinds, this);
  valid &= expectCompareTrue("Lengths must be a 1D vector", rankOf(getLengths()),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(getIndices()),
                             uint64_t(1), this);
  // Compares whole shapes, so together with the rank check on Indices it also makes Values 1D.
  valid &= expectCompareTrue("Indices and Values must have the same shape",
                             getIndices().dims(), getValues().dims(), this);
  // Lengths gives the rows of the result and DenseLastDim the columns: Lengths of {3} with a
  // DenseLastDim of 8 need 3 rows of 8.
  valid &= expectCompareTrue(
      "The size of Lengths and batches in the result should be the same",
      dimOf(getLengths(), 0), dimOf(result, 0), this);
  valid &= expectCompareTrue(
      "The second dimension of the result should be equal to dense_last_dim",
      getDenseLastDim(), dimOf(result, 1), this);
  return valid;
}

bool FillExamplesWithIndicatorNode::verify() const {
  NodeValue data = getData();
  NodeValue indicator = getIndicator();
  bool valid = checkType(getResult(), data.getElementType(), this);
  valid &= checkType(
      indicator, {ElemKind::Int64ITy, ElemKind::Int32ITy, ElemKind::BoolTy},
      this);
  valid &= expectCompareTrue("Indicator must be a 1D vector", rankOf(indicator),
                             uint64_t(1), this);
  valid &= checkHasRows(data, this);
  // The result has as many rows as there are indicators, while Data lends only the shape of its
  // rows; its own row count is not compared. Data of {2, 4} with 5 indicators needs a result of
  // {5, 4}.
  valid &= checkRows(getResult(), data, dimOf(indicator, 0),
                     "Result must have one row per indicator", this);
  return valid;
}

bool SparseToDenseMaskNode::verify() const {
  NodeValue result = getResult();
  NodeValue values = getValues();
  NodeValue defaultValue = getDefaultValue();
  NodeValue lengths = getLengths();
  bool valid = checkType(result, values.getElementType(), this);
  valid &= checkType(result, defaultValue.getElementType(), this);
  valid &= checkType(getIndices(), ElemKind::Int64ITy, this);
  valid &= checkType(lengths, ElemKind::Int32ITy, this);
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(getIndices()),
                             uint64_t(1), this);
  const uint64_t scalarOrVector[] = {0, 1};
  // Both ranks are legal and lead to different result shapes, which the code that builds the
  // expected dims below has to follow.
  valid &= expectCompareTrue<uint64_t>(
      "Lengths must be a scalar or 1D vector", rankOf(lengths), scalarOrVector,
      shortOf(this));
  valid &= expectCompareTrue(
      "Indices and Values must have the same first dimension",
      dimOf(getIndices(), 0), dimOf(values, 0), this);
  // What follows the first dimension of Values is one entry, and DefaultValue has to be able to
  // stand in for such an entry. Values of {7, 2} need a DefaultValue of {2}, and Values of {7} a
  // scalar one.
  valid &= expectCompareTrue(
      "Values[i] must have the same dimensions as DefaultValue",
      Dims(dimsFrom(values, 1)), defaultValue.dims(), this);
  // One block of Mask slots per length (a single one for scalar lengths).
  std::vector<dim_t> expected;
  // Tests for at least one dimension rather than exactly one, so the read stays in range even
  // after the rank check has failed. Lengths of {4}, a mask of 3 and a DefaultValue of {2} give
  // {4, 3, 2}; scalar lengths give {3, 2}.
  if (rankOf(lengths) >= 1) {
    expected.push_back(lengths.dims()[0]);
  }
  expected.push_back(dim_t(getMask().size()));
  expected.insert(expected.end(), defaultValue.dims().begin(),
                  defaultValue.dims().end());
  valid &= expectCompareTrue("Result must have the dims of the lengths, the "
                             "mask and the default value",
                             result.dims(), Dims(expected), this);
  return valid;
}

bool BatchedPairwiseDotProductNode::verify() const {
  NodeValueArrayRef inputs = getInputs();
  size_t n = inputs.size();
  // With fewer than two inputs there is no pair, and with none at all reading inputs[0] below
  // would go out of range.
  if (n < 2) {
    return false;
  }
  NodeValue first = inputs[0];
  bool valid =
      first.getElementType() == ElemKind::FloatTy && rankOf(first) == 2;
  for (const NodeValue &input : inputs) {
    valid &= checkSameType(input, first, this);
  }
  NodeValue result = getResult();
  valid &= result.getElementType() == ElemKind::FloatTy;
  valid &= dimOf(result, 0) == dimOf(first, 0);
  // One column per unordered pair of different inputs, so 4 inputs need 4 * 3 / 2 = 6. The product
  // of two neighbouring numbers is even, which makes the division exact.
  valid &= uint64_t(dimOf(result, 1)) == uint64_t(n) * (n - 1) / 2;
  return valid;
}

bool BatchedPairwiseDotProductGradNode::verify() const {
  NodeValueArrayRef inputs = getOriginalInputs();
  uint64_t n = inputs.size();
  // Has to return at once on failure, because the first input is the reference for the type checks
  // and for the expected shape below.
  if (!expectCompareTrue("Pairwise dot products need at least two inputs", n,
                         uint64_t(2), this, GeU64())) {
    return false;
  }
  NodeValue first = inputs[0];
  bool valid = expectCompareTrue("OriginalInputs must be 2D", rankOf(first),
                                 uint64_t(2), this);
  for (uint64_t i = 1; i < n; ++i) {
    valid &= checkSameType(inputs[i], first, this);
  }
  // One column of OutputGrad per pair of inputs, one row per batch entry.
  const dim_t expected[] = {dimOf(first, 0), dim_t(n * (n - 1) / 2)};
  valid &= expectCompareTrue("OutputGrad must hold one column per pair of "
                             "inputs",
                             getOutputGrad().dims(), Dims(expected), this);
  uint64_t numGrads = getNumResults();
  valid &= expectCompareTrue("There must be one gradient per original input",
                             numGrads, n, this);
  // Bounded by both counts: when they differ, the check above has failed, but the loop still
  // compares the gradients that do exist without reading past either list.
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
  valid &= checkType(getIndices(), kIndexKinds, P);
  valid &= checkType(offsets, kIndexKinds, P);
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(getIndices()),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Offsets must be a 1D vector", rankOf(offsets),
                             uint64_t(1), P);
  valid &= expectCompareTrue("Weights must be a 3D vector", rankOf(weights),
                             uint64_t(3), P);
  // The kernel reads one start per table and the end of the last one.
  valid &= checkType(tableOffsets, kIndexKinds, P);
  valid &= expectCompareTrue("TableOffsets must be a 1D vector",
                             rankOf(tableOffsets), uint64_t(1), P);
  // Guards the division by the table count below. Unlike in the split embedding bags, a failure
  // only skips the shape comparison, and the function still returns through its common end.
  bool hasTables = expectCompareTrue(
      "TableOffsets must delimit at least one table", dimOf(tableOffsets, 0),
      dim_t(2), P, CompareOperatorGreaterEqual<dim_t>());
  valid &= hasTables;
  if (hasTables) {
    // With 4 table offsets there are 3 tables, and 13 offsets then give (13 - 1) / 3 = 4 bags per
    // table. Weights of {2, 100, 1} therefore need a result of {2, 4, 3}. An empty Offsets counts
    // as no bags instead of wrapping.
    dim_t tables = dimOf(tableOffsets, 0) - 1;
    dim_t bags = dimOf(offsets, 0) ? (dimOf(offsets, 0) - 1) / tables : 0;
    std::vector<dim_t> expected = {dimOf(weights, 0), bags, tables};
    std::vector<dim_t> rest = dimsFrom(weights, 3);
    expected.insert(expected.end(), rest.begin(), rest.end());
    valid &= expectCompareTrue(
        "Result must have the rows of Weights, the bags and the tables",
        getResult().dims(), Dims(expected), P);
  }
  return valid;
}

bool IntNBitSplitEmbeddingBagsNode::verify() const {
  return verifySplitEmbeddingBags(this);
}

// Adds one relation to the shared rule: every index has its own weight. A mismatch is reported
// under the node that supplies the weights.
bool IntNBitSplitEmbeddingWeightedBagsNode::verify() const {
  bool valid = verifySplitEmbeddingBags(this);
  valid &= checkSameShape(getIndices(), getIndiceWeight(),
                          getIndiceWeight().getNode());
  return valid;
}

// Input lends only its shape. The result has to be Float16 whatever the kind of Input is.
bool GaussianFillNode::verify() const {
  bool valid = checkSameShape(getInput(), getResult(), this);
  valid &= getResult().getElementType() == ElemKind::Float16Ty;
  return valid;
}

// Indices and Values are parallel lists of pairs. The rule relates them to LabelValues and
// ExampleIds, which are laid out by label, and to GradientOffsetMap, which is laid out by pair.
bool SparseLabelSplitNode::verify() const {
  NodeValue lengths = getLengths();
  NodeValue indices = getIndices();
  NodeValue values = getValues();
  NodeValue labelValues = getLabelValues();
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
  valid &= expectCompareTrue("Lengths must be a 1D vector", rankOf(lengths),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Indices must be a 1D vector", rankOf(indices),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Values must be a 1D vector", rankOf(values),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Indices and values must have the same shape",
                             indices.dims(), values.dims(), this);
  // One row per label in both regrouped results, one offset per pair.
  valid &= expectCompareTrue("LabelValues must be 2 dimensional",
                             rankOf(labelValues), uint64_t(2), this);
  // With 4 labels and 12 pairs, LabelValues has 4 rows, ExampleIds has the same shape as
  // LabelValues, and GradientOffsetMap is {12} like Indices. The number of columns per label is
  // not compared with the number of pairs.
  valid &= expectCompareTrue("LabelValues must have one row per label",
                             dimOf(labelValues, 0), getNumLabels(), this);
  valid &= checkSameShape(getExampleIds(), labelValues, this);
  valid &= checkSameShape(getGradientOffsetMap(), indices, this);
  return valid;
}

} // namespace tarq

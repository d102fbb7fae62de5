/*
 * Builds graph nodes from ONNX operators, one loader method per operator or small operator family.
 * A loader checks the input count, looks up its operands by name, reads its attributes from the
 * argument dictionary, and hands the lot to a builder of function_. Shape, type and constant
 * checks sit ahead of that builder call, so an unsuitable model comes back as an Error. The last
 * step, addNodeAsOutput, ties the new node to the outputs of the operator. The loaders share no
 * state of their own beyond function_ and the name tables behind the lookups, and the
 * anonymous-namespace helpers hold the checks that several of them need.
 */
#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"


#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

// Operators named after the system's own node kinds: the row-wise
// quantized sparse-lengths sums, FullyConnected and its row-wise quantized
// form, Regression, BatchedAdd, the scatters, IntLookupTable and
// LengthsRangeFill; with them the standard ScatterND. Each becomes one node
// of the kind its name gives.

namespace {

using namespace onnx_operators;

/// Refuses \p value of fewer than \p minRank dims; \p what names it.
Error checkMinDims(const ONNXModelLoader &L, const onnx::NodeProto &op,
                   NodeValue value, size_t minRank, const char *what) {
  // A check with minRank 1 is what makes a later dims()[0] valid. Indexing an ArrayRef past its
  // end is at most an assertion, so a scalar operand has to be turned away here, as an Error that
  // names the operand.
  RETURN_ERR_IF_NOT(
      value.dims().size() >= minRank, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The %s has %zu dims; at least %zu are needed.",
                               what, value.dims().size(), minRank)));
  return Error::success();
}

/// Refuses fused row-wise data that is not a 2-D table whose rows have room
/// for their scale and offset.
Error checkFusedData(const ONNXModelLoader &L, const onnx::NodeProto &op,
                     NodeValue data) {
  // The kind is tested before the shape because the room needed at the end of each row depends on
  // it, and a kind that is not fused has no such tail at all.
  const ElemKind kind = data.getElementType();
  RETURN_ERR_IF_NOT(
      isFusedQuantizedElemKind(kind),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      L.opErrMsg(op, strFormat("The data must be of a fused row-wise kind, but "
                               "it is %s.",
                               data.getType()->toString().c_str())));
  // The FP16 kinds keep scale and offset as two half-width values, 4 bytes in a row, while the
  // other fused kinds need 8.
  const bool fp16Params = kind == ElemKind::UInt8FusedFP16QTy ||
                          kind == ElemKind::UInt4FusedFP16QTy;
  // The rank is compared first, so dims()[1] is read only from a table that has two dims. A 10 x 6
  // table passes for an FP16 kind, since 6 >= 4, and is refused for the others, since 6 < 8.
  RETURN_ERR_IF_NOT(
      data.dims().size() == 2 && data.dims()[1] >= (fp16Params ? 4u : 8u),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, "The fused data must be a table of rows that end in "
                     "their scale and offset."));
  return Error::success();
}

/// The quiet NaN of an unknown average length.
const float unknownAvgLength = std::numeric_limits<float>::quiet_NaN();

} // namespace

//===----------------------------------------------------------------------===//
// Row-wise quantized sparse-lengths sums
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadRowwiseQuantizedSparseLengthsWeightedSum(
    const onnx::NodeProto &op, ArgumentMap &dict) {
  // The count comes first because op.input(i) may be asked only for an index that exists. The
  // first three operands must be constants, as getConstantByName fetches them, while weights,
  // indices and lengths may be results of other nodes.
  RETURN_IF_ERR(checkInputCount(op, 6));
  Constant *data, *scales, *offsets;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getConstantByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(scales, getConstantByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(offsets, getConstantByName(op.input(2)));
  NodeValue weights, indices, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNodeValueByName(op.input(3)));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(4)));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNodeValueByName(op.input(5)));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  // The constant is wrapped by getOutput() so that the same rank check serves it and the ordinary
  // node values.
  RETURN_IF_ERR(checkMinDims(*this, op, data->getOutput(), 1, "data"));
  RETURN_IF_ERR(checkMinDims(*this, op, lengths, 1, "lengths"));
  // The operands go to the builder in the order in which the operator lists them, and the result
  // is plain float although the data is quantized. The NaN in the last place can't be mistaken for
  // a measured average; code that looks for it needs std::isnan, since a NaN is unequal even to
  // itself.
  auto *node = function_->createRowwiseQuantizedSparseLengthsWeightedSum(
      loadOperatorName(op), data, scales, offsets, weights, indices, lengths,
      ElemKind::FloatTy, /* useFP16Accumulation */ false, mode,
      unknownAvgLength);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

// In the fused form each row of the data carries its own scale and offset, so four operands do the
// work of six. The data may be any node value here, unlike in the unweighted form below, and
// checkFusedData makes sure that the rows have room for the two parameters.
Error ONNXModelLoader::loadFusedRowwiseQuantizedSparseLengthsWeightedSum(
    const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 4));
  NodeValue data, weights, indices, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(2)));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNodeValueByName(op.input(3)));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  RETURN_IF_ERR(checkFusedData(*this, op, data));
  RETURN_IF_ERR(checkMinDims(*this, op, lengths, 1, "lengths"));
  auto *node = function_->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      loadOperatorName(op), data, weights, indices, lengths,
      /* useFP16Accumulation */ false, mode, unknownAvgLength);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

// This is the form without weights, so the indices move up to operand 1 and the lengths to operand
// 2. Its builder takes a Storage pointer for the data, which is why the kind of node behind the
// operand matters here.
Error ONNXModelLoader::loadFusedRowwiseQuantizedSparseLengthsSum(
    const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 3));
  NodeValue data, indices, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNodeValueByName(op.input(2)));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  // dyn_cast gives null when the data is computed by another node. That case is reported before
  // the fused kind and the shape are looked at, and notFoldedNote adds to the message what is
  // known about the operand's name.
  auto *storage = llvm::dyn_cast<Storage>(data.getNode());
  RETURN_ERR_IF_NOT(storage, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                    opErrMsg(op, "The data must be a constant or a model "
                                 "input." +
                                     notFoldedNote(op.input(0))));
  RETURN_IF_ERR(checkFusedData(*this, op, data));
  RETURN_IF_ERR(checkMinDims(*this, op, lengths, 1, "lengths"));
  auto *node = function_->createFusedRowwiseQuantizedSparseLengthsSum(
      loadOperatorName(op), storage, indices, lengths,
      /* useFP16Accumulation */ false, mode, unknownAvgLength);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// FullyConnected and RowwiseQuantizedFullyConnected
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadFullyConnected(const onnx::NodeProto &op,
                                          ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 3));
  NodeValue input, weights, bias;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  const size_t rank = input.dims().size();
  // Without an "axis" attribute the first dimension alone counts the rows, so a 2 x 3 x 4 input is
  // treated as 2 rows of 12 values.
  unsigned axis = 1;
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, int32_t(rank)));
  }
  RETURN_IF_ERR(checkMinDims(*this, op, input, 1, "input"));
  RETURN_IF_ERR(checkMinDims(*this, op, bias, 1, "bias"));
  // A matrix needs no flattening and skips this step. For another rank the bound on the axis must
  // hold before the shape is split, because drop_front past the end of an ArrayRef is invalid.
  if (rank != 2) {
    // The input is flattened at the axis into a matrix.
    RETURN_ERR_IF_NOT(axis <= rank, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "The axis lies beyond the input."));
    // The two extents are computed just for their errors and the numbers are dropped. For a 2 x 3
    // x 4 input and axis 2 they cover {2, 3} and {4}, which stands for a 6 x 4 matrix; the builder
    // gets the unflattened input and the axis.
    RETURN_IF_ERR(flattenedExtent(op, input.dims().take_front(axis)));
    RETURN_IF_ERR(flattenedExtent(op, input.dims().drop_front(axis)));
  }
  FullyConnectedNode *node = function_->createFullyConnected(
      loadOperatorName(op), input, weights, bias, axis);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

// The weights are quantized row by row, with scales and offsets in operands 2 and 3, while the
// result has a single scale and offset taken from the attributes. Those two numbers are checked
// before they become part of the result type.
Error ONNXModelLoader::loadRowwiseQuantizedFullyConnected(
    const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 5));
  NodeValue input, weights, scales, offsets, bias;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(scales, getNodeValueByName(op.input(2)));
  ASSIGN_VALUE_OR_RETURN_ERR(offsets, getNodeValueByName(op.input(3)));
  ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(4)));
  float outScale;
  int32_t outOffset;
  ASSIGN_VALUE_OR_RETURN_ERR(outScale,
                             loadFloatValue(findAttr(dict, "out_scale")));
  ASSIGN_VALUE_OR_RETURN_ERR(outOffset,
                             loadIntValue(findAttr(dict, "out_offset")));
  RETURN_IF_ERR(checkQuantParams(op, ElemKind::Int8QTy, outScale, outOffset,
                                 "the i8 result"));
  // Operand 0, the input, is left out because it may be computed. The llvm::cast calls below
  // assume that scales and offsets are constants and don't report a mismatch as an Error, so this
  // loop has to run before them; it asks the same of weights and bias.
  for (int i = 1; i <= 4; ++i) {
    RETURN_ERR_IF_NOT(hasConstantByName(op.input(i)),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                      opErrMsg(op, "The weights, scales, offsets and bias "
                                   "must be constants." +
                                       notFoldedNote(op.input(i))));
  }
  RETURN_IF_ERR(checkMinDims(*this, op, input, 1, "input"));
  RETURN_IF_ERR(checkMinDims(*this, op, weights, 1, "weights"));
  TypeRef outTy;
  // The result has one row per input row and one column per row of weights: an 8 x 128 input with
  // 64 x 128 weights gives 8 x 64. Both dims()[0] reads rely on the two rank checks just above.
  ASSIGN_VALUE_OR_RETURN_ERR(outTy,
                             resultType(op, ElemKind::Int8QTy,
                                        {input.dims()[0], weights.dims()[0]},
                                        outScale, outOffset));
  auto *node = function_->createRowwiseQuantizedFullyConnected(
      loadOperatorName(op) + ".rowwise_quantized_fc", input, weights,
      llvm::cast<Constant>(scales.getNode()),
      llvm::cast<Constant>(offsets.getNode()), bias, outTy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Regression, BatchedAdd, scatters, lookup tables and range fills
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadRegression(const onnx::NodeProto &op,
                                      ArgumentMap &dict) {
  (void)dict;
  // No attribute is read and no shape is compared here. The two operands go to the builder as they
  // are, the input first and the expected values second.
  RETURN_IF_ERR(checkInputCount(op, 2));
  NodeValue input, expected;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(expected, getNodeValueByName(op.input(1)));
  RegressionNode *node =
      function_->createRegression(loadOperatorName(op), input, expected);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

// The operand order carries meaning: the first is the batch and the second the slice, and swapping
// them would build a different node. Nothing is broadcast or reshaped on the way.
Error ONNXModelLoader::loadBatchedAdd(const onnx::NodeProto &op,
                                      ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 2));
  NodeValue batch, slice;
  ASSIGN_VALUE_OR_RETURN_ERR(batch, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(slice, getNodeValueByName(op.input(1)));
  BatchedAddNode *node =
      function_->createBatchedAdd(loadOperatorName(op), batch, slice);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadScatterAssign(const onnx::NodeProto &op,
                                         ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 3));
  // The name is loaded once and reused, so the reshapes that may be added below are named after
  // the scatter they serve.
  const std::string name = loadOperatorName(op);
  NodeValue data, indices, slices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(slices, getNodeValueByName(op.input(2)));
  // ScatterND's "reduction": "add" sums the slices into the data, which a
  // cumulative scatter does; the node has no other reduction.
  bool cumulative = false;
  // Without the attribute the slices replace the data, just as with "none". Other strings, such as
  // "mul" or "max", are refused, since a bool can't express them and loading them as "none" would
  // change the model's result.
  if (const onnx::AttributeProto *arg = findAttr(dict, "reduction")) {
    std::string reduction;
    ASSIGN_VALUE_OR_RETURN_ERR(reduction, loadStringValue(arg));
    RETURN_ERR_IF_NOT(
        reduction == "none" || reduction == "add",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("ScatterND 'reduction' '%s' is not "
                               "supported; only 'none' and 'add' are.",
                               reduction.c_str())));
    cumulative = reduction == "add";
  }
  // ONNX counts a negative coordinate from the end of its dimension.
  llvm::ArrayRef<dim_t> q = indices.dims();
  // The empty test must come before q.back(), and the bound before take_front picks the dimensions
  // that the coordinates index. With data 4 x 5 x 6 and indices 7 x 2 these are {4, 5}, so a
  // coordinate of -1 in the second column means 4. Operators of another type skip the wrapping.
  if (op.op_type() == "ScatterND" && !q.empty() &&
      q.back() <= data.dims().size()) {
    ASSIGN_VALUE_OR_RETURN_ERR(
        indices, wrapConstantIndices(op, indices,
                                     data.dims().take_front(q.back()),
                                     "ScatterND"));
    // q is a view of the dims of the old indices value, so it's taken again after indices has been
    // replaced.
    q = indices.dims();
  }
  // The node takes one row of coordinates per slice: the index tuples of
  // any batch shape become rows, and the slices follow.
  if (q.size() != 2) {
    // With indices 2 x 3 x 2 the updates must start with 2 x 3. One-dimensional indices have no
    // leading dimensions; two empty lists are then compared and match, so a single coordinate
    // tuple is accepted. The size test keeps take_front from passing on a shorter shape.
    RETURN_ERR_IF_NOT(
        !q.empty() && slices.dims().size() + 1 >= q.size() &&
            slices.dims().take_front(q.size() - 1) == q.drop_back(),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, "The updates' leading dimensions must be the indices' "
                     "dimensions before the last."));
    dim_t rows;
    ASSIGN_VALUE_OR_RETURN_ERR(rows, flattenedExtent(op, q.drop_back()));
    // The leading dimensions collapse into one and the rest of each slice is kept. Indices 2 x 3 x
    // 2 with updates 2 x 3 x 6 become 6 x 2 and 6 x 6, so row i of one still belongs to row i of
    // the other.
    ShapeVector sliceDims{rows};
    sliceDims.append(slices.dims().begin() + (q.size() - 1),
                     slices.dims().end());
    indices = function_->createReshape(name + ".indices", indices,
                                       {rows, q.back()}, "*");
    slices = function_->createReshape(name + ".updates", slices, sliceDims,
                                      "*");
  }
  ScatterDataNode *node = function_->createScatterData(
      name, data, indices, slices, cumulative);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

// This is the strict counterpart of loadScatterAssign: indices must already be a matrix, negative
// coordinates aren't wrapped, and accumulation is chosen by the integer "cumulative" rather than
// by a string.
Error ONNXModelLoader::loadScatterData(const onnx::NodeProto &op,
                                       ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 3));
  NodeValue data, indices, slices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(slices, getNodeValueByName(op.input(2)));
  RETURN_ERR_IF_NOT(indices.dims().size() == 2,
                    opErrMsg(op, "Indices must be a 2D tensor!"),
                    ErrorValue::ErrorCode::UNKNOWN);
  // Each row of indices addresses one slice, so 5 x 2 indices need slices whose first dimension is
  // 5. The rank test above and the empty test here come before the two dims()[0] reads.
  RETURN_ERR_IF_NOT(!slices.dims().empty() &&
                        indices.dims()[0] == slices.dims()[0],
                    opErrMsg(op, "Indices and values must have same lengths!"),
                    ErrorValue::ErrorCode::UNKNOWN);
  bool cumulative = false;
  if (const onnx::AttributeProto *arg = findAttr(dict, "cumulative")) {
    int32_t v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, loadIntValue(arg));
    cumulative = v != 0;
  }
  ScatterDataNode *node = function_->createScatterData(
      loadOperatorName(op), data, indices, slices, cumulative);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

namespace {
/// The table values of "values", each of the table's element type.
template <typename T>
Expected<std::vector<T>> tableValues(const ArgumentMap &dict) {
  // The values are read at 64 bits and narrowed afterwards, so a table written as unsigned bytes
  // loads as well as a signed one: for int8_t, 255 becomes -1 and 200 becomes -56.
  std::vector<int64_t> wide;
  ASSIGN_VALUE_OR_RETURN_ERR(wide,
                             getShape<int64_t>(findAttr(dict, "values"), false));
  // Each value keeps its low bits, as the writer stores the table's bytes.
  std::vector<T> out;
  out.reserve(wide.size());
  for (int64_t v : wide) {
    out.push_back(T(v));
  }
  return out;
}
} // namespace

Error ONNXModelLoader::loadIntLookupTable(const onnx::NodeProto &op,
                                          ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  const ElemKind kind = input.getElementType();
  // Just one of the two vectors is filled, the one that matches the input's kind. The choice
  // between the builders further down tests the same kind, so it picks the filled one.
  std::vector<int8_t> values8;
  std::vector<int16_t> values16;
  if (kind == ElemKind::Int8QTy) {
    ASSIGN_VALUE_OR_RETURN_ERR(values8, tableValues<int8_t>(dict));
  } else if (kind == ElemKind::Int16QTy) {
    ASSIGN_VALUE_OR_RETURN_ERR(values16, tableValues<int16_t>(dict));
  } else {
    return MAKE_ERR(strFormat("Lookup table type '%s' not supported!",
                              Type::getElementName(kind).str().c_str()),
                    ErrorCode::UNKNOWN);
  }
  std::vector<dim_t> shape;
  ASSIGN_VALUE_OR_RETURN_ERR(shape,
                             getShape<dim_t>(findAttr(dict, "shape"), false));
  // The shape is checked here with the input's kind and the type itself is dropped. The real
  // result type has to wait until its scale and offset are settled.
  RETURN_IF_ERR(resultType(op, kind, shape).takeError());
  // The result and its table take the scale and offset of the table that
  // the writer lists as the second operand (typed as the result), or else
  // the input's: a scale of 0 would make the table's values meaningless and
  // its lookups divide by zero.
  TypeRef quantTy = input.getType();
  // The table operand is optional, and an empty name is how ONNX marks an omitted input. A table
  // of another kind than the input is passed over, and the input's type stays in use.
  if (op.input_size() > 1 && !op.input(1).empty()) {
    NodeValue table;
    ASSIGN_VALUE_OR_RETURN_ERR(table, getNodeValueByName(op.input(1)));
    if (table.getElementType() == kind) {
      quantTy = table.getType();
    }
  }
  const float scale = quantTy->getScale();
  RETURN_ERR_IF_NOT(
      std::isfinite(scale) && scale > 0.0f,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, strFormat("The lookup table's %s of type %s has no "
                             "positive scale.",
                             quantTy == input.getType() ? "input" : "table",
                             quantTy->toString().c_str())));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, resultType(op, quantTy, shape));
  // Kinds other than the two quantized ones have already returned an error, so the second branch
  // can only mean Int16QTy.
  IntLookupTableNode *node =
      kind == ElemKind::Int8QTy
          ? function_->createIntLookupTable<int8_t>(name, input, values8, outTy)
          : function_->createIntLookupTable<int16_t>(name, input, values16,
                                                     outTy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadLengthsRangeFill(const onnx::NodeProto &op,
                                            ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNodeValueByName(op.input(0)));
  const onnx::AttributeProto *arg = findAttr(dict, "size");
  RETURN_ERR_IF_NOT(arg, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "LengthsRangeFill needs the 'size' "
                                 "attribute."));
  int32_t size;
  ASSIGN_VALUE_OR_RETURN_ERR(size, loadIntValue(arg));
  // The size is cast to unsigned for the builder, where -1 would turn into 4294967295. Zero is let
  // through by this test.
  RETURN_ERR_IF_NOT(
      size >= 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("The LengthsRangeFill size %d is negative.",
                             size)));
  // Known lengths must fill at most the result; a negative one is no
  // length.
  if (auto *C = llvm::dyn_cast<Constant>(lengths.getNode())) {
    // Only a constant's contents are known while loading, so computed lengths go to the builder
    // without this check.
    const Tensor &T = C->getPayload();
    // getHandle<int32_t> expects a tensor of exactly that element type, so the type is tested
    // before the handle is taken.
    RETURN_ERR_IF_NOT(T.getElementType() == ElemKind::Int32ITy,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                      opErrMsg(op, "The lengths must be index32."));
    auto H = T.getHandle<int32_t>();
    // The sum is kept in 64 bits because two lengths near the int32 maximum already add up to
    // about 4.29 billion, which would wrap to a small or negative total and pass the test below.
    int64_t total = 0;
    for (size_t i = 0, e = H.size(); i < e; ++i) {
      RETURN_ERR_IF_NOT(
          H.raw(i) >= 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
          opErrMsg(op, strFormat("The LengthsRangeFill length %d is "
                                 "negative.",
                                 H.raw(i))));
      total += H.raw(i);
    }
    // Lengths {2, 3, 1} total 6, which fits a size of 6 or 8 but not one of 5. A total below the
    // size is allowed.
    RETURN_ERR_IF_NOT(
        total <= size, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("The lengths fill %ld elements of a result of "
                               "%d.",
                               long(total), size)));
  }
  LengthsRangeFillNode *node = function_->createLengthsRangeFill(
      loadOperatorName(op), lengths, unsigned(size));
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

} // namespace tarq

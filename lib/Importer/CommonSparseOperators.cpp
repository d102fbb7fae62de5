// The common loaders of sparse-lengths, embedding and sparse-to-dense
// operators.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

namespace tarq {

//===----------------------------------------------------------------------===//
// Sparse-lengths and embedding operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSparseLengthsSum(
    const OpType &op, AttributeMap &dict) {
  NodeValue data, indices, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 2));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  float avgLength;
  ASSIGN_VALUE_OR_RETURN_ERR(avgLength, getAvgLength(dict));
  RETURN_IF_ERR(checkMinRank(op, data, 1, "SparseLengthsSum: Data"));
  RETURN_IF_ERR(checkMinRank(op, lengths, 1, "SparseLengthsSum: Lengths"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createSparseLengthsSum(loadOperatorName(op), data, indices,
                                            lengths, mode, avgLength)));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSparseLengthsWeightedSum(
    const OpType &op, AttributeMap &dict) {
  NodeValue data, weights, indices, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 2));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 3));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  float avgLength;
  ASSIGN_VALUE_OR_RETURN_ERR(avgLength, getAvgLength(dict));
  RETURN_IF_ERR(checkMinRank(op, data, 1, "SparseLengthsWeightedSum: Data"));
  RETURN_IF_ERR(
      checkMinRank(op, lengths, 1, "SparseLengthsWeightedSum: Lengths"));
  RETURN_IF_ERR(addNodeAsOutput(op, function_->createSparseLengthsWeightedSum(
                                        loadOperatorName(op), data, weights,
                                        indices, lengths, mode, avgLength)));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadEmbeddingBag(
    const OpType &op, AttributeMap &dict) {
  NodeValue data, weights, indices, offsets;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 2));
  ASSIGN_VALUE_OR_RETURN_ERR(offsets, getNthInput(op, 3));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  float avgLength;
  ASSIGN_VALUE_OR_RETURN_ERR(avgLength, getAvgLength(dict));
  RETURN_IF_ERR(checkMinRank(op, data, 1, "EmbeddingBag: Data"));
  RETURN_IF_ERR(checkMinRank(op, offsets, 1, "EmbeddingBag: Offsets"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createEmbeddingBag(
              loadOperatorName(op), data, weights, indices, offsets,
              /* hasEndOffset */ false, mode, avgLength)));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadEmbedding(
    const OpType &op, AttributeMap &dict) {
  NodeValue weights, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 1));
  int32_t padIdx = -1;
  if (const AttrType *arg = findAttribute(dict, "padIdx")) {
    ASSIGN_VALUE_OR_RETURN_ERR(padIdx, loadIntValue(arg));
  }
  if (const AttrType *arg = findAttribute(dict, "scale")) {
    int32_t scale;
    ASSIGN_VALUE_OR_RETURN_ERR(scale, loadIntValue(arg));
    RETURN_ERR_IF_NOT(scale == 0,
                      "Currently only support scale_grad_by_freq == 'false'",
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  if (const AttrType *arg = findAttribute(dict, "sparse")) {
    int32_t sparse;
    ASSIGN_VALUE_OR_RETURN_ERR(sparse, loadIntValue(arg));
    RETURN_ERR_IF_NOT(sparse == 0, "Currently only support sparse == 'false'",
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  RETURN_ERR_IF_NOT(
      weights.dims().size() == 2,
      opErrMsg(op, strFormat("Embedding: The weights must be a matrix, but "
                             "have %zu dimensions.",
                             weights.dims().size())),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // -1 marks no padding row.
  RETURN_ERR_IF_NOT(
      padIdx >= -1 && (padIdx < 0 || dim_t(padIdx) < weights.dims()[0]),
      opErrMsg(op, strFormat("Embedding: padIdx %d is no row of the %u rows "
                             "of the weights.",
                             padIdx, weights.dims()[0])),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  ShapeVector dims(indices.dims().begin(), indices.dims().end());
  dims.push_back(weights.dims()[1]);
  RETURN_IF_ERR(resultType(op, weights.getElementType(), dims).takeError());
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createEmbedding(loadOperatorName(op), weights, indices,
                                     padIdx, /* scale */ false,
                                     /* sparse */ false)));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLengthsToRanges(
    const OpType &op) {
  NodeValue lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 0));
  RETURN_IF_ERR(checkMinRank(op, lengths, 1, "LengthsToRanges: Lengths"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createLengthsToRanges(loadOperatorName(op), lengths)));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLengthsSum(const OpType &op) {
  const std::string name = loadOperatorName(op);
  NodeValue data, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 1));
  RETURN_ERR_IF_NOT(
      lengths.dims().size() == 1,
      opErrMsg(op, strFormat("LengthsSum: Lengths must be a 1D vector, but "
                             "found %zu ",
                             lengths.dims().size())),
      ErrorValue::ErrorCode::UNKNOWN);
  RETURN_IF_ERR(checkMinRank(op, data, 1, "LengthsSum: Data"));
  RETURN_IF_ERR(
      addNodeAsOutput(op, function_->createLengthsSum(name, data, lengths)));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSparseToDense(
    const OpType &op, AttributeMap &) {
  RETURN_ERR_IF_NOT(
      op.input_size() == 3,
      opErrMsg(op, strFormat("SparseToDense operator must have three inputs, "
                             "but found %d ",
                             op.input_size())),
      ErrorValue::ErrorCode::UNKNOWN);
  NodeValue indices, values, shapeSource;
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(values, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(shapeSource, getNthInput(op, 2));
  const size_t indicesRank = indices.dims().size();
  RETURN_ERR_IF_NOT(indicesRank == 1 || indicesRank == 2,
                    opErrMsg(op, "Indices must be 1D or 2D tensor."),
                    ErrorValue::ErrorCode::UNKNOWN);
  const ElemKind indicesKind = indices.getElementType();
  RETURN_ERR_IF_NOT(indicesKind == ElemKind::Int32ITy ||
                        indicesKind == ElemKind::Int64ITy,
                    opErrMsg(op, "Indices must be of int32 or int64 type."),
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(indicesRank == 1 || indices.dims()[1] == 1,
                    opErrMsg(op, "Second dimension should be 1 in indices."),
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_IF_ERR(checkMinRank(op, values, 1, "SparseToDense: Values"));
  RETURN_IF_ERR(checkMinRank(op, shapeSource, 1, "SparseToDense: Shape"));
  const std::string name = loadOperatorName(op);
  if (indicesRank == 1) {
    indices = function_->createReshape(name + ".indices2D", indices,
                                       {indices.dims()[0], 1}, "*");
  }
  ShapeVector dims(values.dims().begin(), values.dims().end());
  dims[0] = shapeSource.dims()[0];
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, resultType(op, values.getType(), dims));
  SplatNode *zeros = function_->createSplat(name + ".data", outTy, 0.0f);
  ScatterDataNode *scatter =
      function_->createScatterData(name + ".scatterData", zeros->getResult(),
                                   indices, values, /* cumulative */ true);
  RETURN_IF_ERR(addNodeAsOutput(op, scatter));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSparseToDenseMask(
    const OpType &op, AttributeMap &dict) {
  size_t numInputs = size_t(op.input_size());
  if (numInputs == 4 && !hasInput(op, 3)) {
    numInputs = 3;
  }
  RETURN_ERR_IF_NOT(numInputs == 3 || numInputs == 4,
                    opErrMsg(op, strFormat("SparseToDenseMask operator must "
                                           "have 3 or 4 inputs, but found %zu ",
                                           numInputs)),
                    ErrorValue::ErrorCode::UNKNOWN);
  NodeValue indices, values, defaultValue, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(values, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(defaultValue, getNthInput(op, 2));
  if (numInputs == 4) {
    ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 3));
  }
  // The mask is read before the made-up lengths exist, so that a bad mask
  // leaves no constant behind.
  std::vector<dim_t> mask;
  ASSIGN_VALUE_OR_RETURN_ERR(
      mask, getShape<dim_t>(findAttribute(dict, "mask"), false));
  ShapeVector dims;
  if (numInputs == 4 && !lengths.dims().empty()) {
    dims.push_back(lengths.dims()[0]);
  }
  dims.push_back(dim_t(mask.size()));
  dims.append(defaultValue.dims().begin(), defaultValue.dims().end());
  RETURN_IF_ERR(resultType(op, values.getElementType(), dims).takeError());
  if (numInputs == 3) {
    // All indices form one segment.
    RETURN_IF_ERR(checkMinRank(op, indices, 1, "SparseToDenseMask: Indices"));
    const dim_t count = indices.dims()[0];
    RETURN_ERR_IF_NOT(
        count <= dim_t(std::numeric_limits<int32_t>::max()),
        opErrMsg(op, strFormat("SparseToDenseMask: %u indices do not fit the "
                               "\"index32\" lengths.",
                               count)),
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
    Constant *C =
        module_.createConstant(ElemKind::Int32ITy, {}, "lengthsConstant", "*");
    C->ensureIsOwned();
    C->getPayloadMutable().getHandle<int32_t>().raw(0) = int32_t(count);
    lengths = C->getOutput();
  }
  RETURN_IF_ERR(addNodeAsOutput(op, function_->createSparseToDenseMask(
                                        loadOperatorName(op), indices, values,
                                        defaultValue, lengths, mask)));
  return Error::success();
}

TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq

// The common loaders of shape and layout operators.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

namespace tarq {

//===----------------------------------------------------------------------===//
// Shape and layout operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadShape(const OpType &op,
                                                        AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  RETURN_ERR_IF_NOT(op.output_size() > 0,
                    opErrMsg(op, "The operator names no output."),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // The dims from "start" up to "end": negative ends count from the last
  // dim, and both are clamped to the rank.
  const int64_t rank = int64_t(in.dims().size());
  auto bound = [&](const char *name, int64_t fallback) -> Expected<size_t> {
    int64_t value = fallback;
    if (const AttrType *arg = findAttribute(dict, name)) {
      ASSIGN_VALUE_OR_RETURN_ERR(value, loadInt64Value(arg));
    }
    if (value < 0) {
      value += rank;
    }
    return size_t(std::min(std::max(value, int64_t(0)), rank));
  };
  size_t start, end;
  ASSIGN_VALUE_OR_RETURN_ERR(start, bound("start", 0));
  ASSIGN_VALUE_OR_RETURN_ERR(end, bound("end", rank));
  llvm::ArrayRef<dim_t> dims = in.dims().slice(start, std::max(start, end) -
                                                          start);
  Tensor T(ElemKind::Int64ITy, {dim_t(dims.size())});
  auto H = T.getHandle<int64_t>();
  for (size_t i = 0; i < dims.size(); ++i) {
    H.raw(i) = int64_t(dims[i]);
  }
  RETURN_IF_ERR(createAndRegisterConstant(op.output(0), std::move(T), "*"));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSplit(const OpType &op,
                                                        AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  // Sizes given as an input would be ignored and the split made wrong.
  RETURN_ERR_IF_NOT(op.input_size() < 2 || op.input(1).empty(),
                    opErrMsg(op, "Split sizes given as an input are not "
                                 "supported."),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
  llvm::ArrayRef<dim_t> dims = in.dims();
  unsigned axis = 0;
  if (const AttrType *arg = findAttribute(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, int(dims.size())));
  }
  RETURN_ERR_IF_NOT(axis < dims.size(),
                    opErrMsg(op, "Split of an input without dimensions."),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  std::vector<dim_t> sizes;
  if (const AttrType *arg = findAttribute(dict, "split")) {
    ASSIGN_VALUE_OR_RETURN_ERR(sizes, getShape<dim_t>(arg, false));
  }
  const int numOutputs = op.output_size();
  RETURN_ERR_IF_NOT(numOutputs > 0, opErrMsg(op, "Split has no outputs."),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  const dim_t length = dims[axis];
  if (sizes.empty()) {
    RETURN_ERR_IF_NOT(
        length % unsigned(numOutputs) == 0,
        opErrMsg(op, strFormat("Dimension %u of size %u does not split into "
                               "%d equal parts.",
                               axis, length, numOutputs)),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  } else {
    RETURN_ERR_IF_NOT(
        sizes.size() == size_t(numOutputs),
        opErrMsg(op, strFormat("The split list has %zu sizes for %d outputs.",
                               sizes.size(), numOutputs)),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    uint64_t total = 0;
    for (dim_t s : sizes) {
      total += s;
    }
    RETURN_ERR_IF_NOT(
        total == length,
        opErrMsg(op, strFormat("The split sizes add up to %lu, but dimension "
                               "%u has size %u.",
                               (unsigned long)total, axis, length)),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  std::vector<SliceNode *> slices;
  function_->createSplit(loadOperatorName(op), in, unsigned(numOutputs), axis,
                         sizes, slices);
  for (int i = 0; i < numOutputs; ++i) {
    namedValues_[op.output(i)] = slices[i]->getResult();
  }
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadReshape(const OpType &op,
                                                          AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  const AttrType *shapeArg = findAttribute(dict, "shape");
  std::vector<int64_t> requested;
  if (hasInput(op, 1)) {
    RETURN_ERR_IF_NOT(!shapeArg,
                      opErrMsg(op, "Reshape: Cannot specify new shape by both "
                                   "argument and input."),
                      ErrorValue::ErrorCode::UNKNOWN);
    Constant *C = getConstantByNameOrNull(op.input(1));
    RETURN_ERR_IF_NOT(C,
                      opErrMsg(op, "Reshape: Non-constant shape tensors "
                                   "are unsupported by Tarq." +
                                       notFoldedNote(op.input(1))),
                      ErrorValue::ErrorCode::UNKNOWN);
    const Tensor &T = C->getPayload();
    requested.reserve(T.size());
    switch (T.getElementType()) {
    case ElemKind::Int64ITy:
      for (int64_t v : T.getHandle<int64_t>()) {
        requested.push_back(v);
      }
      break;
    case ElemKind::Int32ITy:
      for (int32_t v : T.getHandle<int32_t>()) {
        requested.push_back(v);
      }
      break;
    case ElemKind::UInt8ITy:
      for (uint8_t v : T.getHandle<uint8_t>()) {
        requested.push_back(v);
      }
      break;
    default:
      return MAKE_ERR(
          opErrMsg(
              op,
              strFormat("Reshape: The shape constant of element kind %s holds "
                        "no integer dimensions.",
                        T.getType().getElementName().str().c_str())),
          ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    }
  } else if (shapeArg) {
    ASSIGN_VALUE_OR_RETURN_ERR(requested, getShape<int64_t>(shapeArg, false));
  } else {
    return MAKE_ERR(opErrMsg(op, "Reshape: Missing output shape information "
                                 "for the Reshape operator."),
                    ErrorValue::ErrorCode::UNKNOWN);
  }

  // 0 copies the input's dim at its position, -1 is inferred from the
  // element count. With "allowzero" 1 a 0 is an empty dimension, which no
  // tensor here holds.
  if (const AttrType *arg = findAttribute(dict, "allowzero")) {
    int32_t allowZero;
    ASSIGN_VALUE_OR_RETURN_ERR(allowZero, loadIntValue(arg));
    RETURN_ERR_IF_NOT(
        allowZero == 0 || !llvm::is_contained(requested, int64_t(0)),
        opErrMsg(op, "Reshape: 'allowzero' 1 with a dimension of 0 makes an "
                     "empty tensor, which is not supported."),
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  }
  llvm::ArrayRef<dim_t> inDims = in.dims();
  std::vector<dim_t> dims(requested.size(), 0);
  uint64_t product = 1;
  bool overflow = false;
  int inferred = -1;
  for (size_t i = 0; i < requested.size(); ++i) {
    const int64_t v = requested[i];
    if (v == -1) {
      RETURN_ERR_IF_NOT(inferred < 0,
                        opErrMsg(op, "Reshape: At most one dimension of the "
                                     "new shape can be -1."),
                        ErrorValue::ErrorCode::UNKNOWN);
      inferred = int(i);
      continue;
    }
    if (v == 0) {
      RETURN_ERR_IF_NOT(
          i < inDims.size(),
          opErrMsg(op, strFormat("Reshape: The new shape copies dimension "
                                 "%zu, but the input has %zu dimensions.",
                                 i, inDims.size())),
          ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
      dims[i] = inDims[i];
    } else {
      RETURN_ERR_IF_NOT(
          v > 0 && uint64_t(v) <= std::numeric_limits<dim_t>::max(),
          opErrMsg(op, strFormat("Reshape: The new shape holds %lld, which is "
                                 "no dimension.",
                                 (long long)v)),
          ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
      dims[i] = dim_t(v);
    }
    overflow |= __builtin_mul_overflow(product, uint64_t(dims[i]), &product);
  }
  RETURN_ERR_IF_NOT(!overflow,
                    opErrMsg(op, "Reshape: The new shape has more elements "
                                 "than a tensor can hold."),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  if (inferred >= 0) {
    RETURN_ERR_IF_NOT(product != 0,
                      opErrMsg(op, "Reshape: The dimension -1 cannot be "
                                   "inferred when the other dimensions "
                                   "multiply to 0."),
                      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    // Rounded down: an element count that does not divide is refused below.
    const uint64_t quotient = uint64_t(in.getType()->size()) / product;
    RETURN_ERR_IF_NOT(
        quotient <= std::numeric_limits<dim_t>::max(),
        opErrMsg(op, strFormat("Reshape: The inferred dimension %lu does not "
                               "fit 32 bits.",
                               (unsigned long)quotient)),
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
    dims[inferred] = dim_t(quotient);
  }
  uint64_t count = 1;
  for (dim_t d : dims) {
    count *= d;
  }
  RETURN_ERR_IF_NOT(
      count == uint64_t(in.getType()->size()),
      opErrMsg(op,
               strFormat("Reshape: The new shape %s holds %lu elements, "
                         "but the input holds %lu.",
                         detail::shapeText(dims).c_str(), (unsigned long)count,
                         (unsigned long)in.getType()->size())),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  RETURN_IF_ERR(resultType(op, in.getElementType(), dims).takeError());
  ReshapeNode *R =
      function_->createReshape(loadOperatorName(op), in, dims, "*");
  // A Caffe2 Reshape lists the old shape as a second output; it stays
  // unregistered.
  RETURN_IF_ERR(addNodeAsOutput(op, R, 1));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadFlatten(const OpType &op,
                                                          AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  llvm::ArrayRef<dim_t> dims = in.dims();
  // The axis splits the dims into rows and columns: any of [-rank, rank],
  // rank itself leaving one column.
  const int rank = int(dims.size());
  int axis = 1;
  if (const AttrType *arg = findAttribute(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadIntValue(arg));
  }
  RETURN_ERR_IF_NOT(
      axis >= -rank && axis <= rank,
      opErrMsg(op, strFormat("Flatten: The axis %d is outside [%d, %d] for "
                             "an input of %d dimensions.",
                             axis, -rank, rank, rank)),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  if (axis < 0) {
    axis += rank;
  }
  uint64_t rows = 1, cols = 1;
  bool overflow = false;
  for (size_t i = 0; i < dims.size(); ++i) {
    uint64_t &part = i < size_t(axis) ? rows : cols;
    overflow |= __builtin_mul_overflow(part, uint64_t(dims[i]), &part);
  }
  RETURN_ERR_IF_NOT(
      !overflow && rows <= std::numeric_limits<dim_t>::max() &&
          cols <= std::numeric_limits<dim_t>::max(),
      opErrMsg(op, "Flatten: The flattened dimensions do not fit 32 bits."),
      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  ReshapeNode *R =
      function_->createFlatten(loadOperatorName(op), in, unsigned(axis));
  RETURN_IF_ERR(addNodeAsOutput(op, R));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadIdentity(const OpType &op,
                                                           AttributeMap &dict) {
  NodeValue value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, getNthInput(op, 0));
  RETURN_ERR_IF_NOT(op.output_size() > 0,
                    opErrMsg(op, "The operator names no output."),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  const AttrType *arg = findAttribute(dict, "isIntermediateOutputForDAG");
  if (!partitionFunctions_.empty() && arg) {
    int32_t intermediate;
    ASSIGN_VALUE_OR_RETURN_ERR(intermediate, loadIntValue(arg));
    if (intermediate) {
      const std::string &outName = op.output(0);
      Placeholder *PH = module_.getPlaceholderByNameSlow(outName);
      if (PH) {
        RETURN_ERR_IF_NOT(
            existingModuleMode_,
            opErrMsg(op, "Found pre-existing PH by name " + outName),
            ErrorValue::ErrorCode::UNKNOWN);
        RETURN_ERR_IF_NOT(
            PH->getType(0)->isEqual(*value.getType()),
            opErrMsg(op, "Mismatch on pre-existing intermediate PH type"),
            ErrorValue::ErrorCode::UNKNOWN);
      } else {
        PH = module_.createPlaceholder(value.getType(), outName,
                                       /* isTrainable */ false, "*");
      }
      function_->createSave(loadOperatorName(op), value, PH,
                            /* skipSuffix */ true);
      crossFunctionPlaceholders_[outName] = PH;
      value = PH->getOutput();
    }
  }
  // Further outputs (the mask of a Dropout) stay unregistered.
  RETURN_IF_ERR(registerValueAsOutput(op, value));
  return Error::success();
}

namespace {

/// The first element of the bool or float constant \p C as a float, or
/// none when \p C holds no element of those kinds.
llvm::Optional<float> firstValueOf(const Constant *C) {
  const Tensor &T = C->getPayload();
  if (T.size() == 0) {
    return llvm::None;
  }
  switch (T.getElementType()) {
  case ElemKind::BoolTy:
    return T.getHandle<bool>().raw(0) ? 1.0f : 0.0f;
  case ElemKind::FloatTy:
    return T.getHandle<float>().raw(0);
  default:
    return llvm::None;
  }
}

} // namespace

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadDropout(const OpType &op,
                                                          AttributeMap &dict) {
  NodeValue value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, getNthInput(op, 0));
  // Only training drops anything, at random, which no node does; a ratio
  // of 0 drops nothing even then. Training is "is_test" 0 in old models,
  // the constant "training_mode" input in new ones.
  bool training = false;
  std::string trainingFrom;
  if (const AttrType *arg = findAttribute(dict, "is_test")) {
    int32_t isTest;
    ASSIGN_VALUE_OR_RETURN_ERR(isTest, loadIntValue(arg));
    training = isTest == 0;
    trainingFrom = "'is_test' 0";
  }
  if (hasInput(op, 2)) {
    const Constant *C = getConstantByNameOrNull(op.input(2));
    llvm::Optional<float> mode = C ? firstValueOf(C) : llvm::None;
    RETURN_ERR_IF_NOT(mode,
                      opErrMsg(op, "Dropout's 'training_mode' must be a "
                                   "constant bool." +
                                       notFoldedNote(op.input(2))),
                      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
    training = *mode != 0.0f;
    trainingFrom = strFormat("'training_mode' %s", training ? "true" : "false");
  }
  float ratio = 0.5f;
  if (const AttrType *arg = findAttribute(dict, "ratio")) {
    ASSIGN_VALUE_OR_RETURN_ERR(ratio, loadFloatValue(arg));
  }
  if (hasInput(op, 1)) {
    const Constant *C = getConstantByNameOrNull(op.input(1));
    llvm::Optional<float> given = C ? firstValueOf(C) : llvm::None;
    // A ratio that is not known drops something while training.
    ratio = given ? *given : 0.5f;
  }
  // The random seed only matters while training, which is refused.
  (void)findAttribute(dict, "seed");
  RETURN_ERR_IF_NOT(
      !training || ratio == 0.0f,
      opErrMsg(op, strFormat("Dropout with %s and ratio %g drops at random, "
                             "which is not supported.",
                             trainingFrom.c_str(), double(ratio))),
      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  // The mask keeps every element.
  if (hasInput(op, 0) && op.output_size() > 1 && !op.output(1).empty()) {
    TypeRef maskTy;
    ASSIGN_VALUE_OR_RETURN_ERR(maskTy,
                               resultType(op, ElemKind::BoolTy, value.dims()));
    namedValues_[op.output(1)] =
        function_->createSplat(loadOperatorName(op) + ".mask", maskTy, 1.0f)
            ->getResult();
  }
  return loadIdentity(op, dict);
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadExpandDims(
    const OpType &op, AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  std::vector<dim_t> positions;
  ASSIGN_VALUE_OR_RETURN_ERR(
      positions, getShape<dim_t>(findAttribute(dict, "dims"), false));
  std::vector<dim_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  llvm::ArrayRef<dim_t> inDims = in.dims();
  const size_t rank = inDims.size() + sorted.size();
  RETURN_ERR_IF_NOT(
      sorted.back() < rank,
      opErrMsg(op, strFormat("ExpandDims: The position %u is beyond the %zu "
                             "dimensions of the result.",
                             sorted.back(), rank)),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  std::vector<dim_t> dims;
  for (size_t p = 0, nextPos = 0, nextDim = 0; p < rank; ++p) {
    if (nextPos < sorted.size() && sorted[nextPos] == p) {
      dims.push_back(1);
      ++nextPos;
    } else {
      dims.push_back(inDims[nextDim++]);
    }
  }
  RETURN_IF_ERR(resultType(op, in.getElementType(), dims).takeError());
  ReshapeNode *R =
      function_->createExpandDims(loadOperatorName(op), in, positions);
  RETURN_IF_ERR(addNodeAsOutput(op, R));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadTranspose(
    const OpType &op, AttributeMap &dict, llvm::StringRef permArgName) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  const size_t rank = in.dims().size();
  std::vector<unsigned> perm;
  if (const AttrType *arg = findAttribute(dict, permArgName.str())) {
    ASSIGN_VALUE_OR_RETURN_ERR(perm, getShape<unsigned>(arg, false));
  } else {
    for (size_t i = rank; i > 0; --i) {
      perm.push_back(unsigned(i - 1));
    }
  }
  std::vector<bool> seen(rank, false);
  bool isPermutation = perm.size() == rank;
  for (size_t i = 0; isPermutation && i < perm.size(); ++i) {
    isPermutation = perm[i] < rank && !seen[perm[i]];
    if (isPermutation) {
      seen[perm[i]] = true;
    }
  }
  RETURN_ERR_IF_NOT(
      isPermutation,
      opErrMsg(op, strFormat("Transpose: %s is no permutation of the %zu "
                             "dimensions of the input.",
                             detail::shapeText(perm).c_str(), rank)),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  TransposeNode *T =
      function_->createTranspose(loadOperatorName(op), in, perm, "*");
  RETURN_IF_ERR(addNodeAsOutput(op, T));
  return Error::success();
}

TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq

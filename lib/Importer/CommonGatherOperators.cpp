// The common loaders of gather operators.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

namespace tarq {

//===----------------------------------------------------------------------===//
// Gather operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
NodeValue CommonOperatorLoader<OpType, AttrType>::indicesForGather(
    const std::string &name, NodeValue indices) {
  // Both integer kinds pass through untouched. Other kinds get a ConvertTo node to Int32 with the
  // same dimensions, named after the operator with a suffix.
  const ElemKind kind = indices.getElementType();
  if (kind == ElemKind::Int64ITy || kind == ElemKind::Int32ITy) {
    return indices;
  }
  TypeRef T = module_.uniqueType(ElemKind::Int32ITy, indices.dims());
  return function_->createConvertTo(name + "_idx_convertToi32", indices, T)
      ->getResult();
}

// Rewrites negative indices of a constant to count from the start and refuses indices out of
// range. The extents repeat over the flattened elements: with extents {4, 5}, indices [[-1, 2],
// [3, -5]] check elements 0 and 2 against 4 and elements 1 and 3 against 5, and become [[3, 2],
// [3, 0]].
template <typename OpType, typename AttrType>
Expected<NodeValue> CommonOperatorLoader<OpType, AttrType>::wrapConstantIndices(
    const OpType &op, NodeValue indices, llvm::ArrayRef<dim_t> extents,
    const char *what) {
  // Values that are not constants are not known while loading, so they are returned as they came.
  // Returning on empty extents also keeps the modulo by n below from dividing by zero; GatherND
  // passes none when its tuples have zero coordinates.
  auto *C = llvm::dyn_cast<Constant>(indices.getNode());
  if (!C || extents.empty()) {
    return indices;
  }
  // The argument is a zero used only for its type, so that one body serves 64-bit and 32-bit
  // indices. The return type is spelled out because the body returns both errors and plain values.
  auto wrap = [&](auto tag) -> Expected<NodeValue> {
    using IndexTy = decltype(tag);
    const auto H = C->getPayload().template getHandle<IndexTy>();
    const size_t n = extents.size();
    bool negative = false;
    for (size_t i = 0, e = H.size(); i < e; ++i) {
      // Widening both sides to signed 64 bits makes the negated extent below meaningful; dim_t
      // itself is a size.
      const int64_t index = int64_t(H.raw(i));
      const int64_t extent = int64_t(extents[i % n]);
      // For an extent of 4 the accepted indices run from -4 to 3. An extent of 0 accepts none.
      RETURN_ERR_IF_NOT(
          index >= -extent && index < extent,
          opErrMsg(op, strFormat("%s: index %lld is outside a dimension "
                                 "of %lld elements.",
                                 what, (long long)index, (long long)extent)),
          ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
      negative |= index < 0;
    }
    // With nothing to rewrite, the original constant is used and no second one is added to the
    // module.
    if (!negative) {
      return indices;
    }
    // The wrapped indices go to a new constant, because other nodes or names can still refer to
    // the original and expect its values.
    Constant *wrapped = module_.createConstant(
        C->getType(0), C->getName().str() + "_wrapped", C->getLayout());
    wrapped->ensureIsOwned();
    auto W = wrapped->getPayloadMutable().template getHandle<IndexTy>();
    // The first loop has already checked each index, so a negative one plus its extent lands
    // between 0 and the extent less one. The same modulo must be used in both loops, or an index
    // would be wrapped by an extent it was not checked against.
    for (size_t i = 0, e = H.size(); i < e; ++i) {
      const IndexTy index = H.raw(i);
      W.raw(i) = index < 0 ? IndexTy(index + IndexTy(extents[i % n])) : index;
    }
    return wrapped->getOutput();
  };
  switch (C->getElementType(0)) {
  case ElemKind::Int64ITy:
    return wrap(int64_t());
  case ElemKind::Int32ITy:
    return wrap(int32_t());
  default:
    return indices;
  }
}

// Loads both Gather and BatchGather, which differ here only in their default axis. The shape is
// computed and checked before the node is built.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadGatherOps(
    const std::string &typeName, const OpType &op, AttributeMap &dict) {
  NodeValue data, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 1));
  llvm::ArrayRef<dim_t> d = data.dims();
  // Gather defaults to axis 0 and BatchGather to axis 1. An "axis" attribute overrides either;
  // loadAxis gets the rank of the data to interpret it.
  unsigned batchDims = typeName == "Gather" ? 0 : 1;
  if (const AttrType *arg = findAttribute(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(batchDims,
                               loadAxis<unsigned>(arg, int(d.size())));
  }
  // The code below reads d[batchDims] and steps one past it, so the axis must exist. Scalar data
  // fails here, as does a BatchGather of 1D data without an "axis".
  RETURN_ERR_IF_NOT(
      batchDims < d.size(),
      opErrMsg(op, strFormat("%s: The data has %zu dimensions, none at "
                             "index %u.",
                             typeName.c_str(), d.size(), batchDims)),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // The shape of the indices replaces the gathered dimension: data {5, 6, 7} with indices {2, 3}
  // at axis 1 gives {5, 2, 3, 7}.
  ShapeVector dims(d.begin(), d.begin() + batchDims);
  dims.append(indices.dims().begin(), indices.dims().end());
  dims.append(d.begin() + batchDims + 1, d.end());
  // Only the check matters: the type is dropped, but a shape the module refuses ends the load
  // before the builder sees it.
  RETURN_IF_ERR(resultType(op, data.getElementType(), dims).takeError());
  const std::string name = loadOperatorName(op);
  indices = indicesForGather(name, indices);
  ASSIGN_VALUE_OR_RETURN_ERR(
      indices, wrapConstantIndices(op, indices, {d[batchDims]}, "Gather"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createGather(name, data, indices, batchDims)));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadGatherND(
    const std::string &, const OpType &op, AttributeMap &dict) {
  NodeValue data, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 1));
  // A scalar has no last dimension, and the tuple length is read from there with q.back().
  RETURN_IF_ERR(checkMinRank(op, indices, 1, "GatherND: Indices"));
  llvm::ArrayRef<dim_t> d = data.dims();
  llvm::ArrayRef<dim_t> q = indices.dims();
  // The leading "batch_dims" of data and indices are one batch: each
  // batch entry gathers from its own data.
  int32_t batchDims = 0;
  if (const AttrType *arg = findAttribute(dict, "batch_dims")) {
    ASSIGN_VALUE_OR_RETURN_ERR(batchDims, loadIntValue(arg));
  }
  // The order of the tests matters: the sizes are compared first, so take_front is not asked for
  // more dimensions than there are. At least one dimension must remain after the batch in both
  // inputs. Data {2, 5, 6} and indices {2, 3, 1} pass with "batch_dims" 1, since both start with
  // 2.
  RETURN_ERR_IF_NOT(
      batchDims >= 0 && size_t(batchDims) < q.size() &&
          size_t(batchDims) < d.size() &&
          q.take_front(batchDims) == d.take_front(batchDims),
      opErrMsg(op, strFormat("GatherND: 'batch_dims' %d is not a batch of "
                             "data %s and indices %s.",
                             batchDims, detail::shapeText(d).c_str(),
                             detail::shapeText(q).c_str())),
      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  const uint64_t k = q.back();
  // A tuple cannot have more coordinates than the data has dimensions after the batch. The
  // subtraction in the message cannot wrap, because batchDims is already known to be below the
  // rank.
  RETURN_ERR_IF_NOT(
      k + batchDims <= d.size(),
      opErrMsg(op, strFormat("GatherND: Index tuples of %lu coordinates for "
                             "data of %zu dimensions.",
                             (unsigned long)k, d.size() - batchDims)),
      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  // The result is the batch, then the index dimensions without the tuple length, then the data
  // dimensions that the tuple leaves open. Data {2, 5, 6} and indices {2, 3, 1} with "batch_dims"
  // 1 have k = 1 and give {2, 3, 6}.
  ShapeVector dims(d.begin(), d.begin() + batchDims);
  dims.append(q.begin() + batchDims, q.end() - 1);
  dims.append(d.begin() + batchDims + k, d.end());
  RETURN_IF_ERR(resultType(op, data.getElementType(), dims).takeError());
  const std::string name = loadOperatorName(op);
  indices = indicesForGather(name, indices);
  // Coordinate m of a tuple indexes dimension batchDims + m of the data.
  ASSIGN_VALUE_OR_RETURN_ERR(
      indices, wrapConstantIndices(op, indices, d.slice(batchDims, k),
                                   "GatherND"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createGatherND(name, data, indices, unsigned(batchDims))));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadGatherRanges(
    const std::string &, const OpType &op, AttributeMap &dict) {
  NodeValue data, ranges;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  // The data's shape is refused before the ranges are even looked up, so with two bad inputs the
  // error is about the data.
  RETURN_ERR_IF_NOT(data.dims().size() == 1,
                    opErrMsg(op, strFormat("GatherRanges: Data must be a 1D "
                                           "vector, but found vector size %zu ",
                                           data.dims().size())),
                    ErrorValue::ErrorCode::UNKNOWN);
  ASSIGN_VALUE_OR_RETURN_ERR(ranges, getNthInput(op, 1));
  RETURN_ERR_IF_NOT(
      ranges.dims().size() == 3,
      opErrMsg(op, strFormat("GatherRanges: Ranges must be a 3D vector, but "
                             "found vector size %zu ",
                             ranges.dims().size())),
      ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(
      ranges.dims()[2] == 2,
      opErrMsg(op, strFormat("GatherRanges: Last dimension of ranges must be "
                             "2, but found %s",
                             std::to_string(ranges.dims()[2]).c_str())),
      ErrorValue::ErrorCode::UNKNOWN);
  // There is no default: the result is a vector of exactly this many elements in its type, so the
  // size has to be known while loading.
  const AttrType *arg = findAttribute(dict, "maxOutputSize");
  RETURN_ERR_IF_NOT(arg,
                    opErrMsg(op, "GatherRanges: Require maxOutputSize "
                                 "when loading GatherRanges."),
                    ErrorValue::ErrorCode::UNKNOWN);
  int32_t maxOutputSize;
  ASSIGN_VALUE_OR_RETURN_ERR(maxOutputSize, loadIntValue(arg));
  // This must precede the casts to dim_t and unsigned below, which would turn -1 into a huge size.
  // Zero passes.
  RETURN_ERR_IF_NOT(maxOutputSize >= 0,
                    opErrMsg(op, strFormat("GatherRanges: maxOutputSize %d is "
                                           "negative.",
                                           maxOutputSize)),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  RETURN_IF_ERR(resultType(op, data.getElementType(), {dim_t(maxOutputSize)})
                    .takeError());
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createGatherRanges(loadOperatorName(op), data, ranges,
                                        unsigned(maxOutputSize))));
  return Error::success();
}

TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq

// Caffe2 shape and data-movement, elementwise, activation, loss, reduction,
// selection and unary operators.

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "Caffe2OperatorSupport.h"

#include "llvm/Support/ErrorHandling.h"

#include <algorithm>
#include <limits>

namespace tarq {

using namespace caffe2_operators;

//===----------------------------------------------------------------------===//
// Shape and data movement
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadShapeOperator(ShapeOp member,
                                           const caffe2::OperatorDef &op,
                                           ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  // The members that read their operands themselves; every other member
  // reads input 0 first.
  if (member == ShapeOp::Free) {
    // Free succeeds without looking up an operand or registering an output, so this return has to
    // stay ahead of the input and output checks.
    return Error::success();
  }
  if (member == ShapeOp::Transpose) {
    return loadTranspose(op, dict, "axes");
  }
  if (member == ShapeOp::MatMul) {
    return loadMatMul(op, dict);
  }
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  // dims is a view of the shape, not a copy; cases that change a dimension build a ShapeVector of
  // their own.
  llvm::ArrayRef<dim_t> dims = in.dims();

  switch (member) {
  case ShapeOp::Free:
  case ShapeOp::Transpose:
  case ShapeOp::MatMul:
    break; // Loaded above.
  case ShapeOp::StopGradient:
  case ShapeOp::ScaleGradient:
    // Both act as the identity on the forward value: the output name becomes another name for the
    // input value and no node is added. Arguments such as a gradient scale are not read.
    return registerOutput(op, in);
  case ShapeOp::Squeeze: {
    std::vector<dim_t> axes;
    ASSIGN_VALUE_OR_RETURN_ERR(axes, getShape<dim_t>(findArg(dict, "dims")));
    for (dim_t axis : axes) {
      // axis is unsigned, so one upper bound covers the range, and it must be tested before
      // dims[axis] is read. For {1, 3, 1}, axes 0 and 2 are accepted and axis 1 is refused because
      // its size is 3.
      RETURN_ERR_IF_NOT(
          axis < dims.size() && dims[axis] == 1,
          ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          opErrMsg(op, strFormat("Squeeze can only remove a dimension of "
                                 "size 1, not dimension %u of %zu.",
                                 axis, dims.size())));
    }
    return registerOutput(op, function_->createSqueeze(opName, in, axes));
  }
  case ShapeOp::Tile: {
    const caffe2::Argument *tilesArg = findArg(dict, "tiles");
    const caffe2::Argument *axisArg = findArg(dict, "axis");
    RETURN_ERR_IF_NOT(tilesArg && axisArg,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "Tile needs \"tiles\" and \"axis\"."));
    int32_t tiles, axis;
    ASSIGN_VALUE_OR_RETURN_ERR(tiles, loadIntValue(tilesArg));
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadIntValue(axisArg));
    // axis is tested for its range before it indexes dims, and the product is formed in 64 bits so
    // that it cannot wrap before it is compared with maxDim: 65536 * 65536 would be 0 in 32 bits.
    // After this check the multiplication of outDims[axis] fits dim_t.
    RETURN_ERR_IF_NOT(
        tiles >= 1 && axis >= 0 && size_t(axis) < dims.size() &&
            uint64_t(dims[axis]) * uint64_t(tiles) <= maxDim,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("Tile %d times along axis %d does not fit an "
                               "input of %zu dimensions.",
                               tiles, axis, dims.size())));
    // {2, 3} tiled 4 times along axis 1 becomes {2, 12}. This shape is computed for checkShape
    // alone; createTile works from tiles and axis.
    ShapeVector outDims(dims.begin(), dims.end());
    outDims[axis] *= dim_t(tiles);
    RETURN_IF_ERR(checkShape(op, in.getElementType(), outDims));
    return registerOutput(
        op, function_->createTile(opName, in, unsigned(tiles), unsigned(axis)));
  }
  case ShapeOp::NCHW2NHWC:
    RETURN_IF_ERR(checkRank(op, in, 4, "input"));
    // The argument NCHW2NHWC is the axis order, not the case label of the same name. An input of
    // {1, 3, 224, 224} comes out as {1, 224, 224, 3}.
    return registerOutput(
        op, function_->createTranspose(opName, in, NCHW2NHWC, "*"));
  case ShapeOp::CopyCPUToMKL:
  case ShapeOp::CopyMKLToCPU:
  case ShapeOp::Copy:
  case ShapeOp::EnsureCPUOutput:
  case ShapeOp::EnsureDense:
    // These copies become a reshape to the same shape. The node is named after the input's node
    // and not after the operator, and the output name refers to the new node.
    return registerOutput(op, function_->createReshape(in.getNode()->getName(),
                                                       in, dims, "*"));
  case ShapeOp::Slice: {
    std::vector<int64_t> starts, ends;
    ASSIGN_VALUE_OR_RETURN_ERR(starts, getShape<int64_t>(findArg(dict, "starts")));
    ASSIGN_VALUE_OR_RETURN_ERR(ends, getShape<int64_t>(findArg(dict, "ends")));
    RETURN_ERR_IF_NOT(
        starts.size() == ends.size(), ErrorCode::UNKNOWN,
        opErrMsg(op, strFormat("Slice starts %lu and %lu ends must be the same "
                               "size.",
                               (unsigned long)starts.size(),
                               (unsigned long)ends.size())));
    // Equal counts of starts and ends were checked above, so comparing starts alone covers both,
    // and the loop can index starts, ends and dims with one i.
    RETURN_ERR_IF_NOT(
        starts.size() == dims.size(), ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("Slice needs one start and one end for each of "
                               "the %zu dimensions, not %zu.",
                               dims.size(), starts.size())));
    ShapeVector begin, end;
    for (size_t i = 0; i < starts.size(); ++i) {
      // -1 is the one negative value let through; it stands for the end of the dimension and is
      // replaced below.
      for (int64_t v : {starts[i], ends[i]}) {
        RETURN_ERR_IF_NOT(
            v >= -1, ErrorCode::UNKNOWN,
            opErrMsg(op, strFormat("Indices should never be negative, but "
                                   "found %lld ",
                                   (long long)v)));
      }
      // For a dimension of 10, a start of 2 and an end of -1 give s = 2 and e = 10, the range [2,
      // 10) with an exclusive end. s cannot be negative after this, so s <= e and e <= dims[i] are
      // enough to keep both inside the dimension and make the casts to dim_t exact.
      const int64_t s = starts[i] == -1 ? int64_t(dims[i]) : starts[i];
      const int64_t e = ends[i] == -1 ? int64_t(dims[i]) : ends[i];
      RETURN_ERR_IF_NOT(
          s <= e && e <= int64_t(dims[i]),
          ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          opErrMsg(op, strFormat("Slice [%lld, %lld) does not fit dimension "
                                 "%zu of %u elements.",
                                 (long long)s, (long long)e, i, dims[i])));
      begin.push_back(dim_t(s));
      end.push_back(dim_t(e));
    }
    return registerOutput(op, function_->createSlice(opName, in, begin, end));
  }
  case ShapeOp::Cast: {
    const caffe2::Argument *toArg = findArg(dict, "to");
    RETURN_ERR_IF_NOT(toArg, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "Cast needs the argument \"to\"."));
    int32_t to;
    ASSIGN_VALUE_OR_RETURN_ERR(to, loadIntValue(toArg));
    const ElemKind kind = in.getElementType();
    // No conversion is built: the target has to equal the input's kind, and the output name is
    // bound to the input itself. A cast from int32 to int64, for example, fails in the INT64 case.
    switch (to) {
    case caffe2::TensorProto::FLOAT:
      RETURN_ERR_IF_NOT(kind == ElemKind::FloatTy, ErrorCode::UNKNOWN,
                        opErrMsg(op, "Can only cast float to float."));
      break;
    case caffe2::TensorProto::INT32:
      RETURN_ERR_IF_NOT(kind == ElemKind::Int32ITy, ErrorCode::UNKNOWN,
                        opErrMsg(op, "Can only cast int32 to int32."));
      break;
    case caffe2::TensorProto::INT64:
      RETURN_ERR_IF_NOT(kind == ElemKind::Int64ITy, ErrorCode::UNKNOWN,
                        opErrMsg(op, "Can only cast int64 to int64."));
      break;
    default:
      return MAKE_ERR(ErrorCode::UNKNOWN,
                      opErrMsg(op, "Unsupported Cast type."));
    }
    return registerOutput(op, in);
  }
  case ShapeOp::HalfToFloat:
    // An input that is already FloatTy passes this test as well and still gets the conversion
    // node.
    RETURN_ERR_IF_NOT(isFPType(in.getElementType()),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                      opErrMsg(op, "HalfToFloat needs a floating-point "
                                   "input."));
    return registerOutput(
        op, function_->createConvertTo(
                opName + ".ConvertInput", in,
                module_.uniqueType(ElemKind::FloatTy, dims)));
  case ShapeOp::ScatterAssign:
    return loadScatterAssign(op, in);
  }
  // The breaks that leave the outer switch belong to members that returned before it, so no member
  // gets here. A new member needs a case that returns.
  llvm_unreachable("every member of the Shape family is handled above");
}

/// ScatterAssign: data (\p in), indices, slices.
Error Caffe2ModelLoader::loadScatterAssign(const caffe2::OperatorDef &op,
                                           NodeValue in) {
  const std::string opName = loadOperatorName(op);
  llvm::ArrayRef<dim_t> dims = in.dims();
  // The caller asked for one input; the two further operands are required here, before inputs 1
  // and 2 are looked up.
  RETURN_IF_ERR(checkInputs(op, 3));
  NodeValue indices, slices;
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(slices, getNodeValueByName(op.input(2)));
  RETURN_IF_ERR(checkRank(op, indices, 1, "indices"));
  // The data's rank is tested before drop_front is applied to its shape. With data {10, 4} and 3
  // indices the slices must be {3, 4}: one leading entry per index, and beyond that the shape of a
  // data row.
  RETURN_ERR_IF_NOT(
      isNonQuantizedIntElemKind(indices.getElementType()) && !dims.empty() &&
          slices.dims().size() == dims.size() &&
          slices.dims()[0] == indices.dims()[0] &&
          slices.dims().drop_front() == dims.drop_front() &&
          slices.getElementType() == in.getElementType(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "ScatterAssign needs integer indices, one slice of the "
                   "data's rows and kind per index."));
  // The scatter takes an index matrix with one row per slice, so {3} becomes {3, 1}, a single
  // coordinate that selects a row of the data. With cumulative off, a slice replaces the row
  // instead of being added to it.
  NodeValue indices2D = function_->createReshape(
      opName + ".indices.2d", indices, {indices.dims()[0], 1}, "*");
  return registerOutput(op, function_->createScatterData(
                                opName, in, indices2D, slices,
                                /* cumulative */ false));
}

//===----------------------------------------------------------------------===//
// Elementwise, activation and loss operators
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadElementwiseOperator(ElementwiseOp member,
                                                 const caffe2::OperatorDef &op,
                                                 ArgumentMap &dict) {
  // One input is enough for the common part; the members with more operands fetch them in their
  // own case through inputAt.
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  llvm::ArrayRef<dim_t> dims = in.dims();

  switch (member) {
  case ElementwiseOp::Swish:
    return registerOutput(op, function_->createSwish(opName, in));
  case ElementwiseOp::Logit: {
    float eps;
    ASSIGN_VALUE_OR_RETURN_ERR(eps, getFloatOr(dict, "eps", 1e-6f));
    return registerOutput(op, function_->createLogit(opName, in, eps));
  }
  case ElementwiseOp::Clip: {
    float lo, hi;
    // A bound that is not given becomes the lowest or largest finite float, so a Clip with just
    // max = 6 leaves all finite values below 6 unchanged.
    ASSIGN_VALUE_OR_RETURN_ERR(
        lo, getFloatOr(dict, "min", std::numeric_limits<float>::lowest()));
    ASSIGN_VALUE_OR_RETURN_ERR(
        hi, getFloatOr(dict, "max", std::numeric_limits<float>::max()));
    return registerOutput(op, function_->createClip(opName, in, lo, hi));
  }
  case ElementwiseOp::Mod: {
    const caffe2::Argument *divisorArg = findArg(dict, "divisor");
    RETURN_ERR_IF_NOT(divisorArg, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "Mod needs the argument \"divisor\"."));
    int32_t divisor;
    ASSIGN_VALUE_OR_RETURN_ERR(divisor, loadIntValue(divisorArg));
    // A divisor of at least 1 rules out division by zero. sign_follow_divisor is read as an
    // integer, and whatever is not 0 turns the flag on.
    RETURN_ERR_IF_NOT(
        divisor >= 1, ErrorCode::UNKNOWN,
        opErrMsg(op, strFormat("Divisor must not be less than 1, but found "
                               "%ld ",
                               long(divisor))));
    int32_t signFollow;
    ASSIGN_VALUE_OR_RETURN_ERR(signFollow,
                               getIntOr(dict, "sign_follow_divisor", 0));
    return registerOutput(op, function_->createModulo(opName, in,
                                                      int64_t(divisor),
                                                      signFollow != 0));
  }
  case ElementwiseOp::Scale: {
    float scale;
    ASSIGN_VALUE_OR_RETURN_ERR(scale, getFloatOr(dict, "scale", 1.0f));
    // The factor is spread over the input's shape so that the elementwise multiplication has
    // operands of one shape. Without a scale argument the factor is 1.
    NodeValue splat = function_->createSplat(
        opName + ".scales", module_.uniqueType(ElemKind::FloatTy, dims), scale);
    return registerOutput(op, function_->createMul(opName, in, splat));
  }
  case ElementwiseOp::AveragedLoss: {
    // The mean of every element: a scalar.
    uint64_t count;
    // count is 64-bit and compared with maxDim before the cast to dim_t. The lower limit of 1
    // keeps the mean from being taken over no elements. {2, 3} is flattened to {6}, and reducing
    // axis 0 then leaves no dimension.
    elementCount(dims, count);
    RETURN_ERR_IF_NOT(count >= 1 && count <= maxDim,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "AveragedLoss needs 1 to 2^32 - 1 "
                                   "elements."));
    NodeValue flat = in;
    if (dims.size() != 1) {
      flat = function_->createReshape(opName + ".flatten", in, {dim_t(count)},
                                      "*");
    }
    return registerOutput(
        op, function_->createBatchedReduceMean(opName, flat, {0}));
  }
  case ElementwiseOp::EQ: {
    NodeValue other;
    ASSIGN_VALUE_OR_RETURN_ERR(other, inputAt(op, 1));
    // No broadcast is inserted, so {2, 3} against {3} is refused.
    RETURN_ERR_IF_NOT(other.dims() == dims &&
                          other.getElementType() == in.getElementType(),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "EQ compares operands of one shape and "
                                   "kind."));
    return registerOutput(op, function_->createCmpEQ(opName, in, other));
  }
  case ElementwiseOp::SigmoidCrossEntropyWithLogits: {
    NodeValue other;
    ASSIGN_VALUE_OR_RETURN_ERR(other, inputAt(op, 1));
    RETURN_ERR_IF_NOT(other.dims() == dims && !dims.empty(),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "Logits and targets must have one shape of "
                                   "at least one dimension."));
    return registerOutput(op, function_->createSigmoidCrossEntropyWithLogits(
                                  opName, in, other));
  }
  case ElementwiseOp::ElementwiseLinear: {
    // X * w + b along the axis.
    NodeValue w, bias;
    ASSIGN_VALUE_OR_RETURN_ERR(w, inputAt(op, 1));
    ASSIGN_VALUE_OR_RETURN_ERR(bias, inputAt(op, 2));
    int32_t axis;
    ASSIGN_VALUE_OR_RETURN_ERR(axis, getIntOr(dict, "axis", 1));
    for (NodeValue v : {w, bias}) {
      // w and b each cover consecutive dimensions of X starting at axis, and each of their extents
      // must match or be 1. For X {8, 4, 5} and axis 1, the shapes {4}, {4, 5} and {4, 1} fit,
      // while {5} does not. A negative axis makes fits false at once, and the loop condition then
      // keeps dims from being indexed.
      bool fits = axis >= 0 && size_t(axis) + v.dims().size() <= dims.size();
      for (size_t i = 0; fits && i < v.dims().size(); ++i) {
        fits = v.dims()[i] == 1 || v.dims()[i] == dims[axis + i];
      }
      RETURN_ERR_IF_NOT(fits, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                        opErrMsg(op, strFormat("w and b do not fit X along "
                                               "axis %d.",
                                               axis)));
    }
    return registerOutput(op, function_->createElementwiseLinear(
                                  opName, in, w, bias, unsigned(axis)));
  }
  }
  llvm_unreachable("every member of the Elementwise family is handled above");
}

//===----------------------------------------------------------------------===//
// Reductions and selections
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadReductionOperator(ReductionOp member,
                                               const caffe2::OperatorDef &op,
                                               ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkOutputs(op));
  if (member == ReductionOp::ReduceBackMean) {
    // This check and the one for Mean come before checkInputs so that the operator's own message
    // is reported. Here it also refuses extra inputs, which checkInputs(op, 1) lets through, as
    // Mean with several inputs shows.
    RETURN_ERR_IF_NOT(op.input_size() == 1, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Only single input is supported."));
  }
  if (member == ReductionOp::Mean) {
    RETURN_ERR_IF_NOT(op.input_size() >= 1, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Expect at least one input."));
  }
  RETURN_IF_ERR(checkInputs(op, 1));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  llvm::ArrayRef<dim_t> dims = in.dims();
  const size_t r = dims.size();

  switch (member) {
  case ReductionOp::ReduceBackSum:
  case ReductionOp::ReduceBackMean: {
    // With rank 2 or more, removing the last axis leaves at least one dimension: {4, 5} becomes
    // {4}.
    RETURN_ERR_IF_NOT(r >= 2, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Input should be at least 2D."));
    if (member == ReductionOp::ReduceBackSum) {
      // Lengths would reduce only a prefix of each row.
      RETURN_ERR_IF_NOT(op.input_size() == 1,
                        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                        opErrMsg(op, "ReduceBackSum with a lengths input is "
                                     "not supported."));
      return registerOutput(op, function_->createBatchedReduceAdd(
                                    opName, in, {unsigned(r - 1)}));
    }
    if (const caffe2::Argument *arg = findArg(dict, "num_reduce_dim")) {
      int32_t n;
      ASSIGN_VALUE_OR_RETURN_ERR(n, loadIntValue(arg));
      RETURN_ERR_IF_NOT(n == 1, ErrorCode::UNKNOWN,
                        opErrMsg(op, "Supporting reducing only one "
                                     "dimension."));
    }
    return registerOutput(op, function_->createBatchedReduceMean(
                                  opName, in, {unsigned(r - 1)}));
  }
  case ReductionOp::Mean: {
    // The mean of several tensors is computed as one reduction: they are stacked along a new
    // leading axis and averaged over it. Three inputs of {2, 5} are joined to {6, 5}, reshaped to
    // {3, 2, 5} and reduced to {2, 5}.
    std::vector<NodeValue> inputs{in};
    for (int i = 1; i < op.input_size(); ++i) {
      NodeValue v;
      ASSIGN_VALUE_OR_RETURN_ERR(v, getNodeValueByName(op.input(i)));
      inputs.push_back(v);
    }
    // A single input is its own mean. Returning here also lets an input of rank 0 through, which
    // the stacking below refuses.
    if (inputs.size() == 1) {
      return registerOutput(op, in);
    }
    for (size_t i = 1; i < inputs.size(); ++i) {
      RETURN_ERR_IF_NOT(
          inputs[i].dims() == dims, ErrorCode::UNKNOWN,
          opErrMsg(op, "All inputs should have the same shape, violating "
                       "input " +
                           op.input(int(i))));
      // Equal shapes do not imply equal types, so the types are compared as well before the inputs
      // are joined into one tensor.
      RETURN_ERR_IF_NOT(inputs[i].getType() == in.getType(),
                        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                        opErrMsg(op, "All inputs should have the same type, "
                                     "violating input " +
                                         op.input(int(i))));
    }
    const dim_t n = dim_t(inputs.size());
    // dims[0] * n is the leading extent of the concatenation, so it is computed in 64 bits and has
    // to fit dim_t.
    RETURN_ERR_IF_NOT(r >= 1 && uint64_t(dims[0]) * n <= maxDim,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "Mean needs inputs of at least one "
                                   "dimension."));
    ShapeVector stacked{n};
    stacked.append(dims.begin(), dims.end());
    RETURN_IF_ERR(checkShape(op, in.getElementType(), stacked));
    // Joining along axis 0 keeps the elements of each input together, so the reshape puts input i
    // at index i of the new axis.
    NodeValue joined = function_->createConcat(opName + ".concat", inputs, 0);
    NodeValue reshaped =
        function_->createReshape(opName + ".reshape", joined, stacked, "*");
    return registerOutput(op, function_->createBatchedReduceMean(
                                  opName + ".reduceMean", reshaped, {0}));
  }
  case ReductionOp::LpNorm: {
    int32_t p, average;
    ASSIGN_VALUE_OR_RETURN_ERR(p, getIntOr(dict, "p", 2));
    RETURN_ERR_IF_NOT(p == 1 || p == 2, ErrorCode::UNKNOWN,
                      opErrMsg(op, "p should be either 1 or 2."));
    ASSIGN_VALUE_OR_RETURN_ERR(average, getIntOr(dict, "average", 0));
    RETURN_ERR_IF_NOT(average == 0, ErrorCode::UNKNOWN,
                      opErrMsg(op, "average is not supported."));
    uint64_t count;
    elementCount(dims, count);
    RETURN_ERR_IF_NOT(r >= 1 && count <= maxDim,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "LpNorm needs an input of at least one "
                                   "dimension."));
    // The result is the sum of |x| for p = 1 and the sum of x * x for p = 2; no root is taken. [3,
    // -4] gives 7 and 25 respectively.
    NodeValue t = p == 1 ? NodeValue(function_->createAbs(opName, in))
                         : NodeValue(function_->createPow(opName, in, 2.0f));
    NodeValue flat =
        function_->createReshape(opName + ".reshape1D", t, {dim_t(count)}, "*");
    // The output type is given explicitly as {1}, so the norm stays a vector of one element, where
    // AveragedLoss gives a scalar.
    TypeRef outTy = module_.uniqueTypeWithNewShape(in.getType(), {1});
    return registerOutput(op, function_->createBatchedReduceAdd(
                                  opName + ".sum", outTy, flat, {0}));
  }
  case ReductionOp::ArgMin: {
    RETURN_ERR_IF_NOT(r >= 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "ArgMin needs an input of at least one "
                                   "dimension."));
    // Caffe2 reduces the last axis unless told otherwise.
    unsigned axis = unsigned(r - 1);
    // Without an argument axis keeps the value r - 1, which is valid because r >= 1 was checked
    // above; for rank 0 the subtraction would wrap. A given axis is resolved against the rank by
    // loadAxis.
    if (const caffe2::Argument *arg = findArg(dict, "axis")) {
      ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, int32_t(r)));
    }
    int32_t keepDims;
    // The reduced axis is kept with size 1 by default: {4, 5} along axis 1 gives {4, 1}, or {4}
    // with keepdims 0.
    ASSIGN_VALUE_OR_RETURN_ERR(keepDims, getIntOr(dict, "keepdims", 1));
    return registerOutput(op, function_->createArgMin(opName, in, axis,
                                                      keepDims != 0,
                                                      ElemKind::Int64ITy));
  }
  case ReductionOp::TopK:
    return loadTopK(op, dict, in);
  }
  llvm_unreachable("every member of the Reduction family is handled above");
}

/// TopK of \p in: k from the constant input 1 or the argument "k".
Error Caffe2ModelLoader::loadTopK(const caffe2::OperatorDef &op,
                                  ArgumentMap &dict, NodeValue in) {
  const std::string opName = loadOperatorName(op);
  llvm::ArrayRef<dim_t> dims = in.dims();
  const size_t r = dims.size();
  // k has two sources, and a second input takes precedence: the argument "k" is then not looked
  // at. Either way k is held as int64_t until its range is checked, and is narrowed to unsigned
  // only when the node is built.
  RETURN_ERR_IF_NOT(
      op.input_size() <= 2, ErrorCode::UNKNOWN,
      opErrMsg(op, strFormat("TopK: Maximum number of inputs is 2, but found "
                             "input size %d ",
                             op.input_size())));
  RETURN_ERR_IF_NOT(r >= 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "TopK needs an input of at least one "
                                 "dimension."));
  int64_t k;
  if (op.input_size() == 2) {
    // k determines the shape of the result, so its value must be available while loading; hence
    // the demand for a Constant.
    Constant *C = getConstantByNameOrNull(op.input(1));
    RETURN_ERR_IF_NOT(C, ErrorCode::UNKNOWN,
                      opErrMsg(op, "TopK: Non-constant k is not supported by "
                                   "Tarq." +
                                       notFoldedNote(op.input(1))));
    RETURN_ERR_IF_NOT(
        C->getOutput().getElementType() == ElemKind::Int64ITy,
        ErrorCode::UNKNOWN,
        opErrMsg(
            op, strFormat(
                    "TopK: k input must be of type Int64, but "
                    "found input type '%s' ",
                    C->getOutput().getType()->getElementName().str().c_str())));
    // Guards raw(0) against a constant with no elements. If it holds more than one, the first is
    // used.
    RETURN_ERR_IF_NOT(C->getOutput().getType()->size() >= 1,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "TopK: the k input holds no value."));
    k = C->getPayload().getHandle<int64_t>().raw(0);
  } else {
    const caffe2::Argument *kArg = findArg(dict, "k");
    RETURN_ERR_IF_NOT(kArg, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "TopK needs the argument \"k\"."));
    int32_t k32;
    ASSIGN_VALUE_OR_RETURN_ERR(k32, loadIntValue(kArg));
    k = k32;
  }
  if (const caffe2::Argument *arg = findArg(dict, "axis")) {
    unsigned axis;
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, int32_t(r)));
    // createTopK is given no axis, so the argument can do no more than confirm the last dimension:
    // for rank 3 the axis has to resolve to 2.
    RETURN_ERR_IF_NOT(axis == r - 1, ErrorCode::UNKNOWN,
                      opErrMsg(op, strFormat("TopK: Currently only support "
                                             "axis %u being last dimension %u ",
                                             axis, unsigned(r - 1))));
  }
  // For an input of {4, 10}, k from 1 to 10 is accepted. The check must stay ahead of the cast to
  // unsigned below, which would change a negative or very large k.
  RETURN_ERR_IF_NOT(
      k >= 1 && k <= int64_t(dims[r - 1]),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("TopK: k %lld must lie in [1, %u], the extent of "
                             "the last dimension.",
                             (long long)k, dims[r - 1])));
  TopKNode *topK =
      function_->createTopK(opName, in, unsigned(k), ElemKind::Int32ITy);
  // At most two names are bound, for the values and the indices, even when the operator lists more
  // outputs.
  return addNodeAsOutput(op, topK, std::min(op.output_size(), 2));
}

//===----------------------------------------------------------------------===//
// Unary and normalization operators
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadUnaryOperator(UnaryOp member,
                                           const caffe2::OperatorDef &op,
                                           ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  // Negative reads its operands itself.
  if (member == UnaryOp::Negative) {
    return loadNeg(op, dict);
  }
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue x;
  ASSIGN_VALUE_OR_RETURN_ERR(x, getNodeValueByName(op.input(0)));
  // T carries the shape and kind of x, so the splats built from it can be combined with x element
  // by element.
  TypeRef T = x.getType();

  switch (member) {
  case UnaryOp::Negative:
    break; // Loaded above.
  case UnaryOp::Gelu:
    return registerOutput(op, function_->createGelu(opName, x));
  case UnaryOp::Softplus:
    return registerOutput(op, function_->createSoftPlus(opName, x));
  case UnaryOp::Log1p: {
    // Composed from basic nodes as log(x + 1), so x = 0 gives 0.
    NodeValue ones = function_->createSplat(opName + ".ones", T, 1.0f);
    NodeValue sum = function_->createAdd(opName + ".add", x, ones);
    return registerOutput(op, function_->createLog(opName + ".log", sum));
  }
  case UnaryOp::Sign: {
    // Two selects build the result: the first gives 1 where x > 0 and 0 elsewhere, the second puts
    // -1 where x < 0 and keeps the first result otherwise. For x = [-2, 0, 3], fillPos is [0, 0,
    // 1] and the output is [-1, 0, 1]. Zero fails both strict comparisons and so stays 0.
    NodeValue zeroes = function_->createSplat(opName + ".zeroes", T, 0.0f);
    NodeValue isPos = function_->createCmpLT(opName + ".isPos", zeroes, x);
    NodeValue isNeg = function_->createCmpLT(opName + ".isNeg", x, zeroes);
    NodeValue posOnes = function_->createSplat(opName + ".posOnes", T, 1.0f);
    NodeValue negOnes = function_->createSplat(opName + ".negOnes", T, -1.0f);
    NodeValue fillPos =
        function_->createSelect(opName + ".fillPos", isPos, posOnes, zeroes);
    return registerOutput(op, function_->createSelect(opName + ".fillNeg",
                                                      isNeg, negOnes, fillPos));
  }
  case UnaryOp::RMSNorm:
    return loadRMSNorm(op, dict, x);
  }
  llvm_unreachable("every member of the Unary family is handled above");
}

/// RMSNorm of the 2-D \p x with the 1-D gamma and beta of inputs 1 and 2.
Error Caffe2ModelLoader::loadRMSNorm(const caffe2::OperatorDef &op,
                                     ArgumentMap &dict, NodeValue x) {
  const std::string opName = loadOperatorName(op);
  // The caller checked for a single input; three are read here and two outputs are bound, so both
  // counts are required anew.
  RETURN_IF_ERR(checkInputs(op, 3));
  RETURN_IF_ERR(checkOutputs(op, 2));
  // The three rank checks come first because the shape check further down reads x.dims()[1],
  // gamma.dims()[0] and beta.dims()[0]. For X of {8, 16}, gamma and beta must both be {16}.
  RETURN_ERR_IF_NOT(x.dims().size() == 2, ErrorCode::UNKNOWN,
                    opErrMsg(op, "X should be a 2D tensor."));
  NodeValue gamma, beta;
  ASSIGN_VALUE_OR_RETURN_ERR(gamma, getNodeValueByName(op.input(1)));
  RETURN_ERR_IF_NOT(gamma.dims().size() == 1, ErrorCode::UNKNOWN,
                    opErrMsg(op, "gamma should be a 1D tensor."));
  ASSIGN_VALUE_OR_RETURN_ERR(beta, getNodeValueByName(op.input(2)));
  RETURN_ERR_IF_NOT(beta.dims().size() == 1, ErrorCode::UNKNOWN,
                    opErrMsg(op, "beta should be a 1D tensor."));
  RETURN_ERR_IF_NOT(
      gamma.dims()[0] == x.dims()[1] && beta.dims()[0] == x.dims()[1] &&
          gamma.getElementType() == x.getElementType() &&
          beta.getElementType() == x.getElementType(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "gamma and beta must hold one value of X's kind per "
                   "column."));
  float eps;
  ASSIGN_VALUE_OR_RETURN_ERR(eps, getFloatOr(dict, "eps", 0.0f));
  // createRMSNorm returns a pair of nodes. Result 0 of the first becomes output 0 and result 0 of
  // the second becomes output 1. Both are entered in namedValues_ directly, where later operators
  // find them by name, so swapping the two would hand each consumer the wrong tensor.
  auto nodes = function_->createRMSNorm(opName, x, gamma, beta, eps);
  namedValues_[op.output(0)] = nodes.first->getNthResult(0);
  namedValues_[op.output(1)] = nodes.second->getNthResult(0);
  return Error::success();
}

} // namespace tarq

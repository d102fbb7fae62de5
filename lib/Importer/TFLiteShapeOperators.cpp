// The TFLite operator loaders that move data or change shapes: reshape,
// slices and splits, transposes, resizes, depth and batch rearrangements,
// gathers, tiles, shapes, packs and unpacks, and the custom detection and
// audio operators.

#include "TFLiteLoaderSupport.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>

using namespace tarq;
using namespace tarq::tflite_loader;

namespace {

/// The elements of an index32 constant, or false for another node.
bool readInt32Constant(NodeValue value, std::vector<int32_t> &out) {
  // A value without a node takes the same false return as a node that is not a constant, and in
  // both cases out is left untouched. Callers must therefore test the result before they use the
  // vector.
  auto *C = llvm::dyn_cast_or_null<Constant>(value.getNode());
  if (!C || C->getOutput().getType()->getElementType() != ElemKind::Int32ITy) {
    return false;
  }
  auto H = C->getHandle<int32_t>();
  // Elements are appended in flat storage order and the shape is not looked at, so a 2x2 constant
  // gives four values. Callers start from an empty vector and check length or rank themselves.
  for (size_t i = 0, e = C->getPayload().getRealNumElements(); i < e; ++i) {
    out.push_back(H.raw(i));
  }
  return true;
}

} // namespace

//===----------------------------------------------------------------------===//
// Reshape
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadReshape(const tflite::Operator *op,
                                     const OperatorInfo &opInfo) {
  // Only operand 0 is read here. The target shape is the declared output shape, unless that shape
  // is undefined and the options carry a new_shape; then the block below works the shape out and
  // replaces outTy.
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  bool undefined;
  ASSIGN_VALUE_OR_RETURN_ERR(undefined, isOutputShapeUndefined(op, 0));
  auto *opts = op->builtin_options_as_ReshapeOptions();
  if (undefined && opts && opts->new_shape()) {
    auto *newShape = opts->new_shape();
    // Bounds the number of dimensions before a shape is built from a list whose length comes from
    // the model.
    RETURN_ERR_IF_NOT(newShape->size() <= maxTensorDimensions,
                      opErrMsg(opInfo, "New shape has more than 6 "
                                       "dimensions!"));
    // Product of the sizes that are given, with -1 entries left out. For a 2x3x4 input and
    // new_shape {-1, 6}, known ends as 6 and count is 24, so the -1 becomes 24 / 6 = 4.
    dim_t known = 1;
    bool inferred = false;
    for (int32_t d : *newShape) {
      RETURN_ERR_IF_NOT(d >= -1, opErrMsg(opInfo, "Invalid new shape value!"));
      if (d == -1) {
        inferred = true;
      } else {
        known *= dim_t(d);
      }
    }
    dim_t count;
    RETURN_ERR_IF_NOT(elementCount(input.dims(), count),
                      opErrMsg(opInfo, "Input has too many elements!"));
    // Protects the division count / known below: {0, -1} makes known 0. A zero without a -1 passes
    // this test, and the resulting shape is then judged by validShape.
    RETURN_ERR_IF_NOT(!inferred || known != 0,
                      opErrMsg(opInfo, "New shape cannot infer a dimension "
                                       "next to a zero!"));
    std::vector<dim_t> dims;
    for (int32_t d : *newShape) {
      dims.push_back(d == -1 ? count / known : dim_t(d));
    }
    RETURN_ERR_IF_NOT(validShape(outTy->getElementType(), dims),
                      opErrMsg(opInfo, "New shape is not a valid shape!"));
    outTy = mod_.uniqueTypeWithNewShape(outTy, dims);
  }
  // Only the dimensions of outTy are handed on. They come from the model's declaration or from the
  // new_shape branch above.
  NodeValue result =
      F_->createReshape(opInfo.name, input, outTy->dims(), "*");
  return setOutputNodeValue(op, result);
}

//===----------------------------------------------------------------------===//
// Strided slice, slice and split
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadStridedSlice(const tflite::Operator *op,
                                          const OperatorInfo &opInfo) {
  // An operator without options keeps every mask at 0, so each begin, end and stride then counts
  // exactly as given.
  int32_t beginMask = 0, endMask = 0, ellipsisMask = 0, newAxisMask = 0,
          shrinkMask = 0;
  if (auto *opts = op->builtin_options_as_StridedSliceOptions()) {
    beginMask = opts->begin_mask();
    endMask = opts->end_mask();
    ellipsisMask = opts->ellipsis_mask();
    newAxisMask = opts->new_axis_mask();
    shrinkMask = opts->shrink_axis_mask();
  }
  NodeValue input, beginV, endV, stridesV;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(beginV, getInputNodeValue(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(endV, getInputNodeValue(op, 2));
  ASSIGN_VALUE_OR_RETURN_ERR(stridesV, getInputNodeValue(op, 3));
  std::vector<unsigned> beginU, endU;
  std::vector<int> strides;
  ASSIGN_VALUE_OR_RETURN_ERR(beginU, loadArray<unsigned>(opInfo, beginV));
  ASSIGN_VALUE_OR_RETURN_ERR(endU, loadArray<unsigned>(opInfo, endV));
  ASSIGN_VALUE_OR_RETURN_ERR(strides, loadArray<int>(opInfo, stridesV));
  llvm::ArrayRef<dim_t> dims = input.dims();
  size_t rank = dims.size();
  // The sign of a stride picks the values that the masks fill in below, and zero has no direction,
  // so it is refused before that choice is made.
  RETURN_ERR_IF_NOT(std::none_of(strides.begin(), strides.end(),
                                 [](int s) { return s == 0; }),
                    opErrMsg(opInfo, "Strides must be non-zero!"));
  RETURN_ERR_IF_NOT(beginU.size() == endU.size() &&
                        beginU.size() == strides.size(),
                    opErrMsg(opInfo, "Begin/end/strides should have same "
                                     "length!"));
  // All loops below index the three lists and the input dimensions with the same d. A list shorter
  // than the input rank is refused, not padded with defaults.
  RETURN_ERR_IF_NOT(strides.size() == rank,
                    opErrMsg(opInfo, "Begin/end/strides length invalid!"));

  // Negative begins and ends count from the end of their dimension.
  std::vector<int64_t> begin(rank), end(rank);
  for (size_t d = 0; d < rank; ++d) {
    // The values were loaded as unsigned, so the cast to int32_t brings the sign back: 4294967294
    // becomes -2, and in a dimension of 5 it ends as 3. A value still negative after the addition
    // is left for the range check further down.
    int64_t b = int32_t(beginU[d]), e = int32_t(endU[d]);
    begin[d] = b < 0 ? b + dims[d] : b;
    end[d] = e < 0 ? e + dims[d] : e;
  }
  // Shifting a 32-bit value by 32 or more is undefined, so d is tested before the shift. Positions
  // past the mask count as not set.
  auto bit = [](int32_t mask, size_t d) { return d < 32 && (mask >> d) & 1; };
  for (size_t d = 0; d < rank; ++d) {
    // The masks run after the negative values are resolved and overwrite whatever was given. With
    // stride 1 and a dimension of 5, setting both bits selects the full range from 0 to 5.
    if (bit(beginMask, d)) {
      begin[d] = strides[d] > 0 ? 0 : int64_t(dims[d]) - 1;
    }
    if (bit(endMask, d)) {
      end[d] = strides[d] > 0 ? int64_t(dims[d]) : 0;
    }
  }
  if (ellipsisMask) {
    // __builtin_ctz is undefined for 0, which the enclosing test rules out. The lowest set bit
    // gives the first dimension to open, and the loop goes on while begin and end are both 0. With
    // mask 2, begin {1,0,0,2} and end {2,0,0,3}, dimensions 1 and 2 are opened in full and
    // dimension 3 stops the run.
    size_t e = __builtin_ctz(uint32_t(ellipsisMask));
    for (size_t d = e; d < rank && begin[d] == 0 && end[d] == 0; ++d) {
      begin[d] = strides[d] > 0 ? 0 : int64_t(dims[d]) - 1;
      end[d] = strides[d] > 0 ? int64_t(dims[d]) : 0;
    }
  }

  if (newAxisMask) {
    std::vector<dim_t> shape;
    // m walks the positions of the new shape and j the input dimensions; j moves only when an
    // input dimension is used. Dimensions {4,5} with mask 2 give 4, then 1, then 5, so the shape
    // is {4,1,5}.
    for (size_t m = 0, j = 0; j < rank; ++m) {
      if (bit(newAxisMask, m)) {
        shape.push_back(1);
      } else {
        shape.push_back(dims[j++]);
      }
      // Tested inside the loop because set mask bits add ones without moving j. A mask with many
      // bits set is stopped as soon as the shape grows past the limit.
      RETURN_ERR_IF_NOT(shape.size() <= maxTensorDimensions,
                        opErrMsg(opInfo, "New axes give more than 6 "
                                         "dimensions!"));
    }
    RETURN_ERR_IF_NOT(validShape(input.getType()->getElementType(), shape),
                      opErrMsg(opInfo, "New axes give a shape that is not "
                                       "valid!"));
    NodeValue result = F_->createReshape(opInfo.name, input, shape, "*");
    return setOutputNodeValue(op, result);
  }

  for (size_t d = 0; d < rank; ++d) {
    // A shrunk dimension is read as a single index: begin 3 becomes the range 3 to 4, whatever end
    // and stride were given. This has to come before the stride check, so that a stride of 2 in a
    // shrunk dimension is still accepted.
    if (bit(shrinkMask, d)) {
      end[d] = begin[d] + 1;
      strides[d] = 1;
    }
  }
  RETURN_ERR_IF_NOT(std::all_of(strides.begin(), strides.end(),
                                [](int s) { return s == 1; }),
                    opErrMsg(opInfo, "Only stride 1 is currently supported!"));
  std::vector<dim_t> start(rank), stop(rank);
  for (size_t d = 0; d < rank; ++d) {
    // The comparison is done on signed 64-bit values, before the casts to dim_t, so a negative
    // begin fails here and does not turn into a huge offset. It also catches a shrink index equal
    // to the dimension, since its end is then one too large.
    RETURN_ERR_IF_NOT(0 <= begin[d] && begin[d] <= end[d] &&
                          end[d] <= int64_t(dims[d]),
                      opErrMsg(opInfo, "Begin/end values out of the input's "
                                       "range!"));
    start[d] = dim_t(begin[d]);
    stop[d] = dim_t(end[d]);
  }
  NodeValue result = F_->createSlice(opInfo.name, input, start, stop);
  if (shrinkMask) {
    // Shrunk dimensions have size 1 in the slice, so dropping them keeps the element count. A
    // slice of {1,3,1} with shrink mask 5 becomes {3}.
    std::vector<dim_t> shape;
    for (size_t d = 0; d < rank; ++d) {
      if (!bit(shrinkMask, d)) {
        shape.push_back(result.dims()[d]);
      }
    }
    // When every dimension is shrunk a single element is left, and it is given the shape {1} in
    // place of an empty one.
    if (shape.empty()) {
      shape.push_back(1);
    }
    result = F_->createReshape(opInfo.name + ".reshape", result, shape, "*");
  }
  return setOutputNodeValue(op, result);
}

// The start comes from the constant begin operand and the extent from the declared output type.
// Operand 2 is not read, so the range check below compares begin plus output size with the input.
Error TFLiteModelLoader::loadSlice(const tflite::Operator *op,
                                   const OperatorInfo &opInfo) {
  NodeValue input, beginV;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(beginV, getInputNodeValue(op, 1));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  // The constant test is made apart from readInt32Constant, whose false result does not tell a
  // non-constant node from a wrong element type. This way each case gets its own message.
  auto *C = llvm::dyn_cast_or_null<Constant>(beginV.getNode());
  RETURN_ERR_IF_NOT(C, opErrMsg(opInfo, "Non constant begin not supported!"));
  std::vector<int32_t> values;
  RETURN_ERR_IF_NOT(readInt32Constant(beginV, values),
                    opErrMsg(opInfo, "Begin should have INT32 type!"));
  std::vector<dim_t> begin;
  for (int32_t v : values) {
    // The sign is tested before the cast, because -1 as a dim_t would be a very large offset.
    RETURN_ERR_IF_NOT(v >= 0, opErrMsg(opInfo, "Invalid begin value!"));
    begin.push_back(dim_t(v));
  }
  llvm::ArrayRef<dim_t> dims = input.dims();
  // Both ranks must match before the loop below indexes begin and the output dimensions with the
  // input's d.
  RETURN_ERR_IF_NOT(begin.size() == dims.size() &&
                        outTy->dims().size() == dims.size(),
                    opErrMsg(opInfo, "Begin and output should have one value "
                                     "per input dimension!"));
  for (size_t d = 0; d < dims.size(); ++d) {
    // The sum is formed in 64 bits so that it cannot wrap round to a small value. For a dimension
    // of 10 and an output size of 4, begin 6 passes and begin 7 fails.
    RETURN_ERR_IF_NOT(uint64_t(begin[d]) + outTy->dims()[d] <= dims[d],
                      opErrMsg(opInfo, "Slice reaches outside the input!"));
  }
  NodeValue result = F_->createSlice(opInfo.name, input, begin, outTy);
  return setOutputNodeValue(op, result);
}

Error TFLiteModelLoader::loadSplit(const tflite::Operator *op,
                                   const OperatorInfo &opInfo) {
  const tflite::SplitOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(opts, getOptions<tflite::SplitOptions>(op, opInfo));
  NodeValue axisV, input;
  // The axis is operand 0 and the data operand 1, the reverse of most loaders here. The axis is
  // resolved only after the data is loaded, because loadAxis takes the input as well.
  ASSIGN_VALUE_OR_RETURN_ERR(
      axisV, getAxesOperand(op, opInfo, 0, "Axis should have 1 element!"));
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 1));
  unsigned axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(opInfo, axisV, input));
  int32_t n = opts->num_splits();
  // A positive count is needed before the next check casts it to unsigned and uses it as a
  // divisor.
  RETURN_ERR_IF_NOT(n > 0, opErrMsg(opInfo, "Attribute 'num_splits' should "
                                            "be positive!"));
  RETURN_ERR_IF_NOT(input.dims()[axis] % unsigned(n) == 0,
                    opErrMsg(opInfo, "Input dimension should be divisible by "
                                     "'num_splits' along axis!"));
  std::vector<SliceNode *> slices;
  // The empty braces give no explicit sizes, so the split is even; the divisibility check above
  // makes that possible. A dimension of 12 with 3 splits gives three slices of 4, which become the
  // operator's outputs in that order.
  F_->createSplit(opInfo.name, input, unsigned(n), axis, {}, slices);
  std::vector<NodeValue> outputs(slices.begin(), slices.end());
  return setOutputNodeValues(op, outputs);
}

//===----------------------------------------------------------------------===//
// Transpose, resize, space-to-depth and depth-to-space
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadTranspose(const tflite::Operator *op,
                                       const OperatorInfo &opInfo) {
  NodeValue input, permV;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(permV, getInputNodeValue(op, 1));
  // The permutation shapes the graph while it is being built, so it must be known now and cannot
  // be a value computed at run time.
  RETURN_ERR_IF_NOT(llvm::isa_and_nonnull<Constant>(permV.getNode()),
                    opErrMsg(opInfo, "Non constant permutation not "
                                     "supported!"));
  std::vector<int32_t> values;
  RETURN_ERR_IF_NOT(readInt32Constant(permV, values),
                    opErrMsg(opInfo, "Permutation should have INT32 type!"));
  std::vector<unsigned> perm;
  for (int32_t v : values) {
    RETURN_ERR_IF_NOT(v >= 0, opErrMsg(opInfo, "Invalid permutation value!"));
    perm.push_back(unsigned(v));
  }
  // Every input dimension must appear exactly once.
  size_t rank = input.dims().size();
  // The list is a permutation when its length equals the rank, each entry is in range and none
  // repeats. For rank 3, {0,0,1} fails at the second 0 because seen[0] is already set. Both uses
  // of seen[p] come after a p < rank test, so an entry that is too large never indexes the vector.
  std::vector<bool> seen(rank, false);
  bool isPermutation = perm.size() == rank;
  for (unsigned p : perm) {
    isPermutation = isPermutation && p < rank && !seen[p];
    if (p < rank) {
      seen[p] = true;
    }
  }
  RETURN_ERR_IF_NOT(isPermutation,
                    opErrMsg(opInfo, "Permutation should name every input "
                                     "dimension once!"));
  // permutedDims is called only once perm is known to be a permutation, so each entry is a valid
  // index into the input dimensions.
  RETURN_ERR_IF_NOT(validShape(input.getType()->getElementType(),
                               permutedDims(input.dims(), perm)),
                    opErrMsg(opInfo, "Transposed shape is not a valid "
                                     "shape!"));
  NodeValue result = F_->createTranspose(opInfo.name, input, perm, "*");
  return setOutputNodeValue(op, result);
}

namespace {

/// The resize options that our resize nodes cannot honour: they would
/// compute other pixels.
template <typename OptionsT>
Error checkResizeOptions(const OptionsT *opts,
                         const std::function<std::string(const std::string &)>
                             &errMsg) {
  // An operator without options has no flag set that would ask for another pixel mapping, so it
  // passes. The function is a template because the bilinear and nearest options are separate types
  // that offer the same two accessors.
  if (!opts) {
    return Error::success();
  }
  RETURN_ERR_IF_NOT(!opts->align_corners(),
                    errMsg("Option 'align_corners' is not supported!"));
  RETURN_ERR_IF_NOT(!opts->half_pixel_centers(),
                    errMsg("Option 'half_pixel_centers' is not supported!"));
  return Error::success();
}

} // namespace

Error TFLiteModelLoader::loadResizeBilinear(const tflite::Operator *op,
                                            const OperatorInfo &opInfo) {
  return loadResize(op, opInfo, /* bilinear */ true);
}

Error TFLiteModelLoader::loadResizeNearest(const tflite::Operator *op,
                                           const OperatorInfo &opInfo) {
  return loadResize(op, opInfo, /* bilinear */ false);
}

Error TFLiteModelLoader::loadResize(const tflite::Operator *op,
                                    const OperatorInfo &opInfo,
                                    bool bilinear) {
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  // checkResizeOptions is a free function without access to opInfo, so the lambda lends it the
  // loader's error text. It holds references and is used only during the calls below.
  auto errMsg = [&](const std::string &m) { return opErrMsg(opInfo, m); };
  if (bilinear) {
    // The options accessor must fit the operator kind: for a flatbuffers union, asking for the
    // other type gives null, and checkResizeOptions would then accept the operator without looking
    // at its flags.
    RETURN_IF_ERR(checkResizeOptions(
        op->builtin_options_as_ResizeBilinearOptions(), errMsg));
  } else {
    RETURN_IF_ERR(checkResizeOptions(
        op->builtin_options_as_ResizeNearestNeighborOptions(), errMsg));
  }
  // The target size is taken from the declared output type and no size operand is read. Input and
  // output must have the same rank for that type to describe a resize of the input.
  RETURN_ERR_IF_NOT(input.dims().size() == outTy->dims().size(),
                    opErrMsg(opInfo, "Input and output should have the same "
                                     "rank!"));
  // The two create calls return different node types, so both are wrapped in NodeValue to give the
  // conditional one common type.
  NodeValue result =
      bilinear ? NodeValue(F_->createResizeBilinear(opInfo.name, input, outTy))
               : NodeValue(F_->createResizeNearest(opInfo.name, input, outTy));
  return setOutputNodeValue(op, result);
}

Error TFLiteModelLoader::loadSpaceToDepth(const tflite::Operator *op,
                                          const OperatorInfo &opInfo) {
  const tflite::SpaceToDepthOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(
      opts, getOptions<tflite::SpaceToDepthOptions>(op, opInfo));
  return loadDepthRearrangement(op, opInfo, opts->block_size(),
                                /* toDepth */ true);
}

Error TFLiteModelLoader::loadDepthToSpace(const tflite::Operator *op,
                                          const OperatorInfo &opInfo) {
  const tflite::DepthToSpaceOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(
      opts, getOptions<tflite::DepthToSpaceOptions>(op, opInfo));
  return loadDepthRearrangement(op, opInfo, opts->block_size(),
                                /* toDepth */ false);
}

// Shared body of the two loaders above, which differ only in their options type and in the
// direction. Keep the limits, the node creation and the type check valid for both values of
// toDepth.
Error TFLiteModelLoader::loadDepthRearrangement(const tflite::Operator *op,
                                                const OperatorInfo &opInfo,
                                                int32_t block, bool toDepth) {
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  RETURN_ERR_IF_NOT(block > 0, opErrMsg(opInfo, "Block size should be "
                                                "positive!"));
  llvm::ArrayRef<dim_t> dims = input.dims();
  RETURN_ERR_IF_NOT(dims.size() == 4, opErrMsg(opInfo, "Input should be 4D!"));
  // Blocks that do not divide the input give another shape than the model's.
  uint64_t b = uint64_t(block), limit = std::numeric_limits<dim_t>::max();
  // Height and width must divide by the block on the way to depth, and depth by the squared block
  // on the way back. With block 2, {1,4,4,3} becomes {1,2,2,12}, and the other direction undoes
  // it. Because b is 64 bits wide, the grown dimensions are compared with the dim_t limit before a
  // node is built with them.
  bool fits = toDepth ? dims[1] % b == 0 && dims[2] % b == 0 &&
                            dims[3] * b * b <= limit
                      : dims[3] % (b * b) == 0 && dims[1] * b <= limit &&
                            dims[2] * b <= limit;
  RETURN_ERR_IF_NOT(fits, opErrMsg(opInfo, "Expected output type incorrect!"));
  NodeValue result =
      toDepth ? NodeValue(F_->createSpaceToDepth(opInfo.name, input, block))
              : NodeValue(F_->createDepthToSpace(opInfo.name, input, block,
                                                 /* isCRD */ false));
  // The node's shape follows from the input and the block size alone, so it is compared with the
  // type the model declares before it becomes the output.
  RETURN_IF_ERR(checkOutputType(opInfo, result, outTy));
  return setOutputNodeValue(op, result);
}

//===----------------------------------------------------------------------===//
// Space-to-batch and batch-to-space
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadSpaceBatchOperands(
    const tflite::Operator *op, const OperatorInfo &opInfo, bool toBatch,
    NodeValue &input, NodeValue &amounts, TypeRef &outTy, unsigned &block) {
  // Loads and checks what both directions share, and hands it back through the reference
  // parameters. They may be used only after success; block is set as the very last step.
  NodeValue blockV;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(blockV, getRequiredInput(op, opInfo, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(amounts, getRequiredInput(op, opInfo, 2));
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  RETURN_ERR_IF_NOT(blockV.dims().size() == 1,
                    opErrMsg(opInfo, "Block Size should be 1D"));
  // One block size per spatial dimension. Both the shape of amounts and the limit to two spatial
  // dimensions are checked against this number.
  dim_t M = blockV.dims()[0];
  RETURN_ERR_IF_NOT(llvm::isa<Constant>(blockV.getNode()),
                    opErrMsg(opInfo, "Non constant 'Block Size' not "
                                     "supported"));
  std::vector<int32_t> blockValues;
  RETURN_ERR_IF_NOT(readInt32Constant(blockV, blockValues),
                    opErrMsg(opInfo, "Block Size should have INT32 type"));
  const char *what = toBatch ? "paddings" : "crops";
  RETURN_ERR_IF_NOT(llvm::isa<Constant>(amounts.getNode()),
                    opErrMsg(opInfo, strFormat("Non constant '%s' not "
                                               "supported",
                                               what)));
  RETURN_ERR_IF_NOT(amounts.getType()->getElementType() == ElemKind::Int32ITy,
                    opErrMsg(opInfo, toBatch ? "Paddings should have INT32 "
                                               "type"
                                             : "Crops should have INT32 "
                                               "type"));
  RETURN_ERR_IF_NOT(amounts.dims().size() == 2,
                    opErrMsg(opInfo, toBatch ? "Paddings should be 2D"
                                             : "Crops should be 2D"));
  // Row i belongs to spatial dimension i, with the amount before it in column 0 and the amount
  // after it in column 1. Since M must be 2 further down, the accepted shape is 2x2.
  RETURN_ERR_IF_NOT(amounts.dims()[0] == M && amounts.dims()[1] == M,
                    opErrMsg(opInfo,
                             toBatch ? "Each Padding should have Block Size "
                                       "number of values"
                                     : "Each crop should have Block Size "
                                       "number of values"));
  // For an empty list std::all_of returns true without calling the lambda, so blockValues[0] is
  // not touched here. The check that M is 2 then refuses that case before the first value is read
  // below.
  RETURN_ERR_IF_NOT(std::all_of(blockValues.begin(), blockValues.end(),
                                [&](int32_t v) {
                                  return v == blockValues[0];
                                }),
                    opErrMsg(opInfo, "Different Block Size values not "
                                     "supported yet."));
  // The expansion through SpaceToDepth and DepthToSpace serves two spatial
  // dimensions of a 4-D NHWC tensor with one positive block size.
  RETURN_ERR_IF_NOT(M == 2 && input.dims().size() == 4 &&
                        outTy->dims().size() == 4,
                    opErrMsg(opInfo, "Only 4D inputs with 2 spatial "
                                     "dimensions are supported!"));
  // Tested before the cast to unsigned. Both callers use block as a divisor, so it may not be 0.
  RETURN_ERR_IF_NOT(blockValues[0] > 0,
                    opErrMsg(opInfo, "Block Size should be positive"));
  block = unsigned(blockValues[0]);
  return Error::success();
}

Error TFLiteModelLoader::loadSpaceToBatchNd(const tflite::Operator *op,
                                            const OperatorInfo &opInfo) {
  NodeValue input, paddings;
  TypeRef outTy;
  unsigned block;
  // On success the paddings node is known to be an INT32 constant of shape 2x2, which the cast,
  // the typed handle and the H.at calls below depend on.
  RETURN_IF_ERR(loadSpaceBatchOperands(op, opInfo, /* toBatch */ true, input,
                                       paddings, outTy, block));
  const std::string &name = opInfo.name;
  llvm::ArrayRef<dim_t> dims = input.dims();
  size_t rank = dims.size();
  auto H = llvm::cast<Constant>(paddings.getNode())->getHandle<int32_t>();
  // The amounts before all dimensions come first, then the amounts after them. For a 4-D input,
  // height and width use slots 1 and 2 for before and slots 5 and 6 for after; batch and depth
  // keep 0. Height 5 with paddings 1 and 2 sets pads[1] to 1 and pads[5] to 2, and the padded
  // height is 8.
  std::vector<int> pads(2 * rank, 0);
  std::vector<dim_t> padded(dims.begin(), dims.end());
  for (dim_t i = 0; i < 2; ++i) {
    int32_t before = H.at({i, 0}), after = H.at({i, 1});
    // Must come before the sum below, where a negative amount would be converted to a huge
    // unsigned number.
    RETURN_ERR_IF_NOT(before >= 0 && after >= 0,
                      opErrMsg(opInfo, "Invalid negative padding value!"));
    uint64_t size = uint64_t(dims[1 + i]) + before + after;
    RETURN_ERR_IF_NOT(size <= std::numeric_limits<dim_t>::max(),
                      opErrMsg(opInfo, "Padded size does not fit 32 bits!"));
    pads[1 + i] = before;
    pads[rank + 1 + i] = after;
    padded[1 + i] = dim_t(size);
  }
  for (unsigned i = 0; i < 2; ++i) {
    // The padded size has to be a multiple of the declared output size and also of the block size.
    // A padded height of 8 with block 2 and a declared output of 4 meets both. The test of o
    // against 0 comes first because o is the divisor.
    dim_t p = padded[1 + i], o = outTy->dims()[1 + i];
    RETURN_ERR_IF_NOT(o != 0 && p % o == 0,
                      opErrMsg(opInfo, strFormat("Input value %d must be a "
                                                 "multiple of output value %d "
                                                 "for space dim %d",
                                                 int(p), int(o), int(i))));
    RETURN_ERR_IF_NOT(p % block == 0,
                      opErrMsg(opInfo, "Padded input should be a multiple "
                                       "of the block size!"));
  }
  // The batch of the result is the input batch times the squared block size: batch 1 with block 2
  // gives 4.
  RETURN_ERR_IF_NOT(uint64_t(dims[0]) * block * block <=
                        std::numeric_limits<dim_t>::max(),
                    opErrMsg(opInfo, "Batch does not fit 32 bits!"));
  // Every shape of the expansion holds the padded elements in another
  // order: all are valid when their count fits 32 bits.
  dim_t count;
  RETURN_ERR_IF_NOT(validShape(input.getType()->getElementType(), padded) &&
                        elementCount(padded, count),
                    opErrMsg(opInfo, "Padded shape is not a valid shape!"));
  // Padding is applied ahead of the rearrangement, so the blocks are cut from the padded height
  // and width. The added cells hold 0.
  TypeRef paddedTy = mod_.uniqueTypeWithNewShape(input.getType(), padded);
  NodeValue pad = F_->createPad(name, input, paddedTy, 0, pads, 0.0f);
  // Exchanges batch and depth and leaves height and width in place. The permutation is its own
  // inverse, so one array serves both transposes.
  const unsigned swap[] = {3, 1, 2, 0};
  NodeValue trIn = F_->createTranspose(name + ".trIn", pad, swap, "NHWC");
  // SpaceToDepth folds each block into the last dimension, which holds the batch after the first
  // transpose. With block 2, a padded {1,4,4,3} is swapped to {3,4,4,1}, folded to {3,2,2,4} and
  // swapped back to {4,2,2,3}.
  NodeValue s2d = F_->createSpaceToDepth(name + ".S2D", trIn, block);
  NodeValue trOut = F_->createTranspose(name + ".trOut", s2d, swap, "NHWC");
  return setOutputNodeValue(op, trOut);
}

Error TFLiteModelLoader::loadBatchToSpaceNd(const tflite::Operator *op,
                                            const OperatorInfo &opInfo) {
  NodeValue input, crops;
  TypeRef outTy;
  unsigned block;
  RETURN_IF_ERR(loadSpaceBatchOperands(op, opInfo, /* toBatch */ false, input,
                                       crops, outTy, block));
  const std::string &name = opInfo.name;
  llvm::ArrayRef<dim_t> dims = input.dims();
  // DepthToSpace divides the batch by the squared block size and multiplies height and width by
  // the block size. All three results are checked before any node is created.
  RETURN_ERR_IF_NOT(dims[0] % (uint64_t(block) * block) == 0 &&
                        uint64_t(dims[1]) * block <=
                            std::numeric_limits<dim_t>::max() &&
                        uint64_t(dims[2]) * block <=
                            std::numeric_limits<dim_t>::max(),
                    opErrMsg(opInfo, "Batch should be a multiple of the "
                                     "squared block size!"));
  dim_t count;
  // Only the success of the call matters and count itself is not used. The steps below reorder the
  // elements without changing their number, so one check of the input covers them all.
  RETURN_ERR_IF_NOT(elementCount(dims, count),
                    opErrMsg(opInfo, "Input has too many elements!"));
  auto H = llvm::cast<Constant>(crops.getNode())->getHandle<int32_t>();
  // Batch and depth start at 0. Only the crop before each spatial dimension is read; what is cut
  // at the end follows from the declared output size. An expanded height of 8 with a crop of 1 and
  // an output of 6 keeps rows 1 to 6.
  std::vector<dim_t> start(dims.size(), 0);
  for (dim_t i = 0; i < 2; ++i) {
    int32_t before = H.at({i, 0});
    RETURN_ERR_IF_NOT(before >= 0,
                      opErrMsg(opInfo, "Invalid negative crop value!"));
    start[1 + i] = dim_t(before);
  }
  const unsigned swap[] = {3, 1, 2, 0};
  // The same detour as in loadSpaceToBatchNd, run backwards: with block 2, {4,2,2,3} is swapped to
  // {3,2,2,4}, unfolded to {3,4,4,1} and swapped back to {1,4,4,3}.
  NodeValue trPre = F_->createTranspose(name + ".trPre", input, swap, "NHWC");
  NodeValue d2s = F_->createDepthToSpace(name + ".D2S", trPre, block,
                                         /* isCRD */ false);
  NodeValue trPost = F_->createTranspose(name + ".trPost", d2s, swap, "NHWC");
  // The crop applies to the expanded tensor, so the bounds come from trPost and not from the
  // input. Batch and depth are checked too: with start 0, their declared size may not exceed the
  // expanded one.
  for (size_t d = 0; d < 4; ++d) {
    RETURN_ERR_IF_NOT(uint64_t(start[d]) + outTy->dims()[d] <=
                          trPost.dims()[d],
                      opErrMsg(opInfo, "Crops reach outside the input!"));
  }
  NodeValue result = F_->createSlice(name, trPost, start, outTy);
  return setOutputNodeValue(op, result);
}

//===----------------------------------------------------------------------===//
// Gather, gather-nd and tile
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadGather(const tflite::Operator *op,
                                    const OperatorInfo &opInfo) {
  // Without options the gather runs along dimension 0.
  int32_t axisValue = 0;
  if (auto *opts = op->builtin_options_as_GatherOptions()) {
    axisValue = opts->axis();
    // Newer writers add batch dimensions, which the Gather node does not
    // have: gathering without them would give other values.
    RETURN_ERR_IF_NOT(opts->batch_dims() == 0,
                      opErrMsg(opInfo, strFormat("Option 'batch_dims' = %d is "
                                                 "not supported!",
                                                 opts->batch_dims())));
  }
  NodeValue data, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getRequiredInput(op, opInfo, 1));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  unsigned axis;
  // The iterator arithmetic below needs an axis smaller than the data's rank; dims.begin() + axis
  // + 1 would otherwise pass the end.
  ASSIGN_VALUE_OR_RETURN_ERR(axis, normalizedAxis(axisValue, data.dims().size()));
  llvm::ArrayRef<dim_t> dims = data.dims();
  // The indexed dimension is replaced by all dimensions of the indices. Data {5,6,7} with indices
  // {2,3} on axis 1 gives {5,2,3,7}. The shape is worked out here so that a result with too many
  // dimensions or elements is refused before the node is created.
  std::vector<dim_t> resultDims(dims.begin(), dims.begin() + axis);
  resultDims.insert(resultDims.end(), indices.dims().begin(),
                    indices.dims().end());
  resultDims.insert(resultDims.end(), dims.begin() + axis + 1, dims.end());
  RETURN_ERR_IF_NOT(validShape(data.getType()->getElementType(), resultDims),
                    opErrMsg(opInfo, "Expected output type incorrect!"));
  NodeValue result = F_->createGather(opInfo.name, data, indices, axis);
  RETURN_IF_ERR(checkOutputType(opInfo, result, outTy));
  return setOutputNodeValue(op, result);
}

Error TFLiteModelLoader::loadGatherND(const tflite::Operator *op,
                                      const OperatorInfo &opInfo) {
  NodeValue data, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getRequiredInput(op, opInfo, 1));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  // The last dimension of the indices says how many leading data dimensions each index tuple
  // names. A larger number than the data's rank would move the iterator below past the end of the
  // dimensions.
  RETURN_ERR_IF_NOT(indices.dims().back() <= data.dims().size(),
                    opErrMsg(opInfo, "Indices' last dimension should not "
                                     "exceed the data's rank!"));
  // The result has the indices' dimensions without the last, followed by the data dimensions that
  // the tuples do not name. Data {4,5,6} with indices {7,2} gives {7,6}.
  std::vector<dim_t> resultDims(indices.dims().begin(),
                                indices.dims().end() - 1);
  resultDims.insert(resultDims.end(),
                    data.dims().begin() + indices.dims().back(),
                    data.dims().end());
  RETURN_ERR_IF_NOT(validShape(data.getType()->getElementType(), resultDims),
                    opErrMsg(opInfo, "Expected output type incorrect!"));
  NodeValue result = F_->createGatherND(opInfo.name, data, indices, 0);
  RETURN_IF_ERR(checkOutputType(opInfo, result, outTy));
  return setOutputNodeValue(op, result);
}

Error TFLiteModelLoader::loadTile(const tflite::Operator *op,
                                  const OperatorInfo &opInfo) {
  NodeValue data, multiplesV;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(multiplesV, getInputNodeValue(op, 1));
  std::vector<unsigned> multiples;
  ASSIGN_VALUE_OR_RETURN_ERR(multiples,
                             loadArray<unsigned>(opInfo, multiplesV));
  // Each entry belongs to the dimension at the same position, and both loops below use one index
  // for the two lists.
  RETURN_ERR_IF_NOT(multiples.size() == data.dims().size(),
                    opErrMsg(opInfo, "Input operand 'multiples' length should "
                                     "match the number of input "
                                     "dimensions!"));
  // The final shape is worked out and checked in full before the first Tile node is created, so a
  // bad multiple late in the list leaves no half-built chain in the graph.
  std::vector<dim_t> tiled(data.dims().begin(), data.dims().end());
  for (size_t i = 0; i < multiples.size(); ++i) {
    uint64_t size = uint64_t(tiled[i]) * multiples[i];
    // A multiple of 0 would leave no elements, which tensors cannot be, and
    // the shapes tiled before it would be checked against none.
    RETURN_ERR_IF_NOT(int32_t(multiples[i]) > 0 &&
                          size <= std::numeric_limits<dim_t>::max(),
                      opErrMsg(opInfo, "Invalid 'multiples' value!"));
    tiled[i] = dim_t(size);
  }
  RETURN_ERR_IF_NOT(validShape(data.getType()->getElementType(), tiled),
                    opErrMsg(opInfo, "Invalid 'multiples' value!"));
  NodeValue current = data;
  for (size_t i = 0; i < multiples.size(); ++i) {
    // A factor of 1 needs no node. If all factors are 1, the input itself becomes the operator's
    // output.
    if (multiples[i] == 1) {
      continue;
    }
    // One node per repeated dimension, each fed by the one before. Data {4,5,6} with multiples
    // {2,1,3} becomes {8,5,6} and then {8,5,18}. The dimension number in the name keeps the nodes
    // of one operator apart.
    current = F_->createTile(opInfo.name + std::to_string(i), current,
                             multiples[i], unsigned(i));
  }
  return setOutputNodeValue(op, current);
}

//===----------------------------------------------------------------------===//
// Shape, pack and unpack
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadShape(const tflite::Operator *op,
                                   const OperatorInfo &opInfo) {
  // Only the dimensions of the input are used, and they are known at load time. The operator
  // therefore becomes a constant and its output does not depend on the input's data.
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  // The declared type is checked before a constant of it is made: it can
  // be of any size, while a valid one holds one entry per input dimension.
  RETURN_ERR_IF_NOT(outTy->dims().size() == 1,
                    opErrMsg(opInfo, "Output should be 1D!"));
  llvm::ArrayRef<dim_t> dims = input.dims();
  RETURN_ERR_IF_NOT(outTy->dims()[0] == dims.size(),
                    opErrMsg(opInfo, "Output length should match input "
                                     "rank!"));
  RETURN_ERR_IF_NOT(outTy->getElementType() == ElemKind::Int64ITy ||
                        outTy->getElementType() == ElemKind::Int32ITy,
                    opErrMsg(opInfo, "Output should be INT32 or INT64!"));
  Constant *C = mod_.createConstant(outTy, opInfo.name, "*");
  // The handles below write into the payload, so the constant must own its memory first.
  C->ensureIsOwned();
  // The handle type has to match the element type of the constant, hence one branch for each of
  // the two accepted types. The output has exactly one entry per input dimension, so raw(i) stays
  // inside it.
  if (outTy->getElementType() == ElemKind::Int64ITy) {
    auto H = C->getHandle<int64_t>();
    for (size_t i = 0; i < dims.size(); ++i) {
      H.raw(i) = int64_t(dims[i]);
    }
  } else {
    auto H = C->getHandle<int32_t>();
    for (size_t i = 0; i < dims.size(); ++i) {
      H.raw(i) = int32_t(dims[i]);
    }
  }
  return setOutputNodeValue(op, C->getOutput());
}

Error TFLiteModelLoader::loadPack(const tflite::Operator *op,
                                  const OperatorInfo &opInfo) {
  const tflite::PackOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(opts, getOptions<tflite::PackOptions>(op, opInfo));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  // flatbuffers returns null for a vector that is absent, which counts as no inputs and is refused
  // below even when values_count is also 0.
  size_t n = op->inputs() ? op->inputs()->size() : 0;
  // The sign is tested before the cast to size_t, which would turn a negative count into a very
  // large one.
  RETURN_ERR_IF_NOT(opts->values_count() >= 0 &&
                        size_t(opts->values_count()) == n,
                    opErrMsg(opInfo, "Attribute 'values_count' does not match "
                                     "the number of operator inputs!"));
  RETURN_ERR_IF_NOT(n > 0, opErrMsg(opInfo, "Operator should have inputs!"));
  std::vector<NodeValue> values;
  for (size_t i = 0; i < n; ++i) {
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, getRequiredInput(op, opInfo, i));
    values.push_back(value);
  }
  unsigned axis;
  // The axis counts in the output's rank, not the inputs', because packing adds a dimension. For
  // inputs of {4,5}, axis 2 is valid and puts the new dimension last.
  ASSIGN_VALUE_OR_RETURN_ERR(axis, normalizedAxis(opts->axis(),
                                                  outTy->dims().size()));
  // Reading values[0] relies on the earlier check that n is above 0. All inputs are reshaped with
  // dimensions taken from the first one, so each must have exactly its type.
  for (NodeValue value : values) {
    RETURN_ERR_IF_NOT(value.getType()->isEqual(*values[0].getType()),
                      opErrMsg(opInfo, "Operator inputs do not have same "
                                       "type/shape!"));
  }
  std::vector<dim_t> newDims(values[0].dims().begin(), values[0].dims().end());
  // An axis equal to the rank is allowed, since the insertion may be at the end. The rank must be
  // below the limit, not at it, to leave room for the added dimension.
  RETURN_ERR_IF_NOT(axis <= newDims.size() &&
                        newDims.size() < maxTensorDimensions,
                    opErrMsg(opInfo, "Output rank should be one more than the "
                                     "inputs' rank!"));
  // Each input gets a dimension of size 1 at the axis, and the concatenation then stacks them
  // along it. Three inputs of {4,5} with axis 0 are reshaped to {1,4,5} and joined to {3,4,5}.
  newDims.insert(newDims.begin() + axis, 1);
  RETURN_ERR_IF_NOT(validShape(values[0].getType()->getElementType(), newDims),
                    opErrMsg(opInfo, "Packed shape is not a valid shape!"));
  for (size_t i = 0; i < n; ++i) {
    values[i] = F_->createReshape(opInfo.name + ".Reshape" + std::to_string(i),
                                  values[i], newDims, "*");
  }
  NodeValue result =
      F_->createConcat(opInfo.name + ".Concat", values, axis, outTy);
  return setOutputNodeValue(op, result);
}

Error TFLiteModelLoader::loadUnpack(const tflite::Operator *op,
                                    const OperatorInfo &opInfo) {
  const tflite::UnpackOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(opts,
                             getOptions<tflite::UnpackOptions>(op, opInfo));
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  unsigned axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis,
                             normalizedAxis(opts->axis(), input.dims().size()));
  int32_t num = opts->num();
  // num must equal the size along the axis, so that every slice has size 1 there and the dimension
  // can be dropped by a reshape. The sign test comes first because of the cast to dim_t.
  RETURN_ERR_IF_NOT(num > 0 && dim_t(num) == input.dims()[axis],
                    opErrMsg(opInfo, "Attribute 'num' should be equal to "
                                     "input size along axis!"));
  std::vector<SliceNode *> slices;
  F_->createSplit(opInfo.name, input, unsigned(num), axis, {}, slices);
  std::vector<NodeValue> outputs;
  for (size_t i = 0; i < slices.size(); ++i) {
    // The declared shape of output 0 serves all outputs, which works because the slices are equal
    // in shape. A {3,4} input on axis 0 is cut into three {1,4} slices, each reshaped to {4}.
    outputs.push_back(
        F_->createReshape(opInfo.name + ".Reshape" + std::to_string(i),
                          slices[i], outTy->dims(), "*"));
  }
  return setOutputNodeValues(op, outputs);
}

//===----------------------------------------------------------------------===//
// Custom operators
//===----------------------------------------------------------------------===//

namespace {

/// A stored float as a 64-bit integer. flexbuffers converts without a
/// range check, which is undefined for NaN and values past 64 bits.
int64_t floatToInt64(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  value = std::trunc(value);
  // The bound lies a little below 2 to the power 63, about 9.223e18, so every value that reaches
  // the final cast fits 64 bits. Larger magnitudes and infinities are set to the nearest end of
  // the range.
  if (value >= 9.2e18) {
    return std::numeric_limits<int64_t>::max();
  }
  if (value <= -9.2e18) {
    return std::numeric_limits<int64_t>::min();
  }
  return int64_t(value);
}

/// An integer parameter: its low 32 bits, 0 when absent.
int32_t readInt(const flexbuffers::Map &opts, const char *key) {
  flexbuffers::Reference ref = opts[key];
  // Only stored floats take the detour through floatToInt64; other kinds are converted by
  // flexbuffers, which gives 0 for a missing key. A caller that must tell a missing key from a
  // stored 0 has to test IsNull first.
  int64_t value = ref.IsFloat() ? floatToInt64(ref.AsDouble()) : ref.AsInt64();
  // The step through unsigned types keeps the low bits, so a stored 4294967301 reads as 5 and a
  // stored 4294967295 as -1. Callers check the sign and range afterwards.
  return int32_t(uint32_t(uint64_t(value)));
}

float readReal(const flexbuffers::Map &opts, const char *key) {
  // A missing key reads as 0. NaN and infinity are passed on, so a caller that needs a finite
  // value must test for it, as loadTFLiteMFCC does.
  return float(opts[key].AsDouble());
}

bool readBool(const flexbuffers::Map &opts, const char *key) {
  flexbuffers::Reference ref = opts[key];
  if (ref.IsBool()) {
    return ref.AsBool();
  }
  // A float is cut to an integer before the test against zero, so 0.5 counts as false and 1.5 as
  // true.
  if (ref.IsFloat()) {
    return floatToInt64(ref.AsDouble()) != 0;
  }
  return ref.AsUInt64() != 0;
}

/// The largest window and table sizes of the audio operators: far above any
/// real model, low enough that a bad file cannot ask for gigabytes.
constexpr int64_t maxAudioSize = int64_t(1) << 20;

} // namespace

Error TFLiteModelLoader::loadTFLiteDetectionPostProcess(
    const tflite::Operator *op, const OperatorInfo &opInfo,
    const flexbuffers::Map &opts) {
  NodeValue boxes, scores, anchors;
  ASSIGN_VALUE_OR_RETURN_ERR(boxes, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(scores, getRequiredInput(op, opInfo, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(anchors, getRequiredInput(op, opInfo, 2));
  int32_t numClasses = readInt(opts, "num_classes");
  int32_t maxDetections = readInt(opts, "max_detections");
  int32_t maxClassesPerDetection = readInt(opts, "max_classes_per_detection");
  int32_t detectionsPerClass = 100;
  // readInt returns 0 for a missing key, so presence is tested separately. The default of 100
  // applies only when the key is absent, and a stored 0 is kept.
  if (!opts["detections_per_class"].IsNull()) {
    detectionsPerClass = readInt(opts, "detections_per_class");
  }
  float iouThreshold = readReal(opts, "nms_iou_threshold");
  float scoreThreshold = readReal(opts, "nms_score_threshold");
  float xScale = readReal(opts, "x_scale");
  float yScale = readReal(opts, "y_scale");
  float hScale = readReal(opts, "h_scale");
  float wScale = readReal(opts, "w_scale");
  bool regularNMS = readBool(opts, "use_regular_nms");
  // Since readInt keeps only the low 32 bits, a large stored number can arrive as a negative
  // count. It is refused here, before the node is created.
  RETURN_ERR_IF_NOT(numClasses >= 0 && maxDetections >= 0 &&
                        maxClassesPerDetection >= 0 && detectionsPerClass >= 0,
                    opErrMsg(opInfo, "Counts should not be negative!"));
  NodeValue node = F_->createTFLiteDetectionPostProcess(
      opInfo.name, boxes, scores, anchors, numClasses, maxDetections,
      maxClassesPerDetection, detectionsPerClass, iouThreshold, scoreThreshold,
      xScale, yScale, hScale, wScale, regularNMS);
  // One node produces all four results, and they are bound to the operator's outputs in result
  // order.
  Node *N = node.getNode();
  return setOutputNodeValues(op, {N->getNthResult(0), N->getNthResult(1),
                                  N->getNthResult(2), N->getNthResult(3)});
}

Error TFLiteModelLoader::loadTFLiteAudioSpectrogram(
    const tflite::Operator *op, const OperatorInfo &opInfo,
    const flexbuffers::Map &opts) {
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  // The 32-bit values are held in 64 bits, the width of maxAudioSize, so the comparisons below
  // need no mixed types.
  int64_t windowSize = readInt(opts, "window_size");
  int64_t stride = readInt(opts, "stride");
  bool magnitudeSquared = readBool(opts, "magnitude_squared");
  dim_t samples;
  // Counts the elements over all dimensions, so the window check below uses the total number of
  // samples whatever the input's rank.
  RETURN_ERR_IF_NOT(elementCount(input.dims(), samples),
                    opErrMsg(opInfo, "Input has too many samples!"));
  RETURN_ERR_IF_NOT(windowSize > 0 && windowSize <= maxAudioSize,
                    opErrMsg(opInfo, strFormat("Window size %lld should be "
                                               "between 1 and %lld!",
                                               (long long)windowSize,
                                               (long long)maxAudioSize)));
  RETURN_ERR_IF_NOT(stride > 0, opErrMsg(opInfo, "Stride should be "
                                                 "positive!"));
  // The cast to unsigned is sound only because windowSize is already known to be positive. An
  // input of exactly one window passes.
  RETURN_ERR_IF_NOT(uint64_t(windowSize) <= samples,
                    opErrMsg(opInfo, "Input is shorter than one window!"));
  NodeValue result = F_->createAudioSpectrogram(opInfo.name, input, windowSize,
                                                stride, magnitudeSquared);
  // The output is registered with the type check turned off, so a difference between the node's
  // type and the declared one is not reported at this point.
  return setOutputNodeValues(op, {result}, /* checkType */ false);
}

Error TFLiteModelLoader::loadTFLiteMFCC(const tflite::Operator *op,
                                        const OperatorInfo &opInfo,
                                        const flexbuffers::Map &opts) {
  NodeValue spectrogram;
  ASSIGN_VALUE_OR_RETURN_ERR(spectrogram, getRequiredInput(op, opInfo, 0));
  // The loader option is only a fallback for a missing key. A stored rate of 0 replaces it and is
  // then refused by the sample rate check below.
  float sampleRate = tfliteMfccSampleRateOpt;
  if (!opts["sample_rate"].IsNull()) {
    sampleRate = readReal(opts, "sample_rate");
  }
  float lower = readReal(opts, "lower_frequency_limit");
  float upper = readReal(opts, "upper_frequency_limit");
  int64_t filterBankCount = readInt(opts, "filterbank_channel_count");
  int64_t coefficients = readInt(opts, "dct_coefficient_count");
  llvm::ArrayRef<dim_t> dims = spectrogram.dims();
  // At least 2 bins are needed because the sample rate check divides by twice the bins minus 2,
  // which would be 0 for a single bin. The && order makes sure dims[1] exists before it is read.
  RETURN_ERR_IF_NOT(dims.size() == 2 && dims[1] >= 2 && dims[1] <= maxAudioSize,
                    opErrMsg(opInfo, "Spectrogram should be 2D with 2 to "
                                     "1048576 bins!"));
  // Each count is bounded before the two are multiplied, so the 64-bit product stays at or below 2
  // to the power 40 and cannot overflow. The product has its own limit: 40 filters with 13
  // coefficients make 520, while two counts of 2048 are refused.
  RETURN_ERR_IF_NOT(filterBankCount >= 0 && filterBankCount <= maxAudioSize &&
                        coefficients >= 0 && coefficients <= maxAudioSize &&
                        filterBankCount * coefficients <= maxAudioSize,
                    opErrMsg(opInfo, "Filter bank and coefficient counts "
                                     "should be between 0 and 1048576!"));
  // The quotient is tested as well as the rate, because a tiny positive rate can round to 0 when
  // divided. With 257 bins the divisor is 512, so a rate of 16000 gives 31.25. NaN and infinity
  // already fail std::isfinite.
  RETURN_ERR_IF_NOT(std::isfinite(sampleRate) && sampleRate > 0 &&
                        sampleRate / float(2 * uint64_t(dims[1]) - 2) > 0,
                    opErrMsg(opInfo, "Sample rate should be positive!"));
  RETURN_ERR_IF_NOT(std::isfinite(lower) && lower >= 0 &&
                        std::isfinite(upper) && upper >= 0,
                    opErrMsg(opInfo, "Frequency limits should be finite and "
                                     "not negative!"));
  NodeValue result =
      F_->createMFCC(opInfo.name, spectrogram, sampleRate, lower, upper,
                     filterBankCount, coefficients);
  return setOutputNodeValues(op, {result}, /* checkType */ false);
}

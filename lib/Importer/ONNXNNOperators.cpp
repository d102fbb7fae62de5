/*
 * Turns ONNX convolution, pooling, normalization, matrix and resize operators into nodes of the
 * graph function. A loader looks its input names up as node values or constants, reads the
 * attributes from the argument map, computes the result type, then builds nodes and registers the
 * result under the operator's output names. The windowed operators share one chain of helpers:
 * kernel sizes and dilations become extents, extents and strides become pads, and these give the
 * output sizes. Model faults come back as Error or Expected values, while CHECK guards conditions
 * that the calling code itself must meet.
 */
#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"

#include "glog/logging.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

// The neural-network operators of the ONNX table: convolutions, pooling,
// normalizations, FCTransposed, Gemm and MatMul. ONNX image tensors are
// channel-first while the system's convolution and pooling nodes are
// channel-last, so those loaders transpose around the node they build.
// Every check of a loader comes before its first builder call: a refused
// operator leaves nothing behind.

namespace {

using namespace onnx_operators;

// Entry i names the source axis that becomes result axis i, so a volume of {1, 3, 8, 16, 16}
// becomes {1, 8, 16, 16, 3}, with the channels last.
constexpr unsigned NCTHW2NTHWC[] = {0, 2, 3, 4, 1};
// The inverse of the permutation above: {1, 8, 16, 16, 3} goes back to {1, 3, 8, 16, 16}. The two
// must stay inverses, because loadConv3D and loadUpsample apply one before the node they build and
// the other after it.
constexpr unsigned NTHWC2NCTHW[] = {0, 4, 1, 2, 3};
// Swapping the last two axes is its own inverse. It is applied once the inserted height of a
// one-dimensional operator has been squeezed away, turning N x L x C into N x C x L.
constexpr unsigned NWC2NCW[] = {0, 2, 1};

/// The pads of a convolution or pooling operator: all begins, then all ends,
/// one per spatial axis of \p inputSizes. \p kernel holds the kernel extents
/// (dilation applied), so that SAME padding keeps ceil(input / stride)
/// outputs. Callers pass one positive stride and one extent per axis.
Expected<std::vector<unsigned>> getPads(const ArgumentMap &dict,
                                        llvm::ArrayRef<unsigned> kernel,
                                        llvm::ArrayRef<unsigned> strides,
                                        llvm::ArrayRef<dim_t> inputSizes) {
  const size_t n = inputSizes.size();
  // A mismatch here is a mistake of the calling loader and not of the model, so it aborts instead
  // of returning an error. The loops below index the three lists with the same i.
  CHECK(kernel.size() == n && strides.size() == n)
      << "getPads: one kernel size and one stride per spatial axis";
  // Explicit pads win: when the attribute is present, "auto_pad" is not consulted at all.
  if (const onnx::AttributeProto *arg = findAttr(dict, "pads")) {
    std::vector<unsigned> pads;
    ASSIGN_VALUE_OR_RETURN_ERR(pads, getShape<unsigned>(arg, false));
    // Two values pad the second of two axes: [begin, end] of a width.
    if (pads.size() == 2 && n == 2) {
      // A width padded by [2, 3] becomes {0, 2, 0, 3}: height begin, width begin, height end,
      // width end. The one-dimensional loaders rely on this, as they run over a height of 1 but
      // hold ONNX's two pad values.
      return std::vector<unsigned>{0, pads[0], 0, pads[1]};
    }
    // Callers read pads[i] and pads[i + n] without a further length check, so exactly two values
    // per axis must leave this function.
    RETURN_ERR_IF_NOT(
        pads.size() == 2 * n, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        strFormat("The 'pads' attribute holds %zu values, but %zu spatial "
                  "axes need %zu.",
                  pads.size(), n, 2 * n));
    return pads;
  }
  // Without pads the caller still needs a full list: six zeros for three axes, four for two. It
  // serves an absent "auto_pad" as well as the modes VALID and NOTSET.
  std::vector<unsigned> zeros(n == 3 ? 6 : 4, 0);
  const onnx::AttributeProto *autoPad = findAttr(dict, "auto_pad");
  if (!autoPad) {
    return zeros;
  }
  std::string mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, loadStringValue(autoPad));
  if (mode == "VALID" || mode == "NOTSET") {
    return zeros;
  }
  if (mode != "SAME_UPPER" && mode != "SAME_LOWER") {
    return MAKE_ERR("Only auto_pad==VALID, SAME_UPPER, SAME_LOWER and NOTSET "
                    "are supported",
                    ErrorValue::ErrorCode::UNKNOWN);
  }
  RETURN_ERR_IF_NOT(n == 2 || n == 3, "getPads only works for 2D or 3D",
                    ErrorValue::ErrorCode::UNKNOWN);
  std::vector<unsigned> pads(2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    CHECK_GT(strides[i], 0u) << "getPads: stride 0";
    const uint64_t in = inputSizes[i];
    // Dividing with rounding up gives the SAME output count: an axis of 6 with stride 2 gives (6 +
    // 1) / 2 = 3. Three windows of extent 3 then cover 2 * 2 + 3 = 7 elements, so one pad is
    // needed in total. An empty axis gives 0, which the conditional below keeps from wrapping in
    // out - 1.
    const uint64_t out = (in + strides[i] - 1) / strides[i];
    // out - 1 whole strides lie inside the input, so the total is below the
    // kernel extent and fits 32 bits.
    const int64_t total =
        int64_t((out ? out - 1 : 0) * strides[i] + kernel[i]) - int64_t(in);
    // The total is negative when the strides step over the tail of the input. An axis of 5 with
    // stride 3 and extent 1 has two windows that reach 3 + 1 = 4 elements, a total of -1, and so
    // gets no pads.
    const unsigned sum = total > 0 ? unsigned(total) : 0;
    const unsigned small = sum / 2;
    // Taking the remainder keeps small + large equal to the sum when it is odd. A sum of 3 splits
    // into 1 and 2; SAME_UPPER puts the 2 at the end of the axis and SAME_LOWER puts it at the
    // begin.
    const unsigned large = sum - small;
    const bool upper = mode == "SAME_UPPER";
    pads[i] = upper ? small : large;
    pads[i + n] = upper ? large : small;
  }
  return pads;
}

} // namespace

//===----------------------------------------------------------------------===//
// Shared checks of the loaders
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::checkInputCount(const onnx::NodeProto &op,
                                       int minInputs) const {
  // The count includes inputs whose name is empty, which is how ONNX marks an omitted optional
  // input. It therefore permits indexing op.input(i) below minInputs, but does not show that an
  // optional input is present; hasConvBias and hasInput decide that.
  RETURN_ERR_IF_NOT(
      op.input_size() >= minInputs, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
      opErrMsg(op,
               strFormat("%s takes at least %d inputs, but the node has "
                         "%d.",
                         op.op_type().c_str(), minInputs, op.input_size())));
  return Error::success();
}

// Multiplies the dimensions into the extent they have when folded into one, or returns an error
// when it does not fit. {2, 3, 4} gives 24 and an empty list gives 1, which callers use for an
// operand with no leading dimensions to fold.
Expected<dim_t>
ONNXModelLoader::flattenedExtent(const onnx::NodeProto &op,
                                 llvm::ArrayRef<dim_t> dims) const {
  uint64_t product = 1;
  // Zeros are looked for in a pass of their own because the order of the dimensions must not
  // matter: {70000, 70000, 0} is an empty operand of extent 0, yet multiplying from the left would
  // first exceed the limit and refuse it.
  for (dim_t d : dims) {
    if (d == 0) {
      return dim_t(0);
    }
  }
  for (dim_t d : dims) {
    product *= d;
    // Testing after each factor keeps the 64-bit product from wrapping: a product within 32 bits
    // times one more 32-bit dimension still fits 64 bits.
    RETURN_ERR_IF_NOT(
        product <= maxDim, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, "The flattened operand has a dimension beyond 32 bits."));
  }
  return dim_t(product);
}

namespace {

/// The positive integer list \p arg as \p count sizes: strides or
/// dilations of \p count spatial axes.
Expected<std::vector<unsigned>> readWindowList(const ONNXModelLoader &L,
                                               const onnx::NodeProto &op,
                                               const onnx::AttributeProto *arg,
                                               size_t count) {
  std::vector<unsigned> values;
  ASSIGN_VALUE_OR_RETURN_ERR(values, getShape<unsigned>(arg, false));
  // The window arithmetic indexes one value per axis, so a list of another length is refused here
  // and not cut or repeated.
  RETURN_ERR_IF_NOT(
      values.size() == count, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("The '%s' attribute holds %zu values for %zu "
                               "spatial axes.",
                               arg->name().c_str(), values.size(), count)));
  // windowOutputSizes divides by the strides, and getPads aborts on a stride of 0, so a zero from
  // the model has to be turned into an error before either of them runs.
  for (unsigned v : values) {
    RETURN_ERR_IF_NOT(
        v > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, strFormat("The '%s' attribute holds 0; its values "
                                 "must be positive.",
                                 arg->name().c_str())));
  }
  return values;
}

/// The stride of a one-dimensional operator: the first value of \p arg.
Expected<unsigned> readFirstStride(const ONNXModelLoader &L,
                                   const onnx::NodeProto &op,
                                   const onnx::AttributeProto *arg) {
  std::vector<unsigned> values;
  ASSIGN_VALUE_OR_RETURN_ERR(values, getShape<unsigned>(arg, false));
  RETURN_ERR_IF_NOT(values[0] > 0,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    L.opErrMsg(op, "The 'strides' attribute holds 0; strides "
                                   "must be positive."));
  return values[0];
}

/// Refuses a convolution whose \p group groups do not split the input's
/// channels into the filter's and the filter's outputs evenly.
Error checkConvGroups(const ONNXModelLoader &L, const onnx::NodeProto &op,
                      NodeValue input, NodeValue filter, unsigned group) {
  // The dimension indices need operands whose ranks were checked, and the remainder below needs a
  // positive group, which readGroup ensures. The loaders therefore call this after checkFilterRank
  // and readGroup.
  const dim_t channels = input.dims()[1];
  const dim_t perGroup = filter.dims()[1], outputs = filter.dims()[0];
  // With 6 input channels and 2 groups, a filter of {4, 3, ...} passes, as 3 * 2 = 6 and 4 % 2 =
  // 0. The same input in 3 groups with a filter of {4, 2, ...} fails, as 4 outputs do not divide
  // by 3. The product is taken in 64 bits so that a large group cannot wrap into a match.
  RETURN_ERR_IF_NOT(
      uint64_t(perGroup) * group == channels && outputs % group == 0,
      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
      L.opErrMsg(op, strFormat("A filter of %u outputs over %u channels does "
                               "not fit %u input channels in %u groups.",
                               outputs, perGroup, channels, group)));
  return Error::success();
}

/// The "group" attribute, 1 when absent.
Expected<unsigned> readGroup(const ONNXModelLoader &L,
                             const onnx::NodeProto &op,
                             const ArgumentMap &dict) {
  const onnx::AttributeProto *arg = findAttr(dict, "group");
  if (!arg) {
    return 1u;
  }
  int32_t group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, loadIntValue(arg));
  // The value is read as signed and tested before the conversion; a group of -1 would otherwise
  // turn into a huge unsigned count.
  RETURN_ERR_IF_NOT(
      group > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("The group %d is not positive.", group)));
  return unsigned(group);
}

/// The extent (k - 1) * d + 1 of each kernel size under its dilation.
Expected<std::vector<unsigned>>
kernelExtents(const ONNXModelLoader &L, const onnx::NodeProto &op,
              llvm::ArrayRef<unsigned> kernel,
              llvm::ArrayRef<unsigned> dilations) {
  std::vector<unsigned> extents;
  for (size_t i = 0, e = kernel.size(); i < e; ++i) {
    // Zero has to be refused before the subtraction below, where an unsigned kernel[i] - 1 would
    // wrap.
    RETURN_ERR_IF_NOT(
        kernel[i] > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op,
                   strFormat("The kernel size of spatial axis %zu is 0.", i)));
    RETURN_ERR_IF_NOT(
        dilations[i] > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, "The 'dilations' attribute holds 0; dilations must be "
                       "positive."));
    // A kernel of 3 with dilation 2 touches elements 0, 2 and 4 and spans (3 - 1) * 2 + 1 = 5.
    // With dilation 1 the extent is the kernel size itself, which is why the pooling code can use
    // either.
    const uint64_t extent = uint64_t(kernel[i] - 1) * dilations[i] + 1;
    RETURN_ERR_IF_NOT(
        extent <= maxDim, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, strFormat("The dilated kernel of spatial axis %zu "
                                 "spans more than 32 bits.",
                                 i)));
    extents.push_back(unsigned(extent));
  }
  return extents;
}

/// The output size of each spatial axis of a window: (size + pads -
/// extent) / stride + 1, refused when the window does not fit the padded
/// input. \p pads holds all begins, then all ends.
Expected<std::vector<dim_t>> windowOutputSizes(const ONNXModelLoader &L,
                                               const onnx::NodeProto &op,
                                               llvm::ArrayRef<dim_t> sizes,
                                               llvm::ArrayRef<unsigned> extents,
                                               llvm::ArrayRef<unsigned> strides,
                                               llvm::ArrayRef<unsigned> pads) {
  const size_t n = sizes.size();
  CHECK(extents.size() == n && strides.size() == n && pads.size() == 2 * n)
      << "windowOutputSizes: one extent, stride and pad pair per axis";
  std::vector<dim_t> out;
  for (size_t i = 0; i < n; ++i) {
    // Size 7 with pads 1 and 1 gives 9; extent 3 and stride 2 then give (9 - 3) / 2 + 1 = 4
    // windows. The sum is widened to 64 bits first, since a size and two pads can exceed 32 bits
    // together.
    const uint64_t padded = uint64_t(sizes[i]) + pads[i] + pads[i + n];
    // This must come before the subtraction: for a window larger than the padded input, the
    // unsigned difference would wrap into an enormous output size.
    RETURN_ERR_IF_NOT(
        padded >= extents[i], ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op, strFormat("The kernel extent %u exceeds the padded "
                                 "input size %lu of spatial axis %zu.",
                                 extents[i], (unsigned long)padded, i)));
    // The division rounds down, so elements after the last whole window are dropped. With a padded
    // size of 10, extent 3 and stride 2 the result is 7 / 2 + 1 = 4, the same as for a size of 9.
    const uint64_t size = (padded - extents[i]) / strides[i] + 1;
    RETURN_ERR_IF_NOT(
        size <= maxDim, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op, strFormat("The output size of spatial axis %zu does "
                                 "not fit 32 bits.",
                                 i)));
    out.push_back(dim_t(size));
  }
  return out;
}

/// Refuses dilations other than 1 and returns \p pads (all begins, then all
/// ends) for "ceil_mode": rounding the output size up adds a last window
/// that reaches past the padded input. Extra end padding that the pool
/// ignores gives that window exactly; \p padsIgnored says whether it does
/// (a max pool, or an average that does not count its pads). The rest of
/// ceil mode is refused: pads that would be counted, and a last window
/// that would begin past the input and its begin padding, which holds no
/// element to pool.
Expected<std::vector<unsigned>>
ceilModePads(const ONNXModelLoader &L, const onnx::NodeProto &op,
             const ArgumentMap &dict, llvm::ArrayRef<dim_t> sizes,
             llvm::ArrayRef<unsigned> kernel, llvm::ArrayRef<unsigned> strides,
             std::vector<unsigned> pads, bool padsIgnored) {
  const size_t n = sizes.size();
  if (const onnx::AttributeProto *arg = findAttr(dict, "dilations")) {
    std::vector<unsigned> dilations;
    ASSIGN_VALUE_OR_RETURN_ERR(dilations, getShape<unsigned>(arg, false));
    for (unsigned d : dilations) {
      RETURN_ERR_IF_NOT(
          d == 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          L.opErrMsg(op, "Pooling supports only dilations of 1."));
    }
  }
  const onnx::AttributeProto *arg = findAttr(dict, "ceil_mode");
  // An absent "ceil_mode" and a value of 0 both mean rounding down, which windowOutputSizes does
  // already, so the pads go back unchanged.
  if (!arg) {
    return pads;
  }
  int32_t ceilMode;
  ASSIGN_VALUE_OR_RETURN_ERR(ceilMode, loadIntValue(arg));
  if (ceilMode == 0) {
    return pads;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t padded = uint64_t(sizes[i]) + pads[i] + pads[i + n];
    // The subtraction holds only when the kernel fits the padded input. poolPads ensures this by
    // running windowOutputSizes with the same pads before calling here.
    const uint64_t span = padded - kernel[i];
    const uint64_t partial = span % strides[i];
    // Rounding down and up differ only for a partial last window.
    if (partial == 0) {
      continue;
    }
    // An average that counts its pads would divide by a window enlarged with the extra padding and
    // so change its last value. A max pool, or an average over real elements, gives the same value
    // with or without them.
    RETURN_ERR_IF_NOT(
        padsIgnored, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, strFormat("ceil_mode %d with a partial last window "
                                 "on spatial axis %zu is supported only "
                                 "where the pool ignores its pads.",
                                 ceilMode, i)));
    // For size 5, kernel 2, stride 2 and no pads, the span is 3 and the extra window begins at (3
    // / 2 + 1) * 2 = 4, still inside the input. For size 3, kernel 1 and stride 3 it would begin
    // at 3, past the last element, and is refused.
    const uint64_t lastBegin = (span / strides[i] + 1) * strides[i];
    RETURN_ERR_IF_NOT(
        lastBegin < uint64_t(sizes[i]) + pads[i],
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, strFormat("ceil_mode %d makes a last window on "
                                 "spatial axis %zu that begins past the "
                                 "input.",
                                 ceilMode, i)));
    // Adding stride - partial completes the last stride. In the case of size 5, kernel 2 and
    // stride 2, partial is 1 and the end pad becomes 1, so a later windowOutputSizes finds (6 - 2)
    // / 2 + 1 = 3 windows instead of 2.
    const uint64_t end = uint64_t(pads[i + n]) + strides[i] - partial;
    RETURN_ERR_IF_NOT(
        end <= maxDim, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, strFormat("ceil_mode %d pads spatial axis %zu beyond "
                                 "32 bits.",
                                 ceilMode, i)));
    pads[i + n] = unsigned(end);
  }
  return pads;
}

/// The elementwise node T of \p a and \p b broadcast from the right.
template <class T>
NodeValue broadcastOp(Function *F, const std::string &name, NodeValue a,
                      NodeValue b) {
  return F->createNodeWithBroadcast<T>(name, -1, a, b)->getResult();
}

/// The ONNX indices of a max pool from the node's argmax \p idx, already
/// transposed to N x C x oH x oW: the node holds each maximum's position in
/// the NHWC input, ((n * H + h) * W + w) * C + c, and ONNX its position in
/// the NCHW input, (n * C + c) * H * W plus h * W + w in row-major storage
/// order or w * H + h in column-major order.
NodeValue onnxPoolIndices(Function *F, Module &M, const std::string &name,
                          NodeValue idx, llvm::ArrayRef<dim_t> nchw,
                          bool columnMajor) {
  const dim_t C = nchw[1], H = nchw[2], W = nchw[3];
  // For a single image of one channel the node's position is already h * W + w, the row-major
  // answer. Column-major order agrees with it when the plane has one row or one column, so no
  // arithmetic nodes are needed in these cases.
  if (nchw[0] == 1 && C == 1 && (!columnMajor || H == 1 || W == 1)) {
    return idx;
  }
  // The factors C, H, W and the plane size are fixed while loading, so they go in as one-element
  // Int64 constants and broadcast against the index tensor when the graph runs.
  auto scalar = [&](int64_t value) -> NodeValue {
    Tensor T(ElemKind::Int64ITy, {1});
    T.getHandle<int64_t>().raw(0) = value;
    return M.createConstant(name + ".index", std::move(T), "*")->getOutput();
  };
  const std::string opName = name + ".index";
  auto div = [&](NodeValue a, int64_t b) {
    return broadcastOp<DivNode>(F, opName, a, scalar(b));
  };
  auto mul = [&](NodeValue a, int64_t b) {
    return broadcastOp<MulNode>(F, opName, a, scalar(b));
  };
  auto sub = [&](NodeValue a, NodeValue b) {
    return broadcastOp<SubNode>(F, opName, a, b);
  };
  auto add = [&](NodeValue a, NodeValue b) {
    return broadcastOp<AddNode>(F, opName, a, b);
  };
  const int64_t plane = int64_t(H) * int64_t(W);
  // The position is taken apart from the fastest-moving part outward, and remainders are formed as
  // a - (a / b) * b. With C = 2, H = 2 and W = 3, the element n = 0, h = 0, w = 1, c = 1 has
  // position 3, which gives q = 1, c = 1, n = 0 and s = 1.
  NodeValue q = div(idx, int64_t(C));         // (n * H + h) * W + w
  NodeValue c = sub(idx, mul(q, int64_t(C))); // c
  NodeValue n = div(q, plane);
  NodeValue s = sub(q, mul(n, plane)); // h * W + w
  // The start of the element's plane in channel-first order. For n = 0, c = 1, C = 2 and a plane
  // of 6 it is 6, so adding s = 1 gives the row-major index 7.
  NodeValue base = mul(add(mul(n, int64_t(C)), c), plane);
  if (!columnMajor) {
    return add(base, s);
  }
  // Column-major order needs the row and the column separately. With W = 3, s = 1 splits into h =
  // 0 and w = 1; with H = 2 the offset is then 1 * 2 + 0 = 2, and the index is 8 where row-major
  // gives 7.
  NodeValue h = div(s, int64_t(W));
  NodeValue w = sub(s, mul(h, int64_t(W)));
  return add(base, add(mul(w, int64_t(H)), h));
}

/// The "storage_order" of a max pool's indices: true for column-major.
Expected<bool> readStorageOrder(const ONNXModelLoader &L,
                                const onnx::NodeProto &op,
                                const ArgumentMap &dict) {
  const onnx::AttributeProto *arg = findAttr(dict, "storage_order");
  if (!arg) {
    return false;
  }
  int32_t order;
  ASSIGN_VALUE_OR_RETURN_ERR(order, loadIntValue(arg));
  // Values other than 0 and 1 are refused, so the boolean result loses nothing.
  RETURN_ERR_IF_NOT(
      order == 0 || order == 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("MaxPool 'storage_order' %d is not supported.",
                               order)));
  return order == 1;
}

/// The pads of a pool with \p kernel and \p strides over the spatial
/// \p sizes of an input of \p inTy, ceil mode applied, once every window
/// fits and the pooled results of \p batch x oH x oW x \p channels have a
/// Type: the values, of the input's type, and the index64 argmax a max pool
/// always computes.
Expected<std::vector<unsigned>>
poolPads(const ONNXModelLoader &L, const onnx::NodeProto &op,
         const ArgumentMap &dict, TypeRef inTy, dim_t batch, dim_t channels,
         llvm::ArrayRef<dim_t> sizes, llvm::ArrayRef<unsigned> kernel,
         llvm::ArrayRef<unsigned> strides, bool isMax, bool countIncludePads) {
  std::vector<unsigned> extents, pads;
  std::vector<dim_t> outSizes;
  // Dilations of 1 make the extents equal to the kernel; the call is still needed because it
  // refuses a kernel size of 0. Dilations stated by the model are judged later, in ceilModePads.
  ASSIGN_VALUE_OR_RETURN_ERR(extents, kernelExtents(L, op, kernel, {1, 1}));
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  // The sizes of this first pass are thrown away. Its purpose is to refuse a window that does not
  // fit, because ceilModePads subtracts the kernel from the padded size without testing it.
  RETURN_IF_ERR(windowOutputSizes(L, op, sizes, extents, strides, pads));
  // Whether the pool ignores its pads follows from its kind: a maximum does, and an average does
  // when the pads are not counted.
  ASSIGN_VALUE_OR_RETURN_ERR(pads,
                             ceilModePads(L, op, dict, sizes, kernel, strides,
                                          pads, isMax || !countIncludePads));
  // The second pass sees the end pads that ceil mode may have enlarged, so the result types below
  // are tested with the sizes the pool will really have.
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(L, op, sizes, extents, strides, pads));
  const std::vector<dim_t> outDims{batch, outSizes[0], outSizes[1], channels};
  // The type itself is dropped; the call is made for its error. The loaders build pools through
  // builders that work out their own output type, so a shape with no valid type has to be caught
  // here, before nodes exist.
  RETURN_IF_ERR(L.resultType(op, inTy, outDims).takeError());
  if (isMax) {
    RETURN_IF_ERR(L.resultType(op, ElemKind::Int64ITy, outDims).takeError());
  }
  return pads;
}

} // namespace

//===----------------------------------------------------------------------===//
// Convolutions
//===----------------------------------------------------------------------===//

Constant *ONNXModelLoader::createDefaultConvBias(NodeValue input, dim_t depth) {
  // The input's element type, so a quantized bias holds its zero point.
  Tensor bias(*module_.uniqueTypeWithNewShape(input.getType(), {depth}));
  // The loaders that use this get here when the operator names no bias. It adds a constant to the
  // module, so they call it after their last check and not while reading the inputs.
  bias.zero();
  return module_.createConstant("conv.bias", std::move(bias), "*");
}

// Picks the loader by the rank of the input. The three loaders index op.input(0) and op.input(1)
// without counting the inputs themselves, and do not look for fused kinds, so both tests here are
// preconditions of theirs.
Error ONNXModelLoader::loadConv(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 2));
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  // Fused row-wise kinds (a UINT8 graph input has one) are tables of rows
  // with their own scales: no image a convolution reads.
  RETURN_ERR_IF_NOT(
      !isFusedQuantizedElemKind(input.getElementType()),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, strFormat("Conv cannot read an input of the fused "
                             "row-wise type %s.",
                             input.getType()->toString().c_str())));
  // The rank counts the batch and channel dimensions too: N x C x L, N x C x H x W, and five
  // dimensions for a volume. The filter is not looked at yet; each loader compares its rank with
  // the input's.
  switch (input.dims().size()) {
  case 3:
    RETURN_IF_ERR(loadConv1D(op, dict));
    return Error::success();
  case 4:
    RETURN_IF_ERR(loadConv2D(op, dict));
    return Error::success();
  case 5:
    RETURN_IF_ERR(loadConv3D(op, dict));
    return Error::success();
  default:
    return MAKE_ERR(
        strFormat(
            "Only 1D (3 dims), 2D (4 dims) and 3D (5 dims) convolution are "
            "supported by the ONNX loader but there are %zu input dims.",
            input.dims().size()),
        ErrorValue::ErrorCode::UNKNOWN);
  }
}

namespace {
/// Refuses a filter whose rank differs from the input's.
Error checkFilterRank(const ONNXModelLoader &L, const onnx::NodeProto &op,
                      NodeValue input, NodeValue filter) {
  // The loaders read filter dimensions by fixed index, up to the fifth for a volume, on the
  // strength of the input's rank. This test makes that indexing hold for the filter as well.
  RETURN_ERR_IF_NOT(
      filter.dims().size() == input.dims().size(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The filter has %zu dims, the input %zu.",
                               filter.dims().size(), input.dims().size())));
  return Error::success();
}

/// Whether \p op names a bias input.
bool hasConvBias(const onnx::NodeProto &op) {
  // Both parts are needed: the list may end before the third input, or may hold an empty name in
  // that place.
  return op.input_size() >= 3 && !op.input(2).empty();
}
} // namespace

// Loads a convolution over height and width. For an input of {1, 3, 224, 224}, a filter of {64, 3,
// 7, 7}, strides of 2 and pads of 3, each spatial axis gives (230 - 7) / 2 + 1 = 112. The node
// then yields {1, 112, 112, 64}, and the last transpose {1, 64, 112, 112}.
Error ONNXModelLoader::loadConv2D(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue input, filter;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(filter, getNodeValueByName(op.input(1)));
  RETURN_IF_ERR(checkFilterRank(*this, op, input, filter));

  std::vector<unsigned> strides{1, 1};
  if (const onnx::AttributeProto *arg = findAttr(dict, "strides")) {
    ASSIGN_VALUE_OR_RETURN_ERR(strides, readWindowList(*this, op, arg, 2));
  }
  unsigned group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, readGroup(*this, op, dict));
  // Comes after the rank check, because it reads dims()[1] of both operands, and after readGroup,
  // because it takes a remainder by the group.
  RETURN_IF_ERR(checkConvGroups(*this, op, input, filter, group));
  std::vector<unsigned> dilations;
  ASSIGN_VALUE_OR_RETURN_ERR(dilations, getDilations(dict, {1, 1}));
  RETURN_ERR_IF_NOT(dilations.size() == 2,
                    opErrMsg(op, strFormat("2D Conv dilations must be "
                                           "specified for 2 axes  found axes "
                                           "%zu",
                                           dilations.size())),
                    ErrorValue::ErrorCode::UNKNOWN);

  // The filter is M x C/group x kH x kW; its transpose M x kH x kW x C/group.
  llvm::ArrayRef<dim_t> fdims = filter.dims();
  const dim_t depth = fdims[0];
  // The window comes from the filter's own dimensions, which decide how many weights exist. A
  // "kernel_shape" attribute is merely compared with them, so its absence is no error.
  const std::vector<unsigned> kernel{fdims[2], fdims[3]};
  if (const onnx::AttributeProto *arg = findAttr(dict, "kernel_shape")) {
    std::vector<unsigned> shape;
    ASSIGN_VALUE_OR_RETURN_ERR(shape, getShape<unsigned>(arg, false));
    RETURN_ERR_IF_NOT(shape.size() >= 2 && shape[0] == kernel[0] &&
                          shape[1] == kernel[1],
                      opErrMsg(op, "Conv The 'kernel_shape' attribute is not "
                                   "consistent with the actual convolution "
                                   "kernel shape."),
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  NodeValue bias;
  if (hasConvBias(op)) {
    ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  }

  llvm::ArrayRef<dim_t> idims = input.dims();
  const std::vector<dim_t> sizes{idims[2], idims[3]};
  std::vector<unsigned> extents, pads;
  std::vector<dim_t> outSizes;
  ASSIGN_VALUE_OR_RETURN_ERR(extents,
                             kernelExtents(*this, op, kernel, dilations));
  // The dilated extents are passed, not the kernel sizes; SAME padding computed from the bare
  // kernel would be too small whenever a dilation exceeds 1.
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(*this, op, sizes, extents, strides, pads));
  TypeRef outTy;
  // The type describes the convolution node's own result, so the channels stand last. It keeps the
  // input's element type and, for a quantized input, its type parameters are the ones offered to
  // resultType.
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy, resultType(op, input.getType(),
                        {idims[0], outSizes[0], outSizes[1], depth}));

  // Node building starts here. The transposed filter has the output channels first and the
  // channels per group last, the order that matches a channel-last input.
  TransposeNode *filterT = function_->createTranspose(name, filter, NCHW2NHWC);
  // A NodeValue without a node stands for an operator without a bias. The builder gets a bias in
  // either case, so one of zeros with one value per output channel takes its place.
  if (!bias.getNode()) {
    bias = createDefaultConvBias(input, depth)->getOutput();
  }
  TransposeNode *inputT = function_->createTranspose(name, input, NCHW2NHWC);
  ConvolutionNode *conv =
      function_->createConv(name, inputT, filterT, bias, outTy, kernel, strides,
                            pads, group, dilations, ConvolutionLayout::NHWC);
  // Brings the result back to channel-first, so that operators loaded later find the ONNX shape
  // under this output's name.
  TransposeNode *result = function_->createTranspose(name, conv, NHWC2NCHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

// Loads a convolution over three spatial axes in the same steps as loadConv2D. It differs in the
// permutations, in the order of the pads the node takes, and in having no dilations to pass on.
Error ONNXModelLoader::loadConv3D(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue input, filter;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(filter, getNodeValueByName(op.input(1)));
  RETURN_IF_ERR(checkFilterRank(*this, op, input, filter));

  std::vector<unsigned> strides{1, 1, 1};
  if (const onnx::AttributeProto *arg = findAttr(dict, "strides")) {
    ASSIGN_VALUE_OR_RETURN_ERR(strides, readWindowList(*this, op, arg, 3));
  }
  unsigned group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, readGroup(*this, op, dict));
  RETURN_IF_ERR(checkConvGroups(*this, op, input, filter, group));
  // The 3-D node has no dilations: any other than 1 is refused, also when
  // given as the single integer "dilation".
  std::vector<unsigned> dilations{1, 1, 1};
  // The list form "dilations" takes precedence; "dilation" is looked at when the list is absent.
  // Either way three values must result before the test for 1 below indexes them.
  if (const onnx::AttributeProto *arg = findAttr(dict, "dilations")) {
    ASSIGN_VALUE_OR_RETURN_ERR(dilations, getShape<unsigned>(arg, false));
  } else if (findAttr(dict, "dilation")) {
    std::vector<unsigned> pair;
    ASSIGN_VALUE_OR_RETURN_ERR(pair, getDilations(dict, {}));
    dilations.assign(3, pair[0]);
  }
  RETURN_ERR_IF_NOT(dilations.size() == 3,
                    opErrMsg(op, strFormat("3D Conv dilations must be "
                                           "specified for 3 axes found %zu "
                                           "axes",
                                           dilations.size())),
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(
      dilations[0] == 1 && dilations[1] == 1 && dilations[2] == 1,
      opErrMsg(op, strFormat("3D Conv dilations currently only support the "
                             "default value of [1, 1, 1] but the model "
                             "contains [%u, %u, %u]",
                             dilations[0], dilations[1], dilations[2])),
      ErrorValue::ErrorCode::UNKNOWN);

  llvm::ArrayRef<dim_t> fdims = filter.dims();
  const dim_t depth = fdims[0];
  const std::vector<unsigned> kernel{fdims[2], fdims[3], fdims[4]};
  if (const onnx::AttributeProto *arg = findAttr(dict, "kernel_shape")) {
    std::vector<unsigned> shape;
    ASSIGN_VALUE_OR_RETURN_ERR(shape, getShape<unsigned>(arg, false));
    // Bringing the list to three values lets the comparison and the message index it whatever its
    // length. A short list is filled with 0, which equals no usable kernel size, since
    // kernelExtents refuses a kernel of 0.
    shape.resize(3, 0);
    RETURN_ERR_IF_NOT(
        shape[0] == kernel[0] && shape[1] == kernel[1] && shape[2] == kernel[2],
        opErrMsg(op, strFormat("The 'kernel_shape' attribute [%d, %d, %d] is "
                               "not consistent with the actual convolution "
                               "kernel shape [%d, %d, %d].",
                               int(shape[0]), int(shape[1]), int(shape[2]),
                               int(kernel[0]), int(kernel[1]), int(kernel[2]))),
        ErrorValue::ErrorCode::UNKNOWN);
  }
  NodeValue bias;
  if (hasConvBias(op)) {
    ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  }

  llvm::ArrayRef<dim_t> idims = input.dims();
  const std::vector<dim_t> sizes{idims[2], idims[3], idims[4]};
  std::vector<unsigned> extents, pads;
  std::vector<dim_t> outSizes;
  // The dilations are all 1 by now, so the extents equal the kernel sizes; the call is kept for
  // its refusal of an empty kernel.
  ASSIGN_VALUE_OR_RETURN_ERR(extents,
                             kernelExtents(*this, op, kernel, dilations));
  // The result lists all begins and then all ends, the order windowOutputSizes expects. Pads of
  // {1, 2, 3, 4, 5, 6} are later rearranged to {1, 4, 2, 5, 3, 6} for the node, so the two lists
  // must not be exchanged.
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(*this, op, sizes, extents, strides, pads));
  // The 3-D node takes begin and end per axis.
  const std::vector<unsigned> nodePads{pads[0], pads[3], pads[1],
                                       pads[4], pads[2], pads[5]};
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy,
      resultType(op, input.getType(),
                 {idims[0], outSizes[0], outSizes[1], outSizes[2], depth}));

  TransposeNode *filterT =
      function_->createTranspose(name, filter, NCTHW2NTHWC);
  if (!bias.getNode()) {
    bias = createDefaultConvBias(input, depth)->getOutput();
  }
  TransposeNode *inputT = function_->createTranspose(name, input, NCTHW2NTHWC);
  Convolution3DNode *conv = function_->createConv3D(
      name, inputT, filterT, bias, outTy, kernel, strides, nodePads, group);
  TransposeNode *result = function_->createTranspose(name, conv, NTHWC2NCTHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

// Loads a convolution over one axis by giving it a height of 1. An input of {1, 4, 10} becomes {1,
// 4, 1, 10} and a filter of {8, 4, 3} becomes {8, 4, 1, 3}. With pads of 1 and 1 the node yields
// {1, 1, 10, 8}, which is squeezed and transposed to {1, 8, 10}.
Error ONNXModelLoader::loadConv1D(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  const std::string name = loadOperatorName(op);
  std::vector<unsigned> strides{1, 1};
  if (const onnx::AttributeProto *arg = findAttr(dict, "strides")) {
    // The stride applies to the width, the second axis; the height of 1 keeps its stride of 1.
    ASSIGN_VALUE_OR_RETURN_ERR(strides[1], readFirstStride(*this, op, arg));
  }
  unsigned group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, readGroup(*this, op, dict));
  std::vector<unsigned> dilations;
  ASSIGN_VALUE_OR_RETURN_ERR(dilations, getDilations(dict, {1, 1}));
  // One value is the normal form for one axis. Copying it to the height changes nothing, because a
  // kernel of 1 has the extent (1 - 1) * d + 1 = 1 under any positive dilation.
  if (dilations.size() == 1) {
    dilations.push_back(dilations[0]);
  }
  RETURN_ERR_IF_NOT(dilations.size() == 2,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, strFormat("1D Conv dilations hold %zu values.",
                                           dilations.size())));
  // getPads would accept four values as the pads of a height and a width. A single axis has one
  // begin and one end, so the count is tested before the operator is treated as two-dimensional.
  if (const onnx::AttributeProto *arg = findAttr(dict, "pads")) {
    RETURN_ERR_IF_NOT(
        arg->ints_size() == 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("1D Conv pads hold %d values, not 2.",
                               arg->ints_size())));
  }

  NodeValue input, filter;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(filter, getNodeValueByName(op.input(1)));
  RETURN_IF_ERR(checkFilterRank(*this, op, input, filter));
  RETURN_IF_ERR(checkConvGroups(*this, op, input, filter, group));
  // Built as a 2-D convolution over a height of 1.
  const dim_t depth = filter.dims()[0];
  // A kernel height of 1 over an input height of 1, with no pads on that axis, gives exactly one
  // output row. That is what allows the axis to be squeezed out afterwards.
  const std::vector<unsigned> kernel{1, filter.dims()[2]};
  NodeValue bias;
  if (hasConvBias(op)) {
    ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  }

  const std::vector<dim_t> sizes{1, input.dims()[2]};
  std::vector<unsigned> extents, pads;
  std::vector<dim_t> outSizes;
  ASSIGN_VALUE_OR_RETURN_ERR(extents,
                             kernelExtents(*this, op, kernel, dilations));
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(*this, op, sizes, extents, strides, pads));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy, resultType(op, input.getType(),
                        {input.dims()[0], outSizes[0], outSizes[1], depth}));

  // The new axis goes in at index 2, between channels and length, so that the ordinary
  // channel-first permutation of images applies to both operands.
  ReshapeNode *inputE = function_->createExpandDims(name, input, {2});
  ReshapeNode *filterE = function_->createExpandDims(name, filter, {2});
  TransposeNode *filterT = function_->createTranspose(name, filterE, NCHW2NHWC);
  if (!bias.getNode()) {
    bias = createDefaultConvBias(inputE, depth)->getOutput();
  }
  TransposeNode *inputT = function_->createTranspose(name, inputE, NCHW2NHWC);
  ConvolutionNode *conv =
      function_->createConv(name, inputT, filterT, bias, outTy, kernel, strides,
                            pads, group, dilations, ConvolutionLayout::NHWC);
  // The convolution's result is N x 1 x L x M, with the height at index 1 as the data is still
  // channel-last. Removing it leaves N x L x M, and the final swap gives N x M x L.
  ReshapeNode *squeezed = function_->createSqueeze(name, conv, {1});
  TransposeNode *result = function_->createTranspose(name, squeezed, NWC2NCW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Pooling
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadPool(const onnx::NodeProto &op, ArgumentMap &dict,
                                llvm::StringRef typeName) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  const size_t rank = input.dims().size();
  std::vector<unsigned> kernelShape;
  ASSIGN_VALUE_OR_RETURN_ERR(
      kernelShape, getShape<unsigned>(findAttr(dict, "kernel_shape"), false));
  std::vector<unsigned> kernel{1, kernelShape.back()};
  std::vector<unsigned> strides{1, 1};
  bool countIncludePads;
  ASSIGN_VALUE_OR_RETURN_ERR(countIncludePads,
                             getCountIncludePads(dict, false));

  const onnx::AttributeProto *stridesArg = findAttr(dict, "strides");
  if (rank == 3) {
    RETURN_ERR_IF_NOT(
        kernelShape.size() == 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("Tarq handles 1D pooling with kernel "
                               "dimenstion size 1, but found %d ",
                               int(kernelShape.size()))));
    // An absent attribute leaves the stride at 1. As in loadConv1D, the value goes to the width
    // and the height keeps a stride of 1.
    if (stridesArg) {
      ASSIGN_VALUE_OR_RETURN_ERR(strides[1],
                                 readFirstStride(*this, op, stridesArg));
    }
    // Four values would pass getPads as two-dimensional pads and could pad the inserted height, so
    // a one-dimensional pool must state exactly two.
    if (const onnx::AttributeProto *arg = findAttr(dict, "pads")) {
      RETURN_ERR_IF_NOT(
          arg->ints_size() == 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          opErrMsg(op, strFormat("1D pooling pads hold %d values, not 2.",
                                 arg->ints_size())));
    }
  } else if (rank == 4) {
    RETURN_ERR_IF_NOT(
        kernelShape.size() == 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("The 'kernel_shape' attribute holds %zu "
                               "values for 2 spatial axes.",
                               kernelShape.size())));
    // For an image the attribute already lists height and width in the order the pooling node
    // takes, so the one-row default is replaced as a whole.
    kernel = kernelShape;
    if (stridesArg) {
      ASSIGN_VALUE_OR_RETURN_ERR(strides,
                                 readWindowList(*this, op, stridesArg, 2));
    }
  } else {
    return MAKE_ERR(ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "Tarq only handles 2D pooling currently."));
  }

  // Height and width of the channel-first input, a height of 1 for 1-D.
  const std::vector<dim_t> sizes{rank == 3 ? 1 : input.dims()[2],
                                 input.dims()[rank - 1]};
  if (findAttr(dict, "global_pooling")) {
    kernel = {sizes[0], sizes[1]};
  }
  // The pooling builders compute the output sizes; the window must fit.
  const bool isMax = typeName == "MaxPool";
  std::vector<unsigned> pads;
  // Batch and channels are taken from the channel-first positions 0 and 1 here. poolPads wants
  // them by name because its other caller, the quantized pool, has its channels last.
  ASSIGN_VALUE_OR_RETURN_ERR(pads, poolPads(*this, op, dict, input.getType(),
                                            input.dims()[0], input.dims()[1],
                                            sizes, kernel, strides, isMax,
                                            countIncludePads));
  const bool withArgmax = op.output_size() > 1;
  // A second output asks for the positions of the maxima, which an average does not have. The test
  // comes before the first builder call, so a refused pool adds no nodes.
  if (withArgmax) {
    RETURN_ERR_IF_NOT(
        isMax, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
        opErrMsg(op, "Pool Argmax output is only supported for MaxPool!"));
    RETURN_ERR_IF_NOT(op.output_size() == 2, "Output size mismatch.",
                      ErrorValue::ErrorCode::UNKNOWN);
  }

  bool columnMajor = false;
  if (isMax) {
    // The order is read even when the positions are not asked for, so that an unsupported value is
    // reported in both cases. An average pool does not read it.
    ASSIGN_VALUE_OR_RETURN_ERR(columnMajor, readStorageOrder(*this, op, dict));
  }

  NodeValue in = input;
  if (rank == 3) {
    in = function_->createExpandDims(name, input, {2});
  }
  TransposeNode *inT = function_->createTranspose(name, in, NCHW2NHWC);
  if (withArgmax) {
    MaxPoolNode *pool =
        function_->createMaxPool(name, inT, kernel, strides, pads,
                                 ElemKind::Int64ITy, ConvolutionLayout::NHWC);
    // Values and positions leave the node channel-last and both go back to channel-first. The
    // transpose moves the positions to their places but does not change the numbers in them;
    // onnxPoolIndices does that next.
    TransposeNode *values =
        function_->createTranspose(name, pool->getResult(), NHWC2NCHW);
    TransposeNode *positions =
        function_->createTranspose(name, pool->getArgmax(), NHWC2NCHW);
    // The shape the positions are computed against: the input's batch and channels with the
    // spatial sizes, where a one-dimensional input counts as one row. With H = 1 row-major and
    // column-major indices are the same numbers.
    const std::vector<dim_t> nchw{input.dims()[0], input.dims()[1], sizes[0],
                                  sizes[1]};
    NodeValue indices = onnxPoolIndices(function_, module_, name, positions,
                                        nchw, columnMajor);
    NodeValue pooledValues = values;
    if (rank == 3) {
      // Both results have Y's shape, N x C x L: the inserted height goes.
      pooledValues = function_->createSqueeze(name, values, {2});
      indices = function_->createSqueeze(name, indices, {2});
    }
    // The order matters: the list is matched to the operator's outputs by place, and ONNX puts the
    // pooled values before the indices.
    RETURN_IF_ERR(assignNodeOutputs(op, {pooledValues, indices}));
    return Error::success();
  }
  NodeValue pooled;
  if (isMax) {
    pooled = function_
                 ->createMaxPool(name, inT, kernel, strides, pads,
                                 ElemKind::Int64ITy, ConvolutionLayout::NHWC)
                 ->getResult();
  } else {
    pooled =
        function_->createAvgPool(name, inT, kernel, strides, pads,
                                 ConvolutionLayout::NHWC, countIncludePads);
  }
  TransposeNode *result;
  if (rank == 3) {
    // The height is axis 1 here because the squeeze comes before the transpose to channel-first.
    // The branch with positions squeezes after its transposes, where the height is axis 2.
    ReshapeNode *squeezed = function_->createSqueeze(name, pooled, {1});
    result = function_->createTranspose(name, squeezed, NWC2NCW);
  } else {
    result = function_->createTranspose(name, pooled, NHWC2NCHW);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

// Loads a pool over quantized data that is channel-last in the model itself, so no transposes are
// built. The operator states its own output scale and offset: an average is built with them
// directly, while a maximum is rescaled to them afterwards.
Error ONNXModelLoader::loadTensorwiseQuantizedPool(const onnx::NodeProto &op,
                                                   ArgumentMap &dict,
                                                   llvm::StringRef typeName) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  std::vector<unsigned> kernel, strides;
  ASSIGN_VALUE_OR_RETURN_ERR(
      kernel, getShape<unsigned>(findAttr(dict, "kernel_shape"), false));
  ASSIGN_VALUE_OR_RETURN_ERR(
      strides, getShape<unsigned>(findAttr(dict, "strides"), false));
  RETURN_ERR_IF_NOT(
      input.dims().size() == 4 && kernel.size() == 2,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("TensorwiseQuantizedPool Tarq only handles 2D "
                             "pooling currently, but found kernel %zu ",
                             kernel.size())));
  // The strides are read again through readWindowList, which demands two positive values; the
  // output size arithmetic divides by them.
  ASSIGN_VALUE_OR_RETURN_ERR(
      strides, readWindowList(*this, op, findAttr(dict, "strides"), 2));
  bool countIncludePads;
  ASSIGN_VALUE_OR_RETURN_ERR(countIncludePads,
                             getCountIncludePads(dict, false));

  // The input is already channel-last: N x H x W x C.
  const std::vector<dim_t> sizes{input.dims()[1], input.dims()[2]};
  // The pooling builders compute the output sizes; the window must fit.
  const bool isMax = typeName == "MaxPool";
  std::vector<unsigned> pads;
  ASSIGN_VALUE_OR_RETURN_ERR(pads, poolPads(*this, op, dict, input.getType(),
                                            input.dims()[0], input.dims()[3],
                                            sizes, kernel, strides, isMax,
                                            countIncludePads));
  if (isMax) {
    // The indices of channel-last data are the node's own positions.
    bool columnMajor;
    ASSIGN_VALUE_OR_RETURN_ERR(columnMajor, readStorageOrder(*this, op, dict));
    RETURN_ERR_IF_NOT(!columnMajor,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "TensorwiseQuantizedPool 'storage_order' 1 "
                                   "is not supported."));
  }
  // The result has the parameters the operator states, not the input's.
  float outScale;
  int32_t outOffset;
  ASSIGN_VALUE_OR_RETURN_ERR(outScale,
                             loadFloatValue(findAttr(dict, "out_scale")));
  ASSIGN_VALUE_OR_RETURN_ERR(outOffset,
                             loadIntValue(findAttr(dict, "out_offset")));
  const ElemKind kind = input.getElementType();
  // The stated scale and offset come from the model, so they are tested against the input's
  // element kind before a type is made from them.
  RETURN_IF_ERR(
      checkQuantParams(op, kind, outScale, outOffset, "the result"));
  std::vector<dim_t> outSizes;
  // The kernel can stand in for the extents because poolPads works with dilations of 1. The pads
  // are the ones it returned, so a size rounded up by ceil mode is already included.
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(*this, op, sizes, kernel, strides, pads));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy, resultType(op, kind,
                        {input.dims()[0], outSizes[0], outSizes[1],
                         input.dims()[3]},
                        outScale, outOffset));
  // A maximum keeps its input's parameters; a rescale after it gives the
  // stated ones, which the maximum commutes with.
  auto rescaled = [&](NodeValue pooled) -> NodeValue {
    // When the stated parameters match the input's, the pooled value already has the wanted type
    // and no extra node is added.
    if (pooled.getType() == outTy) {
      return pooled;
    }
    return function_->createRescaleQuantized(name, pooled, outTy);
  };
  if (op.output_size() > 1) {
    RETURN_ERR_IF_NOT(isMax, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                      opErrMsg(op, "TensorwiseQuantizedPool Argmax output is "
                                   "only supported for MaxPool!"));
    RETURN_ERR_IF_NOT(op.output_size() == 2, "Output size mismatch.",
                      ErrorValue::ErrorCode::UNKNOWN);
    MaxPoolNode *pool =
        function_->createMaxPool(name, input, kernel, strides, pads,
                                 ElemKind::Int64ITy, ConvolutionLayout::NHWC);
    // The positions are handed on as the node gives them. Rescaling keeps the order of the values,
    // so it does not move a maximum, and the channel-last numbering suits data that was
    // channel-last from the start.
    RETURN_IF_ERR(assignNodeOutputs(
        op, {rescaled(pool->getResult()), pool->getArgmax()}));
    return Error::success();
  }
  NodeValue result;
  if (isMax) {
    result = rescaled(function_
                          ->createMaxPool(name, input, kernel, strides, pads,
                                          ElemKind::Int64ITy,
                                          ConvolutionLayout::NHWC)
                          ->getResult());
  } else {
    // The average is built with the stated type as its result type, so it needs no separate
    // rescale.
    result = function_->createAvgPool(name, input, outTy, kernel, strides,
                                      pads, ConvolutionLayout::NHWC,
                                      countIncludePads);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result.getNode()));
  return Error::success();
}

// Loads an average whose window is the whole plane. For a 7 x 7 image without pads each axis gives
// (7 - 7) / 1 + 1 = 1, so the result is N x C x 1 x 1. The strides have an effect only where
// padding leaves room for more than one window.
Error ONNXModelLoader::loadGlobalAveragePool(const onnx::NodeProto &op,
                                             ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  RETURN_ERR_IF_NOT(
      input.dims().size() == 4, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("GlobalAveragePool takes an N x C x H x W "
                             "input, but the input has %zu dims.",
                             input.dims().size())));
  // Refused outright because a further output name would otherwise be left without a value for
  // later operators to find.
  RETURN_ERR_IF_NOT(
      op.output_size() <= 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
      opErrMsg(op, strFormat("GlobalAveragePool has one result, but the node "
                             "names %d outputs.",
                             op.output_size())));
  std::vector<unsigned> strides{1, 1};
  if (const onnx::AttributeProto *arg = findAttr(dict, "strides")) {
    ASSIGN_VALUE_OR_RETURN_ERR(strides, readWindowList(*this, op, arg, 2));
  }
  const std::vector<dim_t> sizes{input.dims()[2], input.dims()[3]};
  // The kernel is taken from the input's height and width and not from an attribute. An empty
  // plane makes a kernel size of 0, which poolPads refuses through kernelExtents.
  const std::vector<unsigned> kernel{sizes[0], sizes[1]};
  bool countIncludePads;
  ASSIGN_VALUE_OR_RETURN_ERR(countIncludePads,
                             getCountIncludePads(dict, false));
  // The pooling builders compute the output sizes; the window must fit.
  std::vector<unsigned> pads;
  // The false argument marks the pool as no maximum: no type for positions is tested, and ceil
  // mode is accepted for a partial last window only when pads are not counted.
  ASSIGN_VALUE_OR_RETURN_ERR(pads, poolPads(*this, op, dict, input.getType(),
                                            input.dims()[0], input.dims()[1],
                                            sizes, kernel, strides, false,
                                            countIncludePads));

  TransposeNode *inT = function_->createTranspose(name, input, NCHW2NHWC);
  AvgPoolNode *pool =
      function_->createAvgPool(name, inT, kernel, strides, pads,
                               ConvolutionLayout::NHWC, countIncludePads);
  TransposeNode *result = function_->createTranspose(name, pool, NHWC2NCHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Normalizations
//===----------------------------------------------------------------------===//

namespace {
/// "epsilon", or 1e-5 when absent.
Expected<float> readEpsilon(const ArgumentMap &dict) {
  if (const onnx::AttributeProto *arg = findAttr(dict, "epsilon")) {
    return loadFloatValue(arg);
  }
  return 1e-5f;
}

/// Refuses a normalized input without a channel dimension.
Error checkHasChannels(const ONNXModelLoader &L, const onnx::NodeProto &op,
                       NodeValue X) {
  // checkChannelParams reads dims()[1] of the same value, so the normalization loaders call this
  // one first.
  RETURN_ERR_IF_NOT(
      X.dims().size() >= 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The input has %zu dims; it needs a batch and "
                               "a channel dimension.",
                               X.dims().size())));
  return Error::success();
}

/// Refuses per-channel parameters \p params (named \p names) that are not
/// vectors of X's channel count.
Error checkChannelParams(const ONNXModelLoader &L, const onnx::NodeProto &op,
                         NodeValue X, llvm::ArrayRef<NodeValue> params,
                         llvm::ArrayRef<const char *> names) {
  // Names and parameters are parallel lists: names[i] is what the message calls params[i], so both
  // must be extended together.
  const dim_t channels = X.dims()[1];
  for (size_t i = 0; i < params.size(); ++i) {
    llvm::ArrayRef<dim_t> d = params[i].dims();
    RETURN_ERR_IF_NOT(
        d.size() == 1 && d[0] == channels,
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
        L.opErrMsg(op, strFormat("The %s must hold one value per channel of "
                                 "the %u channels.",
                                 names[i], channels)));
  }
  return Error::success();
}
} // namespace

// Loads batch normalization for inference. Four parameters hold one value per channel: scale,
// bias, mean and variance. ONNX lists the scale before the bias, while the builder takes the bias
// first, so the arguments below are deliberately not in input order. Data stays channel-first; the
// channel axis is passed to the builder as 1.
Error ONNXModelLoader::loadBatchNormalization(const onnx::NodeProto &op,
                                              ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 5));
  const std::string name = loadOperatorName(op);
  NodeValue X, scale, bias, mean, var;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(scale, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  ASSIGN_VALUE_OR_RETURN_ERR(mean, getNodeValueByName(op.input(3)));
  ASSIGN_VALUE_OR_RETURN_ERR(var, getNodeValueByName(op.input(4)));
  float epsilon;
  ASSIGN_VALUE_OR_RETURN_ERR(epsilon, readEpsilon(dict));
  RETURN_IF_ERR(checkHasChannels(*this, op, X));
  RETURN_IF_ERR(checkChannelParams(*this, op, X, {scale, bias, mean, var},
                                   {"scale", "bias", "mean", "variance"}));
  // The node normalizes with the given statistics, per channel: training,
  // which computes and updates them, and statistics per element are
  // refused; the momentum only matters while training.
  for (const char *flag : {"training_mode", "is_test", "spatial"}) {
    const onnx::AttributeProto *arg = findAttr(dict, flag);
    if (!arg) {
      continue;
    }
    int32_t value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, loadIntValue(arg));
    // The flags have opposite senses. "training_mode" must be 0 for inference, whereas "is_test"
    // and "spatial" must be nonzero: an "is_test" of 0 means training, and a "spatial" of 0 means
    // statistics per element. A flag that is absent passes.
    const bool inference =
        std::string(flag) == "training_mode" ? value == 0 : value != 0;
    RETURN_ERR_IF_NOT(inference, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, strFormat("BatchNormalization '%s' %d is "
                                             "not supported.",
                                             flag, value)));
  }
  (void)findAttr(dict, "momentum");
  // The node's momentum is fixed.
  BatchNormalizationNode *node = function_->createBatchNormalization(
      name, X.getType(), X, bias, scale, mean, var, 1, epsilon, 0.9f);
  // Only the normalized result; the training outputs have no node.
  RETURN_IF_ERR(addNodeAsOutput(op, node, 1));
  return Error::success();
}

// Loads a normalization that takes no statistics from the model, so three inputs suffice where
// batch normalization needs five. As there, the builder takes the bias before the scale, and the
// channel axis is 1.
Error ONNXModelLoader::loadInstanceNormalization(const onnx::NodeProto &op,
                                                 ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 3));
  const std::string name = loadOperatorName(op);
  NodeValue X, scale, bias;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(scale, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  float epsilon;
  ASSIGN_VALUE_OR_RETURN_ERR(epsilon, readEpsilon(dict));
  RETURN_IF_ERR(checkHasChannels(*this, op, X));
  RETURN_IF_ERR(
      checkChannelParams(*this, op, X, {scale, bias}, {"scale", "bias"}));
  InstanceNormalizationNode *node =
      function_->createInstanceNormalization(name, X, bias, scale, 1, epsilon);
  RETURN_IF_ERR(addNodeAsOutput(op, node, 1));
  return Error::success();
}

namespace {

/// Refuses a LayerNormalization \p param (Scale or B) that does not
/// broadcast onto \p normalized, the dims from the axis on: right-aligned,
/// each extent 1 or the normalized one, extra leading extents 1.
Error checkNormalizedParam(const ONNXModelLoader &L, const onnx::NodeProto &op,
                           NodeValue param, const char *what,
                           llvm::ArrayRef<dim_t> normalized) {
  // Works from the last extent backwards, as broadcasting aligns on the right. Against normalized
  // dims of {4, 5}, a parameter of {5}, {4, 1} or {1, 4, 5} fits, while {4} fails because 4 meets
  // 5 and {2, 4, 5} fails on its extra leading 2.
  llvm::ArrayRef<dim_t> p = param.dims();
  bool fits = true;
  for (size_t j = 1; fits && j <= p.size(); ++j) {
    const dim_t d = p[p.size() - j];
    // The length test guards the index: beyond the normalized dims there is nothing to compare
    // with, and an extent of 1 is then the one value accepted. A parameter without dims skips the
    // loop and fits.
    fits = d == 1 ||
           (j <= normalized.size() && d == normalized[normalized.size() - j]);
  }
  RETURN_ERR_IF_NOT(
      fits, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The %s of %zu dims does not broadcast onto the "
                               "%zu normalized dims of the input.",
                               what, p.size(), normalized.size())));
  return Error::success();
}

/// \p param brought to the \p normalized dims (checkNormalizedParam).
NodeValue toNormalizedShape(Function *F, const std::string &name,
                            NodeValue param, llvm::ArrayRef<dim_t> normalized) {
  // Expects a parameter that checkNormalizedParam has accepted; nothing is tested again here.
  // Equal dims need no node.
  if (param.dims() == normalized) {
    return param;
  }
  llvm::ArrayRef<dim_t> p = param.dims();
  // The extents in front are known to be 1, so dropping them keeps the element count: {1, 4, 5} is
  // reshaped to {4, 5}.
  if (p.size() > normalized.size()) {
    param = F->createReshape(name + ".squeeze", param,
                             p.take_back(normalized.size()));
  }
  // The last argument is the axis at which the parameter's first extent lands. A parameter of {5}
  // against {4, 5} starts at axis 2 - 1 = 1.
  return F->createBroadcast(name + ".broadcast", param, normalized,
                            unsigned(normalized.size() - param.dims().size()));
}

} // namespace

// Normalizes over the dims from an axis to the last one and, when asked, also returns the mean and
// the inverse standard deviation. The node itself gives only the normalized value, so both
// statistics are computed by separate nodes from the same input. Scale and bias are first brought
// to the full normalized shape.
Error ONNXModelLoader::loadLayerNormalization(const onnx::NodeProto &op,
                                              ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  NodeValue X, scale, bias;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(scale, getNodeValueByName(op.input(1)));
  const bool hasBias = hasInput(op, 2);
  if (hasBias) {
    ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  }
  const int32_t rank = int32_t(X.dims().size());
  RETURN_ERR_IF_NOT(rank >= 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "LayerNormalization needs an input with "
                                 "dimensions."));
  // Without the attribute the last dimension alone is normalized. The rank test above keeps rank -
  // 1 from wrapping for an input without dimensions.
  unsigned axis = unsigned(rank - 1);
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, rank));
  }
  float epsilon;
  ASSIGN_VALUE_OR_RETURN_ERR(epsilon, readEpsilon(dict));
  // The statistics are kept in float, the only stash type taken.
  if (const onnx::AttributeProto *arg = findAttr(dict, "stash_type")) {
    int64_t stash;
    ASSIGN_VALUE_OR_RETURN_ERR(stash, loadInt64Value(arg));
    RETURN_ERR_IF_NOT(
        stash == onnx::TensorProto::FLOAT,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("The stash_type %lld is not supported; the "
                               "statistics are kept in float (1).",
                               (long long)stash)));
  }
  const ElemKind kind = X.getElementType();
  // One kind is required because the operands go to a single node and no conversions are built for
  // them.
  RETURN_ERR_IF_NOT(isFPType(kind) && scale.getElementType() == kind &&
                        (!hasBias || bias.getElementType() == kind),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                    opErrMsg(op,
                             "LayerNormalization takes X, Scale and B of one "
                             "floating-point kind."));
  llvm::ArrayRef<dim_t> dims = X.dims();
  const std::vector<dim_t> normalized(dims.begin() + axis, dims.end());
  RETURN_IF_ERR(checkNormalizedParam(*this, op, scale, "Scale", normalized));
  if (hasBias) {
    RETURN_IF_ERR(checkNormalizedParam(*this, op, bias, "B", normalized));
  }
  dim_t rows, K;
  // For dims {2, 3, 4} and axis 1 this gives 2 rows of K = 12 elements. With axis 0 the leading
  // list is empty and rows is 1. Computing both here reports an extent that does not fit before
  // the reshapes that use it are built.
  ASSIGN_VALUE_OR_RETURN_ERR(rows, flattenedExtent(op, dims.take_front(axis)));
  ASSIGN_VALUE_OR_RETURN_ERR(K, flattenedExtent(op, normalized));
  const bool wantsMean = op.output_size() > 1 && !op.output(1).empty();
  const bool wantsInvStdDev = op.output_size() > 2 && !op.output(2).empty();
  RETURN_ERR_IF_NOT(op.output_size() <= 3,
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, "LayerNormalization has at most 3 outputs."));

  scale = toNormalizedShape(function_, name + ".scale", scale, normalized);
  if (hasBias) {
    bias = toNormalizedShape(function_, name + ".bias", bias, normalized);
  } else {
    // ONNX lets the bias be left out; zeros leave the result as it is. The type is taken from the
    // scale after it was brought to the normalized shape, so the two parameters agree.
    bias = function_->createSplat(name + ".bias", scale.getType(), 0.0f);
  }
  // The node normalizes over the dims the scale spans, which must be fewer
  // than the input's: over all of them, the input is one row.
  NodeValue in = X;
  // With axis 0 an input of {3, 4} becomes one row of {1, 12}, and scale and bias become vectors
  // of 12. The result is reshaped to the input's dims after the node.
  if (axis == 0) {
    in = function_->createReshape(name + ".row", X, {1, K});
    scale = function_->createReshape(name + ".scale_row", scale, {K});
    bias = function_->createReshape(name + ".bias_row", bias, {K});
  }
  NodeValue Y = function_->createLayerNormalization(name, in.getType(), in,
                                                    scale, bias, epsilon);
  if (axis == 0) {
    Y = function_->createReshape(name + ".reshape", Y, dims);
  }
  std::vector<NodeValue> outputs{Y};
  // Both statistics are built when either is wanted, and both are appended, so that an entry's
  // place in the list matches the operator's output number.
  if (wantsMean || wantsInvStdDev) {
    // Mean and 1 / sqrt(variance + epsilon) over the normalized dims, of
    // the input's dims with those dims 1.
    std::vector<dim_t> statDims(dims.begin(), dims.begin() + axis);
    // Keeps the rank with the normalized dims at 1: for dims {2, 3, 4} and axis 1 the list {2}
    // grows to {2, 1, 1}.
    statDims.resize(dims.size(), 1);
    NodeValue xf = X;
    // Matches the stash type accepted above: other floating-point kinds are converted first, and
    // both statistics come out as float whatever the kind of the input.
    if (kind != ElemKind::FloatTy) {
      xf = function_->createConvertTo(name + ".float", X, ElemKind::FloatTy);
    }
    NodeValue x2 = function_->createReshape(name + ".rows", xf, {rows, K});
    // The reduction removes the axis it averages over and leaves a vector of rows. Giving it an
    // extent of 1 at the end lets it broadcast along each row of x2 in the subtraction that
    // follows.
    NodeValue mean = function_->createReshape(
        name + ".mean_rows",
        function_->createBatchedReduceMean(name + ".mean", x2, {1}), {rows, 1});
    NodeValue centered = function_->createNodeWithBroadcast<SubNode>(
        name + ".centered", -1, x2, mean);
    // The variance is the mean of the squared differences, divided by K and not by K - 1. A row of
    // {1, 3} has mean 2, squares 1 and 1, and variance 1.
    NodeValue var = function_->createBatchedReduceMean(
        name + ".variance",
        function_->createMul(name + ".squared", centered, centered), {1});
    TypeRef statTy = var.getType();
    // The epsilon is added under the root, so a row of equal elements, whose variance is 0, gives
    // 1 / sqrt(epsilon) and not a division by zero when epsilon is positive.
    NodeValue invStdDev = function_->createDiv(
        name + ".inv_std_dev",
        function_->createSplat(name + ".one", statTy, 1.0f),
        function_->createSqrt(
            name + ".std_dev",
            function_->createAdd(
                name + ".variance_epsilon", var,
                function_->createSplat(name + ".epsilon", statTy, epsilon))));
    outputs.push_back(
        function_->createReshape(name + ".mean_out", mean, statDims));
    outputs.push_back(function_->createReshape(name + ".inv_std_dev_out",
                                               invStdDev, statDims));
  }
  for (int i = 0; i < op.output_size(); ++i) {
    // An empty name marks an output the model does not use. Skipping it also keeps the index
    // within the list, which holds just the normalized value when neither statistic is wanted.
    if (!op.output(i).empty()) {
      namedValues_[op.output(i)] = outputs[size_t(i)];
    }
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Matrix operators
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadFCTransposed(const onnx::NodeProto &op,
                                        ArgumentMap &dict) {
  // The weight and the bias must be constants, since their payload dims decide the shapes below;
  // the data input can be any value. No transpose of the weight is built: the node gets it in the
  // orientation in which it is stored.
  RETURN_IF_ERR(checkInputCount(op, 3));
  const std::string name = loadOperatorName(op);
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  const size_t rank = input.dims().size();
  RETURN_ERR_IF_NOT(
      rank >= 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(
          op, strFormat("The input has %zu dims; it needs at least 2.", rank)));
  unsigned axis = 1;
  // An input of rank 2 is a matrix already and is passed on as it is; "axis" is then not read. For
  // {2, 3, 4} an axis of 1 gives {2, 12} and an axis of 2 gives {6, 4}.
  if (rank > 2) {
    if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
      ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, int32_t(rank)));
    }
    // The Reshape's extents must be dimensions.
    RETURN_IF_ERR(flattenedExtent(op, input.dims().take_front(axis)));
    RETURN_IF_ERR(flattenedExtent(op, input.dims().drop_front(axis)));
  }
  int32_t axisW = 1;
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis_w")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axisW, loadIntValue(arg));
  }
  Constant *W;
  ASSIGN_VALUE_OR_RETURN_ERR(W, getConstantByName(op.input(1)));
  llvm::ArrayRef<dim_t> wdims = W->getPayload().dims();
  // A weight of up to two dims is used unchanged, and "axis_w" then has no effect.
  const bool flattenW = wdims.size() > 2;
  dim_t d0 = 0, d1 = 0;
  if (flattenW) {
    // The bounds keep take_front and drop_front within the dims. An axis equal to the rank is
    // allowed: nothing is left behind it, the empty product is 1, and the matrix has a single
    // column.
    RETURN_ERR_IF_NOT(
        axisW >= 1 && size_t(axisW) <= wdims.size(),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("axis_w %d is outside [1, %zu] for a weight "
                               "of %zu dims.",
                               axisW, wdims.size(), wdims.size())));
    ASSIGN_VALUE_OR_RETURN_ERR(d0,
                               flattenedExtent(op, wdims.take_front(axisW)));
    ASSIGN_VALUE_OR_RETURN_ERR(d1,
                               flattenedExtent(op, wdims.drop_front(axisW)));
  }
  Constant *B;
  ASSIGN_VALUE_OR_RETURN_ERR(B, getConstantByName(op.input(2)));
  // The result's column count is read from the first extent of the bias, so there must be one.
  RETURN_ERR_IF_NOT(!B->getPayload().dims().empty(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The bias has no dimensions."));

  dim_t rows = input.dims()[0];
  if (rank > 2) {
    // The same split as the flatten below, so the type states the row count the flattened input
    // will have.
    ASSIGN_VALUE_OR_RETURN_ERR(
        rows, flattenedExtent(op, input.dims().take_front(axis)));
  }
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy,
      resultType(op, input.getType(), {rows, B->getPayload().dims()[0]}));

  if (rank > 2) {
    input = function_->createFlatten(name + ".fc.in", input, axis);
  }
  if (flattenW) {
    // The same bytes as a matrix, in the weight's own element type.
    Tensor flat;
    // The payload is viewed under the new dims and then copied into a tensor of its own. The
    // original constant keeps its shape, which other operators reading it by name depend on.
    ASSIGN_VALUE_OR_RETURN_ERR(flat, W->getPayload().getUnowned({d0, d1}).tryClone(
                                         "the matrix of tensor " +
                                         W->getName().str()));
    W = module_.createConstant(W->getName(), std::move(flat), "*");
  }
  FullyConnectedNode *fc = function_->createFullyConnected(
      name, input, W->getOutput(), B->getOutput(), outTy, 1);
  RETURN_IF_ERR(addNodeAsOutput(op, fc));
  return Error::success();
}

// Loads alpha * A * B + beta * C, with A and B optionally transposed. The transposes are left to
// the node, so here they only decide which extent counts as rows. C is adapted beforehand to one
// of the two shapes the node takes; without a third input it stays a value with no node.
Error ONNXModelLoader::loadGemm(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  NodeValue A, B, C;
  ASSIGN_VALUE_OR_RETURN_ERR(A, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(B, getNodeValueByName(op.input(1)));
  if (op.input_size() >= 3 && !op.input(2).empty()) {
    ASSIGN_VALUE_OR_RETURN_ERR(C, getNodeValueByName(op.input(2)));
  }
  float alpha = 1.0f, beta = 1.0f;
  int32_t transA = 0, transB = 0;
  if (const onnx::AttributeProto *arg = findAttr(dict, "alpha")) {
    ASSIGN_VALUE_OR_RETURN_ERR(alpha, loadFloatValue(arg));
  }
  if (const onnx::AttributeProto *arg = findAttr(dict, "beta")) {
    ASSIGN_VALUE_OR_RETURN_ERR(beta, loadFloatValue(arg));
  }
  if (const onnx::AttributeProto *arg = findAttr(dict, "transA")) {
    ASSIGN_VALUE_OR_RETURN_ERR(transA, loadIntValue(arg));
  }
  if (const onnx::AttributeProto *arg = findAttr(dict, "transB")) {
    ASSIGN_VALUE_OR_RETURN_ERR(transB, loadIntValue(arg));
  }
  // Before opset 7 "broadcast" 1 let C broadcast; C broadcasts either way
  // here, as it does from opset 7 on.
  (void)findAttr(dict, "broadcast");
  RETURN_ERR_IF_NOT(
      A.dims().size() == 2 && B.dims().size() == 2,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("Gemm takes 2-D A and B, but A has %zu dims and "
                             "B %zu.",
                             A.dims().size(), B.dims().size())));
  // A transposed operand swaps the roles of its extents: an A of {3, 2} with transA set gives M =
  // 2 and K = 3. B is read the same way, its rows KB having to meet K.
  const dim_t M = A.dims()[transA ? 1 : 0], K = A.dims()[transA ? 0 : 1];
  const dim_t KB = B.dims()[transB ? 1 : 0], N = B.dims()[transB ? 0 : 1];
  RETURN_ERR_IF_NOT(
      K == KB, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("Gemm: A has %u columns but B %u rows.", K, KB)));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, resultType(op, A.getType(), {M, N}));
  if (C.getNode()) {
    // ONNX lets C broadcast to the M x N result from the right; the node
    // takes C as N values or as the whole M x N.
    llvm::ArrayRef<dim_t> cdims = C.dims();
    const size_t rank = cdims.size();
    // Missing leading dimensions count as 1: a vector is a single row, and a C without dims is one
    // row of one column.
    const dim_t rows = rank == 2 ? cdims[0] : 1;
    const dim_t cols = rank >= 1 ? cdims[rank - 1] : 1;
    // Each extent has to be 1 or the result's own. With M = 2 and N = 3, C may be {3}, {1, 3}, {2,
    // 1}, {1}, {2, 3} or have no dims, but not {2}.
    RETURN_ERR_IF_NOT(
        rank <= 2 && (rows == 1 || rows == M) && (cols == 1 || cols == N),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("Gemm: C of shape %s does not broadcast to "
                               "the result's [%u, %u].",
                               Type::newShape(*C.getType(), cdims)
                                   .toString()
                                   .c_str(),
                               M, N)));
    const bool asRow = rows == 1 && cols == N;
    const bool asWhole = rank == 2 && rows == M && cols == N;
    // The four outcomes for M = 2 and N = 3: {3} and {2, 3} go in as they are, {1, 3} is reshaped
    // to {3}, and {2, 1} or {1} is broadcast to {2, 3}. The axis 2 - rank aligns the extents on
    // the right, so {1} starts at axis 1.
    if (asRow && rank != 1) {
      C = function_->createReshape(name + ".C", C, {N}, "*");
    } else if (!asRow && !asWhole) {
      C = function_->createBroadcast(name + ".C", C, {M, N},
                                     unsigned(2 - rank));
    }
  }
  GemmNode *node = function_->createGemm(name, outTy, A, B, C, alpha, beta,
                                         transA != 0, transB != 0);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

// Two matrices become a MatMul node; a left operand with leading batch dims becomes a BatchMatMul.
// Beyond one batch dimension, a reshape after the node restores the leading dims.
Error ONNXModelLoader::loadMatMul(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  NodeValue lhs, rhs;
  ASSIGN_VALUE_OR_RETURN_ERR(lhs, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(rhs, getNodeValueByName(op.input(1)));
  llvm::ArrayRef<dim_t> ldims = lhs.dims(), rdims = rhs.dims();
  RETURN_ERR_IF_NOT(
      ldims.size() >= 2 && rdims.size() >= 2,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("MatMul takes operands of at least 2 dims, but "
                             "they have %zu and %zu.",
                             ldims.size(), rdims.size())));
  const size_t lr = ldims.size(), rr = rdims.size();
  // The inner extents are the last of the left operand and the last but one of the right. The
  // indices hold because both ranks were found to be at least 2.
  RETURN_ERR_IF_NOT(
      ldims[lr - 1] == rdims[rr - 2], ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("MatMul: The left operand has %u columns, the "
                             "right one %u rows.",
                             ldims[lr - 1], rdims[rr - 2])));
  // The right operand is one matrix for the whole batch, or a batch of the
  // left operand's batch shape; a batch of matrices times one matrix on
  // the left has no node.
  bool batchesAgree = rr == 2;
  // {2, 5, 3} times {2, 3, 4} matches batch for batch, and {2, 5, 3} times {1, 3, 4} is taken too,
  // as one matrix for the batch. That second form is accepted at rank 3 alone. Different ranks
  // pass only if the right operand is a plain matrix.
  if (rr == lr) {
    batchesAgree = ldims.drop_back(2) == rdims.drop_back(2);
    if (lr == 3) {
      batchesAgree |= rdims[0] == 1;
    }
  }
  RETURN_ERR_IF_NOT(
      batchesAgree && (lr > 2 || rr == 2),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("MatMul of operands of %zu and %zu dims whose "
                             "batches do not match is not supported.",
                             lr, rr)));
  // The left operand's dims with the last replaced by the right's column count: {2, 5, 3} times
  // {3, 4} gives {2, 5, 4}.
  std::vector<dim_t> outDims = ldims.vec();
  outDims.back() = rdims.back();
  TypeRef outTy;
  // The plain product is built with this type. For the batched one the call serves to refuse a
  // result shape that has no type, before any node exists.
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, resultType(op, lhs.getType(), outDims));
  if (ldims.size() < 3) {
    MatMulNode *node = function_->createMatMul(name, outTy, lhs, rhs);
    RETURN_IF_ERR(addNodeAsOutput(op, node));
    return Error::success();
  }
  if (ldims.size() > 3) {
    // Both operands fold their leading dimensions into one batch.
    for (llvm::ArrayRef<dim_t> dims : {ldims, rdims}) {
      const size_t r = dims.size();
      RETURN_ERR_IF_NOT(dims[r - 2] > 0 && dims[r - 1] > 0,
                        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                        opErrMsg(op, "A batched MatMul operand holds an empty "
                                     "matrix."));
      // Folding turns {2, 3, 5, 4} into a batch of 6 matrices, so the product of the leading dims
      // must itself be a dimension. A right operand of rank 2 has none and gives 1.
      RETURN_IF_ERR(flattenedExtent(op, dims.drop_back(2)));
    }
  }
  Node *node = function_->createBatchMatMul(name, lhs, rhs);
  if (ldims.size() > 3) {
    // The batched node yields a single batch dimension, {6, 5, 4} for a left operand of {2, 3, 5,
    // 7}; this splits it into {2, 3, 5, 4} again.
    node = function_->createReshape(name, node, outDims, "*");
  }
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Quantized convolutions
//===----------------------------------------------------------------------===//

namespace {

/// The output parameters "out_scale" and "out_offset" of a quantized
/// operator whose result is i8: the scale must be a positive finite number
/// and the offset a value of i8, or the type would describe no i8 tensor.
Expected<std::pair<float, int32_t>>
readInt8OutParams(const ONNXModelLoader &L, const onnx::NodeProto &op,
                  const ArgumentMap &dict) {
  float scale;
  int32_t offset;
  ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(findAttr(dict, "out_scale")));
  ASSIGN_VALUE_OR_RETURN_ERR(offset, loadIntValue(findAttr(dict, "out_offset")));
  RETURN_IF_ERR(L.checkQuantParams(op, ElemKind::Int8QTy, scale, offset,
                                   "the i8 result"));
  // Callers read first as the scale and second as the offset, in the order in which resultType
  // takes them.
  return std::make_pair(scale, offset);
}

/// "group" of an operator that requires it.
Expected<unsigned> readRequiredGroup(const ONNXModelLoader &L,
                                     const onnx::NodeProto &op,
                                     const ArgumentMap &dict) {
  // readGroup would take an absent attribute as 1, so presence is tested first; the value itself
  // is still judged there.
  RETURN_ERR_IF_NOT(findAttr(dict, "group"),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    L.opErrMsg(op, "The 'group' attribute is required."));
  return readGroup(L, op, dict);
}

/// Refuses \p value unless it has \p rank dims; \p what names it.
Error checkRank(const ONNXModelLoader &L, const onnx::NodeProto &op,
                NodeValue value, size_t rank, const char *what) {
  RETURN_ERR_IF_NOT(
      value.dims().size() == rank, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The %s has %zu dims; %zu are expected.", what,
                               value.dims().size(), rank)));
  return Error::success();
}

/// The dilations of the channel-last quantized convolutions: one value per
/// spatial axis, 1 each when absent. The system's writer gives the list as
/// "dilation"; otherwise the common forms hold.
Expected<std::vector<unsigned>> readDilations(const ONNXModelLoader &L,
                                              const onnx::NodeProto &op,
                                              const ArgumentMap &dict) {
  std::vector<unsigned> dilations;
  const onnx::AttributeProto *list = findAttr(dict, "dilation");
  // The same attribute name can carry a list or a single integer. A non-empty integer list marks
  // the list form; the rest is left to getDilations, with 1 for both axes as the default. Zeros
  // are refused later, in kernelExtents.
  if (list && list->ints_size() > 0) {
    ASSIGN_VALUE_OR_RETURN_ERR(dilations, getShape<unsigned>(list, false));
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(dilations, L.getDilations(dict, {1, 1}));
  }
  RETURN_ERR_IF_NOT(
      dilations.size() == 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("The dilations hold %zu values for 2 spatial "
                               "axes.",
                               dilations.size())));
  return dilations;
}

/// The kernel, strides and pads of the channel-last quantized
/// convolutions, which state all three: two positive values each, and four
/// pads.
struct WindowAttributes {
  // The pads hold both begins and then both ends, ready for windowOutputSizes. Dilations are not
  // part of this, as they may be absent and are read by readDilations.
  std::vector<unsigned> kernel, strides, pads;
};

Expected<WindowAttributes> readWindowAttributes(const ONNXModelLoader &L,
                                                const onnx::NodeProto &op,
                                                const ArgumentMap &dict) {
  WindowAttributes w;
  ASSIGN_VALUE_OR_RETURN_ERR(
      w.kernel, getShape<unsigned>(findAttr(dict, "kernel_shape"), false));
  ASSIGN_VALUE_OR_RETURN_ERR(
      w.strides, getShape<unsigned>(findAttr(dict, "strides"), false));
  ASSIGN_VALUE_OR_RETURN_ERR(
      w.pads, getShape<unsigned>(findAttr(dict, "pads"), false));
  RETURN_ERR_IF_NOT(
      w.kernel.size() == 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("The 'kernel_shape' attribute holds %zu values "
                               "for 2 spatial axes.",
                               w.kernel.size())));
  // Reads the strides a second time under stricter rules, since windowOutputSizes divides by them
  // and must not meet a 0.
  ASSIGN_VALUE_OR_RETURN_ERR(
      w.strides, readWindowList(L, op, findAttr(dict, "strides"), 2));
  RETURN_ERR_IF_NOT(
      w.pads.size() == 4, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("The 'pads' attribute holds %zu values, but 2 "
                               "spatial axes need 4.",
                               w.pads.size())));
  return w;
}

/// The filter scales or offsets of a channelwise-quantized convolution, the
/// value \p v of input \p name: a constant of \p kind with at least one
/// value per output channel.
Error checkChannelParams(const ONNXModelLoader &L, const onnx::NodeProto &op,
                         NodeValue v, const std::string &name, ElemKind kind,
                         dim_t channels, const char *what) {
  // The cast gives null for a value computed in the graph, and the condition below tests that
  // first, so the payload is not touched in that case. The message then adds a note about the
  // input that was not folded to a constant.
  auto *C = llvm::dyn_cast<Constant>(v.getNode());
  RETURN_ERR_IF_NOT(
      C && C->getPayload().getElementType() == kind &&
          C->getPayload().size() >= channels,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      L.opErrMsg(op, strFormat("The %s must be a constant of %s holding one "
                               "value per output channel (%u).",
                               what, Type::getElementName(kind).str().c_str(),
                               channels) +
                         (C ? std::string() : L.notFoldedNote(name))));
  return Error::success();
}

/// The per-channel \p scales and \p offsets, constants that
/// checkChannelParams accepted: the filter of each of the \p channels output
/// channels is quantized to, or read as, i8 with its channel's pair.
Error checkFilterChannelParams(const ONNXModelLoader &L,
                               const onnx::NodeProto &op, NodeValue scales,
                               NodeValue offsets, dim_t channels) {
  // The typed handles and the unchecked casts depend on checkChannelParams having accepted both
  // values: constants of float and Int32, with at least one entry for each channel this loop
  // visits.
  auto S =
      llvm::cast<Constant>(scales.getNode())->getPayload().getHandle<float>();
  auto O = llvm::cast<Constant>(offsets.getNode())
               ->getPayload()
               .getHandle<int32_t>();
  for (dim_t c = 0; c < channels; ++c) {
    RETURN_IF_ERR(L.checkQuantParams(
        op, ElemKind::Int8QTy, S.raw(c), O.raw(c),
        strFormat("the filter of output channel %u", unsigned(c))));
  }
  return Error::success();
}

/// A float filter or bias that the builder quantizes, the value \p v of
/// input \p name: a constant with one slice per output channel along
/// dimension 0.
Error checkPerChannelFloat(const ONNXModelLoader &L, const onnx::NodeProto &op,
                           NodeValue v, const std::string &name, dim_t channels,
                           const char *what) {
  // Just the extent along dimension 0 is compared, which lets the same test serve a
  // four-dimensional filter and a bias vector.
  auto *C = llvm::dyn_cast<Constant>(v.getNode());
  RETURN_ERR_IF_NOT(
      C && !C->getPayload().dims().empty() &&
          C->getPayload().dims()[0] == channels,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The float %s must be a constant with %u "
                               "output channels along dimension 0.",
                               what, channels) +
                         (C ? std::string() : L.notFoldedNote(name))));
  return Error::success();
}

} // namespace

Error ONNXModelLoader::loadTensorwiseQuantizedConvolution(
    const onnx::NodeProto &op, ArgumentMap &dict) {
  // The bias is a required input here, unlike in loadConv: its length supplies the number of
  // output channels for the result type.
  RETURN_IF_ERR(checkInputCount(op, 3));
  const std::string name = loadOperatorName(op);
  NodeValue data, filter, bias;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(filter, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  WindowAttributes w;
  ASSIGN_VALUE_OR_RETURN_ERR(w, readWindowAttributes(*this, op, dict));
  unsigned group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, readRequiredGroup(*this, op, dict));
  std::vector<unsigned> dilations;
  ASSIGN_VALUE_OR_RETURN_ERR(dilations, readDilations(*this, op, dict));
  std::pair<float, int32_t> out;
  ASSIGN_VALUE_OR_RETURN_ERR(out, readInt8OutParams(*this, op, dict));

  // The data is already channel-last: N x H x W x C.
  RETURN_IF_ERR(checkRank(*this, op, data, 4, "data"));
  RETURN_IF_ERR(checkRank(*this, op, filter, 4, "filter"));
  RETURN_IF_ERR(checkRank(*this, op, bias, 1, "bias"));
  llvm::ArrayRef<dim_t> d = data.dims();
  const std::vector<dim_t> sizes{d[1], d[2]};
  std::vector<unsigned> extents;
  std::vector<dim_t> outSizes;
  ASSIGN_VALUE_OR_RETURN_ERR(extents,
                             kernelExtents(*this, op, w.kernel, dilations));
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(*this, op, sizes, extents, w.strides, w.pads));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy, resultType(op, ElemKind::Int8QTy,
                        {d[0], outSizes[0], outSizes[1], bias.dims()[0]},
                        out.first, out.second));
  // Data and filter go to the node as they are, with no transposes on either side; the result
  // stays channel-last too.
  ConvolutionNode *conv = function_->createConv(
      name, data, filter, bias, outTy, w.kernel, w.strides, w.pads, group,
      dilations, ConvolutionLayout::NHWC);
  RETURN_IF_ERR(addNodeAsOutput(op, conv));
  return Error::success();
}

// Loads a convolution whose filter has a scale and an offset of its own for each output channel.
// The loader settles the parameters in stages: that they are constants of the right kind and
// length, then that each pair describes i8, and at last, on the built node, how they combine.
Error ONNXModelLoader::loadChannelwiseQuantizedConvolution(
    const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 5));
  const std::string name = loadOperatorName(op);
  NodeValue data, filter, bias, scales, offsets;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(filter, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  ASSIGN_VALUE_OR_RETURN_ERR(scales, getNodeValueByName(op.input(3)));
  ASSIGN_VALUE_OR_RETURN_ERR(offsets, getNodeValueByName(op.input(4)));
  WindowAttributes w;
  ASSIGN_VALUE_OR_RETURN_ERR(w, readWindowAttributes(*this, op, dict));
  unsigned group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, readRequiredGroup(*this, op, dict));
  std::vector<unsigned> dilations;
  ASSIGN_VALUE_OR_RETURN_ERR(dilations, readDilations(*this, op, dict));
  std::pair<float, int32_t> out;
  ASSIGN_VALUE_OR_RETURN_ERR(out, readInt8OutParams(*this, op, dict));

  RETURN_IF_ERR(checkRank(*this, op, data, 4, "data"));
  RETURN_IF_ERR(checkRank(*this, op, filter, 4, "filter"));
  RETURN_IF_ERR(checkRank(*this, op, bias, 1, "bias"));
  RETURN_ERR_IF_NOT(
      isQuantizedElemKind(data.getElementType()),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, strFormat("The data must be quantized, but it is %s.",
                             data.getType()->toString().c_str())));
  // The bias length is taken as the number of output channels, and the scales, offsets and float
  // weights are all measured against it.
  const dim_t depth = bias.dims()[0];
  RETURN_ERR_IF_NOT(depth > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The bias holds no output channel."));
  // The builder reads the per-channel parameters, and the float weights it
  // quantizes, as constants.
  RETURN_IF_ERR(checkChannelParams(*this, op, scales, op.input(3),
                                   ElemKind::FloatTy, depth, "filter scales"));
  RETURN_IF_ERR(checkChannelParams(*this, op, offsets, op.input(4),
                                   ElemKind::Int32ITy, depth,
                                   "filter offsets"));
  // Must follow the two checks above, because it casts to constants and reads the first depth
  // entries without testing either.
  RETURN_IF_ERR(checkFilterChannelParams(*this, op, scales, offsets, depth));
  // A filter that is not float passes without the per-channel test, which concerns weights that
  // are still to be quantized slice by slice. The bias below is treated in the same way.
  if (filter.getElementType() == ElemKind::FloatTy) {
    RETURN_IF_ERR(
        checkPerChannelFloat(*this, op, filter, op.input(1), depth, "filter"));
  }
  if (bias.getElementType() == ElemKind::FloatTy) {
    RETURN_IF_ERR(
        checkPerChannelFloat(*this, op, bias, op.input(2), depth, "bias"));
  }
  llvm::ArrayRef<dim_t> d = data.dims();
  const std::vector<dim_t> sizes{d[1], d[2]};
  std::vector<unsigned> extents;
  std::vector<dim_t> outSizes;
  ASSIGN_VALUE_OR_RETURN_ERR(extents,
                             kernelExtents(*this, op, w.kernel, dilations));
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(*this, op, sizes, extents, w.strides, w.pads));

  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy,
                             resultType(op, ElemKind::Int8QTy,
                                        {d[0], outSizes[0], outSizes[1], depth},
                                        out.first, out.second));
  ChannelwiseQuantizedConvolutionNode *conv =
      function_->createChannelwiseQuantizedConv(
          name, data, filter, bias, scales, offsets, NodeValue(), NodeValue(),
          outTy, w.kernel, w.strides, w.pads, group, dilations,
          /* quantizeFilter */ true, /* quantizeBias */ false,
          quantization::Schema::Asymmetric, ElemKind::Int8QTy,
          ElemKind::Int32QTy);
  // The builder can decline and return null, in which case the function holds the reason; it is
  // taken from there and passed on as this loader's error.
  if (!conv) {
    return function_->takeFailure();
  }
  // Runs on the finished node and before its result is registered, so when it fails the operator's
  // output name is not bound to this node.
  RETURN_IF_ERR(checkChannelScales(op, *conv));
  RETURN_IF_ERR(addNodeAsOutput(op, conv));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Transposed convolution
//===----------------------------------------------------------------------===//

namespace {
// The filter of a transposed convolution lists input channels first, then output channels per
// group. {8, 4, 3, 3} becomes {4, 3, 3, 8}, with the output channels in front, as in the other
// convolutions.
constexpr unsigned CNHW2NHWC[] = {1, 2, 3, 0};

/// Splits \p total pads of one axis as ONNX does for a requested output
/// size: SAME_UPPER puts the larger half at the end, every other mode at
/// the begin.
std::pair<unsigned, unsigned> splitTransposedPads(uint64_t total, bool upper) {
  // A total of 3 splits into 1 and 2: (1, 2) for SAME_UPPER and (2, 1) otherwise. The remainder
  // form keeps the sum exact for odd totals.
  const unsigned small = unsigned(total / 2), large = unsigned(total - small);
  return upper ? std::make_pair(small, large) : std::make_pair(large, small);
}
} // namespace

// Loads a convolution that enlarges its input. The pads work in reverse: they are cut from the
// full result and not added to the input. So where the model asks for an output size, the pads are
// derived from it, and otherwise the output size follows from the pads.
Error ONNXModelLoader::loadConvTranspose(const onnx::NodeProto &op,
                                         ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  std::vector<unsigned> strides{1, 1};
  if (const onnx::AttributeProto *arg = findAttr(dict, "strides")) {
    ASSIGN_VALUE_OR_RETURN_ERR(strides, readWindowList(*this, op, arg, 2));
  }
  unsigned group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, readGroup(*this, op, dict));
  std::vector<unsigned> dilations;
  ASSIGN_VALUE_OR_RETURN_ERR(dilations, getDilations(dict, {1, 1}));
  RETURN_ERR_IF_NOT(dilations.size() == 2,
                    opErrMsg(op, strFormat("ConvTranspose dilations must be "
                                           "specified for 2 axes, found %zu ",
                                           dilations.size())),
                    ErrorValue::ErrorCode::UNKNOWN);
  NodeValue input, filter;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(filter, getNodeValueByName(op.input(1)));
  RETURN_IF_ERR(checkRank(*this, op, input, 4, "input"));
  RETURN_IF_ERR(checkRank(*this, op, filter, 4, "filter"));
  // Fused row-wise kinds are tables of rows with their own scales.
  RETURN_ERR_IF_NOT(
      !isFusedQuantizedElemKind(input.getElementType()),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, strFormat("ConvTranspose cannot read an input of the fused "
                             "row-wise type %s.",
                             input.getType()->toString().c_str())));

  // The filter is C x M/group x kH x kW.
  llvm::ArrayRef<dim_t> fdims = filter.dims();
  const std::vector<unsigned> kernel{fdims[2], fdims[3]};
  // The filter holds the output channels of one group, so 4 per group in 2 groups make 8. The
  // 64-bit product is tested before it is narrowed to a dimension.
  const uint64_t depth64 = uint64_t(fdims[1]) * group;
  RETURN_ERR_IF_NOT(depth64 > 0 && depth64 <= maxDim,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The output channel count is not a "
                                 "dimension."));
  const dim_t depth = dim_t(depth64);
  if (const onnx::AttributeProto *arg = findAttr(dict, "kernel_shape")) {
    std::vector<unsigned> shape;
    ASSIGN_VALUE_OR_RETURN_ERR(shape, getShape<unsigned>(arg, false));
    RETURN_ERR_IF_NOT(shape.size() >= 2 && shape[0] == kernel[0] &&
                          shape[1] == kernel[1],
                      opErrMsg(op, "The 'kernel_shape' attribute is not "
                                   "consistent with the actual convolution "
                                   "kernel shape."),
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  NodeValue bias;
  if (hasConvBias(op)) {
    ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  }
  // The node has no output padding; extra output elements on the end side
  // cannot be made.
  if (const onnx::AttributeProto *arg = findAttr(dict, "output_padding")) {
    std::vector<unsigned> outPads;
    ASSIGN_VALUE_OR_RETURN_ERR(outPads, getShape<unsigned>(arg, false));
    // An attribute of zeros asks for nothing and passes, whatever its length.
    for (unsigned p : outPads) {
      RETURN_ERR_IF_NOT(
          p == 0, ErrorCode::UNKNOWN,
          opErrMsg(op, "ConvTranspose argument 'output_padding' is not "
                       "supported."));
    }
  }

  std::vector<unsigned> extents;
  ASSIGN_VALUE_OR_RETURN_ERR(extents,
                             kernelExtents(*this, op, kernel, dilations));
  llvm::ArrayRef<dim_t> idims = input.dims();
  const std::vector<dim_t> sizes{idims[2], idims[3]};
  // An empty axis is refused here because the next loop subtracts 1 from the unsigned size.
  for (size_t i = 0; i < 2; ++i) {
    RETURN_ERR_IF_NOT(
        sizes[i] > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("Spatial axis %zu of the input is empty.", i)));
  }
  // The extent of the full result before any padding is taken off.
  std::vector<uint64_t> full;
  for (size_t i = 0; i < 2; ++i) {
    // The windows begin one stride apart and the last one spans its whole extent: size 4, stride 2
    // and extent 3 give 3 * 2 + 3 = 9.
    full.push_back(uint64_t(sizes[i] - 1) * strides[i] + extents[i]);
  }

  std::string autoPad;
  if (const onnx::AttributeProto *arg = findAttr(dict, "auto_pad")) {
    ASSIGN_VALUE_OR_RETURN_ERR(autoPad, loadStringValue(arg));
  }
  std::vector<unsigned> pads(4, 0);
  std::vector<uint64_t> wanted;
  // The order of precedence is "output_shape", then a SAME mode, then explicit pads. The first two
  // fill wanted and leave the pads to the loop below; the last leaves wanted empty, so that loop
  // does nothing.
  if (const onnx::AttributeProto *arg = findAttr(dict, "output_shape")) {
    std::vector<unsigned> shape;
    ASSIGN_VALUE_OR_RETURN_ERR(shape, getShape<unsigned>(arg, false));
    RETURN_ERR_IF_NOT(
        shape.size() >= 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, "The 'output_shape' attribute needs the height and the "
                     "width."));
    wanted = {shape[0], shape[1]};
  } else if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
    // SAME makes the output the input times the stride.
    wanted = {uint64_t(sizes[0]) * strides[0], uint64_t(sizes[1]) * strides[1]};
  } else {
    // SAME modes do not reach this call, whose formula for them belongs to ordinary convolutions.
    // What remains is explicit pads, zeros, or an error for an unknown mode.
    ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    // Pads can only remove elements, so a size above the full extent is out of reach. With size 4,
    // stride 2 and extent 1 the full extent is 7, and SAME, which wants 8, is refused. The test
    // also keeps the subtraction below from wrapping.
    RETURN_ERR_IF_NOT(
        wanted[i] > 0 && wanted[i] <= full[i],
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("ConvTranspose cannot produce an output size "
                               "%lu on spatial axis %zu: it must lie in [1, "
                               "%lu].",
                               (unsigned long)wanted[i], i,
                               (unsigned long)full[i])));
    // Full 9 and wanted 8 leave one pad: SAME_UPPER cuts it at the end, other modes at the begin.
    // With "output_shape" given, "auto_pad" still chooses the side.
    const auto split =
        splitTransposedPads(full[i] - wanted[i], autoPad == "SAME_UPPER");
    pads[i] = split.first;
    pads[i + 2] = split.second;
  }
  std::vector<dim_t> outSizes;
  for (size_t i = 0; i < 2; ++i) {
    const uint64_t cut = uint64_t(pads[i]) + pads[i + 2];
    // Serves both ways of getting the pads. A full extent of 9 with pads of 1 and 1 gives 7; pads
    // that reach the full extent leave nothing and are refused.
    RETURN_ERR_IF_NOT(
        cut < full[i] && full[i] - cut <= maxDim,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("The pads %lu of spatial axis %zu leave no "
                               "output of the extent %lu.",
                               (unsigned long)cut, i, (unsigned long)full[i])));
    outSizes.push_back(dim_t(full[i] - cut));
  }

  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy, resultType(op, input.getType(),
                        {idims[0], outSizes[0], outSizes[1], depth}));
  TransposeNode *filterT = function_->createTranspose(name, filter, CNHW2NHWC);
  if (!bias.getNode()) {
    bias = createDefaultConvBias(input, depth)->getOutput();
  }
  TransposeNode *inputT = function_->createTranspose(name, input, NCHW2NHWC);
  ConvTransposeNode *conv =
      function_->createConvTranspose(name, inputT, filterT, bias, outTy, kernel,
                                     strides, pads, group, dilations);
  TransposeNode *result = function_->createTranspose(name, conv, NHWC2NCHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Upsample and Resize
//===----------------------------------------------------------------------===//

namespace {

/// The float scales of the constant \p C, one per element.
std::vector<float> floatsOf(const Constant *C) {
  // The float handle needs a float tensor, so loadUpsample and loadResize test the element kind
  // before they call this.
  auto H = C->getPayload().getHandle<float>();
  std::vector<float> out;
  out.reserve(H.size());
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    out.push_back(H.raw(i));
  }
  return out;
}

/// \p v reordered by \p perm: entry i is v[perm[i]].
template <typename T>
std::vector<T> permuted(llvm::ArrayRef<T> v, llvm::ArrayRef<unsigned> perm) {
  // Scales of {1, 1, 2, 3} under the permutation {0, 2, 3, 1} become {1, 2, 3, 1}. Scales and
  // sizes have to be moved with the same permutation as the data they belong to.
  std::vector<T> out;
  for (unsigned p : perm) {
    out.push_back(v[p]);
  }
  return out;
}

/// \p s truncated toward zero for a message, saturated to the range of int
/// (a NaN reads 0).
int truncatedScale(float s) {
  // The bound is 2 to the power 31; converting a float outside the range of int is undefined in
  // C++. The comparison is negated so that a NaN, for which it is false, also takes this branch.
  if (!(std::fabs(s) < 2147483648.0f)) {
    return std::isnan(s) ? 0
                         : (s < 0 ? std::numeric_limits<int>::min()
                                  : std::numeric_limits<int>::max());
  }
  return int(s);
}

/// Refuses scales that do not resize every dimension of \p X into a
/// non-empty dimension, as the resize builders compute them.
Error checkResizedDims(const ONNXModelLoader &L, const onnx::NodeProto &op,
                       NodeValue X, llvm::ArrayRef<float> scales) {
  llvm::ArrayRef<dim_t> dims = X.dims();
  RETURN_ERR_IF_NOT(
      scales.size() == dims.size(), ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("%zu scales for an input of %zu dims.",
                               scales.size(), dims.size())));
  std::vector<dim_t> out;
  for (size_t i = 0; i < dims.size(); ++i) {
    // A dimension of 5 scaled by 0.5 gives 2.5 and becomes 2, while 1 scaled by 0.5 becomes 0 and
    // is refused. The range is tested on the float, before the cast, and a NaN fails both
    // comparisons.
    const float d = std::floor(float(dims[i]) * scales[i]);
    RETURN_ERR_IF_NOT(
        d >= 1.0f && d < 4294967296.0f,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op, strFormat("Dimension %zu of size %u scaled by %g is no "
                                 "dimension.",
                                 i, dims[i], double(scales[i]))));
    out.push_back(dim_t(d));
  }
  RETURN_IF_ERR(L.resultType(op, X.getElementType(), out).takeError());
  return Error::success();
}

/// A nearest Resize of opset 10 takes, along an axis it shrinks, the
/// source position i / scale rounded up, where the resize node rounds down
/// (as later opsets' "floor"). Along each shrunk axis where the two differ,
/// \p X is gathered at the rounded-up positions and that axis's scale
/// becomes 1; the result is what the resize node is to read.
NodeValue roundUpShrunkAxes(Function *F, Module &M, const std::string &name,
                            NodeValue X, std::vector<float> &scales) {
  // Expects scales that checkResizedDims has accepted, so that each result has at least one
  // element. The scales are changed in place: the caller must use the returned value and the
  // modified list together, or a gathered axis would be shrunk twice.
  for (size_t d = 0; d < scales.size(); ++d) {
    const float s = scales[d];
    if (!(s < 1.0f)) {
      continue;
    }
    const dim_t in = X.dims()[d];
    const dim_t out = dim_t(std::floor(float(in) * s));
    Tensor positions(ElemKind::Int64ITy, {out});
    auto P = positions.getHandle<int64_t>();
    bool differs = false;
    for (dim_t i = 0; i < out; ++i) {
      const float q = float(i) / s;
      // For size 4 and scale 0.75 the three outputs read 0, 1.33 and 2.67, rounded up to 0, 2 and
      // 3 where rounding down gives 0, 1 and 2. The minimum keeps a rounded-up position on the
      // last element at most.
      const int64_t up = std::min<int64_t>(int64_t(std::ceil(q)), in - 1);
      differs |= up != std::min<int64_t>(int64_t(q), in - 1);
      P.raw(i) = up;
    }
    // When both roundings agree along the whole axis, as for size 4 and scale 0.5 with positions 0
    // and 2, the resize node already gives the right elements and no gather is added.
    if (!differs) {
      continue;
    }
    Constant *C =
        M.createConstant(name + ".positions", std::move(positions), "*");
    X = F->createGather(name, X, C, unsigned(d));
    scales[d] = 1.0f;
  }
  return X;
}

/// Refuses a channel-first resize of \p X whose data has other than the
/// \p rank dims its transposes need.
Error checkLayoutRank(const ONNXModelLoader &L, const onnx::NodeProto &op,
                      NodeValue X, size_t rank) {
  // The transposes of a resize have a fixed length of four or five axes, so data of another rank
  // cannot go through them.
  RETURN_ERR_IF_NOT(
      X.dims().size() == rank, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The input has %zu dims; this resize needs "
                               "%zu.",
                               X.dims().size(), rank)));
  return Error::success();
}

} // namespace

Error ONNXModelLoader::loadUpsample(const onnx::NodeProto &op,
                                    ArgumentMap &dict) {
  RETURN_ERR_IF_NOT(opsetVersion_ >= 7 && opsetVersion_ <= 9,
                    opErrMsg(op, "Version mismatch issue found, Upsample "
                                 "operator is supported for opset_version "
                                 "between 7 and 9use resize operator if "
                                 "opset_version > 9"),
                    ErrorValue::ErrorCode::UNKNOWN);
  // The scales moved from an attribute to a second input at opset 9, so the number of required
  // inputs depends on the version.
  RETURN_IF_ERR(checkInputCount(op, opsetVersion_ < 9 ? 1 : 2));
  const std::string name = loadOperatorName(op);
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  std::string mode = "nearest";
  if (const onnx::AttributeProto *arg = findAttr(dict, "mode")) {
    ASSIGN_VALUE_OR_RETURN_ERR(mode, loadStringValue(arg));
  }
  RETURN_ERR_IF_NOT(mode == "nearest",
                    opErrMsg(op, strFormat("UpSample Operator has nearest mode "
                                           "support only, found mode '%s' ",
                                           mode.c_str())),
                    ErrorValue::ErrorCode::UNKNOWN);
  std::vector<float> scales;
  // Upsample-7 holds for opsets 7 and 8; from 9 on the scales are an input.
  if (opsetVersion_ < 9) {
    const onnx::AttributeProto *arg = findAttr(dict, "scales");
    RETURN_ERR_IF_NOT(arg,
                      opErrMsg(op, "UpSample Scales field is not "
                                   "present, expected for Upsample "
                                   "opset_version==7"),
                      ErrorValue::ErrorCode::UNKNOWN);
    ASSIGN_VALUE_OR_RETURN_ERR(scales, getFloats(arg));
  } else {
    Constant *C;
    ASSIGN_VALUE_OR_RETURN_ERR(C, getConstantByName(op.input(1)));
    RETURN_ERR_IF_NOT(C->getPayload().getElementType() == ElemKind::FloatTy,
                      opErrMsg(op, "UpSample Scales Tensor should have float "
                                   "type for opset_version > 7"),
                      ErrorValue::ErrorCode::UNKNOWN);
    scales = floatsOf(C);
  }
  RETURN_ERR_IF_NOT(scales.size() == 4 || scales.size() == 5,
                    opErrMsg(op, strFormat("UpSample Scales dimension invalid. "
                                           "Mode: %s Scale Size: %zu",
                                           mode.c_str(), scales.size())),
                    ErrorValue::ErrorCode::UNKNOWN);
  // An upsample must not shrink an axis. The form of the test refuses a NaN as well, and the
  // message shows the value truncated, so 0.5 is reported as 0.
  for (float s : scales) {
    RETURN_ERR_IF_NOT(s >= 1.0f,
                      opErrMsg(op, strFormat("UpSample Scales value can only "
                                             "be  greater than or equal to 1, "
                                             "but found %d",
                                             truncatedScale(s))),
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  // The number of scales decides between four and five dims and with it the permutations, so the
  // data has to have that same rank.
  RETURN_IF_ERR(checkLayoutRank(*this, op, X, scales.size()));
  RETURN_IF_ERR(checkResizedDims(*this, op, X, scales));

  const bool is3D = scales.size() == 5;
  // Data and scales take the same permutation. An input of {1, 3, 8, 8} with scales {1, 1, 2, 2}
  // becomes {1, 8, 8, 3} with {1, 2, 2, 1}, is resized to {1, 16, 16, 3}, and returns as {1, 3,
  // 16, 16}.
  llvm::ArrayRef<unsigned> toLast =
      is3D ? llvm::ArrayRef<unsigned>(NCTHW2NTHWC) : NCHW2NHWC;
  llvm::ArrayRef<unsigned> toFirst =
      is3D ? llvm::ArrayRef<unsigned>(NTHWC2NCTHW) : NHWC2NCHW;
  TransposeNode *inT = function_->createTranspose(name, X, toLast);
  ResizeNearestNode *resize = function_->createResizeNearest(
      name, inT, permuted(llvm::ArrayRef<float>(scales), toLast));
  TransposeNode *result = function_->createTranspose(name, resize, toFirst);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

// Loads a resize given either by scales or, from opset 11 on, by target sizes. First the scales or
// the sizes are read, leaving the other list empty; which list is filled then selects the path.
// Nearest resizes run in the input's own layout, bilinear ones between transposes to and from
// channel-last.
Error ONNXModelLoader::loadResize(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  const bool v11 = opsetVersion_ >= 11;
  RETURN_IF_ERR(checkInputCount(op, v11 ? 1 : 2));
  const std::string name = loadOperatorName(op);
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  std::string mode = "nearest";
  if (const onnx::AttributeProto *arg = findAttr(dict, "mode")) {
    ASSIGN_VALUE_OR_RETURN_ERR(mode, loadStringValue(arg));
  }
  // From opset 13 on ONNX lets the scales be absent when sizes are given:
  // an absent scales input is an empty one.
  const int scalesIdx = v11 ? 2 : 1;
  std::vector<float> scales;
  // Before opset 11 the scales are the required second input, which the count check has already
  // ensured. From 11 on they are the third, after the region of interest, and may be left out.
  if (hasInput(op, scalesIdx) || !v11) {
    const std::string &scalesName = op.input(scalesIdx);
    Constant *C = getConstantByNameOrNull(scalesName);
    RETURN_ERR_IF_NOT(C,
                      opErrMsg(op, strFormat("Resize Scales Tensor '%s' is "
                                             "not Constant.",
                                             scalesName.c_str()) +
                                       notFoldedNote(scalesName)),
                      ErrorValue::ErrorCode::UNKNOWN);
    const ElemKind kind = C->getPayload().getElementType();
    RETURN_ERR_IF_NOT(
        kind == ElemKind::FloatTy,
        opErrMsg(op, strFormat("Resize Scales Tensor should have float type, "
                               "but found '%s' ",
                               Type::getElementName(kind).str().c_str())),
        ErrorValue::ErrorCode::UNKNOWN);
    scales = floatsOf(C);
  }

  std::vector<dim_t> outDims;
  if (v11) {
    if (const onnx::AttributeProto *arg = findAttr(dict, "exclude_outside")) {
      int32_t exclude;
      ASSIGN_VALUE_OR_RETURN_ERR(exclude, loadIntValue(arg));
      RETURN_ERR_IF_NOT(
          exclude == 0,
          opErrMsg(op, "ONNX Resize exclude outside  not supported."),
          ErrorValue::ErrorCode::UNKNOWN);
    }
    if (const onnx::AttributeProto *arg =
            findAttr(dict, "extrapolation_value")) {
      float value;
      ASSIGN_VALUE_OR_RETURN_ERR(value, loadFloatValue(arg));
      RETURN_ERR_IF_NOT(value == 0.0f,
                        opErrMsg(op, strFormat("Resize extrapolation value 0 "
                                               "supported only, but found "
                                               "value %f",
                                               double(value))),
                        ErrorValue::ErrorCode::UNKNOWN);
    }
    // Only cubic interpolation, which is refused, reads the coefficient.
    (void)findAttr(dict, "cubic_coeff_a");
    // These are ONNX's defaults, and neither this one nor the "half_pixel" below is supported. A
    // model of opset 11 or later must therefore state "floor" for a nearest resize, and
    // "asymmetric" in every mode, to be accepted.
    std::string nearestMode = "round_prefer_floor";
    if (const onnx::AttributeProto *arg = findAttr(dict, "nearest_mode")) {
      ASSIGN_VALUE_OR_RETURN_ERR(nearestMode, loadStringValue(arg));
    }
    RETURN_ERR_IF_NOT(mode != "nearest" || nearestMode == "floor",
                      opErrMsg(op, strFormat("Resize 'floor' and 'nearest' "
                                             "mode supported only, but found "
                                             "mode '%s' ",
                                             nearestMode.c_str())),
                      ErrorValue::ErrorCode::UNKNOWN);
    std::string ctm = "half_pixel";
    if (const onnx::AttributeProto *arg =
            findAttr(dict, "coordinate_transformation_mode")) {
      ASSIGN_VALUE_OR_RETURN_ERR(ctm, loadStringValue(arg));
    }
    RETURN_ERR_IF_NOT(ctm == "asymmetric",
                      opErrMsg(op, strFormat("Resize 'asymmetric' coordinate "
                                             "transformation mode supported "
                                             "only, but found %s",
                                             ctm.c_str())),
                      ErrorValue::ErrorCode::UNKNOWN);
    // An empty scales constant is treated like an absent input here, and the target sizes are then
    // required.
    if (scales.empty()) {
      RETURN_ERR_IF_NOT(
          hasInput(op, 3), ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          opErrMsg(op, "Resize Neither scales or sizes are set."));
      Constant *S;
      ASSIGN_VALUE_OR_RETURN_ERR(S, getConstantByName(op.input(3)));
      const Tensor &sizes = S->getPayload();
      RETURN_ERR_IF_NOT(sizes.dims().size() == 1,
                        opErrMsg(op, strFormat("Resize Input must be a 1D "
                                               "vector. but found vector size "
                                               "%zu ",
                                               sizes.dims().size())),
                        ErrorValue::ErrorCode::UNKNOWN);
      const ElemKind kind = sizes.getElementType();
      RETURN_ERR_IF_NOT(
          kind == ElemKind::Int64ITy,
          opErrMsg(op, strFormat("Resize Input element type must be "
                                 "Int64ITy, but found type '%s' ",
                                 Type::getElementName(kind).str().c_str())),
          ErrorValue::ErrorCode::UNKNOWN);
      // One size per dimension, batch and channels included; the loop below indexes both lists
      // together.
      RETURN_ERR_IF_NOT(X.dims().size() == sizes.size(),
                        opErrMsg(op, strFormat("Data input %zu and sizes input "
                                               "%zu must match in size.",
                                               X.dims().size(), sizes.size())),
                        ErrorValue::ErrorCode::UNKNOWN);
      auto H = sizes.getHandle<int64_t>();
      for (size_t i = 0, e = sizes.size(); i < e; ++i) {
        const dim_t d = dim_t(uint64_t(H.raw(i)));
        RETURN_ERR_IF_NOT(
            d > 0 && X.dims()[i] > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
            opErrMsg(op, strFormat("Resize of dimension %zu from %u to %u is "
                                   "not supported.",
                                   i, X.dims()[i], d)));
        outDims.push_back(d);
      }
      // Called for its error alone: the sizes must form a valid shape for the element kind before
      // either resize path begins.
      RETURN_IF_ERR(resultType(op, X.getElementType(), outDims).takeError());
    } else {
      // Giving both would leave open which one holds, so the operator is refused instead of one
      // being preferred.
      RETURN_ERR_IF_NOT(!hasInput(op, 3),
                        opErrMsg(op, "Resize 'sizes' not valid with 'scales' "
                                     "input"),
                        ErrorValue::ErrorCode::UNKNOWN);
    }
  }

  const bool bilinear = mode == "bilinear" || mode == "linear";
  if (!scales.empty()) {
    const size_t n = scales.size();
    // Nearest accepts three to six dims, since it works on any layout. Other modes need exactly
    // four, as the bilinear path transposes images.
    RETURN_ERR_IF_NOT(n >= 3 && n <= 6 && (n == 4 || mode == "nearest"),
                      opErrMsg(op, strFormat("Resize Scales dimension invalid. "
                                             "Mode: %s Scale Size: %zu",
                                             mode.c_str(), n)),
                      ErrorValue::ErrorCode::UNKNOWN);
    for (float s : scales) {
      RETURN_ERR_IF_NOT(s > 0.0f,
                        opErrMsg(op, strFormat("Resize Scale value must be "
                                               "greater than zero, but found "
                                               "%d",
                                               truncatedScale(s))),
                        ErrorValue::ErrorCode::UNKNOWN);
    }
    RETURN_ERR_IF_NOT(
        mode == "nearest" || bilinear,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("Resize Supports nearest or bilinear "
                               "interpolation only, but found mode as '%s' ",
                               mode.c_str())));
    // Also establishes that there is one scale per dimension and that the results are not empty,
    // which roundUpShrunkAxes and the transposes of the bilinear path count on.
    RETURN_IF_ERR(checkResizedDims(*this, op, X, scales));
    Node *result;
    if (!bilinear) {
      // Opset 10 rounds source positions up along shrunk axes, while from 11 on "floor" was
      // demanded above. The call replaces X and may set scales to 1, so it has to come before the
      // resize is built from both.
      if (!v11) {
        X = roundUpShrunkAxes(function_, module_, name, X, scales);
      }
      result = function_->createResizeNearest(name, X, scales);
    } else {
      // The scales follow the data into channel-last order; the batch and channel scales are
      // passed along with the spatial ones.
      TransposeNode *inT = function_->createTranspose(name, X, NCHW2NHWC);
      ResizeBilinearNode *resize = function_->createResizeBilinear(
          name, inT, permuted(llvm::ArrayRef<float>(scales), NCHW2NHWC));
      result = function_->createTranspose(name, resize, NHWC2NCHW);
    }
    RETURN_IF_ERR(addNodeAsOutput(op, result));
    return Error::success();
  }

  // Reached when no scales were found. The list is empty here if an opset below 11 supplied an
  // empty scales constant, as sizes are read from 11 on.
  RETURN_ERR_IF_NOT(!outDims.empty(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "Resize Neither scales or sizes are set."));
  RETURN_ERR_IF_NOT(
      mode == "nearest" || bilinear,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("Supporting nearest or (bi)linear interpolation "
                             "only but found mode '%s' ",
                             mode.c_str())));
  Node *result;
  if (!bilinear) {
    TypeRef ty;
    // The target type is in the order of the input, since nearest resizing is built without
    // transposes.
    ASSIGN_VALUE_OR_RETURN_ERR(ty, resultType(op, X.getType(), outDims));
    result = function_->createResizeNearest(name, X, ty);
  } else {
    // The scales path fixed the rank through the number of scales; with sizes it has to be tested
    // on the data itself.
    RETURN_IF_ERR(checkLayoutRank(*this, op, X, 4));
    TypeRef ty;
    // The node works on channel-last data, so target sizes of {1, 3, 16, 16} become {1, 16, 16, 3}
    // in its result type, and the transpose after it restores the stated order.
    ASSIGN_VALUE_OR_RETURN_ERR(
        ty, resultType(op, X.getType(),
                       permuted(llvm::ArrayRef<dim_t>(outDims), NCHW2NHWC)));
    TransposeNode *inT = function_->createTranspose(name, X, NCHW2NHWC);
    ResizeBilinearNode *resize =
        function_->createResizeBilinear(name, inT, ty);
    result = function_->createTranspose(name, resize, NHWC2NCHW);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

} // namespace tarq

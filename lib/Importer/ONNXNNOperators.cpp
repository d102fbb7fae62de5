#include "tarq/Importer/ONNXModelLoader.h"

#include "glog/logging.h"
#include "llvm/ADT/StringMap.h"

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

using ErrorCode = ErrorValue::ErrorCode;
using ArgumentMap = ONNXModelLoader::ArgumentMap;

constexpr unsigned NCHW2NHWC[] = {0, 2, 3, 1};
constexpr unsigned NHWC2NCHW[] = {0, 3, 1, 2};
constexpr unsigned NCTHW2NTHWC[] = {0, 2, 3, 4, 1};
constexpr unsigned NTHWC2NCTHW[] = {0, 4, 1, 2, 3};
constexpr unsigned NWC2NCW[] = {0, 2, 1};

constexpr uint64_t maxDim = std::numeric_limits<dim_t>::max();

const onnx::AttributeProto *findAttr(const ArgumentMap &dict,
                                     const std::string &name) {
  return ONNXModelLoader::findAttribute(dict, name);
}

/// The pads of a convolution or pooling operator: all begins, then all ends,
/// one per spatial axis of \p inputSizes. \p kernel holds the kernel extents
/// (dilation applied), so that SAME padding keeps ceil(input / stride)
/// outputs. Callers pass one positive stride and one extent per axis.
Expected<std::vector<unsigned>> getPads(const ArgumentMap &dict,
                                        llvm::ArrayRef<unsigned> kernel,
                                        llvm::ArrayRef<unsigned> strides,
                                        llvm::ArrayRef<dim_t> inputSizes) {
  const size_t n = inputSizes.size();
  CHECK(kernel.size() == n && strides.size() == n)
      << "getPads: one kernel size and one stride per spatial axis";
  if (const onnx::AttributeProto *arg = findAttr(dict, "pads")) {
    std::vector<unsigned> pads;
    ASSIGN_VALUE_OR_RETURN_ERR(pads, getShape<unsigned>(arg, false));
    // Two values pad the second of two axes: [begin, end] of a width.
    if (pads.size() == 2 && n == 2) {
      return std::vector<unsigned>{0, pads[0], 0, pads[1]};
    }
    RETURN_ERR_IF_NOT(
        pads.size() == 2 * n, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        strFormat("The 'pads' attribute holds %zu values, but %zu spatial "
                  "axes need %zu.",
                  pads.size(), n, 2 * n));
    return pads;
  }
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
                    "are supported");
  }
  RETURN_ERR_IF_NOT(n == 2 || n == 3, "getPads only works for 2D or 3D");
  std::vector<unsigned> pads(2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    CHECK_GT(strides[i], 0u) << "getPads: stride 0";
    const uint64_t in = inputSizes[i];
    const uint64_t out = (in + strides[i] - 1) / strides[i];
    // out - 1 whole strides lie inside the input, so the total is below the
    // kernel extent and fits 32 bits.
    const int64_t total =
        int64_t((out ? out - 1 : 0) * strides[i] + kernel[i]) - int64_t(in);
    const unsigned sum = total > 0 ? unsigned(total) : 0;
    const unsigned small = sum / 2;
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
  RETURN_ERR_IF_NOT(
      op.input_size() >= minInputs, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
      opErrMsg(op,
               strFormat("%s takes at least %d inputs, but the node has "
                         "%d.",
                         op.op_type().c_str(), minInputs, op.input_size())));
  return Error::success();
}

Expected<dim_t>
ONNXModelLoader::flattenedExtent(const onnx::NodeProto &op,
                                 llvm::ArrayRef<dim_t> dims) const {
  uint64_t product = 1;
  for (dim_t d : dims) {
    if (d == 0) {
      return dim_t(0);
    }
  }
  for (dim_t d : dims) {
    product *= d;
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
  RETURN_ERR_IF_NOT(
      values.size() == count, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("The '%s' attribute holds %zu values for %zu "
                               "spatial axes.",
                               arg->name().c_str(), values.size(), count)));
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
    RETURN_ERR_IF_NOT(
        kernel[i] > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op,
                   strFormat("The kernel size of spatial axis %zu is 0.", i)));
    RETURN_ERR_IF_NOT(
        dilations[i] > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, "The 'dilations' attribute holds 0; dilations must be "
                       "positive."));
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
    const uint64_t padded = uint64_t(sizes[i]) + pads[i] + pads[i + n];
    RETURN_ERR_IF_NOT(
        padded >= extents[i], ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op, strFormat("The kernel extent %u exceeds the padded "
                                 "input size %lu of spatial axis %zu.",
                                 extents[i], (unsigned long)padded, i)));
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

/// Refuses pooling attributes whose meaning the pooling nodes cannot carry:
/// dilations other than 1, and a ceil_mode that changes the output size.
Error checkPoolExtras(const ONNXModelLoader &L, const onnx::NodeProto &op,
                      const ArgumentMap &dict, llvm::ArrayRef<dim_t> sizes,
                      llvm::ArrayRef<unsigned> kernel,
                      llvm::ArrayRef<unsigned> strides,
                      llvm::ArrayRef<unsigned> pads) {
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
  if (const onnx::AttributeProto *arg = findAttr(dict, "ceil_mode")) {
    int32_t ceilMode;
    ASSIGN_VALUE_OR_RETURN_ERR(ceilMode, loadIntValue(arg));
    if (ceilMode == 0) {
      return Error::success();
    }
    // Rounding up differs from rounding down only for a partial last window.
    for (size_t i = 0; i < n; ++i) {
      const uint64_t span =
          uint64_t(sizes[i]) + pads[i] + pads[i + n] - kernel[i];
      RETURN_ERR_IF_NOT(
          span % strides[i] == 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          L.opErrMsg(op, strFormat("ceil_mode %d is supported only where the "
                                   "windows tile the padded input, but "
                                   "spatial axis %zu has a partial window.",
                                   ceilMode, i)));
    }
  }
  return Error::success();
}

} // namespace

//===----------------------------------------------------------------------===//
// Convolutions
//===----------------------------------------------------------------------===//

Constant *ONNXModelLoader::createDefaultConvBias(NodeValue input, dim_t depth) {
  // The input's element type, so a quantized bias holds its zero point.
  Tensor bias(*module_.uniqueTypeWithNewShape(input.getType(), {depth}));
  bias.zero();
  return module_.createConstant("conv.bias", std::move(bias), "*");
}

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
    return MAKE_ERR(strFormat(
        "Only 1D (3 dims), 2D (4 dims) and 3D (5 dims) convolution are "
        "supported by the ONNX loader but there are %zu input dims.",
        input.dims().size()));
  }
}

namespace {
/// Refuses a filter whose rank differs from the input's.
Error checkFilterRank(const ONNXModelLoader &L, const onnx::NodeProto &op,
                      NodeValue input, NodeValue filter) {
  RETURN_ERR_IF_NOT(
      filter.dims().size() == input.dims().size(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The filter has %zu dims, the input %zu.",
                               filter.dims().size(), input.dims().size())));
  return Error::success();
}

/// Whether \p op names a bias input.
bool hasConvBias(const onnx::NodeProto &op) {
  return op.input_size() >= 3 && !op.input(2).empty();
}
} // namespace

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
  std::vector<unsigned> dilations;
  ASSIGN_VALUE_OR_RETURN_ERR(dilations, getDilations(dict, {1, 1}));
  RETURN_ERR_IF_NOT(dilations.size() == 2,
                    opErrMsg(op, strFormat("2D Conv dilations must be "
                                           "specified for 2 axes  found axes "
                                           "%zu",
                                           dilations.size())));

  // The filter is M x C/group x kH x kW; its transpose M x kH x kW x C/group.
  llvm::ArrayRef<dim_t> fdims = filter.dims();
  const dim_t depth = fdims[0];
  const std::vector<unsigned> kernel{fdims[2], fdims[3]};
  if (const onnx::AttributeProto *arg = findAttr(dict, "kernel_shape")) {
    std::vector<unsigned> shape;
    ASSIGN_VALUE_OR_RETURN_ERR(shape, getShape<unsigned>(arg, false));
    RETURN_ERR_IF_NOT(shape.size() >= 2 && shape[0] == kernel[0] &&
                          shape[1] == kernel[1],
                      opErrMsg(op, "Conv The 'kernel_shape' attribute is not "
                                   "consistent with the actual convolution "
                                   "kernel shape."));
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
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(*this, op, sizes, extents, strides, pads));

  TransposeNode *filterT = function_->createTranspose(name, filter, NCHW2NHWC);
  if (!bias.getNode()) {
    bias = createDefaultConvBias(input, depth)->getOutput();
  }
  TransposeNode *inputT = function_->createTranspose(name, input, NCHW2NHWC);
  TypeRef outTy = module_.uniqueTypeWithNewShape(
      input.getType(), {idims[0], outSizes[0], outSizes[1], depth});
  ConvolutionNode *conv =
      function_->createConv(name, inputT, filterT, bias, outTy, kernel, strides,
                            pads, group, dilations, ConvolutionLayout::NHWC);
  TransposeNode *result = function_->createTranspose(name, conv, NHWC2NCHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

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
  // The 3-D node has no dilations: any other than 1 is refused, also when
  // given as the single integer "dilation".
  std::vector<unsigned> dilations{1, 1, 1};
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
                                           dilations.size())));
  RETURN_ERR_IF_NOT(
      dilations[0] == 1 && dilations[1] == 1 && dilations[2] == 1,
      opErrMsg(op, strFormat("3D Conv dilations currently only support the "
                             "default value of [1, 1, 1] but the model "
                             "contains [%u, %u, %u]",
                             dilations[0], dilations[1], dilations[2])));

  llvm::ArrayRef<dim_t> fdims = filter.dims();
  const dim_t depth = fdims[0];
  const std::vector<unsigned> kernel{fdims[2], fdims[3], fdims[4]};
  if (const onnx::AttributeProto *arg = findAttr(dict, "kernel_shape")) {
    std::vector<unsigned> shape;
    ASSIGN_VALUE_OR_RETURN_ERR(shape, getShape<unsigned>(arg, false));
    shape.resize(3, 0);
    RETURN_ERR_IF_NOT(
        shape[0] == kernel[0] && shape[1] == kernel[1] && shape[2] == kernel[2],
        opErrMsg(op,
                 strFormat("The 'kernel_shape' attribute [%d, %d, %d] is "
                           "not consistent with the actual convolution "
                           "kernel shape [%d, %d, %d].",
                           int(shape[0]), int(shape[1]), int(shape[2]),
                           int(kernel[0]), int(kernel[1]), int(kernel[2]))));
  }
  NodeValue bias;
  if (hasConvBias(op)) {
    ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
  }

  llvm::ArrayRef<dim_t> idims = input.dims();
  const std::vector<dim_t> sizes{idims[2], idims[3], idims[4]};
  std::vector<unsigned> extents, pads;
  std::vector<dim_t> outSizes;
  ASSIGN_VALUE_OR_RETURN_ERR(extents,
                             kernelExtents(*this, op, kernel, dilations));
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  ASSIGN_VALUE_OR_RETURN_ERR(
      outSizes, windowOutputSizes(*this, op, sizes, extents, strides, pads));
  // The 3-D node takes begin and end per axis.
  const std::vector<unsigned> nodePads{pads[0], pads[3], pads[1],
                                       pads[4], pads[2], pads[5]};

  TransposeNode *filterT =
      function_->createTranspose(name, filter, NCTHW2NTHWC);
  if (!bias.getNode()) {
    bias = createDefaultConvBias(input, depth)->getOutput();
  }
  TransposeNode *inputT = function_->createTranspose(name, input, NCTHW2NTHWC);
  TypeRef outTy = module_.uniqueTypeWithNewShape(
      input.getType(),
      {idims[0], outSizes[0], outSizes[1], outSizes[2], depth});
  Convolution3DNode *conv = function_->createConv3D(
      name, inputT, filterT, bias, outTy, kernel, strides, nodePads, group);
  TransposeNode *result = function_->createTranspose(name, conv, NTHWC2NCTHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

Error ONNXModelLoader::loadConv1D(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  const std::string name = loadOperatorName(op);
  std::vector<unsigned> strides{1, 1};
  if (const onnx::AttributeProto *arg = findAttr(dict, "strides")) {
    ASSIGN_VALUE_OR_RETURN_ERR(strides[1], readFirstStride(*this, op, arg));
  }
  unsigned group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, readGroup(*this, op, dict));
  std::vector<unsigned> dilations;
  ASSIGN_VALUE_OR_RETURN_ERR(dilations, getDilations(dict, {1, 1}));
  if (dilations.size() == 1) {
    dilations.push_back(dilations[0]);
  }
  RETURN_ERR_IF_NOT(dilations.size() == 2,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, strFormat("1D Conv dilations hold %zu values.",
                                           dilations.size())));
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
  // Built as a 2-D convolution over a height of 1.
  const dim_t depth = filter.dims()[0];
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

  ReshapeNode *inputE = function_->createExpandDims(name, input, {2});
  ReshapeNode *filterE = function_->createExpandDims(name, filter, {2});
  TransposeNode *filterT = function_->createTranspose(name, filterE, NCHW2NHWC);
  if (!bias.getNode()) {
    bias = createDefaultConvBias(inputE, depth)->getOutput();
  }
  TransposeNode *inputT = function_->createTranspose(name, inputE, NCHW2NHWC);
  TypeRef outTy = module_.uniqueTypeWithNewShape(
      inputE->getResult().getType(),
      {input.dims()[0], outSizes[0], outSizes[1], depth});
  ConvolutionNode *conv =
      function_->createConv(name, inputT, filterT, bias, outTy, kernel, strides,
                            pads, group, dilations, ConvolutionLayout::NHWC);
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
    if (stridesArg) {
      ASSIGN_VALUE_OR_RETURN_ERR(strides[1],
                                 readFirstStride(*this, op, stridesArg));
    }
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
  std::vector<unsigned> extents, pads;
  ASSIGN_VALUE_OR_RETURN_ERR(extents, kernelExtents(*this, op, kernel, {1, 1}));
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  RETURN_IF_ERR(windowOutputSizes(*this, op, sizes, extents, strides, pads));
  RETURN_IF_ERR(checkPoolExtras(*this, op, dict, sizes, kernel, strides, pads));
  const bool isMax = typeName == "MaxPool";
  const bool withArgmax = op.output_size() > 1;
  if (withArgmax) {
    RETURN_ERR_IF_NOT(
        isMax, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
        opErrMsg(op, "Pool Argmax output is only supported for MaxPool!"));
    RETURN_ERR_IF_NOT(op.output_size() == 2, "Output size mismatch.");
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
    TransposeNode *values =
        function_->createTranspose(name, pool->getResult(), NHWC2NCHW);
    TransposeNode *indices =
        function_->createTranspose(name, pool->getArgmax(), NHWC2NCHW);
    RETURN_IF_ERR(assignNodeOutputs(op, {values, indices}));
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
    ReshapeNode *squeezed = function_->createSqueeze(name, pooled, {1});
    result = function_->createTranspose(name, squeezed, NWC2NCW);
  } else {
    result = function_->createTranspose(name, pooled, NHWC2NCHW);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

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
  ASSIGN_VALUE_OR_RETURN_ERR(
      strides, readWindowList(*this, op, findAttr(dict, "strides"), 2));
  bool countIncludePads;
  ASSIGN_VALUE_OR_RETURN_ERR(countIncludePads,
                             getCountIncludePads(dict, false));

  // The input is already channel-last: N x H x W x C.
  const std::vector<dim_t> sizes{input.dims()[1], input.dims()[2]};
  // The pooling builders compute the output sizes; the window must fit.
  std::vector<unsigned> extents, pads;
  ASSIGN_VALUE_OR_RETURN_ERR(extents, kernelExtents(*this, op, kernel, {1, 1}));
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  RETURN_IF_ERR(windowOutputSizes(*this, op, sizes, extents, strides, pads));
  RETURN_IF_ERR(checkPoolExtras(*this, op, dict, sizes, kernel, strides, pads));
  const bool isMax = typeName == "MaxPool";
  if (op.output_size() > 1) {
    RETURN_ERR_IF_NOT(isMax, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                      opErrMsg(op, "TensorwiseQuantizedPool Argmax output is "
                                   "only supported for MaxPool!"));
    RETURN_ERR_IF_NOT(op.output_size() == 2, "Output size mismatch.");
    MaxPoolNode *pool =
        function_->createMaxPool(name, input, kernel, strides, pads,
                                 ElemKind::Int64ITy, ConvolutionLayout::NHWC);
    RETURN_IF_ERR(
        assignNodeOutputs(op, {pool->getResult(), pool->getArgmax()}));
    return Error::success();
  }
  Node *pool;
  if (isMax) {
    pool =
        function_->createMaxPool(name, input, kernel, strides, pads,
                                 ElemKind::Int64ITy, ConvolutionLayout::NHWC);
  } else {
    pool = function_->createAvgPool(name, input, kernel, strides, pads,
                                    ConvolutionLayout::NHWC, countIncludePads);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, pool));
  return Error::success();
}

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
  const std::vector<unsigned> kernel{sizes[0], sizes[1]};
  // The pooling builders compute the output sizes; the window must fit.
  std::vector<unsigned> extents, pads;
  ASSIGN_VALUE_OR_RETURN_ERR(extents, kernelExtents(*this, op, kernel, {1, 1}));
  ASSIGN_VALUE_OR_RETURN_ERR(pads, getPads(dict, extents, strides, sizes));
  RETURN_IF_ERR(windowOutputSizes(*this, op, sizes, extents, strides, pads));
  bool countIncludePads;
  ASSIGN_VALUE_OR_RETURN_ERR(countIncludePads,
                             getCountIncludePads(dict, false));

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
  RETURN_ERR_IF_NOT(
      X.dims().size() >= 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The input has %zu dims; it needs a batch and "
                               "a channel dimension.",
                               X.dims().size())));
  return Error::success();
}
} // namespace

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
  // The node's momentum is fixed; the operator's is not read.
  BatchNormalizationNode *node = function_->createBatchNormalization(
      name, X.getType(), X, bias, scale, mean, var, 1, epsilon, 0.9f);
  // Only the normalized result; the training outputs have no node.
  RETURN_IF_ERR(addNodeAsOutput(op, node, 1));
  return Error::success();
}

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
  InstanceNormalizationNode *node =
      function_->createInstanceNormalization(name, X, bias, scale, 1, epsilon);
  RETURN_IF_ERR(addNodeAsOutput(op, node, 1));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Matrix operators
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadFCTransposed(const onnx::NodeProto &op,
                                        ArgumentMap &dict) {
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
  const bool flattenW = wdims.size() > 2;
  dim_t d0 = 0, d1 = 0;
  if (flattenW) {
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
  RETURN_ERR_IF_NOT(!B->getPayload().dims().empty(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The bias has no dimensions."));

  if (rank > 2) {
    input = function_->createFlatten(name + ".fc.in", input, axis);
  }
  if (flattenW) {
    // The same bytes as a matrix, in the weight's own element type.
    Tensor flat = W->getPayload().getUnowned({d0, d1}).clone();
    W = module_.createConstant(W->getName(), std::move(flat), "*");
  }
  FullyConnectedNode *fc =
      function_->createFullyConnected(name, input, W, B, 1);
  RETURN_IF_ERR(addNodeAsOutput(op, fc));
  return Error::success();
}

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
  RETURN_ERR_IF_NOT(
      A.dims().size() == 2 && B.dims().size() == 2,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("Gemm takes 2-D A and B, but A has %zu dims and "
                             "B %zu.",
                             A.dims().size(), B.dims().size())));
  const dim_t M = A.dims()[transA ? 1 : 0], K = A.dims()[transA ? 0 : 1];
  const dim_t KB = B.dims()[transB ? 1 : 0], N = B.dims()[transB ? 0 : 1];
  RETURN_ERR_IF_NOT(
      K == KB, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("Gemm: A has %u columns but B %u rows.", K, KB)));
  if (C.getNode()) {
    // ONNX lets C broadcast to the M x N result from the right; the node
    // takes C as N values or as the whole M x N.
    llvm::ArrayRef<dim_t> cdims = C.dims();
    const size_t rank = cdims.size();
    const dim_t rows = rank == 2 ? cdims[0] : 1;
    const dim_t cols = rank >= 1 ? cdims[rank - 1] : 1;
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
    if (asRow && rank != 1) {
      C = function_->createReshape(name + ".C", C, {N}, "*");
    } else if (!asRow && !asWhole) {
      C = function_->createBroadcast(name + ".C", C, {M, N},
                                     unsigned(2 - rank));
    }
  }
  GemmNode *node = function_->createGemm(name, A, B, C, alpha, beta,
                                         transA != 0, transB != 0);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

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
  RETURN_ERR_IF_NOT(
      ldims[lr - 1] == rdims[rr - 2], ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("MatMul: The left operand has %u columns, the "
                             "right one %u rows.",
                             ldims[lr - 1], rdims[rr - 2])));
  // The right operand is one matrix for the whole batch, or a batch of the
  // left operand's batch shape; a batch of matrices times one matrix on
  // the left has no node.
  bool batchesAgree = rr == 2;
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
  if (ldims.size() < 3) {
    MatMulNode *node = function_->createMatMul(name, lhs, rhs);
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
      RETURN_IF_ERR(flattenedExtent(op, dims.drop_back(2)));
    }
  }
  Node *node = function_->createBatchMatMul(name, lhs, rhs);
  if (ldims.size() > 3) {
    std::vector<dim_t> dims = ldims.vec();
    dims.back() = rdims.back();
    node = function_->createReshape(name, node, dims, "*");
  }
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Dispatch
//===----------------------------------------------------------------------===//

Expected<bool> ONNXModelLoader::tryLoadNNOperator(llvm::StringRef typeName,
                                                  const onnx::NodeProto &op,
                                                  ArgumentMap &dict) {
  if (typeName == "Conv") {
    bool quantized;
    ASSIGN_VALUE_OR_RETURN_ERR(quantized, isQuantizedWithOutParams(op, dict));
    RETURN_ERR_IF_NOT(!quantized, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                      opErrMsg(op, "Tensorwise quantized Conv is not "
                                   "supported."));
    RETURN_IF_ERR(loadConv(op, dict));
    return true;
  }
  if (typeName == "MaxPool" || typeName == "AveragePool") {
    bool quantized;
    ASSIGN_VALUE_OR_RETURN_ERR(quantized, isQuantizedWithOutParams(op, dict));
    if (quantized) {
      RETURN_IF_ERR(loadTensorwiseQuantizedPool(op, dict, typeName));
    } else {
      RETURN_IF_ERR(loadPool(op, dict, typeName));
    }
    return true;
  }
  static const llvm::StringMap<OperatorLoader> table = {
      {"GlobalAveragePool", &ONNXModelLoader::loadGlobalAveragePool},
      {"BatchNormalization", &ONNXModelLoader::loadBatchNormalization},
      {"InstanceNormalization", &ONNXModelLoader::loadInstanceNormalization},
      {"FCTransposed", &ONNXModelLoader::loadFCTransposed},
      {"Gemm", &ONNXModelLoader::loadGemm},
      {"MatMul", &ONNXModelLoader::loadMatMul},
  };
  return loadFromTable(table, typeName, op, dict);
}

} // namespace tarq

// Caffe2 neural-network operators: convolutions, pooling, fully-connected
// layers, softmax, PRelu, normalizations, channel operators, concatenation
// and the int8 operators. Caffe2 operators with an "order" argument are
// built as NHWC nodes; NCHW data is transposed in and the result back.

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "Caffe2OperatorSupport.h"

#include <cmath>

namespace tarq {

using namespace caffe2_operators;

namespace {

/// The window arguments of a 2-D window operator.
struct Window {
  // Kernels, strides and dilations are held as {H, W}, and pads as {top, left, bottom, right}, so
  // spatial axis i is padded by pads[i] before and pads[i + 2] after. The lists can arrive with
  // other lengths; the code that computes an output size checks them before indexing.
  std::vector<unsigned> kernels, strides, pads, dilations;
};

/// Refuses window lists of the wrong length or with zero entries, and
/// computes the output size of each spatial axis of \p sizes {H, W}:
/// (size + pads - dilated kernel) / stride + 1.
Expected<std::vector<dim_t>> windowOutputSizes(const Caffe2ModelLoader &L,
                                               const caffe2::OperatorDef &op,
                                               const Window &w,
                                               dim_t H, dim_t W) {
  // The lengths are checked before the loop below indexes the lists. The loop reads entries 0 and
  // 1 of three lists and up to pads[3], so a shorter list would be read past its end.
  RETURN_ERR_IF_NOT(
      w.kernels.size() == 2 && w.strides.size() == 2 && w.pads.size() == 4 &&
          w.dilations.size() == 2,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("A 2-D window needs 2 kernel sizes, 2 strides, "
                               "4 pads and 2 dilations, not %zu, %zu, %zu and "
                               "%zu.",
                               w.kernels.size(), w.strides.size(),
                               w.pads.size(), w.dilations.size())));
  const dim_t sizes[2] = {H, W};
  std::vector<dim_t> out;
  for (int i = 0; i < 2; ++i) {
    // Zero must be refused before the arithmetic: kernels[i] - 1 is unsigned and would wrap, and
    // strides[i] is a divisor further down.
    RETURN_ERR_IF_NOT(w.kernels[i] > 0 && w.strides[i] > 0 &&
                          w.dilations[i] > 0,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      L.opErrMsg(op, "Kernel sizes, strides and dilations "
                                     "must be positive."));
    // Widening to 64 bits before adding keeps a large size plus its pads from wrapping at 32 bits.
    const uint64_t padded = uint64_t(sizes[i]) + w.pads[i] + w.pads[i + 2];
    // The extent is the span of input the dilated kernel covers. A kernel of 3 with dilation 2
    // touches positions 0, 2 and 4, so the extent is (3 - 1) * 2 + 1 = 5.
    const uint64_t extent = uint64_t(w.kernels[i] - 1) * w.dilations[i] + 1;
    // Both operands are unsigned, so without this test padded - extent would wrap to a huge output
    // size instead of failing.
    RETURN_ERR_IF_NOT(
        padded >= extent, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op, strFormat("The kernel extent %lu exceeds the padded "
                                 "input size %lu.",
                                 (unsigned long)extent,
                                 (unsigned long)padded)));
    // The division rounds down, dropping a last step that does not fit. For a size of 224, pads 3
    // and 3, kernel 7 and stride 2: padded is 230, the extent 7, and 223 / 2 + 1 = 112.
    const uint64_t size = (padded - extent) / w.strides[i] + 1;
    // The pads may push the 64-bit size beyond what dim_t holds; testing here keeps the cast below
    // from truncating it.
    RETURN_ERR_IF_NOT(size <= maxDim, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      L.opErrMsg(op, "The output size does not fit 32 bits."));
    out.push_back(dim_t(size));
  }
  return out;
}

/// Strides, pads and kernel sizes, in the order Caffe2 reads them.
Expected<Window> readWindow(const ArgumentMap &dict) {
  // The dilations are set to ones here; readConvOperands replaces them with those of the operator.
  Window w;
  ASSIGN_VALUE_OR_RETURN_ERR(w.strides, getSizeHW(dict, "stride", 1));
  ASSIGN_VALUE_OR_RETURN_ERR(w.pads, getPads(dict));
  // The fallback of 0 stands for "no kernel given". It is not refused here but by the
  // positive-size checks in windowOutputSizes and loadConvTranspose.
  ASSIGN_VALUE_OR_RETURN_ERR(w.kernels, getSizeHW(dict, "kernel", 0));
  w.dilations = {1, 1};
  return w;
}

/// The positive "group", 1 when absent.
Expected<unsigned> readGroup(const Caffe2ModelLoader &L,
                             const caffe2::OperatorDef &op,
                             const ArgumentMap &dict) {
  int32_t group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, getIntOr(dict, "group", 1));
  // The sign is tested while the value is still signed: a group of -1 cast to unsigned would
  // become 4294967295. Callers also rely on a nonzero result, since they take channel counts
  // modulo the group.
  RETURN_ERR_IF_NOT(
      group > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("The group %d is not positive.", group)));
  return unsigned(group);
}

/// \p dims as a shape.
ShapeVector toShape(llvm::ArrayRef<dim_t> dims) {
  return ShapeVector(dims.begin(), dims.end());
}

/// \p dims permuted: result i is dims[perm[i]].
ShapeVector permuted(llvm::ArrayRef<dim_t> dims,
                     llvm::ArrayRef<unsigned> perm) {
  // With perm {0, 2, 3, 1}, dims {8, 3, 224, 224} become {8, 224, 224, 3}. Each entry of perm must
  // be a valid index into dims, so callers check the rank first.
  ShapeVector out;
  for (unsigned p : perm) {
    out.push_back(dims[p]);
  }
  return out;
}

} // namespace

//===----------------------------------------------------------------------===//
// Convolutions
//===----------------------------------------------------------------------===//

namespace {
/// What the float, quantized and transposed convolutions read alike.
struct ConvOperands {
  // Filled in two steps: readConvOperands sets the arguments (window, group, order), then
  // readConvInputs sets input, filter and bias. Both must have run before convOutputDims is
  // called.
  Window window;
  unsigned group = 1;
  // True when the operator's data is NCHW. It decides whether input and result are transposed and
  // how the dims of the filter are read.
  bool nchw = true;
  std::string order;
  // Input and filter stay in the operator's own layout. The loaders make the transposed values
  // separately, so dims read from here still follow the order argument.
  NodeValue input;
  Constant *filter = nullptr;
  /// The bias value when the operator names one.
  NodeValue bias;
};

// Reads arguments only and looks up no inputs, so a bad argument is reported before a missing
// tensor. The input, filter and bias of the returned struct are still unset.
Expected<ConvOperands> readConvOperands(Caffe2ModelLoader &L,
                                        const caffe2::OperatorDef &op,
                                        const ArgumentMap &dict) {
  ConvOperands c;
  ASSIGN_VALUE_OR_RETURN_ERR(c.window, readWindow(dict));
  ASSIGN_VALUE_OR_RETURN_ERR(c.group, readGroup(L, op, dict));
  ASSIGN_VALUE_OR_RETURN_ERR(c.order, getOrder(dict));
  c.nchw = c.order == "NCHW";
  // Any other order string is an error; otherwise nchw being false would silently be taken to mean
  // NHWC.
  RETURN_ERR_IF_NOT(c.nchw || c.order == "NHWC", ErrorCode::UNKNOWN,
                    L.opErrMsg(op, "Invalid order field"));
  // Overwrites the ones that readWindow put in place; {1, 1} remains the result when the operator
  // names no dilation.
  ASSIGN_VALUE_OR_RETURN_ERR(
      c.window.dilations,
      Caffe2ModelLoader::getDilations(dict, std::vector<unsigned>{1, 1}));
  return c;
}

/// Looks up the data, the filter Constant and the optional bias of \p op.
Error readConvInputs(Caffe2ModelLoader &L, const caffe2::OperatorDef &op,
                     ConvOperands &c) {
  ASSIGN_VALUE_OR_RETURN_ERR(c.input, L.getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(c.filter, L.getConstantByName(op.input(1)));
  // The rank must be settled here because convOutputDims and loadConvTranspose permute these dims
  // with four-entry permutations and would index past a shorter shape.
  RETURN_ERR_IF_NOT(
      c.input.dims().size() == 4 && c.filter->getOutput().dims().size() == 4,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("The input and the filter must have 4 "
                               "dimensions, not %zu and %zu.",
                               c.input.dims().size(),
                               c.filter->getOutput().dims().size())));
  // A third input with an empty name counts as no bias. In that case c.bias keeps a null node,
  // which the loaders test with getNode() to decide whether to supply zeros.
  if (op.input_size() > 2 && !op.input(2).empty()) {
    ASSIGN_VALUE_OR_RETURN_ERR(c.bias, L.getNodeValueByName(op.input(2)));
  }
  return Error::success();
}

/// Refuses a bias that is not one value per output channel.
Error checkBias(const Caffe2ModelLoader &L, const caffe2::OperatorDef &op,
                NodeValue bias, dim_t depth) {
  // The depth is the full output channel count, not the count per group, so a convolution with 64
  // output channels in 4 groups still needs 64 bias values.
  RETURN_ERR_IF_NOT(
      bias.dims().size() == 1 && bias.dims()[0] == depth, ErrorCode::UNKNOWN,
      L.opErrMsg(op, strFormat("Loaded bias tensor of incorrect size %lu ",
                               (unsigned long)bias.getType()->size())));
  return Error::success();
}
/// The NHWC result dims {N, outH, outW, M} of a convolution, after checking
/// that its filter fits the input, the groups and the bias. A Caffe2 filter
/// is {M, C/G, kH, kW} in NCHW and already {M, kH, kW, C/G}, the graph's
/// layout, in NHWC.
Expected<ShapeVector> convOutputDims(const Caffe2ModelLoader &L,
                                     const caffe2::OperatorDef &op,
                                     const ConvOperands &c) {
  // From here on the dims are handled as NHWC whatever the operator's order: in[1] and in[2] are
  // height and width, in[3] the channels.
  const ShapeVector in =
      c.nchw ? permuted(c.input.dims(), NCHW2NHWC) : toShape(c.input.dims());
  llvm::ArrayRef<dim_t> stored = c.filter->getOutput().dims();
  // One permutation serves data and filter because M sits where N does and C/G where C does. An
  // NCHW filter {64, 3, 7, 7} becomes {64, 7, 7, 3}, which gives a depth of 64.
  const ShapeVector filterDims =
      c.nchw ? permuted(stored, NCHW2NHWC) : toShape(stored);
  const dim_t depth = filterDims[0];
  std::vector<dim_t> outHW;
  ASSIGN_VALUE_OR_RETURN_ERR(outHW,
                             windowOutputSizes(L, op, c.window, in[1], in[2]));
  // An input of 32 channels in 4 groups needs a filter with 32 / 4 = 8 input channels, and a depth
  // that 4 divides. The product is taken in 64 bits so that it cannot wrap into an accidental
  // match. The modulo is defined because readGroup refuses a zero group.
  RETURN_ERR_IF_NOT(
      in[3] % c.group == 0 && depth % c.group == 0 &&
          filterDims[3] * uint64_t(c.group) == in[3],
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("A filter of %lu input channels in %u groups "
                               "does not fit an input of %lu channels.",
                               (unsigned long)filterDims[3], c.group,
                               (unsigned long)in[3])));
  if (c.bias.getNode()) {
    RETURN_IF_ERR(checkBias(L, op, c.bias, depth));
  }
  return ShapeVector{in[0], outHW[0], outHW[1], depth};
}
} // namespace

// Loads the float convolution, with a RELU appended for ConvRelu. The operands and the output
// shape are checked first; then the NHWC node is built, wrapped in transposes when the operator is
// NCHW.
Error Caffe2ModelLoader::loadConv(ConvOp member, const caffe2::OperatorDef &op,
                                  ArgumentMap &dict) {
  bool withRelu = false;
  switch (member) {
  case ConvOp::Conv:
    break;
  case ConvOp::ConvRelu:
    withRelu = true;
    break;
  }
  const std::string opName = loadOperatorName(op);
  // The count is a minimum: the filter is input 1 and must exist, while a third input, the bias,
  // is optional and handled by readConvInputs.
  RETURN_IF_ERR(checkInputs(op, 2));
  RETURN_IF_ERR(checkOutputs(op));
  ConvOperands c;
  ASSIGN_VALUE_OR_RETURN_ERR(c, readConvOperands(*this, op, dict));
  RETURN_IF_ERR(readConvInputs(*this, op, c));
  // The output type and the default bias below are FloatTy, so quantized operands would not match
  // the node being built.
  RETURN_ERR_IF_NOT(!c.input.getType()->isQuantizedType() &&
                        !c.filter->getOutput().getType()->isQuantizedType(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                    opErrMsg(op, "Conv computes in float; quantized data "
                                 "goes to Int8Conv."));

  ShapeVector outDims;
  ASSIGN_VALUE_OR_RETURN_ERR(outDims, convOutputDims(*this, op, c));
  const dim_t depth = outDims[3];
  // The shape checks are finished before the first create call below, so an operator with a bad
  // shape is refused before any convolution node is made for it.
  RETURN_IF_ERR(checkShape(op, ElemKind::FloatTy, outDims));

  NodeValue filter = c.filter->getOutput();
  // Only an NCHW filter needs moving; an NHWC one already has the layout the node reads. The
  // "_NHWC" suffix ties the transposed value to the name of its Constant.
  if (c.nchw) {
    filter = function_->createTranspose(c.filter->getName().str() + "_NHWC",
                                        filter, NCHW2NHWC, "NHWC");
  }
  NodeValue input = c.input;
  if (c.nchw) {
    input = function_->createTranspose(opName, input, NCHW2NHWC, "*");
  }
  NodeValue bias = c.bias;
  // The node takes a bias operand in any case, so an absent one becomes a splat of zeros with one
  // value per output channel, which leaves the sums unchanged.
  if (!bias.getNode()) {
    bias = function_->createSplat(opName + ".bias",
                                  module_.uniqueType(ElemKind::FloatTy, {depth}),
                                  0.0f);
  }
  // outDims is in NHWC, matching the node; the order of the operator is restored only by the
  // transpose at the end.
  TypeRef outTy = module_.uniqueType(ElemKind::FloatTy, outDims);
  NodeValue result = function_->createConv(
      opName, input, filter, bias, outTy, c.window.kernels, c.window.strides,
      c.window.pads, c.group, c.window.dilations, ConvolutionLayout::NHWC);
  // The RELU goes before the transpose back. Being elementwise it gives the same values on either
  // side, and this way it directly follows the convolution.
  if (withRelu) {
    result = function_->createRELU(opName + ".relu", result);
  }
  if (c.nchw) {
    result = function_->createTranspose(opName, result, NHWC2NCHW, "*");
  }
  return registerOutput(op, result);
}

// Loads the int8 convolution along one of two paths. With a group above 1 and quantize_groupwise
// set, each output channel has its own filter scale and offset; otherwise one scale and offset
// cover the whole filter. The surrounding steps (checks, transposes, RELU, registration) are the
// same for both.
Error Caffe2ModelLoader::loadConvQuantized(ConvQuantizedOp member,
                                           const caffe2::OperatorDef &op,
                                           ArgumentMap &dict) {
  bool withRelu = false;
  switch (member) {
  case ConvQuantizedOp::Int8Conv:
    break;
  case ConvQuantizedOp::Int8ConvRelu:
    withRelu = true;
    break;
  }
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 2));
  RETURN_IF_ERR(checkOutputs(op));
  ConvOperands c;
  ASSIGN_VALUE_OR_RETURN_ERR(c, readConvOperands(*this, op, dict));
  int32_t groupwise;
  ASSIGN_VALUE_OR_RETURN_ERR(groupwise, getIntOr(dict, "quantize_groupwise", 0));
  RETURN_IF_ERR(readConvInputs(*this, op, c));
  // Both output parameters must be present before loadQuantTy builds the output type from dict, so
  // that the error names the one that is missing.
  RETURN_ERR_IF_NOT(findArg(dict, "Y_zero_point"), ErrorCode::UNKNOWN,
                    opErrMsg(op, "ConvQuantized missing zero point for "
                                 "quantized output type"));
  RETURN_ERR_IF_NOT(findArg(dict, "Y_scale"), ErrorCode::UNKNOWN,
                    opErrMsg(op, "ConvQuantized missing Y_scale for quantized "
                                 "output type"));
  // With a single group the flag has no effect: the operator takes the ordinary path and no
  // per-channel scales are looked up.
  const bool isGroupwise = c.group > 1 && groupwise != 0;
  // Only a float bias on the group-wise path is restricted. An absent bias passes, as does an
  // integer one, and on the ordinary path a float bias may be computed at run time because a
  // Quantize node converts it. When the test fails a bias was read, so op.input(2) exists for the
  // message.
  RETURN_ERR_IF_NOT(!isGroupwise || !c.bias.getNode() ||
                        c.bias.getElementType() != ElemKind::FloatTy ||
                        llvm::isa<Constant>(c.bias.getNode()),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                    opErrMsg(op, "A group-wise Int8Conv keeps a float "
                                 "bias in float and derives the bias scales "
                                 "of its channels from the bias's values "
                                 "while loading, so the bias must be a "
                                 "Constant." +
                                     notFoldedNote(op.input(2))));

  // Past this point the scales of input and filter are used, for example to derive the scale of
  // the bias, and those exist only on quantized types.
  RETURN_ERR_IF_NOT(c.input.getType()->isQuantizedType() &&
                        c.filter->getOutput().getType()->isQuantizedType(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                    opErrMsg(op, "Int8Conv needs a quantized input and "
                                 "filter."));
  ShapeVector outDims;
  ASSIGN_VALUE_OR_RETURN_ERR(outDims, convOutputDims(*this, op, c));
  const dim_t depth = outDims[3];
  RETURN_IF_ERR(checkShape(op, ElemKind::Int8QTy, outDims));
  // The result type takes its scale and zero point from dict, while its shape is the NHWC shape
  // that the convolution node produces, not the order of the operator.
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy,
                             loadQuantTy(opName, ElemKind::Int8QTy, outDims,
                                         dict, /* skipClip */ false));
  // Both stay null on the ordinary path and are dereferenced only under isGroupwise.
  Constant *scales = nullptr, *offsets = nullptr;
  if (isGroupwise) {
    // The per-channel parameters are found by a naming rule: a filter named "w" has its scales in
    // the Constant "w_loaded_scales" and its offsets in "w_loaded_offsets". Changing either suffix
    // here breaks the lookup.
    ASSIGN_VALUE_OR_RETURN_ERR(
        scales, getConstantByName(strFormat("%s_loaded_scales",
                                            op.input(1).c_str())));
    ASSIGN_VALUE_OR_RETURN_ERR(
        offsets, getConstantByName(strFormat("%s_loaded_offsets",
                                             op.input(1).c_str())));
    // The channelwise node pairs entry k of both tensors with output channel k, so each must have
    // exactly depth entries.
    RETURN_ERR_IF_NOT(
        scales->getOutput().getElementType() == ElemKind::FloatTy &&
            offsets->getOutput().getElementType() == ElemKind::Int32ITy &&
            scales->getOutput().getType()->size() == depth &&
            offsets->getOutput().getType()->size() == depth,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, "The filter's per-channel scales (float) and offsets "
                     "(index32) must hold one value per output channel."));
  }

  NodeValue filter = c.filter->getOutput();
  // The transpose reorders elements without changing their scale or offset, so the per-channel
  // tensors still line up: output channels are dimension 0 of the filter in both layouts.
  if (c.nchw) {
    filter = function_->createTranspose(c.filter->getName().str() + "_NHWC",
                                        filter, NCHW2NHWC, "NHWC");
  }
  NodeValue input = c.input;
  if (c.nchw) {
    input = function_->createTranspose(opName, input, NCHW2NHWC, "*");
  }
  NodeValue bias = c.bias;
  if (!bias.getNode()) {
    // A zero Constant rather than a Splat: the backends compile quantized
    // convolutions with constant i32 biases, and no Splat of i32.
    Constant *zero = module_.createConstant(
        module_.uniqueType(ElemKind::Int32QTy, {depth}, 1.0f, 0),
        opName + "_conv.bias", "*");
    // Stored zeros with offset 0 mean 0.0 at any scale, so the scale of 1.0 given above does not
    // affect the result.
    zero->getPayloadMutable().zero();
    bias = zero->getOutput();
  }
  NodeValue result;
  if (isGroupwise) {
    // The two empty NodeValues stand where bias scales and offsets could be passed. Leaving them
    // out has the bias scales derived while the node is created, which is why a float bias had to
    // be a Constant above.
    auto *CQ = function_->createChannelwiseQuantizedConv(
        opName, input, filter, bias, scales->getOutput(), offsets->getOutput(),
        NodeValue(), NodeValue(), outTy, c.window.kernels, c.window.strides,
        c.window.pads, c.group, c.window.dilations, /* quantizeFilter */ true,
        /* quantizeBias */ false, quantization::Schema::Asymmetric,
        ElemKind::Int8QTy, ElemKind::Int32QTy);
    // This check needs the finished node, because it looks at the node itself and not only at the
    // operator; it therefore cannot move up to the other checks.
    RETURN_IF_ERR(checkChannelScales(op, *CQ));
    result = CQ->getResult();
  } else {
    // A product of input and filter integers has the scale inputScale * filterScale, and the bias
    // is added to those products, so it must share that scale with offset 0. With scales 0.5 and
    // 0.25 the bias scale is 0.125, and a bias of 1.0 is stored as 8. A bias that is not float is
    // passed on as it is.
    if (bias.getElementType() == ElemKind::FloatTy) {
      TypeRef biasTy = module_.uniqueType(
          ElemKind::Int32QTy, bias.dims(),
          input.getType()->getScale() * filter.getType()->getScale(), 0);
      bias = function_->createQuantize(opName + "_conv.bias", bias, biasTy);
    }
    result = function_->createConv(opName, input, filter, bias, outTy,
                                   c.window.kernels, c.window.strides,
                                   c.window.pads, c.group, c.window.dilations,
                                   ConvolutionLayout::NHWC);
  }
  // The RELU takes the already quantized convolution result, so both nodes work in the output
  // parameters given by Y_scale and Y_zero_point.
  if (withRelu) {
    result = function_->createRELU(opName + ".relu", result);
  }
  if (c.nchw) {
    result = function_->createTranspose(opName, result, NHWC2NCHW, "*");
  }
  return registerOutput(op, result);
}

// Loads a float transposed convolution. It shares the operand reading with loadConv, but its
// filter layout and output size formula differ, so the shape checks are written out here instead
// of going through convOutputDims and windowOutputSizes.
Error Caffe2ModelLoader::loadConvTranspose(const caffe2::OperatorDef &op,
                                           ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 2));
  RETURN_IF_ERR(checkOutputs(op));
  ConvOperands c;
  ASSIGN_VALUE_OR_RETURN_ERR(c, readConvOperands(*this, op, dict));
  // Output padding would grow the output past what the graph's node makes.
  for (const char *name : {"adj", "adj_h", "adj_w", "adjs"}) {
    // Padding arguments whose values are all zero ask for nothing and are let through. A scalar
    // argument is compared directly; otherwise every entry of the list must be 0, which an empty
    // list satisfies.
    if (const caffe2::Argument *arg = findArg(dict, name)) {
      const bool zero =
          arg->has_i() ? arg->i() == 0
                       : std::all_of(arg->ints().begin(), arg->ints().end(),
                                     [](int64_t v) { return v == 0; });
      RETURN_ERR_IF_NOT(zero, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                        opErrMsg(op, "ConvTranspose with output padding "
                                     "(adj) is not supported."));
    }
  }
  RETURN_IF_ERR(readConvInputs(*this, op, c));
  // The filter is {C, M/G, kH, kW} in NCHW and {C, kH, kW, M/G} in NHWC;
  // the graph's node reads {M/G, kH, kW, C}.
  static constexpr unsigned fromNCHW[] = {1, 2, 3, 0};
  // Both permutations move C from the front to the back. An NCHW filter {16, 8, 4, 4} becomes {8,
  // 4, 4, 16}: 8 output channels per group, a 4 x 4 kernel, 16 input channels.
  static constexpr unsigned fromNHWC[] = {3, 1, 2, 0};
  llvm::ArrayRef<unsigned> filterPerm(c.nchw ? fromNCHW : fromNHWC);
  const ShapeVector in =
      c.nchw ? permuted(c.input.dims(), NCHW2NHWC) : toShape(c.input.dims());
  const ShapeVector filterDims = permuted(c.filter->getOutput().dims(), filterPerm);
  const Window &w = c.window;
  // windowOutputSizes is not used on this path, so the lengths have to be checked here before the
  // lists are indexed.
  RETURN_ERR_IF_NOT(w.kernels.size() == 2 && w.strides.size() == 2 &&
                        w.pads.size() == 4 && w.dilations.size() == 2,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "A 2-D window needs 2 kernel sizes, 2 "
                                 "strides, 4 pads and 2 dilations."));
  // The last filter dimension is compared with all the input channels, not with the channels of
  // one group; the grouping shows up in dimension 0 instead.
  RETURN_ERR_IF_NOT(
      filterDims[3] == in[3] && in[3] % c.group == 0 &&
          filterDims[1] == w.kernels[0] && filterDims[2] == w.kernels[1],
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "The filter does not fit the input's channels and the "
                   "kernel sizes."));
  // Dimension 0 of the filter counts the output channels of one group. With 8 per group and 2
  // groups the output has 16 channels; the product is formed in 64 bits and tested before it is
  // narrowed.
  const uint64_t depth = uint64_t(filterDims[0]) * c.group;
  RETURN_ERR_IF_NOT(depth <= maxDim, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The output depth does not fit 32 bits."));
  dim_t outHW[2];
  for (int i = 0; i < 2; ++i) {
    RETURN_ERR_IF_NOT(w.kernels[i] > 0 && w.strides[i] > 0 &&
                          w.dilations[i] > 0 && w.strides[i] <= w.kernels[i],
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "Kernel sizes, strides and dilations must "
                                   "be positive, strides at most the kernel "
                                   "sizes."));
    // This inverts the size formula of an ordinary convolution: neighbouring inputs land a stride
    // apart and the last one adds a whole kernel extent. For a size of 7, stride 2, kernel 4 and
    // dilation 1 the full size is 6 * 2 + 3 + 1 = 16.
    const int64_t full = int64_t(in[1 + i] - 1) * w.strides[i] +
                         int64_t(w.kernels[i] - 1) * w.dilations[i] + 1;
    // Pads shrink the output here instead of enlarging the input: with pads 1 and 1 the 16 above
    // becomes 14. The arithmetic is signed so that pads larger than the full size give a negative
    // value, which the next check refuses, and not a wrapped one.
    const int64_t size = full - int64_t(w.pads[i]) - int64_t(w.pads[i + 2]);
    // An input size of 0 makes in[1 + i] - 1 wrap in the line for the full size; testing in[1 + i]
    // here discards that result before it is used.
    RETURN_ERR_IF_NOT(in[1 + i] > 0 && size > 0 && uint64_t(size) <= maxDim,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "The pads leave no output, or the output "
                                   "does not fit 32 bits."));
    outHW[i] = dim_t(size);
  }
  // This has to wait until depth is known to fit dim_t, because the count is narrowed for the
  // comparison.
  if (c.bias.getNode()) {
    RETURN_IF_ERR(checkBias(*this, op, c.bias, dim_t(depth)));
  }
  const ShapeVector outDims{in[0], outHW[0], outHW[1], dim_t(depth)};
  RETURN_IF_ERR(checkShape(op, ElemKind::FloatTy, outDims));

  // The filter is transposed for both orders, unlike in loadConv: Caffe2's NHWC layout also has C
  // in front, while the node wants it last. Input and result still need a transpose only in NCHW.
  NodeValue filter = function_->createTranspose(
      c.filter->getName().str() + "_NHWC", c.filter->getOutput(), filterPerm,
      "NHWC");
  NodeValue input = c.input;
  if (c.nchw) {
    input = function_->createTranspose(opName, input, NCHW2NHWC, "*");
  }
  NodeValue bias = c.bias;
  if (!bias.getNode()) {
    bias = function_->createSplat(
        opName + "_conv.bias",
        module_.uniqueType(ElemKind::FloatTy, {dim_t(depth)}), 0.0f);
  }
  NodeValue result = function_->createConvTranspose(
      opName, input, filter, bias, module_.uniqueType(ElemKind::FloatTy, outDims),
      w.kernels, w.strides, w.pads, c.group, w.dilations);
  if (c.nchw) {
    result = function_->createTranspose(opName, result, NHWC2NCHW, "*");
  }
  return registerOutput(op, result);
}

//===----------------------------------------------------------------------===//
// Pooling
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::checkKeepsInputQuantization(
    const caffe2::OperatorDef &op, NodeValue in, const ArgumentMap &dict) {
  // For operators that pass values through without rescaling them: the output parameters named in
  // dict must equal those of the input. It reads Y_scale and Y_zero_point directly, so loadPool
  // makes sure that both exist before calling it.
  TypeRef T = in.getType();
  RETURN_ERR_IF_NOT(T->isQuantizedType() && !T->isFusedQuantizedType(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                    opErrMsg(op, op.type() + " needs a quantized input."));
  // Dummy parameters stand in for ones given later, and the float16 modes
  // rewrite the input's: there is nothing to compare with.
  if (loadUniquedDummyQParams_ || replaceDummyTQPs_ || clipQuantRangeToFP16_ ||
      replaceZeroScaleFP16_) {
    return Error::success();
  }
  float scale;
  int32_t zeroPoint;
  ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(findArg(dict, "Y_scale")));
  ASSIGN_VALUE_OR_RETURN_ERR(zeroPoint,
                             loadIntValue(findArg(dict, "Y_zero_point")));
  // The format keeps i8 data as bytes, its zero point shifted by 128.
  const int32_t shift = T->getElementType() == ElemKind::Int8QTy ? 128 : 0;
  // The scales are compared exactly, without a tolerance. The zero point is widened to 64 bits
  // first so that subtracting the shift cannot overflow.
  RETURN_ERR_IF_NOT(
      scale == T->getScale() && int64_t(zeroPoint) - shift == T->getOffset(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("%s cannot rescale: Y_scale %g and "
                             "Y_zero_point %d differ from the input's scale "
                             "%g and zero point %d.",
                             op.type().c_str(), double(scale), zeroPoint,
                             double(T->getScale()),
                             int(T->getOffset() + shift))));
  return Error::success();
}

// Loads the four max and average pools, told apart by isMax and quantized. The arguments and shape
// are checked first, then one NHWC pool node is built and its result is transposed back for NCHW.
Error Caffe2ModelLoader::loadPool(PoolOp member, const caffe2::OperatorDef &op,
                                  ArgumentMap &dict) {
  bool isMax = false, quantized = false;
  switch (member) {
  case PoolOp::MaxPool:
    isMax = true;
    break;
  case PoolOp::AveragePool:
    break;
  case PoolOp::Int8MaxPool:
    isMax = quantized = true;
    break;
  case PoolOp::Int8AveragePool:
    quantized = true;
    break;
  }
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  Window w;
  ASSIGN_VALUE_OR_RETURN_ERR(w.strides, getSizeHW(dict, "stride", 1));
  ASSIGN_VALUE_OR_RETURN_ERR(w.kernels, getSizeHW(dict, "kernel", 0));
  ASSIGN_VALUE_OR_RETURN_ERR(w.pads, getPads(dict));
  // The pooling paths here read no dilation argument; the ones are needed because
  // windowOutputSizes requires two entries.
  w.dilations = {1, 1};
  // Caffe2's average pools count padded positions unless told not to.
  bool countIncludePads;
  ASSIGN_VALUE_OR_RETURN_ERR(countIncludePads, getCountIncludePads(dict, true));
  std::string order;
  ASSIGN_VALUE_OR_RETURN_ERR(order, getOrder(dict));
  const bool nchw = order == "NCHW";
  RETURN_ERR_IF_NOT(nchw || order == "NHWC", ErrorCode::UNKNOWN,
                    opErrMsg(op, "Invalid order field"));
  // The rank check comes before permuted(), which reads dims 0 to 3.
  RETURN_IF_ERR(checkRank(op, in, 4, "input"));
  const ShapeVector nhwc =
      nchw ? permuted(in.dims(), NCHW2NHWC) : toShape(in.dims());
  // Global pooling replaces whatever window was read, so a kernel argument may be missing. The
  // window covers the whole image: for a 7 x 7 input the output size is (7 - 7) / 1 + 1 = 1 on
  // each axis. This must precede windowOutputSizes, which would refuse the fallback kernel of 0.
  if (findArg(dict, "global_pooling")) {
    w.kernels = {nhwc[1], nhwc[2]};
    w.pads = {0, 0, 0, 0};
    w.strides = {1, 1};
  }
  if (const caffe2::Argument *arg = findArg(dict, "legacy_pad")) {
    int32_t legacy;
    ASSIGN_VALUE_OR_RETURN_ERR(legacy, loadIntValue(arg));
    RETURN_ERR_IF_NOT(legacy != 3, ErrorCode::UNKNOWN,
                      opErrMsg(op, "MaxPool nodes with legacy caffe padding "
                                   "are deprecated and not supported."));
  }
  if (quantized) {
    RETURN_ERR_IF_NOT(findArg(dict, "Y_zero_point"), ErrorCode::UNKNOWN,
                      opErrMsg(op, "missing zero point for quantized output "
                                   "type"));
    RETURN_ERR_IF_NOT(findArg(dict, "Y_scale"), ErrorCode::UNKNOWN,
                      opErrMsg(op, "missing Y_scale for quantized output "
                                   "type"));
  }
  // A max pool only picks existing values and its node is given no output type, so the output
  // keeps the input's scale and offset. An average pool computes new values and gets an output
  // type of its own further down.
  if (quantized && isMax) {
    RETURN_IF_ERR(checkKeepsInputQuantization(op, in, dict));
  }
  std::vector<dim_t> outHW;
  ASSIGN_VALUE_OR_RETURN_ERR(outHW,
                             windowOutputSizes(*this, op, w, nhwc[1], nhwc[2]));
  const ShapeVector outDims{nhwc[0], outHW[0], outHW[1], nhwc[3]};
  // Int64ITy is the kind requested below for the argmax result of a max pool, which has the same
  // dims as the pooled values and wider elements than they have.
  RETURN_IF_ERR(checkShape(op, ElemKind::Int64ITy, outDims));
  // Stays null except for the quantized average pool; the choice between the average pool calls
  // below relies on that.
  TypeRef outTy = nullptr;
  if (quantized && !isMax) {
    ASSIGN_VALUE_OR_RETURN_ERR(outTy, loadQuantTy(opName, ElemKind::Int8QTy,
                                                  outDims, dict, false));
  }

  NodeValue input = in;
  if (nchw) {
    input = function_->createTranspose(opName, input, NCHW2NHWC, "*");
  }
  NodeValue result;
  // The max pool node has several results, so getResult() picks the pooled values; the argmax
  // stays reachable through the node.
  if (isMax) {
    result = function_->createMaxPool(opName, input, w.kernels, w.strides,
                                      w.pads, ElemKind::Int64ITy,
                                      ConvolutionLayout::NHWC)
                 ->getResult();
  } else if (outTy) {
    result = function_->createAvgPool(opName, input, outTy, w.kernels,
                                      w.strides, w.pads,
                                      ConvolutionLayout::NHWC, countIncludePads);
  } else {
    // Without an explicit output type the float average pool takes its result type from the input
    // and the window.
    result = function_->createAvgPool(opName, input, w.kernels, w.strides,
                                      w.pads, ConvolutionLayout::NHWC,
                                      countIncludePads);
  }
  // Only the pooled values are transposed back and registered here, as a single output.
  if (nchw) {
    result = function_->createTranspose(opName, result, NHWC2NCHW, "*");
    return registerOutput(op, result);
  }
  // In NHWC a second output receives a max pool's argmax.
  return addNodeAsOutput(op, result.getNode(),
                         std::min<int>(op.output_size(),
                                       int(result.getNode()->getNumResults())));
}

//===----------------------------------------------------------------------===//
// Fully-connected layers
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadFC(FCOp member, const caffe2::OperatorDef &op,
                                ArgumentMap &dict) {
  // The four fully-connected operators share one path: both operands are flattened to matrices, X
  // to {M, K} and the weights to {K, N}, and the flags set here choose the weight layout and the
  // kind of node that multiplies them.
  bool transposed = false, quantized = false, packed = false;
  switch (member) {
  case FCOp::FC:
    break;
  case FCOp::FCTransposed:
    transposed = true;
    break;
  case FCOp::Int8FC:
    quantized = true;
    break;
  case FCOp::FbFCPacked:
    packed = true;
    break;
  }
  RETURN_ERR_IF_NOT(op.input_size() == 3, "Tarq only suports FC with 3 inputs",
                    ErrorCode::UNKNOWN);
  RETURN_IF_ERR(checkOutputs(op));
  const std::string opName = loadOperatorName(op);
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  const ShapeVector xDims(X.dims().begin(), X.dims().end());
  int32_t axis, axisW;
  ASSIGN_VALUE_OR_RETURN_ERR(axis, getIntOr(dict, "axis", 1));
  ASSIGN_VALUE_OR_RETURN_ERR(axisW, getIntOr(dict, "axis_w", 1));
  // W and b may each be a Constant or a value computed in the graph. The Constant lookup comes
  // first and returns null when there is none, in which case the name is resolved as a node value.
  NodeValue W, b;
  if (Constant *C = getConstantByNameOrNull(op.input(1))) {
    W = C->getOutput();
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(W, getNodeValueByName(op.input(1)));
  }
  if (Constant *C = getConstantByNameOrNull(op.input(2))) {
    b = C->getOutput();
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(b, getNodeValueByName(op.input(2)));
  }
  // The axes are tested while signed, and >= 1 comes before the cast to size_t, so a negative axis
  // cannot pass as a large one. The range also keeps take_front and drop_front below within the
  // shapes.
  RETURN_ERR_IF_NOT(
      axis >= 1 && size_t(axis) <= xDims.size() && axisW >= 1 &&
          size_t(axisW) <= W.dims().size(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("axis %d and axis_w %d must lie in [1, %zu] and "
                             "[1, %zu].",
                             axis, axisW, xDims.size(), W.dims().size())));
  // Each axis splits a shape into a row count and a column count. X {2, 3, 4} with axis 2 gives M
  // = 2 * 3 = 6 and K = 4; weights {5, 4} with axis_w 1 give wLead = 5 and wTrail = 4.
  uint64_t wLead, wTrail, M, K;
  elementCount(W.dims().take_front(axisW), wLead);
  elementCount(W.dims().drop_front(axisW), wTrail);
  elementCount(llvm::ArrayRef<dim_t>(xDims).take_front(axis), M);
  elementCount(llvm::ArrayRef<dim_t>(xDims).drop_front(axis), K);
  // These products become dimensions of the flattened operands, so they have to fit dim_t before
  // the casts below.
  RETURN_ERR_IF_NOT(wLead <= maxDim && wTrail <= maxDim && M <= maxDim &&
                        K <= maxDim,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "A flattened operand has a dimension beyond "
                                 "32 bits."));
  // FC stores its weights as {N, K}, FCTransposed as {K, N}. In the example above N is 5 and wK is
  // 4, which matches K.
  const uint64_t N = transposed ? wTrail : wLead;
  const uint64_t wK = transposed ? wLead : wTrail;
  RETURN_ERR_IF_NOT(
      wK == K && b.dims().size() == 1 && b.dims()[0] == N,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("The input of %lu columns, the weights of %lu "
                             "rows and %lu outputs and a bias of %zu "
                             "dimensions do not fit together.",
                             (unsigned long)K, (unsigned long)wK,
                             (unsigned long)N, b.dims().size())));
  if (packed) {
    // The packed path converts X and the bias to float16 but not the weights, so these must
    // already be in that kind.
    RETURN_ERR_IF_NOT(W.getElementType() == ElemKind::Float16Ty,
                      ErrorCode::UNKNOWN,
                      opErrMsg(op, "Expected float16 weights."));
  }
  TypeRef quantTy = nullptr;
  bool dynamic = false;
  if (quantized) {
    // The output type has the flattened shape {M, N}; the leading dims of X come back only with
    // the reshape at the end.
    ASSIGN_VALUE_OR_RETURN_ERR(
        quantTy, loadQuantTy(opName, ElemKind::Int8QTy,
                             {dim_t(M), dim_t(N)}, dict, false));
    int32_t dequantize;
    ASSIGN_VALUE_OR_RETURN_ERR(dequantize,
                               getIntOr(dict, "dequantize_output", 0));
    // Only the value 1 selects the dynamic node, whose output is not given the quantized type.
    // That node receives X as it is, without an axis argument, hence the demand for a 2-D input.
    dynamic = dequantize == 1;
    RETURN_ERR_IF_NOT(!dynamic || xDims.size() == 2,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "A dequantizing Int8FC needs a 2-D "
                                   "input."));
  }

  // Weights of higher rank are flattened at axis_w before the transpose, which swaps exactly two
  // dimensions.
  if (W.dims().size() != 2) {
    W = function_->createReshape(W.getNode()->getName(), W,
                                 {dim_t(wLead), dim_t(wTrail)}, "*");
  }
  // The node reads weights as {K, N}, the layout FCTransposed already has, so only the other
  // operators are transposed.
  if (!transposed) {
    W = function_->createTranspose(W.getNode()->getName(), W, {1, 0}, "*");
  }
  NodeValue result;
  // Float data is narrowed to float16 on the way in, multiplied in float16, and widened again, so
  // the users of the output still see float.
  if (packed) {
    NodeValue x16 = function_->createConvertTo(
        opName + ".ConvertInput", X,
        module_.uniqueType(ElemKind::Float16Ty, X.dims()));
    NodeValue b16 = function_->createConvertTo(
        opName + ".ConvertBias", b,
        module_.uniqueType(ElemKind::Float16Ty, b.dims()));
    NodeValue product = function_->createFullyConnected(
        opName, x16, W, b16,
        module_.uniqueType(ElemKind::Float16Ty, {dim_t(M), dim_t(N)}),
        unsigned(axis));
    result = function_->createConvertTo(
        opName + ".ConvertOutput", product,
        module_.uniqueType(ElemKind::FloatTy, product.dims()));
  } else if (dynamic) {
    result = function_->createDynamicQuantizedFullyConnected(
        opName, X, W, b, /* isSymmetric */ true, /* isPerBatchElement */ true);
  } else {
    // quantTy is set only for Int8FC; for the remaining operators that reach this branch the
    // output is plain float.
    TypeRef outTy =
        quantTy ? quantTy
                : module_.uniqueType(ElemKind::FloatTy, {dim_t(M), dim_t(N)});
    result =
        function_->createFullyConnected(opName, X, W, b, outTy, unsigned(axis));
  }
  // The node returns {M, N}. With axis 1 that is already {xDims[0], N}; otherwise M is split back
  // into the leading dims, so in the example {6, 5} becomes {2, 3, 5}.
  if (axis != 1) {
    ShapeVector outDims(xDims.begin(), xDims.begin() + axis);
    outDims.push_back(dim_t(N));
    RETURN_IF_ERR(checkShape(op, result.getElementType(), outDims));
    result = function_->createReshape(opName + ".fc.out", result, outDims, "*");
  }
  return registerOutput(op, result);
}

//===----------------------------------------------------------------------===//
// Softmax, PRelu and layer normalization
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadSoftmax(const caffe2::OperatorDef &op,
                                     ArgumentMap &dict) {
  // The softmax runs over all dimensions from axis on, taken as one: X is flattened to a matrix,
  // each row is normalized, and the original shape is restored.
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  const size_t rank = X.dims().size();
  RETURN_ERR_IF_NOT(
      rank >= 2, ErrorCode::UNKNOWN,
      opErrMsg(op, strFormat("SoftMax input dims must be >= 2, but found "
                             "input dims %zu ",
                             rank)));
  // The default of 1 keeps the first dimension as rows. An explicit axis goes through loadAxis
  // together with the rank, so that it is interpreted relative to this input.
  unsigned axis = 1;
  if (const caffe2::Argument *arg = findArg(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, int32_t(rank)));
  }
  // For X {2, 3, 4} and axis 1 there are 2 rows of 12 values, each summing to 1 after the softmax;
  // with axis 2 there are 6 rows of 4.
  uint64_t rows, cols;
  elementCount(X.dims().take_front(axis), rows);
  elementCount(X.dims().drop_front(axis), cols);
  RETURN_ERR_IF_NOT(rows <= maxDim && cols <= maxDim,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The flattened input has a dimension beyond "
                                 "32 bits."));
  // The selected input is only a placeholder of the node's interface; one
  // row per flattened row keeps the node consistent.
  NodeValue selected = function_->createSplat(
      opName + ".selected",
      module_.uniqueType(ElemKind::Int64ITy, {dim_t(rows), 1}), 0.0f);
  NodeValue flat = function_->createFlatten(opName + ".reshapeInput", X, axis);
  NodeValue softmax = function_->createSoftMax(opName, flat, selected);
  // The flattening keeps the element order, so reshaping to the dims of X puts each result where
  // its input was.
  NodeValue result = function_->createReshape(opName + ".reshapeOutput",
                                              softmax, X.dims(), "*");
  return registerOutput(op, result);
}

// Expands the slopes to the full shape of X and applies an elementwise PRELU, so the node needs no
// knowledge of the channel order.
Error Caffe2ModelLoader::loadPRelu(const caffe2::OperatorDef &op,
                                   ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 2));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue X, slope;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(slope, getNodeValueByName(op.input(1)));
  // The slopes run along the channels: dimension 1 in NCHW, the last one in
  // NHWC; one slope is shared by all.
  std::string order;
  ASSIGN_VALUE_OR_RETURN_ERR(order, getOrder(dict));
  RETURN_ERR_IF_NOT(order == "NCHW" || order == "NHWC", ErrorCode::UNKNOWN,
                    opErrMsg(op, "Invalid order field"));
  const size_t rank = X.dims().size();
  // In NCHW the channel is dimension 1, so an input of lower rank would have no channel to index
  // below.
  RETURN_ERR_IF_NOT(rank >= 2, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "PRelu needs an input of at least 2 "
                                 "dimensions."));
  // An X of {2, 3, 8, 8} takes 3 slopes in NCHW, along axis 1, and 8 in NHWC, along axis 3.
  const unsigned axis = order == "NCHW" ? 1 : unsigned(rank - 1);
  RETURN_ERR_IF_NOT(
      slope.dims().size() == 1 &&
          (slope.dims()[0] == 1 || slope.dims()[0] == X.dims()[axis]) &&
          slope.getElementType() == X.getElementType(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "The slope must hold one value, or one per channel, of "
                   "the input's kind."));
  // The one-dimensional slope is lined up with dimension axis of X and repeated over the others. A
  // slope of length 1 is repeated over the channels too.
  NodeValue broadcast =
      function_->createBroadcast(opName, slope, X.dims(), axis);
  NodeValue result = function_->createPRELU(opName, X, broadcast);
  return registerOutput(op, result);
}

// Normalizes over the dimensions from axis on. Scale and bias either both come from the operator
// or are both replaced by neutral values.
Error Caffe2ModelLoader::loadLayerNorm(const caffe2::OperatorDef &op,
                                       ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  unsigned axis = 1;
  if (const caffe2::Argument *arg = findArg(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis,
                               loadAxis<unsigned>(arg, int32_t(X.dims().size())));
  }
  // An axis equal to the rank would leave no dimension to normalize over. The default of 1 is
  // covered here as well, since it does not pass through loadAxis and fails for a 1-D input.
  RETURN_ERR_IF_NOT(axis < X.dims().size(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "LayerNorm needs an axis within the input."));
  // The type has the element kind of X and only the normalized dims: {2, 3, 4} with axis 1 gives
  // {3, 4}, one scale and one bias value per normalized position.
  TypeRef scaleTy =
      module_.uniqueTypeWithNewShape(X.getType(), X.dims().drop_front(axis));
  NodeValue weight, bias;
  if (op.input_size() == 3) {
    ASSIGN_VALUE_OR_RETURN_ERR(weight, getNodeValueByName(op.input(1)));
    // The comparison covers the whole type, so a weight of the right shape but another element
    // kind is refused too.
    RETURN_ERR_IF_NOT(weight.getType() == scaleTy, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Invalid weight shape"));
    ASSIGN_VALUE_OR_RETURN_ERR(bias, getNodeValueByName(op.input(2)));
    RETURN_ERR_IF_NOT(bias.getType() == scaleTy, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Invalid bias shape"));
  } else {
    // Reached for any count but 3. A single input means neither weight nor bias was given; a count
    // of 2, or one above 3, is refused.
    RETURN_ERR_IF_NOT(op.input_size() <= 1, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Must have both weight and bias"));
    // A scale of ones and a bias of zeros leave the normalized values as they are.
    weight = function_->createSplat(opName + "_weight_ones", scaleTy, 1.0f);
    bias = function_->createSplat(opName + "_bias_zeros", scaleTy, 0.0f);
  }
  float epsilon;
  ASSIGN_VALUE_OR_RETURN_ERR(epsilon, getFloatOr(dict, "epsilon", 0.001f));
  NodeValue result = function_->createLayerNormalization(
      opName, X.getType(), X, weight, bias, epsilon);
  return registerOutput(op, result);
}

//===----------------------------------------------------------------------===//
// Batch normalization and channel operators
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadSpatialBN(const caffe2::OperatorDef &op,
                                       ArgumentMap &dict) {
  // Builds a batch normalization from the input and four Constants. The parameters have to be
  // Constants; values computed in the graph fail the lookup below.
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 5));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  // Kept in the order of the operator's inputs: scale, bias, mean, variance at indices 0 to 3. The
  // create call further down relies on these positions.
  Constant *params[4];
  for (int i = 0; i < 4; ++i) {
    ASSIGN_VALUE_OR_RETURN_ERR(params[i], getConstantByName(op.input(i + 1)));
  }
  float epsilon;
  ASSIGN_VALUE_OR_RETURN_ERR(epsilon, getFloatOr(dict, "epsilon", 1e-5f));
  unsigned channel;
  ASSIGN_VALUE_OR_RETURN_ERR(channel, getChannel(dict));
  // The channel index comes from the arguments alone, so it must be checked against the actual
  // rank before X.dims()[channel] is read in the loop below.
  RETURN_ERR_IF_NOT(channel < X.dims().size(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The input has no channel dimension."));
  for (Constant *C : params) {
    RETURN_ERR_IF_NOT(C->getOutput().dims().size() == 1 &&
                          C->getOutput().dims()[0] == X.dims()[channel] &&
                          C->getOutput().getElementType() == ElemKind::FloatTy,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "Scale, bias, mean and variance must hold "
                                   "one float per channel."));
  }
  // The node takes bias before scale, the reverse of the operator's inputs, hence params[1] ahead
  // of params[0]. Mean and variance follow in the same order in both. The output has the type of
  // X.
  NodeValue result = function_->createBatchNormalization(
      opName, X.getType(), X, params[1]->getOutput(), params[0]->getOutput(),
      params[2]->getOutput(), params[3]->getOutput(), channel, epsilon,
      /* momentum */ 0.9f);
  return registerOutput(op, result);
}

// Passes the shuffle on as one node. No transposes are needed for either order, because the node
// is told which dimension holds the channels.
Error Caffe2ModelLoader::loadChannelShuffle(const caffe2::OperatorDef &op,
                                            ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  int32_t group;
  ASSIGN_VALUE_OR_RETURN_ERR(group, getIntOr(dict, "group", 1));
  unsigned channel;
  ASSIGN_VALUE_OR_RETURN_ERR(channel, getChannel(dict));
  // The rank is checked before the next test reads X.dims()[channel].
  RETURN_IF_ERR(checkRank(op, X, 4, "input"));
  // The test for a positive group comes first so that the modulo never sees zero or a negative
  // value cast to unsigned. Twelve channels accept a group of 3, four channels each, but not a
  // group of 5.
  RETURN_ERR_IF_NOT(group > 0 && X.dims()[channel] % unsigned(group) == 0,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, strFormat("The group %d does not divide the "
                                           "%u channels.",
                                           group, X.dims()[channel])));
  NodeValue result =
      function_->createChannelShuffle(opName, X, uint64_t(group), channel);
  return registerOutput(op, result);
}

// Maps the input against a list of boundaries that is part of the operator, not a tensor, so the
// list is copied into the node while loading.
Error Caffe2ModelLoader::loadBucketize(const caffe2::OperatorDef &op,
                                       ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  const caffe2::Argument *arg = findArg(dict, "boundaries");
  // findArg returns null when the argument is absent, so this test must come before getFloats
  // reads through the pointer.
  RETURN_ERR_IF_NOT(arg, ErrorCode::UNKNOWN,
                    opErrMsg(op, "Bucketize: Expected a boundaries member "
                                 "vector"));
  std::vector<float> boundaries;
  ASSIGN_VALUE_OR_RETURN_ERR(boundaries, getFloats(arg));
  NodeValue result = function_->createBucketizeNode(opName, X, boundaries);
  return registerOutput(op, result);
}

// Scales height and width of a 4-D input by separate factors. Like the pools it works in NHWC and
// transposes NCHW data in and out.
Error Caffe2ModelLoader::loadResizeNearest(const caffe2::OperatorDef &op,
                                           ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  std::string order;
  ASSIGN_VALUE_OR_RETURN_ERR(order, getOrder(dict));
  const bool nchw = order == "NCHW";
  RETURN_ERR_IF_NOT(nchw || order == "NHWC", ErrorCode::UNKNOWN,
                    opErrMsg(op, "Invalid order field"));
  const caffe2::Argument *hArg = findArg(dict, "height_scale");
  const caffe2::Argument *wArg = findArg(dict, "width_scale");
  // Both scales are required; there is no default of 1 for an axis that is left out.
  RETURN_ERR_IF_NOT(hArg && wArg, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "ResizeNearest needs \"height_scale\" and "
                                 "\"width_scale\"."));
  float hScale, wScale;
  ASSIGN_VALUE_OR_RETURN_ERR(hScale, loadFloatValue(hArg));
  ASSIGN_VALUE_OR_RETURN_ERR(wScale, loadFloatValue(wArg));
  RETURN_IF_ERR(checkRank(op, X, 4, "input"));
  const ShapeVector nhwc =
      nchw ? permuted(X.dims(), NCHW2NHWC) : toShape(X.dims());
  const float scales[2] = {hScale, wScale};
  for (int i = 0; i < 2; ++i) {
    // The expected size is computed up front only to be checked. It rounds down: a height of 7
    // with scale 1.5 gives floor(10.5) = 10. A double holds any 32-bit dimension exactly.
    const double size = std::floor(double(nhwc[1 + i]) * scales[i]);
    // isfinite refuses NaN and infinity, and size >= 1 refuses scales so small that the axis would
    // vanish, such as 0.1 on a height of 5.
    RETURN_ERR_IF_NOT(std::isfinite(scales[i]) && scales[i] > 0 && size >= 1 &&
                          size <= double(maxDim),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "The scales must be positive and give "
                                   "outputs of 1 to 2^32 - 1 elements."));
  }
  NodeValue input = X;
  if (nchw) {
    input = function_->createTranspose(opName, input, NCHW2NHWC, "*");
  }
  // The four scales follow the NHWC order of the input, so batch and channels keep their size
  // through the factors of 1.
  NodeValue result = function_->createResizeNearest(
      opName, input, {1.0f, hScale, wScale, 1.0f});
  // The dims come from the finished node, which is why this check follows the create call. They
  // are still in NHWC; the transpose back changes the order but not the number of elements.
  RETURN_IF_ERR(checkShape(op, X.getElementType(), result.dims()));
  if (nchw) {
    result = function_->createTranspose(opName, result, NHWC2NCHW, "*");
  }
  return registerOutput(op, result);
}

//===----------------------------------------------------------------------===//
// Concatenation
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadConcat(const caffe2::OperatorDef &op,
                                    ArgumentMap &dict) {
  // Joins the inputs along an existing dimension, or, with add_axis, stacks them along a new one.
  // Stacking is built from an ordinary concat followed by a reshape.
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  std::vector<NodeValue> inputs;
  for (const std::string &name : op.input()) {
    NodeValue in;
    ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(name));
    inputs.push_back(in);
  }
  // An explicit axis wins over the channel dimension implied by the order argument. Its upper
  // bound depends on add_axis and is checked in the two branches below.
  unsigned channel;
  if (const caffe2::Argument *arg = findArg(dict, "axis")) {
    int32_t axis;
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadIntValue(arg));
    // A negative axis is refused rather than counted from the end; the cast below would turn it
    // into a huge index.
    RETURN_ERR_IF_NOT(axis >= 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, strFormat("The axis %d is negative.",
                                             axis)));
    channel = unsigned(axis);
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(channel, getChannel(dict));
  }
  int32_t addAxis;
  ASSIGN_VALUE_OR_RETURN_ERR(addAxis, getIntOr(dict, "add_axis", 0));
  // D refers to the dims of input 0 without copying them. The other inputs are compared with it,
  // and the output shapes start from it.
  llvm::ArrayRef<dim_t> D = inputs[0].dims();
  const size_t r = D.size();
  const ElemKind kind = inputs[0].getElementType();
  // Every input must have input 0's kind and shape outside the channel.
  auto checkAlike = [&](size_t except) -> Error {
    // Input 0 is the reference, so the loop starts at 1 and a single input passes at once.
    for (size_t i = 1; i < inputs.size(); ++i) {
      llvm::ArrayRef<dim_t> d = inputs[i].dims();
      const Type &a = *inputs[i].getType(), &b = *inputs[0].getType();
      // Equal rank is part of this first test because the loop below indexes d up to r and runs
      // only while same holds. Quantized inputs must also agree in scale and offset, since a
      // concat copies the stored integers without rescaling them.
      bool same = d.size() == r && a.getElementType() == b.getElementType() &&
                  (!a.isQuantizedType() || (a.getScale() == b.getScale() &&
                                            a.getOffset() == b.getOffset()));
      for (size_t j = 0; same && j < r; ++j) {
        same = j == except || d[j] == D[j];
      }
      RETURN_ERR_IF_NOT(
          same, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
          opErrMsg(op, strFormat("Input %zu (%s) does not fit input 0 (%s) "
                                 "for concat along %u.",
                                 i, op.input(int(i)).c_str(),
                                 op.input(0).c_str(), channel)));
    }
    return Error::success();
  };
  NodeValue result;
  if (!addAxis) {
    RETURN_ERR_IF_NOT(channel < r, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, strFormat("Invalid input: channel (=%u) >= "
                                             "number of dims (=%zu)",
                                             channel, r)));
    // The joined dimension is the one that may differ: {2, 3} and {2, 5} join along dimension 1 to
    // {2, 8}.
    RETURN_IF_ERR(checkAlike(channel));
    // Summed in 64 bits so that the test below sees the true total before it is narrowed to dim_t.
    uint64_t total = 0;
    for (const NodeValue &in : inputs) {
      total += in.dims()[channel];
    }
    RETURN_ERR_IF_NOT(total <= maxDim, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "The joined dimension does not fit 32 "
                                   "bits."));
    ShapeVector outDims(D.begin(), D.end());
    outDims[channel] = dim_t(total);
    RETURN_IF_ERR(checkShape(op, kind, outDims));
    result = function_->createConcat(opName, inputs, channel);
  } else {
    // Unlike the plain concat, channel may equal the rank here: the new axis is then the last one.
    RETURN_ERR_IF_NOT(
        channel <= r, ErrorCode::UNKNOWN,
        opErrMsg(op, strFormat("Invalid input: channel (=%u) > number of dims "
                               "(=%u)",
                               channel, unsigned(r))));
    const dim_t n = dim_t(inputs.size());
    ShapeVector outDims(D.begin(), D.end());
    // The new axis has one entry per input. Two inputs {2, 3} stacked at channel 1 give {2, 2, 3},
    // and at channel 2 they give {2, 3, 2}.
    outDims.insert(outDims.begin() + channel, n);
    RETURN_IF_ERR(checkShape(op, kind, outDims));
    if (channel < r) {
      // Compares just the joined dimension first, to report it with its own message. An input of
      // too low a rank counts as 0 there instead of being indexed past its end.
      for (size_t i = 0; i < inputs.size(); ++i) {
        const dim_t di = inputs[i].dims().size() > channel
                             ? inputs[i].dims()[channel]
                             : 0;
        RETURN_ERR_IF_NOT(
            di == D[channel], ErrorCode::UNKNOWN,
            opErrMsg(op, strFormat("inputs need all to have the same dims for "
                                   "concat with add_axis: input 0 (%s) vs "
                                   "input %u (%s), %u vs %u, channel = %u",
                                   op.input(0).c_str(), unsigned(i),
                                   op.input(int(i)).c_str(), D[channel], di,
                                   channel)));
      }
      // Passing r excludes no dimension, since the comparison runs over j < r; stacked inputs must
      // match in every one.
      RETURN_IF_ERR(checkAlike(r));
      // Joining along channel and then splitting that dimension gives the stacked order. Two
      // inputs {2, 3} at channel 1 join to {2, 6}, each row holding 3 values of the first and 3 of
      // the second, and the reshape to {2, 2, 3} separates them.
      NodeValue joined = function_->createConcat(opName, inputs, channel);
      result = function_->createReshape(opName, joined, outDims, "*");
    } else {
      // With the new axis last there is no existing dimension to join along, so each input is
      // first turned into a column.
      RETURN_IF_ERR(checkAlike(r));
      uint64_t P;
      elementCount(D, P);
      std::vector<NodeValue> columns;
      for (const NodeValue &in : inputs) {
        // Two inputs {2, 3} become two columns {6, 1}. Joined along dimension 1 they form {6, 2},
        // where row k holds element k of each input, and the final reshape gives {2, 3, 2}.
        columns.push_back(
            function_->createReshape(opName, in, {dim_t(P), 1}, "*"));
      }
      NodeValue joined = function_->createConcat(opName, columns, 1);
      result = function_->createReshape(opName, joined, outDims, "*");
    }
  }
  return registerOutput(op, result);
}

//===----------------------------------------------------------------------===//
// Int8 operators
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadInt8Operator(Int8Op member,
                                          const caffe2::OperatorDef &op,
                                          ArgumentMap &dict) {
  // Int8Dequantize is finished early, since it has a float output and needs no output parameters.
  // The other members share their checks and an Int8QTy output type, and differ only in the node
  // built at the end.
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkOutputs(op));
  if (member == Int8Op::Int8Dequantize) {
    RETURN_IF_ERR(checkInputs(op, 1));
    NodeValue X;
    ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
    // The fused kinds are excluded because they store scales and offsets in the rows of the
    // tensor, not in its type.
    RETURN_ERR_IF_NOT(X.getType()->isQuantizedType() &&
                          !X.getType()->isFusedQuantizedType(),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                      opErrMsg(op, "Int8Dequantize needs a quantized input."));
    NodeValue result =
        function_->createDequantize(opName, X, ElemKind::FloatTy);
    return registerOutput(op, result);
  }
  // The messages of the checks below as each member words them.
  int inputs = 1;
  const char *inputsMessage = "Only one input is supported.";
  const char *zeroPointMessage = "missing zero point for quantized outout type";
  bool wantsQuantized = true;
  switch (member) {
  case Int8Op::Int8Dequantize:
    break; // Loaded above.
  case Int8Op::Int8SumRelu:
    inputs = 2;
    inputsMessage = "Only Sum of 2 inputs is supported.";
    break;
  case Int8Op::Int8Relu:
    break;
  case Int8Op::Int8Quantize:
    inputsMessage = "Tarq only supports Int8Quantize with 1 input";
    zeroPointMessage = "missing zero point for quantized output type";
    wantsQuantized = false;
    break;
  }
  const bool isSum = member == Int8Op::Int8SumRelu;
  // An exact count, unlike the minimum that checkInputs enforces: a sum of three inputs is
  // refused, not cut down to two.
  RETURN_ERR_IF_NOT(op.input_size() == inputs, ErrorCode::UNKNOWN,
                    opErrMsg(op, inputsMessage));
  RETURN_ERR_IF_NOT(findArg(dict, "Y_zero_point"), ErrorCode::UNKNOWN,
                    opErrMsg(op, zeroPointMessage));
  RETURN_ERR_IF_NOT(findArg(dict, "Y_scale"), ErrorCode::UNKNOWN,
                    opErrMsg(op, "missing Y_scale for quantized output type"));
  NodeValue A;
  ASSIGN_VALUE_OR_RETURN_ERR(A, getNodeValueByName(op.input(0)));
  NodeValue B;
  if (isSum) {
    ASSIGN_VALUE_OR_RETURN_ERR(B, getNodeValueByName(op.input(1)));
    // The sum is elementwise and its output type takes the dims of A, so B is not broadcast and
    // must match.
    RETURN_ERR_IF_NOT(A.dims() == B.dims(),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "The two summands differ in shape."));
  }
  // One test covers both directions: Int8Quantize refuses input that is already quantized, the
  // others refuse input that is not. B is looked at only for the sum, because it has no node
  // otherwise.
  RETURN_ERR_IF_NOT(
      A.getType()->isQuantizedType() == wantsQuantized &&
          !A.getType()->isFusedQuantizedType() &&
          (!isSum || B.getType()->isQuantizedType()),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, wantsQuantized ? "The operator needs quantized inputs."
                                  : "Int8Quantize needs a float input."));
  // Elementwise operators keep the shape, so the type needs only the dims of A and the scale and
  // zero point from dict.
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy, loadQuantTy(opName, ElemKind::Int8QTy, A.dims(), dict, false));
  NodeValue result;
  switch (member) {
  case Int8Op::Int8Dequantize:
    break; // Loaded above.
  case Int8Op::Int8SumRelu: {
    // The sum is already produced in the output type, so it is rescaled and limited to that range
    // before the RELU removes the negative values.
    NodeValue sum = function_->createAdd(opName + ".sum", outTy, A, B);
    result = function_->createRELU(opName + ".relu", sum);
    break;
  }
  case Int8Op::Int8Relu:
    // The output type is passed explicitly because the scale and offset of the result may differ
    // from those of A.
    result = function_->createRELU(opName, A, outTy);
    break;
  case Int8Op::Int8Quantize:
    result = function_->createQuantize(opName, A, outTy);
    break;
  }
  return registerOutput(op, result);
}

} // namespace tarq

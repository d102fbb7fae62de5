// The TFLite operator loaders of arithmetic, convolution, pooling,
// concatenation, fully connected layers, softmax, reductions, padding, casts
// and selection.

#include "TFLiteLoaderSupport.h"

#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tarq;
using namespace tarq::tflite_loader;

namespace {

bool isQuantized(NodeValue v) { return v.getType()->isQuantizedType(); }
bool isFloat(ElemKind k) { return isFPType(k); }
bool isFloat(NodeValue v) { return isFPType(v.getType()->getElementType()); }

/// The largest constant that a loader makes from an operand's shape rather
/// than from the model's data: a declared shape alone must not make the
/// load allocate gigabytes.
constexpr uint64_t maxShapedConstantBytes = uint64_t(256) << 20;

// Multiplies in 64 bits and stops at the first product over the limit, so the running value is at
// most 2^28 before each 32-bit dimension is multiplied in and cannot wrap. The limit itself
// passes: 67,108,864 floats of 4 bytes are exactly 256 MiB, and one more is refused.
bool constantFits(ElemKind kind, llvm::ArrayRef<dim_t> dims) {
  uint64_t bytes = Type::getElementSize(kind);
  for (dim_t d : dims) {
    bytes *= d;
    if (bytes > maxShapedConstantBytes) {
      return false;
    }
  }
  return true;
}

/// The bias of an operator whose model leaves it out: \p channels zeros of
/// the type its bias would have. Quantized operands take int32 of scale
/// input scale x weights scale, or of scale 1 where the weights are
/// quantized per axis, whose channels carry their bias scales apart.
Constant *createZeroBias(Module &mod, const std::string &name, NodeValue input,
                         NodeValue weights, dim_t channels, bool perAxis) {
  Constant *zero;
  if (isQuantized(input) && isQuantized(weights)) {
    // An input scale of 0.5 and a weights scale of 0.25 give a bias scale of 0.125, the step in
    // which products of the two are counted. Zeros read the same under any scale, but the type
    // still has to agree with the operands when the node is built.
    float scale =
        perAxis ? 1.0f
                : input.getType()->getScale() * weights.getType()->getScale();
    zero = mod.createConstant(ElemKind::Int32QTy, {channels}, scale, 0,
                              name + ".bias", "*");
  } else {
    // This also covers a float input with quantized weights. The loaders count on getting a float
    // bias there, because they dequantize the weights only when input, bias and output are all
    // floating point.
    zero =
        mod.createConstant(ElemKind::FloatTy, {channels}, name + ".bias", "*");
  }
  zero->ensureIsOwned();
  zero->getPayloadMutable().zero();
  return zero;
}

/// The most positions a pooling window may have.
constexpr uint64_t maxPoolWindow = uint64_t(1) << 20;

/// The fused activation of an arithmetic operator; NONE without options.
template <typename OptionsT> int8_t fusedActivation(const OptionsT *opts) {
  // The options accessor gives null when the operator carries no table of that kind. Each options
  // type has its own accessor, and int8_t gives the callers one type to hold whichever activation
  // they read.
  return opts ? int8_t(opts->fused_activation_function())
              : int8_t(tflite::ActivationFunctionType_NONE);
}

/// The shape that \p a and \p b broadcast to, right-aligned; false when
/// they do not.
bool broadcastShape(llvm::ArrayRef<dim_t> a, llvm::ArrayRef<dim_t> b,
                    std::vector<dim_t> &common) {
  // Walks both shapes from their last dimension, with i counting from the end and a missing
  // leading dimension read as 1. For [3, 1] and [4], the first step pairs 1 with 4 and stores 4,
  // the second pairs 3 with a missing dimension and stores 3, giving [3, 4]. After a false return
  // the result is only partly filled and must not be used.
  size_t n = std::max(a.size(), b.size());
  common.assign(n, 1);
  for (size_t i = 1; i <= n; ++i) {
    dim_t x = i <= a.size() ? a[a.size() - i] : 1;
    dim_t y = i <= b.size() ? b[b.size() - i] : 1;
    if (x != y && x != 1 && y != 1) {
      return false;
    }
    // At this point the sizes are equal or one of them is 1, so taking the other one when x is 1
    // gives the common size. A size of 0 against 1 yields 0, not 1, so an empty operand keeps the
    // result empty.
    common[n - i] = x == 1 ? y : x;
  }
  return true;
}

/// The output size of a convolution or pool along one dimension when the
/// model does not record it.
dim_t outputSize(dim_t in, dim_t kernel, dim_t stride, dim_t dilation,
                 bool valid) {
  // SAME padding depends only on input and stride: 7 positions with stride 2 give (7 + 1) / 2 = 4.
  // The stride must be positive, which both callers check first, and the sum is made in 64 bits so
  // that it cannot wrap.
  if (!valid) {
    return dim_t((uint64_t(in) + stride - 1) / stride);
  }
  // The dilated kernel spans (kernel - 1) * dilation + 1 positions: 3 with dilation 2 spans 5, so
  // an input of 9 with stride 2 gives (9 - 5) / 2 + 1 = 3. The caller must have made sure that the
  // span is no larger than the input, or the unsigned subtraction below wraps.
  uint64_t effective = uint64_t(kernel - 1) * dilation + 1;
  return dim_t((uint64_t(in) - effective) / stride + 1);
}

/// Refuses a declared output size along dimension \p dim that SAME padding
/// does not give: the pads would be made to fit it, and a size far beyond
/// ceil(in / stride) makes windows of padding alone, and as much work as
/// the declared shape asks for.
Error checkSameSize(const std::string &where, unsigned dim, dim_t in,
                    dim_t out, dim_t stride) {
  // Rounds up as outputSize does, so a size computed there passes this check: an input of 10 with
  // stride 3 gives 4, and a declared 3 or 5 is refused.
  const uint64_t same = (uint64_t(in) + stride - 1) / stride;
  RETURN_ERR_IF_NOT(uint64_t(out) == same,
                    where + strFormat("Output size %u of dimension %u is not "
                                      "the %llu that SAME padding gives!",
                                      out, dim, (unsigned long long)same));
  return Error::success();
}

/// The (leading, trailing) pads of SAME padding along one dimension; false
/// when they do not fit 32 bits.
bool samePads(dim_t in, dim_t out, dim_t kernel, dim_t stride, dim_t dilation,
              unsigned &lead, unsigned &trail) {
  // The input length that the windows need in all: the distance from the first window to the last,
  // plus the span of one dilated window. Input 6, output 3, kernel 3, stride 2 and dilation 1 need
  // 2 * 2 + 2 + 1 = 7. An output of 0 is treated as having no distance to cover, which keeps out -
  // 1 from wrapping.
  uint64_t needed = uint64_t(stride) * (out ? out - 1 : 0) +
                    uint64_t(dilation) * (kernel - 1) + 1;
  // Taking the maximum with the input first makes the total 0 when the windows need less than
  // there is. With kernel 1, stride 2, input 6 and output 3 only 5 positions are needed, and a
  // plain unsigned difference would wrap.
  uint64_t total = std::max<uint64_t>(needed, in) - in;
  if (total > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  // An odd total puts its extra position at the trailing side: a total of 1 becomes 0 and 1, a
  // total of 3 becomes 1 and 2. Neither part exceeds the total, so the check above covers both
  // narrowings.
  lead = unsigned(total / 2);
  trail = unsigned(total - lead);
  return true;
}

} // namespace

//===----------------------------------------------------------------------===//
// Elementwise arithmetic
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadBinaryArithmetic(const tflite::Operator *op,
                                              const OperatorInfo &opInfo) {
  // Every operator takes the same path: read both operands, check that they broadcast, widen them
  // if the builder will not, make the node, add the fused activation and record the output. An
  // operator code added to the switch must also be right for the widening step before it.
  NodeValue LHS, RHS;
  ASSIGN_VALUE_OR_RETURN_ERR(LHS, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(RHS, getRequiredInput(op, opInfo, 1));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  const std::string &name = opInfo.name;
  auto code = opInfo.code;
  std::vector<dim_t> common;
  // The order of the two conditions matters, since the common shape is complete only when
  // broadcastShape returns true. The second one is needed because two acceptable shapes can
  // broadcast to one that is too large for a tensor.
  RETURN_ERR_IF_NOT(broadcastShape(LHS.dims(), RHS.dims(), common) &&
                        validShape(LHS.getType()->getElementType(), common),
                    opErrMsg(opInfo, "Operands cannot be broadcast to one "
                                     "shape!"));

  // These four hand their operands to createNodeWithBroadcastOutTy as they are. MAXIMUM and
  // MINIMUM use the same builder but are not listed, so their operands reach it already widened to
  // the common shape.
  bool builderBroadcasts = code == tflite::BuiltinOperator_ADD ||
                           code == tflite::BuiltinOperator_MUL ||
                           code == tflite::BuiltinOperator_SUB ||
                           code == tflite::BuiltinOperator_DIV;
  if (!builderBroadcasts) {
    // Both operands are widened to the common shape: the lower-rank one
    // aligned with the trailing dimensions, and size-1 dimensions of either
    // repeated (LESS of [1, 4] and [3, 1] compares [3, 4] pairs).
    for (NodeValue *operand : {&LHS, &RHS}) {
      if (operand->dims() == llvm::makeArrayRef(common)) {
        continue;
      }
      // The number of leading dimensions that the operand lacks, which is where its own first
      // dimension lands: [4] widened to [3, 4] gets axis 1, and an operand of full rank gets axis
      // 0.
      unsigned axis = unsigned(common.size() - operand->dims().size());
      *operand = F_->createBroadcast(name + ".Broadcast", *operand, common,
                                     axis);
    }
  }

  NodeValue result;
  // Only ADD, MUL, SUB and DIV replace this value from their options. For the other operators it
  // stays NONE, so the common addActivation call after the switch has no activation to apply.
  int8_t activation = tflite::ActivationFunctionType_NONE;
  switch (code) {
  case tflite::BuiltinOperator_ADD:
    result = F_->createNodeWithBroadcastOutTy<AddNode>(name, -1, outTy, LHS,
                                                       RHS);
    activation = fusedActivation(op->builtin_options_as_AddOptions());
    break;
  case tflite::BuiltinOperator_MUL:
    result = F_->createNodeWithBroadcastOutTy<MulNode>(name, -1, outTy, LHS,
                                                       RHS);
    activation = fusedActivation(op->builtin_options_as_MulOptions());
    break;
  case tflite::BuiltinOperator_SUB:
    result = F_->createNodeWithBroadcastOutTy<SubNode>(name, -1, outTy, LHS,
                                                       RHS);
    activation = fusedActivation(op->builtin_options_as_SubOptions());
    break;
  case tflite::BuiltinOperator_DIV:
    result = F_->createNodeWithBroadcastOutTy<DivNode>(name, -1, outTy, LHS,
                                                       RHS);
    activation = fusedActivation(op->builtin_options_as_DivOptions());
    break;
  case tflite::BuiltinOperator_PRELU: {
    // A reshape keeps the number of elements, so it relies on the widening above: a slope of [1,
    // 1, 8] for an input of [1, 16, 16, 8] has by now been repeated to all 2048 elements. The
    // reshape then gives it exactly the dimensions of the declared output.
    NodeValue slope =
        F_->createReshape(name + ".reshape", RHS, outTy->dims(), "*");
    result = F_->createPRELU(name, LHS, slope, outTy);
    break;
  }
  case tflite::BuiltinOperator_MAXIMUM:
    result = F_->createNodeWithBroadcastOutTy<MaxNode>(name, -1, outTy, LHS,
                                                       RHS);
    break;
  case tflite::BuiltinOperator_MINIMUM:
    result = F_->createNodeWithBroadcastOutTy<MinNode>(name, -1, outTy, LHS,
                                                       RHS);
    break;
  // The comparisons and the logical operators are built without the declared output type, so the
  // type of their result comes from the builder. The arithmetic nodes and POW take outTy, which
  // carries the output's quantization parameters.
  case tflite::BuiltinOperator_LESS:
    result = F_->createCmpLT(name, LHS, RHS);
    break;
  case tflite::BuiltinOperator_GREATER:
    result = F_->createCmpGT(name, LHS, RHS);
    break;
  case tflite::BuiltinOperator_GREATER_EQUAL:
    result = F_->createCmpGTE(name, LHS, RHS);
    break;
  case tflite::BuiltinOperator_LESS_EQUAL:
    result = F_->createCmpLTE(name, LHS, RHS);
    break;
  case tflite::BuiltinOperator_EQUAL:
    result = F_->createCmpEQ(name, LHS, RHS);
    break;
  case tflite::BuiltinOperator_NOT_EQUAL:
    result = F_->createCmpNEQ(name, LHS, RHS);
    break;
  case tflite::BuiltinOperator_POW:
    result = F_->createPow(name, outTy, LHS, RHS);
    break;
  case tflite::BuiltinOperator_LOGICAL_OR:
    result = F_->createOr(name, LHS, RHS);
    break;
  case tflite::BuiltinOperator_LOGICAL_AND:
    result = F_->createAnd(name, LHS, RHS);
    break;
  default:
    return MAKE_ERR(opErrMsg(opInfo, "Unsupported binary arithmetic operator!"));
  }
  // The activation is added before the output is recorded, because operators that read this output
  // must see the activated value and not the bare sum or product.
  RETURN_IF_ERR(addActivation(result,
                              tflite::ActivationFunctionType(activation)));
  return setOutputNodeValue(op, result);
}

// Picks one node for each operator code. Most builders get the type declared for the output, so
// that a quantized result carries the model's own scale and offset. These operators have no fused
// activation, so the node goes straight to setOutputNodeValue.
Error TFLiteModelLoader::loadUnaryArithmetic(const tflite::Operator *op,
                                             const OperatorInfo &opInfo) {
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  const std::string &name = opInfo.name;
  NodeValue result;
  switch (opInfo.code) {
  case tflite::BuiltinOperator_DEQUANTIZE:
    // A float16 weight feeding a float network is a conversion, not a
    // dequantization.
    if (input.getType()->getElementType() == ElemKind::Float16Ty) {
      result = F_->createConvertTo(name, input, outTy);
    } else {
      // Past the FLOAT16 case, only a quantized input going to a floating point output is a real
      // dequantization. Both sides are checked here so that a model with other types ends in an
      // error that names the operator, before a node is built from them.
      RETURN_ERR_IF_NOT(isQuantized(input),
                        opErrMsg(opInfo, "Input should be quantized or "
                                         "FLOAT16!"));
      RETURN_ERR_IF_NOT(isFloat(outTy->getElementType()),
                        opErrMsg(opInfo, "Output should be floating point!"));
      result = F_->createDequantize(name, input, outTy);
    }
    break;
  case tflite::BuiltinOperator_FLOOR:
    result = F_->createFloor(name, outTy, input);
    break;
  case tflite::BuiltinOperator_LOGISTIC:
    result = F_->createSigmoid(name, outTy, input);
    break;
  case tflite::BuiltinOperator_RELU:
    result = F_->createRELU(name, input, outTy);
    break;
  case tflite::BuiltinOperator_RELU_N1_TO_1:
    // The bounded activations are expressed as clips with float bounds, while the quantization of
    // the result comes from outTy. An input of 2.5 gives 1 here and 2.5 under RELU6, whose bounds
    // are 0 and 6.
    result = F_->createClip(name, input, outTy, -1.0f, 1.0f);
    break;
  case tflite::BuiltinOperator_RELU6:
    result = F_->createClip(name, input, outTy, 0.0f, 6.0f);
    break;
  case tflite::BuiltinOperator_TANH:
    result = F_->createTanh(name, outTy, input);
    break;
  case tflite::BuiltinOperator_EXP:
    result = F_->createExp(name, outTy, input);
    break;
  case tflite::BuiltinOperator_NEG:
    result = F_->createNeg(name, outTy, input);
    break;
  case tflite::BuiltinOperator_SIN:
    result = F_->createSin(name, outTy, input);
    break;
  case tflite::BuiltinOperator_LOG:
    result = F_->createLog(name, input, outTy);
    break;
  case tflite::BuiltinOperator_SQRT:
    result = F_->createSqrt(name, outTy, input);
    break;
  case tflite::BuiltinOperator_RSQRT:
    result = F_->createRsqrt(name, outTy, input);
    break;
  case tflite::BuiltinOperator_LOGICAL_NOT:
    result = F_->createNot(name, input);
    break;
  case tflite::BuiltinOperator_SQUARE:
    result = F_->createSquare(name, outTy, input);
    break;
  case tflite::BuiltinOperator_LEAKY_RELU: {
    // Without options the slope for negative inputs is 0, which makes the operator behave as a
    // plain RELU.
    float alpha = 0.0f;
    if (auto *opts = op->builtin_options_as_LeakyReluOptions()) {
      alpha = opts->alpha();
    }
    result = F_->createLeakyRELU(name, outTy, input, alpha);
    break;
  }
  case tflite::BuiltinOperator_ABS:
    result = F_->createAbs(name, outTy, input);
    break;
  case tflite::BuiltinOperator_CEIL:
    result = F_->createCeil(name, outTy, input);
    break;
  case tflite::BuiltinOperator_COS:
    result = F_->createCos(name, outTy, input);
    break;
  case tflite::BuiltinOperator_QUANTIZE:
    RETURN_ERR_IF_NOT(outTy->isQuantizedType(),
                      opErrMsg(opInfo, "Output should be quantized!"));
    // QUANTIZE has two meanings, told apart by the input. A float input is quantized for the first
    // time, while a quantized one is moved to new parameters: a stored 10 of scale 0.5 and offset
    // 0 becomes 20 at scale 0.25, both standing for 5.0.
    if (isFloat(input)) {
      result = F_->createQuantize(name, input, outTy);
    } else {
      RETURN_ERR_IF_NOT(isQuantized(input),
                        opErrMsg(opInfo, "Input should be floating point or "
                                         "quantized!"));
      result = F_->createRescaleQuantized(name, input, outTy);
    }
    break;
  case tflite::BuiltinOperator_ROUND:
    result = F_->createRound(name, outTy, input);
    break;
  case tflite::BuiltinOperator_HARD_SWISH:
    result = F_->createHardSwish(name, outTy, input);
    break;
  default:
    return MAKE_ERR(opErrMsg(opInfo, "Unsupported unary arithmetic operator!"));
  }
  return setOutputNodeValue(op, result);
}

//===----------------------------------------------------------------------===//
// Quantization of convolution weights
//===----------------------------------------------------------------------===//

Expected<bool> TFLiteModelLoader::isConv2DPerAxisQuantized(
    const tflite::Operator *op, const OperatorInfo &opInfo,
    size_t expectedDim, Constant *&filterScalesC, Constant *&filterOffsetsC,
    Constant *&biasScalesC, Constant *&biasOffsetsC) {
  // Cleared first so that the caller finds null pointers whenever the answer is false. The four
  // constants are made only on the per-axis path, so the caller must look at the returned flag
  // before it uses them.
  filterScalesC = filterOffsetsC = biasScalesC = biasOffsetsC = nullptr;
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  int32_t filterIdx, biasIdx;
  ASSIGN_VALUE_OR_RETURN_ERR(filterIdx, getOperatorInputTensorIdx(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(biasIdx, getOptionalInputTensorIdx(op, 2));
  const tflite::Tensor *filterT, *biasT = nullptr;
  ASSIGN_VALUE_OR_RETURN_ERR(filterT,
                             getTensorByIndex(size_t(int64_t(filterIdx))));
  // An absent bias is zero, which every channel's scale describes.
  if (biasIdx >= 0) {
    ASSIGN_VALUE_OR_RETURN_ERR(biasT, getTensorByIndex(size_t(biasIdx)));
  }
  const bool perAxisFilter = isTensorPerAxisQuantized(filterT);
  // A missing bias counts as quantized per axis, so that a per-axis filter without a bias passes
  // the first check below. The second check tests for the bias tensor itself, so a per-tensor
  // filter without a bias passes as well.
  const bool perAxisBias = !biasT || isTensorPerAxisQuantized(biasT);
  // The per-tensor path would type the per-axis one with the scale 1.
  RETURN_ERR_IF_NOT(!perAxisFilter || perAxisBias,
                    opErrMsg(opInfo, "A filter quantized per axis needs a "
                                     "bias quantized per axis!"));
  RETURN_ERR_IF_NOT(!biasT || !perAxisBias || perAxisFilter,
                    opErrMsg(opInfo, "A bias quantized per axis needs a "
                                     "filter quantized per axis!"));
  // The caller then takes the per-tensor path, where one scale in the filter's type describes all
  // of its elements.
  if (!perAxisFilter) {
    return false;
  }
  // The per-channel parameters below are indexed by output channel, which is
  // the filter's dimension 0 for CONV_2D and 3 for DEPTHWISE_CONV_2D.
  int32_t filterDim = filterT->quantization()->quantized_dimension();
  RETURN_ERR_IF_NOT(
      filterDim == int32_t(expectedDim),
      opErrMsg(opInfo, strFormat("Filter quantized along dimension %d is not "
                                 "supported! Expected dimension %d.",
                                 filterDim, int(expectedDim))));
  // A missing bias has no quantization record to read. It is given dimension 0, the only one
  // accepted for a bias.
  int32_t biasDim = biasT ? biasT->quantization()->quantized_dimension() : 0;
  RETURN_ERR_IF_NOT(
      biasDim == 0,
      opErrMsg(opInfo, strFormat("Bias quantized along dimension %d is not "
                                 "supported! Expected dimension 0.",
                                 biasDim)));
  RETURN_ERR_IF_NOT(input.getType()->isQuantizedType(),
                    opErrMsg(opInfo, "Input of a per-axis quantized "
                                     "convolution should be quantized!"));

  // The output is laid out as NHWC, so its last dimension is the number of output channels. The
  // four parameter lists below must each have this length, since the loops further down index them
  // all by channel.
  dim_t C = outTy->dims().empty() ? 0 : outTy->dims().back();
  float inputScale = input.getType()->getScale();
  std::vector<float> filterScales, biasScales;
  std::vector<int32_t> filterOffsets, biasOffsets;
  ASSIGN_VALUE_OR_RETURN_ERR(filterScales, getTensorScales(filterT));
  ASSIGN_VALUE_OR_RETURN_ERR(filterOffsets, getTensorOffsets(filterT));
  if (biasT) {
    ASSIGN_VALUE_OR_RETURN_ERR(biasScales, getTensorScales(biasT));
    ASSIGN_VALUE_OR_RETURN_ERR(biasOffsets, getTensorOffsets(biasT));
  } else {
    // Derives for each channel the scale that a stored bias would have had: a filter scale of 0.02
    // with an input scale of 0.5 gives 0.01. The comparison below forms the same product, so a
    // derived scale matches it and causes no warning.
    for (float scale : filterScales) {
      biasScales.push_back(scale * inputScale);
    }
    biasOffsets.assign(filterScales.size(), 0);
  }

  RETURN_ERR_IF_NOT(filterScales.size() == C,
                    opErrMsg(opInfo, "Weights scales length should match the "
                                     "output channels!"));
  RETURN_ERR_IF_NOT(filterOffsets.size() == C,
                    opErrMsg(opInfo, "Weights offsets length should match "
                                     "the output channels!"));
  RETURN_ERR_IF_NOT(biasScales.size() == C,
                    opErrMsg(opInfo, "Bias scales length should match the "
                                     "output channels!"));
  RETURN_ERR_IF_NOT(biasOffsets.size() == C,
                    opErrMsg(opInfo, "Bias offsets length should match the "
                                     "output channels!"));
  // Made once the lengths agree, so that their size comes from the file's
  // parameter lists and not from a declared output shape alone.
  filterScalesC = mod_.createConstant(ElemKind::FloatTy, {C}, "filterScales");
  filterOffsetsC =
      mod_.createConstant(ElemKind::Int32ITy, {C}, "filterOffsets");
  biasScalesC = mod_.createConstant(ElemKind::FloatTy, {C}, "biasScales");
  biasOffsetsC = mod_.createConstant(ElemKind::Int32ITy, {C}, "biasOffsets");

  // The constants are newly made, and each gets a payload of its own before the handles are taken
  // and written through.
  for (Constant *c : {filterScalesC, filterOffsetsC, biasScalesC,
                      biasOffsetsC}) {
    c->ensureIsOwned();
  }
  auto fsH = filterScalesC->getHandle<float>();
  auto foH = filterOffsetsC->getHandle<int32_t>();
  auto bsH = biasScalesC->getHandle<float>();
  auto boH = biasOffsetsC->getHandle<int32_t>();
  // All values are copied before they are checked. The loop below may then overwrite a single bias
  // scale in the constant, while the vectors keep the values that were read from the model.
  for (dim_t i = 0; i < C; ++i) {
    fsH.raw(i) = filterScales[i];
    foH.raw(i) = filterOffsets[i];
    bsH.raw(i) = biasScales[i];
    boH.raw(i) = biasOffsets[i];
  }

  for (dim_t k = 0; k < C; ++k) {
    // Only symmetric parameters are accepted on this path: a single channel with a nonzero filter
    // or bias offset refuses the whole operator.
    RETURN_ERR_IF_NOT(filterOffsets[k] == 0,
                      opErrMsg(opInfo, "Filter offset was expected to be 0!"));
    RETURN_ERR_IF_NOT(biasOffsets[k] == 0,
                      opErrMsg(opInfo, "Bias offset was expected to be 0!"));
    float expected = filterScales[k] * inputScale;
    float found = biasScales[k];
    // The exact match also takes care of a channel whose scales are both 0, which would otherwise
    // divide 0 by 0 below. Such a channel is left as it is here, and checkPerChannelScales gives
    // it usable scales later.
    if (expected == found) {
      continue;
    }
    // Relative to the expected scale: 0.0101 found where 0.01 is expected is an error of about
    // 0.01. With an expected scale of 0 and a positive one found, the result is infinite, which no
    // error limit exceeds, so that channel is never repaired.
    float relErr = std::fabs(expected - found) / expected;
    const char *text = "%s: Per channel BIAS scale value was expected to be "
                       "exactly %E (inputScale * weightsScale) but found %E "
                       "instead! Relative absolute error is %E!\n";
    llvm::errs() << opErrMsg(opInfo, strFormat(text, "WARNING",
                                               double(expected), double(found),
                                               double(relErr)));
    // There are three outcomes after the warning. An error below the limit replaces the bias scale
    // with the expected product; otherwise the load fails if the option asks for it; and if not,
    // the model's own scale is kept and the loop goes on.
    if (tfliteBiasScaleCheckMaxErrorOpt > relErr) {
      bsH.raw(k) = expected;
    } else if (tfliteBiasScaleCheckThrowErrorOpt) {
      return MAKE_ERR(opErrMsg(opInfo, strFormat(text, "ERROR",
                                                 double(expected),
                                                 double(found),
                                                 double(relErr))));
    }
  }
  return true;
}

// Makes sure that each channel has positive scales within range, and rewrites all-zero channels in
// place. It changes the filter, the bias and both scale constants, and reads a depthwise filter in
// TFLite's own layout, so loadConvolution must call it before it relays that filter.
Error TFLiteModelLoader::checkPerChannelScales(
    const OperatorInfo &opInfo, NodeValue input, Constant *filter,
    Constant *bias, Constant *filterScales, Constant *biasScales,
    bool depthwise) {
  RETURN_ERR_IF_NOT(filterScales->getPayload().getRealNumElements() ==
                        biasScales->getPayload().getRealNumElements(),
                    opErrMsg(opInfo, "Number of filter scales must be equal "
                                     "with bias scales."));
  // The element kinds are checked before the typed handles are taken below, which read the
  // payloads as int8_t and int32_t.
  RETURN_ERR_IF_NOT(filter->getOutput().getType()->getElementType() == ElemKind::Int8QTy,
                    opErrMsg(opInfo, "Per-axis quantized filter should be "
                                     "INT8!"));
  RETURN_ERR_IF_NOT(bias->getOutput().getType()->getElementType() == ElemKind::Int32QTy,
                    opErrMsg(opInfo, "Per-axis quantized bias should be "
                                     "INT32!"));
  dim_t n = filterScales->getPayload().getRealNumElements();
  llvm::ArrayRef<dim_t> fdims = filter->getOutput().getType()->dims();
  // The output channels are the last dimension of a depthwise filter and the first of an ordinary
  // one. The caller has already checked that the filter has four dimensions, which these
  // subscripts rely on.
  dim_t channels = depthwise ? fdims[3] : fdims[0];
  RETURN_ERR_IF_NOT(channels == n &&
                        bias->getPayload().getRealNumElements() == n,
                    opErrMsg(opInfo, "Filter and bias should have one "
                                     "channel per scale!"));
  // The loop below writes to all four constants, so each must own its payload before a handle to
  // it is taken.
  filter->ensureIsOwned();
  bias->ensureIsOwned();
  filterScales->ensureIsOwned();
  biasScales->ensureIsOwned();
  auto fH = filter->getHandle<int8_t>();
  auto bH = bias->getHandle<int32_t>();
  auto fsH = filterScales->getHandle<float>();
  auto bsH = biasScales->getHandle<float>();
  size_t filterSize = filter->getPayload().getRealNumElements();
  float inputScale = input.getType()->getScale();
  // The scales read were checked one by one; those derived from them (a
  // repaired bias scale, the scales of an all-zero channel) may have left
  // the range the backends rescale by.
  auto checkDerived = [&](float scale, const char *what, Constant *scales,
                          dim_t channel) -> Error {
    Error err = quantization::checkQuantizationScale(
        scale, strFormat("the %s of output channel %zu (%s)", what,
                         size_t(channel), scales->getName().str().c_str()));
    // The error is unpacked and made anew, so that the message names the operator as well as the
    // channel and the constant.
    if (auto why = takeErrorValue(std::move(err))) {
      return MAKE_ERR(opErrMsg(opInfo, why->getMessage() + "."));
    }
    return Error::success();
  };
  for (dim_t i = 0; i < n; ++i) {
    float fs = fsH.raw(i), bs = bsH.raw(i);
    if (fs == 0.0f && bs == 0.0f) {
      // A channel that the converter found to be all zeros: any positive
      // scales describe it.
      if (depthwise) {
        // The channel is the innermost dimension, so its elements lie n apart: in a [1, 2, 2, 3]
        // filter, channel 1 owns elements 1, 4, 7 and 10.
        for (size_t j = i; j < filterSize; j += n) {
          fH.raw(j) = 0;
        }
      } else {
        // The channel is the outermost dimension, so its elements form one block: a [4, 3, 3, 8]
        // filter has 288 elements in blocks of 72, and channel 2 owns elements 144 to 215.
        size_t block = filterSize / n;
        for (size_t j = 0; j < block; ++j) {
          fH.raw(i * block + j) = 0;
        }
      }
      bH.raw(i) = 0;
      // The two replacements keep the rule that the bias scale is the input scale times the filter
      // scale. Filter and bias were set to zero just before, so the channel's contribution is zero
      // whatever positive scale is chosen.
      fsH.raw(i) = 0.125f;
      bsH.raw(i) = inputScale * 0.125f;
    } else {
      // Reached when at least one scale is not 0, so a channel with just one zero scale is refused
      // here. Because the test is written as greater than 0, it refuses a NaN too.
      RETURN_ERR_IF_NOT(fs > 0.0f, opErrMsg(opInfo, "Scale of the filter "
                                                    "must be greater than "
                                                    "0."));
      RETURN_ERR_IF_NOT(bs > 0.0f, opErrMsg(opInfo, "Scale of the bias must "
                                                    "be greater than 0."));
    }
    // Reads the scales through the handles again instead of using fs and bs, because an all-zero
    // channel has just been given new ones.
    RETURN_IF_ERR(checkDerived(fsH.raw(i), "filter", filterScales, i));
    RETURN_IF_ERR(checkDerived(bsH.raw(i), "bias", biasScales, i));
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Convolutions
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadConv2D(const tflite::Operator *op,
                                    const OperatorInfo &opInfo) {
  return loadConvolution(op, opInfo, /* depthwise */ false);
}

Error TFLiteModelLoader::loadDepthwiseConv2D(const tflite::Operator *op,
                                             const OperatorInfo &opInfo) {
  return loadConvolution(op, opInfo, /* depthwise */ true);
}

// Loads both kinds of convolution. The steps depend on each other: the output shape gives the
// pads, the per-axis answer gives the type of a missing bias, the bias decides whether the filter
// is dequantized, and the per-channel check has to see the filter before its dimensions are
// reordered.
Error TFLiteModelLoader::loadConvolution(const tflite::Operator *op,
                                         const OperatorInfo &opInfo,
                                         bool depthwise) {
  // The two options tables are separate types with the same fields, apart from the depth
  // multiplier. It stays 0 for an ordinary convolution, which passes the check below and is not
  // used otherwise.
  int padding, strideW, strideH, dilationW, dilationH, depthMultiplier = 0;
  int8_t activation;
  if (depthwise) {
    const tflite::DepthwiseConv2DOptions *opts;
    ASSIGN_VALUE_OR_RETURN_ERR(
        opts, getOptions<tflite::DepthwiseConv2DOptions>(op, opInfo));
    padding = opts->padding();
    strideW = opts->stride_w();
    strideH = opts->stride_h();
    dilationW = opts->dilation_w_factor();
    dilationH = opts->dilation_h_factor();
    depthMultiplier = opts->depth_multiplier();
    activation = opts->fused_activation_function();
  } else {
    const tflite::Conv2DOptions *opts;
    ASSIGN_VALUE_OR_RETURN_ERR(opts,
                               getOptions<tflite::Conv2DOptions>(op, opInfo));
    padding = opts->padding();
    strideW = opts->stride_w();
    strideH = opts->stride_h();
    dilationW = opts->dilation_w_factor();
    dilationH = opts->dilation_h_factor();
    activation = opts->fused_activation_function();
  }
  const std::string &name = opInfo.name;
  NodeValue input, filter, bias;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(filter, getRequiredInput(op, opInfo, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(bias, getOptionalInput(op, 2));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  bool undefined;
  ASSIGN_VALUE_OR_RETURN_ERR(undefined, isOutputShapeUndefined(op, 0));

  RETURN_ERR_IF_NOT(input.dims().size() == 4,
                    opErrMsg(opInfo, "Input should be 4D!"));
  RETURN_ERR_IF_NOT(filter.dims().size() == 4,
                    opErrMsg(opInfo, "Filter should be 4D!"));
  // Strides are divisors in the size computations, and strides and dilations are turned into
  // unsigned values below, where a negative one would become huge.
  RETURN_ERR_IF_NOT(strideW > 0 && strideH > 0,
                    opErrMsg(opInfo, "Strides should be positive!"));
  RETURN_ERR_IF_NOT(dilationW > 0 && dilationH > 0,
                    opErrMsg(opInfo, "Dilations should be positive!"));
  RETURN_ERR_IF_NOT(depthMultiplier >= 0,
                    opErrMsg(opInfo, "Depth multiplier should not be "
                                     "negative!"));
  llvm::ArrayRef<dim_t> inDims = input.dims();
  llvm::ArrayRef<dim_t> fDims = filter.dims();
  bool valid = padding == tflite::Padding_VALID;
  // Height and width are dimensions 1 and 2 in both filter layouts, [O, kH, kW, I] and [1, kH, kW,
  // O]. The vectors for strides and dilations keep the same order, height first, so one index i
  // serves them all together with dimension 1 + i of the input.
  std::vector<unsigned> kernels = {fDims[1], fDims[2]};
  std::vector<unsigned> strides = {unsigned(strideH), unsigned(strideW)};
  // Version 1 of the depthwise operator has no dilation.
  bool noDilation = depthwise && opInfo.version <= 1;
  std::vector<unsigned> dilations = {noDilation ? 1u : unsigned(dilationH),
                                     noDilation ? 1u : unsigned(dilationW)};

  // The model leaves the output shape open, so it is worked out from input, filter and options.
  // The result replaces outTy, and the code after this block treats declared and computed shapes
  // alike.
  if (undefined) {
    std::vector<unsigned> validDilations = {unsigned(dilationH),
                                            unsigned(dilationW)};
    dim_t out[2];
    for (unsigned i = 0; i < 2; ++i) {
      uint64_t effective = uint64_t(kernels[i] - 1) * validDilations[i] + 1;
      // Guards the subtraction in outputSize: a kernel of 3 with dilation 2 spans 5 positions and
      // does not fit into an input of 4. SAME padding needs no such check, because its size does
      // not depend on the kernel.
      RETURN_ERR_IF_NOT(!valid || effective <= inDims[1 + i],
                        opErrMsg(opInfo, "Input is smaller than the dilated "
                                         "filter!"));
      out[i] = outputSize(inDims[1 + i], kernels[i], strides[i],
                          validDilations[i], valid);
    }
    // Formed in 64 bits, since input channels times depth multiplier can exceed 32: 8 channels
    // with a multiplier of 2 give 16. The limit is then tested on this wide value, so the narrowed
    // copy in outDims is used only when nothing was cut off.
    uint64_t channels = depthwise ? uint64_t(inDims[3]) * depthMultiplier
                                  : uint64_t(fDims[0]);
    std::vector<dim_t> outDims = {inDims[0], out[0], out[1], dim_t(channels)};
    RETURN_ERR_IF_NOT(channels <= std::numeric_limits<dim_t>::max() &&
                          validShape(outTy->getElementType(), outDims),
                      opErrMsg(opInfo, "Output shape is not a valid shape!"));
    outTy = mod_.uniqueTypeWithNewShape(outTy, outDims);
  }
  RETURN_ERR_IF_NOT(outTy->dims().size() == 4,
                    opErrMsg(opInfo, "Output should be 4D!"));

  // The order is top, left, bottom, right: the leading pad of dimension i goes to entry i and the
  // trailing one to entry 2 + i. VALID padding leaves all four at 0.
  std::vector<unsigned> pads = {0, 0, 0, 0};
  if (!valid) {
    for (unsigned i = 0; i < 2; ++i) {
      // Has to come before samePads, which would make pads to fit whatever output size it is
      // given.
      RETURN_IF_ERR(checkSameSize(opErrMsg(opInfo, ""), 1 + i, inDims[1 + i],
                                  outTy->dims()[1 + i], strides[i]));
      RETURN_ERR_IF_NOT(samePads(inDims[1 + i], outTy->dims()[1 + i],
                                 kernels[i], strides[i], dilations[i],
                                 pads[i], pads[2 + i]),
                        opErrMsg(opInfo, "Padding does not fit 32 bits!"));
    }
  }

  Constant *filterScales, *filterOffsets, *biasScales, *biasOffsets;
  bool perAxis;
  ASSIGN_VALUE_OR_RETURN_ERR(
      perAxis, isConv2DPerAxisQuantized(op, opInfo, depthwise ? 3 : 0,
                                        filterScales, filterOffsets,
                                        biasScales, biasOffsets));
  // This comes after the per-axis question because the answer sets the type of the zero bias:
  // scale 1 with the channel scales held apart, or the product of the two operand scales.
  if (!bias.getNode()) {
    dim_t channels = depthwise ? fDims[3] : fDims[0];
    // The float size serves for both kinds of zero bias, since an Int32QTy element takes 4 bytes
    // as well.
    RETURN_ERR_IF_NOT(constantFits(ElemKind::FloatTy, {channels}),
                      opErrMsg(opInfo, "Filter has too many output "
                                       "channels!"));
    bias = createZeroBias(mod_, name, input, filter, channels, perAxis)
               ->getOutput();
  }
  // Quantized weights in an otherwise floating point network are turned back into floats. The test
  // includes the bias, so it has to follow the creation of a missing one, which is float when the
  // input is. Per-axis filters do not get here, since their input must be quantized.
  if (isFloat(input) && isQuantized(filter) && isFloat(bias) &&
      isFloat(outTy->getElementType())) {
    filter = F_->createDequantize(name + ".Dequantize", filter,
                                  outTy->getElementType());
  }
  unsigned group = 1;
  if (perAxis) {
    // The per-channel check reads and may rewrite the data during loading, which is possible only
    // for constants.
    auto *filterC = llvm::dyn_cast<Constant>(filter.getNode());
    RETURN_ERR_IF_NOT(filterC, opErrMsg(opInfo, "Filter must be constant!"));
    auto *biasC = llvm::dyn_cast_or_null<Constant>(bias.getNode());
    RETURN_ERR_IF_NOT(biasC, opErrMsg(opInfo, "Bias must be constant!"));
    RETURN_IF_ERR(checkPerChannelScales(opInfo, input, filterC, biasC,
                                        filterScales, biasScales, depthwise));
    if (depthwise) {
      // TFLite keeps depthwise filters as [1, kH, kW, O]; the grouped
      // convolution reads [O, kH, kW, 1].
      const unsigned shuffle[] = {3, 1, 2, 0};
      const Type &filterTy = filterC->getPayload().getType();
      Tensor relaid;
      // The new type keeps the filter's element kind and quantization and changes only the shape:
      // [1, 3, 3, 8] becomes [8, 3, 3, 1]. Memory is requested through tryReset so that a failure
      // comes back as an error naming the tensor.
      RETURN_IF_ERR(relaid.tryReset(
          Type::newShape(filterTy, permutedDims(filterTy.dims(), shuffle)),
          "the relaid filter of tensor '" + filterC->getName().str() + "'"));
      // The data is reordered now, not by a node in the graph, so the filter given to the
      // channelwise convolution is again a constant. It is a new one, and the constant that was
      // read keeps its layout.
      genericTranspose(&filterC->getPayload(), &relaid, shuffle);
      filter = mod_.createConstant(filterC->getName().str() + ".Reshape",
                                   std::move(relaid), "NHWC")
                   ->getOutput();
    }
  } else if (depthwise) {
    // The reordered shape is tested before the transpose node is made, so that an unacceptable one
    // ends in an error naming the operator.
    RETURN_ERR_IF_NOT(
        validShape(filter.getType()->getElementType(),
                   permutedDims(filter.dims(), {3, 1, 2, 0})),
        opErrMsg(opInfo, "Filter shape is not a valid shape!"));
    filter = F_->createTranspose(name + ".Transpose", filter, {3, 1, 2, 0},
                                 "NHWC");
  }
  if (depthwise) {
    // After the reordering, dimension 3 holds what was the filter's dimension 0, so this is where
    // a depthwise filter that does not start with 1 is refused.
    RETURN_ERR_IF_NOT(filter.dims()[3] == 1,
                      opErrMsg(opInfo, "Filter should have 1 channel!"));
    // One group for each input channel. With 8 input channels and a [16, 3, 3, 1] filter, every
    // group reads one channel and makes two outputs, which is a depth multiplier of 2.
    group = inDims[3];
  }

  NodeValue result;
  if (perAxis) {
    // Filter and bias are already integers with their own channel parameters, so the builder is
    // told to quantize neither. Each channel's scales and offsets travel in the four constants,
    // not in the operand types.
    result = F_->createChannelwiseQuantizedConv(
        name, input, filter, bias, filterScales->getOutput(),
        filterOffsets->getOutput(), biasScales->getOutput(),
        biasOffsets->getOutput(), outTy, kernels, strides, pads, group,
        dilations, /* quantizeFilter */ false, /* quantizeBias */ false,
        quantization::Schema::Asymmetric, ElemKind::Int8QTy,
        ElemKind::Int32QTy);
  } else {
    // Needed only on this path, where the bias has a single scale in its type. The per-axis path
    // has compared its bias scales channel by channel already.
    RETURN_IF_ERR(checkBiasQuantizationParams(mod_, input, filter, bias));
    result = F_->createConv(name, input, filter, bias, outTy, kernels, strides,
                            pads, group, dilations, ConvolutionLayout::NHWC);
  }
  RETURN_IF_ERR(addActivation(result,
                              tflite::ActivationFunctionType(activation)));
  return setOutputNodeValue(op, result);
}

//===----------------------------------------------------------------------===//
// Pooling and concatenation
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadPool2D(const tflite::Operator *op,
                                    const OperatorInfo &opInfo) {
  // Pads are worked out first, then the output shape that follows from them is tested, and only
  // then is the pool built. The node gets no declared output type, so the shape computed here has
  // to follow the same rule as the builder's own.
  const tflite::Pool2DOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(opts, getOptions<tflite::Pool2DOptions>(op, opInfo));
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  bool undefined;
  ASSIGN_VALUE_OR_RETURN_ERR(undefined, isOutputShapeUndefined(op, 0));
  RETURN_ERR_IF_NOT(input.dims().size() == 4,
                    opErrMsg(opInfo, "Input should be 4D!"));
  RETURN_ERR_IF_NOT(opts->stride_h() > 0 && opts->stride_w() > 0,
                    opErrMsg(opInfo, "Strides should be positive!"));
  RETURN_ERR_IF_NOT(opts->filter_height() > 0 && opts->filter_width() > 0,
                    opErrMsg(opInfo, "Filter sizes should be positive!"));
  // The pool kernels visit every position of a window, padding included: a
  // window of a few thousand squared positions already takes minutes.
  RETURN_ERR_IF_NOT(uint64_t(opts->filter_height()) * opts->filter_width() <=
                        maxPoolWindow,
                    opErrMsg(opInfo, strFormat("Filter of %d x %d is larger "
                                               "than supported (at most %llu "
                                               "elements)!",
                                               opts->filter_height(),
                                               opts->filter_width(),
                                               (unsigned long long)
                                                   maxPoolWindow)));
  // A shape left open is not read below, so its rank does not matter. A declared one is indexed by
  // dimension when the padding is SAME.
  RETURN_ERR_IF_NOT(undefined || outTy->dims().size() == 4,
                    opErrMsg(opInfo, "Output should be 4D!"));
  llvm::ArrayRef<dim_t> inDims = input.dims();
  std::vector<unsigned> kernels = {unsigned(opts->filter_height()),
                                   unsigned(opts->filter_width())};
  std::vector<unsigned> strides = {unsigned(opts->stride_h()),
                                   unsigned(opts->stride_w())};
  std::vector<unsigned> pads = {0, 0, 0, 0};
  if (opts->padding() != tflite::Padding_VALID) {
    for (unsigned i = 0; i < 2; ++i) {
      // A pool has no dilation, so 1 is passed here and to samePads. VALID padding never gets
      // here, and its output size comes from the loop below.
      dim_t out = undefined ? outputSize(inDims[1 + i], kernels[i],
                                         strides[i], 1, /* valid */ false)
                            : outTy->dims()[1 + i];
      RETURN_IF_ERR(checkSameSize(opErrMsg(opInfo, ""), 1 + i, inDims[1 + i],
                                  out, strides[i]));
      RETURN_ERR_IF_NOT(samePads(inDims[1 + i], out, kernels[i], strides[i],
                                 1, pads[i], pads[2 + i]),
                        opErrMsg(opInfo, "Padding does not fit 32 bits!"));
    }
  }
  std::vector<dim_t> pooledDims = {inDims[0], 0, 0, inDims[3]};
  for (unsigned i = 0; i < 2; ++i) {
    uint64_t padded = uint64_t(inDims[1 + i]) + pads[i] + pads[2 + i];
    // Keeps the unsigned subtraction below from wrapping. An input of 7 without pads, with kernel
    // 3 and stride 2, passes and gives (7 - 3) / 2 + 1 = 3.
    RETURN_ERR_IF_NOT(padded >= kernels[i],
                      opErrMsg(opInfo, "Filter is larger than the padded "
                                       "input!"));
    pooledDims[1 + i] = dim_t((padded - kernels[i]) / strides[i] + 1);
  }
  // The pool builders infer this shape; padding that a declared output asks
  // for can make it too large for a tensor.
  RETURN_ERR_IF_NOT(validShape(input.getType()->getElementType(), pooledDims),
                    opErrMsg(opInfo, "Output shape is not a valid shape!"));
  NodeValue result;
  if (opInfo.code == tflite::BuiltinOperator_MAX_POOL_2D) {
    // The max pool node has two results, the pooled values and the positions they came from, whose
    // element kind is the Int64ITy given here. Only the first, the values, is the operator's
    // output.
    result = F_->createMaxPool(opInfo.name, input, kernels, strides, pads,
                               ElemKind::Int64ITy, ConvolutionLayout::NHWC)
                 ->getNthResult(0);
  } else if (opInfo.code == tflite::BuiltinOperator_AVERAGE_POOL_2D) {
    // Leaving the pads out of the count makes a window at the border divide by its real elements
    // only: a 2 x 2 window with two padded positions divides by 2. The flag must stay false here,
    // since loadReduce sets it to mark a pool that stands for a mean.
    result = F_->createAvgPool(opInfo.name, input, kernels, strides, pads,
                               ConvolutionLayout::NHWC,
                               /* countIncludePads */ false);
  } else {
    return MAKE_ERR(opErrMsg(opInfo, "Unsupported Pool2D operator!"));
  }
  RETURN_IF_ERR(addActivation(
      result,
      tflite::ActivationFunctionType(opts->fused_activation_function())));
  return setOutputNodeValue(op, result);
}

// Reads every input before any node is made, brings quantized inputs to the output's parameters,
// and then joins them along one axis. That axis is worked out from the output's rank, which is why
// each input must have the same rank.
Error TFLiteModelLoader::loadConcat(const tflite::Operator *op,
                                    const OperatorInfo &opInfo) {
  const tflite::ConcatenationOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(
      opts, getOptions<tflite::ConcatenationOptions>(op, opInfo));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  size_t numInputs = op->inputs() ? op->inputs()->size() : 0;
  RETURN_ERR_IF_NOT(numInputs > 0,
                    opErrMsg(opInfo, "Operator should have inputs!"));
  std::vector<NodeValue> inputs;
  for (size_t i = 0; i < numInputs; ++i) {
    NodeValue input;
    ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, i));
    RETURN_ERR_IF_NOT(input.dims().size() == outTy->dims().size(),
                      opErrMsg(opInfo, "Inputs should have the rank of the "
                                       "output!"));
    inputs.push_back(input);
  }
  if (outTy->isQuantizedType()) {
    for (size_t j = 0; j < inputs.size(); ++j) {
      TypeRef inTy = inputs[j].getType();
      RETURN_ERR_IF_NOT(inTy->isQuantizedType(),
                        opErrMsg(opInfo, "Mixed precision for input/output "
                                         "not supported!"));
      // Joining copies stored integers without looking at their scales. At offset 0, a stored 4 of
      // scale 0.5 and a stored 8 of scale 0.25 both mean 2.0, so inputs with other parameters are
      // rescaled first and those that match are left alone.
      if (!(inTy->getScale() == outTy->getScale()) ||
          inTy->getOffset() != outTy->getOffset()) {
        TypeRef rescaledTy;
        // The rescaled type takes its kind, scale and offset from the output but the shape from
        // this input, since the inputs may differ along the joined axis.
        ASSIGN_VALUE_OR_RETURN_ERR(rescaledTy,
                                   withShape(opInfo, outTy, inputs[j].dims()));
        inputs[j] = F_->createRescaleQuantized(opInfo.name + ".Rescale" +
                                                   std::to_string(j),
                                               inputs[j], rescaledTy);
      }
    }
  }
  unsigned dim;
  ASSIGN_VALUE_OR_RETURN_ERR(dim,
                             normalizedAxis(opts->axis(), outTy->dims().size()));
  NodeValue result = F_->createConcat(opInfo.name, inputs, dim, outTy);
  RETURN_IF_ERR(addActivation(
      result,
      tflite::ActivationFunctionType(opts->fused_activation_function())));
  return setOutputNodeValue(op, result);
}

//===----------------------------------------------------------------------===//
// Fully connected
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadFullyConnected(const tflite::Operator *op,
                                            const OperatorInfo &opInfo) {
  const tflite::FullyConnectedOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(
      opts, getOptions<tflite::FullyConnectedOptions>(op, opInfo));
  const std::string &name = opInfo.name;
  NodeValue input, weights, bias;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getRequiredInput(op, opInfo, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(bias, getOptionalInput(op, 2));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  RETURN_ERR_IF_NOT(weights.dims().size() == 2,
                    opErrMsg(opInfo, "Weights should be 2D!"));
  // TFLite keeps the weights as [outputs, inputs]. They are reordered just before the node is
  // built, so both sizes are taken here, from the original layout.
  dim_t outChannels = weights.dims()[0];
  dim_t inChannels = weights.dims()[1];

  if (!bias.getNode()) {
    RETURN_ERR_IF_NOT(constantFits(ElemKind::FloatTy, {outChannels}),
                      opErrMsg(opInfo, "Weights have too many output "
                                       "channels!"));
    bias = createZeroBias(mod_, name, input, weights, outChannels,
                          /* perAxis */ false)
               ->getOutput();
  }
  // Runs before the weights may be dequantized below, so it sees them with the type and scale they
  // have in the model.
  RETURN_IF_ERR(checkBiasQuantizationParams(mod_, input, weights, bias));

  if (isFloat(input) && isFloat(bias) && isFloat(outTy->getElementType()) &&
      isQuantized(weights)) {
    weights = F_->createDequantize(name + ".Dequantize", weights,
                                   outTy->getElementType());
  }
  bool keepNumDims = false;
  // Each field is read only from the operator version that this loader accepts it for: the weights
  // format from 2 on, and keep_num_dims from 5 on. For older versions the result stays
  // two-dimensional.
  if (opInfo.version >= 2) {
    RETURN_ERR_IF_NOT(opts->weights_format() ==
                          tflite::FullyConnectedOptionsWeightsFormat_DEFAULT,
                      opErrMsg(opInfo, "Only default weights format is "
                                       "supported!"));
  }
  if (opInfo.version >= 5) {
    keepNumDims = opts->keep_num_dims();
  }

  // TFLite reads the input as rows of the weights' input size, whatever its
  // shape: [2, 3, 4] with weights [5, 4] gives six rows.
  dim_t total;
  // The three conditions run in order: the element count must be computable, and inChannels must
  // be positive before it is used as a divisor.
  RETURN_ERR_IF_NOT(elementCount(input.dims(), total) && inChannels > 0 &&
                        total % inChannels == 0,
                    opErrMsg(opInfo, "Input size should be a multiple of the "
                                     "weights' input size!"));
  // When the rank is kept, only the last dimension may be replaced. An input of [2, 8] with an
  // input size of 4 has a suitable total, but its rows would not match its own leading dimensions.
  RETURN_ERR_IF_NOT(!keepNumDims || input.dims().back() == inChannels,
                    opErrMsg(opInfo, "Input's last dimension should be the "
                                     "weights' input size!"));
  dim_t rows = total / inChannels;
  NodeValue input2D = input;
  // An input that already has the right two dimensions is used as it is. One of [2, 8] with an
  // input size of 4 is two-dimensional too but still has to become [4, 4].
  if (input.dims().size() != 2 || input.dims()[1] != inChannels) {
    input2D = F_->createReshape(name + ".reshape2D", input, {rows, inChannels},
                                "*");
  }
  bool undefined;
  ASSIGN_VALUE_OR_RETURN_ERR(undefined, isOutputShapeUndefined(op, 0));
  TypeRef fcTy = outTy;
  RETURN_ERR_IF_NOT(validShape(outTy->getElementType(), {rows, outChannels}),
                    opErrMsg(opInfo, "Output shape is not a valid shape!"));
  // The node itself makes [rows, outChannels]. The declared type cannot serve when its shape is
  // open, or when it may have more dimensions that the reshape at the end restores. The
  // quantization parameters are kept in both cases.
  if (undefined || keepNumDims) {
    fcTy = mod_.uniqueTypeWithNewShape(outTy, {rows, outChannels});
  }
  // The node reads its weights as [inputs, outputs], so [5, 4] becomes [4, 5] here.
  weights = F_->createTranspose(name + ".Transpose", weights, {1, 0}, "*");
  NodeValue result =
      F_->createFullyConnected(name, input2D, weights, bias, fcTy, 1);
  RETURN_IF_ERR(addActivation(
      result,
      tflite::ActivationFunctionType(opts->fused_activation_function())));
  // Puts the input's leading dimensions back: an input of [2, 3, 4] with weights [5, 4] gave [6,
  // 5], which becomes [2, 3, 5]. It follows the activation, which works on single elements and
  // does not depend on the shape.
  if (keepNumDims) {
    std::vector<dim_t> dims(input.dims().begin(), input.dims().end());
    dims.back() = result.dims().back();
    RETURN_ERR_IF_NOT(validShape(result.getType()->getElementType(), dims),
                      opErrMsg(opInfo, "Output shape is not a valid shape!"));
    result = F_->createReshape(name + ".Reshape", result, dims, "*");
  }
  return setOutputNodeValue(op, result);
}

//===----------------------------------------------------------------------===//
// Softmax, log-softmax, mean and arg-max
//===----------------------------------------------------------------------===//

namespace {

/// The "selected" operand of the softmax nodes, filled with zeros.
Constant *createSelected(Module &mod, NodeValue input) {
  // A shape without dimensions counts as one row. The loaders check the size with constantFits
  // before they call this, because the row count comes from a shape and not from data in the
  // model.
  dim_t rows = input.dims().empty() ? 1 : input.dims()[0];
  Constant *selected =
      mod.createConstant(ElemKind::Int64ITy, {rows, 1}, "selected", "*");
  selected->ensureIsOwned();
  selected->getPayloadMutable().zero();
  return selected;
}

} // namespace

// Flattens the input to rows, applies the softmax along the last dimension and restores the shape.
// The option tfliteFloatSoftmaxOpt chooses between a node that works in the model's own types and
// one that works in floating point, with conversions around it.
Error TFLiteModelLoader::loadSoftmax(const tflite::Operator *op,
                                     const OperatorInfo &opInfo) {
  const tflite::SoftmaxOptions *opts;
  ASSIGN_VALUE_OR_RETURN_ERR(opts,
                             getOptions<tflite::SoftmaxOptions>(op, opInfo));
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  bool undefined;
  ASSIGN_VALUE_OR_RETURN_ERR(undefined, isOutputShapeUndefined(op, 0));
  if (undefined) {
    ASSIGN_VALUE_OR_RETURN_ERR(outTy, withShape(opInfo, outTy, input.dims()));
  }
  RETURN_ERR_IF_NOT(input.dims().size() >= 2,
                    opErrMsg(opInfo, "Input rank must be >= 2!"));
  dim_t count;
  // At 8 bytes for each row, 33,554,432 rows reach the limit and still pass. The element count is
  // tested as well, since flattening multiplies the leading dimensions together.
  RETURN_ERR_IF_NOT(constantFits(ElemKind::Int64ITy, {input.dims()[0], 1}) &&
                        elementCount(input.dims(), count),
                    opErrMsg(opInfo, "Input has too many rows!"));
  float beta = opts->beta();
  Constant *selected = createSelected(mod_, input);
  const std::string &name = opInfo.name;

  if (!tfliteFloatSoftmaxOpt) {
    // All dimensions but the last become rows: [2, 3, 4] is flattened to [6, 4], so each row is
    // normalized by itself.
    NodeValue flat =
        F_->createFlattenV1("reshapeInput", input, input.dims().size() - 1);
    TypeRef flatTy;
    // The node needs the flattened shape with the output's quantization. The declared shape comes
    // back with the reshape that follows.
    ASSIGN_VALUE_OR_RETURN_ERR(flatTy, withShape(opInfo, outTy, flat.dims()));
    NodeValue softmax = F_->createSoftMax(name, flat, selected, flatTy, beta);
    NodeValue result =
        F_->createReshape("reshapeOutput", softmax, outTy->dims(), "*");
    return setOutputNodeValue(op, result);
  }

  NodeValue value = input;
  // On the floating point path a quantized input is converted first. The softmax is then built
  // without a declared type, since that one may be quantized.
  if (isQuantized(value)) {
    value = F_->createDequantize(name + ".Dequantize", value,
                                 ElemKind::FloatTy);
  }
  NodeValue flat =
      F_->createFlattenV1("reshapeInput", value, value.dims().size() - 1);
  NodeValue softmax = F_->createSoftMax(name, flat, selected, nullptr, beta);
  NodeValue result =
      F_->createReshape("reshapeOutput", softmax, outTy->dims(), "*");
  bool isFinal;
  ASSIGN_VALUE_OR_RETURN_ERR(isFinal, isOperatorOutputFinalTensor(op, 0));
  // An output that is also a final tensor of the model is left in floating point even if the model
  // declares it quantized. One that feeds other operators is quantized again, because they expect
  // the declared type.
  if (outTy->isQuantizedType() && !isFinal) {
    result = F_->createQuantize(name + ".Quantize", result, outTy);
  }
  return setOutputNodeValue(op, result);
}

// Follows the typed path of SOFTMAX and has no floating point variant. There is no lower limit on
// the rank, so the places that look at the first or last dimension handle a shape without
// dimensions themselves. The operator has no beta, and 1.0f leaves the input unscaled.
Error TFLiteModelLoader::loadLogSoftmax(const tflite::Operator *op,
                                        const OperatorInfo &opInfo) {
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  bool undefined;
  ASSIGN_VALUE_OR_RETURN_ERR(undefined, isOutputShapeUndefined(op, 0));
  if (undefined) {
    ASSIGN_VALUE_OR_RETURN_ERR(outTy, withShape(opInfo, outTy, input.dims()));
  }
  dim_t count;
  RETURN_ERR_IF_NOT(
      constantFits(ElemKind::Int64ITy,
                   {input.dims().empty() ? 1 : input.dims()[0], 1}) &&
          elementCount(input.dims(), count),
      opErrMsg(opInfo, "Input has too many rows!"));
  Constant *selected = createSelected(mod_, input);
  // The node works on rows, as SOFTMAX does: along the last dimension.
  NodeValue flat = F_->createFlattenV1(
      "reshapeInput", input, input.dims().empty() ? 0 : input.dims().size() - 1);
  TypeRef flatTy;
  ASSIGN_VALUE_OR_RETURN_ERR(flatTy, withShape(opInfo, outTy, flat.dims()));
  NodeValue logSoftmax =
      F_->createLogSoftMax(opInfo.name, flat, selected, flatTy, 1.0f);
  NodeValue result =
      F_->createReshape("reshapeOutput", logSoftmax, outTy->dims(), "*");
  return setOutputNodeValue(op, result);
}

// Builds a mean in one of three ways: an average pool over height and width for a 4D input, an
// average pool over rearranged data for other quantized inputs, and a reduce-mean node for the
// rest. Other reduce operators end in an error.
Error TFLiteModelLoader::loadReduce(const tflite::Operator *op,
                                    const OperatorInfo &opInfo) {
  NodeValue data, axesOperand;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(
      axesOperand,
      getAxesOperand(op, opInfo, 1, "Axis should have at least 1 element!"));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  std::vector<unsigned> axes;
  ASSIGN_VALUE_OR_RETURN_ERR(axes,
                             loadAxes<unsigned>(opInfo, axesOperand, data));
  bool keep = false;
  if (auto *opts = op->builtin_options_as_ReducerOptions()) {
    keep = opts->keep_dims();
  }
  // A repeated axis is reduced once.
  std::sort(axes.begin(), axes.end());
  // Only neighbouring duplicates are removed, so this depends on the sort before it: {2, 1, 2}
  // becomes {1, 2}. The comparison with {1, 2} and the binary search below need the sorted order
  // too.
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  const std::string &name = opInfo.name;

  llvm::ArrayRef<dim_t> dims = data.dims();
  if (opInfo.code == tflite::BuiltinOperator_MEAN && dims.size() == 4 &&
      axes == std::vector<unsigned>{1, 2}) {
    // The result type carries the output's quantization: a quantized mean
    // may rescale. Its pool counts its pads, of which it has none: that
    // marks it as a mean, which rounds its ties by the mean's rule, where
    // the model's own average pools never count them.
    TypeRef poolTy;
    // One window covers the whole image, so the result has height and width 1: [1, 7, 7, 64] gives
    // [1, 1, 1, 64]. The squeeze below drops those two dimensions unless the model keeps them.
    ASSIGN_VALUE_OR_RETURN_ERR(
        poolTy, withShape(opInfo, outTy, {dims[0], 1, 1, dims[3]}));
    NodeValue result = F_->createAvgPool(
        name, data, poolTy, {dims[1], dims[2]}, {1, 1}, {0, 0, 0, 0},
        ConvolutionLayout::NHWC, /* countIncludePads */ true);
    if (!keep) {
      result = F_->createSqueeze(name + ".Squeeze", result, {1, 2});
    }
    return setOutputNodeValue(op, result);
  }

  RETURN_ERR_IF_NOT(opInfo.code == tflite::BuiltinOperator_MEAN,
                    opErrMsg(opInfo, "Unsupported Reduce operator!"));
  // One mean over every axis, so that a quantized mean is rounded once, to
  // the output's parameters, and no partial mean is clipped to their range.
  std::vector<unsigned> order(axes.begin(), axes.end());
  std::vector<dim_t> keptDims, outDims;
  uint64_t reduced = 1;
  // Sorts the dimensions into reduced and kept ones. For [2, 3, 4] with axis 1, order becomes {1,
  // 0, 2}, reduced is 3 and the kept dimensions are [2, 4]. The output is [2, 4] as well, or [2,
  // 1, 4] when reduced dimensions are kept.
  for (unsigned i = 0; i < dims.size(); ++i) {
    if (std::binary_search(axes.begin(), axes.end(), i)) {
      reduced *= dims[i];
      if (keep) {
        outDims.push_back(1);
      }
    } else {
      order.push_back(i);
      keptDims.push_back(dims[i]);
      outDims.push_back(dims[i]);
    }
  }
  // The importer holds a scalar as [1].
  if (outDims.empty()) {
    outDims.push_back(1);
  }
  // A quantized mean is the average pool of the reduced elements, as rows
  // of one column: [1, reduced, 1, kept], the reduced axes moved first.
  dim_t kept = 1;
  for (dim_t d : keptDims) {
    kept *= d;
  }
  const ElemKind kind = data.getType()->getElementType();
  // The window limit is tested before reduced is narrowed to dim_t in the last condition, so the
  // narrowing loses nothing. If any condition fails, the mean falls back to the reduce-mean node.
  const bool pooled =
      isQuantized(data) && reduced <= maxPoolWindow &&
      validShape(kind, permutedDims(dims, order)) &&
      validShape(kind, {1, dim_t(reduced), 1, kept});
  NodeValue result;
  if (pooled) {
    result = data;
    // When the reduced axes already come first, the order is ascending and the data can be
    // reshaped without moving it, as with axis 0 of [2, 3, 4].
    if (!std::is_sorted(order.begin(), order.end())) {
      result = F_->createTranspose(name + ".Transpose", result, order);
    }
    // With the example [2, 3, 4] and axis 1, the transposed [3, 2, 4] becomes [1, 3, 1, 8]. Each
    // of the 8 channels is then one kept position, and the 3 x 1 window averages its reduced
    // elements.
    result = F_->createReshape(name + ".Reshape", result,
                               {1, dim_t(reduced), 1, kept}, "*");
    TypeRef poolTy;
    ASSIGN_VALUE_OR_RETURN_ERR(poolTy,
                               withShape(opInfo, outTy, {1, 1, 1, kept}));
    // Counting its (absent) pads marks the pool as a mean, as above.
    result = F_->createAvgPool(name, result, poolTy, {unsigned(reduced), 1},
                               {1, 1}, {0, 0, 0, 0}, ConvolutionLayout::NHWC,
                               /* countIncludePads */ true);
    result = F_->createReshape(name + ".Reshape", result, outDims, "*");
  } else {
    // The reduce-mean node makes a shape without the reduced dimensions, so its type is built from
    // the kept ones only. The reshape adds the dimensions of size 1 back, or turns a mean over
    // every axis from a scalar into [1].
    TypeRef meanTy;
    ASSIGN_VALUE_OR_RETURN_ERR(meanTy, withShape(opInfo, outTy, keptDims));
    result = F_->createBatchedReduceMean(name, meanTy, data, axes);
    if (keep || keptDims.empty()) {
      result = F_->createReshape(name + ".Reshape", result, outDims, "*");
    }
  }
  return setOutputNodeValue(op, result);
}

Error TFLiteModelLoader::loadArg(const tflite::Operator *op,
                                 const OperatorInfo &opInfo) {
  NodeValue data, axisOperand;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(
      axisOperand, getAxesOperand(op, opInfo, 1, "Axis should have 1 element!"));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  unsigned axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis,
                             loadAxis<unsigned>(opInfo, axisOperand, data));
  ElemKind indexKind = outTy->getElementType();
  // The element kind of the output tensor decides the kind of the indices. It is checked before it
  // reaches the builder, which gets only this kind and not the whole output type.
  RETURN_ERR_IF_NOT(indexKind == ElemKind::Int32ITy ||
                        indexKind == ElemKind::Int64ITy,
                    opErrMsg(opInfo, "Output should be INT32 or INT64!"));
  NodeValue result;
  if (opInfo.code == tflite::BuiltinOperator_ARG_MAX) {
    // The false asks the builder to drop the searched dimension instead of keeping it with size 1.
    result = F_->createArgMax(opInfo.name, data, axis, false, indexKind);
  } else if (opInfo.code == tflite::BuiltinOperator_ARG_MIN) {
    result = F_->createArgMin(opInfo.name, data, axis, false, indexKind);
  } else {
    return MAKE_ERR(opErrMsg(opInfo, "Unsupported Arg operator!"));
  }
  return setOutputNodeValue(op, result);
}

//===----------------------------------------------------------------------===//
// Pad, cast and select
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadPad(const tflite::Operator *op,
                                 const OperatorInfo &opInfo) {
  NodeValue input, paddings;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(paddings, getRequiredInput(op, opInfo, 1));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  size_t rank = input.dims().size();
  // The three shape checks have to hold before the table is read: it needs one row for each input
  // dimension and two columns, the padding before and the padding after.
  RETURN_ERR_IF_NOT(paddings.dims().size() == 2,
                    opErrMsg(opInfo, "Paddings should be 2D!"));
  RETURN_ERR_IF_NOT(paddings.dims()[0] == rank,
                    opErrMsg(opInfo, "Paddings 1st dimension should match the "
                                     "input rank!"));
  RETURN_ERR_IF_NOT(paddings.dims()[1] == 2,
                    opErrMsg(opInfo, "Paddings 2nd dimensions should be 2!"));
  // The amounts become part of the pad node itself, so they must be known while loading and cannot
  // be computed by another node.
  auto *C = llvm::dyn_cast<Constant>(paddings.getNode());
  RETURN_ERR_IF_NOT(C, opErrMsg(opInfo, "Non constant 'paddings' not "
                                        "supported!"));
  RETURN_ERR_IF_NOT(C->getOutput().getType()->getElementType() == ElemKind::Int32ITy,
                    opErrMsg(opInfo, "Paddings should have INT32 type!"));
  auto H = C->getHandle<int32_t>();
  // The table has one row for each dimension, but the node takes all leading amounts first and
  // then all trailing ones: [[1, 2], [3, 4]] becomes {1, 3, 2, 4}.
  std::vector<int> pads(2 * rank);
  for (size_t i = 0; i < rank; ++i) {
    int32_t before = H.at({dim_t(i), 0});
    int32_t after = H.at({dim_t(i), 1});
    RETURN_ERR_IF_NOT(before >= 0 && after >= 0,
                      opErrMsg(opInfo, "Invalid negative padding value!"));
    pads[i] = before;
    pads[rank + i] = after;
  }
  NodeValue result = F_->createPad(opInfo.name, input, outTy, 0, pads, 0.0f);
  return setOutputNodeValue(op, result);
}

Error TFLiteModelLoader::loadCast(const tflite::Operator *op,
                                  const OperatorInfo &opInfo) {
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getRequiredInput(op, opInfo, 0));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  // The kind to convert to comes from the output tensor's type; the operator's options are not
  // read.
  NodeValue result = F_->createConvertTo(opInfo.name, input, outTy);
  return setOutputNodeValue(op, result);
}

Error TFLiteModelLoader::loadSelect(const tflite::Operator *op,
                                    const OperatorInfo &opInfo) {
  NodeValue cond, lhs, rhs;
  ASSIGN_VALUE_OR_RETURN_ERR(cond, getRequiredInput(op, opInfo, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(lhs, getRequiredInput(op, opInfo, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(rhs, getRequiredInput(op, opInfo, 2));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, 0));
  // The condition picks from lhs where it is true and from rhs where it is false, so the operand
  // order matters. The three values are passed on with the shapes they have, since this loader
  // does no broadcasting.
  NodeValue result = F_->createSelect(opInfo.name, outTy, cond, lhs, rhs);
  return setOutputNodeValue(op, result);
}

// The verification rules of matrix products, fully-connected layers and Gemm,
// batched arithmetic, normalizations, softmax, losses, training updates and the
// LSTM unit.
//
// Each rule reports every failed check through the helpers of
// VerifierHelper.h and answers their conjunction. A rule's own checks pass
// the node as its own class, so that a report begins with the node's whole
// description; checks through the helpers, and checks a rule marks as short,
// pass a plain Node and begin with its name. Rules never read a dimension or
// a list entry that does not exist, and sizes derived from dimensions are
// computed in 64 bits so that a wrapped product cannot let a shape pass.

#include "VerifyRulesSupport.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

using namespace rules;

namespace {

// Stops at the first failed check. The node behind dest is the one named in reports; when a
// gradient rule calls this, that is the node behind the output's gradient, not the gradient node
// itself.
bool verifySoftMax(NodeValue src, NodeValue dest) {
  const Node *parent = dest.getNode();
  // Rows of an [N, C] tensor, each normalised on its own: no kernel reads
  // another rank.
  if (!expectCompareTrue("Input must be a 2D tensor", rankOf(src), uint64_t(2),
                         parent)) {
    return false;
  }
  // A quantized softmax compares the element kind and the shape separately, so scale and offset
  // play no part and input and output may be quantized differently. Other kinds have no such
  // parameters, so the whole types are compared.
  if (src.getType()->isQuantizedType()) {
    if (!checkType(src, dest.getElementType(), parent)) {
      return false;
    }
    return checkSameShape(src, dest, parent);
  }
  return checkSameType(src, dest, parent);
}

// P and CE must share an element kind, and P must have one row for each entry in the first
// dimension of the labels: P of 32 x 10 goes with labels whose dimension 0 is 32. The kind of the
// labels is not examined, and the batch check still runs when the kind check fails.
bool verifyCrossEntropyLoss(NodeValue P, NodeValue CE, NodeValue labels) {
  const Node *parent = CE.getNode();
  bool valid = checkType(P, CE.getElementType(), parent);
  valid &= expectCompareTrue("Mismatching shape", dimOf(P, 0),
                             dimOf(labels, 0), parent);
  return valid;
}

/// The channel count of \p src at \p channel, when that is a dimension.
bool checkChannelIdx(const Node *parent, NodeValue src, unsigned channel) {
  // Only the index is tested here; nothing is read from the shape. The comparison is strict: for a
  // rank 4 input index 3 passes and index 4 fails. Callers that go on to index dims() with the
  // channel must return first when this answers false.
  return expectCompareTrue("Channel index must be a dimension of the input",
                           uint64_t(channel), rankOf(src), parent,
                           CompareOperatorLess<uint64_t>());
}

// Both BatchNormalizationNode and its gradient node come here, the latter with gradients in place
// of the values. Bias, scale, mean and var must each be a vector with one entry per channel.
bool verifyBatchNormalization(NodeValue src, NodeValue dest, NodeValue bias,
                              NodeValue scale, NodeValue mean, NodeValue var,
                              unsigned channel) {
  const Node *parent = dest.getNode();
  // The order of this chain matters: || stops at the first failure, and the channel check comes
  // last so that reaching the code below proves that dims()[channel] exists. The rank comparison
  // is strict, so a rank of 1 is refused and a rank of 2 is accepted.
  if (!checkSameShape(dest, src, parent) ||
      !checkType(dest, src.getElementType(), parent) ||
      !expectCompareTrue("Require at least two input dims i.e., batch and "
                         "channel dimensions",
                         rankOf(src), uint64_t(1), parent,
                         CompareOperatorGreaterThan<uint64_t>()) ||
      !checkChannelIdx(parent, src, channel)) {
    return false;
  }
  const unsigned channelCount = src.dims()[channel];
  // This is a one-element shape holding the channel count, not a list of that length. For an 8 x
  // 28 x 28 x 16 input with channel 3 it is {16}. ArrayRef refers to channelCount without copying
  // it, so channelCount has to stay a named local that outlives the comparisons.
  llvm::ArrayRef<unsigned> channels(channelCount);
  return expectCompareTrue("Invalid bias dimension", bias.dims(), channels,
                           parent) &&
         expectCompareTrue("Invalid scale dimension", scale.dims(), channels,
                           parent) &&
         expectCompareTrue("Invalid mean dimension", mean.dims(), channels,
                           parent) &&
         expectCompareTrue("Invalid var dimension", var.dims(), channels,
                           parent);
}

// Weights are laid out here as (input size, output size). An input of 32 x 784 with weights of 784
// x 10 needs a bias of 10 and a dest of 32 x 10. The &= form evaluates each check even after one
// has failed, so a single run reports all the mismatches.
bool verifyFullyConnected(NodeValue src, NodeValue weights, NodeValue bias,
                          NodeValue dest) {
  const Node *parent = dest.getNode();
  bool valid = expectCompareTrue("FC input must be 2D", uint64_t(2),
                                 rankOf(src), parent);
  valid &= expectCompareTrue("FC weights must be 2D", uint64_t(2),
                             rankOf(weights), parent);
  valid &= expectCompareTrue("FC bias must be 1D", uint64_t(1), rankOf(bias),
                             parent);
  // The size checks run even when a rank check above has failed, so sizes are read through dimOf
  // instead of by indexing dims() directly.
  valid &= expectCompareTrue("Mismatch between source and dest dimensions",
                             dimOf(src, 0), dimOf(dest, 0), parent);
  valid &= expectCompareTrue("Mismatch between source and weight dimensions",
                             dimOf(src, 1), dimOf(weights, 0), parent);
  // The bias is compared with the second dimension of the weights, and the next check ties that
  // dimension to dest. Together they make the bias length equal to the output size, so both are
  // needed.
  valid &= expectCompareTrue("Inconsistent bias/dest sizes", dimOf(bias, 0),
                             dimOf(weights, 1), parent);
  valid &= expectCompareTrue("Inconsistent weights/dest sizes",
                             dimOf(weights, 1), dimOf(dest, 1), parent);
  // The bias kind is restricted only for an Int8QTy input. Such a layer may take its bias as Int8,
  // as Int32 or as plain float.
  if (src.getElementType() == ElemKind::Int8QTy) {
    bool ok = isKindOneOf(bias.getElementType(),
                          {ElemKind::Int8QTy, ElemKind::Int32QTy,
                           ElemKind::FloatTy});
    valid &= expectCompareTrue("Bias type should be Int8, Int32 or FP32 for FC",
                               ok, true, parent);
  }
  return valid;
}

/// The checks the two dynamically quantized fully-connected kinds share
/// before their own.
template <typename NodeTy> bool verifyDynamicFCShapes(const NodeTy *node) {
  bool valid = expectCompareTrue("Inputs should be 2D tensor",
                                 rankOf(node->getInput()), uint64_t(2), node);
  // These two flags are requirements, not shape checks: a node with either one unset fails
  // verification even if its dimensions agree.
  valid &= expectCompareTrue(
      "Only per batch quantized input DynQuantizedFC is supported now",
      node->getIsPerBatchElement(), true, node);
  valid &= expectCompareTrue(
      "Only symmetric quantized DynQuantizedFC is supported now",
      node->getIsSymmetric(), true, node);
  valid &= expectCompareTrue("Weights should be 2D tensor",
                             rankOf(node->getWeights()), uint64_t(2), node);
  valid &= expectCompareTrue("Result should be 2D tensor",
                             rankOf(node->getResult()), uint64_t(2), node);
  valid &= expectCompareTrue("Bias should be 1D tensor",
                             rankOf(node->getBias()), uint64_t(1), node);
  return valid;
}

// The size checks of the same two kinds, kept apart from the rank checks so that the row-wise kind
// can place the rank checks of its scales and offsets in between. Weights are (input size, output
// size): input 32 x 784, weights 784 x 10, bias 10 and result 32 x 10 pass.
template <typename NodeTy> bool verifyDynamicFCSizes(const NodeTy *node) {
  NodeValue input = node->getInput();
  NodeValue weights = node->getWeights();
  NodeValue bias = node->getBias();
  NodeValue result = node->getResult();
  bool valid = expectCompareTrue("Mismatch on expected source dimension 0",
                                 dimOf(input, 0), dimOf(result, 0), node);
  valid &= expectCompareTrue("Mismatch on expected source dimension 1",
                             dimOf(input, 1), dimOf(weights, 0), node);
  valid &= expectCompareTrue("Inconsistent bias/weights sizes",
                             dimOf(bias, 0), dimOf(weights, 1), node);
  valid &= expectCompareTrue("Inconsistent bias/dest sizes", dimOf(bias, 0),
                             dimOf(result, 1), node);
  return valid;
}

// The slice is applied to each entry of the batch's first dimension, so its shape must be the
// batch shape without that dimension: a batch of 8 x 3 x 4 takes a slice of 3 x 4. The result has
// the shape of the batch.
template <typename NodeTy> bool verifyBatchedArithmetic(const NodeTy *node) {
  const Node *self = node;
  NodeValue batch = node->getBatch();
  NodeValue slice = node->getSlice();
  bool valid = expectCompareTrue("Invalid shape", dimsAfterFirst(batch),
                                 slice.dims(), node);
  valid &= checkSameShape(batch, node->getResult(), self);
  // With a quantized batch the slice only has to be quantized too, and its kind may differ from
  // the batch's, for example Int32QTy beside Int8QTy. Otherwise both kinds must be equal.
  if (batch.getType()->isQuantizedType()) {
    valid &= expectCompareTrue("Mismatched slice element types",
                               slice.getType()->isQuantizedType(), true, node);
  } else {
    valid &= checkType(batch, slice.getElementType(), self);
  }
  return valid;
}

} // namespace

// Checks result = A * B + C, where A and B may each be transposed and C may be absent. A's element
// kind is the reference that B and the result must match.
bool GemmNode::verify() const {
  const Node *self = this;
  NodeValue A = getA();
  NodeValue B = getB();
  NodeValue C = getC();
  NodeValue result = getResult();
  // C is optional, and a null node means it was not given. Each later use of C's type, rank or
  // sizes stays behind this flag, since an absent C has no type to read.
  const bool hasC = C.getNode() != nullptr;
  const ElemKind kindA = A.getElementType();
  bool valid = checkType(B, kindA, self);
  if (hasC) {
    // A float C must have exactly A's kind, whereas an Int8 product may also take a wider Int32
    // bias. For other kinds of A this rule places no demand on the kind of C.
    if (kindA == ElemKind::FloatTy || kindA == ElemKind::Float16Ty) {
      valid &= checkType(C, kindA, self);
    } else if (kindA == ElemKind::Int8QTy) {
      bool ok = isKindOneOf(C.getElementType(),
                            {ElemKind::Int8QTy, ElemKind::Int32QTy});
      valid &= expectCompareTrue("Bias type should be Int8 or Int32 for Gemm",
                                 ok, true, self);
    }
  }
  valid &= checkType(result, kindA, self);
  valid &= expectCompareTrue("Input A must be 2D", rankOf(A), uint64_t(2),
                             this);
  valid &= expectCompareTrue("Input B must be 2D", rankOf(B), uint64_t(2),
                             this);
  if (hasC) {
    valid &= expectCompareTrue("Input C must be 1D or 2D", rankOf(C),
                               uint64_t(2), this,
                               CompareOperatorLessEqual<uint64_t>());
  }
  valid &= expectCompareTrue("Output must be 2D", rankOf(result), uint64_t(2),
                             this);
  // These are local copies, so swapping them leaves the operands as they are. From here on a0 x a1
  // and b0 x b1 are the shapes after transposition. With A of 3 x 5 transposed and B of 3 x 7 they
  // become 5 x 3 and 3 x 7, the inner 3s match, and the result must be 5 x 7.
  dim_t a0 = dimOf(A, 0), a1 = dimOf(A, 1);
  dim_t b0 = dimOf(B, 0), b1 = dimOf(B, 1);
  if (getTransposeA()) {
    std::swap(a0, a1);
  }
  if (getTransposeB()) {
    std::swap(b0, b1);
  }
  valid &= expectCompareTrue("Input A (transposed) dimension 0 size invalid",
                             a0, dimOf(result, 0), this);
  valid &= expectCompareTrue("Input A (transposed) dimension 1 size invalid",
                             a1, b0, this);
  valid &= expectCompareTrue("Input B (transposed) dimension 1 size invalid",
                             b1, dimOf(result, 1), this);
  if (hasC) {
    // A one-dimensional C stands for one row that is added to each row of the result, so its
    // length is compared with the column count. A two-dimensional C must match the result in both
    // dimensions: for a 5 x 7 result a C of 7 passes, but a C of 1 x 7 does not.
    if (rankOf(C) == 1) {
      valid &= expectCompareTrue("Input C size invalid", dimOf(C, 0),
                                 dimOf(result, 1), this);
    } else {
      valid &= expectCompareTrue("Input C dimension 0 size invalid",
                                 dimOf(C, 0), dimOf(result, 0), this);
      valid &= expectCompareTrue("Input C dimension 1 size invalid",
                                 dimOf(C, 1), dimOf(result, 1), this);
    }
  }
  return valid;
}

bool FullyConnectedNode::verify() const {
  return verifyFullyConnected(getInput(), getWeights(), getBias(),
                              getResult());
}

// First ties each gradient to the type of the value it belongs to, stopping at the first mismatch,
// and then checks the gradients against one another.
bool FullyConnectedGradNode::verify() const {
  const Node *self = this;
  if (!checkSameType(getBias(), getGradOfInputNamedBias(), self) ||
      !checkSameType(getInput(), getGradOfInputNamedInput(), self) ||
      !checkSameType(getWeights(), getGradOfInputNamedWeights(), self) ||
      !checkSameType(getOriginalOutputForResult(),
                     getGradOfOriginalOutputNamedResult(), self)) {
    return false;
  }
  // Each gradient has its value's type by now, so running the forward rule on the gradients
  // settles the shapes of the original operands as well.
  return verifyFullyConnected(
      getGradOfInputNamedInput(), getGradOfInputNamedWeights(),
      getGradOfInputNamedBias(), getGradOfOriginalOutputNamedResult());
}

// The weights are transposed compared with verifyFullyConnected, which is why that helper cannot
// be reused here. An input of 32 x 784 takes weights of 10 x 784, a bias of 10 and a result of 32
// x 10.
bool RowwiseQuantizedFullyConnectedNode::verify() const {
  NodeValue input = getInput();
  NodeValue weights = getWeights();
  NodeValue scales = getScales();
  NodeValue offsets = getOffsets();
  NodeValue bias = getBias();
  NodeValue result = getResult();
  // Weights is laid out as (output size, input size).
  bool valid = expectCompareTrue("Inputs should be 2D tensor", rankOf(input),
                                 uint64_t(2), this);
  valid &= expectCompareTrue("Weights should be 2D tensor", rankOf(weights),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Result should be 2D tensor", rankOf(result),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Offsets should be 1D tensor", rankOf(offsets),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Scales should be 1D tensor", rankOf(scales),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Bias should be 1D tensor", rankOf(bias),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Mismatch on expected source dimension 0",
                             dimOf(input, 0), dimOf(result, 0), this);
  valid &= expectCompareTrue("Mismatch on expected source dimension 1",
                             dimOf(input, 1), dimOf(weights, 1), this);
  valid &= expectCompareTrue("Inconsistent bias/dest sizes", dimOf(bias, 0),
                             dimOf(weights, 0), this);
  valid &= expectCompareTrue("Inconsistent weights/dest sizes",
                             dimOf(weights, 0), dimOf(result, 1), this);
  // Each row of the weights has its own scale and offset, and a row belongs to one output. Scales
  // are matched with offsets here and with the rows next, so all three counts agree: 10 rows need
  // 10 scales and 10 offsets.
  valid &= expectCompareTrue("Inconsistent scales/offsets sizes",
                             dimOf(scales, 0), dimOf(offsets, 0), this);
  valid &= expectCompareTrue("Inconsistent scales/weights sizes",
                             dimOf(scales, 0), dimOf(weights, 0), this);
  return valid;
}

bool DynamicQuantizedFullyConnectedNode::verify() const {
  bool valid = verifyDynamicFCShapes(this);
  valid &= verifyDynamicFCSizes(this);
  return valid;
}

// Adds the per-output scales and offsets to the checks shared with
// DynamicQuantizedFullyConnectedNode.
bool DynamicRowwiseQuantizedFullyConnectedNode::verify() const {
  NodeValue scales = getScales();
  NodeValue offsets = getOffsets();
  bool valid = verifyDynamicFCShapes(this);
  valid &= expectCompareTrue("Offsets should be 1D tensor", rankOf(offsets),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Scales should be 1D tensor", rankOf(scales),
                             uint64_t(1), this);
  valid &= verifyDynamicFCSizes(this);
  valid &= expectCompareTrue("Inconsistent scales/offsets sizes",
                             dimOf(scales, 0), dimOf(offsets, 0), this);
  // The weights are (input size, output size) here, so the scales are counted against dimension 1.
  // RowwiseQuantizedFullyConnectedNode uses dimension 0 because its layout is the other way round;
  // in both cases the count equals the output size.
  valid &= expectCompareTrue("Inconsistent scales/weights sizes",
                             dimOf(scales, 0), dimOf(getWeights(), 1), this);
  return valid;
}

bool BatchNormalizationNode::verify() const {
  return verifyBatchNormalization(getInput(), getResult(), getBias(),
                                  getScale(), getMean(), getVar(),
                                  getChannelIdx());
}

// Unlike FullyConnectedGradNode, this rule carries on after a type mismatch. That can't lead to a
// bad read, because verifyBatchNormalization makes its own rank and channel checks on the
// gradients before it indexes their dimensions.
bool BatchNormalizationGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getBias(), getGradOfInputNamedBias(), self);
  valid &= checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getMean(), getGradOfInputNamedMean(), self);
  valid &= checkSameType(getScale(), getGradOfInputNamedScale(), self);
  valid &= checkSameType(getVar(), getGradOfInputNamedVar(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  valid &= verifyBatchNormalization(
      getGradOfInputNamedInput(), getGradOfOriginalOutputNamedResult(),
      getGradOfInputNamedBias(), getGradOfInputNamedScale(),
      getGradOfInputNamedMean(), getGradOfInputNamedVar(), getChannelIdx());
  return valid;
}

// Like batch normalization, but without mean and var operands: only bias and scale are matched
// with the channel count.
bool InstanceNormalizationNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid;
  // As in verifySoftMax, a quantized input and result may differ in scale and offset, so kind and
  // shape are compared instead of the whole type.
  if (input.getType()->isQuantizedType()) {
    valid = checkType(input, result.getElementType(), self);
    valid &= checkSameShape(input, result, self);
  } else {
    valid = checkSameType(input, result, self);
  }
  valid &= expectCompareTrue("Require at least two input dims i.e., batch and "
                             "channel dimensions",
                             rankOf(input), uint64_t(1), self,
                             CompareOperatorGreaterThan<uint64_t>());
  // The other checks only gather their outcome in valid, but this one has to return. The next line
  // indexes dims() with the channel, which would read past the end of the shape if the index were
  // not below the rank.
  if (!checkChannelIdx(self, input, getChannelIdx())) {
    return false;
  }
  const unsigned channelCount = input.dims()[getChannelIdx()];
  // As in verifyBatchNormalization, a one-entry shape that points at channelCount: 16 channels
  // demand a bias and a scale of shape {16}.
  llvm::ArrayRef<unsigned> channels(channelCount);
  valid &= expectCompareTrue("Invalid bias dimension", getBias().dims(),
                             channels, self);
  valid &= expectCompareTrue("Invalid scale dimension", getScale().dims(),
                             channels, self);
  return valid;
}

// The mean has to be FloatTy, and var must have the same type as the mean, so the kind check
// reaches both. A mean of the wrong kind ends the rule before var is compared.
bool MeanVarNormalizationNode::verify() const {
  const Node *self = this;
  if (!checkType(getMean(), ElemKind::FloatTy, self)) {
    return false;
  }
  return checkSameType(getMean(), getVar(), self);
}

bool LocalResponseNormalizationNode::verify() const {
  return checkSameType(getInput(), getResult(), this);
}

// The three comparisons form a chain: input with its gradient, output with its gradient, then the
// two gradients with each other. Together they force all four values to one type. The last one is
// reported against the node behind the output's gradient.
bool LocalResponseNormalizationGradNode::verify() const {
  const Node *self = this;
  NodeValue grad = getGradOfOriginalOutputNamedResult();
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getOriginalOutputForResult(), grad, self);
  valid &= checkSameType(getGradOfInputNamedInput(), grad, grad.getNode());
  return valid;
}

// Scale and bias cover the trailing dimensions of the input, and at least one leading dimension
// must be left over, since the rank comparison is strict. Kinds and shapes are compared apart from
// each other, so quantized values may differ in scale and offset.
bool LayerNormalizationNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue scale = getScale();
  bool valid = checkType(input, getResult().getElementType(), self);
  valid &= checkType(getBias(), scale.getElementType(), self);
  valid &= checkSameShape(input, getResult(), self);
  valid &= checkSameShape(scale, getBias(), self);
  valid &= expectCompareTrue("Expected input to have more dims than scale",
                             rankOf(input), rankOf(scale), this,
                             CompareOperatorGreaterThan<uint64_t>());
  llvm::ArrayRef<dim_t> inDims = input.dims();
  llvm::ArrayRef<dim_t> scaleDims = scale.dims();
  // The rank check above doesn't return, so scale may still have more dimensions than the input.
  // Taking the smaller rank keeps both subtractions in the loop from wrapping below zero.
  size_t common = std::min(inDims.size(), scaleDims.size());
  // Walks backwards from the last dimension, with j counting from the end. For an input of 2 x 5 x
  // 16 and a scale of 5 x 16, j = 1 compares 16 with 16 and j = 2 compares 5 with 5; the leading 2
  // is never looked at. With a scale of rank 0 the loop does not run.
  for (size_t j = 1; j <= common; ++j) {
    valid &= expectCompareTrue(
        "Expected scale dims to match the end of src dims",
        scaleDims[scaleDims.size() - j], inDims[inDims.size() - j], this);
  }
  return valid;
}

/// The gradient of a softmax: each gradient has the type of the value it
/// belongs to.
template <typename GradTy> bool verifySoftMaxGrad(const GradTy *node) {
  const Node *self = node;
  bool valid = checkSameType(node->getInput(), node->getGradOfInputNamedInput(),
                             self);
  valid &= checkSameType(node->getSelected(),
                         node->getGradOfInputNamedSelected(), self);
  valid &= checkSameType(node->getOriginalOutputForResult(),
                         node->getGradOfOriginalOutputNamedResult(), self);
  // The forward rule is applied to the gradients, which brings in its demand for a 2D tensor. It
  // runs even if a comparison above has failed.
  valid &= verifySoftMax(node->getGradOfInputNamedInput(),
                         node->getGradOfOriginalOutputNamedResult());
  return valid;
}

bool SoftMaxNode::verify() const {
  return verifySoftMax(getInput(), getResult());
}

bool SoftMaxGradNode::verify() const { return verifySoftMaxGrad(this); }

// The logarithm changes values but not shapes or kinds, so the softmax rule holds as it is.
bool LogSoftMaxNode::verify() const {
  return verifySoftMax(getInput(), getResult());
}

bool LogSoftMaxGradNode::verify() const { return verifySoftMaxGrad(this); }

bool CrossEntropyLossNode::verify() const {
  return verifyCrossEntropyLoss(getP(), getCE(), getLabels());
}

bool CrossEntropyLossGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getLabels(), getGradOfInputNamedLabels(), self);
  valid &= checkSameType(getP(), getGradOfInputNamedP(), self);
  valid &= checkSameType(getOriginalOutputForCE(),
                         getGradOfOriginalOutputNamedCE(), self);
  // The gradients go through the forward rule in the roles of P, CE and labels. Since their types
  // were compared with the originals above, a batch size that differs between P and labels shows
  // up here too.
  valid &= verifyCrossEntropyLoss(getGradOfInputNamedP(),
                                  getGradOfOriginalOutputNamedCE(),
                                  getGradOfInputNamedLabels());
  return valid;
}

// Input, result and expected must share one type. The result serves as the link, so input and
// expected need no comparison of their own.
bool RegressionNode::verify() const {
  const Node *self = this;
  if (!checkSameType(getInput(), getResult(), self)) {
    return false;
  }
  return checkSameType(getResult(), getExpected(), self);
}

bool RegressionGradNode::verify() const {
  const Node *self = this;
  NodeValue grad = getGradOfOriginalOutputNamedResult();
  // Each comparison adds a link until input, expected, output and their three gradients all have
  // one type. The && stops at the first broken link, so at most one mismatch is reported per run.
  return checkSameType(getExpected(), getGradOfInputNamedExpected(), self) &&
         checkSameType(getInput(), getGradOfInputNamedInput(), self) &&
         checkSameType(getOriginalOutputForResult(), grad, self) &&
         checkSameType(getGradOfInputNamedInput(), grad, grad.getNode()) &&
         checkSameType(grad, getGradOfInputNamedExpected(), grad.getNode());
}

bool SigmoidCrossEntropyWithLogitsNode::verify() const {
  const Node *self = this;
  // The result is compared with the logits by element kind, while the targets must match the
  // logits in their whole type.
  bool valid = checkType(getResult(), getLogits().getElementType(), self);
  valid &= checkSameType(getLogits(), getTargets(), self);
  return valid;
}

bool BatchedAddNode::verify() const { return verifyBatchedArithmetic(this); }

bool BatchedMulNode::verify() const { return verifyBatchedArithmetic(this); }

// An m x k matrix times a k x n matrix gives m x n: 2 x 3 times 3 x 4 must produce 2 x 4. Operands
// and result share an element kind, but quantized ones may have different scales and offsets.
bool MatMulNode::verify() const {
  const Node *self = this;
  NodeValue lhs = getLHS();
  NodeValue rhs = getRHS();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("LHS input must be 2 dimensional.",
                                 rankOf(lhs), uint64_t(2), this);
  valid &= expectCompareTrue("RHS input must be 2 dimensional.", rankOf(rhs),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Invalid MatMul dimensions", rankOf(result),
                             uint64_t(2), this);
  valid &= checkType(lhs, result.getElementType(), self);
  valid &= checkType(rhs, result.getElementType(), self);
  valid &= expectCompareTrue("Invalid row dimensions", dimOf(lhs, 0),
                             dimOf(result, 0), this);
  valid &= expectCompareTrue("Invalid column dimensions", dimOf(rhs, 1),
                             dimOf(result, 1), this);
  // The kernel walks the columns of LHS and the rows of RHS together.
  valid &= expectCompareTrue("Invalid inner dimensions", dimOf(lhs, 1),
                             dimOf(rhs, 0), this);
  return valid;
}

// Applies the matrix product rule to each entry of a batch. LHS of 8 x 2 x 3 and RHS of 8 x 3 x 4
// give a result of 8 x 2 x 4; the batch size must be equal in all three, with no broadcasting from
// 1.
bool BatchMatMulNode::verify() const {
  const Node *self = this;
  NodeValue lhs = getLHS();
  NodeValue rhs = getRHS();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("LHS input must be 3 dimensional.",
                                 rankOf(lhs), uint64_t(3), this);
  valid &= expectCompareTrue("RHS input must be 3 dimensional.", rankOf(rhs),
                             uint64_t(3), this);
  valid &= expectCompareTrue("Result must be 3 dimensional.", rankOf(result),
                             uint64_t(3), this);
  valid &= expectCompareTrue("LHS and RHS inputs must have same batch size.",
                             dimOf(lhs, 0), dimOf(rhs, 0), this);
  valid &= expectCompareTrue("Result must have same batch size as inputs.",
                             dimOf(lhs, 0), dimOf(result, 0), this);
  valid &= expectCompareTrue("Inputs have invalid dimensions.", dimOf(rhs, 1),
                             dimOf(lhs, 2), this);
  // The whole expected shape is built and compared in one step. The braced list is a temporary
  // that ArrayRef only points to, so it must be used within this same expression; keeping the
  // ArrayRef in a variable would leave it dangling.
  valid &= expectCompareTrue(
      "Result has invalid dimensions given inputs.", result.dims(),
      llvm::ArrayRef<unsigned>({dimOf(lhs, 0), dimOf(lhs, 1), dimOf(rhs, 2)}),
      this);
  valid &= checkType(lhs, result.getElementType(), self);
  valid &= checkType(rhs, result.getElementType(), self);
  return valid;
}

// The weight is the reference for both comparisons, so gradient, old weight and updated weight end
// up with one type.
bool SGDNode::verify() const {
  bool valid = checkSameType(getGradient(), getWeight(), this);
  valid &= checkSameType(getUpdatedWeight(), getWeight(), this);
  return valid;
}

bool LSTMUnitNode::verify() const {
  NodeValue input = getInput();
  NodeValue c = getC();
  bool valid =
      expectCompareTrue("Input must be 2D", rankOf(input), uint64_t(2), this);
  valid &= expectCompareTrue("Cell State must be 2D", rankOf(c), uint64_t(2),
                             this);
  // The input holds four values for each cell, side by side in one row: a C of 2 x 128 needs an
  // input of 2 x 512. The cast must come before the multiplication, because in 32 bits a C width
  // of 1073741824 times 4 would wrap to 0 and match an input of width 0.
  valid &= expectCompareTrue("Input dims[1] must be 4 * C dims[1]",
                             uint64_t(dimOf(input, 1)),
                             4 * uint64_t(dimOf(c, 1)), this);
  valid &= expectCompareTrue(
      "Input dims[0] must be must be the same to C dims[0]", dimOf(input, 0),
      dimOf(c, 0), this);
  return valid;
}

} // namespace tarq

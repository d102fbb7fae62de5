// The verification rules of elementwise arithmetic, logic, comparison and unary
// math, activations, selection, reductions, arg and top-k, cumulative sums and
// feature transforms.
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

/// Binary arithmetic: shapes as the result's, and the element kind too.
bool verifyArithmetic(const Node *parent, NodeValue lhs, NodeValue rhs,
                      NodeValue res) {
  // The result is compared first, and a mismatch ends the rule with that one report. Once lhs has
  // the shape of the result and rhs that of lhs, all three agree; there is no broadcasting, so {2,
  // 3} with {1, 3} is refused.
  if (!checkSameShape(res, lhs, parent)) {
    return false;
  }
  bool valid = checkSameShape(lhs, rhs, parent);
  // Element kinds alone are passed here, so these two checks do not compare the scales and offsets
  // of quantized operands.
  valid &= checkType(lhs, res.getElementType(), parent);
  valid &= checkType(rhs, res.getElementType(), parent);
  return valid;
}

// A gradient node is checked in two passes. First each gradient must have the type of the value it
// belongs to; then the gradients must satisfy the arithmetic rule among themselves, with the
// output's gradient in the place of the result.
bool verifyArithmeticGrad(const Node *parent, NodeValue lhs, NodeValue rhs,
                          NodeValue original, NodeValue grad,
                          NodeValue gradLHS, NodeValue gradRHS) {
  bool valid = checkSameType(lhs, gradLHS, parent);
  valid &= checkSameType(rhs, gradRHS, parent);
  valid &= checkSameType(original, grad, parent);
  // The second pass reports against the node that produces the output's gradient, not against the
  // gradient node under verification.
  const Node *gradParent = grad.getNode();
  if (!checkSameShape(grad, gradLHS, gradParent)) {
    return false;
  }
  valid &= checkSameShape(gradLHS, gradRHS, gradParent);
  valid &= checkType(gradLHS, grad.getElementType(), gradParent);
  valid &= checkType(gradRHS, grad.getElementType(), gradParent);
  return valid;
}

// Both operands are compared with the result, which makes all three shapes equal. The kind is
// fixed as Bool on all sides, unlike the bitwise rule, which accepts whatever type the three
// share.
bool verifyLogical(const Node *parent, NodeValue lhs, NodeValue rhs,
                   NodeValue res) {
  bool valid = checkSameShape(lhs, res, parent);
  valid &= checkSameShape(rhs, res, parent);
  valid &= checkType(lhs, ElemKind::BoolTy, parent);
  valid &= checkType(rhs, ElemKind::BoolTy, parent);
  valid &= checkType(res, ElemKind::BoolTy, parent);
  return valid;
}

bool verifyBitwise(const Node *parent, NodeValue lhs, NodeValue rhs,
                   NodeValue res) {
  bool valid = checkSameShape(lhs, res, parent);
  valid &= checkSameShape(rhs, res, parent);
  // Whole types are compared here, not just element kinds, so this is stricter than the arithmetic
  // rule.
  valid &= checkSameType(lhs, res, parent);
  valid &= checkSameType(rhs, res, parent);
  return valid;
}

// Input and result share shape and element kind. Full types are not compared, which leaves a
// quantized result free to have its own scale and offset.
bool verifyUnaryMath(const Node *parent, NodeValue input, NodeValue res) {
  bool valid = checkSameShape(input, res, parent);
  valid &= checkType(input, res.getElementType(), parent);
  return valid;
}

// The operands must agree with each other in shape and kind, but the result takes only their
// shape: comparing two float tensors of {2, 3} gives a Bool tensor of {2, 3}.
bool verifyComparison(const Node *parent, NodeValue lhs, NodeValue rhs,
                      NodeValue res) {
  bool valid = checkSameShape(lhs, rhs, parent);
  valid &= checkSameShape(res, lhs, parent);
  valid &= checkType(lhs, rhs.getElementType(), parent);
  valid &= checkType(res, ElemKind::BoolTy, parent);
  return valid;
}

/// A reduction of the listed axes of Batch (one for the kinds with a single
/// Axis): the result drops those dimensions, or keeps them as 1, and has
/// every other dimension of Batch.
template <typename NodeTy>
bool verifyReduction(const NodeTy *node, llvm::ArrayRef<unsigned> axes) {
  const Node *self = node;
  NodeValue batch = node->getBatch();
  NodeValue result = node->getResult();
  bool valid = checkType(result, batch.getElementType(), self);
  valid &= expectCompareTrue("Invalid shape", rankOf(batch), uint64_t(0),
                             node, CompareOperatorGreaterThan<uint64_t>());
  // An empty axis list leaves nothing to reduce, so the rule stops here. The checks on each axis
  // stop as well, because reduceDims below must receive valid, distinct axes.
  if (!expectCompareTrue("Reductions need an axis", uint64_t(axes.size()),
                         uint64_t(0), node,
                         CompareOperatorGreaterThan<uint64_t>())) {
    return false;
  }
  // One bit is kept for each axis already met. For axes {1, 1} the first pass sets bit 1 and the
  // second finds it set and refuses the node. The range check comes before the shift, so an axis
  // outside Batch is not used as a shift count.
  uint64_t seen = 0;
  for (unsigned axis : axes) {
    if (!expectCompareTrue("Axis must be a dimension of Batch",
                           uint64_t(axis), rankOf(batch), node,
                           CompareOperatorLess<uint64_t>())) {
      return false;
    }
    if (!expectCompareTrue("Axes must not repeat",
                           bool(seen & (uint64_t(1) << axis)), false, node)) {
      return false;
    }
    seen |= uint64_t(1) << axis;
  }
  // Whether dimensions are kept is inferred from the result's rank, since no attribute is
  // consulted. Reducing axis 1 of {2, 3, 4} accepts {2, 4}, of rank 2, and {2, 1, 4}, of rank 3;
  // for any other rank the expected shape is the one with the axes dropped.
  bool keepDims = rankOf(result) == rankOf(batch);
  ShapeVector expected = reduceDims(batch.dims(), axes, keepDims);
  valid &= expectCompareTrue("Invalid output dims", result.dims(),
                             llvm::ArrayRef<unsigned>(expected), node);
  return valid;
}

/// ArgMax and ArgMin.
template <typename NodeTy> bool verifyArg(const NodeTy *node) {
  const Node *self = node;
  NodeValue input = node->getInput();
  NodeValue result = node->getResult();
  bool valid = checkType(result, kIndexKinds, self);
  // The axis has to be within the rank before reduceDims sees it, so a failure here returns at
  // once.
  if (!expectCompareTrue("Axis must be a dimension of Input",
                         uint64_t(node->getAxis()), rankOf(input), node,
                         CompareOperatorLess<uint64_t>())) {
    return false;
  }
  // Unlike the reductions, the node itself says whether the axis is kept. Axis 1 of {2, 5, 7}
  // gives {2, 1, 7} when it is kept and {2, 7} when it is not.
  ShapeVector expected =
      reduceDims(input.dims(), {node->getAxis()}, node->getKeepDims());
  valid &= expectCompareTrue("Invalid output dims", result.dims(),
                             llvm::ArrayRef<unsigned>(expected), node);
  return valid;
}

// Either both sides are quantized or neither is. A quantized pair must share kind and shape but
// may differ in scale and offset; otherwise the two types must match entirely. Reports name the
// node of dest.
bool verifyActivation(NodeValue src, NodeValue dest) {
  const Node *P = dest.getNode();
  bool valid = checkSameIsQuantized(src.getType(), dest.getType(), P);
  if (isQuantized(src)) {
    valid &= checkType(src, dest.getElementType(), P);
    valid &= checkSameShape(src, dest, P);
  } else {
    valid &= checkSameType(src, dest, P);
  }
  return valid;
}

// The arguments run result first, the reverse of verifyActivation; both are NodeValues, so the
// compiler does not notice a swapped call. The quantized branch is also looser, as it does not
// compare element kinds.
bool verifyRelu(NodeValue result, NodeValue input) {
  const Node *P = result.getNode();
  if (isQuantized(input)) {
    if (!checkSameIsQuantized(input.getType(), result.getType(), P)) {
      return false;
    }
    return checkSameShape(result, input, P);
  }
  return checkSameType(result, input, P);
}

} // namespace

bool ArgMaxNode::verify() const { return verifyArg(this); }

bool ArgMinNode::verify() const { return verifyArg(this); }

// Input is {N, D}, with one entry of each lambda per column. Lambda2 needs no check of its own
// beyond the first, which gives it the type of Lambda1.
bool BatchBoxCoxNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue lambda1 = getLambda1();
  bool valid = checkSameType(lambda1, getLambda2(), self);
  valid &= checkSameType(input, getResult(), self);
  valid &= checkType(input, lambda1.getElementType(), self);
  valid &= checkType(input,
                     {ElemKind::FloatTy, ElemKind::Float16Ty,
                      ElemKind::BFloat16Ty},
                     self);
  valid &= expectCompareTrue("Input must be a 2D tensor", rankOf(input),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Lambda1 must be a 1D vector", rankOf(lambda1),
                             uint64_t(1), this);
  // The last check indexes dimension 1 of Input and dimension 0 of Lambda1, which exist only if
  // the rank checks passed.
  if (!valid) {
    return false;
  }
  return expectCompareTrue("Data dim 1 must equal lambda dim",
                           input.dims()[1], lambda1.dims()[0], this);
}

bool VectorNormNode::verify() const {
  NodeValue input = getInput();
  bool valid = expectCompareTrue("Only support Frobenius, p should be 2",
                                 getP(), 2u, this);
  // Reducing an axis the input does not have would read past its end.
  if (!expectCompareTrue("Axis must be a dimension of Input",
                         uint64_t(getAxis()), rankOf(input), this,
                         CompareOperatorLess<uint64_t>())) {
    return false;
  }
  // The reduced axis is dropped, not kept as 1: the norm over axis 1 of {4, 8} has shape {4}.
  ShapeVector expected = reduceDims(input.dims(), {getAxis()}, false);
  valid &= expectCompareTrue("Invalid output dims", getResult().dims(),
                             llvm::ArrayRef<unsigned>(expected), this);
  return valid;
}

bool BucketizeNode::verify() const {
  bool valid = checkSameShape(getInput(), getResult(), this);
  llvm::ArrayRef<float> boundaries = getBoundaries();
  // At least one boundary is required, and the list must not descend. {1, 2, 2, 5} passes since
  // equal neighbours are allowed; {1, 3, 2} fails at its last pair. A single boundary passes
  // without entering the loop.
  valid &= !boundaries.empty();
  for (size_t i = 1; i < boundaries.size(); ++i) {
    // A NaN neighbour counts as in order.
    valid &= !(boundaries[i - 1] > boundaries[i]);
  }
  return valid;
}

// The macros define a whole verify method for nodes whose rule is one shared routine. A routine
// used here must take the node, left operand, right operand and result in that order; the operands
// and the result have one C++ type, so a different order would still compile.
#define TARQ_VERIFY_BINARY(CLASS, ROUTINE)                                     \
  bool CLASS::verify() const {                                                 \
    return ROUTINE(this, getLHS(), getRHS(), getResult());                     \
  }

// The getters pair each value with its gradient in the order verifyArithmeticGrad expects: both
// operands, the forward output, the output's gradient, then the gradients of the two operands.
#define TARQ_VERIFY_ARITHMETIC_GRAD(CLASS)                                     \
  bool CLASS::verify() const {                                                 \
    return verifyArithmeticGrad(                                               \
        this, getLHS(), getRHS(), getOriginalOutputForResult(),                \
        getGradOfOriginalOutputNamedResult(), getGradOfInputNamedLHS(),        \
        getGradOfInputNamedRHS());                                             \
  }

#define TARQ_VERIFY_UNARY_MATH(CLASS)                                          \
  bool CLASS::verify() const {                                                 \
    return verifyUnaryMath(this, getInput(), getResult());                     \
  }

// Each entry below picks the rule of its node by the routine it names, so moving a node to another
// routine changes what it accepts. BitwiseNot goes through the unary rule and is thus held to
// shape and kind, not to the whole type. Nodes with further conditions are written out after the
// macros are undefined.
TARQ_VERIFY_BINARY(AddNode, verifyArithmetic)

TARQ_VERIFY_BINARY(MulNode, verifyArithmetic)

TARQ_VERIFY_BINARY(SubNode, verifyArithmetic)

TARQ_VERIFY_BINARY(DivNode, verifyArithmetic)

TARQ_VERIFY_BINARY(FloorDivNode, verifyArithmetic)

TARQ_VERIFY_BINARY(MaxNode, verifyArithmetic)

TARQ_VERIFY_BINARY(MinNode, verifyArithmetic)

TARQ_VERIFY_BINARY(PowNode, verifyArithmetic)

TARQ_VERIFY_ARITHMETIC_GRAD(AddGradNode)

TARQ_VERIFY_ARITHMETIC_GRAD(MulGradNode)

TARQ_VERIFY_ARITHMETIC_GRAD(SubGradNode)

TARQ_VERIFY_ARITHMETIC_GRAD(DivGradNode)

TARQ_VERIFY_BINARY(CmpEQNode, verifyComparison)

TARQ_VERIFY_BINARY(CmpNEQNode, verifyComparison)

TARQ_VERIFY_BINARY(CmpLTNode, verifyComparison)

TARQ_VERIFY_BINARY(CmpLTENode, verifyComparison)

TARQ_VERIFY_BINARY(AndNode, verifyLogical)

TARQ_VERIFY_BINARY(OrNode, verifyLogical)

TARQ_VERIFY_BINARY(XorNode, verifyLogical)

TARQ_VERIFY_BINARY(BitwiseAndNode, verifyBitwise)

TARQ_VERIFY_BINARY(BitwiseOrNode, verifyBitwise)

TARQ_VERIFY_BINARY(BitwiseXorNode, verifyBitwise)

TARQ_VERIFY_UNARY_MATH(BitwiseNotNode)

TARQ_VERIFY_UNARY_MATH(NegNode)

TARQ_VERIFY_UNARY_MATH(AbsNode)

TARQ_VERIFY_UNARY_MATH(FloorNode)

TARQ_VERIFY_UNARY_MATH(CeilNode)

TARQ_VERIFY_UNARY_MATH(RoundNode)

TARQ_VERIFY_UNARY_MATH(TruncateNode)

TARQ_VERIFY_UNARY_MATH(SqrtNode)

TARQ_VERIFY_UNARY_MATH(RsqrtNode)

TARQ_VERIFY_UNARY_MATH(ReciprocalNode)

TARQ_VERIFY_UNARY_MATH(SinNode)

TARQ_VERIFY_UNARY_MATH(CosNode)

TARQ_VERIFY_UNARY_MATH(AcosNode)

TARQ_VERIFY_UNARY_MATH(AsinNode)

TARQ_VERIFY_UNARY_MATH(AtanNode)

TARQ_VERIFY_UNARY_MATH(ErfNode)

#undef TARQ_VERIFY_BINARY

#undef TARQ_VERIFY_ARITHMETIC_GRAD

#undef TARQ_VERIFY_UNARY_MATH

bool FmodNode::verify() const {
  // The shapes are settled first, and the || stops at the first mismatch. The kinds are then
  // compared with the result's, so one kind serves both operands and the result.
  const Node *self = this;
  NodeValue result = getResult();
  if (!checkSameShape(result, getLHS(), self) ||
      !checkSameShape(getLHS(), getRHS(), self)) {
    return false;
  }
  bool valid = checkType(getLHS(), result.getElementType(), self);
  valid &= checkType(getRHS(), result.getElementType(), self);
  // The kernels have no i8 remainder.
  return valid && getLHS().getElementType() != ElemKind::Int8QTy &&
         getRHS().getElementType() != ElemKind::Int8QTy;
}

bool NotNode::verify() const {
  const Node *self = this;
  bool valid = checkSameShape(getInput(), getResult(), self);
  valid &= checkType(getInput(), ElemKind::BoolTy, self);
  valid &= checkType(getResult(), ElemKind::BoolTy, self);
  return valid;
}

bool SignNode::verify() const {
  const Node *self = this;
  // A quantized result may have a scale and offset of its own, so shape and element kind are
  // compared instead of the whole type.
  if (getResult().getType()->isQuantizedType()) {
    bool valid = checkSameShape(getInput(), getResult(), self);
    valid &= checkType(getResult(), getInput().getElementType(), self);
    return valid;
  }
  return checkSameType(getInput(), getResult(), self);
}

bool LogNode::verify() const {
  const Node *self = this;
  // The result decides which branch applies. When it is quantized, shapes alone are compared here;
  // otherwise the two types must be equal.
  if (getResult().getType()->isQuantizedType()) {
    return checkSameShape(getInput(), getResult(), self);
  }
  return checkSameType(getInput(), getResult(), self);
}

bool ExpNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  // Both sides must be quantized or neither. This has to be checked separately because the branch
  // below looks at the input alone.
  bool valid = checkSameIsQuantized(input.getType(), result.getType(), self);
  if (input.getType()->isQuantizedType()) {
    valid &= checkType(input, result.getElementType(), self);
    valid &= checkSameShape(input, result, self);
  } else {
    valid &= checkSameType(input, result, self);
  }
  return valid;
}

bool LogitNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getInput(), getResult(), self);
  valid &= checkSameShape(getInput(), getResult(), self);
  // Epsilon lies strictly between 0 and 0.5. Clamping to [eps, 1 - eps] shrinks to a single point
  // at 0.5 and is an empty range above it, while 0 would leave the inputs 0 and 1, where the logit
  // is infinite.
  valid &= expectCompareTrue("Clamping parameter eps must be strictly positive",
                             getEpsilon(), 0.0f, this,
                             CompareOperatorGreaterThan<float>());
  valid &= expectCompareTrue("Clamping parameter eps must be less than 0.5",
                             getEpsilon(), 0.5f, this,
                             CompareOperatorLess<float>());
  return valid;
}

bool NonZeroNode::verify() const {
  const Node *self = this;
  // Just the kinds are checked. How many entries of Cond are true depends on its values, so the
  // types do not settle the size of the result.
  if (!checkType(getCond(), ElemKind::BoolTy, self)) {
    return false;
  }
  return checkType(getResult(), ElemKind::Int32ITy, self);
}

bool SelectNode::verify() const {
  const Node *self = this;
  NodeValue result = getResult();
  // Cond must have the full shape of the result, one flag per element, and is not broadcast. LHS
  // is compared in kind with both RHS and the result, which makes those three agree.
  bool valid = checkSameShape(result, getLHS(), self);
  valid &= checkSameShape(result, getRHS(), self);
  valid &= checkSameShape(result, getCond(), self);
  valid &= checkType(getLHS(), getRHS().getElementType(), self);
  valid &= checkType(getLHS(), result.getElementType(), self);
  valid &= checkType(getCond(), ElemKind::BoolTy, self);
  return valid;
}

bool BatchedReduceAddNode::verify() const {
  // The braced list is a temporary that lives until the call has returned, and an ArrayRef does
  // not own its elements. verifyReduction may therefore read the axis but must not keep the
  // reference.
  return verifyReduction(this, {getAxis()});
}

bool BatchedReduceSumSquareNode::verify() const {
  return verifyReduction(this, {getAxis()});
}

bool BatchedReduceMeanNode::verify() const {
  // This node has a list of axes, so the test for repeated axes in verifyReduction matters here; a
  // single axis cannot repeat.
  return verifyReduction(this, getAxes());
}

bool BatchedReduceMinNode::verify() const {
  return verifyReduction(this, getAxes());
}

bool BatchedReduceMaxNode::verify() const {
  return verifyReduction(this, getAxes());
}

bool BatchedReduceProdNode::verify() const {
  return verifyReduction(this, {getAxis()});
}

bool CumSumNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getResult(), getInput(), self);
  // Dim counts from the back when negative.
  int64_t rank = int64_t(rankOf(getInput()));
  // The rank was made signed so that -rank is a true negative number. For rank 3 the two checks
  // accept -3 to 2. For rank 0 they accept nothing, since no value is both at least 0 and below 0.
  valid &= expectCompareTrue("Dim must be a dimension of Input", getDim(),
                             -rank, this,
                             CompareOperatorGreaterEqual<int64_t>());
  valid &= expectCompareTrue("Dim must be a dimension of Input", getDim(),
                             rank, this, CompareOperatorLess<int64_t>());
  return valid;
}

bool IsNaNNode::verify() const {
  // The input may be of any kind as far as this rule goes; the result has one Bool per input
  // element.
  bool valid = checkSameShape(getResult(), getInput(), this);
  valid &= checkType(getResult(), ElemKind::BoolTy, this);
  return valid;
}

bool ReplaceNaNNode::verify() const {
  return checkSameType(getResult(), getInput(), this);
}

namespace {

/// The largest value of the integer kind \p kind.
int64_t largestValueOf(ElemKind kind) {
  // Kinds other than the two named get the 64-bit maximum, which no int64_t divisor exceeds, so
  // for them the limit has no effect.
  switch (kind) {
  case ElemKind::UInt8ITy:
    return std::numeric_limits<uint8_t>::max();
  case ElemKind::Int32ITy:
    return std::numeric_limits<int32_t>::max();
  default:
    return std::numeric_limits<int64_t>::max();
  }
}

} // namespace

bool ModuloNode::verify() const {
  // Zero and negative divisors are refused first. The limit below then depends on the input's
  // kind: for UInt8 a divisor of 255 passes and 256 is refused, while for Int32 both pass.
  bool valid = expectCompareTrue("Modulo divides by Divisor, which must be at "
                                 "least 1",
                                 getDivisor(), int64_t(0), this,
                                 CompareOperatorGreaterThan<int64_t>());
  // A remainder of the divisor's sign beyond the element kind's range would
  // wrap when stored: a divisor the kind cannot hold is refused.
  valid &= expectCompareTrue("Modulo's Divisor must fit the element kind of "
                             "its Input",
                             getDivisor(),
                             largestValueOf(getInput().getElementType()), this,
                             CompareOperatorLessEqual<int64_t>());
  // The kernel writes one result element per input element.
  valid &= checkSameShape(getResult(), getInput(), this);
  return valid;
}

bool ReluNode::verify() const { return verifyRelu(getResult(), getInput()); }

// Input and output are first matched with their gradients, each step returning at its first
// failure. The Relu rule then links the two pairs, with the output's gradient in the place of the
// result.
bool ReluGradNode::verify() const {
  if (!checkSameType(getInput(), getGradOfInputNamedInput(), this)) {
    return false;
  }
  if (!checkSameType(getOriginalOutputForResult(),
                     getGradOfOriginalOutputNamedResult(), this)) {
    return false;
  }
  return verifyRelu(getGradOfOriginalOutputNamedResult(), getInput());
}

bool HardSwishNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  // The conditions are those of verifyRelu, but reports name this node directly. Quantized input
  // and result may differ in scale and offset.
  if (isQuantized(input)) {
    if (!checkSameIsQuantized(input.getType(), result.getType(), this)) {
      return false;
    }
    return checkSameShape(result, input, this);
  }
  return checkSameType(result, input, this);
}

bool GeluNode::verify() const {
  // There is no separate quantized branch: input and result must have the same type in full.
  return checkSameType(getResult(), getInput(), this);
}

bool ClipNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  // Min must be strictly below max, so equal bounds are refused. Min is the left operand of the
  // less-than, although the message puts max first.
  bool valid = expectCompareTrue("Clip max must be greater than min", getMin(),
                                 getMax(), this, CompareOperatorLess<float>());
  if (isQuantized(input)) {
    valid &= checkSameIsQuantized(input.getType(), result.getType(), this);
    valid &= checkSameShape(input, result, this);
  } else {
    valid &= checkSameType(input, result, this);
  }
  return valid;
}

bool PReluNode::verify() const {
  NodeValue input = getInput();
  NodeValue slope = getSlope();
  NodeValue result = getResult();
  // The slope is held to the input's shape in both branches, so a single slope per channel must be
  // expanded to that shape before it reaches this node. The && chains stop at the first failed
  // check and report that one alone.
  if (isQuantized(input)) {
    return checkSameIsQuantized(input.getType(), result.getType(), this) &&
           checkSameIsQuantized(input.getType(), slope.getType(), this) &&
           checkSameShape(result, input, this) &&
           checkSameShape(slope, input, this);
  }
  return checkSameType(result, input, this) &&
         checkSameType(slope, input, this) &&
         checkSameShape(slope, input, this);
}

/// The gradient of an element-wise activation: each gradient has the type of
/// the value it belongs to.
template <typename GradTy> bool verifyActivationGrad(const GradTy *node) {
  // Once each gradient matches its own value, checking the two gradients against each other also
  // ties the input to the output. That last check names the node producing the output's gradient
  // in its reports, because verifyActivation takes the node from its second argument.
  bool valid = checkSameType(node->getInput(), node->getGradOfInputNamedInput(),
                             node);
  valid &= checkSameType(node->getOriginalOutputForResult(),
                         node->getGradOfOriginalOutputNamedResult(), node);
  valid &= verifyActivation(node->getGradOfInputNamedInput(),
                            node->getGradOfOriginalOutputNamedResult());
  return valid;
}

bool SigmoidNode::verify() const {
  return verifyActivation(getInput(), getResult());
}

bool SigmoidGradNode::verify() const { return verifyActivationGrad(this); }

bool SwishNode::verify() const {
  return verifyActivation(getInput(), getResult());
}

bool TanhNode::verify() const {
  return verifyActivation(getInput(), getResult());
}

bool TanhGradNode::verify() const { return verifyActivationGrad(this); }

bool LeakyReluNode::verify() const {
  // This goes through the Relu rule, so the result comes first, whereas the neighbouring
  // activations pass the input first.
  return verifyRelu(getResult(), getInput());
}

bool SoftPlusNode::verify() const {
  return verifyActivation(getInput(), getResult());
}

bool TopKNode::verify() const {
  NodeValue input = getInput();
  NodeValue values = getValues();
  // Indices are given the shape of Values here, so the shape check at the end covers both outputs.
  bool valid = checkSameShape(values, getIndices(), this);
  valid &= checkNotQuantizedOrSameParams(input.getType(), values.getType(),
                                         this);
  // The K largest of every innermost row, written in place of that row.
  bool hasRows = expectCompareTrue("Input must have at least one dimension",
                                   rankOf(input), uint64_t(1), this, GeU64());
  valid &= hasRows;
  // back() on an empty dimension list is undefined, so K is compared only once a last dimension is
  // known to exist.
  if (hasRows) {
    valid &= expectCompareTrue("K must not exceed the last input dimension",
                               getK(), input.dims().back(), this,
                               CompareOperatorLessEqual<unsigned>());
    // The input's dimensions are copied so that the last can be replaced: input {2, 10} with K = 5
    // asks for {2, 5}. K = 10 is still allowed and keeps the shape, while K = 11 has been reported
    // by the check above.
    std::vector<dim_t> expected(input.dims().begin(), input.dims().end());
    expected.back() = getK();
    valid &= expectCompareTrue("Values must have the input dims with K as the "
                               "last",
                               values.dims(), Dims(expected), this);
  }
  return valid;
}

} // namespace tarq

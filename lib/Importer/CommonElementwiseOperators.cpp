// The common loaders of elementwise, activation, comparison and logical
// operators.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

#include <cmath>

namespace tarq {

namespace {

/// Whether a splat of \p kind holds \p value exactly.
bool splatHoldsExactly(ElemKind kind, float value) {
  if (isFPType(kind)) {
    // The exponents the loaders use (0.5, 2, -1) are exact in every float
    // kind.
    return true;
  }
  // An integer or boolean kind cannot store a fraction, so a value such as 0.5 is refused here
  // before any range is looked at.
  if (std::trunc(value) != value) {
    return false;
  }
  // From here the value is whole and only its range matters. For example -1 fits Int32ITy but not
  // UInt8ITy, and 2 fits UInt8ITy but not BoolTy.
  switch (kind) {
  case ElemKind::BoolTy:
    return value == 0.0f || value == 1.0f;
  case ElemKind::UInt8ITy:
    return value >= 0.0f && value <= 255.0f;
  case ElemKind::Int32ITy:
  case ElemKind::Int64ITy:
    return std::fabs(value) <= 2147483647.0f;
  default:
    // Kinds not listed above count as unable to hold the value, so a new element kind is refused
    // until it gets a case of its own.
    return false;
  }
}

} // namespace

// Builds a two-operand node whose operands may differ in shape. An axis of 0 or more says at which
// dimension of a the dimensions of b start; a negative axis asks for multidirectional
// broadcasting, where the trailing dimensions are lined up. The comparison, logical, min/max and
// broadcasting arithmetic loaders all come through here.
template <typename OpType, typename AttrType>
template <class T>
Expected<Node *> CommonOperatorLoader<OpType, AttrType>::createBroadcastNode(
    const OpType &op, const std::string &name, int axis, NodeValue a,
    NodeValue b) {
  // The check has to come before the builder, so that shapes that do not fit come back to the
  // caller as an Error and no node is created for them.
  RETURN_IF_ERR(checkBroadcast(op, axis, a, b));
  Node *N = function_->createNodeWithBroadcast<T>(name, axis, a, b);
  return N;
}

//===----------------------------------------------------------------------===//
// Elementwise, activation, comparison and logical operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
template <typename BuildFn>
Error CommonOperatorLoader<OpType, AttrType>::loadUnaryOp(const OpType &op,
                                                          BuildFn build) {
  // Shared body of the one-input loaders. The build callback gets the function, the operator's
  // name and its resolved input, and returns the node to register. The input is fetched first, and
  // the macro returns early on failure, so build never sees an unresolved value.
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  Node *N = build(function_, loadOperatorName(op), in);
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// Defines one loader member per operator, each passing its builder to loadUnaryOp. The attribute
// map stays unnamed because these operators read nothing from it. An operator that needs an
// attribute or a check on its element kind cannot use this macro and needs a loader written out,
// as loadSqrt is.
#define TARQ_UNARY_LOADER(LOADER, BUILDER)                                     \
  template <typename OpType, typename AttrType>                                \
  Error CommonOperatorLoader<OpType, AttrType>::LOADER(const OpType &op,       \
                                                       AttributeMap &) {       \
    return loadUnaryOp(                                                        \
        op, [](Function *F, const std::string &name, NodeValue in) -> Node * { \
          return F->BUILDER(name, in);                                         \
        });                                                                    \
  }
TARQ_UNARY_LOADER(loadRelu, createRELU)
TARQ_UNARY_LOADER(loadSigmoid, createSigmoid)
TARQ_UNARY_LOADER(loadTanh, createTanh)
TARQ_UNARY_LOADER(loadExp, createExp)
TARQ_UNARY_LOADER(loadLog, createLog)
TARQ_UNARY_LOADER(loadNeg, createNeg)
TARQ_UNARY_LOADER(loadAbs, createAbs)
TARQ_UNARY_LOADER(loadCeil, createCeil)
TARQ_UNARY_LOADER(loadFloor, createFloor)
#undef TARQ_UNARY_LOADER

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadNotOp(llvm::StringRef,
                                                        const OpType &op) {
  return loadUnaryOp(
      op, [](Function *F, const std::string &name, NodeValue in) -> Node * {
        return F->createNot(name, in);
      });
}

// Raises input 0 to a constant exponent and gives the result the element type of the input.
// loadSqr and loadReciprocal are thin callers of it. The exponent is turned into a splat beside
// the input, so the element kind decides which path is open: quantized kinds go through float, and
// other kinds must hold the exponent exactly.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadPowOp(const OpType &op,
                                                        float exponent) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  const std::string name = loadOperatorName(op);
  const ElemKind kind = in.getElementType();
  Node *result = nullptr;
  // Fused quantized kinds are kept out of this branch and fall to the exactness check below.
  if (isQuantizedElemKind(kind) && !isFusedQuantizedElemKind(kind)) {
    // A splat of the quantized type would round the exponent to the type's
    // grid (0.5 at scale 0.3 reads as 0.6): the power is taken in float and
    // quantized back to the input's type.
    NodeValue real =
        function_->createDequantize(name + ".dequantize", in, ElemKind::FloatTy)
            ->getResult();
    PowNode *pow = function_->createPow(name, real, exponent);
    // Reusing the input's type keeps its shape, scale and offset, so users of the output see the
    // same quantization as before the operator.
    result = function_->createQuantize(name + ".quantize", pow->getResult(),
                                       in.getType());
  } else {
    // Without this check an exponent would be changed silently when stored in the input's kind.
    // Squaring an Int32ITy input passes, since 2 is exact there, while the reciprocal of a
    // UInt8ITy input is refused, since -1 is out of its range.
    RETURN_ERR_IF_NOT(
        splatHoldsExactly(kind, exponent),
        opErrMsg(op, strFormat("The exponent %g has no exact value of the "
                               "input's element kind %s.",
                               double(exponent),
                               Type::getElementName(kind).str().c_str())),
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
    result = function_->createPow(name, in, exponent);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

// Picks one of three routes by element kind: float directly, quantized through dequantize and
// quantize, and the two 16-bit float kinds through a widening and a narrowing conversion. In each
// case the output has the type of the input.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSqrt(const OpType &op,
                                                       AttributeMap &) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  const std::string name = loadOperatorName(op);
  const ElemKind kind = in.getElementType();
  // A power of 0.5 is no square root: it gives +inf for -inf and +0 for -0.
  // The node takes float; other kinds go through float and back. A float
  // square root rounded again to float16 or bfloat16 is their correctly
  // rounded square root, as float keeps more than twice their precision.
  Node *result = nullptr;
  if (kind == ElemKind::FloatTy) {
    result = function_->createSqrt(name, in);
  } else if (isQuantizedElemKind(kind) && !isFusedQuantizedElemKind(kind)) {
    NodeValue real =
        function_->createDequantize(name + ".dequantize", in, ElemKind::FloatTy)
            ->getResult();
    SqrtNode *root = function_->createSqrt(name, real);
    result = function_->createQuantize(name + ".quantize", root->getResult(),
                                       in.getType());
  } else if (kind == ElemKind::Float16Ty || kind == ElemKind::BFloat16Ty) {
    NodeValue real =
        function_->createConvertTo(name + ".float", in, ElemKind::FloatTy)
            ->getResult();
    SqrtNode *root = function_->createSqrt(name, real);
    result = function_->createConvertTo(name + ".narrow", root->getResult(),
                                        in.getType());
  } else {
    // Integer, boolean and fused quantized inputs end here. Nothing has been added to the function
    // at this point, as each branch creates its nodes only after its kind has matched.
    return MAKE_ERR(opErrMsg(op, strFormat("Sqrt takes floating-point or "
                                           "quantized data, but the input is "
                                           "%s.",
                                           in.getType()->toString().c_str())),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSqr(const OpType &op,
                                                      AttributeMap &) {
  return loadPowOp(op, 2.0f);
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadReciprocal(const OpType &op,
                                                             AttributeMap &) {
  return loadPowOp(op, -1.0f);
}

// Adds any number of inputs in two passes. The first checks the element types and works out the
// common shape; the second broadcasts the inputs to it. The count then decides the form: one input
// is passed through, two become an Add, and more are stacked and reduced.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSum(const OpType &op,
                                                      AttributeMap &) {
  const int numInputs = op.input_size();
  RETURN_ERR_IF_NOT(numInputs > 0,
                    opErrMsg(op, "Sum needs at least one input."),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // Formats that broadcast Sum multidirectionally take inputs of shapes
  // that meet in one; others take one shape. The element types agree.
  const bool broadcasts = hasMultidirectionalBroadcast("Sum");
  std::vector<NodeValue> inputs;
  inputs.reserve(numInputs);
  ShapeVector shape;
  for (int i = 0; i < numInputs; ++i) {
    NodeValue in;
    ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, unsigned(i)));
    inputs.push_back(in);
    // Input 0 sets the starting shape and the element type that the later inputs are compared
    // with.
    if (i == 0) {
      shape.assign(in.dims().begin(), in.dims().end());
      continue;
    }
    const Type &first = *inputs[0].getType();
    const Type &type = *in.getType();
    // Scale and offset are compared for quantized types only. Equal stored numbers mean different
    // real values when the scales differ, so such inputs cannot be treated as one element type.
    const bool sameElements =
        type.getElementType() == first.getElementType() &&
        (!type.isQuantizedType() || (type.getScale() == first.getScale() &&
                                     type.getOffset() == first.getOffset()));
    RETURN_ERR_IF_NOT(
        sameElements,
        opErrMsg(op, strFormat("Sum: input %d holds %s elements, input 0 %s.",
                               i, type.getElementName().str().c_str(),
                               first.getElementName().str().c_str())),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    ShapeVector joined;
    // The shape grows as inputs are joined: {1,4} followed by {3,1} gives {3,4}. Without
    // multidirectional broadcasting it stays that of input 0, and each later input must equal it.
    const bool fits = broadcasts
                          ? detail::broadcastShape(shape, in.dims(), joined)
                          : in.dims() == llvm::ArrayRef<dim_t>(shape);
    RETURN_ERR_IF_NOT(
        fits,
        opErrMsg(op, strFormat("Sum: input %d of shape %s does not "
                               "match the shape %s of the others.",
                               i, detail::shapeText(in.dims()).c_str(),
                               detail::shapeText(shape).c_str())),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    if (broadcasts) {
      shape = joined;
    }
  }
  // Only the error is of interest here; the type itself is dropped. It is asked for before any
  // node is created, so a result type that cannot be formed ends the load early.
  RETURN_IF_ERR(resultType(op, inputs[0].getElementType(), shape).takeError());
  // With three or more inputs the stacked tensor is larger than the result, so its type is checked
  // as well. Three inputs of shape {2,4} are stacked as {3,2,4}.
  if (numInputs > 2) {
    ShapeVector stackedDims = shape;
    stackedDims.insert(stackedDims.begin(), dim_t(numInputs));
    RETURN_IF_ERR(
        resultType(op, inputs[0].getElementType(), stackedDims).takeError());
  }
  // This needs a pass of its own because the final shape is known only after the last input: an
  // early input may have to grow to fit a later one. The loop variable is a reference, so the
  // broadcast value replaces the original in the vector.
  for (NodeValue &in : inputs) {
    // The last argument is the dimension of the result where the input's own dimensions begin. For
    // a shape of {2,3,4} an input of {4} starts at 3 - 1 = 2, and an input of {3,1} at 1.
    if (in.dims() != llvm::ArrayRef<dim_t>(shape)) {
      in = function_
               ->createBroadcast("broadcast_" + in.getNode()->getName().str(),
                                 in, shape,
                                 unsigned(shape.size() - in.dims().size()))
               ->getResult();
    }
  }
  // The sum of one input is that input, so its value is registered under the operator's output and
  // no node is made.
  if (numInputs == 1) {
    RETURN_IF_ERR(registerValueAsOutput(op, inputs[0]));
    return Error::success();
  }
  const std::string name = loadOperatorName(op);
  if (numInputs == 2) {
    RETURN_IF_ERR(
        addNodeAsOutput(op, function_->createAdd(name, inputs[0], inputs[1])));
    return Error::success();
  }
  // Each input gains a leading unit dimension; the stack is summed over it.
  std::vector<NodeValue> stacked;
  stacked.reserve(numInputs);
  for (NodeValue in : inputs) {
    stacked.push_back(function_->createExpandDims(name, in, {0})->getResult());
  }
  ConcatNode *concat = function_->createConcat(name, stacked, 0);
  // Reducing over dimension 0 removes the dimension added for stacking, so {3,2,4} comes back as
  // {2,4}, the common shape.
  Node *sum = function_->createBatchedReduceAdd(name, concat->getResult(), {0});
  RETURN_IF_ERR(addNodeAsOutput(op, sum));
  return Error::success();
}

// Folds the inputs from left to right, so Max of a, b and c becomes Max(Max(a, b), c). The type
// name is checked before the one-input shortcut, so an unknown name fails whatever the number of
// inputs.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadMinMax(
    llvm::StringRef typeName, const OpType &op, AttributeMap &) {
  NodeValue result;
  ASSIGN_VALUE_OR_RETURN_ERR(result, getNthInput(op, 0));
  const bool isMin = typeName == "Min";
  RETURN_ERR_IF_NOT(isMin || typeName == "Max",
                    opErrMsg(op, "Invalid min or max operator"),
                    ErrorValue::ErrorCode::UNKNOWN);
  if (op.input_size() == 1) {
    RETURN_IF_ERR(registerValueAsOutput(op, result));
    return Error::success();
  }
  // Both formats define the extremum over every input, not only two.
  const std::string name = loadOperatorName(op);
  Node *N = nullptr;
  // Starts at 1 because result already holds input 0. The axis of -1 lets each pair of shapes meet
  // in both directions, so the running result may gain dimensions on the way.
  for (int i = 1, e = op.input_size(); i < e; ++i) {
    NodeValue next;
    ASSIGN_VALUE_OR_RETURN_ERR(next, getNthInput(op, unsigned(i)));
    if (isMin) {
      ASSIGN_VALUE_OR_RETURN_ERR(
          N, createBroadcastNode<MinNode>(op, name, -1, result, next));
    } else {
      ASSIGN_VALUE_OR_RETURN_ERR(
          N, createBroadcastNode<MaxNode>(op, name, -1, result, next));
    }
    // The node just built becomes the left operand of the next step. Only the last one is
    // registered as the operator's output, after the loop.
    result = N->getNthResult(0);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// Loads Add, Sub, Mul, Div and Pow. It settles whether and at which axis to broadcast, brings a
// Pow exponent to the kind of its base, refuses integer Div, and only then builds the node. The
// order matters, since the Pow step checks the shapes with the axis found before it.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadArithmetic(
    llvm::StringRef typeName, const OpType &op, AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue in0, in1;
  ASSIGN_VALUE_OR_RETURN_ERR(in0, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(in1, getNthInput(op, 1));

  bool broadcast;
  ASSIGN_VALUE_OR_RETURN_ERR(broadcast, getBroadcast(dict));
  const int rank0 = int(in0.dims().size());
  const int rank1 = int(in1.dims().size());
  // Operands of different rank can only be joined by broadcasting, so it is switched on when their
  // shapes allow it, even if the model did not ask for it. For equal ranks the flag stays as
  // getBroadcast gave it.
  if (!broadcast && rank0 != rank1) {
    ShapeVector shape;
    if (detail::broadcastShape(in0.dims(), in1.dims(), shape)) {
      broadcast = true;
    } else {
      LOG(WARNING) << "Invalid broadcast rule for inputs of " << name;
    }
  }

  int axis = -1;
  // Without "broadcast" the operands have one shape and "axis" says
  // nothing.
  const AttrType *axisArg = findAttribute(dict, "axis");
  // Formats with multidirectional broadcasting skip this block and keep the axis at -1, so an
  // "axis" attribute has no effect on them.
  if (broadcast && !hasMultidirectionalBroadcast(typeName)) {
    if (const AttrType *arg = axisArg) {
      ASSIGN_VALUE_OR_RETURN_ERR(axis, loadIntValue(arg));
      RETURN_ERR_IF_NOT(axis >= -1,
                        opErrMsg(op, strFormat("Axis value %d is invalid for "
                                               "broadcasting.",
                                               axis)),
                        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    }
    // The default aligns the last dims; it is negative, and so
    // multidirectional, when in1 has more dims than in0.
    if (axis == -1) {
      // With in0 of {2,3,4,5} and in1 of {4,5} the axis is 4 - 2 = 2, which puts in1 over the last
      // two dimensions. Equal ranks give 0. An explicit "axis" of -1 is treated like a missing
      // one.
      axis = rank0 - rank1;
    }
  }

  if (typeName == "Pow" && in1.getElementType() != in0.getElementType()) {
    // ONNX types the exponent apart from the base (an integer exponent of a
    // float base); the node takes both of one kind, so the exponent is
    // converted to the base's.
    const ElemKind baseKind = in0.getElementType();
    // Quantized operands are refused when the two kinds differ, so the conversion below only ever
    // runs between kinds that carry no scale or offset.
    RETURN_ERR_IF_NOT(
        !isQuantizedElemKind(baseKind) &&
            !isQuantizedElemKind(in1.getElementType()),
        opErrMsg(op, strFormat("Pow of a %s base by a %s exponent is not "
                               "supported.",
                               Type::getElementName(baseKind).str().c_str(),
                               in1.getType()->getElementName().str().c_str())),
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
    // The shapes are checked here already, ahead of the conversion, so that operands that do not
    // fit are reported before a conversion node is added for them.
    RETURN_IF_ERR(checkBroadcast(op, broadcast ? axis : -1, in0, in1));
    // The converted exponent takes the base's element kind but keeps its own dimensions;
    // broadcasting it to the base is left to the node creation below.
    TypeRef exponentTy;
    ASSIGN_VALUE_OR_RETURN_ERR(exponentTy,
                               resultType(op, baseKind, in1.dims()));
    in1 = function_->createConvertTo(name + ".exponent", in1, exponentTy)
              ->getResult();
  }

  // 8-bit integers of a model are quantized values of scale 1, whose
  // division rounds the quotient to the nearest stored value; an integer
  // division truncates it.
  auto plainInteger = [](NodeValue v) {
    const ElemKind k = v.getElementType();
    return (k == ElemKind::Int8QTy || k == ElemKind::UInt8QTy) &&
           v.getType()->getScale() == 1.0f && v.getType()->getOffset() == 0;
  };
  // Both operands must be plain integers for the refusal. If either has another scale or an
  // offset, the operands are real quantized data and rounding is the expected result. As an
  // example of the difference, 7 / 4 is 1.75, which rounds to 2 but truncates to 1.
  RETURN_ERR_IF_NOT(
      typeName != "Div" || !plainInteger(in0) || !plainInteger(in1),
      opErrMsg(op, strFormat("Div of %s integers is not supported: the "
                             "quantized division rounds its quotient, where "
                             "an integer division truncates it.",
                             in0.getType()->getElementName().str().c_str())),
      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);

  Node *N = nullptr;
// Each case returns once its name matches, so code after the last case is reached only by an
// unknown name. The broadcast path goes through the shape check of createBroadcastNode; the other
// path calls the builder directly.
#define TARQ_ARITHMETIC_CASE(TYPE, NODE, BUILDER)                              \
  if (typeName == TYPE) {                                                      \
    if (broadcast) {                                                           \
      ASSIGN_VALUE_OR_RETURN_ERR(                                              \
          N, createBroadcastNode<NODE>(op, name, axis, in0, in1));             \
    } else {                                                                   \
      N = function_->BUILDER(name, in0, in1);                                  \
    }                                                                          \
    RETURN_IF_ERR(addNodeAsOutput(op, N));                                     \
    return Error::success();                                                   \
  }
  TARQ_ARITHMETIC_CASE("Add", AddNode, createAdd)
  TARQ_ARITHMETIC_CASE("Sub", SubNode, createSub)
  TARQ_ARITHMETIC_CASE("Mul", MulNode, createMul)
  TARQ_ARITHMETIC_CASE("Div", DivNode, createDiv)
  TARQ_ARITHMETIC_CASE("Pow", PowNode, createPow)
#undef TARQ_ARITHMETIC_CASE
  return MAKE_ERR("Unsupported arithmetic typeName",
                  ErrorValue::ErrorCode::UNKNOWN);
}

// Finds the axis for the comparison and logical loaders. The result is -1 or more, where -1 means
// multidirectional broadcasting. Unlike loadArithmetic, it does not turn a missing axis into a
// rank difference.
template <typename OpType, typename AttrType>
Expected<int> CommonOperatorLoader<OpType, AttrType>::legacyBroadcastAxis(
    const OpType &op, const AttributeMap &dict) {
  const AttrType *axisArg = findAttribute(dict, "axis");
  bool broadcast;
  ASSIGN_VALUE_OR_RETURN_ERR(broadcast, getBroadcast(dict));
  // The attribute's value is read only past this point, so an odd "axis" on an operator that does
  // not use it is ignored and raises no error.
  if (!axisArg || !broadcast ||
      hasMultidirectionalBroadcast(
          OperatorRecordTraits<OpType>::typeName(op))) {
    return -1;
  }
  int32_t axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis, loadIntValue(axisArg));
  RETURN_ERR_IF_NOT(axis >= -1,
                    opErrMsg(op, strFormat("Axis value %d is invalid for "
                                           "broadcasting.",
                                           axis)),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // For operands of shape {2,3,4,5} and {3,4} an axis of 1 lines the second operand up with the
  // dimensions 3 and 4 of the first.
  return axis;
}

// The order of the operands matters: the node compares input 0 as the left side with input 1 as
// the right. It is built through createBroadcastNode even when the model has no broadcast
// attribute, in which case the axis is -1.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLess(const OpType &op,
                                                       AttributeMap &dict) {
  NodeValue a, b;
  ASSIGN_VALUE_OR_RETURN_ERR(a, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(b, getNthInput(op, 1));
  int axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis, legacyBroadcastAxis(op, dict));
  Node *N;
  ASSIGN_VALUE_OR_RETURN_ERR(
      N, createBroadcastNode<CmpLTNode>(op, loadOperatorName(op), axis, a, b));
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// And, Or and Xor differ only in the node type, which is a template argument and so has to be
// chosen by a chain of name tests. Inputs and axis are resolved once for all three before the
// choice.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLogicalOps(
    llvm::StringRef typeName, const OpType &op, AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue a, b;
  ASSIGN_VALUE_OR_RETURN_ERR(a, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(b, getNthInput(op, 1));
  int axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis, legacyBroadcastAxis(op, dict));
  Node *N = nullptr;
  if (typeName == "And") {
    ASSIGN_VALUE_OR_RETURN_ERR(
        N, createBroadcastNode<AndNode>(op, name, axis, a, b));
  } else if (typeName == "Or") {
    ASSIGN_VALUE_OR_RETURN_ERR(
        N, createBroadcastNode<OrNode>(op, name, axis, a, b));
  } else if (typeName == "Xor") {
    ASSIGN_VALUE_OR_RETURN_ERR(
        N, createBroadcastNode<XorNode>(op, name, axis, a, b));
  } else {
    return MAKE_ERR("Unsupported Logical Operator",
                    ErrorValue::ErrorCode::UNKNOWN);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// This has to stay below the definitions above, because a template member can be instantiated here
// only once its body has been seen.
TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq

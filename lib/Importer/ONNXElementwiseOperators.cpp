#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"


#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

// The elementwise operators of the ONNX table beyond the common ones: the
// unary functions and the activations with parameters, the comparisons
// Equal, Greater, LessOrEqual (CmpLTE), GreaterOrEqual, Mod, Mean, Select
// and Where. Operands that broadcast are checked to broadcast before any
// node is built.

namespace {

using namespace onnx_operators;

/// The float attribute \p name, or \p fallback when absent.
Expected<float> floatOr(const ArgumentMap &dict, const std::string &name,
                        float fallback) {
  if (const onnx::AttributeProto *arg = findAttr(dict, name)) {
    return loadFloatValue(arg);
  }
  return fallback;
}

/// "[2, 3]", for messages.
std::string shapeText(llvm::ArrayRef<dim_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

/// The shape \p values broadcast to, aligned at their last dims, or the
/// refusal when two sizes of a position differ with neither being 1.
Expected<std::vector<dim_t>> commonShape(const ONNXModelLoader &L,
                                         const onnx::NodeProto &op,
                                         llvm::ArrayRef<NodeValue> values) {
  size_t rank = 0;
  for (NodeValue v : values) {
    rank = std::max(rank, v.dims().size());
  }
  std::vector<dim_t> shape(rank, 1);
  for (NodeValue v : values) {
    llvm::ArrayRef<dim_t> dims = v.dims();
    const size_t shift = rank - dims.size();
    for (size_t j = 0; j < dims.size(); ++j) {
      dim_t &t = shape[shift + j];
      if (dims[j] == 1) {
        continue;
      }
      RETURN_ERR_IF_NOT(
          t == 1 || t == dims[j], ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
          L.opErrMsg(op, strFormat("The operand shape %s does not broadcast "
                                   "with the others.",
                                   shapeText(dims).c_str())));
      t = dims[j];
    }
  }
  RETURN_IF_ERR(
      L.resultType(op, values[0].getElementType(), shape).takeError());
  return shape;
}

} // namespace

//===----------------------------------------------------------------------===//
// Unary functions and activations
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadPRelu(const onnx::NodeProto &op,
                                 ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  NodeValue X, slope;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(slope, getNodeValueByName(op.input(1)));
  // The slope broadcasts onto X's trailing dims.
  llvm::ArrayRef<dim_t> x = X.dims(), s = slope.dims();
  bool fits = s.size() <= x.size();
  const size_t axis = fits ? x.size() - s.size() : 0;
  for (size_t i = 0; fits && i < s.size(); ++i) {
    fits = s[i] == 1 || s[i] == x[axis + i];
  }
  RETURN_ERR_IF_NOT(
      fits, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("The slope shape %s does not broadcast onto the "
                             "input shape %s.",
                             shapeText(s).c_str(), shapeText(x).c_str())));
  BroadcastNode *broadcast =
      function_->createBroadcast(name, slope, x, unsigned(axis));
  PReluNode *node = function_->createPRELU(name, X, broadcast);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

namespace {
/// Loads an operator of one node that \p build makes over input 0.
template <typename BuildFn>
Error loadUnary(ONNXModelLoader &L, Function *F, const onnx::NodeProto &op,
                BuildFn build) {
  RETURN_IF_ERR(L.checkInputCount(op, 1));
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, L.getNodeValueByName(op.input(0)));
  Node *node = build(F, loadOperatorName(op), X);
  RETURN_IF_ERR(L.addNodeAsOutput(op, node));
  return Error::success();
}
} // namespace

Error ONNXModelLoader::loadTrigonometricOps(llvm::StringRef typeName,
                                            const onnx::NodeProto &op,
                                            ArgumentMap &dict) {
  (void)dict;
  const bool isSin = typeName == "Sin";
  return loadUnary(*this, function_, op,
                   [isSin](Function *F, const std::string &name,
                           NodeValue X) -> Node * {
                     if (isSin) {
                       return F->createSin(name, X);
                     }
                     return F->createCos(name, X);
                   });
}

Error ONNXModelLoader::loadErf(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createErf(name, X);
                   });
}

Error ONNXModelLoader::loadSign(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createSign(name, X);
                   });
}

Error ONNXModelLoader::loadAsin(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createAsin(name, X.getType(), X);
                   });
}

Error ONNXModelLoader::loadAcos(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createAcos(name, X.getType(), X);
                   });
}

Error ONNXModelLoader::loadAtan(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createAtan(name, X.getType(), X);
                   });
}

Error ONNXModelLoader::loadRound(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  // Halves go to the even neighbour, as ONNX rounds.
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createRound(name, X);
                   });
}

Error ONNXModelLoader::loadIsNaN(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createIsNaN(name, X);
                   });
}

Error ONNXModelLoader::loadHardSwish(const onnx::NodeProto &op,
                                     ArgumentMap &dict) {
  (void)dict;
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createHardSwish(name, X);
                   });
}

Error ONNXModelLoader::loadSoftplus(const onnx::NodeProto &op,
                                    ArgumentMap &dict) {
  (void)dict;
  return loadUnary(*this, function_, op,
                   [](Function *F, const std::string &name, NodeValue X) {
                     return F->createSoftPlus(name, X);
                   });
}

Error ONNXModelLoader::loadHardSigmoid(const onnx::NodeProto &op,
                                       ArgumentMap &dict) {
  float alpha, beta;
  ASSIGN_VALUE_OR_RETURN_ERR(alpha, floatOr(dict, "alpha", 0.2f));
  ASSIGN_VALUE_OR_RETURN_ERR(beta, floatOr(dict, "beta", 0.5f));
  return loadUnary(*this, function_, op,
                   [=](Function *F, const std::string &name, NodeValue X) {
                     return F->createHardSigmoid(name, X, alpha, beta);
                   });
}

Error ONNXModelLoader::loadLeakyRelu(const onnx::NodeProto &op,
                                     ArgumentMap &dict) {
  float alpha;
  ASSIGN_VALUE_OR_RETURN_ERR(alpha, floatOr(dict, "alpha", 0.01f));
  return loadUnary(*this, function_, op,
                   [=](Function *F, const std::string &name, NodeValue X) {
                     return F->createLeakyRELU(name, X, alpha);
                   });
}

Error ONNXModelLoader::loadClip(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  // From opset 11 on the bounds may be inputs of the input's type (from
  // opset 12 a bound of integer data is a stored value of the data's kind,
  // which clips the stored values); an absent one falls back to the
  // attribute, then to the float range. A float bound is taken for any
  // input.
  const ElemKind xKind = X.getElementType();
  const bool ownKind =
      xKind == ElemKind::Float16Ty || xKind == ElemKind::BFloat16Ty ||
      xKind == ElemKind::Int8QTy || xKind == ElemKind::UInt8QTy ||
      xKind == ElemKind::Int32ITy || xKind == ElemKind::Int64ITy;
  const std::string accepted =
      ownKind ? "float or " + Type::getElementName(xKind).str() : "float";
  auto bound = [&](int idx, const char *attr, float fallback,
                   const char *missing) -> Expected<float> {
    if (opsetVersion_ >= 11 && hasInput(op, idx)) {
      Constant *C = getConstantByNameOrNull(op.input(idx));
      RETURN_ERR_IF_NOT(C, missing + notFoldedNote(op.input(idx)),
                        ErrorValue::ErrorCode::UNKNOWN);
      const Tensor &T = C->getPayload();
      const ElemKind kind = T.getElementType();
      RETURN_ERR_IF_NOT(
          (kind == ElemKind::FloatTy || (ownKind && kind == xKind)) &&
              T.size() > 0,
          ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
          opErrMsg(op, strFormat("The Clip bound %s must be a %s constant "
                                 "with an element, but it is %s.",
                                 op.input(idx).c_str(), accepted.c_str(),
                                 T.getType().toString().c_str())));
      switch (kind) {
      case ElemKind::Float16Ty:
        return float(T.getHandle<float16>().raw(0));
      case ElemKind::BFloat16Ty:
        return float(T.getHandle<bfloat16>().raw(0));
      case ElemKind::Int8QTy:
      case ElemKind::UInt8QTy: {
        const double q = kind == ElemKind::Int8QTy
                             ? double(T.getHandle<int8_t>().raw(0))
                             : double(T.getHandle<uint8_t>().raw(0));
        return float(double(X.getType()->getScale()) *
                     (q - double(X.getType()->getOffset())));
      }
      case ElemKind::Int32ITy:
        return float(T.getHandle<int32_t>().raw(0));
      case ElemKind::Int64ITy:
        return float(T.getHandle<int64_t>().raw(0));
      default:
        return T.getHandle<float>().raw(0);
      }
    }
    return floatOr(dict, attr, fallback);
  };
  // From opset 12 on an absent bound is the end of the input type's range,
  // which for float16 is finite: an infinity clips to its largest value.
  float highest = std::numeric_limits<float>::max();
  if (opsetVersion_ >= 12 && xKind == ElemKind::Float16Ty) {
    highest = 65504.0f;
  }
  float min, max;
  ASSIGN_VALUE_OR_RETURN_ERR(
      min, bound(1, "min", -highest,
                 "Expect constant for min value in Clip operator."));
  ASSIGN_VALUE_OR_RETURN_ERR(
      max, bound(2, "max", highest,
                 "Expect constant for max value in Clip operator."));
  // ONNX takes the larger of x and min, then the smaller of that and max:
  // bounds that leave one value make every number that value, and a NaN
  // stays. A Clip node keeps its max above its min.
  if (min == max) {
    NodeValue bound =
        function_->createSplat(name, X.getType(), max)->getResult();
    if (isFPType(xKind)) {
      bound =
          function_
              ->createSelect(name, function_->createIsNaN(name, X), X, bound)
              ->getResult();
    }
    RETURN_IF_ERR(assignNodeOutputs(op, {bound}));
    return Error::success();
  }
  ClipNode *node = function_->createClip(name, X, min, max);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Comparison, mean and selection
//===----------------------------------------------------------------------===//

namespace {
/// The comparison T of two operands broadcast to their common shape (or, in
/// the legacy form, the right one onto the left at the "axis"), the
/// operands swapped with \p swapped: a > b is b < a.
template <class T>
Error loadComparison(ONNXModelLoader &L, Function *F, const onnx::NodeProto &op,
                     const ArgumentMap &dict, bool swapped = false) {
  RETURN_IF_ERR(L.checkInputCount(op, 2));
  NodeValue lhs, rhs;
  ASSIGN_VALUE_OR_RETURN_ERR(lhs, L.getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(rhs, L.getNodeValueByName(op.input(1)));
  int axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis, L.legacyBroadcastAxis(op, dict));
  if (axis >= 0) {
    // The right operand's dims lie inside the left's from the axis on.
    llvm::ArrayRef<dim_t> l = lhs.dims(), r = rhs.dims();
    bool fits = size_t(axis) + r.size() <= l.size();
    for (size_t i = 0; fits && i < r.size(); ++i) {
      fits = r[i] == 1 || r[i] == l[axis + i];
    }
    RETURN_ERR_IF_NOT(
        fits, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
        L.opErrMsg(op, strFormat("The right operand does not broadcast onto "
                                 "the left one at axis %d.",
                                 axis)));
  } else {
    RETURN_IF_ERR(commonShape(L, op, {lhs, rhs}));
  }
  const std::string name = loadOperatorName(op);
  if (!swapped) {
    return L.addNodeAsOutput(
        op, F->createNodeWithBroadcast<T>(name, axis, lhs, rhs));
  }
  std::vector<NodeValue> both = F->broadcastInputs(axis, {lhs, rhs});
  return L.addNodeAsOutput(
      op, F->createNodeWithBroadcast<T>(name, -1, both[1], both[0]));
}
} // namespace

Error ONNXModelLoader::loadCmpEQ(const onnx::NodeProto &op,
                                 ArgumentMap &dict) {
  return loadComparison<CmpEQNode>(*this, function_, op, dict);
}

Error ONNXModelLoader::loadCmpLTE(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  return loadComparison<CmpLTENode>(*this, function_, op, dict);
}

Error ONNXModelLoader::loadGreater(const onnx::NodeProto &op,
                                   ArgumentMap &dict) {
  return loadComparison<CmpLTNode>(*this, function_, op, dict,
                                   /* swapped */ true);
}

Error ONNXModelLoader::loadGreaterOrEqual(const onnx::NodeProto &op,
                                          ArgumentMap &dict) {
  return loadComparison<CmpLTENode>(*this, function_, op, dict,
                                    /* swapped */ true);
}

Error ONNXModelLoader::loadWhere(const onnx::NodeProto &op,
                                 ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 3));
  NodeValue cond, X, Y;
  ASSIGN_VALUE_OR_RETURN_ERR(cond, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(Y, getNodeValueByName(op.input(2)));
  RETURN_IF_ERR(commonShape(*this, op, {cond, X, Y}));
  SelectNode *node = function_->createNodeWithBroadcast<SelectNode>(
      loadOperatorName(op), -1, cond, X, Y);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadSelect(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 3));
  NodeValue cond, lhs, rhs;
  ASSIGN_VALUE_OR_RETURN_ERR(cond, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(lhs, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(rhs, getNodeValueByName(op.input(2)));
  std::vector<dim_t> shape;
  ASSIGN_VALUE_OR_RETURN_ERR(shape,
                             getShape<dim_t>(findAttr(dict, "shape"), false));
  // A quantized LHS lends its scale and offset to the result.
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, resultType(op, lhs.getType(), shape));
  SelectNode *node =
      function_->createSelect(loadOperatorName(op), outTy, cond, lhs, rhs);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadMean(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  std::vector<NodeValue> inputs;
  for (const std::string &inputName : op.input()) {
    NodeValue v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, getNodeValueByName(inputName));
    inputs.push_back(v);
  }
  if (inputs.size() == 1) {
    RETURN_IF_ERR(assignNodeOutputs(op, inputs));
    return Error::success();
  }
  std::vector<dim_t> T;
  ASSIGN_VALUE_OR_RETURN_ERR(T, commonShape(*this, op, inputs));
  // The inputs stacked along a new leading dimension.
  std::vector<dim_t> stacked{dim_t(inputs.size())};
  stacked.insert(stacked.end(), T.begin(), T.end());
  RETURN_IF_ERR(
      resultType(op, inputs[0].getElementType(), stacked).takeError());
  std::vector<NodeValue> expanded;
  for (NodeValue v : inputs) {
    BroadcastNode *b = function_->createBroadcast(
        name, v, T, unsigned(T.size() - v.dims().size()));
    expanded.push_back(function_->createExpandDims(name, b, {0}));
  }
  ConcatNode *concat = function_->createConcat(name, expanded, 0);
  BatchedReduceMeanNode *mean =
      function_->createBatchedReduceMean(name, concat, {0});
  RETURN_IF_ERR(addNodeAsOutput(op, mean));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Mod
//===----------------------------------------------------------------------===//

namespace {

/// The operands of a Mod of \p kind as its refusal names them: the ONNX
/// integers INT8 and INT16 load as quantized kinds.
std::string modOperandsText(ElemKind kind) {
  const std::string name = Type::getElementName(kind).str();
  switch (kind) {
  case ElemKind::Int8QTy:
    return name + " numbers (the quantized kind that INT8 loads as)";
  case ElemKind::Int16QTy:
    return name + " numbers (the quantized kind that INT16 loads as)";
  case ElemKind::BoolTy:
    return "bool values";
  default:
    return "quantized " + name + " numbers";
  }
}

} // namespace

Error ONNXModelLoader::loadMod(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 2));
  NodeValue A, B;
  ASSIGN_VALUE_OR_RETURN_ERR(A, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(B, getNodeValueByName(op.input(1)));
  int64_t fmod = 0;
  if (const onnx::AttributeProto *arg = findAttr(dict, "fmod")) {
    ASSIGN_VALUE_OR_RETURN_ERR(fmod, loadInt64Value(arg));
  }
  RETURN_ERR_IF_NOT(fmod == 0 || fmod == 1,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, strFormat("The fmod %lld is neither 0 nor 1.",
                                           (long long)fmod)));
  const ElemKind kind = A.getElementType();
  RETURN_ERR_IF_NOT(
      kind == B.getElementType(), ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, strFormat("Mod takes two numbers of one element kind, not "
                             "%s and %s.",
                             Type::getElementName(kind).str().c_str(),
                             B.getType()->getElementName().str().c_str())));
  RETURN_ERR_IF_NOT(
      !isQuantizedElemKind(kind) && kind != ElemKind::BoolTy,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, strFormat("Mod of %s is not supported: it computes on "
                             "floating-point numbers and on 32- and 64-bit "
                             "integers only.",
                             modOperandsText(kind).c_str())));
  const bool isFloat = isFPType(kind);
  RETURN_ERR_IF_NOT(
      !isFloat || fmod == 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, "Mod of floating-point numbers needs fmod 1."));
  RETURN_IF_ERR(commonShape(*this, op, {A, B}));
  const std::string name = loadOperatorName(op);
  std::vector<NodeValue> both = function_->broadcastInputs(-1, {A, B});
  if (isFloat) {
    return addNodeAsOutput(op, function_->createFmod(name, both[0], both[1]));
  }
  // a - q * b, with q rounded toward zero (fmod 1: the dividend's sign) or
  // toward negative infinity (fmod 0: the divisor's sign), exact for every
  // integer kind.
  FloorDivNode *q = function_->createFloorDiv(name + ".quotient", both[0],
                                              both[1], /* truncate */ fmod);
  MulNode *qb = function_->createMul(name + ".product", q, both[1]);
  return addNodeAsOutput(op, function_->createSub(name, both[0], qb));
}

//===----------------------------------------------------------------------===//
// Operators of the system's own kinds
//===----------------------------------------------------------------------===//

/// Modulo: "divisor" (required, at least 1) and "sign_follow_divisor" (0
/// when absent), as the writer writes the node's members.
Error ONNXModelLoader::loadModulo(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  const onnx::AttributeProto *divisorArg;
  ASSIGN_VALUE_OR_RETURN_ERR(divisorArg,
                             requiredAttr(*this, op, dict, "divisor"));
  int64_t divisor;
  ASSIGN_VALUE_OR_RETURN_ERR(divisor, loadInt64Value(divisorArg));
  RETURN_ERR_IF_NOT(divisor >= 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, strFormat("The divisor %lld is not at least "
                                           "1.",
                                           (long long)divisor)));
  int64_t signFollow = 0;
  if (const onnx::AttributeProto *arg = findAttr(dict, "sign_follow_divisor")) {
    ASSIGN_VALUE_OR_RETURN_ERR(signFollow, loadInt64Value(arg));
  }
  ModuloNode *node = function_->createModulo(loadOperatorName(op), in, divisor,
                                             signFollow != 0);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

} // namespace tarq

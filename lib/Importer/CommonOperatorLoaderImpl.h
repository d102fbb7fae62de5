/*
 * Turns one operator record of a model into nodes of the graph function being built.
 * tryLoadCommonOperator looks the type name up in a table and calls that operator's loader, which
 * fetches its inputs by name, reads its attributes, checks shapes and axes, and builds nodes in
 * function_. The results go into namedValues_ under the operator's output names, where later
 * operators find them as inputs, so operators must be loaded after those that feed them. Weights
 * enter the same map as constants, and an operator whose inputs are constants can be run during
 * loading and replaced by its results.
 */
#ifndef TARQ_LIB_IMPORTER_COMMONOPERATORLOADERIMPL_H
#define TARQ_LIB_IMPORTER_COMMONOPERATORLOADERIMPL_H

// The bodies of the common operator loaders. Only the importers' sources
// include this file, each to instantiate CommonOperatorLoader for its own
// operator and attribute records; everyone else sees the declarations of
// tarq/Importer/CommonOperatorLoader.h and links against those instances.

#include "tarq/Importer/CommonOperatorLoader.h"

#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "google/protobuf/text_format.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringMap.h"

#include <onnx/onnxifi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tarq {

//===----------------------------------------------------------------------===//
// Output registration and inputs
//===----------------------------------------------------------------------===//

template <typename OpType>
std::string unexpectedNodeErrorMessage(const OpType &op,
                                       llvm::StringRef message) {
  // The record is printed in protobuf text form after the message, so a failure shows the
  // operator's inputs, outputs and attributes along with the reason.
  std::string text;
  google::protobuf::TextFormat::PrintToString(op, &text);
  return message.str() + "\n" + text;
}

// Puts the operator's name in front of a message. The loaders wrap their errors with it because a
// model can hold many operators of one type, and a bare "Output size mismatch" would not tell
// which one failed.
template <typename OpType, typename AttrType>
std::string CommonOperatorLoader<OpType, AttrType>::opErrMsg(
    const OpType &op, llvm::StringRef message) const {
  return strFormat(" [Operator-'%s'] : %s ", loadOperatorName(op).c_str(),
                   message.str().c_str());
}

// Looks an attribute up without inserting it, which operator[] on the map would do. The null
// result for an absent name is what lets loaders write "if (const AttrType *arg = ...)" and keep
// their default otherwise. The pointer belongs to the record behind the map, not to the caller.
template <typename OpType, typename AttrType>
const AttrType *
CommonOperatorLoader<OpType, AttrType>::findAttribute(const AttributeMap &dict,
                                                      const std::string &name) {
  auto it = dict.find(name);
  return it == dict.end() ? nullptr : it->second;
}

// Binds result i of the node to the operator's i-th output name. A negative numOutputs means as
// many as the operator names; a count such as the 1 passed by loadReshape leaves the further names
// unbound. An operator that names two outputs while its node has one result fails here with a
// negative count, and succeeds with a count of 1.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::addNodeAsOutput(const OpType &op,
                                                              Node *R,
                                                              int numOutputs) {
  // A null node is a programming error in a loader, not a property of the model, so it aborts the
  // process instead of returning an Error.
  CHECK(R) << "addNodeAsOutput: no node";
  const int numNames = op.output_size();
  RETURN_ERR_IF_NOT(numOutputs <= numNames,
                    "Can't register more than outputs in the operation.");
  const int n = numOutputs >= 0 ? numOutputs : numNames;
  // Both limits are checked before the loop, so a refused operator leaves no output half
  // registered. Without this one the loop would make a NodeValue for a result number the node does
  // not have.
  RETURN_ERR_IF_NOT(
      unsigned(n) <= R->getNumResults(),
      opErrMsg(op, strFormat("The operator names %d outputs, but its node "
                             "has %u results.",
                             n, R->getNumResults())));
  for (int i = 0; i < n; ++i) {
    namedValues_[op.output(i)] = NodeValue(R, unsigned(i));
  }
  return Error::success();
}

// The counterpart of addNodeAsOutput for outputs that come from different nodes: value i is bound
// to output name i. The counts must match exactly, since there is no partial form here.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::assignNodeOutputs(
    const OpType &op, llvm::ArrayRef<NodeValue> values) {
  RETURN_ERR_IF_NOT(values.size() == size_t(op.output_size()),
                    "Output size mismatch.");
  for (size_t i = 0, e = values.size(); i < e; ++i) {
    namedValues_[op.output(int(i))] = values[i];
  }
  return Error::success();
}

// ONNX marks an omitted optional input by an empty name when later inputs follow it, so a position
// inside the input list can still hold no input. Callers that treat an input as optional must ask
// this and not just compare against input_size().
template <typename OpType, typename AttrType>
bool CommonOperatorLoader<OpType, AttrType>::hasInput(const OpType &op,
                                                      int idx) {
  return idx < op.input_size() && !op.input(idx).empty();
}

// Resolves the input's name to the value registered for it. The index is compared as a signed
// 64-bit number against the protobuf's int count, so no signed-unsigned mix decides the result. A
// record with too few inputs therefore gives an error naming the operator, where op.input(idx)
// would read past the list.
template <typename OpType, typename AttrType>
Expected<NodeValue>
CommonOperatorLoader<OpType, AttrType>::getNthInput(const OpType &op,
                                                    unsigned idx) {
  RETURN_ERR_IF_NOT(
      int64_t(idx) < int64_t(op.input_size()),
      opErrMsg(op, strFormat("The operator has %d inputs; input %u is "
                             "missing.",
                             op.input_size(), idx)));
  NodeValue value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, getNodeValueByName(op.input(idx), false));
  return value;
}

//===----------------------------------------------------------------------===//
// Attribute conventions
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Expected<std::vector<unsigned>>
CommonOperatorLoader<OpType, AttrType>::getDilations(
    const AttributeMap &dict, const std::vector<unsigned> &defaultValue) {
  // The single-number form is tried first and wins if both attributes are present. It is spread
  // over two spatial dimensions: a dilation of 2 becomes {2, 2}.
  if (const AttrType *arg = findAttribute(dict, "dilation")) {
    int32_t dilation;
    ASSIGN_VALUE_OR_RETURN_ERR(dilation, loadIntValue(arg));
    // Refused before the cast, because unsigned(-1) would turn into 4294967295 and pass on as a
    // huge dilation.
    if (dilation < 0) {
      return detail::makeIntRangeError(arg->name(), dilation, "unsigned");
    }
    return std::vector<unsigned>{unsigned(dilation), unsigned(dilation)};
  }
  if (const AttrType *arg = findAttribute(dict, "dilations")) {
    return getShape<unsigned>(arg, false);
  }
  return defaultValue;
}

// The attribute is an integer flag: zero is false and other values are true. The default comes
// from the caller, so the loaders of different formats can supply their own.
template <typename OpType, typename AttrType>
Expected<bool> CommonOperatorLoader<OpType, AttrType>::getCountIncludePads(
    const AttributeMap &dict, bool defaultValue) {
  if (const AttrType *arg = findAttribute(dict, "count_include_pad")) {
    int32_t value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, loadIntValue(arg));
    return value != 0;
  }
  return defaultValue;
}

// A non-zero "length1" promises that the segments have length one, which becomes
// LengthsMode::AllOne. Without the attribute the mode is Variable, which promises nothing, so a
// model that lacks the hint still loads correctly.
template <typename OpType, typename AttrType>
Expected<LengthsMode> CommonOperatorLoader<OpType, AttrType>::getLengthsMode(
    const AttributeMap &dict) const {
  if (const AttrType *arg = findAttribute(dict, "length1")) {
    int32_t value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, loadIntValue(arg));
    return value != 0 ? LengthsMode::AllOne : LengthsMode::Variable;
  }
  return LengthsMode::Variable;
}

// NaN stands for "no average given". A number such as 0 could be mistaken for a real average,
// while NaN compares unequal to itself and has to be tested for with an isnan-style check.
template <typename OpType, typename AttrType>
Expected<float> CommonOperatorLoader<OpType, AttrType>::getAvgLength(
    const AttributeMap &dict) const {
  if (const AttrType *arg = findAttribute(dict, "average_lookup_length")) {
    return loadFloatValue(arg);
  }
  return std::numeric_limits<float>::quiet_NaN();
}

//===----------------------------------------------------------------------===//
// Common operator dispatch
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Expected<bool> CommonOperatorLoader<OpType, AttrType>::tryLoadCommonOperator(
    llvm::StringRef typeName, const OpType &op, AttributeMap &dict) {
  using Self = CommonOperatorLoader<OpType, AttrType>;
  using Handler =
      Error (*)(Self &, llvm::StringRef, const OpType &, AttributeMap &);
  // One row per common type name; a row passes the loader what it takes of
  // the type name T and the attribute map A.
#define TARQ_COMMON_OP(NAME, CALL)                                             \
  {                                                                            \
    NAME,                                                                      \
        [](Self &L, llvm::StringRef T, const OpType &op,                       \
           AttributeMap &A) -> Error {                                         \
          (void)T;                                                             \
          (void)A;                                                             \
          return L.CALL;                                                       \
        }                                                                      \
  }
  // Built once per instantiation of the template, on the first call, and then shared by its
  // loaders. The lambdas capture nothing, which is what lets them convert to the plain function
  // pointer Handler; the loader is passed as L for the same reason. Loaders that serve several
  // types, such as loadArithmetic, also receive T and branch on it, so a new row pointing at one
  // of them needs a matching branch there.
  static const llvm::StringMap<Handler> table = {
      TARQ_COMMON_OP("Relu", loadRelu(op, A)),
      TARQ_COMMON_OP("Sigmoid", loadSigmoid(op, A)),
      TARQ_COMMON_OP("Tanh", loadTanh(op, A)),
      TARQ_COMMON_OP("Exp", loadExp(op, A)),
      TARQ_COMMON_OP("Log", loadLog(op, A)),
      TARQ_COMMON_OP("Neg", loadNeg(op, A)),
      TARQ_COMMON_OP("Abs", loadAbs(op, A)),
      TARQ_COMMON_OP("Ceil", loadCeil(op, A)),
      TARQ_COMMON_OP("Floor", loadFloor(op, A)),
      TARQ_COMMON_OP("Shape", loadShape(op, A)),
      TARQ_COMMON_OP("Sqrt", loadSqrt(op, A)),
      TARQ_COMMON_OP("Sqr", loadSqr(op, A)),
      TARQ_COMMON_OP("Reciprocal", loadReciprocal(op, A)),
      TARQ_COMMON_OP("Sum", loadSum(op, A)),
      TARQ_COMMON_OP("LRN", loadLRN(op, A)),
      TARQ_COMMON_OP("Min", loadMinMax(T, op, A)),
      TARQ_COMMON_OP("Max", loadMinMax(T, op, A)),
      TARQ_COMMON_OP("Add", loadArithmetic(T, op, A)),
      TARQ_COMMON_OP("Sub", loadArithmetic(T, op, A)),
      TARQ_COMMON_OP("Mul", loadArithmetic(T, op, A)),
      TARQ_COMMON_OP("Div", loadArithmetic(T, op, A)),
      TARQ_COMMON_OP("Pow", loadArithmetic(T, op, A)),
      TARQ_COMMON_OP("Split", loadSplit(op, A)),
      TARQ_COMMON_OP("Reshape", loadReshape(op, A)),
      TARQ_COMMON_OP("Flatten", loadFlatten(op, A)),
      TARQ_COMMON_OP("Dropout", loadIdentity(op, A)),
      TARQ_COMMON_OP("Identity", loadIdentity(op, A)),
      TARQ_COMMON_OP("Alias", loadIdentity(op, A)),
      TARQ_COMMON_OP("ReduceMean", loadReduceOp(T, op, A)),
      TARQ_COMMON_OP("ReduceSum", loadReduceOp(T, op, A)),
      TARQ_COMMON_OP("ReduceProd", loadReduceOp(T, op, A)),
      TARQ_COMMON_OP("ReduceMin", loadReduceOp(T, op, A)),
      TARQ_COMMON_OP("ReduceMax", loadReduceOp(T, op, A)),
      TARQ_COMMON_OP("BatchMatMul", loadBatchMatMul(op, A)),
      TARQ_COMMON_OP("BatchOneHot", loadBatchOneHot(op)),
      TARQ_COMMON_OP("SparseLengthsSum", loadSparseLengthsSum(op, A)),
      TARQ_COMMON_OP("SparseLengthsWeightedSum",
                     loadSparseLengthsWeightedSum(op, A)),
      TARQ_COMMON_OP("EmbeddingBag", loadEmbeddingBag(op, A)),
      TARQ_COMMON_OP("Embedding", loadEmbedding(op, A)),
      TARQ_COMMON_OP("LengthsToRanges", loadLengthsToRanges(op)),
      TARQ_COMMON_OP("BatchBoxCox", loadBatchBoxCox(op)),
      TARQ_COMMON_OP("DotProduct", loadDotProduct(op)),
      TARQ_COMMON_OP("ReplaceNaN", loadReplaceNaN(op, A)),
      TARQ_COMMON_OP("LengthsSum", loadLengthsSum(op)),
      TARQ_COMMON_OP("ExpandDims", loadExpandDims(op, A)),
      TARQ_COMMON_OP("SparseToDense", loadSparseToDense(op, A)),
      TARQ_COMMON_OP("SparseToDenseMask", loadSparseToDenseMask(op, A)),
      TARQ_COMMON_OP("Gather", loadGatherOps(T.str(), op, A)),
      TARQ_COMMON_OP("BatchGather", loadGatherOps(T.str(), op, A)),
      TARQ_COMMON_OP("GatherND", loadGatherND(T.str(), op, A)),
      TARQ_COMMON_OP("GatherRanges", loadGatherRanges(T.str(), op, A)),
      TARQ_COMMON_OP("Less", loadLess(op, A)),
      TARQ_COMMON_OP("And", loadLogicalOps(T, op)),
      TARQ_COMMON_OP("Or", loadLogicalOps(T, op)),
      TARQ_COMMON_OP("Xor", loadLogicalOps(T, op)),
      TARQ_COMMON_OP("Not", loadNotOp(T, op)),
  };
#undef TARQ_COMMON_OP
  // False means that the type is not a common one and that nothing was built or registered, so the
  // caller can go on to its own operators. A common operator that fails to load gives an Error
  // instead, which keeps "unknown" apart from "broken".
  auto it = table.find(typeName);
  if (it == table.end()) {
    return false;
  }
  RETURN_IF_ERR(it->second(*this, typeName, op, dict));
  return true;
}

//===----------------------------------------------------------------------===//
// Checks shared by the loaders. The builders treat malformed arguments as
// broken invariants, so every shape, axis and size a model supplies is
// checked before a builder sees it.
//===----------------------------------------------------------------------===//

namespace detail {
/// "[2, 3]", for messages.
inline std::string shapeText(llvm::ArrayRef<dim_t> dims) {
  // An empty list prints as "[]", which is how a scalar's shape appears in messages.
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

/// The common shape of \p a and \p b aligned at their last dims, or false
/// when a pair of sizes differs with neither being 1.
inline bool broadcastShape(llvm::ArrayRef<dim_t> a, llvm::ArrayRef<dim_t> b,
                           ShapeVector &shape) {
  // Sizes are compared from the last dimension backwards, with 1 standing in where the shorter
  // shape has run out. For [2, 1, 4] and [3, 1] the pairs are 4 and 1, 1 and 3, 2 and 1, so the
  // shape becomes [2, 3, 4]. A size of 0 meets 1 and gives 0, but does not meet 3. When the result
  // is false, the shape is only partly filled and must not be used.
  const size_t rank = std::max(a.size(), b.size());
  shape.assign(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    const dim_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const dim_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) {
      return false;
    }
    shape[rank - 1 - i] = x == 1 ? y : x;
  }
  return true;
}

/// Whether a splat of \p kind holds \p value exactly.
inline bool splatHoldsExactly(ElemKind kind, float value) {
  if (isFloatElemKind(kind)) {
    // The exponents the loaders use (0.5, 2, -1) are exact in every float
    // kind.
    return true;
  }
  // The kinds left at this point are not floating-point ones, so a value with a fraction cannot be
  // held. An exponent of 0.5 stops here, since trunc gives 0.
  if (std::trunc(value) != value) {
    return false;
  }
  // Whole values still have to lie in the kind's range: 2 suits UInt8ITy but not BoolTy, and -1
  // suits Int32ITy but not UInt8ITy. A kind without a case is refused, so a new element kind has
  // to be added here before a loader can splat an exponent of it.
  switch (kind) {
  case ElemKind::BoolTy:
    return value == 0.0f || value == 1.0f;
  case ElemKind::UInt8ITy:
    return value >= 0.0f && value <= 255.0f;
  case ElemKind::Int32ITy:
  case ElemKind::Int64ITy:
    return std::fabs(value) <= 2147483647.0f;
  default:
    return false;
  }
}
} // namespace detail

// Asks checkTypeShape whether a tensor of this kind and shape can exist, and adds the operator's
// name to its complaint while keeping the error code. Loaders call it on a shape they computed
// themselves, before they hand that shape to a builder.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::checkResultShape(
    const OpType &op, ElemKind kind, llvm::ArrayRef<dim_t> dims) const {
  // Taking the value out also consumes the Error; a null pointer means that the check passed.
  std::unique_ptr<ErrorValue> why = takeErrorValue(checkTypeShape(kind, dims));
  if (!why) {
    return Error::success();
  }
  return MAKE_ERR(opErrMsg(op, why->getMessage()), why->getErrorCode());
}

// Guards loaders whose operator reads a leading or trailing dimension of a value: a scalar has an
// empty dims list, and dims()[0] or back() on it would read outside the list. The text in what
// names the operand in the message.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::checkMinRank(
    const OpType &op, NodeValue value, size_t minRank, const char *what) const {
  const size_t rank = value.dims().size();
  RETURN_ERR_IF_NOT(
      rank >= minRank,
      opErrMsg(op, strFormat("%s must have at least %zu dimension(s), but has "
                             "%zu.",
                             what, minRank, rank)));
  return Error::success();
}

// Checks the two broadcasting conventions. With a negative axis both operands may stretch, aligned
// at their last dimensions, and the joint shape can be larger than either, so its size is checked
// too. With an axis from 0 on, b is laid onto a starting at that dimension: a of [2, 3, 4] and b
// of [3] fit at axis 1, but not at axis 2, where 3 meets 4.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::checkBroadcast(
    const OpType &op, int axis, NodeValue a, NodeValue b) const {
  llvm::ArrayRef<dim_t> x = a.dims();
  llvm::ArrayRef<dim_t> y = b.dims();
  if (axis < 0) {
    ShapeVector shape;
    RETURN_ERR_IF_NOT(
        detail::broadcastShape(x, y, shape),
        opErrMsg(op, strFormat("Shapes %s and %s cannot be broadcast to one "
                               "shape.",
                               detail::shapeText(x).c_str(),
                               detail::shapeText(y).c_str())));
    return checkResultShape(op, a.getElementType(), shape);
  }
  // The length test comes first and feeds the loop condition, so x[axis + i] is read only when b
  // lies wholly inside a's dimensions. Only b may stretch here, so a 1 in a does not match a
  // larger size in b. The joint shape is then a's own, and no new shape needs checking.
  bool fits = size_t(axis) + y.size() <= x.size();
  for (size_t i = 0; fits && i < y.size(); ++i) {
    fits = y[i] == 1 || y[i] == x[axis + i];
  }
  RETURN_ERR_IF_NOT(
      fits, opErrMsg(op, strFormat("The shape %s cannot be broadcast onto %s "
                                   "at axis %d.",
                                   detail::shapeText(y).c_str(),
                                   detail::shapeText(x).c_str(), axis)));
  return Error::success();
}

// The path by which the comparison, logical, min/max and broadcasting arithmetic loaders build a
// two-operand node of class T. The shapes are checked first, so a model with operands that do not
// meet gets an Error here and not a failed invariant in the builder.
template <typename OpType, typename AttrType>
template <class T>
Expected<Node *> CommonOperatorLoader<OpType, AttrType>::createBroadcastNode(
    const OpType &op, const std::string &name, int axis, NodeValue a,
    NodeValue b) {
  RETURN_IF_ERR(checkBroadcast(op, axis, a, b));
  Node *N = function_->createNodeWithBroadcast<T>(name, axis, a, b);
  return N;
}

// Binds a value, not a node, to the first output name. This serves operators that pass an input
// through: the value may be a constant, a placeholder or some later result of a node, which
// addNodeAsOutput, binding results from 0 on, could not express.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::registerValueAsOutput(
    const OpType &op, NodeValue value) {
  RETURN_ERR_IF_NOT(op.output_size() > 0,
                    opErrMsg(op, "The operator names no output."));
  namedValues_[op.output(0)] = value;
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Elementwise, activation, comparison and logical operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
template <typename BuildFn>
Error CommonOperatorLoader<OpType, AttrType>::loadUnaryOp(const OpType &op,
                                                          BuildFn build) {
  // The shared body of the one-input loaders. The caller's build function supplies just the node;
  // fetching the input, naming and registering stay here, so a change to them reaches every
  // operator loaded this way.
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  Node *N = build(function_, loadOperatorName(op), in);
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// Defines one member loader that forwards to loadUnaryOp with the given builder. The attribute map
// is unnamed because these operators read none of it; an attribute on such a record is ignored. An
// operator with parameters needs a loader written out in full.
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

// Expresses square root, square and reciprocal as a power with a fixed exponent: 0.5, 2 and -1.
// The exponent becomes a constant splat beside the input, so the element kind decides whether the
// node can be built directly, has to pass through float, or must be refused.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadPowOp(const OpType &op,
                                                        float exponent) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  const std::string name = loadOperatorName(op);
  const ElemKind kind = in.getElementType();
  Node *result = nullptr;
  if (isQuantizedElemKind(kind) && !isFusedQuantizedElemKind(kind)) {
    // A splat of the quantized type would round the exponent to the type's
    // grid (0.5 at scale 0.3 reads as 0.6): the power is taken in float and
    // quantized back to the input's type.
    NodeValue real =
        function_->createDequantize(name + ".dequantize", in, ElemKind::FloatTy)
            ->getResult();
    PowNode *pow = function_->createPow(name, real, exponent);
    result = function_->createQuantize(name + ".quantize", pow->getResult(),
                                       in.getType());
  } else {
    // An integer splat would cut the exponent to a whole number: 0.5 would become 0, and a square
    // root would return 1 for each element. Sqrt of an Int32ITy input is therefore an error, while
    // Sqr of it is accepted, since 2 is exact there.
    RETURN_ERR_IF_NOT(
        detail::splatHoldsExactly(kind, exponent),
        opErrMsg(op, strFormat("The exponent %g has no exact value of the "
                               "input's element kind %s.",
                               double(exponent),
                               Type::getElementName(kind).str().c_str())));
    result = function_->createPow(name, in, exponent);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSqrt(const OpType &op,
                                                       AttributeMap &) {
  return loadPowOp(op, 0.5f);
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

// Adds up one or more inputs. A first pass collects them, compares element types and works out the
// common shape; nodes are built only after the shapes have been checked. One input is passed
// through, two become an Add, and more are stacked and reduced.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSum(const OpType &op,
                                                      AttributeMap &) {
  const int numInputs = op.input_size();
  RETURN_ERR_IF_NOT(numInputs > 0,
                    opErrMsg(op, "Sum needs at least one input."));
  // Formats that broadcast Sum multidirectionally take inputs of shapes
  // that meet in one; others take one shape. The element types agree.
  const bool broadcasts = hasMultidirectionalBroadcast("Sum");
  // Holds the inputs in record order; inputs[0] is the reference that later element types are
  // compared with. The variable shape below starts as its dims and grows as further inputs are
  // joined in.
  std::vector<NodeValue> inputs;
  inputs.reserve(numInputs);
  ShapeVector shape;
  for (int i = 0; i < numInputs; ++i) {
    NodeValue in;
    ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, unsigned(i)));
    inputs.push_back(in);
    if (i == 0) {
      shape.assign(in.dims().begin(), in.dims().end());
      continue;
    }
    const Type &first = *inputs[0].getType();
    const Type &type = *in.getType();
    // Quantized inputs must also share scale and offset. The same stored integer stands for
    // different real numbers under different parameters, so stacking such inputs into one tensor
    // would misread some of them.
    const bool sameElements =
        type.getElementType() == first.getElementType() &&
        (!type.isQuantizedType() || (type.getScale() == first.getScale() &&
                                     type.getOffset() == first.getOffset()));
    RETURN_ERR_IF_NOT(
        sameElements,
        opErrMsg(op, strFormat("Sum: input %d holds %s elements, input 0 %s.",
                               i, type.getElementName().str().c_str(),
                               first.getElementName().str().c_str())));
    // A separate result is needed because broadcastShape overwrites its output while still reading
    // its inputs. It also leaves shape intact for the message below. Inputs of [3, 1], [1, 4] and
    // [2, 1, 1] take shape from [3, 1] to [3, 4] and then to [2, 3, 4].
    ShapeVector joined;
    const bool fits = broadcasts
                          ? detail::broadcastShape(shape, in.dims(), joined)
                          : in.dims() == llvm::ArrayRef<dim_t>(shape);
    RETURN_ERR_IF_NOT(
        fits, opErrMsg(op, strFormat("Sum: input %d of shape %s does not "
                                     "match the shape %s of the others.",
                                     i, detail::shapeText(in.dims()).c_str(),
                                     detail::shapeText(shape).c_str())));
    if (broadcasts) {
      shape = joined;
    }
  }
  RETURN_IF_ERR(checkResultShape(op, inputs[0].getElementType(), shape));
  // Three or more inputs are stacked along a new leading dimension, so the largest tensor built is
  // not the result but the stack: three inputs of [2, 3] need [3, 2, 3]. It has one dimension more
  // and numInputs times the elements, and can exceed a limit that the result meets.
  if (numInputs > 2) {
    ShapeVector stackedDims = shape;
    stackedDims.insert(stackedDims.begin(), dim_t(numInputs));
    RETURN_IF_ERR(
        checkResultShape(op, inputs[0].getElementType(), stackedDims));
  }
  // Inputs that already have the common shape are left alone. The others are stretched with their
  // last dimensions aligned: [4] goes into [2, 3, 4] at axis 3 - 1 = 2. The loop takes references
  // so that the stretched value replaces the original in the list.
  for (NodeValue &in : inputs) {
    if (in.dims() != llvm::ArrayRef<dim_t>(shape)) {
      in = function_
               ->createBroadcast("broadcast_" + in.getNode()->getName().str(),
                                 in, shape,
                                 unsigned(shape.size() - in.dims().size()))
               ->getResult();
    }
  }
  // This comes after the loop that fills inputs and the shape check. No node is built; the output
  // name becomes another name for the input's value.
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
  // Three inputs of [2, 3], each expanded to [1, 2, 3], join to [3, 2, 3], and the reduction over
  // axis 0 brings back [2, 3]. Both axes must stay the one that createExpandDims inserted.
  ConcatNode *concat = function_->createConcat(name, stacked, 0);
  Node *sum = function_->createBatchedReduceAdd(name, concat->getResult(), {0});
  RETURN_IF_ERR(addNodeAsOutput(op, sum));
  return Error::success();
}

// Takes the extremum of n inputs as a chain of n - 1 two-operand nodes: for a, b and c it builds
// the minimum of a and b, then that result's minimum with c. Shapes broadcast in both directions
// at each link, so the running result may gain dimensions on the way.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadMinMax(
    llvm::StringRef typeName, const OpType &op, AttributeMap &) {
  NodeValue result;
  ASSIGN_VALUE_OR_RETURN_ERR(result, getNthInput(op, 0));
  const bool isMin = typeName == "Min";
  RETURN_ERR_IF_NOT(isMin || typeName == "Max",
                    opErrMsg(op, "Invalid min or max operator"));
  // With a single input the loop below would not run and N would stay null, which addNodeAsOutput
  // treats as a fatal error. The input itself is the extremum.
  if (op.input_size() == 1) {
    RETURN_IF_ERR(registerValueAsOutput(op, result));
    return Error::success();
  }
  // Both formats define the extremum over every input, not only two.
  const std::string name = loadOperatorName(op);
  Node *N = nullptr;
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
    // The link just built becomes the left operand of the next one. After the loop N is the last
    // link, the one that has seen all the inputs.
    result = N->getNthResult(0);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// Loads Add, Sub, Mul, Div and Pow. It settles first whether the operands broadcast, then at which
// axis, and last builds the node by type name. Formats with multidirectional broadcasting keep the
// axis at -1; others lay the second operand onto the first at a chosen axis.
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
  // Operands of different rank can meet only by broadcasting, so it is switched on when their
  // shapes allow it even if the record did not ask for it. Shapes [2, 3] and [3] are such a pair.
  // Operands of equal rank are left to what the record or the format says.
  if (!broadcast && rank0 != rank1) {
    ShapeVector shape;
    if (detail::broadcastShape(in0.dims(), in1.dims(), shape)) {
      broadcast = true;
    } else {
      LOG(WARNING) << "Invalid broadcast rule for inputs of " << name;
    }
  }

  // The value -1 doubles as "multidirectional" for checkBroadcast and as "not given" in the
  // attribute. It therefore stays untouched for formats that broadcast both ways, whose records
  // have no axis to read.
  int axis = -1;
  if (broadcast && !hasMultidirectionalBroadcast(typeName)) {
    if (const AttrType *arg = findAttribute(dict, "axis")) {
      ASSIGN_VALUE_OR_RETURN_ERR(axis, loadIntValue(arg));
      RETURN_ERR_IF_NOT(axis >= -1,
                        opErrMsg(op, strFormat("Axis value %d is invalid for "
                                               "broadcasting.",
                                               axis)));
    }
    // The default aligns the last dims; it is negative, and so
    // multidirectional, when in1 has more dims than in0.
    if (axis == -1) {
      // Ranks 4 and 1 give axis 3, so the second operand meets the last dimension; equal ranks
      // give 0. Ranks 1 and 3 give -2, which checkBroadcast handles like -1.
      axis = rank0 - rank1;
    }
  }

  if (typeName == "Pow" && in1.getElementType() != in0.getElementType()) {
    // ONNX types the exponent apart from the base (an integer exponent of a
    // float base); the node takes both of one kind, so the exponent is
    // converted to the base's.
    const ElemKind baseKind = in0.getElementType();
    // Conversion between kinds is a plain change of number format and carries no scale or offset,
    // so a quantized base or exponent is turned away with the code for unsupported data types.
    RETURN_ERR_IF_NOT(
        !isQuantizedElemKind(baseKind) &&
            !isQuantizedElemKind(in1.getElementType()),
        opErrMsg(op, strFormat("Pow of a %s base by a %s exponent is not "
                               "supported.",
                               Type::getElementName(baseKind).str().c_str(),
                               in1.getType()->getElementName().str().c_str())),
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
    // Checked ahead of the conversion, although createBroadcastNode checks again: otherwise
    // operands that do not fit would leave a ConvertTo node in the function that nothing uses. The
    // converted exponent keeps its own dims, so the outcome is the same for both checks.
    RETURN_IF_ERR(checkBroadcast(op, broadcast ? axis : -1, in0, in1));
    in1 = function_
              ->createConvertTo(name + ".exponent", in1,
                                module_.uniqueType(baseKind, in1.dims()))
              ->getResult();
  }

  Node *N = nullptr;
// One expansion per type name. Each registers its node and returns, so reaching the line after the
// last expansion means that the type name matched none of them. Both operands are passed to the
// plain builder as they are, without an axis.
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
  return MAKE_ERR("Unsupported arithmetic typeName");
}

// The comparison broadcasts both operands with their last dimensions aligned, whatever attributes
// the record carries; an axis attribute is not read. Operand order matters, as the node tests a <
// b.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLess(const OpType &op,
                                                       AttributeMap &) {
  NodeValue a, b;
  ASSIGN_VALUE_OR_RETURN_ERR(a, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(b, getNthInput(op, 1));
  Node *N;
  ASSIGN_VALUE_OR_RETURN_ERR(
      N, createBroadcastNode<CmpLTNode>(op, loadOperatorName(op), -1, a, b));
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// Loads the two-operand logical operators with multidirectional broadcasting. There is no
// attribute parameter, so an axis or broadcast attribute of the record plays no part. Not has one
// operand and goes through loadNotOp instead.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLogicalOps(
    llvm::StringRef typeName, const OpType &op) {
  const std::string name = loadOperatorName(op);
  NodeValue a, b;
  ASSIGN_VALUE_OR_RETURN_ERR(a, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(b, getNthInput(op, 1));
  Node *N = nullptr;
  if (typeName == "And") {
    ASSIGN_VALUE_OR_RETURN_ERR(
        N, createBroadcastNode<AndNode>(op, name, -1, a, b));
  } else if (typeName == "Or") {
    ASSIGN_VALUE_OR_RETURN_ERR(N,
                               createBroadcastNode<OrNode>(op, name, -1, a, b));
  } else if (typeName == "Xor") {
    ASSIGN_VALUE_OR_RETURN_ERR(
        N, createBroadcastNode<XorNode>(op, name, -1, a, b));
  } else {
    return MAKE_ERR("Unsupported Logical Operator");
  }
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Shape and layout operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadShape(const OpType &op,
                                                        AttributeMap &) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  // The output name is used directly below, and not through a helper that compares the counts
  // first, so an empty output list has to be caught here.
  RETURN_ERR_IF_NOT(op.output_size() > 0,
                    opErrMsg(op, "The operator names no output."));
  llvm::ArrayRef<dim_t> dims = in.dims();
  // Shapes are fixed at load time, so the answer is a constant and no node is built. An input of
  // [2, 3, 4] gives a one-dimensional tensor of three int64 values: 2, 3 and 4. Being a constant,
  // it can in turn serve as the shape input of a Reshape, which must be known during loading.
  Tensor T(ElemKind::Int64ITy, {dim_t(dims.size())});
  auto H = T.getHandle<int64_t>();
  for (size_t i = 0; i < dims.size(); ++i) {
    H.raw(i) = int64_t(dims[i]);
  }
  RETURN_IF_ERR(createAndRegisterConstant(op.output(0), std::move(T), "*"));
  return Error::success();
}

// Cuts the input along one axis into as many pieces as the operator names outputs, equally or by
// the "split" list. The sizes are checked completely before createSplit runs, since the pieces
// must cover the axis exactly.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSplit(const OpType &op,
                                                        AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  // Sizes given as an input would be ignored and the split made wrong.
  RETURN_ERR_IF_NOT(op.input_size() < 2 || op.input(1).empty(),
                    opErrMsg(op, "Split sizes given as an input are not "
                                 "supported."));
  llvm::ArrayRef<dim_t> dims = in.dims();
  unsigned axis = 0;
  if (const AttrType *arg = findAttribute(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, int(dims.size())));
  }
  // With no axis attribute the axis is 0, which a scalar does not have. Without this test
  // dims[axis] below would read past an empty list.
  RETURN_ERR_IF_NOT(axis < dims.size(),
                    opErrMsg(op, "Split of an input without dimensions."));
  std::vector<dim_t> sizes;
  if (const AttrType *arg = findAttribute(dict, "split")) {
    ASSIGN_VALUE_OR_RETURN_ERR(sizes, getShape<dim_t>(arg, false));
  }
  const int numOutputs = op.output_size();
  RETURN_ERR_IF_NOT(numOutputs > 0, opErrMsg(op, "Split has no outputs."));
  const dim_t length = dims[axis];
  // An empty list asks for equal parts: size 12 over 3 outputs gives 4 each, while size 7 over 3
  // leaves a remainder of 1 and is refused. The modulo relies on numOutputs having been found
  // positive just before.
  if (sizes.empty()) {
    RETURN_ERR_IF_NOT(
        length % unsigned(numOutputs) == 0,
        opErrMsg(op, strFormat("Dimension %u of size %u does not split into "
                               "%d equal parts.",
                               axis, length, numOutputs)));
  } else {
    RETURN_ERR_IF_NOT(
        sizes.size() == size_t(numOutputs),
        opErrMsg(op, strFormat("The split list has %zu sizes for %d outputs.",
                               sizes.size(), numOutputs)));
    // Summed in 64 bits because the sizes are 32-bit. In 32 bits the list {4294967295, 5} would
    // wrap to 4 and pass for an axis of size 4.
    uint64_t total = 0;
    for (dim_t s : sizes) {
      total += s;
    }
    RETURN_ERR_IF_NOT(
        total == length,
        opErrMsg(op, strFormat("The split sizes add up to %lu, but dimension "
                               "%u has size %u.",
                               (unsigned long)total, axis, length)));
  }
  // Each piece is a node of its own, so the outputs are registered one by one from this list and
  // not as the results of one node. The list is filled in output order.
  std::vector<SliceNode *> slices;
  function_->createSplit(loadOperatorName(op), in, unsigned(numOutputs), axis,
                         sizes, slices);
  for (int i = 0; i < numOutputs; ++i) {
    namedValues_[op.output(i)] = slices[i]->getResult();
  }
  return Error::success();
}

// The new shape comes either as an attribute or as a second input, and giving both is an error,
// since neither has precedence. The requested numbers are gathered as signed 64-bit values first,
// because 0 and -1 have special meanings, and are resolved to real dimensions afterwards.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadReshape(const OpType &op,
                                                          AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  const AttrType *shapeArg = findAttribute(dict, "shape");
  std::vector<int64_t> requested;
  if (hasInput(op, 1)) {
    RETURN_ERR_IF_NOT(!shapeArg,
                      opErrMsg(op, "Reshape: Cannot specify new shape by both "
                                   "argument and input."));
    // Result shapes are part of the graph's types and must be known while loading, so a shape
    // computed at run time cannot be used. One that was folded to a constant, such as the result
    // of loadShape, can.
    Constant *C = getConstantByNameOrNull(op.input(1));
    RETURN_ERR_IF_NOT(C, opErrMsg(op, "Reshape: Non-constant shape tensors "
                                      "are unsupported by Tarq."));
    const Tensor &T = C->getPayload();
    requested.reserve(T.size());
    // The element kind decides the width in which the constant is read; reading Int32ITy data
    // through an int64 handle would merge neighbouring values. The unsigned 8-bit form cannot
    // express -1, so it has no inferred dimension.
    switch (T.getElementType()) {
    case ElemKind::Int64ITy:
      for (int64_t v : T.getHandle<int64_t>()) {
        requested.push_back(v);
      }
      break;
    case ElemKind::Int32ITy:
      for (int32_t v : T.getHandle<int32_t>()) {
        requested.push_back(v);
      }
      break;
    case ElemKind::UInt8ITy:
      for (uint8_t v : T.getHandle<uint8_t>()) {
        requested.push_back(v);
      }
      break;
    default:
      return MAKE_ERR(opErrMsg(
          op, strFormat("Reshape: The shape constant of element kind %s holds "
                        "no integer dimensions.",
                        T.getType().getElementName().str().c_str())));
    }
  } else if (shapeArg) {
    ASSIGN_VALUE_OR_RETURN_ERR(requested, getShape<int64_t>(shapeArg, false));
  } else {
    return MAKE_ERR(opErrMsg(op, "Reshape: Missing output shape information "
                                 "for the Reshape operator."));
  }

  // 0 copies the input's dim at its position, -1 is inferred from the
  // element count.
  llvm::ArrayRef<dim_t> inDims = in.dims();
  // The inferred position keeps this 0 until the quotient is known. For an input of [2, 3, 4] and
  // a request of [0, -1], position 0 copies 2 and product becomes 2; position 1 is remembered in
  // inferred, and 24 / 2 = 12 makes the result [2, 12].
  std::vector<dim_t> dims(requested.size(), 0);
  uint64_t product = 1;
  bool overflow = false;
  int inferred = -1;
  for (size_t i = 0; i < requested.size(); ++i) {
    const int64_t v = requested[i];
    if (v == -1) {
      RETURN_ERR_IF_NOT(inferred < 0,
                        opErrMsg(op, "Reshape: At most one dimension of the "
                                     "new shape can be -1."));
      inferred = int(i);
      continue;
    }
    if (v == 0) {
      // A 0 can be copied only from a position that the input has: a third entry of 0 is an error
      // for an input of two dimensions.
      RETURN_ERR_IF_NOT(
          i < inDims.size(),
          opErrMsg(op, strFormat("Reshape: The new shape copies dimension "
                                 "%zu, but the input has %zu dimensions.",
                                 i, inDims.size())));
      dims[i] = inDims[i];
    } else {
      RETURN_ERR_IF_NOT(
          v > 0 && uint64_t(v) <= std::numeric_limits<dim_t>::max(),
          opErrMsg(op, strFormat("Reshape: The new shape holds %lld, which is "
                                 "no dimension.",
                                 (long long)v)));
      dims[i] = dim_t(v);
    }
    // The builtin stores the wrapped product and reports the overflow. The flag collects reports
    // with |= so that a later multiplication that does not overflow cannot hide an earlier one.
    // The inferred dimension skips this line through continue and is not part of the product.
    overflow |= __builtin_mul_overflow(product, uint64_t(dims[i]), &product);
  }
  RETURN_ERR_IF_NOT(!overflow,
                    opErrMsg(op, "Reshape: The new shape has more elements "
                                 "than a tensor can hold."));
  if (inferred >= 0) {
    // The product is the divisor below. It is 0 when a copied dimension is 0, and then no single
    // value of -1 follows from the element count.
    RETURN_ERR_IF_NOT(product != 0,
                      opErrMsg(op, "Reshape: The dimension -1 cannot be "
                                   "inferred when the other dimensions "
                                   "multiply to 0."));
    // Rounded down: an element count that does not divide is refused by
    // the node's verification.
    const uint64_t quotient = uint64_t(in.getType()->size()) / product;
    // The quotient is computed in 64 bits and narrowed to dim_t afterwards; a larger one would be
    // cut to an unrelated smaller dimension.
    RETURN_ERR_IF_NOT(
        quotient <= std::numeric_limits<dim_t>::max(),
        opErrMsg(op, strFormat("Reshape: The inferred dimension %lu does not "
                               "fit 32 bits.",
                               (unsigned long)quotient)));
    dims[inferred] = dim_t(quotient);
  }
  RETURN_IF_ERR(checkResultShape(op, in.getElementType(), dims));
  ReshapeNode *R =
      function_->createReshape(loadOperatorName(op), in, dims, "*");
  // A Caffe2 Reshape lists the old shape as a second output; it stays
  // unregistered.
  RETURN_IF_ERR(addNodeAsOutput(op, R, 1));
  return Error::success();
}

// Reduces the input to a matrix: the dimensions before the axis multiply to the rows and the rest
// to the columns. An input of [2, 3, 4, 5] becomes [2, 60] at the default axis 1, [24, 5] at axis
// 3, and [1, 120] at axis 0.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadFlatten(const OpType &op,
                                                          AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  llvm::ArrayRef<dim_t> dims = in.dims();
  // The axis splits the dims into rows and columns: any of [-rank, rank],
  // rank itself leaving one column.
  const int rank = int(dims.size());
  int axis = 1;
  if (const AttrType *arg = findAttribute(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadIntValue(arg));
  }
  RETURN_ERR_IF_NOT(
      axis >= -rank && axis <= rank,
      opErrMsg(op, strFormat("Flatten: The axis %d is outside [%d, %d] for "
                             "an input of %d dimensions.",
                             axis, -rank, rank, rank)));
  // Counted from the end: -1 on four dimensions becomes 3. This follows the range check, so the
  // result lies between 0 and rank and can be cast to unsigned.
  if (axis < 0) {
    axis += rank;
  }
  // Both products start at 1, the value an empty side keeps. They are formed in 64 bits with
  // overflow detection and compared with the 32-bit limit afterwards, since dimensions that fit
  // one by one can multiply to a side that does not.
  uint64_t rows = 1, cols = 1;
  bool overflow = false;
  for (size_t i = 0; i < dims.size(); ++i) {
    uint64_t &part = i < size_t(axis) ? rows : cols;
    overflow |= __builtin_mul_overflow(part, uint64_t(dims[i]), &part);
  }
  RETURN_ERR_IF_NOT(
      !overflow && rows <= std::numeric_limits<dim_t>::max() &&
          cols <= std::numeric_limits<dim_t>::max(),
      opErrMsg(op, "Flatten: The flattened dimensions do not fit 32 bits."));
  ReshapeNode *R =
      function_->createFlatten(loadOperatorName(op), in, unsigned(axis));
  RETURN_IF_ERR(addNodeAsOutput(op, R));
  return Error::success();
}

// Usually builds nothing and makes the output another name for the input's value. The exception is
// a value that crosses from one partition's function to another: nodes of one function cannot be
// operands in another, so the value is saved to a placeholder and the output name is bound to that
// placeholder.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadIdentity(const OpType &op,
                                                           AttributeMap &dict) {
  NodeValue value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, getNthInput(op, 0));
  RETURN_ERR_IF_NOT(op.output_size() > 0,
                    opErrMsg(op, "The operator names no output."));
  const AttrType *arg = findAttribute(dict, "isIntermediateOutputForDAG");
  // The attribute matters only while loading a partitioned model. With a single function the nodes
  // can use each other directly, and the marker is ignored without even being read.
  if (!partitionFunctions_.empty() && arg) {
    int32_t intermediate;
    ASSIGN_VALUE_OR_RETURN_ERR(intermediate, loadIntValue(arg));
    if (intermediate) {
      const std::string &outName = op.output(0);
      // A placeholder of this name may already exist when loading into an existing module. It is
      // then reused, provided its type equals the value's; in other modes a placeholder of that
      // name is a clash and an error.
      Placeholder *PH = module_.getPlaceholderByNameSlow(outName);
      if (PH) {
        RETURN_ERR_IF_NOT(
            existingModuleMode_,
            opErrMsg(op, "Found pre-existing PH by name " + outName));
        RETURN_ERR_IF_NOT(
            PH->getType(0)->isEqual(*value.getType()),
            opErrMsg(op, "Mismatch on pre-existing intermediate PH type"));
      } else {
        PH = module_.createPlaceholder(value.getType(), outName,
                                       /* isTrainable */ false, "*");
      }
      // The Save belongs to the function that computes the value, while later readers of outName
      // get the placeholder's output. Replacing value below is what redirects them: with the old
      // value registered, an operator in another function would refer to a node of this one.
      function_->createSave(loadOperatorName(op), value, PH,
                            /* skipSuffix */ true);
      crossFunctionPlaceholders_[outName] = PH;
      value = PH->getOutput();
    }
  }
  // Further outputs (the mask of a Dropout) stay unregistered.
  RETURN_IF_ERR(registerValueAsOutput(op, value));
  return Error::success();
}

// Inserts dimensions of size 1. The positions count in the result's dimensions, not the input's:
// an input of [3, 4] with positions 0 and 3 becomes [1, 3, 4, 1].
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadExpandDims(
    const OpType &op, AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  std::vector<dim_t> positions;
  ASSIGN_VALUE_OR_RETURN_ERR(
      positions, getShape<dim_t>(findAttribute(dict, "dims"), false));
  // A sorted copy without duplicates allows the merge below to walk the positions once, and makes
  // a position listed twice count as one new dimension.
  std::vector<dim_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  llvm::ArrayRef<dim_t> inDims = in.dims();
  const size_t rank = inDims.size() + sorted.size();
  RETURN_ERR_IF_NOT(
      sorted.back() < rank,
      opErrMsg(op, strFormat("ExpandDims: The position %u is beyond the %zu "
                             "dimensions of the result.",
                             sorted.back(), rank)));
  std::vector<dim_t> dims;
  // Merges the two lists: p runs over the result, taking a 1 at a listed position and the next
  // input size elsewhere. The positions are distinct and below rank, so exactly inDims.size()
  // steps fall to the input and nextDim does not run past its end. For [3, 4] and positions 0 and
  // 3 the steps give 1, 3, 4, 1.
  for (size_t p = 0, nextPos = 0, nextDim = 0; p < rank; ++p) {
    if (nextPos < sorted.size() && sorted[nextPos] == p) {
      dims.push_back(1);
      ++nextPos;
    } else {
      dims.push_back(inDims[nextDim++]);
    }
  }
  RETURN_IF_ERR(checkResultShape(op, in.getElementType(), dims));
  ReshapeNode *R =
      function_->createExpandDims(loadOperatorName(op), in, positions);
  RETURN_IF_ERR(addNodeAsOutput(op, R));
  return Error::success();
}

// Reorders the dimensions as the named attribute says. The attribute's name is a parameter because
// formats spell it differently.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadTranspose(
    const OpType &op, AttributeMap &dict, llvm::StringRef permArgName) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  const size_t rank = in.dims().size();
  std::vector<unsigned> perm;
  if (const AttrType *arg = findAttribute(dict, permArgName.str())) {
    ASSIGN_VALUE_OR_RETURN_ERR(perm, getShape<unsigned>(arg, false));
  } else {
    // Without the attribute the order is reversed, as ONNX and Caffe2 define it: rank 3 gives [2,
    // 1, 0]. Counting i from rank down to 1 keeps the unsigned index from wrapping below zero.
    for (size_t i = rank; i > 0; --i) {
      perm.push_back(unsigned(i - 1));
    }
  }
  // With the right length, values in range and no repeats, the list must name each dimension once.
  // The range test comes before seen is indexed, and isPermutation in the loop condition ends the
  // walk at the first failure. For rank 3, [0, 2, 2] fails at its last entry.
  std::vector<bool> seen(rank, false);
  bool isPermutation = perm.size() == rank;
  for (size_t i = 0; isPermutation && i < perm.size(); ++i) {
    isPermutation = perm[i] < rank && !seen[perm[i]];
    if (isPermutation) {
      seen[perm[i]] = true;
    }
  }
  RETURN_ERR_IF_NOT(
      isPermutation,
      opErrMsg(op, strFormat("Transpose: %s is no permutation of the %zu "
                             "dimensions of the input.",
                             detail::shapeText(perm).c_str(), rank)));
  TransposeNode *T =
      function_->createTranspose(loadOperatorName(op), in, perm, "*");
  RETURN_IF_ERR(addNodeAsOutput(op, T));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Reduction, normalization and matrix operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadReduceOp(
    llvm::StringRef typeName, const OpType &op, AttributeMap &dict) {
  // The reductions share this body: axes and flags are read and checked first, the node is chosen
  // by type name, and a reshape restores the reduced axes if the model wants them kept.
  const std::string name = loadOperatorName(op);
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  // Axes given as an input would be ignored and every axis reduced.
  RETURN_ERR_IF_NOT(op.input_size() < 2 || op.input(1).empty(),
                    opErrMsg(op, "ReduceOp axes given as an input are not "
                                 "supported."));
  const int rank = int(in.dims().size());
  std::vector<unsigned> axes;
  if (const AttrType *arg = findAttribute(dict, "axes")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axes, loadAxes<unsigned>(arg, rank));
  } else {
    // Without the attribute the reduction runs over the whole input, so every dimension is listed.
    for (int i = 0; i < rank; ++i) {
      axes.push_back(unsigned(i));
    }
  }
  // Sorting puts equal axes side by side, which is what adjacent_find needs to see duplicates. The
  // order of axes has no effect on a reduction.
  std::sort(axes.begin(), axes.end());
  RETURN_ERR_IF_NOT(std::adjacent_find(axes.begin(), axes.end()) == axes.end(),
                    opErrMsg(op, "ReduceOp Axes values are not unique."),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  bool keepDims = true;
  if (const AttrType *arg = findAttribute(dict, "keepdims")) {
    int32_t keep;
    ASSIGN_VALUE_OR_RETURN_ERR(keep, loadIntValue(arg));
    keepDims = keep != 0;
  }
  // The name is tested before a node is made, which is why the chain below can end in a plain else
  // for ReduceMax. A new reduction needs both an entry here and a branch there.
  const bool known = typeName == "ReduceMean" || typeName == "ReduceSum" ||
                     typeName == "ReduceSumSquare" ||
                     typeName == "ReduceProd" || typeName == "ReduceMin" ||
                     typeName == "ReduceMax";
  RETURN_ERR_IF_NOT(known, "Unsupported Reduce Op " + typeName.str());
  // Reached with an empty list by a scalar input, for which the default loop adds nothing, and by
  // an attribute that lists no axes.
  RETURN_ERR_IF_NOT(!axes.empty(),
                    opErrMsg(op, "ReduceOp of an input without dimensions is "
                                 "not supported."),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);

  Node *N = nullptr;
  if (typeName == "ReduceMean") {
    N = function_->createBatchedReduceMean(name, in, axes);
  } else if (typeName == "ReduceSum") {
    N = function_->createBatchedReduceAdd(name, in, axes);
  } else if (typeName == "ReduceSumSquare") {
    N = function_->createBatchedReduceSumSquare(name, in, axes);
  } else if (typeName == "ReduceProd") {
    N = function_->createBatchedReduceProd(name, in, axes);
  } else if (typeName == "ReduceMin") {
    N = function_->createBatchedReduceMin(name, in, axes);
  } else {
    N = function_->createBatchedReduceMax(name, in, axes);
  }
  // The reduce nodes drop the axes they reduce. An input of [2, 3, 4] reduced over axis 1 gives
  // [2, 4], which the reshape turns into [2, 1, 4]; the element count stays the same because the
  // inserted sizes are 1.
  if (keepDims) {
    // The input's dims with a 1 at every reduced axis.
    std::vector<dim_t> dims(in.dims().begin(), in.dims().end());
    for (unsigned axis : axes) {
      dims[axis] = 1;
    }
    N = function_->createReshape(name, N->getNthResult(0), dims, "*");
  }
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// Normalizes across channels. The model's tensors are laid out NCHW while the node works on NHWC,
// so the node sits between two transposes. The attributes are read and checked before the first of
// them is built.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLRN(const OpType &op,
                                                      AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  int32_t size;
  ASSIGN_VALUE_OR_RETURN_ERR(size, loadIntValue(findAttribute(dict, "size")));
  // Absent coefficients take the format's defaults.
  using Traits = OperatorRecordTraits<OpType>;
  float alpha = Traits::defaultLRNAlpha, beta = Traits::defaultLRNBeta,
        bias = Traits::defaultLRNBias;
  if (const AttrType *arg = findAttribute(dict, "alpha")) {
    ASSIGN_VALUE_OR_RETURN_ERR(alpha, loadFloatValue(arg));
  }
  if (const AttrType *arg = findAttribute(dict, "beta")) {
    ASSIGN_VALUE_OR_RETURN_ERR(beta, loadFloatValue(arg));
  }
  if (const AttrType *arg = findAttribute(dict, "bias")) {
    ASSIGN_VALUE_OR_RETURN_ERR(bias, loadFloatValue(arg));
  }
  RETURN_ERR_IF_NOT(in.dims().size() == 4,
                    opErrMsg(op, strFormat("LRN: The input must be NCHW, but "
                                           "has %zu dimensions.",
                                           in.dims().size())));
  RETURN_ERR_IF_NOT(
      size >= 1,
      opErrMsg(op,
               strFormat("LRN: The window size %d is not positive.", size)));
  RETURN_ERR_IF_NOT(op.output_size() > 0,
                    opErrMsg(op, "The operator names no output."));
  // The order {0, 2, 3, 1} takes [N, C, H, W] to [N, H, W, C], and {0, 3, 1, 2} below undoes it.
  // The two must stay inverse to each other, or the output would reach later operators with its
  // dimensions mixed up.
  TransposeNode *toNHWC =
      function_->createTranspose(name, in, {0, 2, 3, 1}, "*");
  // The node takes the half width of the window, not its size: 5 gives 2 neighbours on either
  // side, and 1 gives 0. The shift and cast rely on size having been checked to be at least 1.
  auto *lrn = function_->createLocalResponseNormalization(
      name, toNHWC->getResult(), unsigned(size >> 1), alpha, beta, bias);
  TransposeNode *toNCHW =
      function_->createTranspose(name, lrn->getResult(), {0, 3, 1, 2}, "*");
  // Just the first output is bound, so a record that names further outputs still loads.
  namedValues_[op.output(0)] = toNCHW->getResult();
  return Error::success();
}

// Tells whether the flag asks for a transpose, without building one. The value must be exactly 1;
// an absent flag or another number means no. The rank is checked only in the yes case, and callers
// rely on it: swapping the last two dimensions needs two of them.
template <typename OpType, typename AttrType>
Expected<bool> CommonOperatorLoader<OpType, AttrType>::isMatMulTransposed(
    AttributeMap &dict, llvm::StringRef transArgName, NodeValue input) {
  const AttrType *arg = findAttribute(dict, transArgName.str());
  if (!arg) {
    return false;
  }
  int32_t trans;
  ASSIGN_VALUE_OR_RETURN_ERR(trans, loadIntValue(arg));
  if (trans != 1) {
    return false;
  }
  RETURN_ERR_IF_NOT(input.dims().size() >= 2,
                    "C2 specs say rank of inputs must be >= 2");
  return true;
}

namespace detail {
/// \p dims with its last two swapped when \p transposed.
inline ShapeVector matMulOperandDims(llvm::ArrayRef<dim_t> dims,
                                     bool transposed) {
  // Computes the shape a transpose would give without building the node, so that the matrix
  // loaders can compare dimensions first. [7, 2, 3] becomes [7, 3, 2]. With transposed set, dims
  // must have at least two entries, which isMatMulTransposed has made sure of.
  ShapeVector out(dims.begin(), dims.end());
  if (transposed) {
    std::swap(out[out.size() - 1], out[out.size() - 2]);
  }
  return out;
}
} // namespace detail

// Swaps the matrix dimensions and leaves the leading ones in place: rank 4 uses the order [0, 1,
// 3, 2]. The input needs at least two dimensions, since rank - 2 is unsigned and would wrap for
// fewer. The loop tests i + 2 < rank for the same reason.
template <typename OpType, typename AttrType>
NodeValue
CommonOperatorLoader<OpType, AttrType>::transposeLastTwo(Function *F,
                                                         NodeValue input) {
  const size_t rank = input.dims().size();
  std::vector<unsigned> perm;
  for (size_t i = 0; i + 2 < rank; ++i) {
    perm.push_back(unsigned(i));
  }
  perm.push_back(unsigned(rank - 1));
  perm.push_back(unsigned(rank - 2));
  return F
      ->createTranspose(input.getNode()->getName().str() + ".transpose", input,
                        perm, "*")
      ->getResult();
}

// Combines the flag check with building the transpose, for callers that have nothing else to
// verify in between. loadMatMul and loadBatchMatMul use the two halves separately, because they
// compare dimensions before they add a node.
template <typename OpType, typename AttrType>
Expected<NodeValue>
CommonOperatorLoader<OpType, AttrType>::handleMatMulTranspose(
    Function *F, AttributeMap &dict, llvm::StringRef transArgName,
    NodeValue input) {
  bool transposed;
  ASSIGN_VALUE_OR_RETURN_ERR(transposed,
                             isMatMulTransposed(dict, transArgName, input));
  return transposed ? transposeLastTwo(F, input) : input;
}

// Multiplies two matrices. The dimensions are compared in their transposed form: lhs of [3, 2]
// with trans_a counts as [2, 3] and matches rhs of [3, 4] on the inner 3, for a result of [2, 4].
// The transposes are built once this holds, so a mismatch adds no nodes.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadMatMul(const OpType &op,
                                                         AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue lhs, rhs;
  ASSIGN_VALUE_OR_RETURN_ERR(lhs, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(rhs, getNthInput(op, 1));
  bool transA, transB;
  ASSIGN_VALUE_OR_RETURN_ERR(transA, isMatMulTransposed(dict, "trans_a", lhs));
  ASSIGN_VALUE_OR_RETURN_ERR(transB, isMatMulTransposed(dict, "trans_b", rhs));
  RETURN_ERR_IF_NOT(
      lhs.dims().size() == 2 && rhs.dims().size() == 2,
      opErrMsg(op, strFormat("MatMul: The operands must be matrices, but "
                             "have %zu and %zu dimensions.",
                             lhs.dims().size(), rhs.dims().size())));
  const ShapeVector ld = detail::matMulOperandDims(lhs.dims(), transA);
  const ShapeVector rd = detail::matMulOperandDims(rhs.dims(), transB);
  RETURN_ERR_IF_NOT(ld[1] == rd[0],
                    opErrMsg(op, strFormat("MatMul: The inner dimensions %u "
                                           "and %u differ.",
                                           ld[1], rd[0])));
  if (transA) {
    lhs = transposeLastTwo(function_, lhs);
  }
  if (transB) {
    rhs = transposeLastTwo(function_, rhs);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, function_->createMatMul(name, lhs, rhs)));
  return Error::success();
}

// Multiplies stacks of matrices whose leading dimensions broadcast against each other. It works on
// shapes first: it plans the tiling, derives the batch shape and checks the sizes. Then it builds
// the transposes, carries the plan out, folds the batch dimensions into one for the node, and
// unfolds them in the result.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadBatchMatMul(
    const OpType &op, AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue lhs, rhs;
  ASSIGN_VALUE_OR_RETURN_ERR(lhs, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(rhs, getNthInput(op, 1));
  bool transA, transB;
  ASSIGN_VALUE_OR_RETURN_ERR(transA, isMatMulTransposed(dict, "trans_a", lhs));
  ASSIGN_VALUE_OR_RETURN_ERR(transB, isMatMulTransposed(dict, "trans_b", rhs));
  RETURN_ERR_IF_NOT(lhs.dims().size() >= 2 && rhs.dims().size() >= 2,
                    opErrMsg(op, "BatchMatMul 1D operands are not yet "
                                 "supported."));
  const ShapeVector ld = detail::matMulOperandDims(lhs.dims(), transA);
  const ShapeVector rd = detail::matMulOperandDims(rhs.dims(), transB);
  const int a = int(ld.size());
  const int b = int(rd.size());
  // After the optional transposes the left matrices are M by K and the right ones K by N, so the
  // second-to-last size on the right has to equal K.
  const dim_t M = ld[a - 2], K = ld[a - 1], N = rd[b - 1];
  RETURN_ERR_IF_NOT(rd[b - 2] == K,
                    opErrMsg(op, "BatchMatMul operands dimensions are "
                                 "invalid."));
  // Held back as a lambda so that both the plain matrix case and the batched one can build the
  // transposes after their own checks. A transpose touches only the last two dimensions, so the
  // batch axes in the plan hold before and after it.
  auto applyTransposes = [&] {
    if (transA) {
      lhs = transposeLastTwo(function_, lhs);
    }
    if (transB) {
      rhs = transposeLastTwo(function_, rhs);
    }
  };
  // Two matrices without batch dimensions need neither a plan nor the batched node.
  if (a == 2 && b == 2) {
    applyTransposes();
    RETURN_IF_ERR(addNodeAsOutput(op, function_->createMatMul(name, lhs, rhs)));
    return Error::success();
  }

  // Plan the broadcasting of the batch dims, innermost first, and check the
  // shapes it leads to before any node is built.
  enum class Step { TileLHS, TileRHS, AddDimLHS, AddDimRHS };
  // One step of the plan: repeat an operand count times along axis. The AddDim steps first insert
  // a leading dimension of 1 and then repeat along it, which is why their axis is 0.
  struct Action {
    Step step;
    dim_t count;
    unsigned axis;
  };
  llvm::SmallVector<Action, maxTensorDimensions> plan;
  ShapeVector batch; // innermost first
  // Indices of the innermost batch dimension of each operand. An operand that is a plain matrix
  // starts at -1 and has no batch dimension to pair.
  int i = a - 3, j = b - 3;
  for (; i >= 0 && j >= 0; --i, --j) {
    const dim_t x = ld[i], y = rd[j];
    RETURN_ERR_IF_NOT(x == y || x == 1 || y == 1,
                      opErrMsg(op, "BatchMatMul dimensions cannot be "
                                   "broadcast."));
    if (x == y) {
      batch.push_back(x);
    } else if (x == 1) {
      // Take lhs of [2, 1, 3, 4] and rhs of [5, 4, 6]. The loop starts at i = 1 and j = 0, pairs 1
      // with 5, and plans to tile lhs five times along axis 1. Equal sizes need no step.
      plan.push_back({Step::TileLHS, y, unsigned(i)});
      batch.push_back(y);
    } else {
      plan.push_back({Step::TileRHS, x, unsigned(j)});
      batch.push_back(x);
    }
  }
  // At most one of these two loops runs, for the operand with more batch dimensions; the other
  // operand gains what it lacks. In the example ld[0] = 2 is left over, so rhs gets a leading
  // dimension repeated twice, and batch holds 5, 2.
  for (; i >= 0; --i) {
    plan.push_back({Step::AddDimRHS, ld[i], 0});
    batch.push_back(ld[i]);
  }
  for (; j >= 0; --j) {
    plan.push_back({Step::AddDimLHS, rd[j], 0});
    batch.push_back(rd[j]);
  }
  // The sizes were gathered from the inside out; reversing gives the order in which they stand in
  // a shape, here [2, 5]. Their product, 10, is the number of matrix pairs the node multiplies.
  std::reverse(batch.begin(), batch.end());
  uint64_t P = 1;
  for (dim_t d : batch) {
    P *= d; // below 2^32 times a 32-bit factor: no wrap
    RETURN_ERR_IF_NOT(P <= std::numeric_limits<dim_t>::max(),
                      opErrMsg(op, "BatchMatMul: The batch dimensions hold "
                                   "more than 2^32 matrices."));
  }
  // Appends matrix sizes to the batch shape. It gives the shapes of both operands after tiling and
  // of the result, in the example [2, 5, 3, 4], [2, 5, 4, 6] and [2, 5, 3, 6]. The operands are
  // checked as well, since tiling can make them larger than the result.
  auto withMatrix = [&](dim_t rows, dim_t cols) {
    ShapeVector dims = batch;
    dims.push_back(rows);
    dims.push_back(cols);
    return dims;
  };
  RETURN_IF_ERR(checkResultShape(op, lhs.getElementType(), withMatrix(M, K)));
  RETURN_IF_ERR(checkResultShape(op, rhs.getElementType(), withMatrix(K, N)));
  const ShapeVector outDims = withMatrix(M, N);
  RETURN_IF_ERR(checkResultShape(op, lhs.getElementType(), outDims));

  const std::string tileName = name + ".tileDim";
  const std::string addDimName = name + ".addDim";
  applyTransposes();
  // The order of the plan matters. Tile steps were recorded before any AddDim step and their axes
  // count in the operand's original dimensions; a leading dimension inserted earlier would shift
  // them by one. Added dimensions go in from the inside out, each in front of the last.
  for (const Action &act : plan) {
    switch (act.step) {
    case Step::TileLHS:
      lhs = function_->createTile(tileName, lhs, act.count, act.axis);
      break;
    case Step::TileRHS:
      rhs = function_->createTile(tileName, rhs, act.count, act.axis);
      break;
    case Step::AddDimLHS:
      lhs = function_->createExpandDims(addDimName, lhs, {0});
      lhs = function_->createTile(tileName, lhs, act.count, 0);
      break;
    case Step::AddDimRHS:
      rhs = function_->createExpandDims(addDimName, rhs, {0});
      rhs = function_->createTile(tileName, rhs, act.count, 0);
      break;
    }
  }
  // The batched node takes three-dimensional operands. With more than one batch dimension they are
  // folded together: the example's operands become [10, 3, 4] and [10, 4, 6]. Both already share
  // the full batch shape at this point, so matching matrices stay paired.
  if (outDims.size() >= 4) {
    lhs = function_->createReshape(name + ".reshapeLHS3D", lhs,
                                   {dim_t(P), M, K}, "*");
    rhs = function_->createReshape(name + ".reshapeRHS3D", rhs,
                                   {dim_t(P), K, N}, "*");
  }
  Node *result = function_->createBatchMatMul(name, lhs, rhs);
  // Unfolds the batch dimension again: [10, 3, 6] becomes [2, 5, 3, 6]. With exactly one batch
  // dimension the node's result already has the final shape.
  if (outDims.size() != 3) {
    result = function_->createReshape(name + ".reshapeResult",
                                      result->getNthResult(0), outDims, "*");
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

// Both operands must have the same shape, with no broadcasting, so checking the rank of X covers Y
// too.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadDotProduct(const OpType &op) {
  NodeValue X, Y;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(Y, getNthInput(op, 1));
  RETURN_ERR_IF_NOT(X.dims() == Y.dims(),
                    opErrMsg(op, "X and Y must have the same dimensions"));
  RETURN_IF_ERR(checkMinRank(op, X, 1, "DotProduct: X"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createDotProduct(loadOperatorName(op), X, Y)));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Sparse-lengths and embedding operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSparseLengthsSum(
    const OpType &op, AttributeMap &dict) {
  // The inputs come in the order data, indices, lengths; the weighted form below has the weights
  // between data and indices. The "length1" and "average_lookup_length" hints are read before the
  // node is built, since a malformed attribute is an error even though both are optional.
  NodeValue data, indices, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 2));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  float avgLength;
  ASSIGN_VALUE_OR_RETURN_ERR(avgLength, getAvgLength(dict));
  RETURN_IF_ERR(checkMinRank(op, data, 1, "SparseLengthsSum: Data"));
  RETURN_IF_ERR(checkMinRank(op, lengths, 1, "SparseLengthsSum: Lengths"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createSparseLengthsSum(loadOperatorName(op), data, indices,
                                            lengths, mode, avgLength)));
  return Error::success();
}

// Like loadSparseLengthsSum, with a weight for each looked-up row. The position of the weights as
// second input shifts indices and lengths by one, so the two loaders cannot share their index
// numbers.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSparseLengthsWeightedSum(
    const OpType &op, AttributeMap &dict) {
  NodeValue data, weights, indices, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 2));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 3));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  float avgLength;
  ASSIGN_VALUE_OR_RETURN_ERR(avgLength, getAvgLength(dict));
  RETURN_IF_ERR(checkMinRank(op, data, 1, "SparseLengthsWeightedSum: Data"));
  RETURN_IF_ERR(
      checkMinRank(op, lengths, 1, "SparseLengthsWeightedSum: Lengths"));
  RETURN_IF_ERR(addNodeAsOutput(op, function_->createSparseLengthsWeightedSum(
                                        loadOperatorName(op), data, weights,
                                        indices, lengths, mode, avgLength)));
  return Error::success();
}

// Marks its segments by offsets, not lengths: the fourth input says where each bag starts in the
// indices. With hasEndOffset false the offsets hold no extra closing entry, so the last bag runs
// to the end of the indices. The length hints are read as in the sparse-lengths loaders.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadEmbeddingBag(
    const OpType &op, AttributeMap &dict) {
  NodeValue data, weights, indices, offsets;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 2));
  ASSIGN_VALUE_OR_RETURN_ERR(offsets, getNthInput(op, 3));
  LengthsMode mode;
  ASSIGN_VALUE_OR_RETURN_ERR(mode, getLengthsMode(dict));
  float avgLength;
  ASSIGN_VALUE_OR_RETURN_ERR(avgLength, getAvgLength(dict));
  RETURN_IF_ERR(checkMinRank(op, data, 1, "EmbeddingBag: Data"));
  RETURN_IF_ERR(checkMinRank(op, offsets, 1, "EmbeddingBag: Offsets"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createEmbeddingBag(
              loadOperatorName(op), data, weights, indices, offsets,
              /* hasEndOffset */ false, mode, avgLength)));
  return Error::success();
}

// Looks up a row of the weight matrix for each index. Attributes that would ask for unsupported
// behaviour are refused when they are non-zero and accepted when they are zero, so that records
// which spell out the defaults still load.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadEmbedding(
    const OpType &op, AttributeMap &dict) {
  NodeValue weights, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(weights, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 1));
  int32_t padIdx = -1;
  if (const AttrType *arg = findAttribute(dict, "padIdx")) {
    ASSIGN_VALUE_OR_RETURN_ERR(padIdx, loadIntValue(arg));
  }
  if (const AttrType *arg = findAttribute(dict, "scale")) {
    int32_t scale;
    ASSIGN_VALUE_OR_RETURN_ERR(scale, loadIntValue(arg));
    RETURN_ERR_IF_NOT(scale == 0,
                      "Currently only support scale_grad_by_freq == 'false'");
  }
  if (const AttrType *arg = findAttribute(dict, "sparse")) {
    int32_t sparse;
    ASSIGN_VALUE_OR_RETURN_ERR(sparse, loadIntValue(arg));
    RETURN_ERR_IF_NOT(sparse == 0, "Currently only support sparse == 'false'");
  }
  RETURN_ERR_IF_NOT(
      weights.dims().size() == 2,
      opErrMsg(op, strFormat("Embedding: The weights must be a matrix, but "
                             "have %zu dimensions.",
                             weights.dims().size())));
  // -1 marks no padding row.
  RETURN_ERR_IF_NOT(
      padIdx >= -1 && (padIdx < 0 || dim_t(padIdx) < weights.dims()[0]),
      opErrMsg(op, strFormat("Embedding: padIdx %d is no row of the %u rows "
                             "of the weights.",
                             padIdx, weights.dims()[0])));
  // The result has the shape of the indices with the row length appended: indices of [2, 5] and
  // weights of [100, 16] give [2, 5, 16]. This can be far larger than either input, so the size is
  // checked before the node is built.
  ShapeVector dims(indices.dims().begin(), indices.dims().end());
  dims.push_back(weights.dims()[1]);
  RETURN_IF_ERR(checkResultShape(op, weights.getElementType(), dims));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createEmbedding(loadOperatorName(op), weights, indices,
                                     padIdx, /* scale */ false,
                                     /* sparse */ false)));
  return Error::success();
}

// Needs a lengths input with at least one dimension; a scalar is refused before the builder reads
// its first size.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLengthsToRanges(
    const OpType &op) {
  NodeValue lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 0));
  RETURN_IF_ERR(checkMinRank(op, lengths, 1, "LengthsToRanges: Lengths"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createLengthsToRanges(loadOperatorName(op), lengths)));
  return Error::success();
}

// Sums consecutive rows of the data by segment. Lengths has to be exactly one-dimensional here,
// which is stricter than the minimum rank asked for in the sparse-lengths loaders, and data needs
// a first dimension to cut into segments.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLengthsSum(const OpType &op) {
  const std::string name = loadOperatorName(op);
  NodeValue data, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 1));
  RETURN_ERR_IF_NOT(
      lengths.dims().size() == 1,
      opErrMsg(op, strFormat("LengthsSum: Lengths must be a 1D vector, but "
                             "found %zu ",
                             lengths.dims().size())));
  RETURN_IF_ERR(checkMinRank(op, data, 1, "LengthsSum: Data"));
  RETURN_IF_ERR(
      addNodeAsOutput(op, function_->createLengthsSum(name, data, lengths)));
  return Error::success();
}

// Builds a dense tensor from index and value pairs by scattering the values into zeros. Of the
// third input only the first dimension's size is used, to set the number of rows; its contents are
// not read.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSparseToDense(
    const OpType &op, AttributeMap &) {
  RETURN_ERR_IF_NOT(
      op.input_size() == 3,
      opErrMsg(op, strFormat("SparseToDense operator must have three inputs, "
                             "but found %d ",
                             op.input_size())));
  NodeValue indices, values, shapeSource;
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(values, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(shapeSource, getNthInput(op, 2));
  const size_t indicesRank = indices.dims().size();
  RETURN_ERR_IF_NOT(indicesRank == 1 || indicesRank == 2,
                    opErrMsg(op, "Indices must be 1D or 2D tensor."));
  const ElemKind indicesKind = indices.getElementType();
  RETURN_ERR_IF_NOT(indicesKind == ElemKind::Int32ITy ||
                        indicesKind == ElemKind::Int64ITy,
                    opErrMsg(op, "Indices must be of int32 or int64 type."));
  RETURN_ERR_IF_NOT(indicesRank == 1 || indices.dims()[1] == 1,
                    opErrMsg(op, "Second dimension should be 1 in indices."));
  RETURN_IF_ERR(checkMinRank(op, values, 1, "SparseToDense: Values"));
  RETURN_IF_ERR(checkMinRank(op, shapeSource, 1, "SparseToDense: Shape"));
  const std::string name = loadOperatorName(op);
  // The scatter takes its indices as a matrix with one coordinate tuple per row. A vector of 7
  // indices becomes [7, 1]; two-dimensional indices were checked above to have a second size of 1,
  // so both forms end up alike.
  if (indicesRank == 1) {
    indices = function_->createReshape(name + ".indices2D", indices,
                                       {indices.dims()[0], 1}, "*");
  }
  // The rows keep the shape they have in values and their number changes: values of [7, 3] and a
  // third input whose first size is 10 give [10, 3].
  ShapeVector dims(values.dims().begin(), values.dims().end());
  dims[0] = shapeSource.dims()[0];
  RETURN_IF_ERR(checkResultShape(op, values.getElementType(), dims));
  TypeRef outTy = module_.uniqueTypeWithNewShape(values.getType(), dims);
  // Rows that no index names keep this zero. The type is derived from that of the values, so
  // quantized values bring their scale and offset along.
  SplatNode *zeros = function_->createSplat(name + ".data", outTy, 0.0f);
  // With the cumulative flag, values that share an index add up where a plain scatter would keep
  // one of them: values 2 and 3 both at index 1 leave 5 in that row.
  ScatterDataNode *scatter =
      function_->createScatterData(name + ".scatterData", zeros->getResult(),
                                   indices, values, /* cumulative */ true);
  RETURN_IF_ERR(addNodeAsOutput(op, scatter));
  return Error::success();
}

// Expands sparse pairs into a dense tensor with one slot per id in the mask, filling empty slots
// from the default value. The lengths input is optional; without it a constant is made that treats
// the indices as a single segment.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadSparseToDenseMask(
    const OpType &op, AttributeMap &dict) {
  size_t numInputs = size_t(op.input_size());
  // A fourth input with an empty name counts as absent. From here on numInputs is the number of
  // inputs that are really there, and the later tests depend on that.
  if (numInputs == 4 && !hasInput(op, 3)) {
    numInputs = 3;
  }
  RETURN_ERR_IF_NOT(numInputs == 3 || numInputs == 4,
                    opErrMsg(op, strFormat("SparseToDenseMask operator must "
                                           "have 3 or 4 inputs, but found %zu ",
                                           numInputs)));
  NodeValue indices, values, defaultValue, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(values, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(defaultValue, getNthInput(op, 2));
  if (numInputs == 4) {
    ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 3));
  }
  // The mask is read before the made-up lengths exist, so that a bad mask
  // leaves no constant behind.
  std::vector<dim_t> mask;
  ASSIGN_VALUE_OR_RETURN_ERR(
      mask, getShape<dim_t>(findAttribute(dict, "mask"), false));
  // The result's shape is the batch size, the mask's length and the shape of one value. Lengths of
  // [4], a mask of 3 ids and a default value of [2] give [4, 3, 2]. Without lengths, or with
  // scalar lengths, the batch dimension is left out and the result is [3, 2].
  ShapeVector dims;
  if (numInputs == 4 && !lengths.dims().empty()) {
    dims.push_back(lengths.dims()[0]);
  }
  dims.push_back(dim_t(mask.size()));
  dims.append(defaultValue.dims().begin(), defaultValue.dims().end());
  RETURN_IF_ERR(checkResultShape(op, values.getElementType(), dims));
  if (numInputs == 3) {
    // All indices form one segment.
    RETURN_IF_ERR(checkMinRank(op, indices, 1, "SparseToDenseMask: Indices"));
    const dim_t count = indices.dims()[0];
    // The constant below stores the count as int32, so a larger count would turn into a wrong,
    // possibly negative, length.
    RETURN_ERR_IF_NOT(
        count <= dim_t(std::numeric_limits<int32_t>::max()),
        opErrMsg(op, strFormat("SparseToDenseMask: %u indices do not fit the "
                               "\"index32\" lengths.",
                               count)));
    // The empty dimension list makes a scalar, which has exactly one element, at index 0. The
    // payload has to be owned before it is written to. The constant is made after the checks, and
    // then takes the place of the input the record left out.
    Constant *C =
        module_.createConstant(ElemKind::Int32ITy, {}, "lengthsConstant", "*");
    C->ensureIsOwned();
    C->getPayloadMutable().getHandle<int32_t>().raw(0) = int32_t(count);
    lengths = C->getOutput();
  }
  RETURN_IF_ERR(addNodeAsOutput(op, function_->createSparseToDenseMask(
                                        loadOperatorName(op), indices, values,
                                        defaultValue, lengths, mask)));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Gather operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
NodeValue CommonOperatorLoader<OpType, AttrType>::indicesForGather(
    const std::string &name, NodeValue indices) {
  // Index kinds the gather nodes take are passed through; others are converted to Int32ITy in the
  // same shape. The conversion is a node in the function, so a converted index is no longer a
  // constant to those who look at its node.
  const ElemKind kind = indices.getElementType();
  if (kind == ElemKind::Int64ITy || kind == ElemKind::Int32ITy) {
    return indices;
  }
  TypeRef T = module_.uniqueType(ElemKind::Int32ITy, indices.dims());
  return function_->createConvertTo(name + "_idx_convertToi32", indices, T)
      ->getResult();
}

// Rewrites negative constant indices, which count from the end of the gathered dimension, to the
// matching positions from the start, and reports those outside it. Indices that are not constant
// are returned as they came, since their values are unknown while loading.
template <typename OpType, typename AttrType>
Expected<NodeValue> CommonOperatorLoader<OpType, AttrType>::wrapConstantIndices(
    const OpType &op, NodeValue indices, dim_t extent) {
  auto *C = llvm::dyn_cast<Constant>(indices.getNode());
  if (!C) {
    return indices;
  }
  // A generic lambda stands in for a template over the index type: the argument's value is unused
  // and its type selects the handle, so int64 and int32 payloads share one body.
  auto wrap = [&](auto tag) -> Expected<NodeValue> {
    using IndexTy = decltype(tag);
    const auto H = C->getPayload().template getHandle<IndexTy>();
    bool negative = false;
    for (size_t i = 0, e = H.size(); i < e; ++i) {
      const int64_t index = int64_t(H.raw(i));
      // For a dimension of 5 elements the accepted indices are -5 to 4. The extent is widened to a
      // signed 64-bit number first, because negating the unsigned value would give a large
      // positive bound.
      RETURN_ERR_IF_NOT(
          index >= -int64_t(extent) && index < int64_t(extent),
          opErrMsg(op, strFormat("Gather: index %lld is outside a dimension "
                                 "of %u elements.",
                                 (long long)index, extent)));
      negative |= index < 0;
    }
    // Without a negative index the original constant serves as it is, and no copy is made.
    if (!negative) {
      return indices;
    }
    // The values go into a new constant because the old one may be read by other operators for
    // which -1 has to stay -1, and because its payload may be a view of a buffer the loader does
    // not own, as loadWeight makes them.
    Constant *wrapped = module_.createConstant(
        C->getType(0), C->getName().str() + "_wrapped", C->getLayout());
    wrapped->ensureIsOwned();
    auto W = wrapped->getPayloadMutable().template getHandle<IndexTy>();
    for (size_t i = 0, e = H.size(); i < e; ++i) {
      const IndexTy index = H.raw(i);
      // In a dimension of 5 elements -1 becomes 4 and -5 becomes 0. The range check above has
      // ensured that one addition is enough.
      W.raw(i) = index < 0 ? IndexTy(index + IndexTy(extent)) : index;
    }
    return wrapped->getOutput();
  };
  switch (C->getElementType(0)) {
  case ElemKind::Int64ITy:
    return wrap(int64_t());
  case ElemKind::Int32ITy:
    return wrap(int32_t());
  default:
    return indices;
  }
}

// Loads Gather and BatchGather, which differ in the default axis: 0 for the first and 1 for the
// second. An axis attribute overrides either.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadGatherOps(
    const std::string &typeName, const OpType &op, AttributeMap &dict) {
  NodeValue data, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 1));
  llvm::ArrayRef<dim_t> d = data.dims();
  unsigned batchDims = typeName == "Gather" ? 0 : 1;
  if (const AttrType *arg = findAttribute(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(batchDims,
                               loadAxis<unsigned>(arg, int(d.size())));
  }
  RETURN_ERR_IF_NOT(
      batchDims < d.size(),
      opErrMsg(op, strFormat("%s: The data has %zu dimensions, none at "
                             "index %u.",
                             typeName.c_str(), d.size(), batchDims)));
  // The gathered dimension is replaced by the dimensions of the indices. Data of [2, 5, 3] with
  // indices of [4] at axis 1 gives [2, 4, 3]: the sizes before the axis, those of the indices,
  // then those after it.
  ShapeVector dims(d.begin(), d.begin() + batchDims);
  dims.append(indices.dims().begin(), indices.dims().end());
  dims.append(d.begin() + batchDims + 1, d.end());
  RETURN_IF_ERR(checkResultShape(op, data.getElementType(), dims));
  const std::string name = loadOperatorName(op);
  indices = indicesForGather(name, indices);
  // The limit is the size of the gathered dimension, not the number of elements, so d[batchDims]
  // has to follow any change to how the axis is chosen.
  ASSIGN_VALUE_OR_RETURN_ERR(indices,
                             wrapConstantIndices(op, indices, d[batchDims]));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createGather(name, data, indices, batchDims)));
  return Error::success();
}

// Here the last dimension of the indices holds coordinate tuples, where loadGatherOps uses single
// positions along one axis. The operator and attributes besides the two inputs have no influence:
// batchDims is fixed at 0.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadGatherND(const std::string &,
                                                           const OpType &op,
                                                           AttributeMap &) {
  NodeValue data, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNthInput(op, 1));
  RETURN_IF_ERR(checkMinRank(op, indices, 1, "GatherND: Indices"));
  llvm::ArrayRef<dim_t> d = data.dims();
  llvm::ArrayRef<dim_t> q = indices.dims();
  // The number of coordinates in a tuple. The rank check above must come first, since a scalar has
  // no last dimension to read.
  const dim_t k = q.back();
  RETURN_ERR_IF_NOT(
      k <= d.size(),
      opErrMsg(op, strFormat("GatherND: Index tuples of %u coordinates for "
                             "data of %zu dimensions.",
                             k, d.size())));
  // Each tuple picks the part of the data left after its k coordinates. Data of [2, 3, 4] and
  // indices of [5, 2] give k = 2 and a result of [5, 4]; with k equal to the data's rank a tuple
  // picks a single element.
  ShapeVector dims(q.begin(), q.end() - 1);
  dims.append(d.begin() + k, d.end());
  RETURN_IF_ERR(checkResultShape(op, data.getElementType(), dims));
  const std::string name = loadOperatorName(op);
  indices = indicesForGather(name, indices);
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createGatherND(name, data, indices, /* batchDims */ 0)));
  return Error::success();
}

// Copies ranges out of a vector. Ranges is three-dimensional and its last dimension holds the two
// numbers that describe one range, so its size must be 2.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadGatherRanges(
    const std::string &, const OpType &op, AttributeMap &dict) {
  NodeValue data, ranges;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  RETURN_ERR_IF_NOT(data.dims().size() == 1,
                    opErrMsg(op, strFormat("GatherRanges: Data must be a 1D "
                                           "vector, but found vector size %zu ",
                                           data.dims().size())));
  ASSIGN_VALUE_OR_RETURN_ERR(ranges, getNthInput(op, 1));
  RETURN_ERR_IF_NOT(
      ranges.dims().size() == 3,
      opErrMsg(op, strFormat("GatherRanges: Ranges must be a 3D vector, but "
                             "found vector size %zu ",
                             ranges.dims().size())));
  RETURN_ERR_IF_NOT(
      ranges.dims()[2] == 2,
      opErrMsg(op, strFormat("GatherRanges: Last dimension of ranges must be "
                             "2, but found %s",
                             std::to_string(ranges.dims()[2]).c_str())));
  // The number of elements gathered depends on the contents of ranges, which are unknown while
  // loading, but the output's type needs a size. The model therefore has to state an upper bound,
  // and there is no default to fall back on.
  const AttrType *arg = findAttribute(dict, "maxOutputSize");
  RETURN_ERR_IF_NOT(arg, opErrMsg(op, "GatherRanges: Require maxOutputSize "
                                      "when loading LengthsRangeFill."));
  int32_t maxOutputSize;
  ASSIGN_VALUE_OR_RETURN_ERR(maxOutputSize, loadIntValue(arg));
  // The value is cast to dim_t and unsigned below, where a negative one would become a huge size.
  RETURN_ERR_IF_NOT(maxOutputSize >= 0,
                    opErrMsg(op, strFormat("GatherRanges: maxOutputSize %d is "
                                           "negative.",
                                           maxOutputSize)));
  RETURN_IF_ERR(
      checkResultShape(op, data.getElementType(), {dim_t(maxOutputSize)}));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createGatherRanges(loadOperatorName(op), data, ranges,
                                        unsigned(maxOutputSize))));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Feature-processing operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadBatchOneHot(
    const OpType &op) {
  // Inputs are data, lengths and values in that order. Data and values are refused as scalars
  // before the builder sees them, because their dimensions determine the result.
  const std::string name = loadOperatorName(op);
  NodeValue data, lengths, values;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(values, getNthInput(op, 2));
  RETURN_IF_ERR(checkMinRank(op, data, 1, "BatchOneHot: Data"));
  RETURN_IF_ERR(checkMinRank(op, values, 1, "BatchOneHot: Values"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createBatchOneHot(name, data, lengths, values)));
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadBatchBoxCox(
    const OpType &op) {
  // Data is followed by the two parameter inputs in a fixed order; swapping lambda1 and lambda2
  // would still give a valid graph with different results.
  NodeValue data, lambda1, lambda2;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(lambda1, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(lambda2, getNthInput(op, 2));
  // The smallest normal float, 2^-126; the model's attributes do not set it.
  const float epsilon = std::numeric_limits<float>::min();
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createBatchBoxCox(loadOperatorName(op), data, lambda1,
                                       lambda2, epsilon)));
  return Error::success();
}

// Replaces NaN elements by the "value" attribute, or by 0 if the record does not give one.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadReplaceNaN(
    const OpType &op, AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  float value = 0.0f;
  if (const AttrType *arg = findAttribute(dict, "value")) {
    ASSIGN_VALUE_OR_RETURN_ERR(value, loadFloatValue(arg));
  }
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createReplaceNaN(loadOperatorName(op), in, value)));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// ONNXIFI weights
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Expected<LoadWeightResult> CommonOperatorLoader<OpType, AttrType>::loadWeight(
    const onnxTensorDescriptorV1 &in) {
  // The name is tested before the other fields because the messages that follow print it. The
  // descriptor comes through a C interface, so pointers and counts are checked here before they
  // are followed.
  RETURN_ERR_IF_NOT(in.memoryType == ONNXIFI_MEMORY_TYPE_CPU,
                    "Only support CPU memory tensors.");
  RETURN_ERR_IF_NOT(in.name, "A weight descriptor has no name.");
  RETURN_ERR_IF_NOT(in.dimensions <= maxTensorDimensions,
                    strFormat("Weight %s has %u dimensions, more than %u.",
                              in.name, unsigned(in.dimensions),
                              maxTensorDimensions));
  RETURN_ERR_IF_NOT(in.dimensions == 0 || in.shape,
                    strFormat("Weight %s has no shape.", in.name));
  LoadWeightResult result;
  result.tensor = std::make_unique<Tensor>();
  ShapeVector dims;
  // The descriptor's sizes are 64-bit and dim_t is 32-bit. Each is compared before the cast, since
  // 4294967297 would otherwise load as a dimension of 1.
  for (uint32_t i = 0; i < in.dimensions; ++i) {
    RETURN_ERR_IF_NOT(
        in.shape[i] <= std::numeric_limits<dim_t>::max(),
        strFormat("Weight %s has the dimension %lu, which does not fit in 32 "
                  "bits.",
                  in.name, (unsigned long)in.shape[i]));
    dims.push_back(dim_t(in.shape[i]));
  }

  ElemKind kind;
  // Maps the descriptor's data type to the element kind with the same width. UINT8 becomes a
  // quantized kind, and UINT64 shares Int64ITy with INT64, which is why its values are examined
  // further down. A type without a case is an error that reports its number.
  switch (in.dataType) {
  case ONNXIFI_DATATYPE_FLOAT32:
    kind = ElemKind::FloatTy;
    break;
  case ONNXIFI_DATATYPE_UINT8:
    kind = ElemKind::UInt8QTy;
    break;
  case ONNXIFI_DATATYPE_INT32:
    kind = ElemKind::Int32ITy;
    break;
  case ONNXIFI_DATATYPE_INT64:
  case ONNXIFI_DATATYPE_UINT64:
    kind = ElemKind::Int64ITy;
    break;
  case ONNXIFI_DATATYPE_FLOAT16:
    kind = ElemKind::Float16Ty;
    break;
  case ONNXIFI_DATATYPE_BFLOAT16:
    kind = ElemKind::BFloat16Ty;
    break;
  default:
    return MAKE_ERR(strFormat("Only float, index, and uint8 unquantized "
                              "tensors are supported, got input with "
                              "ONNXIFI_DATATYPE: %zu",
                              size_t(in.dataType)));
  }
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  // A quantized type cannot do without scale and offset. The descriptor form read here supplies
  // none, so 1 and 0 are used, which make each stored byte stand for its own value.
  result.type =
      kind == ElemKind::UInt8QTy ? Type(kind, dims, 1.0f, 0) : Type(kind, dims);
  const size_t bytes = result.type.getSizeInBytes();
  const char *data = reinterpret_cast<const char *>(in.buffer);
  // A tensor with a dimension of 0 occupies no bytes, so a null buffer is accepted for it. The
  // size is known only after checkTypeShape has passed the shape.
  RETURN_ERR_IF_NOT(bytes == 0 || data,
                    strFormat("Weight %s has no data.", in.name));
  if (in.dataType == ONNXIFI_DATATYPE_UINT64) {
    // Values from 2^63 on have no int64 form.
    for (size_t i = 0, e = result.type.size(); i < e; ++i) {
      // Copied out byte by byte, since the buffer comes as raw memory and may not be aligned for
      // an int64. The bits stay as they are: an unsigned value below 2^63 reads the same as
      // signed, and a larger one shows up as negative.
      int64_t v;
      std::memcpy(&v, data + i * sizeof(v), sizeof(v));
      RETURN_ERR_IF_NOT(v >= 0, "Disallow overflow of loaded UINT64 data into "
                                "Int64ITy.");
    }
  }
  // The constant views the caller's buffer, which outlives the module's use
  // of it; nothing is copied.
  *result.tensor = Tensor(const_cast<char *>(data), result.type);
  return result;
}

// Registers each descriptor as a constant under its own name, where operators then find it as an
// input. It stops at the first failure, with the weights before it already registered. A null
// array is accepted together with a count of 0.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadWeights(
    uint32_t weightsCount, const onnxTensorDescriptorV1 *weightDescriptors) {
  RETURN_ERR_IF_NOT(weightsCount == 0 || weightDescriptors,
                    "Weight descriptors are missing.");
  for (uint32_t i = 0; i < weightsCount; ++i) {
    const onnxTensorDescriptorV1 &in = weightDescriptors[i];
    LoadWeightResult loaded;
    ASSIGN_VALUE_OR_RETURN_ERR(loaded, loadWeight(in));
    RETURN_IF_ERR(
        createAndRegisterConstant(in.name, std::move(*loaded.tensor), "*"));
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Quantized storage types and dummy quantization parameters
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Expected<TypeRef> CommonOperatorLoader<OpType, AttrType>::loadQuantTy(
    const std::string &name, ElemKind kind, llvm::ArrayRef<dim_t> dims,
    const AttributeMap &dict, bool skipClipQuantRangeToFP16) {
  // Scale and zero point are both required, because a quantized type with one of them guessed
  // would load without complaint and compute wrong numbers. The name in the messages is that of
  // the value whose type is being read.
  const AttrType *scaleArg = findAttribute(dict, "Y_scale");
  RETURN_ERR_IF_NOT(scaleArg,
                    "missing Y_scale for quantized output type for " + name);
  const AttrType *offsetArg = findAttribute(dict, "Y_zero_point");
  RETURN_ERR_IF_NOT(offsetArg,
                    "missing zero point for quantized output type for " + name);
  float scale;
  ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(scaleArg));
  int32_t offset;
  ASSIGN_VALUE_OR_RETURN_ERR(offset, loadIntValue(offsetArg));
  TypeRef T;
  // Hands the numbers to the overload that takes scale and offset directly, asking it to shift the
  // offset to the int8 range. Going through T also carries the overload's error out of this one.
  ASSIGN_VALUE_OR_RETURN_ERR(T, loadQuantTy(name, kind, dims, scale, offset,
                                            /* shiftOffsetToInt8 */ true,
                                            skipClipQuantRangeToFP16));
  return T;
}

// Gives a byte weight its fused type, in which a row holds its quantization parameters next to its
// data. An operator calls this once it knows how it reads the weight. For a constant the payload
// is rebuilt with the new type; for other storage only the declared type changes.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::setFusedTy(Storage *S,
                                                         TypeRef fusedTy) {
  CHECK(S && fusedTy) << "setFusedTy: null argument";
  TypeRef current = S->getType(0);
  // A weight shared by several operators has its type set by the first of them; the later ones
  // find it in place and change nothing. This has to come before the kind test, which the fused
  // type would fail.
  if (current->isEqual(*fusedTy)) {
    return Error::success();
  }
  RETURN_ERR_IF_NOT(current->getElementType() == ElemKind::UInt8QTy,
                    "Data must be UInt8QTy, but was " +
                        current->getElementName().str());
  auto *C = llvm::dyn_cast<Constant>(S);
  if (C) {
    // The bytes are read as fused rows from now on; both types must span
    // the same bytes.
    const Tensor &payload = C->getPayload();
    RETURN_ERR_IF_NOT(
        payload.getSizeInBytes() == fusedTy->getSizeInBytes(),
        strFormat("The fused type %s does not span the %zu bytes of %s",
                  fusedTy->toString().c_str(), payload.getSizeInBytes(),
                  C->getName().str().c_str()));
    // The payload may be a view of memory that belongs to someone else, so the bytes are copied
    // into a new tensor of the fused type, which the constant then owns. A tensor carries its own
    // type, so changing just the constant's would leave the two in disagreement.
    Tensor retyped(*fusedTy);
    // Skipped for an empty payload, where the pointers may be null; memcpy requires valid pointers
    // even for a length of 0.
    if (payload.getSizeInBytes()) {
      std::memcpy(retyped.getUnsafePtr(), payload.getUnsafePtr(),
                  payload.getSizeInBytes());
    }
    C->getPayloadMutable() = std::move(retyped);
  }
  S->setType(0, fusedTy);
  return Error::success();
}

// Checks the module's placeholder quantization parameters after loading. Replacing the dummies and
// loading them as unique markers are opposite uses of the same values, so asking for both is an
// error. With neither asked for there is nothing to check.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::verifyDummyQParams() {
  RETURN_ERR_IF_NOT(!(replaceDummyTQPs_ && loadUniquedDummyQParams_),
                    "Cannot replace dummy TQPs when loading uniqued TQPs.");
  if (!replaceDummyTQPs_ && !loadUniquedDummyQParams_) {
    return Error::success();
  }
  RETURN_IF_ERR(module_.verifyDummyQParams(loadUniquedDummyQParams_));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Loader-side constant folding
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::constantFoldInLoader(
    Function *F, CommonOperatorLoader &tmpLoader, const OpType &op) {
  Module &M = module_;
  for (const std::string &name : op.input()) {
    // Absent optional inputs have empty names and no value.
    if (name.empty()) {
      continue;
    }
    // The temporary loader starts with no values, so the operator's inputs are entered under the
    // names by which the record refers to them. An input that is not a constant has no value to
    // compute with and ends the attempt.
    Constant *C = getConstantByNameOrNull(name);
    RETURN_ERR_IF_NOT(C, "No constant found");
    tmpLoader.namedValues_[name] = C->getOutput();
  }
  RETURN_IF_ERR(tmpLoader.loadOperator(op));

  // What the run materializes is sized before anything is allocated: every
  // result of every node the operator built (a Tile chain, an Expand or the
  // Splat of a ConstantOfShape computes all of them), and the outputs.
  size_t totalBytes = 0;
  // Adds one result to the running total. The comparison subtracts from the limit and does not add
  // to the total, because a sum of two large sizes could wrap and pass. The total does not exceed
  // the limit after any accepted call, so the subtraction cannot wrap either.
  auto account = [&](TypeRef ty) -> Error {
    const size_t bytes = ty->getSizeInBytes();
    RETURN_ERR_IF_NOT(bytes <=
                          ProtobufLoader::constantFoldSizeLimit - totalBytes,
                      strFormat("Folding %s would compute more than %zu bytes",
                                loadOperatorName(op).c_str(),
                                ProtobufLoader::constantFoldSizeLimit));
    totalBytes += bytes;
    return Error::success();
  };
  for (const Node &N : F->getNodes()) {
    for (unsigned r = 0, e = N.getNumResults(); r < e; ++r) {
      RETURN_IF_ERR(account(N.getType(r)));
    }
  }
  std::vector<NodeValue> results;
  // The outputs are charged again on top of the node results, because each one gets a placeholder
  // with a tensor of its own below.
  for (const std::string &name : op.output()) {
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, tmpLoader.getNodeValueByName(name));
    RETURN_IF_ERR(account(value.getType()));
    results.push_back(value);
  }

  std::vector<Placeholder *> tmpPHs;
  std::vector<SaveNode *> saves;
  // Runs on each way out from here on, including a failed run, so that no temporary stays in the
  // module. The Save nodes go first because they refer to the placeholders. Both lists are
  // captured by reference and hold just what had been created when the function was left.
  auto eraseTemporaries = llvm::make_scope_exit([&] {
    for (SaveNode *save : saves) {
      F->eraseNode(save);
    }
    for (Placeholder *PH : tmpPHs) {
      detail::erasePlaceholder(M, PH);
    }
  });
  // Declared after the guard: its tensors go before their placeholders.
  PlaceholderBindings bindings;
  // One placeholder and one Save per output, kept at the same position in both lists. The loop at
  // the end relies on that order to give tensor i the i-th output name.
  for (size_t i = 0, e = results.size(); i < e; ++i) {
    Placeholder *PH = M.createPlaceholder(
        results[i].getType(), "__CONSTFOLD__TMP__" + op.output(int(i)),
        /* isTrainable */ false, "*");
    tmpPHs.push_back(PH);
    saves.push_back(
        F->createSave("save_" + PH->getName().str(), results[i], PH));
  }
  // The run writes into tensors that must already exist, so each placeholder is given one before
  // the function is executed.
  for (Placeholder *PH : tmpPHs) {
    bindings.allocate(PH);
  }
  RETURN_IF_ERR(runConstantFunction(*F, bindings));
  for (size_t i = 0, e = tmpPHs.size(); i < e; ++i) {
    Tensor *T = bindings.get(tmpPHs[i]);
    CHECK(T) << "constantFoldInLoader: an output lost its tensor";
    // Registration goes to this loader, not the temporary one, so later operators find the result
    // as an ordinary constant. The tensor is moved out, as the bindings are about to be destroyed.
    RETURN_IF_ERR(
        createAndRegisterConstant(op.output(int(i)), std::move(*T), "*"));
  }
  return Error::success();
}

// Tries to replace an operator by constants holding its results. It returns true when the outputs
// are registered and the operator needs no further loading, and false when it is not foldable and
// should be loaded normally. The operator is loaded into a scratch function by a temporary loader,
// run there, and cleaned up after.
template <typename OpType, typename AttrType>
Expected<bool> CommonOperatorLoader<OpType, AttrType>::foldOperatorInLoader(
    const OpType &op, TmpLoaderFactory makeTmpLoader) {
  std::vector<NodeValue> inputs;
  for (const std::string &name : op.input()) {
    // Absent optional inputs have empty names.
    if (name.empty()) {
      continue;
    }
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, getNodeValueByName(name));
    inputs.push_back(value);
  }
  if (!isConstantFoldable(inputs, OperatorRecordTraits<OpType>::typeName(op))) {
    return false;
  }
  Module &M = module_;
  // Taken before the scratch load, so that constants which the load adds can be told apart from
  // those the module already had.
  const size_t constantsBefore = M.getConstants().size();
  Function *F = M.createFunction("eval_const_fold__");
  // Declared outside the block so that the outcome survives it. The error is not returned at once,
  // because the scratch function and its constants have to be removed on failure too.
  Error err = Error::empty();
  {
    // The temporary loader refers to the scratch function, so the block ends its life before that
    // function is erased.
    std::unique_ptr<CommonOperatorLoader> tmpLoader = makeTmpLoader(F);
    err = constantFoldInLoader(F, *tmpLoader, op);
  }
  // The function goes before the constants, so that its nodes no longer use the constants when
  // those are erased.
  M.eraseFunction(F);
  // Constants the temporary load made are orphans now; the folded results
  // stay.
  llvm::SmallPtrSet<Constant *, 4> results;
  // The results were also added after the count was taken. They are collected by output name so
  // that the clean-up below spares them; without this set the values just computed would be erased
  // while their names still point at them.
  for (const std::string &name : op.output()) {
    if (Constant *C = getConstantByNameOrNull(name)) {
      results.insert(C);
    }
  }
  detail::eraseConstantsAddedSince(M, constantsBefore, results);
  // Reported only now that the module holds no leftovers of the attempt, so a caller that handles
  // the error can keep using the module.
  RETURN_IF_ERR(std::move(err));
  return true;
}

} // namespace tarq

#endif // TARQ_LIB_IMPORTER_COMMONOPERATORLOADERIMPL_H

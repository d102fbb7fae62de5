// The frame of the common operator loaders: output registration, inputs,
// attribute conventions, the checks the loaders share and the dispatch of
// the common type names.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

#include "google/protobuf/text_format.h"
#include "llvm/ADT/StringMap.h"

#include <algorithm>
#include <limits>

namespace tarq {

//===----------------------------------------------------------------------===//
// Output registration and inputs
//===----------------------------------------------------------------------===//

template <typename OpType>
std::string unexpectedNodeErrorMessage(const OpType &op,
                                       llvm::StringRef message) {
  // Appends the whole operator in protobuf text format on the line after the message, so OpType
  // has to be a protobuf message.
  std::string text;
  google::protobuf::TextFormat::PrintToString(op, &text);
  return message.str() + "\n" + text;
}

// Frames a message with the operator's name: for a name "conv1" and a message "bad axis" the text
// is " [Operator-'conv1'] : bad axis ".
template <typename OpType, typename AttrType>
std::string CommonOperatorLoader<OpType, AttrType>::opErrMsg(
    const OpType &op, llvm::StringRef message) const {
  return strFormat(" [Operator-'%s'] : %s ", loadOperatorName(op).c_str(),
                   message.str().c_str());
}

// Null means the attribute is absent, which lets a loader keep its default by testing the pointer.
// The result is the pointer the map holds, so the caller does not take ownership.
template <typename OpType, typename AttrType>
const AttrType *
CommonOperatorLoader<OpType, AttrType>::findAttribute(const AttributeMap &dict,
                                                      const std::string &name) {
  auto it = dict.find(name);
  return it == dict.end() ? nullptr : it->second;
}

// Binds the operator's output names to the results of one node, in order. A negative numOutputs
// stands for all the names; otherwise only the first numOutputs names are bound and the rest are
// left without a value.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::addNodeAsOutput(const OpType &op,
                                                              Node *R,
                                                              int numOutputs) {
  CHECK(R) << "addNodeAsOutput: no node";
  const int numNames = op.output_size();
  // A negative count passes this test and is resolved to the number of names just below.
  RETURN_ERR_IF_NOT(numOutputs <= numNames,
                    "Can't register more than outputs in the operation.",
                    ErrorValue::ErrorCode::UNKNOWN);
  const int n = numOutputs >= 0 ? numOutputs : numNames;
  // A node may have more results than the operator names, and the extra ones stay unnamed. The
  // reverse is refused, since a name would point at a result that does not exist: two names for a
  // node of one result fail here. The cast is sound because n is not negative by now.
  RETURN_ERR_IF_NOT(
      unsigned(n) <= R->getNumResults(),
      opErrMsg(op, strFormat("The operator names %d outputs, but its node "
                             "has %u results.",
                             n, R->getNumResults())),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // Assigning through the index operator replaces a value already held under the name, so the
  // latest registration wins.
  for (int i = 0; i < n; ++i) {
    namedValues_[op.output(i)] = NodeValue(R, unsigned(i));
  }
  return Error::success();
}

// Unlike addNodeAsOutput, this takes values that may come from different nodes, one for each
// output name. The counts must match exactly, and on a mismatch no name is bound.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::assignNodeOutputs(
    const OpType &op, llvm::ArrayRef<NodeValue> values) {
  RETURN_ERR_IF_NOT(values.size() == size_t(op.output_size()),
                    "Output size mismatch.", ErrorValue::ErrorCode::UNKNOWN);
  for (size_t i = 0, e = values.size(); i < e; ++i) {
    namedValues_[op.output(int(i))] = values[i];
  }
  return Error::success();
}

// An omitted optional input can still occupy its position with an empty name, so that later inputs
// keep their index. Both a short list and an empty name therefore count as absent.
template <typename OpType, typename AttrType>
bool CommonOperatorLoader<OpType, AttrType>::hasInput(const OpType &op,
                                                      int idx) {
  return idx < op.input_size() && !op.input(idx).empty();
}

template <typename OpType, typename AttrType>
Expected<NodeValue>
CommonOperatorLoader<OpType, AttrType>::getNthInput(const OpType &op,
                                                    unsigned idx) {
  // The index is unsigned and the protobuf count is signed, so both are widened to 64 bits before
  // they are compared. An omitted input with an empty name still passes this test; hasInput is
  // what tells it apart.
  RETURN_ERR_IF_NOT(
      int64_t(idx) < int64_t(op.input_size()),
      opErrMsg(op, strFormat("The operator has %d inputs; input %u is "
                             "missing.",
                             op.input_size(), idx)),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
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
  // A single "dilation" takes precedence over the "dilations" list and applies to both dimensions:
  // 2 becomes {2, 2}.
  if (const AttrType *arg = findAttribute(dict, "dilation")) {
    int32_t dilation;
    ASSIGN_VALUE_OR_RETURN_ERR(dilation, loadIntValue(arg));
    // The cast below would wrap a negative value into a very large dilation, so it is refused
    // first.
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

// The attribute is an integer used as a flag: any value other than 0 means true. The default
// applies only when it is absent, not when it fails to load.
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

// A nonzero "length1" promises that each length is one. Without the attribute, or with 0, the
// lengths are treated as variable, which assumes nothing about them.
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

// NaN marks an absent average. It compares unequal to everything, itself included, so a user of
// this value has to test for it with std::isnan.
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
const llvm::StringMap<
    typename CommonOperatorLoader<OpType, AttrType>::CommonHandler> &
CommonOperatorLoader<OpType, AttrType>::commonOperatorTable() {
  using Self = CommonOperatorLoader<OpType, AttrType>;
  using Handler = CommonHandler;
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
  // Built once for each instantiation, on the first call, and shared by all loaders of that type.
  // The lambdas therefore capture nothing and receive the loader as L; state of one loader must
  // not be put in a row. Names that share a function pass T when it has to tell them apart, as Min
  // and Max do, while Identity and Alias load the same way and do not.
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
      TARQ_COMMON_OP("Dropout", loadDropout(op, A)),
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
      TARQ_COMMON_OP("And", loadLogicalOps(T, op, A)),
      TARQ_COMMON_OP("Or", loadLogicalOps(T, op, A)),
      TARQ_COMMON_OP("Xor", loadLogicalOps(T, op, A)),
      TARQ_COMMON_OP("Not", loadNotOp(T, op)),
  };
#undef TARQ_COMMON_OP
  return table;
}

// The iteration order of a StringMap is unspecified, so the names are copied out and sorted to
// give callers a stable list.
template <typename OpType, typename AttrType>
std::vector<std::string>
CommonOperatorLoader<OpType, AttrType>::commonOperatorTypes() {
  std::vector<std::string> names;
  for (const auto &entry : commonOperatorTable()) {
    names.push_back(entry.getKey().str());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// There are three outcomes. False means the type is not in the table and nothing was touched, so
// the caller can try its own loaders; true means the operator was loaded; an error means the type
// is known but its loader refused the operator. An error must not be read as false.
template <typename OpType, typename AttrType>
Expected<bool> CommonOperatorLoader<OpType, AttrType>::tryLoadCommonOperator(
    llvm::StringRef typeName, const OpType &op, AttributeMap &dict) {
  const auto &table = commonOperatorTable();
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

namespace {

/// \p type, or its refusal framed by \p frame.
template <typename Frame>
Expected<TypeRef> framedType(Expected<TypeRef> type, Frame frame) {
  // A good type passes through without calling the frame, so the message is built only on failure.
  if (type) {
    return *type;
  }
  // The error is taken apart and a new one is made from it: the text gains the frame, while the
  // original error code is kept for callers that act on it.
  std::unique_ptr<ErrorValue> why = takeErrorValue(type.takeError());
  return MAKE_ERR(frame(why->getMessage()), why->getErrorCode());
}

} // namespace

// Passes the parameters to the quantization library's check and names the operator in its refusal.
// The subject is the phrase that says which value is meant, such as "the result". Whatever code
// the library reports, the loader returns the one for an unsupported attribute.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::checkQuantParams(
    const OpType &op, ElemKind kind, double scale, double offset,
    llvm::StringRef subject) const {
  Error err = quantization::checkQuantizationParams(kind, scale, offset,
                                                     subject);
  if (auto why = takeErrorValue(std::move(err))) {
    return MAKE_ERR(importerOpErrMsg(op, why->getMessage() + "."),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  }
  return Error::success();
}

// Checks the scales of a channelwise convolution that has already been built, the filter's first
// and then the bias's. It stops at the first bad scale, and its message gives the channel and the
// constant's name.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::checkChannelScales(
    const OpType &op, const ChannelwiseQuantizedConvolutionNode &conv) const {
  const std::pair<NodeValue, const char *> sets[] = {
      {conv.getFilterScales(), "filter"}, {conv.getBiasScales(), "bias"}};
  for (const auto &set : sets) {
    // Scales that are computed by other nodes have no values to read while loading, and the float
    // handle below requires a float payload, so both cases are passed over.
    const auto *C = llvm::dyn_cast<Constant>(set.first.getNode());
    if (!C || C->getPayload().getElementType() != ElemKind::FloatTy) {
      continue;
    }
    auto S = C->getPayload().getHandle<float>();
    for (size_t i = 0, e = S.size(); i < e; ++i) {
      Error err = quantization::checkQuantizationScale(
          S.raw(i), strFormat("the %s of output channel %zu (%s)", set.second,
                              i, C->getName().str().c_str()));
      if (auto why = takeErrorValue(std::move(err))) {
        return MAKE_ERR(
            importerOpErrMsg(op, why->getMessage() + "."),
            ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
      }
    }
  }
  return Error::success();
}

// Makes the type of a result from model-supplied sizes and returns an error where they are
// unusable. The quantization parameters are checked before the dimensions. Loaders that only want
// the check discard the type with takeError().
template <typename OpType, typename AttrType>
Expected<TypeRef> CommonOperatorLoader<OpType, AttrType>::resultType(
    const OpType &op, ElemKind kind, llvm::ArrayRef<dim_t> dims, float scale,
    int32_t offset) const {
  RETURN_IF_ERR(checkQuantParams(op, kind, scale, offset, "the result"));
  return framedType(module_.checkedType(kind, dims, scale, offset),
                    [&](const std::string &why) { return opErrMsg(op, why); });
}

// This overload takes everything but the dimensions from an existing type, so it has no scale or
// offset of its own to check.
template <typename OpType, typename AttrType>
Expected<TypeRef> CommonOperatorLoader<OpType, AttrType>::resultType(
    const OpType &op, TypeRef like, llvm::ArrayRef<dim_t> dims) const {
  return framedType(module_.checkedTypeWithNewShape(like, dims),
                    [&](const std::string &why) { return opErrMsg(op, why); });
}

// Loaders call this before they index into the dimensions of a value. The text in what opens the
// message, so it should name both the operator type and the input, as "BatchOneHot: Data" does.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::checkMinRank(
    const OpType &op, NodeValue value, size_t minRank, const char *what) const {
  const size_t rank = value.dims().size();
  RETURN_ERR_IF_NOT(
      rank >= minRank,
      opErrMsg(op, strFormat("%s must have at least %zu dimension(s), but has "
                             "%zu.",
                             what, minRank, rank)),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

// A negative axis asks for two-way broadcasting, where either shape may stretch. An axis of 0 or
// more is one-way: b is laid onto a starting at that dimension, and a keeps its shape.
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
                               detail::shapeText(y).c_str())),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    // Two-way broadcasting can give a shape much larger than both inputs: {1000, 1} and {1, 1000}
    // make a million elements. The joint shape is therefore checked as a type of its own, which
    // the one-way case does not need because its result has the shape of a.
    RETURN_IF_ERR(resultType(op, a.getElementType(), shape).takeError());
    return Error::success();
  }
  // The length is tested first so that x[axis + i] in the loop stays in range. For a of {2, 3, 4},
  // b of {3} fits at axis 1, and so does {1}; b of {3, 4} at axis 2 would need four dimensions and
  // fails. A b without dimensions fits at each axis up to the rank of a.
  bool fits = size_t(axis) + y.size() <= x.size();
  for (size_t i = 0; fits && i < y.size(); ++i) {
    fits = y[i] == 1 || y[i] == x[axis + i];
  }
  RETURN_ERR_IF_NOT(
      fits,
      opErrMsg(op, strFormat("The shape %s cannot be broadcast onto %s "
                             "at axis %d.",
                             detail::shapeText(y).c_str(),
                             detail::shapeText(x).c_str(), axis)),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

// Binds a value to the first output name only, and any further names get nothing. The count is
// tested first because output(0) of an empty protobuf list is not a valid access.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::registerValueAsOutput(
    const OpType &op, NodeValue value) {
  RETURN_ERR_IF_NOT(op.output_size() > 0,
                    opErrMsg(op, "The operator names no output."),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  namedValues_[op.output(0)] = value;
  return Error::success();
}

// This is a free function template and not a member of the loader class, so it is instantiated
// separately. It depends only on the operator type, so the ATTR argument that the record list
// supplies is ignored.
#define TARQ_INSTANCE(OP, ATTR)                                                \
  template std::string unexpectedNodeErrorMessage<OP>(                         \
      const OP &op, llvm::StringRef message);
// If two records shared an operator type, this would instantiate the same function twice, which
// C++ does not allow.
TARQ_COMMON_OPERATOR_LOADER_RECORDS(TARQ_INSTANCE)
#undef TARQ_INSTANCE

TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq

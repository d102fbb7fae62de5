#ifndef TARQ_IMPORTER_COMMONOPERATORLOADER_H
#define TARQ_IMPORTER_COMMONOPERATORLOADER_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "google/protobuf/text_format.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"

#include <onnx/onnx_pb.h>
#include <onnx/onnxifi.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq_onnx = onnx;

namespace tarq {

/// What the common loader reads of one format's operator record: the type
/// name and the display name. Each format specializes it beside its
/// messages; the ONNX one is below.
template <typename OpType> struct OperatorRecordTraits;

template <> struct OperatorRecordTraits<onnx::NodeProto> {
  static const std::string &typeName(const onnx::NodeProto &op) {
    return op.op_type();
  }
  /// The name, else the type, "_" and the first output, else the type.
  static std::string displayName(const onnx::NodeProto &op) {
    if (!op.name().empty()) {
      return op.name();
    }
    if (op.output_size() > 0) {
      return op.op_type() + "_" + op.output(0);
    }
    return op.op_type();
  }
};

/// The name every loader gives the nodes of \p op.
template <typename OpType> std::string loadOperatorName(const OpType &op) {
  return OperatorRecordTraits<OpType>::displayName(op);
}

/// \p message, a line break and the whole of \p op in protobuf text format.
template <typename OpType>
std::string unexpectedNodeErrorMessage(const OpType &op,
                                       llvm::StringRef message) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(op, &text);
  return message.str() + "\n" + text;
}

/// One weight made from a tensor descriptor. Movable, not copyable.
struct LoadWeightResult {
  /// The data; an empty tensor for a weight whose data is not supplied.
  std::unique_ptr<Tensor> tensor;
  /// Per-channel quantization offsets ("index32") and scales ("float"),
  /// present only with more than one pair of parameters.
  std::unique_ptr<Tensor> offsets;
  std::unique_ptr<Tensor> scales;
  Type type;
};

/// The operator loaders that the ONNX and the Caffe2 importers share, over
/// a format's operator record OpType and attribute record AttrType: the
/// naming of operators, the registration of their results, the attribute
/// readers that need an operator's attribute map, the dispatch of the common
/// operator names, loader-side weights and quantized storage types. Each
/// importer derives from its instance and answers the broadcast hooks.
template <typename OpType, typename AttrType>
class CommonOperatorLoader : public ProtobufLoader {
public:
  /// An operator's attributes by name; the later of two equally named ones
  /// wins. The pointers borrow from the operator record.
  using AttributeMap = std::unordered_map<std::string, const AttrType *>;
  using ArgumentMap = AttributeMap;

  using ProtobufLoader::ProtobufLoader;
  ~CommonOperatorLoader() override = default;

  /// Whether an elementwise operator asks for broadcasting of its operands.
  virtual Expected<bool> getBroadcast(const AttributeMap &dict) = 0;
  /// Whether \p typeName broadcasts its operands towards a common shape.
  virtual bool hasMultidirectionalBroadcast(const llvm::StringRef typeName) = 0;

  /// Loads \p op when \p typeName is a common operator: true when loaded,
  /// false for a name that is not common, or the loader's error.
  Expected<bool> tryLoadCommonOperator(llvm::StringRef typeName,
                                       const OpType &op, AttributeMap &dict);

  /// " [Operator-'<display name>'] : <message> ", the text of the common
  /// loaders' refusals.
  std::string opErrMsg(const OpType &op, llvm::StringRef message) const {
    return strFormat(" [Operator-'%s'] : %s ", loadOperatorName(op).c_str(),
                     message.str().c_str());
  }

  /// Registers result i of \p R under output name i of \p op, for the first
  /// \p numOutputs outputs (all of them when negative). Asking for more
  /// outputs than \p op names, or than \p R has results, is an error and
  /// registers nothing.
  Error addNodeAsOutput(const OpType &op, Node *R, int numOutputs = -1);
  /// Registers \p values[i] under output name i; the counts must agree.
  Error assignNodeOutputs(const OpType &op, llvm::ArrayRef<NodeValue> values);
  /// Input \p idx of \p op, after testing that \p op has that many inputs.
  Expected<NodeValue> getNthInput(const OpType &op, unsigned idx);

  /// The attribute \p name of \p dict, null when absent.
  static const AttrType *findAttribute(const AttributeMap &dict,
                                       const std::string &name) {
    auto it = dict.find(name);
    return it == dict.end() ? nullptr : it->second;
  }

  // Attribute conventions shared by several operators.
  /// "dilation" as both dilations, else "dilations", else \p defaultValue.
  static Expected<std::vector<unsigned>>
  getDilations(const AttributeMap &dict,
               const std::vector<unsigned> &defaultValue);
  /// Whether "count_include_pad" is non-zero, else \p defaultValue.
  static Expected<bool> getCountIncludePads(const AttributeMap &dict,
                                            bool defaultValue);
  /// AllOne when "length1" is non-zero, else Variable.
  Expected<LengthsMode> getLengthsMode(const AttributeMap &dict) const;
  /// "average_lookup_length", else a quiet NaN.
  Expected<float> getAvgLength(const AttributeMap &dict) const;

  // Weights handed over as ONNXIFI tensor descriptors. The descriptor of
  // <onnx/onnxifi.h> carries no quantization parameters and no offline
  // marker, so every weight is an unquantized constant.
  /// Registers one constant per descriptor of \p weightDescriptors, in
  /// order; loading stops at the first bad one.
  Error loadWeights(uint32_t weightsCount,
                    const onnxTensorDescriptorV1 *weightDescriptors);
  Expected<LoadWeightResult> loadWeight(const onnxTensorDescriptorV1 &in);

  // Quantized storage types.
  using ProtobufLoader::loadQuantTy;
  /// The quantized type of the output \p name from the operator's "Y_scale"
  /// and "Y_zero_point".
  Expected<TypeRef> loadQuantTy(const std::string &name, ElemKind kind,
                                llvm::ArrayRef<dim_t> dims,
                                const AttributeMap &dict,
                                bool skipClipQuantRangeToFP16 = false);
  /// Gives the "ui8" storage node \p S the fused type \p fusedTy, keeping
  /// its bytes.
  Error setFusedTy(Storage *S, TypeRef fusedTy);
  /// Checks the module's quantization parameters against the dummy
  /// parameter mode of the load.
  Error verifyDummyQParams();

protected:
  // clang-format off
  // Elementwise, activation, comparison and logical operators.
  Error loadRelu(const OpType &, AttributeMap &) { return notYet("loadRelu"); }
  Error loadSigmoid(const OpType &, AttributeMap &) { return notYet("loadSigmoid"); }
  Error loadTanh(const OpType &, AttributeMap &) { return notYet("loadTanh"); }
  Error loadExp(const OpType &, AttributeMap &) { return notYet("loadExp"); }
  Error loadLog(const OpType &, AttributeMap &) { return notYet("loadLog"); }
  Error loadNeg(const OpType &, AttributeMap &) { return notYet("loadNeg"); }
  Error loadAbs(const OpType &, AttributeMap &) { return notYet("loadAbs"); }
  Error loadCeil(const OpType &, AttributeMap &) { return notYet("loadCeil"); }
  Error loadFloor(const OpType &, AttributeMap &) { return notYet("loadFloor"); }
  Error loadSqrt(const OpType &, AttributeMap &) { return notYet("loadSqrt"); }
  Error loadSqr(const OpType &, AttributeMap &) { return notYet("loadSqr"); }
  Error loadReciprocal(const OpType &, AttributeMap &) { return notYet("loadReciprocal"); }
  Error loadSum(const OpType &, AttributeMap &) { return notYet("loadSum"); }
  Error loadMinMax(llvm::StringRef, const OpType &, AttributeMap &) { return notYet("loadMinMax"); }
  Error loadArithmetic(llvm::StringRef, const OpType &, AttributeMap &) { return notYet("loadArithmetic"); }
  Error loadLess(const OpType &, AttributeMap &) { return notYet("loadLess"); }
  Error loadLogicalOps(llvm::StringRef, const OpType &) { return notYet("loadLogicalOps"); }
  Error loadNotOp(llvm::StringRef, const OpType &) { return notYet("loadNotOp"); }

  // Shape and layout operators.
  Error loadShape(const OpType &, AttributeMap &) { return notYet("loadShape"); }
  Error loadSplit(const OpType &, AttributeMap &) { return notYet("loadSplit"); }
  Error loadReshape(const OpType &, AttributeMap &) { return notYet("loadReshape"); }
  Error loadFlatten(const OpType &, AttributeMap &) { return notYet("loadFlatten"); }
  Error loadIdentity(const OpType &, AttributeMap &) { return notYet("loadIdentity"); }
  Error loadExpandDims(const OpType &, AttributeMap &) { return notYet("loadExpandDims"); }
  Error loadTranspose(const OpType &, AttributeMap &, llvm::StringRef) { return notYet("loadTranspose"); }

  // Reduction, normalization and matrix operators.
  Error loadReduceOp(llvm::StringRef, const OpType &, AttributeMap &) { return notYet("loadReduceOp"); }
  Error loadLRN(const OpType &, AttributeMap &) { return notYet("loadLRN"); }
  Error loadBatchMatMul(const OpType &, AttributeMap &) { return notYet("loadBatchMatMul"); }
  Error loadMatMul(const OpType &, AttributeMap &) { return notYet("loadMatMul"); }
  Error loadDotProduct(const OpType &) { return notYet("loadDotProduct"); }
  static Expected<NodeValue> handleMatMulTranspose(Function *, AttributeMap &, llvm::StringRef, NodeValue) { return notYet("handleMatMulTranspose"); }

  // Sparse-lengths and embedding operators.
  Error loadSparseLengthsSum(const OpType &, AttributeMap &) { return notYet("loadSparseLengthsSum"); }
  Error loadSparseLengthsWeightedSum(const OpType &, AttributeMap &) { return notYet("loadSparseLengthsWeightedSum"); }
  Error loadEmbeddingBag(const OpType &, AttributeMap &) { return notYet("loadEmbeddingBag"); }
  Error loadEmbedding(const OpType &, AttributeMap &) { return notYet("loadEmbedding"); }
  Error loadLengthsToRanges(const OpType &) { return notYet("loadLengthsToRanges"); }
  Error loadLengthsSum(const OpType &) { return notYet("loadLengthsSum"); }
  Error loadSparseToDense(const OpType &, AttributeMap &) { return notYet("loadSparseToDense"); }
  Error loadSparseToDenseMask(const OpType &, AttributeMap &) { return notYet("loadSparseToDenseMask"); }

  // Gather operators.
  Error loadGatherOps(const std::string &, const OpType &, AttributeMap &) { return notYet("loadGatherOps"); }
  Error loadGatherND(const std::string &, const OpType &, AttributeMap &) { return notYet("loadGatherND"); }
  Error loadGatherRanges(const std::string &, const OpType &, AttributeMap &) { return notYet("loadGatherRanges"); }

  // Feature-processing operators.
  Error loadBatchOneHot(const OpType &) { return notYet("loadBatchOneHot"); }
  Error loadBatchBoxCox(const OpType &) { return notYet("loadBatchBoxCox"); }
  Error loadReplaceNaN(const OpType &, AttributeMap &) { return notYet("loadReplaceNaN"); }
  // clang-format on

private:
  /// The refusal of a loader whose operator is not built yet.
  static Error notYet(const char *loader) {
    return MAKE_ERR(std::string("operator not supported yet: ") + loader);
  }
};

//===----------------------------------------------------------------------===//
// Output registration and inputs
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::addNodeAsOutput(const OpType &op,
                                                              Node *R,
                                                              int numOutputs) {
  CHECK(R) << "addNodeAsOutput: no node";
  const int numNames = op.output_size();
  RETURN_ERR_IF_NOT(numOutputs <= numNames,
                    "Can't register more than outputs in the operation.");
  const int n = numOutputs >= 0 ? numOutputs : numNames;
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
  if (const AttrType *arg = findAttribute(dict, "dilation")) {
    int32_t dilation;
    ASSIGN_VALUE_OR_RETURN_ERR(dilation, loadIntValue(arg));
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
  auto it = table.find(typeName);
  if (it == table.end()) {
    return false;
  }
  RETURN_IF_ERR(it->second(*this, typeName, op, dict));
  return true;
}

//===----------------------------------------------------------------------===//
// ONNXIFI weights
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Expected<LoadWeightResult> CommonOperatorLoader<OpType, AttrType>::loadWeight(
    const onnxTensorDescriptorV1 &in) {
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
  for (uint32_t i = 0; i < in.dimensions; ++i) {
    RETURN_ERR_IF_NOT(
        in.shape[i] <= std::numeric_limits<dim_t>::max(),
        strFormat("Weight %s has the dimension %lu, which does not fit in 32 "
                  "bits.",
                  in.name, (unsigned long)in.shape[i]));
    dims.push_back(dim_t(in.shape[i]));
  }

  ElemKind kind;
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
  result.type =
      kind == ElemKind::UInt8QTy ? Type(kind, dims, 1.0f, 0) : Type(kind, dims);
  const size_t bytes = result.type.getSizeInBytes();
  const char *data = reinterpret_cast<const char *>(in.buffer);
  RETURN_ERR_IF_NOT(bytes == 0 || data,
                    strFormat("Weight %s has no data.", in.name));
  if (in.dataType == ONNXIFI_DATATYPE_UINT64) {
    // Values from 2^63 on have no int64 form.
    for (size_t i = 0, e = result.type.size(); i < e; ++i) {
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
  ASSIGN_VALUE_OR_RETURN_ERR(T, loadQuantTy(name, kind, dims, scale, offset,
                                            /* shiftOffsetToInt8 */ true,
                                            skipClipQuantRangeToFP16));
  return T;
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::setFusedTy(Storage *S,
                                                         TypeRef fusedTy) {
  CHECK(S && fusedTy) << "setFusedTy: null argument";
  TypeRef current = S->getType(0);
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
    Tensor retyped(*fusedTy);
    if (payload.getSizeInBytes()) {
      std::memcpy(retyped.getUnsafePtr(), payload.getUnsafePtr(),
                  payload.getSizeInBytes());
    }
    C->getPayloadMutable() = std::move(retyped);
  }
  S->setType(0, fusedTy);
  return Error::success();
}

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

/// Loads \p op with \p tmpLoader into the scratch function \p F, whose
/// inputs are the constants \p loader registered under \p op's input names,
/// runs it and registers one constant per output with \p loader. The
/// temporary placeholders go away whatever happens.
template <class LoaderType, class OpType>
Error constantFoldInLoader(Function *F, LoaderType &tmpLoader,
                           LoaderType *loader, const OpType &op) {
  Module &M = loader->getModule();
  for (const std::string &name : op.input()) {
    Constant *C = loader->getConstantByNameOrNull(name);
    RETURN_ERR_IF_NOT(C, "No constant found");
    tmpLoader.namedValues_[name] = C->getOutput();
  }
  RETURN_IF_ERR(tmpLoader.loadOperator(op));

  // Every result is found and sized before anything is allocated.
  std::vector<NodeValue> results;
  size_t totalBytes = 0;
  for (const std::string &name : op.output()) {
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, tmpLoader.getNodeValueByName(name));
    const size_t bytes = value.getType()->getSizeInBytes();
    RETURN_ERR_IF_NOT(bytes <=
                          ProtobufLoader::constantFoldSizeLimit - totalBytes,
                      strFormat("Folding %s would compute more than %zu bytes",
                                loadOperatorName(op).c_str(),
                                ProtobufLoader::constantFoldSizeLimit));
    totalBytes += bytes;
    results.push_back(value);
  }

  std::vector<Placeholder *> tmpPHs;
  std::vector<SaveNode *> saves;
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
  for (size_t i = 0, e = results.size(); i < e; ++i) {
    Placeholder *PH = M.createPlaceholder(
        results[i].getType(), "__CONSTFOLD__TMP__" + op.output(int(i)),
        /* isTrainable */ false, "*");
    tmpPHs.push_back(PH);
    saves.push_back(
        F->createSave("save_" + PH->getName().str(), results[i], PH));
  }
  for (Placeholder *PH : tmpPHs) {
    bindings.allocate(PH);
  }
  RETURN_IF_ERR(runConstantFunction(*F, bindings));
  for (size_t i = 0, e = tmpPHs.size(); i < e; ++i) {
    Tensor *T = bindings.get(tmpPHs[i]);
    CHECK(T) << "constantFoldInLoader: an output lost its tensor";
    RETURN_IF_ERR(loader->createAndRegisterConstant(op.output(int(i)),
                                                    std::move(*T), "*"));
  }
  return Error::success();
}

/// The fold step of an importer: when every input of \p op is a constant
/// and the option allows it, loads \p op with a temporary loader made by
/// \p makeTmpLoader (a callable from the scratch function to a
/// std::unique_ptr<LoaderType>) and replaces its outputs by constants.
/// True when \p op was folded and must not be loaded; false when it is not
/// foldable; an error when folding was tried and failed, so that the caller
/// reports it and loads \p op as a node. The scratch function and whatever
/// the attempt created are gone afterwards.
template <class LoaderType, class OpType, class MakeTmpLoader>
Expected<bool> foldOperatorInLoader(LoaderType &loader, const OpType &op,
                                    MakeTmpLoader makeTmpLoader) {
  std::vector<NodeValue> inputs;
  for (const std::string &name : op.input()) {
    // Absent optional inputs have empty names.
    if (name.empty()) {
      continue;
    }
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, loader.getNodeValueByName(name));
    inputs.push_back(value);
  }
  if (!loader.isConstantFoldable(inputs,
                                 OperatorRecordTraits<OpType>::typeName(op))) {
    return false;
  }
  Module &M = loader.getModule();
  const size_t constantsBefore = M.getConstants().size();
  Function *F = M.createFunction("eval_const_fold__");
  Error err = Error::empty();
  {
    std::unique_ptr<LoaderType> tmpLoader = makeTmpLoader(F);
    err = constantFoldInLoader(F, *tmpLoader, &loader, op);
  }
  M.eraseFunction(F);
  // Constants the temporary load made are orphans now; the folded results
  // stay.
  llvm::SmallPtrSet<Constant *, 4> results;
  for (const std::string &name : op.output()) {
    if (Constant *C = loader.getConstantByNameOrNull(name)) {
      results.insert(C);
    }
  }
  detail::eraseConstantsAddedSince(M, constantsBefore, results);
  RETURN_IF_ERR(std::move(err));
  return true;
}

} // namespace tarq

#endif // TARQ_IMPORTER_COMMONOPERATORLOADER_H

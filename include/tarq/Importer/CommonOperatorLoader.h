#ifndef TARQ_IMPORTER_COMMONOPERATORLOADER_H
#define TARQ_IMPORTER_COMMONOPERATORLOADER_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Importer/TensorDescriptor.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq {

/// What the common loader reads of one format's operator record and what
/// differs between formats: the type name (`typeName`), the display name
/// (`displayName`) and the coefficients of an LRN that gives none
/// (`defaultLRNAlpha`, `defaultLRNBeta`, `defaultLRNBias`). Each format
/// specializes it beside its importer, so that this header stays free of
/// any format's messages.
template <typename OpType> struct OperatorRecordTraits;

/// The name every loader gives the nodes of \p op.
template <typename OpType> std::string loadOperatorName(const OpType &op) {
  return OperatorRecordTraits<OpType>::displayName(op);
}

/// \p message, a line break and the whole of \p op in protobuf text format.
template <typename OpType>
std::string unexpectedNodeErrorMessage(const OpType &op,
                                       llvm::StringRef message);

/// An operator's attributes by name, the later of two equally named ones
/// winning; the pointers borrow from the operator record. The map notes
/// every name looked up, so that an attribute that no loader read can be
/// told from one that a loader honoured or refused.
template <typename AttrType>
class OperatorAttributeMap
    : public std::unordered_map<std::string, const AttrType *> {
  using Map = std::unordered_map<std::string, const AttrType *>;

public:
  using Map::Map;

  typename Map::iterator find(const std::string &name) {
    noteRead(name);
    return Map::find(name);
  }
  typename Map::const_iterator find(const std::string &name) const {
    noteRead(name);
    return Map::find(name);
  }
  typename Map::size_type count(const std::string &name) const {
    noteRead(name);
    return Map::count(name);
  }
  const AttrType *&at(const std::string &name) {
    noteRead(name);
    return Map::at(name);
  }
  const AttrType *const &at(const std::string &name) const {
    noteRead(name);
    return Map::at(name);
  }

  /// Whether a loader looked \p name up.
  bool wasRead(llvm::StringRef name) const { return read_.count(name) != 0; }

private:
  void noteRead(llvm::StringRef name) const { read_.insert(name); }

  mutable llvm::StringSet<> read_;
};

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

/// Requantizes the quantized tensor of \p result, whose storage type is T
/// (int8_t, int16_t or int32_t), into an owned tensor whose parameters
/// cover [min, max], and gives \p result its type. An error when the new
/// tensor cannot be allocated.
template <typename T>
Error rescaleQTensorResult(LoadWeightResult &result, float min, float max);

/// The operator loaders that the ONNX and the Caffe2 importers share, over
/// a format's operator record OpType and attribute record AttrType: the
/// naming of operators, the registration of their results, the attribute
/// readers that need an operator's attribute map, the dispatch of the common
/// operator names, loader-side folding, weights and quantized storage
/// types. Each importer derives from its instance, answers the broadcast
/// hooks and dispatches its operators (loadOperator). The bodies live in the
/// lib/Importer/Common*.cpp files, which instantiate them for every format
/// that CommonOperatorLoaderInstances.h lists.
template <typename OpType, typename AttrType>
class CommonOperatorLoader : public ProtobufLoader {
public:
  using AttributeMap = OperatorAttributeMap<AttrType>;
  using ArgumentMap = AttributeMap;

  using ProtobufLoader::ProtobufLoader;
  ~CommonOperatorLoader() override = default;

  /// Whether an elementwise operator asks for broadcasting of its operands.
  virtual Expected<bool> getBroadcast(const AttributeMap &dict) = 0;
  /// Whether \p typeName broadcasts its operands towards a common shape.
  virtual bool hasMultidirectionalBroadcast(const llvm::StringRef typeName) = 0;
  /// Whether the image tensors of \p op keep their channels last (NHWC):
  /// false, channels first, unless the format's operators say otherwise.
  virtual Expected<bool> hasChannelsLast(const OpType &op,
                                         const AttributeMap &dict) {
    (void)op;
    (void)dict;
    return false;
  }

  /// Converts one operator record: the importer's own dispatch, which offers
  /// the record to tryLoadCommonOperator among its tables.
  virtual Error loadOperator(const OpType &op) = 0;

  /// Makes a loader over a scratch function for one fold.
  using TmpLoaderFactory =
      llvm::function_ref<std::unique_ptr<CommonOperatorLoader>(Function *)>;
  /// The fold step of an importer: when every input of \p op is a constant
  /// and the option allows it, loads \p op with a temporary loader made by
  /// \p makeTmpLoader and replaces its outputs by constants. True when
  /// \p op was folded and must not be loaded; false when it is not
  /// foldable; an error when folding was tried and failed, so that the
  /// caller reports it and loads \p op as a node. The scratch function and
  /// whatever the attempt created are gone afterwards.
  Expected<bool> foldOperatorInLoader(const OpType &op,
                                      TmpLoaderFactory makeTmpLoader);
  /// Notes why the outputs of \p op, loaded as a node, are no constants,
  /// for an operator that needs one of them as a constant (notFoldedNote):
  /// \p foldFailure when folding \p op failed; that folding is off when
  /// \p op would have folded; else the cause noted for its first input
  /// that has one.
  void noteNotFolded(const OpType &op,
                     const std::string *foldFailure = nullptr);

  /// Loads \p op when \p typeName is a common operator: true when loaded,
  /// false for a name that is not common, or the loader's error.
  Expected<bool> tryLoadCommonOperator(llvm::StringRef typeName,
                                       const OpType &op, AttributeMap &dict);
  /// The common type names, sorted.
  static std::vector<std::string> commonOperatorTypes();

  /// " [Operator-'<display name>'] : <message> ", the text of the common
  /// loaders' refusals.
  std::string opErrMsg(const OpType &op, llvm::StringRef message) const;
  /// \p message in the operator context that the importer's own loaders
  /// give their refusals: opErrMsg unless the importer frames its own.
  virtual std::string importerOpErrMsg(const OpType &op,
                                       const std::string &message) const {
    return opErrMsg(op, message);
  }

  /// Registers result i of \p R under output name i of \p op, for the first
  /// \p numOutputs outputs (all of them when negative). Asking for more
  /// outputs than \p op names, or than \p R has results, is an error and
  /// registers nothing.
  Error addNodeAsOutput(const OpType &op, Node *R, int numOutputs = -1);
  /// Registers \p values[i] under output name i; the counts must agree.
  Error assignNodeOutputs(const OpType &op, llvm::ArrayRef<NodeValue> values);
  /// The type of a result of \p op of \p kind and \p dims (a quantized kind
  /// with \p scale and \p offset, which checkQuantParams must accept), made
  /// by Module::checkedType: a shape no Type can describe is refused in the
  /// operator's context. Every type a
  /// loader makes from a shape that the model decides comes from here.
  Expected<TypeRef> resultType(const OpType &op, ElemKind kind,
                               llvm::ArrayRef<dim_t> dims, float scale = 1.0f,
                               int32_t offset = 0) const;
  /// The same with \p like's element kind and quantization parameters.
  Expected<TypeRef> resultType(const OpType &op, TypeRef like,
                               llvm::ArrayRef<dim_t> dims) const;
  /// The check of a scale and an offset read from \p op for a tensor of
  /// \p kind (\p subject names it: "the result", "the input"), refused in
  /// the importer's operator context; every loader of both importers checks
  /// the parameters it reads with this.
  Error checkQuantParams(const OpType &op, ElemKind kind, double scale,
                         double offset, llvm::StringRef subject) const;
  /// The same check of the per-channel filter and bias scales of \p conv,
  /// where they are constants: the backends rescale by their ratios.
  Error
  checkChannelScales(const OpType &op,
                     const ChannelwiseQuantizedConvolutionNode &conv) const;
  /// Input \p idx of \p op, after testing that \p op has that many inputs.
  Expected<NodeValue> getNthInput(const OpType &op, unsigned idx);
  /// Whether \p op names input \p idx: optional inputs that are absent have
  /// an empty name, or none at the end of the list.
  static bool hasInput(const OpType &op, int idx);

  /// The attribute \p name of \p dict, null when absent.
  static const AttrType *findAttribute(const AttributeMap &dict,
                                       const std::string &name);

  // Attribute conventions shared by several operators.
  /// "dilation" as both dilations, else "dilations", else \p defaultValue.
  static Expected<std::vector<unsigned>>
  getDilations(const AttributeMap &dict,
               const std::vector<unsigned> &defaultValue);
  /// Where a binary operator of the operator sets before 7 places its second
  /// operand: the "axis" of a "broadcast" 1; otherwise -1, both operands
  /// aligned at their last dims.
  Expected<int> legacyBroadcastAxis(const OpType &op, const AttributeMap &dict);
  /// Whether "count_include_pad" is non-zero, else \p defaultValue.
  static Expected<bool> getCountIncludePads(const AttributeMap &dict,
                                            bool defaultValue);
  /// AllOne when "length1" is non-zero, else Variable.
  Expected<LengthsMode> getLengthsMode(const AttributeMap &dict) const;
  /// "average_lookup_length", else a quiet NaN.
  Expected<float> getAvgLength(const AttributeMap &dict) const;

  // Weights handed over as tensor descriptors.
  /// Registers each descriptor of \p weightDescriptors, in order: a
  /// constant of its data, or a static placeholder for an offline weight,
  /// and the constants "<name>_loaded_offsets" and "<name>_loaded_scales" of
  /// per-channel quantization parameters. Loading stops at the first bad
  /// descriptor; the weights before it stay registered.
  Error loadWeights(uint32_t weightsCount,
                    const onnxTensorDescriptorV1 *weightDescriptors);
  /// The weight of one descriptor: its data (in place where the caller's
  /// bytes serve as they are), its type and per-channel parameters.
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
  // Elementwise, activation, comparison and logical operators.
  Error loadRelu(const OpType &op, AttributeMap &dict);
  Error loadSigmoid(const OpType &op, AttributeMap &dict);
  Error loadTanh(const OpType &op, AttributeMap &dict);
  Error loadExp(const OpType &op, AttributeMap &dict);
  Error loadLog(const OpType &op, AttributeMap &dict);
  Error loadNeg(const OpType &op, AttributeMap &dict);
  Error loadAbs(const OpType &op, AttributeMap &dict);
  Error loadCeil(const OpType &op, AttributeMap &dict);
  Error loadFloor(const OpType &op, AttributeMap &dict);
  Error loadSqrt(const OpType &op, AttributeMap &dict);
  Error loadSqr(const OpType &op, AttributeMap &dict);
  Error loadReciprocal(const OpType &op, AttributeMap &dict);
  /// One input is the result itself; two are added; more are stacked and
  /// summed. Inputs broadcast to one shape when the format's hook says Sum
  /// broadcasts multidirectionally; otherwise they have one shape.
  Error loadSum(const OpType &op, AttributeMap &dict);
  /// The minimum or maximum of all inputs, broadcast multidirectionally.
  Error loadMinMax(llvm::StringRef typeName, const OpType &op,
                   AttributeMap &dict);
  /// Add, Sub, Mul, Div and Pow with the broadcasting the importer's hooks
  /// choose.
  Error loadArithmetic(llvm::StringRef typeName, const OpType &op,
                       AttributeMap &dict);
  Error loadLess(const OpType &op, AttributeMap &dict);
  Error loadLogicalOps(llvm::StringRef typeName, const OpType &op,
                       AttributeMap &dict);
  Error loadNotOp(llvm::StringRef typeName, const OpType &op);

  // Shape and layout operators.
  /// The input's dims as an "index64" Constant under output 0.
  Error loadShape(const OpType &op, AttributeMap &dict);
  Error loadSplit(const OpType &op, AttributeMap &dict);
  Error loadReshape(const OpType &op, AttributeMap &dict);
  Error loadFlatten(const OpType &op, AttributeMap &dict);
  /// Identity and Alias: output 0 names the input value, or, for an
  /// intermediate output of a pre-partitioned model, a placeholder that the
  /// value is saved into.
  Error loadIdentity(const OpType &op, AttributeMap &dict);
  /// Dropout in inference: an identity whose mask keeps every element.
  /// Training, which drops at random, is refused unless its ratio is 0.
  Error loadDropout(const OpType &op, AttributeMap &dict);
  Error loadExpandDims(const OpType &op, AttributeMap &dict);
  /// The permutation is the list attribute \p permArgName, else the
  /// reversed axes.
  Error loadTranspose(const OpType &op, AttributeMap &dict,
                      llvm::StringRef permArgName);

  // Reduction, normalization and matrix operators.
  /// The axes of a reduction over \p rank dims: the "axes" attribute, or
  /// the constant second input; none or an empty list is every axis, or
  /// with "noop_with_empty_axes" the input itself.
  Error loadReduceOp(llvm::StringRef typeName, const OpType &op,
                     AttributeMap &dict);
  /// The integer list \p C as axes of \p rank dims, negative ones counted
  /// from the end.
  Expected<std::vector<unsigned>> constantAxes(const OpType &op,
                                               const Constant *C,
                                               int rank) const;
  /// LRN of an NCHW input, computed in NHWC between two transposes.
  Error loadLRN(const OpType &op, AttributeMap &dict);
  Error loadBatchMatMul(const OpType &op, AttributeMap &dict);
  Error loadMatMul(const OpType &op, AttributeMap &dict);
  Error loadDotProduct(const OpType &op);
  /// \p input with its last two dims swapped in \p F when the integer
  /// attribute \p transArgName is 1, else \p input itself.
  static Expected<NodeValue> handleMatMulTranspose(Function *F,
                                                   AttributeMap &dict,
                                                   llvm::StringRef transArgName,
                                                   NodeValue input);
  /// Whether the integer attribute \p transArgName is 1, which needs an
  /// \p input of at least two dims.
  static Expected<bool> isMatMulTransposed(AttributeMap &dict,
                                           llvm::StringRef transArgName,
                                           NodeValue input);
  /// \p input with its last two dims swapped, built in \p F.
  static NodeValue transposeLastTwo(Function *F, NodeValue input);

  // Sparse-lengths and embedding operators.
  Error loadSparseLengthsSum(const OpType &op, AttributeMap &dict);
  Error loadSparseLengthsWeightedSum(const OpType &op, AttributeMap &dict);
  Error loadEmbeddingBag(const OpType &op, AttributeMap &dict);
  Error loadEmbedding(const OpType &op, AttributeMap &dict);
  Error loadLengthsToRanges(const OpType &op);
  Error loadLengthsSum(const OpType &op);
  /// The values scattered (summed) into zeros at the rows the indices name.
  Error loadSparseToDense(const OpType &op, AttributeMap &dict);
  Error loadSparseToDenseMask(const OpType &op, AttributeMap &dict);

  // Gather operators.
  Error loadGatherOps(const std::string &typeName, const OpType &op,
                      AttributeMap &dict);
  Error loadGatherND(const std::string &typeName, const OpType &op,
                     AttributeMap &dict);
  Error loadGatherRanges(const std::string &typeName, const OpType &op,
                         AttributeMap &dict);
  /// Constant \p indices with the negative ones counted from the end, as a
  /// new constant; other indices as they are. Index i reads a dimension of
  /// extents[i % extents.size()] elements (one extent for Gather, one per
  /// coordinate of an index tuple for GatherND and ScatterND); a constant
  /// index outside [-extent, extent) is an error that names \p what.
  Expected<NodeValue> wrapConstantIndices(const OpType &op, NodeValue indices,
                                          llvm::ArrayRef<dim_t> extents,
                                          const char *what);

  // Feature-processing operators.
  Error loadBatchOneHot(const OpType &op);
  Error loadBatchBoxCox(const OpType &op);
  Error loadReplaceNaN(const OpType &op, AttributeMap &dict);

private:
  /// A row of the common operator table: runs the loader of one type name,
  /// given that name, the record and its attributes.
  using CommonHandler = Error (*)(CommonOperatorLoader &, llvm::StringRef,
                                  const OpType &, AttributeMap &);
  static const llvm::StringMap<CommonHandler> &commonOperatorTable();

  /// Loads \p op with \p tmpLoader into the scratch function \p F, whose
  /// inputs are the constants this loader registered under \p op's input
  /// names, runs it and registers one constant per output here.
  Error constantFoldInLoader(Function *F, CommonOperatorLoader &tmpLoader,
                             const OpType &op);

  /// Loads an operator whose one node \p build makes in \p F from the
  /// display name and input 0.
  template <typename BuildFn>
  Error loadUnaryOp(const OpType &op, BuildFn build);
  /// Input 0 raised to \p exponent, which the graph keeps exactly.
  Error loadPowOp(const OpType &op, float exponent);
  /// Binds output 0 of \p op to \p value itself (no node).
  Error registerValueAsOutput(const OpType &op, NodeValue value);

  /// Refuses \p value of fewer than \p minRank dims; \p what names it.
  Error checkMinRank(const OpType &op, NodeValue value, size_t minRank,
                     const char *what) const;
  /// Refuses operands that \p axis cannot broadcast to one shape: a
  /// negative axis aligns all at their last dims, a non-negative one places
  /// \p b into \p a's shape at \p axis.
  Error checkBroadcast(const OpType &op, int axis, NodeValue a,
                       NodeValue b) const;
  /// The node T of \p a and \p b after the checks of checkBroadcast.
  template <class T>
  Expected<Node *> createBroadcastNode(const OpType &op,
                                       const std::string &name, int axis,
                                       NodeValue a, NodeValue b);
  /// \p indices, converted to "index32" unless already of an index kind.
  NodeValue indicesForGather(const std::string &name, NodeValue indices);
};

} // namespace tarq

#endif // TARQ_IMPORTER_COMMONOPERATORLOADER_H

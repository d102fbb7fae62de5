#ifndef TARQ_EXPORTER_ONNXMODELWRITER_H
#define TARQ_EXPORTER_ONNXMODELWRITER_H

#include "tarq/Exporter/CommonOperatorWriter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Runtime/RuntimeTypes.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringRef.h"

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarq {

/// For every constant made by recorded constant folding, the save of the
/// evaluation function that computed it.
using ConstantFoldingRecordMap = llvm::DenseMap<Constant *, SaveNode *>;

/// Writes one Function, or the one DAG of a partitioned network, as an ONNX
/// model: a binary or text protobuf file, a string, or a zip archive with
/// the weights in records of their own. In custom-operator mode every node
/// becomes a "Tarq_" operator that the ONNX importer reads back into the
/// same node; otherwise nodes become published ONNX operators where ONNX
/// has them. All the work happens in the constructor, which reports through
/// the caller's error slot (a null slot makes a failure fatal); the maps
/// and lists it is given are read only while it runs.
class ONNXModelWriter : public CommonOperatorWriter<ONNX_TRAITS> {
public:
  /// The names and positions under which the model loader created the
  /// network's inputs and outputs.
  using LoadedPlaceholderNames =
      std::unordered_map<const Placeholder *, std::pair<std::string, uint32_t>>;

  /// Writes \p F. The outcome goes to \p errPtr, which every caller names
  /// (a null slot makes a failure end the program).
  ONNXModelWriter(const std::string &outputPath, Function &F,
                  uint64_t irVersion, uint64_t opsetVersion, Error *errPtr,
                  bool textMode = false,
                  bool zipMode = false, bool useTarqCustomOps = false,
                  bool includeConstantData = true,
                  const llvm::StringMap<std::string> &extraMetadataProps =
                      llvm::StringMap<std::string>(),
                  const ConstantFoldingRecordMap &constFoldRecord =
                      ConstantFoldingRecordMap(),
                  const BackendSpecificNodeInfo &backendSpecificNodeInfo =
                      BackendSpecificNodeInfo(),
                  std::string *outputStringPtr = nullptr);

  /// Writes the one DAG of \p dagList, always in custom-operator mode, with
  /// the partitions in the model's metadata.
  ONNXModelWriter(const std::string &outputPath, runtime::DAGListTy &dagList,
                  uint64_t irVersion, uint64_t opsetVersion, Error *errPtr,
                  bool textMode, bool zipMode, bool includeConstantData,
                  const llvm::StringMap<std::string> &extraMetadataProps,
                  const ConstantFoldingRecordMap &constFoldRecord,
                  const BackendSpecificNodeInfo &backendSpecificNodeInfo,
                  const LoadedPlaceholderNames *loadedPHNames = nullptr,
                  const std::map<std::string, Type> *staticPlaceholderTypes =
                      nullptr,
                  std::string *outputStringPtr = nullptr);

  ~ONNXModelWriter() override;

  /// The ONNX data type of the elements of \p ty (UNDEFINED, logged, for a
  /// kind without one).
  static int32_t convertType(const Type &ty);

  /// Fills \p out with the data type, dimensions and (with
  /// \p includeData) the bytes of \p T, with the type's doc-string items
  /// in custom-operator mode or its compact quantization text otherwise.
  static void writeTensor(const Tensor &T, onnx::TensorProto *out,
                          bool useTarqCustomOps, bool includeData);

  /// Adds the loader's quantization offsets of \p offsets to \p metadata
  /// under "originNameToUniqueOffsetMapping" as "name@offset@@..." (an
  /// existing entry stays).
  static Error insertLoaderNameUniqueOffsetMetadata(
      llvm::StringMap<std::string> &metadata,
      const OriginNameToTQPMap &offsets);

  /// The opsets of the default domain at which standard-operator mode
  /// writes: from the first ONNX opset to the last whose operators this
  /// writer knows.
  static constexpr uint64_t lowestStandardOpset = 1;
  static constexpr uint64_t highestStandardOpset = 17;

  /// Whether the ONNX operator \p opType broadcasts both operands itself at
  /// the model's opset.
  bool hasMultidirectionalBroadcast(llvm::StringRef opType) const;

  /// The model as built so far.
  const onnx::ModelProto &getModel() const { return model_; }

protected:
  // The per-kind writers of standard-operator mode.
#define TARQ_NODE_WRITER(NAME, CLASS, ENUM)                                    \
  Error write##NAME(const CLASS *node, GraphType &graph) override;
#include "tarq/AutoGen/NodeWriters.def"

private:
  // Model set-up and output.
  /// Starts the model: its frame, root graph and the caller's metadata.
  void setupNewProto();
  Error finalizeAndWriteProto(llvm::StringRef archiveName);
  Error emitBufferedIO();
  /// Orders the graph's inputs, and its outputs, as the module of the
  /// function written made their placeholders.
  void orderIOAsModule();
  /// Writes the type of each value of the graph that a node of the
  /// function written makes, as its value_info.
  void typeValues();
  Error writeOutput(llvm::StringRef archiveName);
  /// An error, before anything is written, when the zip form goes to a
  /// file that cannot seek (a pipe, a terminal): the archive's headers are
  /// rewritten once their records are written.
  Error checkZipOutput() const;
  /// Says on stderr, in one line, which operators of the model of \p name
  /// standard-operator mode wrote in the custom domain, in the root graph
  /// and in the graphs its nodes hold (the folding subgraphs).
  void reportCustomDomainOperators(llvm::StringRef name) const;

  // Traversal.
  Error writeFunction();
  Error writeConstantFoldingSubgraph(const Constant *C, const SaveNode *SN);
  bool isWritingConstFoldSubgraph() const {
    return currentGraph_ != rootGraph_;
  }
  Error writeStorageNode(const Node *N);
  Error writeSaveNode(const SaveNode *SN);

  // Graph inputs, outputs and initializers.
  Expected<onnx::ValueInfoProto *> createProtoForIO(const Placeholder *PH,
                                                    bool isInput);
  onnx::TensorProto *addInitializer(onnx::GraphProto &graph);
  bool isIntermediatePHForDAG(const Placeholder *PH) const;

  // Partitions and metadata.
  void addMetadataProp(const std::string &key, const std::string &value);
  /// The metadata entry of \p F's rounding, where it is not Native.
  void writeQuantizedRounding(const Function &F);
  Error writePartitionAndMetadataProps(
      Module &M, llvm::ArrayRef<const runtime::DAGNode *> nodes);

  // Custom-operator mode.
  Error writeTarqCustomOperator(const Node *node, onnx::GraphProto &graph);
  /// The custom-operator encoding of \p node, named as standard-operator
  /// mode names values, in the custom domain: for kinds that ONNX has no
  /// operator for and whose own operator would lose members.
  Error writeAsCustomDomainOp(const Node *node, onnx::GraphProto &graph);
  /// Gives the operators from \p firstOp on that standard-operator mode
  /// wrote for \p node in the custom domain under its kind's name, over its
  /// own operands, the type attributes and members of the custom-operator
  /// encoding: the importer rebuilds the very node from them.
  void recordKindOperators(const Node *node, int firstOp);

  // Standard-operator mode: the opset, names, node records and helpers.
  /// The lowest opset at which the form that standard-operator mode writes
  /// for \p N at \p opset exists (1 when every opset has it).
  static uint64_t lowestOpsetOf(const Node *N, uint64_t opset);
  /// Whether \p N is written as the ONNX operator that works channels-first,
  /// reading through the layout Transposes before it and writing the
  /// results of those after it; otherwise the Transposes are written.
  bool writesChannelsFirst(const Node *N) const;
  /// Checks the opset asked for, and raises it to the lowest at which every
  /// node of \p F has its form.
  Error chooseStandardOpset(const Function &F);
  /// The standard-form name of \p v: its producer's name, with "_out_" and
  /// the result number for a result other than 0.
  static std::string inputName(NodeValue v);
  /// Gives \p callback the name of each result of \p node in result order:
  /// a result whose only user is a Save is named after the save's
  /// placeholder; other saves of result r get a copy ("Identity" named
  /// "<node>_copy_<r>") appended to \p graph.
  void findOutputNames(const Node *node, onnx::GraphProto &graph,
                       llvm::function_ref<void(const std::string &)> callback);
  /// The names findOutputNames gives, in a vector.
  std::vector<std::string> findOutputNames(const Node *node,
                                           onnx::GraphProto &graph);
  /// The name of \p result as findOutputNames names it, with its copies.
  std::string findOutputName(NodeValue result, onnx::GraphProto &graph);
  void inputsToProto(const Node *node, onnx::NodeProto *proto) const;
  void outputsToProto(const Node *node, onnx::GraphProto &graph,
                      onnx::NodeProto *proto);
  Error writeAllWithNode(const std::string &opType, const Node *node,
                         onnx::GraphProto &graph, onnx::NodeProto *proto);
  Error writeAll(const std::string &opType, const Node *node,
                 onnx::GraphProto &graph);
  /// Adds an initializer \p name holding \p T, always with its data.
  std::string addConstantInput(onnx::GraphProto &graph,
                               const std::string &name, const Tensor &T);
  /// Appends to \p graph a Reshape named \p name of the value \p source
  /// into \p shape, its shape an initializer; returns \p name.
  std::string addReshape(onnx::GraphProto &graph, const std::string &source,
                         llvm::ArrayRef<dim_t> shape, const std::string &name);
  /// Gives \p reshape its target \p shape: an initializer \p name, or the
  /// attribute of the opsets before 5.
  void addReshapeShape(onnx::GraphProto &graph, onnx::NodeProto *reshape,
                       llvm::ArrayRef<dim_t> shape, const std::string &name);
  /// The broadcast attribute that Gemm needs before opset 7 when \p C is
  /// not of the shape of \p result.
  void addGemmBroadcast(onnx::NodeProto *proto, NodeValue C,
                        NodeValue result) const;
  /// Puts \p proto into the custom domain.
  void setCustomDomain(onnx::NodeProto *proto);
  /// Writes \p node as \p opType with the attribute "axis" \p axis, in the
  /// custom domain unless \p standard; \p keepDims, when given, adds the
  /// attribute "keepdims".
  Error writeAlongAxis(const std::string &opType, const Node *node,
                       int64_t axis, bool standard, onnx::GraphProto &graph,
                       llvm::Optional<bool> keepDims = llvm::None);
  /// Writes \p node as an operator named after its kind in the custom
  /// domain, with \p addAttributes adding its attributes. A node with a
  /// quantized result goes in the custom-operator encoding instead, which
  /// states the result's scale and offset, unless \p statesQuantization
  /// says that its attributes state them.
  Error writeKindOperator(const Node *node, onnx::GraphProto &graph,
                          llvm::function_ref<void(onnx::NodeProto *)>
                              addAttributes = nullptr,
                          bool statesQuantization = false);
  /// Writes the lookup table \p node, whose table is \p table, as its
  /// kind's operator with the result's dimensions as "shape" and the
  /// table's elements as "values"; a table that no Constant holds is an
  /// error.
  Error writeLookupTableOperator(const Node *node, NodeValue table,
                                 onnx::GraphProto &graph);
  /// Marks the producer of \p v written when every use of it is by
  /// \p user, so that a producer folded into \p user's operator is not
  /// written on its own; a producer that others read stays.
  void foldProducer(NodeValue v, const Node *user);

  // Writers shared by families of kinds.
  Error writeElementwiseBinary(
      const Node *node, onnx::GraphProto &graph, llvm::StringRef opType,
      bool standard,
      llvm::function_ref<void(onnx::NodeProto *)> addAttributes = nullptr);
  /// Writes \p node, which works channels-last, as \p op, the ONNX operator
  /// that works channels-first: its first \p layoutInputs inputs read
  /// through the producer's Transpose of the layout or through one
  /// writeTransposeInput inserts, and its result goes where
  /// outputKindToProto says or is transposed back.
  Error writeLayoutBound(const Node *node, onnx::GraphProto &graph,
                         onnx::NodeProto *op, unsigned layoutInputs);
  /// Gives \p op, the operator that writes \p node's channels-first
  /// result, the output name of the result's one user when that user is of
  /// \p kind (a Transpose) and takes the result back to the graph's layout;
  /// that user then writes nothing of its own (writeTranspose). Returns
  /// whether it did; otherwise \p op is left as it was.
  bool outputKindToProto(Kinded::Kind kind, const Node *node,
                         onnx::GraphProto &graph, onnx::NodeProto *op);
  /// Appends to \p graph a Transpose by \p perm of \p operand, an input of
  /// \p node, named "<node>_<producer>_in_transpose", and gives its result
  /// to \p consumer as its next input.
  void writeTransposeInput(const Node *node, NodeValue operand,
                           onnx::NodeProto *consumer, onnx::GraphProto &graph,
                           llvm::ArrayRef<unsigned> perm);
  /// Gives \p op, the ONNX MaxPool of \p node, its indices output and
  /// turns the indices into \p node's argmax.
  void writeMaxPoolArgmax(const MaxPoolNode *node, onnx::GraphProto &graph,
                          onnx::NodeProto *op);
  /// Whether \p node, a normalization over the channels at \p channelIdx,
  /// is written as its ONNX operator; otherwise in the custom-operator
  /// encoding.
  bool writesChannelNormalization(const Node *node, unsigned channelIdx) const;
  /// Finishes \p op, a normalization that writesChannelNormalization
  /// accepts, with its attributes added, as \p opType.
  Error writeChannelNormalization(const Node *node, onnx::GraphProto &graph,
                                  onnx::NodeProto *op, llvm::StringRef opType);
  Error writeSoftMaxOverLastDim(const Node *node, onnx::GraphProto &graph,
                                llvm::StringRef opType, NodeValue input,
                                NodeValue selected);
  Error writeReduction(const Node *node, onnx::GraphProto &graph,
                       llvm::StringRef opType,
                       llvm::ArrayRef<unsigned> axes);

  // State (the writer's own and what it borrows for its constructor).
  onnx::ModelProto model_;
  onnx::GraphProto *currentGraph_{nullptr};
  onnx::GraphProto *rootGraph_{nullptr};
  uint64_t irVersion_;
  uint64_t opsetVersion_;
  std::unordered_set<const Node *> writtenNodes_;
  bool zipMode_;
  bool textMode_;
  bool includeConstantData_;
  const llvm::StringMap<std::string> &extraMetadataProps_;
  bool useTarqCustomOps_;
  bool dagMode_;
  const ConstantFoldingRecordMap &constFoldRecord_;
  const BackendSpecificNodeInfo &backendSpecificNodeInfo_;
  /// The file written, empty when the model goes into a string.
  std::string outputPath_;
  const LoadedPlaceholderNames *loadedPHNames_{nullptr};
  const std::map<std::string, Type> *staticPlaceholderTypes_{nullptr};
  std::vector<onnx::TensorProto> zipInitializers_;
  llvm::SmallPtrSet<const Function *, 8> dagFunctions_;
  llvm::SmallPtrSet<const Function *, 4> writtenFoldFunctions_;
  /// The output number in its folding subgraph of the value each Save of a
  /// written folding function stores, by the Save's placeholder: what an
  /// initializer's record names.
  llvm::DenseMap<const Placeholder *, unsigned> foldResultNumbers_;
  /// Graph inputs and outputs held back to be emitted in the loader's
  /// order, with their placeholders in the order met.
  std::unordered_map<const Placeholder *, onnx::ValueInfoProto> bufferedInputs_;
  std::unordered_map<const Placeholder *, onnx::ValueInfoProto>
      bufferedOutputs_;
  std::string *outputStringPtr_{nullptr};
  /// Whether a node went to the custom domain, which then gets its opset
  /// import.
  bool usesCustomDomain_{false};
};

} // namespace tarq

#endif // TARQ_EXPORTER_ONNXMODELWRITER_H

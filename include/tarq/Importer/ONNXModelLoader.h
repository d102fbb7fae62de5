#ifndef TARQ_IMPORTER_ONNXMODELLOADER_H
#define TARQ_IMPORTER_ONNXMODELLOADER_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PrePartitionedConfig.h"
#include "tarq/Importer/CommonOperatorLoader.h"
#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Support/Error.h"

#include "google/protobuf/io/zero_copy_stream.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/CommandLine.h"

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace tarq_onnx = onnx;

namespace tarq {

class TensorLayoutCommon;

/// The operator record of ONNX as the common loaders read it.
template <> struct OperatorRecordTraits<onnx::NodeProto> {
  /// The coefficients of LRN when the operator does not give them.
  static constexpr float defaultLRNAlpha = 0.0001f;
  static constexpr float defaultLRNBeta = 0.75f;
  static constexpr float defaultLRNBias = 1.0f;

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

/// The common loaders over ONNX records, instantiated in the
/// importer's library.
extern template class CommonOperatorLoader<onnx::NodeProto,
                                           onnx::AttributeProto>;
extern template std::string
unexpectedNodeErrorMessage<onnx::NodeProto>(const onnx::NodeProto &op,
                                            llvm::StringRef message);

//===----------------------------------------------------------------------===//
// Names the ONNX writer and this importer share
//===----------------------------------------------------------------------===//

/// The producer name of models written with the custom-operator encoding.
constexpr const char *tarqONNXWriterProducerName = "TarqONNXModelWriter";
/// The domain of the operators that standard-operator mode writes for node
/// kinds without a published ONNX operator, so that ONNX tools accept the
/// model and know the operators are not theirs.
constexpr const char *tarqCustomOpDomain = "ai.tarq";
/// Node types that carry records of the writer, never converted to nodes.
constexpr const char *constFoldSubgraphNodeName = "Tarq__ConstFoldSubgraph";
constexpr const char *staticPHDummyNodeName = "Tarq__StaticPHDummyNode";

/// Doc-string item keys ("$" key ":" value).
constexpr const char *elemKindSignifier = "elemKind";
constexpr const char *stridesSignifier = "strides";
constexpr const char *trainableSignifier = "trainable";
constexpr const char *layoutSignifier = "layout";
constexpr const char *qScaleSignifier = "qScale";
constexpr const char *qOffsetSignifier = "qOffset";
constexpr const char *staticSignifier = "offline";
constexpr const char *loaderNameSignifier = "loaderName";
constexpr const char *saveNameSignifier = "saveName";

/// Model metadata keys.
constexpr const char *originNameToUniqueOffsetMappingSignifier =
    "originNameToUniqueOffsetMapping";
constexpr const char *c2WithQParamsSignifier = "C2_with_q_params";
constexpr const char *clipQuantRangeToFP16Key =
    "TarqLoader_clipQuantRangeToFP16";

namespace runtime {
/// Keys of the partition description in model metadata.
constexpr const char *numPartitionsSignifier = "numPartitions";
constexpr const char *nameSignifier = "name";
constexpr const char *numLogicalDevicesSignifier = "numLogicalDevices";
constexpr const char *backendNameSignifier = "backendName";
constexpr const char *sizeSignifier = "size";
constexpr const char *executionUnitsSignifier = "BackendHint_executionUnits";
constexpr const char *numBackendSpecificOptsSignifier =
    "numBackendSpecificOpts";
constexpr const char *replicationCountSignifier = "replicationCount";
/// The attribute-name prefix of per-node options.
constexpr const char *nodeOptSignifier = "NodeOpt";

/// "partition_" i "_".
std::string getPartitionIdPrefix(int idx);
/// "logicalDevice_" j.
std::string getLogicalDeviceSignfier(int idx);
/// "backendSpecificOpts_key_" k and "backendSpecificOpts_val_" k.
std::string getBackendSpecificOptKeySignifier(int idx);
std::string getBackendSpecificOptValSignifier(int idx);
} // namespace runtime

/// The ONNX data type under which the writer stores elements of \p kind:
/// several kinds share one, and the doc string tells them apart.
int32_t onnxDataTypeOfElemKind(ElemKind kind);

/// The type-attribute name of input or output \p idx of a custom operator:
/// \p prefix, "i" or "o", the index, "_", \p name.
std::string getTypeAttrID(unsigned idx, const std::string &name, bool isInput,
                          const std::string &prefix = "");

//===----------------------------------------------------------------------===//
// Options and free functions of the importer
//===----------------------------------------------------------------------===//

extern llvm::cl::OptionCategory onnxModelLoaderCat;
/// "onnx-define-symbol": one "name,value" entry per occurrence.
extern std::vector<std::string> onnxDefineSymbol;
extern llvm::cl::opt<bool> onnxExportRnnStatesOpt;
extern llvm::cl::opt<unsigned> loopUnrollLimit;
extern llvm::cl::opt<unsigned> rawDataLeftInFileBytes;

/// Replaces the symbol definitions; must not run while models load.
void setOnnxDefineSymbol(const std::vector<std::string> &lst);

/// Per-node options read from a model: function, node, key, strings.
using BackendSpecificNodeInfo = std::unordered_map<
    const Function *,
    std::unordered_map<const Node *,
                       llvm::StringMap<std::vector<std::string>>>>;

/// A model file as a load, or a whole run, opened it: its descriptor, and
/// its size, modification and change time then. Every read of the model
/// comes through this descriptor, by position, so that a file renamed over
/// the path meanwhile is never read in its place and loads that share it do
/// not disturb each other; a file written since is refused.
class OpenModelFile {
public:
  /// Opens \p path; what cannot be opened, and a directory, is refused
  /// with the loader's messages.
  static Expected<std::shared_ptr<const OpenModelFile>>
  open(const std::string &path);

  /// Takes \p fd, which is closed with the object; \p status is its state
  /// now.
  OpenModelFile(int fd, std::string path, const struct stat &status);
  OpenModelFile(const OpenModelFile &) = delete;
  OpenModelFile &operator=(const OpenModelFile &) = delete;
  ~OpenModelFile();

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  uint64_t size() const { return size_; }
  /// Whether it is a regular file, which reads by position.
  bool isRegular() const { return regular_; }
  /// Whether the file still has the size and the times it had when opened.
  /// A change of its links alone (the path renamed over or removed) changes
  /// its change time but not its bytes.
  bool unchanged() const;
  /// The refusal of a load whose bytes may not all be those of the file as
  /// opened; success when it is unchanged.
  Error checkUnchangedAfterReading() const;

private:
  int fd_;
  std::string path_;
  uint64_t size_;
  bool regular_;
  uint64_t links_;
  int64_t modifiedSeconds_, modifiedNanoseconds_;
  int64_t changedSeconds_, changedNanoseconds_;
};

/// What a read of a model file is for.
enum class ModelFileRead { Model, RawData };
/// Called before each read of a model file, with the file and what the
/// read is for: tests change the file there. An empty hook removes it.
using ModelFileReadHookTy =
    std::function<void(const OpenModelFile &, ModelFileRead)>;
void setModelFileReadHookForTesting(ModelFileReadHookTy hook);

/// Where the raw data of an initializer lies that the reader left in the
/// model file instead of its message: \p length bytes at \p offset of the
/// file \p path, read through \p file when it is given (the loader's
/// spans always give it). A length of 0 stands for data read into the
/// message.
struct RawDataInFile {
  std::string path;
  uint64_t offset{0};
  uint64_t length{0};
  std::shared_ptr<const OpenModelFile> file;
};

/// Reads the bytes of \p raw into \p dst, which holds raw.length bytes.
Error readRawDataInFile(const RawDataInFile &raw, char *dst);

/// Reads \p in into \p T, which is reset to the tensor's type. \p raw, when
/// given, is where the raw data lies, read straight into the tensor. The
/// source must hold exactly the tensor's elements.
Error loadTensor(const onnx::TensorProto &in, Tensor *T,
                 bool useTarqCustomOps = false,
                 const RawDataInFile *raw = nullptr);

/// The element kind of the ONNX data type \p onnxType for value infos.
Error onnxTensorDataTypeToElemKind(int32_t onnxType, ElemKind *elemTy);

/// Whether \p docString is one of the system's type texts: always in
/// custom-operator mode (the item form), otherwise when it is the name of an
/// element kind, alone or followed by ":" and what reads as a scale (blanks
/// before it only in the whole form "kind:scale:offset"). Any other doc
/// string is prose and leaves a tensor's type alone.
bool isTypeTextDocString(const std::string &docString, bool useTarqCustomOps);

/// The type of the graph value \p in as the writer describes it: the doc
/// string's items in custom-operator mode; otherwise the ONNX element type,
/// made exact by a compact type text at the start of the doc string, which
/// must name a kind of that element type. Every reader of a graph input's
/// type asks this.
Expected<Type> readValueInfoType(const onnx::ValueInfoProto &in,
                                 bool useTarqCustomOps);

/// The type that \p docString describes for a tensor of \p dims: the item
/// form in custom-operator mode, the compact "kind:scale:offset" otherwise.
/// A text that does not parse, an unknown element kind included, is an
/// error; \p subject ("the tensor w"), when given, names the value whose
/// doc string it is in the refusal.
Expected<Type> parseTypeFromDocString(const std::string &docString,
                                      llvm::ArrayRef<dim_t> dims,
                                      bool useTarqCustomOps,
                                      llvm::StringRef subject = {});

/// Whether every element of \p T is zero: false for bool, the offset for
/// quantized kinds; fused rows are dequantized and compared within
/// \p allowedError.
bool isZeroTensor(const Tensor &T, float allowedError = 0.0f);

/// Reads an ONNX tensor file: one binary GraphProto.
Expected<onnx::GraphProto> parseOnnxFile(const std::string &fileName);

/// Loads each initializer of \p inputGroup into the tensor bound to the
/// placeholder of its legalized name; the bound tensor keeps the
/// placeholder's type. A tensor of the placeholder's byte size must be of
/// exactly that type. A smaller one of its element kind is bound as a
/// partial view (its owner appended to \p partialTensorPayloads, which must
/// outlive the bindings' use of it) or, without that list, padded with
/// zeros.
Error fillPlaceholders(const onnx::GraphProto &inputGroup,
                       PlaceholderBindings *bindings,
                       std::vector<Tensor> *partialTensorPayloads = nullptr,
                       bool usingTarqCustomOps = false);
Error fillPlaceholders(const std::string &fileName,
                       PlaceholderBindings *bindings,
                       std::vector<Tensor> *partialTensorPayloads = nullptr,
                       bool usingTarqCustomOps = false);

//===----------------------------------------------------------------------===//
// The importer
//===----------------------------------------------------------------------===//

/// The ONNX importer. One object loads one model (binary, text or zip form,
/// from a file or from memory) inside its constructor: it checks the
/// versions, turns the graph's inputs into placeholders and its
/// initializers into constants, converts every node, saves every output and
/// verifies the result; afterwards it serves as the name table of what it
/// loaded. Used by the tools' model loader and by programs that embed the
/// importer.
class ONNXModelLoader
    : public CommonOperatorLoader<onnx::NodeProto, onnx::AttributeProto> {
public:
  using Base = CommonOperatorLoader<onnx::NodeProto, onnx::AttributeProto>;
  using ArgumentMap = Base::ArgumentMap;

  /// Loads the model file \p modelDescFilename (or \p inputStringPtr's bytes,
  /// or the open \p file, in its place) into \p F. The result is verified
  /// against \p layouts (a backend's layout requirements) or, without them, the
  /// canonical layouts.
  ONNXModelLoader(const std::string &modelDescFilename,
                  llvm::ArrayRef<const char *> tensorNames,
                  llvm::ArrayRef<TypeRef> types, Function &F,
                  Error *errPtr = nullptr, bool zipMode = false,
                  BackendSpecificNodeInfo *perNodeOpts = nullptr,
                  bool disableConstFoldInLoader = false,
                  bool loadIntoExistingModule = false,
                  TensorLayoutCommon *layouts = nullptr,
                  const std::string *inputStringPtr = nullptr,
                  std::shared_ptr<const OpenModelFile> file = nullptr);

  /// Loads the model file into \p mod: a new function \p funName, or the
  /// partitions the model describes, recorded in \p PPC.
  ONNXModelLoader(const std::string &modelDescFilename,
                  llvm::ArrayRef<const char *> tensorNames,
                  llvm::ArrayRef<TypeRef> types, Module &mod,
                  llvm::StringRef funName,
                  runtime::PrePartitionedConfig *PPC = nullptr,
                  Error *errPtr = nullptr, bool zipMode = false,
                  BackendSpecificNodeInfo *perNodeOpts = nullptr,
                  bool loadIntoExistingModule = false,
                  bool disableConstFoldInLoader = false,
                  TensorLayoutCommon *layouts = nullptr,
                  const std::string *inputStringPtr = nullptr,
                  std::shared_ptr<const OpenModelFile> file = nullptr);

  /// A loader over \p F that loads nothing, for folding single operators.
  explicit ONNXModelLoader(Function &F, Error *errPtr = nullptr);

  /// Loads the binary model of \p modelSize bytes at \p model into \p F,
  /// with its weights given as tensor descriptors.
  ONNXModelLoader(const void *model, uint32_t modelSize, uint32_t weightsCount,
                  const onnxTensorDescriptorV1 *weightDescriptors, Function &F,
                  bool loadInputsAsPlaceholdersForOnnx, Error *errPtr = nullptr,
                  bool constFoldInLoader = true,
                  BackendSpecificNodeInfo *perNodeOpts = nullptr);

  /// The same into \p mod, pre-partitioned models and updated quantization
  /// parameters included.
  ONNXModelLoader(const void *model, uint32_t modelSize, uint32_t weightsCount,
                  const onnxTensorDescriptorV1 *weightDescriptors, Module &mod,
                  llvm::StringRef funName, runtime::PrePartitionedConfig *PPC,
                  bool loadInputsAsPlaceholdersForOnnx, Error *errPtr = nullptr,
                  bool constFoldInLoader = true,
                  BackendSpecificNodeInfo *perNodeOpts = nullptr,
                  std::map<std::string, Type> *staticPlaceholderTypes = nullptr,
                  bool replaceDummyTQPs = false,
                  bool clipQuantRangeToFP16 = false);

  ~ONNXModelLoader() override;

  // Model reading.
  /// Reads a model file (text form when the name holds ".onnxtxt"), or the
  /// zip form, or \p inputStringPtr's bytes instead of the file. With
  /// \p rawInFile, the raw data of the large initializers of a binary
  /// file's graph is left in the file, and the list tells, for each
  /// initializer of the graph in order, where; without it the data is read
  /// into the message, each buffer of exactly its size. \p file, when
  /// given, is the model file held open in place of the path, which still
  /// selects the form and names the model. A regular file whose size or
  /// times changed while the model was read is refused.
  static Expected<onnx::ModelProto>
  loadProto(const std::string &filename, bool zipMode,
            const std::string *inputStringPtr,
            std::vector<RawDataInFile> *rawInFile = nullptr,
            std::shared_ptr<const OpenModelFile> file = nullptr);
  static Expected<onnx::ModelProto>
  loadProto(google::protobuf::io::ZeroCopyInputStream &iStream);
  static Expected<onnx::ModelProto> loadProto(const void *onnxModel,
                                              size_t onnxModelSize);

  /// Appends the names and types of the graph inputs of the model file
  /// \p filename (or of \p inputStringPtr's bytes, or of the open \p file,
  /// in its place) that are not initializers.
  static Error getInputsNamesAndTypes(
      std::vector<std::string> &inTensorNames, std::vector<Type> &inTypes,
      const std::string &filename, const std::string *inputStringPtr = nullptr,
      std::shared_ptr<const OpenModelFile> file = nullptr);

  // Broadcasting hooks of the common loaders.
  Expected<bool> getBroadcast(const ArgumentMap &dict) override;
  bool hasMultidirectionalBroadcast(const llvm::StringRef typeName) override;

  /// Every operator type a node may have: the common and the ONNX table's
  /// names, sorted.
  static std::vector<std::string> operatorTypes();

  /// Converts one node with the operator tables.
  Error loadOperator(const onnx::NodeProto &op) override;
  /// The same with the node's argument map \p dict, which notes the
  /// attributes the loaders look up.
  Error loadOperator(const onnx::NodeProto &op, ArgumentMap &dict);
  /// Converts the nodes of \p net in order; \p isConstFoldSubgraph for a
  /// recorded folding subgraph, which partitions never split.
  Error loadNetwork(onnx::GraphProto &net, bool isConstFoldSubgraph);
  /// Checks the nodes that loading \p op added to the current function
  /// after \p last (every node when null) by their own rules, so that a
  /// node the graph cannot hold is refused in the operator's name with the
  /// rule it breaks.
  Error verifyLoadedNodes(const onnx::NodeProto &op, const Node *last);

  /// " [Operator-'<name>', opset_version-<v>, ir_version-<v>] : <msg> ".
  std::string opErrMsg(const onnx::NodeProto &op,
                       const std::string &errMsg) const;
  /// opErrMsg: the common checks refuse in this importer's context too.
  std::string importerOpErrMsg(const onnx::NodeProto &op,
                               const std::string &errMsg) const override {
    return opErrMsg(op, errMsg);
  }
  /// Refuses \p op unless it lists at least \p minInputs inputs, so that
  /// those can be read by position.
  Error checkInputCount(const onnx::NodeProto &op, int minInputs) const;

  /// Binds the inputs of \p graph, in order, to \p values.
  Error assignGraphInputs(const onnx::GraphProto &graph,
                          llvm::ArrayRef<NodeValue> values);

  /// The type of a graph value, and the type of an initializer without its
  /// values.
  Expected<Type> getTensorType(const onnx::ValueInfoProto &in);
  Expected<Type> getTensorType(const onnx::TensorProto &in);

  /// The element kind of a TensorProto data type, float64 included.
  static Expected<ElemKind>
  convertTensorProtoDataType(onnx::TensorProto_DataType t);

  /// Folds \p op into constants when its inputs are all constants: true
  /// when folded (the node is not loaded then).
  Expected<bool> foldOperator(const onnx::NodeProto &op);

  /// Loads the initializers of \p net as constants, replaying recorded
  /// folding.
  Error loadInitializers(onnx::GraphProto &net);

  /// Checks storage found in the module against what the model declares.
  Error verifyPreexistingStorage(const Storage *S, const std::string &name,
                                 const Type &T, const std::string &layout,
                                 bool trainable = false);

  uint64_t getIRVersion() const { return irVersion_; }
  uint64_t getOpsetVersion() const { return opsetVersion_; }
  void setOpsetVersion(uint64_t v) { opsetVersion_ = v; }
  bool usingTarqCustomOps() const { return useTarqCustomOps_; }
  /// The loader names of the non-static inputs and of the outputs, in graph
  /// order, when the model records all of them.
  const std::vector<std::string> &getPositionalInputNames() const {
    return orderedInputNames_;
  }
  const std::vector<std::string> &getPositionalOutputNames() const {
    return orderedOutputNames_;
  }

protected:
  // One load, in its fixed order.
  Error loadModel(onnx::ModelProto &modelDef,
                  llvm::ArrayRef<const char *> tensorNames,
                  llvm::ArrayRef<TypeRef> types, TensorLayoutCommon *layouts,
                  bool loadInputsAsPlaceholdersForOnnx);
  Error setVersion(const onnx::ModelProto &MP);
  /// The rounding of the quantized nodes that \p model makes.
  QuantizedRounding quantizedRoundingOf(const onnx::ModelProto &model) const;

  // Inputs and static placeholders.
  Error checkInputs(onnx::GraphProto &net,
                    llvm::ArrayRef<const char *> tensorNames,
                    llvm::ArrayRef<TypeRef> types);
  Error collectStaticInputs(onnx::GraphProto &net);
  Error setupOrigStaticTypeMap(onnx::GraphProto &net);
  Error loadInputs(onnx::GraphProto &net, bool loadInputsAsPlaceholdersForOnnx);
  void setupPositionalIO(const onnx::GraphProto &graph);

  // Outputs.
  Error setOutputNodes(onnx::GraphProto &net);
  /// The names of the module's constants, placeholders and the nodes of
  /// its functions, and the initializers of the graph, gathered when first
  /// needed.
  struct NameHolders {
    bool built{false};
    llvm::StringMap<Constant *> constants;
    llvm::StringSet<> placeholders;
    llvm::StringSet<> nodes;
    llvm::StringSet<> initializers;
    /// Keeps the tables current for \p N, made after they were gathered.
    void note(const Node *N);
  };
  /// Frees the name of the output \p name of \p net for its placeholder
  /// when no placeholder or node holds it: a constant of the name takes
  /// another, and a name that only erased nodes or storage held is
  /// released.
  void freeOutputName(const onnx::GraphProto &net, llvm::StringRef name,
                      NameHolders &holders);

  // Recorded constant folding.
  Expected<Constant *> replaySerializedConstFold(const onnx::TensorProto &in,
                                                 onnx::GraphProto &net);
  Expected<Constant *> runDeserializedConstFold(llvm::StringRef initializerName,
                                                llvm::StringRef nodeName);
  void deleteConstFoldFunctions();
  /// Evaluates the results of \p N, which the record of the initializer
  /// \p initializerName names, on the constant-function runner: one tensor
  /// per result, none when \p N is no constant operation. A result that
  /// cannot be allocated is an error naming the initializer.
  Expected<std::vector<Tensor>>
  foldNodeResults(Node *N, llvm::StringRef initializerName);

  // Pre-partitioned models and updated quantization parameters.
  Error setupPartitions(onnx::ModelProto &modelDef,
                        runtime::PrePartitionedConfig &PPC,
                        llvm::StringRef rootName, int numPartitions);
  Error setupUpdatedTQPMap(onnx::ModelProto &modelDef, uint32_t weightsCount,
                           const onnxTensorDescriptorV1 *weightDescriptors);
  /// Fills updatedTQPs_ from the "name@offset@@..." text \p mapping and the
  /// parameters \p originMap holds for each name.
  Error fillUpdatedTQPs(llvm::StringRef mapping,
                        const OriginNameToTQPMap &originMap);

  // Models written with the custom-operator encoding.
  /// The node of the system's own kind that \p typeName names, or null.
  Expected<Node *> tryLoadTarqCustomOp(llvm::StringRef typeName,
                                       const onnx::NodeProto &op,
                                       ArgumentMap &dict);
  /// The type the custom-operator type attributes give result \p resNo.
  Expected<TypeRef> loadTypeFromAttributes(unsigned resNo, ArgumentMap &dict);

  /// Whether the first input of \p op is quantized and \p dict holds both
  /// "out_scale" and "out_offset": the quantized forms of Conv and the
  /// pools. An operator without inputs is an error.
  Expected<bool> isQuantizedWithOutParams(const onnx::NodeProto &op,
                                          const ArgumentMap &dict);

  // Operator loaders of the ONNX table beyond the common table. Each section
  // declares its loaders here and defines them in its own source file; the
  // one table of type names is in ONNXOperatorDispatch.cpp.
  /// A row of the ONNX operator table: runs the loader of one type name,
  /// given that name, the node and its argument map.
  using OperatorHandler = Error (*)(ONNXModelLoader &, llvm::StringRef,
                                    const onnx::NodeProto &, ArgumentMap &);
  /// The ONNX operators beyond the common table, by type name.
  static const llvm::StringMap<OperatorHandler> &operatorTable();

  // <onnx-nn-operators>
  /// The product of \p dims, refused when it does not fit a dimension: the
  /// extent of a flattened operand.
  Expected<dim_t> flattenedExtent(const onnx::NodeProto &op,
                                  llvm::ArrayRef<dim_t> dims) const;
  Error loadConv(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadConv1D(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadConv2D(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadConv3D(const onnx::NodeProto &op, ArgumentMap &dict);
  /// The zero bias of \p depth elements in \p input's element type that a
  /// Conv without a bias input gets.
  Constant *createDefaultConvBias(NodeValue input, dim_t depth);
  /// MaxPool when \p typeName is "MaxPool", else AveragePool.
  Error loadPool(const onnx::NodeProto &op, ArgumentMap &dict,
                 llvm::StringRef typeName);
  Error loadTensorwiseQuantizedPool(const onnx::NodeProto &op,
                                    ArgumentMap &dict,
                                    llvm::StringRef typeName);
  Error loadGlobalAveragePool(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadBatchNormalization(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadInstanceNormalization(const onnx::NodeProto &op, ArgumentMap &dict);
  /// LayerNormalization over the dims from "axis" on, with the optional
  /// outputs Mean and InvStdDev built from nodes.
  Error loadLayerNormalization(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadFCTransposed(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadGemm(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadMatMul(const onnx::NodeProto &op, ArgumentMap &dict);
  /// Conv of channel-last quantized data with the output parameters the
  /// operator states ("out_scale", "out_offset").
  Error loadTensorwiseQuantizedConvolution(const onnx::NodeProto &op,
                                           ArgumentMap &dict);
  Error loadChannelwiseQuantizedConvolution(const onnx::NodeProto &op,
                                            ArgumentMap &dict);
  Error loadConvTranspose(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadUpsample(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadResize(const onnx::NodeProto &op, ArgumentMap &dict);
  // </onnx-nn-operators>

  // <onnx-recurrent-operators>
  Error loadRNN(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadGRU(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadLSTM(const onnx::NodeProto &op, ArgumentMap &dict);
  /// The shared body of the three, chosen by the operator's type.
  Error loadRecurrentOperator(const onnx::NodeProto &op, ArgumentMap &dict);
  // </onnx-recurrent-operators>

  // <onnx-control-flow-operators>
  /// Loop and If are resolved while loading: a Loop is unrolled over a
  /// constant trip count or condition, an If loads the branch its constant
  /// condition picks.
  Error loadLoop(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadIf(const onnx::NodeProto &op, ArgumentMap &dict);
  /// Loads the initializers and nodes of a body or branch into the current
  /// function, one level deeper than its operator.
  Error loadSubgraph(onnx::GraphProto &graph);
  // </onnx-control-flow-operators>

  // <onnx-shape-operators>
  /// Range is evaluated while loading into a constant.
  Error loadRange(const onnx::NodeProto &op, ArgumentMap &dict);
  template <typename T>
  Error getRange(const onnx::NodeProto &op, Constant *start);
  Error loadSlice(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadInsertTensor(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadFlip(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadPad(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadTile(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadExpand(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadDepthToSpace(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadSpaceToDepth(const onnx::NodeProto &op, ArgumentMap &dict);
  /// NonZero of a constant is evaluated while loading into a constant.
  Error loadNonZero(const onnx::NodeProto &op, ArgumentMap &dict);
  // </onnx-shape-operators>

  // <onnx-tensor-operators>
  Error loadConstant(const onnx::NodeProto &op, ArgumentMap &dict);
  /// ConstantOfShape, or Splat with \p isSplat, which skips the checks of
  /// the value tensor.
  Error loadConstantOfShape(const onnx::NodeProto &op, ArgumentMap &dict,
                            bool isSplat);
  Error loadSplat(const onnx::NodeProto &op, ArgumentMap &dict);
  /// The axes of Squeeze and Unsqueeze: the "axes" attribute, or, as from
  /// opset 13, the constant index64 second input, written into \p scratch.
  Expected<const onnx::AttributeProto *>
  loadAxesOperand(const onnx::NodeProto &op, ArgumentMap &dict,
                  onnx::AttributeProto &scratch);
  Error loadSqueeze(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadUnsqueeze(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadConcat(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadSoftmax(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadLogSoftmax(const onnx::NodeProto &op, ArgumentMap &dict);
  /// The shared body of Softmax (\p isLog false) and LogSoftmax.
  Error loadSoftmaxFamily(const onnx::NodeProto &op, ArgumentMap &dict,
                          bool isLog);
  /// ArgMin with \p isMin, else ArgMax.
  Error loadArgMinMax(const onnx::NodeProto &op, ArgumentMap &dict,
                      bool isMin);
  Error loadReduceL2(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadCumSum(const onnx::NodeProto &op, ArgumentMap &dict);
  /// GatherElements along "axis"; negative indices count from the end.
  Error loadGatherElements(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadTopK(const onnx::NodeProto &op, ArgumentMap &dict);
  // </onnx-tensor-operators>

  // <onnx-quantization-operators>
  Error loadQuantize(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadQuantizeLinear(const onnx::NodeProto &op, ArgumentMap &dict);
  /// Dequantize and DequantizeLinear.
  Error loadDequantize(const onnx::NodeProto &op, ArgumentMap &dict);
  /// A DequantizeLinear of a constant with a scale for each slice along
  /// its axis, folded into a float constant.
  Error loadPerAxisDequantize(const onnx::NodeProto &op, ArgumentMap &dict,
                              NodeValue x, const Constant &scale);
  Error loadRescaleQuantized(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadCast(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadConvertTo(const onnx::NodeProto &op, ArgumentMap &dict);
  // </onnx-quantization-operators>

  // <onnx-elementwise-operators>
  Error loadPRelu(const onnx::NodeProto &op, ArgumentMap &dict);
  /// Sin when \p typeName is "Sin", else Cos.
  Error loadTrigonometricOps(llvm::StringRef typeName,
                             const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadErf(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadAsin(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadAcos(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadAtan(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadSign(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadHardSigmoid(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadLeakyRelu(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadClip(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadRound(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadIsNaN(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadHardSwish(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadSoftplus(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadCmpEQ(const onnx::NodeProto &op, ArgumentMap &dict);
  /// CmpLTE and LessOrEqual.
  Error loadCmpLTE(const onnx::NodeProto &op, ArgumentMap &dict);
  /// Greater and GreaterOrEqual: CmpLT and CmpLTE of the swapped operands.
  Error loadGreater(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadGreaterOrEqual(const onnx::NodeProto &op, ArgumentMap &dict);
  /// Mod: "fmod" 1 keeps the dividend's sign, 0 (integers only) the
  /// divisor's.
  Error loadMod(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadMean(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadSelect(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadWhere(const onnx::NodeProto &op, ArgumentMap &dict);
  /// The system's Modulo and ChannelShuffle, as the writer writes them.
  Error loadModulo(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadChannelShuffle(const onnx::NodeProto &op, ArgumentMap &dict);
  // </onnx-elementwise-operators>

  // <onnx-data-operators>
  Error loadRowwiseQuantizedSparseLengthsWeightedSum(const onnx::NodeProto &op,
                                                     ArgumentMap &dict);
  Error
  loadFusedRowwiseQuantizedSparseLengthsWeightedSum(const onnx::NodeProto &op,
                                                    ArgumentMap &dict);
  Error loadFusedRowwiseQuantizedSparseLengthsSum(const onnx::NodeProto &op,
                                                  ArgumentMap &dict);
  Error loadFullyConnected(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadRowwiseQuantizedFullyConnected(const onnx::NodeProto &op,
                                           ArgumentMap &dict);
  Error loadRegression(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadBatchedAdd(const onnx::NodeProto &op, ArgumentMap &dict);
  /// ScatterAssign and ScatterND: a ScatterData, cumulative for the
  /// "reduction" "add".
  Error loadScatterAssign(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadScatterData(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadIntLookupTable(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadLengthsRangeFill(const onnx::NodeProto &op, ArgumentMap &dict);
  // </onnx-data-operators>

  // <onnx-detection-audio-operators>
  /// NonMaxSuppressionV4 with \p isV4, else the ONNX NonMaxSuppression.
  Error loadNonMaxSuppression(const onnx::NodeProto &op, ArgumentMap &dict,
                              bool isV4);
  Error loadROIAlign(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadAdaptiveAvgPool(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadAudioSpectrogram(const onnx::NodeProto &op, ArgumentMap &dict);
  Error loadMFCC(const onnx::NodeProto &op, ArgumentMap &dict);
  // </onnx-detection-audio-operators>

  /// The model's ir_version and the version of its default operator set.
  uint64_t irVersion_{0};
  uint64_t opsetVersion_{0};
  /// Set for models of the system's own writer (custom-operator encoding).
  bool useTarqCustomOps_{false};
  /// How deep the subgraph being loaded lies inside Loop and If operators,
  /// and how many operators the Loop bodies of the whole load have unrolled: both are bounded,
  /// so that nested control flow cannot exhaust the stack or the memory.
  unsigned subgraphDepth_{0};
  uint64_t unrolledOperators_{0};
  /// Names of the graph inputs that are static placeholders.
  std::unordered_set<std::string> staticInputNames_;
  /// The graph inputs made by this load whose int8 or uint8 type has the
  /// scale 1 and the offset 0 that an ONNX type alone gives: a
  /// DequantizeLinear that reads one first gives it the scale and zero point
  /// it states.
  std::unordered_set<const Placeholder *> unscaledQuantizedInputs_;
  /// Functions made to replay recorded folding; erased after the load.
  llvm::SetVector<Function *> constFoldFunctions_;
  /// The results of each node that a replay folded, evaluated once however
  /// many initializers it gives; the initializer of a result takes it.
  std::unordered_map<const Node *, std::vector<std::unique_ptr<Tensor>>>
      replayedResults_;
  /// Where the raw data of the initializers of the graph rawDataGraph_ lies
  /// that the reader left in the model file, by the initializers' order.
  std::vector<RawDataInFile> rawDataInFile_;
  const onnx::GraphProto *rawDataGraph_{nullptr};
  /// Borrowed, may be null.
  BackendSpecificNodeInfo *perNodeOpts_{nullptr};
  std::map<std::string, Type> *staticTypeMap_{nullptr};

private:
  /// Runs \p load and stores its error in \p errPtr, or ends the program
  /// on an error without one. Memory that the model's parsed form or its
  /// tensors cannot have is an error of the load too.
  static void reportResult(llvm::function_ref<Error()> load, Error *errPtr);
  /// Makes the function of a Module load current, or sets up partitions.
  Error setupModuleFunction(onnx::ModelProto &modelDef, llvm::StringRef funName,
                            runtime::PrePartitionedConfig *PPC);

  /// The first node of each display name of the graph that recorded
  /// folding searches, built on first use.
  const onnx::GraphProto *indexedNet_{nullptr};
  llvm::StringMap<int> nodeIndexByName_;
};

} // namespace tarq

#endif // TARQ_IMPORTER_ONNXMODELLOADER_H

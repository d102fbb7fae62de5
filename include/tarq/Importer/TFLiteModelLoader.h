#ifndef TARQ_IMPORTER_TFLITEMODELLOADER_H
#define TARQ_IMPORTER_TFLITEMODELLOADER_H

#include "tarq/Base/Type.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The tables of the generated schema, declared here so that users of the
// loader need not see the schema.
namespace tflite {
struct Model;
struct SubGraph;
struct Tensor;
struct Operator;
enum BuiltinOperator : int8_t;
enum ActivationFunctionType : int8_t;
} // namespace tflite

namespace flexbuffers {
class Map;
} // namespace flexbuffers

namespace tarq {

/// Turns one TFLite model file into the placeholders, constants and nodes
/// of a Function. The constructor does the whole load; the tools' loader
/// then copies the two maps of input and output placeholders by tensor name.
class TFLiteModelLoader {
public:
  /// What every operator loader knows of the operator it converts.
  struct OperatorInfo {
    /// The operator's name: its first output tensor's, else its type's.
    std::string name;
    /// The schema name of its builtin code ("CONV_2D", "CUSTOM").
    std::string type;
    /// Its position in the subgraph's operator list.
    size_t index{0};
    /// Its builtin code, 0 to 126.
    tflite::BuiltinOperator code{};
    /// The version of its operator code.
    int32_t version{1};
  };

  /// Loads the model file \p modelFilename into \p F. A failure is stored
  /// into \p errPtr when given, else it ends the program.
  TFLiteModelLoader(const std::string &modelFilename, Function *F,
                    Error *errPtr = nullptr);
  /// The same for a model already in memory; \p modelName names it in
  /// messages.
  TFLiteModelLoader(llvm::ArrayRef<uint8_t> modelBytes,
                    llvm::StringRef modelName, Function *F,
                    Error *errPtr = nullptr);

  /// Graph inputs and outputs by the tensor names of the model.
  const llvm::StringMap<Placeholder *> &getInputPlaceholderMap() const {
    return inputPlaceholderByName_;
  }
  const llvm::StringMap<Placeholder *> &getOutputPlaceholderMap() const {
    return outputPlaceholderByName_;
  }

private:
  const tflite::Model *model_{nullptr};
  const tflite::SubGraph *graph_{nullptr};
  Function *F_;
  Module &mod_;
  llvm::StringMap<Placeholder *> inputPlaceholderByName_;
  llvm::StringMap<Placeholder *> outputPlaceholderByName_;
  /// One value per tensor of the subgraph, by tensor index.
  std::vector<NodeValue> nodeValueByIndex_;

  /// Whether a tensor of the graph carries quantization parameters.
  bool hasQuantizedTensors() const;
  /// Whether a quantized uint8 tensor of the graph loads as int8 codes.
  bool hasShiftedUInt8Tensors() const;
  /// Checks and loads the bytes of a model; \p modelName names it.
  Error loadModel(llvm::ArrayRef<uint8_t> bytes, llvm::StringRef modelName);
  static Expected<std::vector<uint8_t>>
  readModelFile(const std::string &modelFilename);

  // Node-value table and load sequence.
  Expected<NodeValue> getNodeValueByIndex(size_t index);
  Error setNodeValueByIndex(size_t index, NodeValue nodeValue);
  void initializeNodeValues();
  /// Refuses a quantized tensor of the subgraph whose quantized dimension
  /// is not one of its dimensions.
  Error checkQuantizedDimensions() const;
  Error loadInputPlaceholders();
  Error loadConstants();
  Error loadOperators();
  /// Checks the nodes that the operator of \p opInfo added after \p last
  /// (from the first node when null) by their own rules; a failure names
  /// the operator and the rules broken.
  Error verifyOperatorNodes(const OperatorInfo &opInfo, const Node *last) const;
  /// Refuses an operand or result of \p op quantized per axis, unless it
  /// is the filter or bias of a convolution: elsewhere its type would carry
  /// the neutral scale 1 instead of its parameters.
  Error checkPerAxisOperands(const tflite::Operator *op,
                             const OperatorInfo &opInfo) const;
  Error saveOutputPlaceholders();

  // Operator records and dispatch.
  Error loadOperator(const tflite::Operator *op, const OperatorInfo &opInfo);
  std::string opErrMsg(const OperatorInfo &opInfo,
                       const std::string &errMsg) const;
  Expected<tflite::BuiltinOperator>
  getOperatorCode(const tflite::Operator *op) const;
  Expected<std::string> getOperatorCustomCode(const tflite::Operator *op) const;
  Expected<int32_t> getOperatorVersion(const tflite::Operator *op) const;
  Expected<std::string> getOperatorType(const tflite::Operator *op) const;
  Expected<std::string> getOperatorName(const tflite::Operator *op) const;
  Expected<flexbuffers::Map>
  getOperatorCustomOpts(const tflite::Operator *op) const;

  // Tensors of the model.
  Expected<const tflite::Tensor *> getTensorByIndex(size_t index) const;
  std::string getTensorName(const tflite::Tensor *tensor) const;
  Expected<std::vector<dim_t>>
  getTensorShape(const tflite::Tensor *tensor) const;
  Expected<bool> isTensorShapeUndefined(const tflite::Tensor *tensor) const;
  Expected<ElemKind> getTensorElemKind(const tflite::Tensor *tensor) const;
  bool isTensorQuantized(const tflite::Tensor *tensor) const;
  bool isTensorPerAxisQuantized(const tflite::Tensor *tensor) const;
  Expected<float> getTensorScale(const tflite::Tensor *tensor) const;
  Expected<int32_t> getTensorOffset(const tflite::Tensor *tensor) const;
  Expected<std::vector<float>>
  getTensorScales(const tflite::Tensor *tensor) const;
  Expected<std::vector<int32_t>>
  getTensorOffsets(const tflite::Tensor *tensor) const;
  Expected<Type> getTensorType(const tflite::Tensor *tensor) const;
  Expected<std::pair<const char *, size_t>>
  getTensorDataAndSize(const tflite::Tensor *tensor) const;

  // Operands and results of operators.
  Expected<int32_t> getOperatorInputTensorIdx(const tflite::Operator *op,
                                              size_t inputIdx) const;
  Expected<size_t> getOperatorOutputTensorIdx(const tflite::Operator *op,
                                              size_t outputIdx) const;
  Expected<bool> isOperatorOutputFinalTensor(const tflite::Operator *op,
                                             size_t outputIdx) const;
  Expected<NodeValue> getInputNodeValue(const tflite::Operator *op,
                                        size_t inputIdx);
  /// getInputNodeValue for an operand that the operator cannot do without.
  Expected<NodeValue> getRequiredInput(const tflite::Operator *op,
                                       const OperatorInfo &opInfo,
                                       size_t inputIdx);
  /// getInputNodeValue for an axis or axes operand. A tensor of no
  /// elements is stored without data, so no Constant holds it: that is the
  /// operator error \p emptyMessage, not an operand never made.
  Expected<NodeValue> getAxesOperand(const tflite::Operator *op,
                                     const OperatorInfo &opInfo,
                                     size_t inputIdx, const char *emptyMessage);
  /// \p ty's element kind and quantization with \p dims, uniqued; an
  /// operator error of \p opInfo where no tensor can have that shape, as
  /// the dimensions of an operand of a narrower kind may not.
  Expected<TypeRef> withShape(const OperatorInfo &opInfo, TypeRef ty,
                              llvm::ArrayRef<dim_t> dims);
  /// The tensor index of an operand that may be left out, by index -1 or by
  /// a shorter list of inputs: -1 then.
  Expected<int32_t> getOptionalInputTensorIdx(const tflite::Operator *op,
                                              size_t inputIdx) const;
  /// getInputNodeValue of such an operand: the empty value when it is left
  /// out.
  Expected<NodeValue> getOptionalInput(const tflite::Operator *op,
                                       size_t inputIdx);
  Error setOutputNodeValue(const tflite::Operator *op, NodeValue nodeValue,
                           bool checkType = true);
  Error setOutputNodeValues(const tflite::Operator *op,
                            llvm::ArrayRef<NodeValue> nodeValues,
                            bool checkType = true);
  Expected<TypeRef> getOutputType(const tflite::Operator *op,
                                  size_t outputIdx);
  Expected<bool> isOutputShapeUndefined(const tflite::Operator *op,
                                        size_t outputIdx) const;
  Error addActivation(NodeValue &value, tflite::ActivationFunctionType type);

  // Constant operands that configure an operator.
  template <typename T>
  Expected<std::vector<T>> loadAxes(const OperatorInfo &opInfo,
                                    NodeValue axes, NodeValue value);
  template <typename T>
  Expected<T> loadAxis(const OperatorInfo &opInfo, NodeValue axis,
                       NodeValue value);
  template <typename T>
  Expected<std::vector<T>> loadArray(const OperatorInfo &opInfo,
                                     NodeValue value);

  // Quantization rules of convolution weights.
  Expected<bool> isConv2DPerAxisQuantized(const tflite::Operator *op,
                                          const OperatorInfo &opInfo,
                                          size_t expectedDim,
                                          Constant *&filterScalesC,
                                          Constant *&filterOffsetsC,
                                          Constant *&biasScalesC,
                                          Constant *&biasOffsetsC);
  Error checkPerChannelScales(const OperatorInfo &opInfo, NodeValue input,
                              Constant *filter, Constant *bias,
                              Constant *filterScales, Constant *biasScales,
                              bool depthwise);

  // Operator loaders.
  Error loadBinaryArithmetic(const tflite::Operator *op,
                             const OperatorInfo &opInfo);
  Error loadUnaryArithmetic(const tflite::Operator *op,
                            const OperatorInfo &opInfo);
  Error loadConv2D(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadDepthwiseConv2D(const tflite::Operator *op,
                            const OperatorInfo &opInfo);
  Error loadPool2D(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadConcat(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadFullyConnected(const tflite::Operator *op,
                           const OperatorInfo &opInfo);
  Error loadSoftmax(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadLogSoftmax(const tflite::Operator *op,
                       const OperatorInfo &opInfo);
  Error loadReduce(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadArg(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadPad(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadCast(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadSelect(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadReshape(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadStridedSlice(const tflite::Operator *op,
                         const OperatorInfo &opInfo);
  Error loadSlice(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadSplit(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadTranspose(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadResizeBilinear(const tflite::Operator *op,
                           const OperatorInfo &opInfo);
  Error loadResizeNearest(const tflite::Operator *op,
                          const OperatorInfo &opInfo);
  Error loadSpaceToDepth(const tflite::Operator *op,
                         const OperatorInfo &opInfo);
  Error loadDepthToSpace(const tflite::Operator *op,
                         const OperatorInfo &opInfo);
  Error loadSpaceToBatchNd(const tflite::Operator *op,
                           const OperatorInfo &opInfo);
  Error loadBatchToSpaceNd(const tflite::Operator *op,
                           const OperatorInfo &opInfo);
  Error loadGather(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadGatherND(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadTile(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadShape(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadPack(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadUnpack(const tflite::Operator *op, const OperatorInfo &opInfo);
  Error loadTFLiteDetectionPostProcess(const tflite::Operator *op,
                                       const OperatorInfo &opInfo,
                                       const flexbuffers::Map &opts);
  Error loadTFLiteAudioSpectrogram(const tflite::Operator *op,
                                   const OperatorInfo &opInfo,
                                   const flexbuffers::Map &opts);
  Error loadTFLiteMFCC(const tflite::Operator *op, const OperatorInfo &opInfo,
                       const flexbuffers::Map &opts);

  // Shared steps of the operator loaders.
  Error loadConvolution(const tflite::Operator *op, const OperatorInfo &opInfo,
                        bool depthwise);
  Error loadResize(const tflite::Operator *op, const OperatorInfo &opInfo,
                   bool bilinear);
  Error loadDepthRearrangement(const tflite::Operator *op,
                               const OperatorInfo &opInfo, int32_t block,
                               bool toDepth);
  template <typename OptionsT>
  Expected<const OptionsT *> getOptions(const tflite::Operator *op,
                                        const OperatorInfo &opInfo) const;
  Error checkOutputType(const OperatorInfo &opInfo, NodeValue value,
                        TypeRef outTy) const;
  Error loadSpaceBatchOperands(const tflite::Operator *op,
                               const OperatorInfo &opInfo, bool toBatch,
                               NodeValue &input, NodeValue &amounts,
                               TypeRef &outTy, unsigned &block);
};

} // namespace tarq

#endif // TARQ_IMPORTER_TFLITEMODELLOADER_H

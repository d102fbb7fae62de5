#ifndef TARQ_IMPORTER_CAFFE2MODELLOADER_H
#define TARQ_IMPORTER_CAFFE2MODELLOADER_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PrePartitionedConfig.h"
#include "tarq/Importer/CommonOperatorLoader.h"
#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Support/Error.h"

#include "Caffe2Schema.pb.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Optional.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarq {

/// The operator record of Caffe2 as the common loaders read it.
template <> struct OperatorRecordTraits<caffe2::OperatorDef> {
  /// The coefficients of LRN when the operator does not give them.
  static constexpr float defaultLRNAlpha = 0.0f;
  static constexpr float defaultLRNBeta = 0.0f;
  static constexpr float defaultLRNBias = 1.0f;

  static const std::string &typeName(const caffe2::OperatorDef &op) {
    return op.type();
  }
  /// The name, else the first output, else the type.
  static std::string displayName(const caffe2::OperatorDef &op) {
    if (!op.name().empty()) {
      return op.name();
    }
    if (op.output_size() > 0) {
      return op.output(0);
    }
    return op.type();
  }
};

/// The common loaders over Caffe2 records, instantiated once in the
/// importer's library.
extern template class CommonOperatorLoader<caffe2::OperatorDef,
                                           caffe2::Argument>;
extern template std::string
unexpectedNodeErrorMessage<caffe2::OperatorDef>(const caffe2::OperatorDef &op,
                                                llvm::StringRef message);

/// Requantizes the quantized tensor \p src into \p dest so that dest's type
/// covers [newMin, newMax]; values outside saturate. T is the storage type
/// of the element kind (int8_t, int16_t or int32_t). A destination that
/// cannot be allocated is an error naming it as \p what.
template <typename T>
Error rescaleQTensor(const Tensor &src, Tensor &dest, float newMin,
                     float newMax, llvm::StringRef what);

/// The numbers of inputs that a Caffe2 operator type takes, as the rows of
/// Caffe2Operators.def give them.
struct Caffe2InputCount {
  /// The fewest inputs.
  int min;
  /// The most inputs; negative for any number.
  int max;
  /// Whether the type's loader refuses other counts itself, in the words
  /// the format gives those refusals; otherwise the importer refuses them
  /// before the loader runs.
  bool worded;
};

/// The forms in which the rows of Caffe2Operators.def give input counts.
namespace caffe2_inputs {
constexpr Caffe2InputCount exactly(int n) { return {n, n, false}; }
constexpr Caffe2InputCount between(int lo, int hi) { return {lo, hi, false}; }
constexpr Caffe2InputCount atLeast(int n) { return {n, -1, false}; }
constexpr Caffe2InputCount worded(Caffe2InputCount count) {
  return {count.min, count.max, true};
}
} // namespace caffe2_inputs

/// The importer of Caffe2 models: a network description NetDef whose
/// operators compute the network and a weights NetDef of fill operators,
/// each in binary or protobuf text form. All loading happens in the
/// constructors; the caller then reads the input and output placeholders.
class Caffe2ModelLoader
    : public CommonOperatorLoader<caffe2::OperatorDef, caffe2::Argument> {
public:
  using Base = CommonOperatorLoader<caffe2::OperatorDef, caffe2::Argument>;

  /// Loads the network \p netDescFilename with the weights
  /// \p netWeightFilename into \p F; the inputs are \p names with
  /// \p types. A name containing ".pbtxt" is read as text.
  Caffe2ModelLoader(const std::string &netDescFilename,
                    const std::string &netWeightFilename,
                    llvm::ArrayRef<const char *> names,
                    llvm::ArrayRef<TypeRef> types, Function &F,
                    Error *errPtr = nullptr,
                    OriginNameToTQPMap *originNameToTQPMap = nullptr,
                    bool loadUniquedDummyQParams = false,
                    bool zeroScaleFP16Clip = false,
                    bool clipQuantRangeToFP16 = false);

  /// Loads the same pair into new functions of \p mod: one named
  /// \p funName, or one per partition the network declares, described in
  /// \p PPC.
  Caffe2ModelLoader(const std::string &netDescFilename,
                    const std::string &netWeightFilename,
                    llvm::ArrayRef<const char *> names,
                    llvm::ArrayRef<TypeRef> types, Module &mod,
                    llvm::StringRef funName,
                    runtime::PrePartitionedConfig *PPC = nullptr,
                    Error *errPtr = nullptr);

  /// Loads a network given as protobuf text whose weights are tensor
  /// descriptors; the network describes its own inputs. The partition
  /// description, if any, is dropped.
  Caffe2ModelLoader(const std::string &modelStr, uint32_t weightsCount,
                    const onnxTensorDescriptorV1 *weightDescriptors,
                    Module &mod, Error *errPtr,
                    OriginNameToTQPMap *originNameToTQPMap = nullptr,
                    bool clipQuantRangeToFP16 = false);

  /// Loads a binary network held in memory whose weights are tensor
  /// descriptors, recording its positional inputs and outputs.
  Caffe2ModelLoader(const void *model, uint32_t modelSize,
                    uint32_t weightsCount,
                    const onnxTensorDescriptorV1 *weightDescriptors,
                    Module &mod, llvm::StringRef funName,
                    runtime::PrePartitionedConfig *PPC, Error *errPtr = nullptr,
                    bool constFoldInLoader = true,
                    OriginNameToTQPMap *originNameToTQPMap = nullptr,
                    bool loadUniquedDummyQParams = false,
                    bool zeroScaleFP16Clip = false,
                    bool clipQuantRangeToFP16 = false);

  /// A loader over \p F that loads nothing, for converting single
  /// operators (loader-side folding).
  explicit Caffe2ModelLoader(Function &F, Error *errPtr = nullptr);

  ~Caffe2ModelLoader() override = default;

  /// Reads a NetDef from \p filename: text when the name contains ".pbtxt",
  /// else binary.
  static Expected<caffe2::NetDef> loadProtoFile(const std::string &filename);
  /// Reads a binary NetDef of \p size bytes from \p bytes.
  static Expected<caffe2::NetDef> loadProto(const void *bytes, size_t size);

  Expected<bool> getBroadcast(const ArgumentMap &dict) override;
  bool hasMultidirectionalBroadcast(const llvm::StringRef typeName) override;
  /// "order" "NHWC": channels last; "NCHW" or none: channels first.
  Expected<bool> hasChannelsLast(const caffe2::OperatorDef &op,
                                 const ArgumentMap &dict) override;

  /// Converts one operator of the network description.
  Error loadOperator(const caffe2::OperatorDef &op) override;

  /// Turns one fill operator into a constant or a fill node under its
  /// output names.
  Error loadWeight(const caffe2::OperatorDef &op);

  /// The tensor, with per-channel offsets and scales when there are several
  /// pairs, that a tensor description stands for (its data left unset).
  Expected<LoadWeightResult>
  createAndSetTensorType(const caffe2::TensorProto &in);
  Expected<LoadWeightResult>
  createAndSetTensorType(const caffe2::QTensorProto &in);

  using StringSet = std::unordered_set<std::string>;

  /// The members of each family of operator types, one enumeration per
  /// family of Caffe2Operators.def.
#define TARQ_CAFFE2_FAMILY(Family, Loader) enum class Family##Op : uint8_t {
#define TARQ_CAFFE2_MEMBER(Family, Member, Name, Inputs) Member,
#define TARQ_CAFFE2_FILL(Member, Name, InNetwork, Inputs) Member,
#define TARQ_CAFFE2_FAMILY_END(Family)                                         \
  }                                                                            \
  ;
#include "tarq/Importer/Caffe2Operators.def"

  /// The operator types of the network description that this loader
  /// converts itself, sorted; a type is never listed twice.
  static std::vector<std::string> operatorTypes();

  /// The input counts of \p type, for every type that this loader or the
  /// common operator table converts; none for any other type.
  static llvm::Optional<Caffe2InputCount> inputCountOf(llvm::StringRef type);

private:
  using OperatorHandler = Error (*)(Caffe2ModelLoader &,
                                    const caffe2::OperatorDef &, ArgumentMap &);
  /// The loader of every type of Caffe2Operators.def that a network
  /// description may hold, made once. A type listed twice is a fault of the
  /// table, found the first time the table is made.
  static const llvm::StringMap<OperatorHandler> &operatorTable();

  /// The loader of each family, by the enumeration of its members.
#define TARQ_CAFFE2_FAMILY(Family, Loader)                                     \
  Error loadMember(Family##Op member, const caffe2::OperatorDef &op,           \
                   ArgumentMap &dict) {                                        \
    return Loader(member, op, dict);                                           \
  }
#include "tarq/Importer/Caffe2Operators.def"

  // Loading.
  Error loadWeightsFromNet(caffe2::NetDef &net);
  Error loadNetwork(caffe2::NetDef &net);
  Error loadInputs(const caffe2::NetDef &net, const StringSet &initializers);
  template <typename TensorProtoType>
  Error loadInputsWithTensorProtoType(const StringSet &initializers,
                                      const TensorProtoType &in);
  Error initWithModule(caffe2::NetDef &networkDef, llvm::StringRef funName,
                       runtime::PrePartitionedConfig *PPC);
  Expected<bool> foldOperator(const caffe2::OperatorDef &op);
  /// Runs \p load and stores its error in \p errPtr, or ends the program
  /// on an error without one. Memory that the model's parsed form or its
  /// tensors cannot have is an error of the load too.
  static void reportResult(llvm::function_ref<Error()> load, Error *errPtr);

  // Fill operators.
  Error loadFill(FillOp member, const caffe2::OperatorDef &op,
                 const ArgumentMap &dict);
  Error loadGivenTensorFill(FillOp member, const caffe2::OperatorDef &op,
                            const ArgumentMap &dict);
  Error loadByteStringFill(const caffe2::OperatorDef &op,
                           const ArgumentMap &dict);
  Error loadInt8GivenFill(FillOp member, const caffe2::OperatorDef &op,
                          const ArgumentMap &dict);
  Error loadConstantFill(const caffe2::OperatorDef &op,
                         const ArgumentMap &dict);
  Error loadUniformFill(const caffe2::OperatorDef &op,
                        const ArgumentMap &dict);
  Error loadGaussianFill(const caffe2::OperatorDef &op,
                         const ArgumentMap &dict);
  /// The shape of a fill without data: "shape", or the first input's
  /// value (its dims, or its elements with "input_as_shape").
  Expected<ShapeVector> getFillShape(const caffe2::OperatorDef &op,
                                     const ArgumentMap &dict,
                                     NodeValue *inputValue);

  // Neural-network operators.
  Error loadConv(ConvOp member, const caffe2::OperatorDef &op,
                 ArgumentMap &dict);
  Error loadConvQuantized(ConvQuantizedOp member,
                          const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadConvTranspose(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadPool(PoolOp member, const caffe2::OperatorDef &op,
                 ArgumentMap &dict);
  Error loadFC(FCOp member, const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadSoftmax(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadPRelu(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadLayerNorm(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadSpatialBN(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadChannelShuffle(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadBucketize(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadResizeNearest(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadConcat(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadInt8Operator(Int8Op member, const caffe2::OperatorDef &op,
                         ArgumentMap &dict);

  // Shape, elementwise, reduction and unary operators.
  Error loadShapeOperator(ShapeOp member, const caffe2::OperatorDef &op,
                          ArgumentMap &dict);
  Error loadScatterAssign(const caffe2::OperatorDef &op, NodeValue data);
  Error loadElementwiseOperator(ElementwiseOp member,
                                const caffe2::OperatorDef &op,
                                ArgumentMap &dict);
  Error loadReductionOperator(ReductionOp member, const caffe2::OperatorDef &op,
                              ArgumentMap &dict);
  Error loadTopK(const caffe2::OperatorDef &op, ArgumentMap &dict,
                 NodeValue in);
  Error loadRMSNorm(const caffe2::OperatorDef &op, ArgumentMap &dict,
                    NodeValue x);
  Error loadUnaryOperator(UnaryOp member, const caffe2::OperatorDef &op,
                          ArgumentMap &dict);

  // Sparse operators.
  Error loadRowwiseSparseLengthsSum(RowwiseSLSOp member,
                                    const caffe2::OperatorDef &op,
                                    ArgumentMap &dict);
  Error loadBatchSparseToDense(const caffe2::OperatorDef &op,
                               ArgumentMap &dict);
  Error loadFillExamplesWithIndicator(const caffe2::OperatorDef &op,
                                      ArgumentMap &dict);
  Error loadSparseLabelSplit(const caffe2::OperatorDef &op, ArgumentMap &dict);
  Error loadLengthsRangeFill(const caffe2::OperatorDef &op, ArgumentMap &dict);

  // Checks shared by the operator loaders.
  /// Refuses \p op when its type takes fewer or more inputs than it names,
  /// unless the type's loader words that refusal itself.
  Error checkInputCount(const caffe2::OperatorDef &op) const;
  /// Refuses \p op when it has fewer than \p count inputs.
  Error checkInputs(const caffe2::OperatorDef &op, int count) const;
  /// Refuses \p op when it names no output.
  Error checkOutputs(const caffe2::OperatorDef &op, int count = 1) const;
  /// Refuses \p value unless it has \p rank dims; \p what names it.
  Error checkRank(const caffe2::OperatorDef &op, NodeValue value, size_t rank,
                  const char *what) const;
  /// Refuses a result of \p kind and \p dims that no Type describes.
  Error checkShape(const caffe2::OperatorDef &op, ElemKind kind,
                   llvm::ArrayRef<dim_t> dims) const;
  /// Refuses "Y_scale" and "Y_zero_point" of \p op, an operator whose
  /// result keeps the quantization of its input \p in, that differ from
  /// \p in's: the operator cannot honour them.
  Error checkKeepsInputQuantization(const caffe2::OperatorDef &op,
                                    NodeValue in, const ArgumentMap &dict);
  /// Input \p n of \p op, after checkInputs for n + 1 inputs.
  Expected<NodeValue> inputAt(const caffe2::OperatorDef &op, int n);
  /// Registers \p value under output name 0.
  Error registerOutput(const caffe2::OperatorDef &op, NodeValue value);
};

} // namespace tarq

#endif // TARQ_IMPORTER_CAFFE2MODELLOADER_H

#ifndef TARQ_IMPORTER_PROTOBUFLOADER_H
#define TARQ_IMPORTER_PROTOBUFLOADER_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/CommandLine.h"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tarq {

class PlaceholderBindings;

/// Tensor name to the quantization parameters its type received.
using OriginNameToTQPMap =
    std::unordered_map<std::string, TensorQuantizationParams>;

/// The scale of a quantized type whose real parameters are supplied later
/// (bits 0x3DFCD6ED); its offset is then an index.
constexpr float dummyQuantScale = 0.12345681f;
/// The smallest scale that float16 represents well (1/65504, bits
/// 0x37801002): the floor for scales when zero scales are clipped.
constexpr float minScaleFP16 = 1.5266243e-05f;
/// The ends of the float16 range.
constexpr float kMinFP16 = -65504.0f;
constexpr float kMaxFP16 = 65504.0f;

/// The option category of the model loaders.
extern llvm::cl::OptionCategory loaderOptCat;

/// The value of the option "const-fold-ops". Setting it while loads run is
/// not allowed.
void setConstantFoldLoaderOpsFlag(bool flag);
bool getConstantFoldLoaderOpsFlag();

/// True when \p a has fewer than two elements or all equal the first.
bool isArrayConstant(llvm::ArrayRef<uint64_t> a);

/// Refuses a fused row-wise type whose shape holds no rows: the rows of
/// such a type end in their scale and offset, so it is a matrix whose rows
/// have room for both. Every value that a model file, or a caller's input
/// type, gives a fused kind is checked with this before a tensor of it is
/// made; \p name names the value in the message.
Error checkFusedRows(const Type &T, llvm::StringRef name);

/// Runs a function whose inputs are all constants once, so that every save
/// node fills its placeholder's tensor in the bindings. Loader-side folding
/// needs it; the layer that owns the interpreter backend registers it, as
/// the importer may not depend on that layer.
using ConstantFunctionRunner = Error (*)(Function &F,
                                         PlaceholderBindings &bindings);
/// Registers \p runner (null to remove it); done at start-up, before loads.
void setConstantFunctionRunner(ConstantFunctionRunner runner);
/// Runs \p F with the registered runner; without one, fails with "constant
/// folding needs the Interpreter backend".
Error runConstantFunction(Function &F, PlaceholderBindings &bindings);

//===----------------------------------------------------------------------===//
// Attribute readers over the attribute records of both model formats (ONNX
// AttributeProto, Caffe2 Argument, which name their fields alike). A null
// record is an absent attribute. Integers are 64-bit in the records; a value
// that does not fit the type asked for is refused, not truncated. A missing
// value, an empty list and an axis out of range carry no code of their own:
// callers pass them on as they are.
//===----------------------------------------------------------------------===//

namespace detail {
/// Whether \p v is a value of T.
template <typename T> bool fitsIn(int64_t v) {
  if (std::is_unsigned<T>::value) {
    return v >= 0 && uint64_t(v) <= uint64_t(std::numeric_limits<T>::max());
  }
  return v >= int64_t(std::numeric_limits<T>::min()) &&
         v <= int64_t(std::numeric_limits<T>::max());
}

/// The error of an integer of attribute \p name that \p T cannot hold.
Error makeIntRangeError(llvm::StringRef name, int64_t value,
                        const char *typeDesc);

template <typename T> const char *integerTypeName() {
  return std::is_unsigned<T>::value ? (sizeof(T) == 8   ? "unsigned 64-bit"
                                       : sizeof(T) == 4 ? "unsigned 32-bit"
                                                        : "unsigned")
                                    : (sizeof(T) == 8   ? "64-bit"
                                       : sizeof(T) == 4 ? "32-bit"
                                       : sizeof(T) == 2 ? "16-bit"
                                                        : "8-bit");
}

/// Checks \p axis against a tensor of \p rank dimensions and counts a
/// negative one from the end.
Expected<int32_t> normalizeAxis(int64_t axis, int32_t rank);

/// Removes \p PH from \p M and destroys it.
void erasePlaceholder(Module &M, Placeholder *PH);

/// \p err, given \p code when it carries none, with its message and stack:
/// a refusal of the importers tells an unsupported feature from a
/// malformed model.
Error withCode(Error err, ErrorValue::ErrorCode code);

/// Erases the constants added to \p M after it held \p countBefore of them,
/// except those in \p keep. They must have no users.
void eraseConstantsAddedSince(Module &M, size_t countBefore,
                              const llvm::SmallPtrSetImpl<Constant *> &keep);
} // namespace detail

/// The integer of \p arg as a signed 32-bit value.
template <typename AttrT> Expected<int32_t> loadIntValue(const AttrT *arg) {
  if (!arg || !arg->has_i()) {
    return MAKE_ERR("Node has no Int value", ErrorValue::ErrorCode::UNKNOWN);
  }
  if (!detail::fitsIn<int32_t>(arg->i())) {
    return detail::makeIntRangeError(arg->name(), arg->i(), "32-bit");
  }
  return int32_t(arg->i());
}

/// The integer of \p arg as a signed 64-bit value.
template <typename AttrT> Expected<int64_t> loadInt64Value(const AttrT *arg) {
  if (!arg || !arg->has_i()) {
    return MAKE_ERR("Node has no Int value", ErrorValue::ErrorCode::UNKNOWN);
  }
  return int64_t(arg->i());
}

template <typename AttrT> Expected<float> loadFloatValue(const AttrT *arg) {
  if (!arg || !arg->has_f()) {
    return MAKE_ERR("Node has no float value", ErrorValue::ErrorCode::UNKNOWN);
  }
  return arg->f();
}

template <typename AttrT>
Expected<std::string> loadStringValue(const AttrT *arg) {
  if (!arg || !arg->has_s()) {
    return MAKE_ERR("Node has no str value", ErrorValue::ErrorCode::UNKNOWN);
  }
  return arg->s();
}

/// The integer list of \p arg, each element as a T. An empty list is refused
/// unless \p allowEmptyShape.
template <typename T, typename AttrT>
Expected<std::vector<T>> getShape(const AttrT *arg,
                                  bool allowEmptyShape = false) {
  if (!arg) {
    return MAKE_ERR("Node has no ints attribute with this name",
                    ErrorValue::ErrorCode::UNKNOWN);
  }
  if (!allowEmptyShape && arg->ints_size() == 0) {
    return MAKE_ERR("Node has no ints values", ErrorValue::ErrorCode::UNKNOWN);
  }
  std::vector<T> out;
  out.reserve(arg->ints_size());
  for (int64_t v : arg->ints()) {
    if (!detail::fitsIn<T>(v)) {
      return detail::makeIntRangeError(arg->name(), v,
                                       detail::integerTypeName<T>());
    }
    out.push_back(T(v));
  }
  return out;
}

/// The axis \p arg names in a tensor of \p rank dimensions, in
/// [0, rank - 1]; a negative axis counts from the end.
template <typename T, typename AttrT>
Expected<T> loadAxis(const AttrT *arg, int32_t rank) {
  int32_t axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis, loadIntValue(arg));
  int32_t normalized;
  ASSIGN_VALUE_OR_RETURN_ERR(normalized, detail::normalizeAxis(axis, rank));
  return T(normalized);
}

/// The axes \p arg lists, each as loadAxis reads it, in list order;
/// duplicates stay.
template <typename T, typename AttrT>
Expected<std::vector<T>> loadAxes(const AttrT *arg, int32_t rank) {
  std::vector<int32_t> axes;
  ASSIGN_VALUE_OR_RETURN_ERR(axes, getShape<int32_t>(arg, false));
  std::vector<T> out;
  out.reserve(axes.size());
  for (int32_t axis : axes) {
    int32_t normalized;
    ASSIGN_VALUE_OR_RETURN_ERR(normalized, detail::normalizeAxis(axis, rank));
    out.push_back(T(normalized));
  }
  return out;
}

/// The float list of \p arg; an empty list is a valid value.
template <typename AttrT>
Expected<std::vector<float>> getFloats(const AttrT *arg) {
  if (!arg) {
    return MAKE_ERR("Node has no floats attribute with this name",
                    ErrorValue::ErrorCode::UNKNOWN);
  }
  return std::vector<float>(arg->floats().begin(), arg->floats().end());
}

template <typename AttrT>
Expected<std::vector<std::string>> getStrings(const AttrT *arg) {
  if (!arg) {
    return MAKE_ERR("Node has no strings attribute with this name",
                    ErrorValue::ErrorCode::UNKNOWN);
  }
  if (arg->strings_size() == 0) {
    return MAKE_ERR("Node has no strings values",
                    ErrorValue::ErrorCode::UNKNOWN);
  }
  return std::vector<std::string>(arg->strings().begin(), arg->strings().end());
}

/// The single-value readers under the names the importers' own loaders use.
template <typename AttrT> Expected<int32_t> getInt(const AttrT *arg) {
  return loadIntValue(arg);
}
template <typename AttrT> Expected<float> getFloat(const AttrT *arg) {
  return loadFloatValue(arg);
}

/// The base of the importers of protobuf models (ONNX, Caffe2): the table
/// from the model's value names to graph values, the model's input and
/// output placeholders, the registration of constants and placeholders, the
/// folding test and the state of dummy quantization parameters. It converts
/// no operator itself. One loader fills one module from one thread; the
/// graph it builds outlives it.
class ProtobufLoader {
public:
  /// Loads into \p mod, with no target function yet.
  ProtobufLoader(llvm::ArrayRef<const char *> tensorNames,
                 llvm::ArrayRef<TypeRef> types, Module &mod,
                 Error *errPtr = nullptr, bool loadIntoExistingModule = false,
                 OriginNameToTQPMap *originNameToTQPMap = nullptr,
                 bool loadUniquedDummyQParams = false,
                 bool replaceDummyTQPs = false,
                 bool replaceZeroScaleFP16 = false,
                 bool clipQuantRangeToFP16 = false);
  /// Loads into \p F, a function of its module.
  ProtobufLoader(llvm::ArrayRef<const char *> tensorNames,
                 llvm::ArrayRef<TypeRef> types, Function *F,
                 Error *errPtr = nullptr, bool loadIntoExistingModule = false,
                 OriginNameToTQPMap *originNameToTQPMap = nullptr,
                 bool loadUniquedDummyQParams = false,
                 bool replaceDummyTQPs = false,
                 bool replaceZeroScaleFP16 = false,
                 bool clipQuantRangeToFP16 = false);

  ProtobufLoader(const ProtobufLoader &) = delete;
  ProtobufLoader &operator=(const ProtobufLoader &) = delete;
  virtual ~ProtobufLoader();

  // Lookups, by exact name.
  bool hasNodeByName(llvm::StringRef name) const;
  /// The value registered under \p name (a null value when none). A value
  /// computed in another function than the target one is read through a
  /// placeholder ("tmp_" + its node's name) saved once per name, unless
  /// \p allowOtherFunction.
  NodeValue getNodeValueByNameOrNullNodeValue(llvm::StringRef name,
                                              bool allowOtherFunction = false);
  Expected<NodeValue> getNodeValueByName(llvm::StringRef name,
                                         bool allowOtherFunction = false);
  Constant *getConstantByNameOrNull(llvm::StringRef name) const;
  Expected<Constant *> getConstantByName(llvm::StringRef name) const;
  bool hasConstantByName(llvm::StringRef name) const;
  Placeholder *getStaticPlaceholderByNameOrNull(llvm::StringRef name) const;
  Expected<Placeholder *> getSingleInput() const;
  Expected<Placeholder *> getSingleOutput() const;
  Expected<Placeholder *> getInputByName(llvm::StringRef name) const;
  Expected<Placeholder *> getOutputByName(llvm::StringRef name) const;
  llvm::StringMap<Placeholder *> getInputPlaceholdersByName() const {
    return inputPlaceholders_;
  }
  llvm::StringMap<Placeholder *> getOutputPlaceholdersByName() const {
    return outputPlaceholders_;
  }

  // Registration.
  /// Registers a new constant holding \p tensor under \p name, replacing any
  /// earlier entry, unless a placeholder is registered under the name (then
  /// nothing happens).
  Error createAndRegisterConstant(llvm::StringRef name, Tensor &&tensor,
                                  llvm::StringRef layout = "*");
  Expected<Placeholder *>
  createAndRegisterPlaceholder(llvm::StringRef name, TypeRef T,
                               bool isStatic = false, bool isTrainable = false,
                               llvm::StringRef layout = "*");
  /// Erases the registered constants that nothing uses, with their names.
  void deleteUnusedConstants();

  // Folding.
  /// Whether an operator of \p typeName over \p inputs may be folded while
  /// loading: the option is on, the type is none of "Constant", "Loop" and
  /// "If", and every input is a constant.
  bool isConstantFoldable(llvm::ArrayRef<NodeValue> inputs,
                          std::string typeName) const;
  /// Whether an operator of \p typeName over \p inputs folds when folding
  /// is on: isConstantFoldable without the option.
  static bool isFoldableOperator(llvm::ArrayRef<NodeValue> inputs,
                                 llvm::StringRef typeName);
  /// Notes that the values \p outputs are not constants because folding
  /// their operator while loading did not succeed, and \p why; an operator
  /// that needs one of them as a constant names that cause.
  void noteUnfolded(llvm::ArrayRef<std::string> outputs,
                    const std::string &why);
  /// The cause noted for \p name, or null.
  const std::string *whyNotFolded(llvm::StringRef name) const;
  /// For an operator that needs \p name as a constant and finds none: the
  /// noted cause as a sentence to add to its message (" 'name' is not a
  /// constant: ..."), or empty when nothing was noted.
  std::string notFoldedNote(llvm::StringRef name) const;
  bool getConstantFoldLoaderOps() const { return constantFoldLoaderOps_; }
  void setConstantFoldLoaderOps(bool fold) { constantFoldLoaderOps_ = fold; }
  /// The most bytes the outputs of one fold may hold together; a larger
  /// fold fails, and the operator is loaded as a node.
  static constexpr size_t constantFoldSizeLimit = size_t(256) << 20;

  // Quantization.
  /// The uniqued quantized type for the tensor \p name, after the dummy
  /// parameter rules, the float16 range clipping and the zero-scale floor.
  Expected<TypeRef> loadQuantTy(const std::string &name, ElemKind kind,
                                llvm::ArrayRef<dim_t> dims, float scale,
                                int32_t offset, bool shiftOffsetToInt8 = true,
                                bool skipFP16Clip = false);
  /// The updated parameters stored for the dummy offset \p dummyOffset.
  Expected<TensorQuantizationParams> getUpdatedTQP(int32_t dummyOffset) const;

  Module &getModule() const { return module_; }
  Function *getFunction() const { return function_; }

protected:
  Function *function_;
  Module &module_;
  llvm::StringMap<Function *> partitionFunctions_;
  llvm::StringMap<NodeValue> namedValues_;
  llvm::StringMap<Placeholder *> crossFunctionPlaceholders_;
  llvm::StringMap<Placeholder *> outputPlaceholders_;
  llvm::StringMap<Placeholder *> inputPlaceholders_;
  std::vector<std::string> orderedInputNames_;
  std::vector<std::string> orderedOutputNames_;
  bool constantFoldLoaderOps_{true};
  /// Values whose operator did not fold, with the cause.
  llvm::StringMap<std::string> unfoldedValues_;
  bool existingModuleMode_;
  int32_t uniquedDummyQParamCount_{0};
  OriginNameToTQPMap *originNameToTQPMap_;
  bool loadUniquedDummyQParams_;
  std::vector<TensorQuantizationParams> updatedTQPs_;
  bool replaceDummyTQPs_;
  bool replaceZeroScaleFP16_;
  bool clipQuantRangeToFP16_;

private:
  void setupLoader(llvm::ArrayRef<const char *> tensorNames,
                   llvm::ArrayRef<TypeRef> types, Error *errPtr);
  Error createInputPlaceholders(llvm::ArrayRef<const char *> tensorNames,
                                llvm::ArrayRef<TypeRef> types);
};

} // namespace tarq

#endif // TARQ_IMPORTER_PROTOBUFLOADER_H

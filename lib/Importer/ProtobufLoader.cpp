/*
 * Builds the common base of the model loaders: it turns names and tensors from a protobuf model
 * into placeholders and constants of a module, and later finds them again by name. Construction
 * passes through setupLoader, which registers the given inputs. From then on namedValues_ is the
 * shared table that registration writes and the lookups read. Quantized types go through
 * loadQuantTy, which checks the parameters and may clip them, raise them or swap them for numbered
 * dummies that getUpdatedTQP resolves afterwards. Folding rests on a process-wide flag and a
 * process-wide runner, which has to be set before runConstantFunction can succeed.
 */
#include "tarq/Importer/ProtobufLoader.h"

#include "tarq/Graph/PlaceholderBindings.h"

#include "glog/logging.h"
#include "google/protobuf/stubs/common.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Support/Casting.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tarq {

// External linkage lets options defined in other source files join the same category.
llvm::cl::OptionCategory loaderOptCat("Model Loader Options");

namespace {

// On by default. The value is read through getConstantFoldLoaderOpsFlag and can also be changed at
// run time with setConstantFoldLoaderOpsFlag.
llvm::cl::opt<bool> isConstFoldLoaderOps(
    "const-fold-ops",
    llvm::cl::desc(
        "Performs constant folding on ONNX and Caffe Operators while loading."),
    llvm::cl::init(true), llvm::cl::cat(loaderOptCat));

// Null until setConstantFunctionRunner is called. It is atomic so that one thread may set the
// runner while another loads a model.
std::atomic<ConstantFunctionRunner> constantFunctionRunner{nullptr};

/// The integer range that parameter selection assumes for \p kind; false for
/// kinds that have none.
bool getQuantizedRange(ElemKind kind, double &qmin, double &qmax) {
  switch (kind) {
  case ElemKind::Int8QTy:
    qmin = -128;
    qmax = 127;
    return true;
  case ElemKind::UInt8QTy:
    qmin = 0;
    qmax = 255;
    return true;
  case ElemKind::Int16QTy:
    qmin = -32768;
    qmax = 32767;
    return true;
  case ElemKind::Int32QTy:
    // Parameter selection keeps i32 to +-2^29 so that sums do not overflow.
    qmin = -536870912.0;
    qmax = 536870911.0;
    return true;
  // qmin and qmax stay unwritten here, so a caller must test the result before it reads them.
  default:
    return false;
  }
}

/// The asymmetric-schema scale and offset that map [min, max], widened to
/// hold 0, onto the integers [qmin, qmax].
TensorQuantizationParams chooseAsymmetricParams(float min, float max,
                                                double qmin, double qmax) {
  // The outer bound turns an infinite end into the largest finite float, so that the scale below
  // stays finite. The inner bound pulls 0 into the range, which gives real zero an integer of its
  // own.
  min = std::max(std::min(min, 0.0f), std::numeric_limits<float>::lowest());
  max = std::min(std::max(max, 0.0f), std::numeric_limits<float>::max());
  // The subtraction is done in double because the span of two large floats of opposite sign can
  // overflow a float.
  double scale = (double(max) - double(min)) / (qmax - qmin);
  // The scale is 0 when both ends are 0, as for an all-zero tensor. Any positive value then works,
  // and a nonzero one is needed for the divisions below.
  if (scale == 0) {
    scale = 0.1;
  }
  // The zero point is the integer that stands for real 0. In exact arithmetic both ends of the
  // range give the same one, so the end whose terms are smaller in magnitude is used, as it loses
  // less to rounding. For [-1, 3] on int8 the scale is 4/255, the lower end weighs 63.75 + 128
  // against 191.25 + 127, and the zero point is -128 + 63.75 = -64.25, which rounds to -64.
  double zeroPoint;
  if (std::fabs(max + min) <= 1.1920929e-7f) {
    zeroPoint = qmin > 0 ? qmin : 0;
  } else if (std::fabs(min / scale) + std::fabs(qmin) <
             std::fabs(max / scale) + qmax) {
    zeroPoint = qmin - min / scale;
  } else {
    zeroPoint = qmax - max / scale;
  }
  int32_t offset;
  if (zeroPoint < qmin) {
    offset = int32_t(qmin);
  } else if (zeroPoint > qmax) {
    offset = int32_t(qmax);
  } else {
    offset = int32_t(std::round(zeroPoint));
  }
  return {float(scale), offset};
}

/// Erases the constants in \p toErase from \p M in one walk of its list.
void eraseConstants(Module &M,
                    const llvm::SmallPtrSetImpl<Constant *> &toErase) {
  // Spares the walk over the whole constant list when there is nothing to erase.
  if (toErase.empty()) {
    return;
  }
  auto &list = M.getConstants();
  for (auto it = list.begin(); it != list.end();) {
    // The successor is taken first, because an iterator to an erased element can no longer be
    // advanced.
    auto next = std::next(it);
    if (toErase.count(*it)) {
      M.eraseConstant(it);
    }
    it = next;
  }
}

} // namespace

// Acts on the whole process. A loader that already exists keeps the copy it took in setupLoader,
// while isConstantFoldable reads the new value at its next call.
void setConstantFoldLoaderOpsFlag(bool flag) { isConstFoldLoaderOps = flag; }

bool getConstantFoldLoaderOpsFlag() { return isConstFoldLoaderOps; }

// An empty array counts as constant: all_of is then true without running the lambda, so front() is
// not called on an empty array.
bool isArrayConstant(llvm::ArrayRef<uint64_t> a) {
  return std::all_of(a.begin(), a.end(),
                     [&](uint64_t v) { return v == a.front(); });
}

// Replaces the runner for every loader in the process. Passing null makes runConstantFunction
// report an error again.
void setConstantFunctionRunner(ConstantFunctionRunner runner) {
  constantFunctionRunner.store(runner);
}

Error runConstantFunction(Function &F, PlaceholderBindings &bindings) {
  // The pointer is loaded once, so the null test and the call use the same runner even if another
  // thread stores a new one in between.
  ConstantFunctionRunner runner = constantFunctionRunner.load();
  if (!runner) {
    return MAKE_ERR("constant folding needs the Interpreter backend",
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
  }
  RETURN_IF_ERR(runner(F, bindings));
  return Error::success();
}

namespace detail {

Error makeIntRangeError(llvm::StringRef name, int64_t value,
                        const char *typeDesc) {
  return MAKE_ERR(ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                  strFormat("Attribute '%s' holds %lld, outside the %s "
                            "integer range",
                            name.str().c_str(), (long long)value, typeDesc));
}

// Maps an axis counted from the back to one counted from the front. With rank 4, -1 becomes 3 and
// -4 becomes 0, while 4 and -5 are errors. With rank 0 every axis is refused, as the accepted
// range is empty. The bounds are tested in 64 bits, so a huge axis cannot wrap into range before
// it is narrowed.
Expected<int32_t> normalizeAxis(int64_t axis, int32_t rank) {
  if (axis < -int64_t(rank) || axis >= int64_t(rank)) {
    return MAKE_ERR(
        strFormat("Axis value %d is invalid! Should be in the range [%d, %d]!",
                  int32_t(axis), -rank, rank - 1),
        ErrorValue::ErrorCode::UNKNOWN);
  }
  return int32_t(axis < 0 ? axis + rank : axis);
}

void erasePlaceholder(Module &M, Placeholder *PH) { M.erasePlaceholder(PH); }

// Gives an error a code only where it has none yet, that is, where the code is UNKNOWN. A code set
// closer to the failure is kept, and success passes through as success.
Error withCode(Error err, ErrorValue::ErrorCode code) {
  std::unique_ptr<ErrorValue> value = takeErrorValue(std::move(err));
  if (!value) {
    return Error::success();
  }
  if (value->getErrorCode() != ErrorValue::ErrorCode::UNKNOWN) {
    return Error(std::move(value));
  }
  // The code is given at construction, so a new value is built, and the stack entries are copied
  // one by one to keep the trace of where the error came from.
  auto coded = std::make_unique<ErrorValue>(value->getMessage(), code);
  for (const ErrorValue::StackEntry &e : value->getStack()) {
    coded->addToStack(e.fileName, e.lineNumber, e.message);
  }
  return Error(std::move(coded));
}

// Undoes the constants added after a moment at which the caller noted the size of the list, except
// those in keep. Nothing that was in the list at that moment may have been erased since, or the
// count would point at the wrong element. With countBefore 7 and 10 constants now, the walk starts
// 3 from the end, at index 7. Name tables of loaders are not updated here.
void eraseConstantsAddedSince(Module &M, size_t countBefore,
                              const llvm::SmallPtrSetImpl<Constant *> &keep) {
  auto &list = M.getConstants();
  // Also keeps the unsigned subtraction below from wrapping when the list has shrunk.
  if (list.size() <= countBefore) {
    return;
  }
  // New constants are appended, so they are the last ones of the list.
  for (auto it = std::prev(list.end(), list.size() - countBefore);
       it != list.end();) {
    auto next = std::next(it);
    if (!keep.count(*it)) {
      // A constant that still has users ends the program here, since erasing it would leave those
      // users with a dangling input.
      CHECK(!(*it)->hasUsers()) << "Erasing a constant that is still used";
      M.eraseConstant(it);
    }
    it = next;
  }
}

} // namespace detail

//===----------------------------------------------------------------------===//
// Construction
//===----------------------------------------------------------------------===//

ProtobufLoader::ProtobufLoader(llvm::ArrayRef<const char *> tensorNames,
                               llvm::ArrayRef<TypeRef> types, Module &mod,
                               Error *errPtr, bool loadIntoExistingModule,
                               OriginNameToTQPMap *originNameToTQPMap,
                               bool loadUniquedDummyQParams,
                               bool replaceDummyTQPs, bool replaceZeroScaleFP16,
                               bool clipQuantRangeToFP16)
    : function_(nullptr), module_(mod),
      existingModuleMode_(loadIntoExistingModule),
      originNameToTQPMap_(originNameToTQPMap),
      loadUniquedDummyQParams_(loadUniquedDummyQParams),
      replaceDummyTQPs_(replaceDummyTQPs),
      replaceZeroScaleFP16_(replaceZeroScaleFP16),
      clipQuantRangeToFP16_(clipQuantRangeToFP16) {
  // function_ is still null after this constructor. Until it is set,
  // getNodeValueByNameOrNullNodeValue treats a non-storage node that has a parent function as
  // belonging to another function.
  setupLoader(tensorNames, types, errPtr);
}

// Takes the module from the function, so F must not be null and must already belong to a module.
ProtobufLoader::ProtobufLoader(llvm::ArrayRef<const char *> tensorNames,
                               llvm::ArrayRef<TypeRef> types, Function *F,
                               Error *errPtr, bool loadIntoExistingModule,
                               OriginNameToTQPMap *originNameToTQPMap,
                               bool loadUniquedDummyQParams,
                               bool replaceDummyTQPs, bool replaceZeroScaleFP16,
                               bool clipQuantRangeToFP16)
    : function_(F), module_(*F->getParent()),
      existingModuleMode_(loadIntoExistingModule),
      originNameToTQPMap_(originNameToTQPMap),
      loadUniquedDummyQParams_(loadUniquedDummyQParams),
      replaceDummyTQPs_(replaceDummyTQPs),
      replaceZeroScaleFP16_(replaceZeroScaleFP16),
      clipQuantRangeToFP16_(clipQuantRangeToFP16) {
  setupLoader(tensorNames, types, errPtr);
}

ProtobufLoader::~ProtobufLoader() = default;

void ProtobufLoader::setupLoader(llvm::ArrayRef<const char *> tensorNames,
                                 llvm::ArrayRef<TypeRef> types, Error *errPtr) {
  // Stops the program when the protobuf library does not suit the headers
  // the messages were built with.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // An error that is already set is left as it is, and the loader then has no inputs registered.
  // Callers that pass errPtr have to look at it before they use the loader.
  if (errPtr && *errPtr) {
    return;
  }
  constantFoldLoaderOps_ = getConstantFoldLoaderOpsFlag();
  Error err = createInputPlaceholders(tensorNames, types);
  if (errPtr) {
    *errPtr = std::move(err);
    return;
  }
  // Without errPtr there is no way to hand the error back, so a failure ends the program.
  EXIT_ON_ERR(std::move(err));
}

Error ProtobufLoader::createInputPlaceholders(
    llvm::ArrayRef<const char *> tensorNames, llvm::ArrayRef<TypeRef> types) {
  RETURN_ERR_IF_NOT(tensorNames.size() == types.size(),
                    "Invalid initialization list",
                    ErrorValue::ErrorCode::UNKNOWN);
  for (size_t i = 0, e = tensorNames.size(); i < e; ++i) {
    // The null test is needed because building a std::string from a null pointer is undefined.
    const std::string name = tensorNames[i] ? tensorNames[i] : "";
    // Tested before the type is handled, so a repeated name fails before loadQuantTy records
    // parameters for it.
    RETURN_ERR_IF_NOT(!namedValues_.count(name), "Input names have duplicate",
                      ErrorValue::ErrorCode::UNKNOWN);
    TypeRef T = types[i];
    // A null type is treated as a mistake in the calling program, not in the model, so it stops
    // the program instead of returning an error.
    CHECK(T) << "ProtobufLoader: null input type for " << name;
    RETURN_IF_ERR(checkFusedRows(*T, "The input " + name));
    // Unfused quantized inputs take the same path as the quantized tensors of the model, so their
    // parameters are recorded, numbered or raised alike. Clipping has been ruled out by the check
    // below, so the skipFP16Clip argument makes no difference for them.
    if (T->isQuantizedType() && !T->isFusedQuantizedType()) {
      RETURN_ERR_IF_NOT(
          !clipQuantRangeToFP16_,
          strFormat("Do not support clipQuantRangeToFP16 with unfused "
                    "quantized input Placeholders: %s",
                    name.c_str()),
          ErrorValue::ErrorCode::UNKNOWN);
      ASSIGN_VALUE_OR_RETURN_ERR(
          T, loadQuantTy(name, T->getElementType(), T->dims(), T->getScale(),
                         T->getOffset(), /* shiftOffsetToInt8 */ false,
                         /* skipFP16Clip */ false));
    }
    Placeholder *PH;
    // A failure here or earlier in the loop leaves the inputs handled so far registered in the
    // loader and the module.
    ASSIGN_VALUE_OR_RETURN_ERR(
        PH, createAndRegisterPlaceholder(name, T, /* isStatic */ false,
                                         /* isTrainable */ false, "*"));
    inputPlaceholders_.try_emplace(name, PH);
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Lookups
//===----------------------------------------------------------------------===//

bool ProtobufLoader::hasNodeByName(llvm::StringRef name) const {
  return namedValues_.count(name);
}

// Returns the value under a name in a form that function_ can read. An unknown name gives an empty
// NodeValue. A value computed in another function cannot be used directly as an input, so it is
// saved to a placeholder there and the placeholder's output is returned instead, unless
// allowOtherFunction asks for the original value.
NodeValue
ProtobufLoader::getNodeValueByNameOrNullNodeValue(llvm::StringRef name,
                                                  bool allowOtherFunction) {
  auto it = namedValues_.find(name);
  if (it == namedValues_.end()) {
    return NodeValue();
  }
  NodeValue value = it->second;
  Node *N = value.getNode();
  // Storage belongs to the module and is read from any function.
  if (!N || N->isStorage() || allowOtherFunction ||
      N->getParent() == function_ || !N->getParent()) {
    return value;
  }
  // A name that has crossed over before reuses its placeholder, so repeated reads do not add more
  // save nodes.
  auto phIt = crossFunctionPlaceholders_.find(name);
  if (phIt != crossFunctionPlaceholders_.end()) {
    return phIt->second->getOutput();
  }
  // The save node goes into the function that computes the value, which therefore has to run
  // before the function that reads the placeholder.
  SaveNode *save =
      N->getParent()->createSave("tmp_" + N->getName().str(), value);
  Placeholder *PH = save->getPlaceholder();
  crossFunctionPlaceholders_[name] = PH;
  return PH->getOutput();
}

// Differs from the OrNull variant in that an unknown name and a name bound to a null node become
// two distinct errors.
Expected<NodeValue>
ProtobufLoader::getNodeValueByName(llvm::StringRef name,
                                   bool allowOtherFunction) {
  auto it = namedValues_.find(name);
  RETURN_ERR_IF_NOT(it != namedValues_.end(),
                    "No node under name " + name.str(),
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(it->second.getNode(), "Null is under that name??",
                    ErrorValue::ErrorCode::UNKNOWN);
  return getNodeValueByNameOrNullNodeValue(name, allowOtherFunction);
}

// Null for an unknown name, for a name bound to a null node and for one bound to something other
// than a Constant, such as a static placeholder.
Constant *ProtobufLoader::getConstantByNameOrNull(llvm::StringRef name) const {
  auto it = namedValues_.find(name);
  if (it == namedValues_.end()) {
    return nullptr;
  }
  return llvm::dyn_cast_or_null<Constant>(it->second.getNode());
}

Expected<Constant *>
ProtobufLoader::getConstantByName(llvm::StringRef name) const {
  Constant *C = getConstantByNameOrNull(name);
  if (C) {
    return C;
  }
  // A recorded reason is looked up before namedValues_, since a name may be in both tables and the
  // general message below would then hide the specific cause. Only a name found in neither table
  // gets the UNKNOWN code.
  if (const std::string *why = whyNotFolded(name)) {
    return MAKE_ERR(strFormat("could not find constant with name %s: %s",
                              name.str().c_str(), why->c_str()),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
  }
  if (namedValues_.count(name)) {
    return MAKE_ERR(strFormat("could not find constant with name %s: the "
                              "value is computed while the model runs, and "
                              "the operator needs it while it loads",
                              name.str().c_str()),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
  }
  return MAKE_ERR(
      strFormat("could not find constant with name %s", name.str().c_str()),
      ErrorValue::ErrorCode::UNKNOWN);
}

// Remembers why an operator was not folded, under each of its outputs, so that a later operator
// needing one of them as a constant can report the cause. A newer reason replaces an older one for
// the same name.
void ProtobufLoader::noteUnfolded(llvm::ArrayRef<std::string> outputs,
                                  const std::string &why) {
  for (const std::string &name : outputs) {
    if (!name.empty()) {
      unfoldedValues_[name] = why;
    }
  }
}

// The pointer refers to the string inside unfoldedValues_, so it should be used before
// noteUnfolded changes the table again.
const std::string *ProtobufLoader::whyNotFolded(llvm::StringRef name) const {
  auto it = unfoldedValues_.find(name);
  return it == unfoldedValues_.end() ? nullptr : &it->second;
}

// Starts with a space so that it can be appended to an error message as it is. It is empty when no
// reason was recorded, which leaves such a message unchanged.
std::string ProtobufLoader::notFoldedNote(llvm::StringRef name) const {
  const std::string *why = whyNotFolded(name);
  return why ? " '" + name.str() + "' is not a constant: " + *why
             : std::string();
}

bool ProtobufLoader::hasConstantByName(llvm::StringRef name) const {
  return getConstantByNameOrNull(name) != nullptr;
}

// Placeholders that are not static give null as well, since their contents are not fixed for the
// model.
Placeholder *
ProtobufLoader::getStaticPlaceholderByNameOrNull(llvm::StringRef name) const {
  auto it = namedValues_.find(name);
  if (it == namedValues_.end()) {
    return nullptr;
  }
  auto *PH = llvm::dyn_cast_or_null<Placeholder>(it->second.getNode());
  return PH && PH->isStatic() ? PH : nullptr;
}

// Fails for no input as well as for several, so begin() is read only when exactly one entry
// exists.
Expected<Placeholder *> ProtobufLoader::getSingleInput() const {
  RETURN_ERR_IF_NOT(inputPlaceholders_.size() == 1,
                    "There must be only one input.",
                    ErrorValue::ErrorCode::UNKNOWN);
  return inputPlaceholders_.begin()->second;
}

Expected<Placeholder *> ProtobufLoader::getSingleOutput() const {
  RETURN_ERR_IF_NOT(outputPlaceholders_.size() == 1,
                    "There must be only one output.",
                    ErrorValue::ErrorCode::UNKNOWN);
  return outputPlaceholders_.begin()->second;
}

// Searches the external inputs alone: an intermediate value or constant of the same name is not
// found here, even though getNodeValueByName would return it.
Expected<Placeholder *>
ProtobufLoader::getInputByName(llvm::StringRef name) const {
  auto it = inputPlaceholders_.find(name);
  RETURN_ERR_IF_NOT(it != inputPlaceholders_.end(),
                    "No external input Variable was registered with name " +
                        name.str(),
                    ErrorValue::ErrorCode::UNKNOWN);
  return it->second;
}

Expected<Placeholder *>
ProtobufLoader::getOutputByName(llvm::StringRef name) const {
  auto it = outputPlaceholders_.find(name);
  RETURN_ERR_IF_NOT(it != outputPlaceholders_.end(),
                    "No external output Variable was registered with name " +
                        name.str(),
                    ErrorValue::ErrorCode::UNKNOWN);
  return it->second;
}

//===----------------------------------------------------------------------===//
// Registration
//===----------------------------------------------------------------------===//

Error ProtobufLoader::createAndRegisterConstant(llvm::StringRef name,
                                                Tensor &&tensor,
                                                llvm::StringRef layout) {
  // With a placeholder under the name, the call succeeds without creating anything, so success
  // does not prove that a constant exists. A name bound to any other node is rebound to the new
  // constant.
  auto it = namedValues_.find(name);
  // A name met as a static or pre-existing input keeps its placeholder.
  if (it != namedValues_.end() && it->second.getNode() &&
      llvm::isa<Placeholder>(it->second.getNode())) {
    return Error::success();
  }
  Constant *C = module_.createConstant(name, std::move(tensor), layout);
  namedValues_[name] = C->getOutput();
  return Error::success();
}

Expected<Placeholder *>
ProtobufLoader::createAndRegisterPlaceholder(llvm::StringRef name, TypeRef T,
                                             bool isStatic, bool isTrainable,
                                             llvm::StringRef layout) {
  RETURN_ERR_IF_NOT(!namedValues_.count(name),
                    "Creating an already existing node " + name.str(),
                    ErrorValue::ErrorCode::UNKNOWN);
  // The first check covers names known to this loader, and this one covers storage already in the
  // module, for instance from an earlier load. It compares the legalized form, so two different
  // names that legalize to the same text also collide.
  RETURN_ERR_IF_NOT(!module_.getStorageNames().contains(legalizeName(name)),
                    strFormat("A Placeholder was already registered by name %s",
                              name.str().c_str()),
                    ErrorValue::ErrorCode::UNKNOWN);
  Placeholder *PH = module_.createPlaceholder(T, name, isTrainable, layout);
  PH->setStatic(isStatic);
  namedValues_[name] = PH->getOutput();
  return PH;
}

// Works in two steps because entries cannot be erased from the table while it is being iterated.
// Several names may refer to one constant: each name is collected, while the set holds the
// constant once, so it is erased once.
void ProtobufLoader::deleteUnusedConstants() {
  std::vector<std::string> names;
  llvm::SmallPtrSet<Constant *, 16> unused;
  for (const auto &entry : namedValues_) {
    auto *C = llvm::dyn_cast_or_null<Constant>(entry.second.getNode());
    if (C && !C->hasUsers()) {
      // The key is copied, as its storage goes away with the entry that is erased below.
      names.push_back(entry.getKey().str());
      unused.insert(C);
    }
  }
  // Names go first, so the table never refers to a constant that has already been destroyed.
  for (const std::string &name : names) {
    namedValues_.erase(name);
  }
  eraseConstants(module_, unused);
}

//===----------------------------------------------------------------------===//
// Folding
//===----------------------------------------------------------------------===//

bool ProtobufLoader::isConstantFoldable(llvm::ArrayRef<NodeValue> inputs,
                                        std::string typeName) const {
  // Uses the process-wide flag, not the copy in constantFoldLoaderOps_.
  return getConstantFoldLoaderOpsFlag() && isFoldableOperator(inputs, typeName);
}

// An operator is foldable when each input is a Constant; a missing input or a placeholder, even a
// static one, prevents it. With no inputs all_of is true, so an operator without inputs is
// foldable unless it is one of the three types refused below.
bool ProtobufLoader::isFoldableOperator(llvm::ArrayRef<NodeValue> inputs,
                                        llvm::StringRef typeName) {
  if (typeName == "Constant" || typeName == "Loop" || typeName == "If") {
    return false;
  }
  return std::all_of(inputs.begin(), inputs.end(), [](const NodeValue &v) {
    return v.getNode() && llvm::isa<Constant>(v.getNode());
  });
}

//===----------------------------------------------------------------------===//
// Quantization
//===----------------------------------------------------------------------===//

Error checkFusedRows(const Type &T, llvm::StringRef name) {
  // Needed for the message only; the decision is made by hasFusedRowShape.
  const unsigned trailer = getFusedRowTrailerBytes(T.getElementType());
  RETURN_ERR_IF_NOT(T.hasFusedRowShape(),
                    strFormat("%s of the fused row-wise type %s needs two "
                              "dimensions and rows of at least %u bytes",
                              name.str().c_str(), T.toString().c_str(),
                              trailer),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  return Error::success();
}

// Produces the module's type for a quantized tensor, in an order that matters: shift the offset,
// check the parameters as given, then either hand out a dummy or clip, raise and record. When
// originNameToTQPMap_ is set, each name may pass through once only, because a second entry for it
// is an error.
Expected<TypeRef> ProtobufLoader::loadQuantTy(
    const std::string &name, ElemKind kind, llvm::ArrayRef<dim_t> dims,
    float scale, int32_t offset, bool shiftOffsetToInt8, bool skipFP16Clip) {
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  if (shiftOffsetToInt8 && kind == ElemKind::Int8QTy) {
    // The file keeps the data as uint8: its zero point is one of the bytes.
    RETURN_IF_ERR(quantization::checkQuantizationOffset(
        ElemKind::UInt8QTy, offset, name,
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF));
    // Byte 128 as zero point becomes 0, and 0 becomes -128. Only the offset moves here, so the
    // tensor's bytes have to be shifted by the same 128 for the real values to stay the same.
    offset -= 128;
  }
  // The parameters as the file gives them must describe a tensor of the
  // kind; a zero or tiny scale is one the loader was asked to raise.
  if (!(replaceZeroScaleFP16_ && scale >= 0.0f && scale < minScaleFP16)) {
    RETURN_IF_ERR(quantization::checkQuantizationScale(
        scale, name, ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF));
  }
  RETURN_IF_ERR(quantization::checkQuantizationOffset(
      kind, offset, name, ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF));

  // Here the type carries dummyQuantScale and a running index in place of its real parameters. The
  // third tensor gets offset 2, which is the number getUpdatedTQP later takes to find the
  // parameters for it.
  if (loadUniquedDummyQParams_) {
    RETURN_ERR_IF_NOT(originNameToTQPMap_,
                      "Must have valid originNameToTQPMap_ when loading "
                      "uniqued dummy qparams.",
                      ErrorValue::ErrorCode::UNKNOWN);
    // A tensor that already has the dummy scale could not be told from one numbered here.
    RETURN_ERR_IF_NOT(scale != dummyQuantScale, "Found dummy scale for " + name,
                      ErrorValue::ErrorCode::UNKNOWN);
    const int32_t index = uniquedDummyQParamCount_;
    // The map must hold exactly the entries made by earlier calls, which keeps the indices dense,
    // starting at 0, and matched to one name each.
    RETURN_ERR_IF_NOT(originNameToTQPMap_->size() == size_t(index),
                      "Unexpected size encountered for qparam origin "
                      "tracking",
                      ErrorValue::ErrorCode::UNKNOWN);
    ++uniquedDummyQParamCount_;
    RETURN_ERR_IF_NOT(
        originNameToTQPMap_
            ->emplace(name, TensorQuantizationParams{dummyQuantScale, index})
            .second,
        "Already inserted TQP for " + name, ErrorValue::ErrorCode::UNKNOWN);
    return module_.uniqueType(kind, dims, dummyQuantScale, index);
  }

  double qmin, qmax;
  // Narrows the real range that the parameters can express to what FP16 can hold, then derives new
  // parameters for it. For int8 with scale 1000 and offset 0 the range is [-128000, 127000]; with
  // limits of -65504 and 65504 the new scale is 131008 / 255, about 513.8, and the offset stays 0.
  if (clipQuantRangeToFP16_ && !skipFP16Clip &&
      getQuantizedRange(kind, qmin, qmax)) {
    auto range = getQuantizedValueRange(scale, offset, kind);
    const float lo = std::max(range.first, kMinFP16);
    const float hi = std::min(range.second, kMaxFP16);
    const TensorQuantizationParams p =
        chooseAsymmetricParams(lo, hi, qmin, qmax);
    scale = p.scale;
    offset = p.offset;
  }
  // Comes after the clipping, which computes a new scale and could otherwise bring it back below
  // the minimum.
  if (replaceZeroScaleFP16_ && scale < minScaleFP16) {
    scale = minScaleFP16;
  }
  // Records the final values, so the map agrees with the type returned below.
  if (originNameToTQPMap_) {
    RETURN_ERR_IF_NOT(
        originNameToTQPMap_
            ->emplace(name, TensorQuantizationParams{scale, offset})
            .second,
        "Already inserted TQP for " + name, ErrorValue::ErrorCode::UNKNOWN);
  }
  return module_.uniqueType(kind, dims, scale, offset);
}

Expected<TensorQuantizationParams>
ProtobufLoader::getUpdatedTQP(int32_t dummyOffset) const {
  RETURN_ERR_IF_NOT(replaceDummyTQPs_, "replaceDummyTQPs_ was not enabled",
                    ErrorValue::ErrorCode::UNKNOWN);
  // The sign is tested before the cast, since a negative offset would turn into a huge size_t.
  // With 3 entries the offsets 0 to 2 are accepted.
  RETURN_ERR_IF_NOT(
      dummyOffset >= 0 && size_t(dummyOffset) < updatedTQPs_.size(),
      strFormat("Unexpected size of updated TQPs %lu vs. dummy offset %d",
                (unsigned long)updatedTQPs_.size(), dummyOffset),
      ErrorValue::ErrorCode::UNKNOWN);
  // An entry that no tensor of the mapping names keeps the scale 0.
  const TensorQuantizationParams &updated = updatedTQPs_[dummyOffset];
  RETURN_IF_ERR(quantization::checkQuantizationScale(
      updated.scale,
      strFormat("the updated quantization parameters of dummy offset %d",
                dummyOffset),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF));
  return updated;
}

} // namespace tarq

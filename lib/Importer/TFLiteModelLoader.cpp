// The TFLite importer's spine: options, the checked reading of the file, the
// load sequence, the operator loop and dispatch, the tensor accessors and the
// operand and result helpers that every operator loader uses.

#include "TFLiteLoaderSupport.h"

#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/Support.h"

#include "flatbuffers/verifier.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

using namespace tarq;
using namespace tarq::tflite_loader;

namespace tarq {
namespace tflite_loader {

// The options below are process-wide globals read while a model loads, so changing one between two
// loads affects the second load and leaves the graph built by the first as it is.
llvm::cl::OptionCategory tfliteModelLoaderCat("TensorFlowLite Model Loader Options");

// Three places must agree on this option: getTensorElemKind picks the signed kind,
// getTensorOffsets lowers the zero point by 128, and loadConstants flips the stored bytes.
// Together they keep the real value, scale * (q - zero point): a byte 200 with zero point 128
// becomes 72 with offset 0, and both differ by 72.
llvm::cl::opt<bool> tfliteUint8ToInt8Opt(
    "tflite-uint8-to-int8",
    llvm::cl::desc("TensorFlowLite loader option to convert the model from "
                   "UINT8 data type to INT8 data type."),
    llvm::cl::init(true), llvm::cl::Optional,
    llvm::cl::cat(tfliteModelLoaderCat));

// Read by loadInputPlaceholders. The operators still see the quantized type, because a Quantize
// node is put between the float placeholder and its readers. Inputs that are not quantized are
// left alone.
llvm::cl::opt<bool> tfliteFloatInputsOpt(
    "tflite-float-inputs",
    llvm::cl::desc("TensorFlowLite loader option to replace the quantized "
                   "inputs with floating point inputs."),
    llvm::cl::init(false), llvm::cl::Optional,
    llvm::cl::cat(tfliteModelLoaderCat));

// Read by saveOutputPlaceholders, which puts a Dequantize node in front of the save of a quantized
// result. The operators before it stay quantized.
llvm::cl::opt<bool> tfliteFloatOutputsOpt(
    "tflite-float-outputs",
    llvm::cl::desc("TensorFlowLite loader option to replace the quantized "
                   "outputs with floating point outputs."),
    llvm::cl::init(false), llvm::cl::Optional,
    llvm::cl::cat(tfliteModelLoaderCat));

llvm::cl::opt<bool> tfliteFloatSoftmaxOpt(
    "tflite-float-softmax",
    llvm::cl::desc("TensorFlowLite loader option to replace a quantized "
                   "Softmax with a floating point Softmax."),
    llvm::cl::init(false), llvm::cl::Optional,
    llvm::cl::cat(tfliteModelLoaderCat));

// The relative error must be strictly below this value for a repair, so setting it to 0 turns
// repairs off and sends each mismatch to the error option below.
llvm::cl::opt<float> tfliteBiasScaleCheckMaxErrorOpt(
    "tflite-bias-scale-check-max-error",
    llvm::cl::desc(
        "TensorFlowLite mandates that for quantized operators like Conv2D "
        "the bias quantization parameter biasScale = inputScale * "
        "weightsScale but some pre-quantized models do not EXACTLY satisfy "
        "this relation but with very small relative errors (around 1e-8). "
        "Hence we allow a tolerance of 1e-6 which, if satisfied, then we "
        "adjust the bias to conform to the restriction."),
    llvm::cl::init(1e-6), llvm::cl::Optional,
    llvm::cl::cat(tfliteModelLoaderCat));

// When this is off, a scale outside the tolerance is reported as a warning and the bias keeps the
// scale found in the model. The check for a zero bias offset still applies.
llvm::cl::opt<bool> tfliteBiasScaleCheckThrowErrorOpt(
    "tflite-bias-scale-check-throw-error",
    llvm::cl::desc(
        "TensorFlowLite mandates that for quantized operators like Conv2D "
        "the bias quantization parameter biasScale = inputScale * "
        "weightsScale. If this contraint is not met within the given "
        "tolerance then an error will be thrown if this option is enabled."),
    llvm::cl::init(true), llvm::cl::Optional,
    llvm::cl::cat(tfliteModelLoaderCat));

llvm::cl::opt<float> tfliteMfccSampleRateOpt(
    "tflite-mfcc-sample-rate",
    llvm::cl::desc(
        "When the TensorFlowLite model has a MFCC node (Mel Frequency "
        "Cepstral Coefficient) this option is used to set the sample rate "
        "(in Hz) used by the node when no such attribute is specified."),
    llvm::cl::init(16000.0), llvm::cl::Optional,
    llvm::cl::cat(tfliteModelLoaderCat));

// The product is kept in 64 bits and tested after each factor, so it is at most the dim_t maximum
// before the next multiplication and cannot wrap. For {65536, 65536} the second step gives
// 4294967296, which does not fit 32 bits, and the result is false. An empty list counts as 1. The
// test is made at each step, so a zero after an oversized prefix does not rescue it, and count is
// written on success only.
bool elementCount(llvm::ArrayRef<dim_t> dims, dim_t &count) {
  uint64_t n = 1;
  for (dim_t d : dims) {
    n *= d;
    if (n > std::numeric_limits<dim_t>::max()) {
      return false;
    }
  }
  count = dim_t(n);
  return true;
}

Error checkBiasQuantizationParams(Module &mod, NodeValue input,
                                  NodeValue weights, NodeValue bias) {
  TypeRef inTy = input.getType();
  TypeRef wTy = weights.getType();
  TypeRef bTy = bias.getType();
  // One float operand is enough to make the rule inapplicable; the offset check at the end is
  // skipped as well.
  if (!inTy->isQuantizedType() || !wTy->isQuantizedType() ||
      !bTy->isQuantizedType()) {
    return Error::success();
  }
  float expected = inTy->getScale() * wTy->getScale();
  float found = bTy->getScale();
  // A NaN scale also enters here. Its relative error is NaN too, so the tolerance test fails and
  // it is handled as a mismatch. For an input scale of 0.5 and a weights scale of 0.02 the
  // expected scale is 0.01; a found scale of 0.011 is off by 0.1, far above the default tolerance
  // of 1e-6.
  if (!(expected == found)) {
    float relErr = std::fabs(expected - found) / expected;
    llvm::errs() << strFormat(
        "TensorFlowLite: WARNING: Per tensor BIAS scale value was expected "
        "to be exactly %E (inputScale * weightsScale) but found %E instead! "
        "Relative absolute error is %E!\n",
        double(expected), double(found), double(relErr));
    if (tfliteBiasScaleCheckMaxErrorOpt > relErr) {
      // Just the scale is replaced. The offset is carried over unchanged, so the offset check
      // below still judges the value that the model gave.
      TypeRef repaired = mod.uniqueType(bTy->getElementType(), bTy->dims(),
                                        expected, bTy->getOffset());
      bias.setType(repaired);
      // A constant's payload has a type of its own, which would keep the old scale if the node's
      // type alone were changed. The payload is therefore rebuilt with the repaired type and its
      // bytes are copied as they are: the stored integers stand, and just their scale moves by
      // less than the tolerance.
      if (auto *C = llvm::dyn_cast<Constant>(bias.getNode())) {
        Tensor &payload = C->getPayloadMutable();
        Tensor retyped;
        RETURN_IF_ERR(
            retyped.tryReset(*repaired, "tensor " + C->getName().str()));
        std::copy(payload.getUnsafePtr(),
                  payload.getUnsafePtr() + payload.getSizeInBytes(),
                  retyped.getUnsafePtr());
        payload = std::move(retyped);
      }
    } else if (tfliteBiasScaleCheckThrowErrorOpt) {
      return MAKE_ERR(strFormat(
          "TensorFlowLite: ERROR: Per tensor BIAS scale value was expected "
          "to be exactly %E (inputScale * weightsScale) but found %E "
          "instead! Relative absolute error is %E!\n",
          double(expected), double(found), double(relErr)));
    }
  }
  // The type is read again from the bias because the repair above may have replaced it. This check
  // runs whether the scale matched, was repaired or was let through with a warning.
  int32_t offset = bias.getType()->getOffset();
  RETURN_ERR_IF_NOT(offset == 0,
                    strFormat("TensorFlowLite: Bias offset value was "
                              "expected to be 0 but found %d instead!",
                              offset));
  return Error::success();
}

} // namespace tflite_loader
} // namespace tarq

namespace {

/// The schema name of a tensor type, empty for codes without one.
std::string tensorTypeName(int code) {
  // The flatbuffer verifier checks that a field lies inside the buffer, not that an enum value is
  // a known one. The code is therefore taken as an int and tested before it is cast and looked up.
  if (code < tflite::TensorType_MIN || code > tflite::TensorType_MAX) {
    return "";
  }
  return tflite::EnumNameTensorType(tflite::TensorType(code));
}

/// The schema name of an activation, empty for codes without one.
std::string activationName(int code) {
  if (code < tflite::ActivationFunctionType_MIN ||
      code > tflite::ActivationFunctionType_MAX) {
    return "";
  }
  return tflite::EnumNameActivationFunctionType(
      tflite::ActivationFunctionType(code));
}

/// The kind whose integers a quantized tensor of \p type stores, before
/// the UINT8 shift: its zero points are checked against it.
ElemKind storedKind(int8_t type) {
  // The kind follows the file's type and not the one getTensorElemKind gives after the shift. A
  // UINT8 zero point of 200 has to be judged against the unsigned range, where it is valid, and
  // becomes 72 afterwards.
  switch (type) {
  case tflite::TensorType_UINT8:
    return ElemKind::UInt8QTy;
  case tflite::TensorType_INT8:
    return ElemKind::Int8QTy;
  case tflite::TensorType_INT16:
    return ElemKind::Int16QTy;
  default:
    return ElemKind::Int32QTy;
  }
}

/// A failure of the shared quantization check in the importer's form.
Error asTFLiteError(Error err) {
  // Taking the value consumes the incoming error. The new error carries over the message alone,
  // with the prefix in front, and not the error code of the original.
  if (auto value = takeErrorValue(std::move(err))) {
    return MAKE_ERR("TensorFlowLite: " + value->getMessage());
  }
  return Error::success();
}

/// How the shared checks name a tensor.
std::string tensorSubject(const std::string &name) {
  return "tensor '" + name + "'";
}

/// The failed checks of a verification, one after the other; \p node's
/// description where none was recorded.
std::string failureText(const VerifyFailures &failures,
                        const Node *node = nullptr) {
  // Two recorded lines "a" and "b" give "a; b". With no lines and no node the text stays empty,
  // and the caller's message ends after its own words.
  std::string text;
  for (const std::string &line : failures.lines) {
    text += (text.empty() ? "" : "; ") + line;
  }
  if (text.empty() && node) {
    text = node->getDebugDesc();
  }
  return text;
}

// Flatbuffers returns a null pointer for a vector that the file leaves out. Treating it as empty
// lets the loops over inputs, outputs, tensors and operators skip it, and makes index checks
// against it fail, without a null test at each place.
template <typename T> size_t listSize(const flatbuffers::Vector<T> *v) {
  return v ? v->size() : 0;
}

} // namespace

//===----------------------------------------------------------------------===//
// Loading the model
//===----------------------------------------------------------------------===//

TFLiteModelLoader::TFLiteModelLoader(const std::string &modelFilename,
                                     Function *F, Error *errPtr)
    : F_(F), mod_(*F->getParent()) {
  // The operators' own copies of the model's tensors are sized by it too.
  Error err = errorWhenOutOfMemory(
      "Cannot hold the model as it is read: out of memory", [&]() -> Error {
        // The model's tables are read in place from this vector, which lives until the lambda
        // returns. Whatever the graph keeps must therefore be copied out of it during loadModel,
        // as loadConstants does with tensor data.
        std::vector<uint8_t> bytes;
        ASSIGN_VALUE_OR_RETURN_ERR(bytes, readModelFile(modelFilename));
        RETURN_IF_ERR(loadModel(bytes, modelFilename));
        return Error::success();
      });
  // A caller that passes errPtr receives the outcome there, success included, and has to look at
  // it before using the loader. Without errPtr a failure ends the process.
  if (errPtr) {
    *errPtr = std::move(err);
    return;
  }
  EXIT_ON_ERR(std::move(err));
}

TFLiteModelLoader::TFLiteModelLoader(llvm::ArrayRef<uint8_t> modelBytes,
                                     llvm::StringRef modelName, Function *F,
                                     Error *errPtr)
    : F_(F), mod_(*F->getParent()) {
  // The tables are read in place: bytes that do not start on an aligned
  // address are read from a copy.
  std::vector<uint8_t> copy;
  Error err = errorWhenOutOfMemory(
      "Cannot hold the model as it is read: out of memory", [&]() -> Error {
        // Flatbuffer scalars are at most 8 bytes wide, hence the alignment of uint64_t. An address
        // ending in 4, for example, leaves a remainder of 4 and takes the copy. The vector is
        // declared outside the lambda, and modelBytes is redirected to it, so the copy stays alive
        // for the whole of loadModel.
        if (reinterpret_cast<uintptr_t>(modelBytes.data()) %
            alignof(uint64_t)) {
          copy.assign(modelBytes.begin(), modelBytes.end());
          modelBytes = copy;
        }
        return loadModel(modelBytes, modelName);
      });
  if (errPtr) {
    *errPtr = std::move(err);
    return;
  }
  EXIT_ON_ERR(std::move(err));
}

// The size is found by seeking to the end, and the whole file is then read in one call. An empty
// file passes here with no bytes and is refused by the size check in loadModel.
Expected<std::vector<uint8_t>>
TFLiteModelLoader::readModelFile(const std::string &modelFilename) {
  std::ifstream file(modelFilename, std::ios::binary);
  RETURN_ERR_IF_NOT(file.is_open(),
                    strFormat("TensorFlowLite: Error opening model file '%s'!",
                              modelFilename.c_str()));
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  // tellg returns -1 when the stream has failed, so the sign is tested before the size is used for
  // an allocation.
  RETURN_ERR_IF_NOT(size >= 0 && !file.fail() && !file.bad(),
                    strFormat("TensorFlowLite: Error reading model file '%s'!",
                              modelFilename.c_str()));
  std::vector<uint8_t> bytes;
  // The allocation is caught here rather than left to the constructor's out-of-memory wrapper, so
  // that the message can give the file's name and size.
  try {
    bytes.resize(size_t(size));
  } catch (const std::bad_alloc &) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    strFormat("Cannot allocate the %lld bytes of the model "
                              "file %s: out of memory",
                              (long long)size, modelFilename.c_str()));
  }
  // Reading fewer bytes than asked for sets the stream's fail bit, so a file that became shorter
  // after it was measured is reported instead of being parsed with a tail of zeros.
  file.read(reinterpret_cast<char *>(bytes.data()), size);
  RETURN_ERR_IF_NOT(!file.fail() && !file.bad(),
                    strFormat("TensorFlowLite: Error reading model file '%s'!",
                              modelFilename.c_str()));
  return bytes;
}

// Scales alone are enough here, while isTensorQuantized also wants zero points. The answer chooses
// the rounding of the whole function and has no effect on the type of a tensor.
bool TFLiteModelLoader::hasQuantizedTensors() const {
  const auto *tensors = graph_->tensors();
  if (!tensors) {
    return false;
  }
  for (const tflite::Tensor *T : *tensors) {
    const tflite::QuantizationParameters *q = T ? T->quantization() : nullptr;
    if (q && q->scale() && q->scale()->size() > 0) {
      return true;
    }
  }
  return false;
}

// One quantized UINT8 tensor is enough to give true for the whole model, even among INT8 ones.
// With the conversion option off nothing is shifted, so the answer is false whatever the tensors
// are.
bool TFLiteModelLoader::hasShiftedUInt8Tensors() const {
  const auto *tensors = graph_->tensors();
  if (!tensors || !tfliteUint8ToInt8Opt) {
    return false;
  }
  for (const tflite::Tensor *T : *tensors) {
    const tflite::QuantizationParameters *q = T ? T->quantization() : nullptr;
    if (T && T->type() == tflite::TensorType_UINT8 && q && q->scale() &&
        q->scale()->size() > 0) {
      return true;
    }
  }
  return false;
}

Error TFLiteModelLoader::loadModel(llvm::ArrayRef<uint8_t> bytes,
                                   llvm::StringRef modelName) {
  // The whole file is checked before any table is read: a root offset, the
  // identifier "TFL3" at bytes 4 to 7, and then every table, vector and
  // string inside the buffer.
  RETURN_ERR_IF_NOT(
      bytes.size() >= 8 && bytes.size() < FLATBUFFERS_MAX_BUFFER_SIZE,
      strFormat("TensorFlowLite: Model file '%s' has a size of %zu bytes, "
                "which is not the size of a TFLite model!",
                modelName.str().c_str(), bytes.size()));
  // This reads bytes 4 to 7, which the size check above has shown to exist. Testing the identifier
  // before the full verification gives a file of another format its own message instead of the one
  // about bad offsets.
  RETURN_ERR_IF_NOT(
      tflite::ModelBufferHasIdentifier(bytes.data()),
      strFormat("TensorFlowLite: Model file '%s' does not have the TFLite "
                "file identifier 'TFL3'!",
                modelName.str().c_str()));
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  RETURN_ERR_IF_NOT(
      tflite::VerifyModelBuffer(verifier),
      strFormat("TensorFlowLite: Model file '%s' is not a valid TFLite "
                "flatbuffer (bad offsets, sizes or tables)!",
                modelName.str().c_str()));
  // From here on the accessors read through model_ and, once it is set below, graph_. Both point
  // into the caller's bytes and own nothing.
  model_ = tflite::GetModel(bytes.data());

  auto *subgraphs = model_->subgraphs();
  RETURN_ERR_IF_NOT(subgraphs && subgraphs->size() == 1,
                    "TensorFlowLite: Only one model subgraph is currently "
                    "supported!");
  graph_ = subgraphs->Get(0);
  // A model of quantized tensors rounds as its runtime does; a float one
  // that a profile quantizes later rounds by this system's own rule.
  if (hasQuantizedTensors()) {
    F_->setQuantizedRounding(hasShiftedUInt8Tensors()
                                 ? QuantizedRounding::TFLiteUInt8
                                 : QuantizedRounding::TFLite);
  }

  // The order of these steps matters. The slots must exist before they are set; inputs and
  // constants fill them before operators read them; operators fill the slots that the outputs are
  // saved from. The quantized dimensions are checked ahead of the steps that build types from the
  // tensors.
  initializeNodeValues();
  RETURN_IF_ERR(checkQuantizedDimensions());
  RETURN_IF_ERR(loadInputPlaceholders());
  RETURN_IF_ERR(loadConstants());
  RETURN_IF_ERR(loadOperators());
  RETURN_IF_ERR(saveOutputPlaceholders());
  VerifyFailures failures;
  bool valid;
  {
    // The inner block ends the report scope before the collected failures are turned into text.
    // This pass also covers the nodes with a missing input, which verifyOperatorNodes passes over.
    VerifyReportScope scope(nullptr, &failures);
    valid = F_->verify();
  }
  RETURN_ERR_IF_NOT(valid, "TensorFlowLite: Function verification failed! " +
                               failureText(failures));
  // The bytes belong to the caller or to a constructor's local vector and may be gone after
  // loading, so the pointers into them are dropped. Accessors that read model_ or graph_ can be
  // used during loading only.
  model_ = nullptr;
  graph_ = nullptr;
  return Error::success();
}

// One empty slot is made per tensor of the graph, at the tensor's own index. Values left in the
// array are discarded. A graph without tensors leaves the array empty, which the two accessors
// below report as not initialized.
void TFLiteModelLoader::initializeNodeValues() {
  nodeValueByIndex_.assign(listSize(graph_->tensors()), NodeValue());
}

// An empty slot means that nothing has produced the tensor so far: it is not a graph input, has no
// data in the file, and no operator loaded up to now has set it. In a model of 10 tensors, index 9
// is the last one accepted.
Expected<NodeValue> TFLiteModelLoader::getNodeValueByIndex(size_t index) {
  RETURN_ERR_IF_NOT(!nodeValueByIndex_.empty(),
                    "TensorFlowLite: Node value array not initialized!");
  RETURN_ERR_IF_NOT(
      index < nodeValueByIndex_.size(),
      strFormat("TensorFlowLite: Node value index %zu is out of range!",
                index));
  NodeValue value = nodeValueByIndex_[index];
  RETURN_ERR_IF_NOT(value.getNode(),
                    strFormat("TensorFlowLite: Node value with index %zu is "
                              "null (not initialized)!",
                              index));
  return value;
}

// A second write to the same index replaces the first value. Storing an empty NodeValue is
// accepted here, but the slot then reads as not initialized.
Error TFLiteModelLoader::setNodeValueByIndex(size_t index,
                                             NodeValue nodeValue) {
  RETURN_ERR_IF_NOT(!nodeValueByIndex_.empty(),
                    "TensorFlowLite: Node value array not initialized!");
  RETURN_ERR_IF_NOT(
      index < nodeValueByIndex_.size(),
      strFormat("TensorFlowLite: Node value index %zu is out of range!",
                index));
  nodeValueByIndex_[index] = nodeValue;
  return Error::success();
}

// Walks the tensors that have both scales and zero points, including those with a single scale,
// for which the default dimension 0 passes at each rank.
Error TFLiteModelLoader::checkQuantizedDimensions() const {
  auto *tensors = graph_->tensors();
  for (size_t idx = 0, e = listSize(tensors); idx < e; ++idx) {
    const tflite::Tensor *tensor = tensors->Get(idx);
    if (!isTensorQuantized(tensor)) {
      continue;
    }
    // As the reference runtime reads it: a tensor without a shape (a
    // scalar) takes any dimension that is not negative.
    const int32_t dim = tensor->quantization()->quantized_dimension();
    const size_t rank = listSize(tensor->shape());
    // With four dimensions, 0 to 3 are accepted and 4 is refused. The sign is tested first,
    // because a negative value converted to size_t would turn into a very large one.
    RETURN_ERR_IF_NOT(dim >= 0 && (rank == 0 || size_t(dim) < rank),
                      strFormat("TensorFlowLite: Tensor '%s' has the "
                                "quantized dimension %d but %zu dimensions!",
                                getTensorName(tensor).c_str(), int(dim),
                                rank));
  }
  return Error::success();
}

// Makes one placeholder per graph input and puts the value that operators will read into the
// input's slot. That value is the placeholder itself or, for a quantized input replaced by a float
// one, the Quantize node behind it.
Error TFLiteModelLoader::loadInputPlaceholders() {
  auto *inputs = graph_->inputs();
  for (size_t i = 0, e = listSize(inputs); i < e; ++i) {
    // Widening through int64_t turns -1 into the largest size_t value, so the upper bound check in
    // getTensorByIndex refuses negative indices too.
    size_t idx = size_t(int64_t(inputs->Get(i)));
    const tflite::Tensor *tensor;
    ASSIGN_VALUE_OR_RETURN_ERR(tensor, getTensorByIndex(idx));
    std::string name = getTensorName(tensor);
    Type ty;
    ASSIGN_VALUE_OR_RETURN_ERR(ty, getTensorType(tensor));
    Placeholder *PH;
    NodeValue value;
    // The placeholder takes the tensor's name and the node gets a suffix: a quantized input "x" of
    // shape [1, 4] becomes a float placeholder "x" of shape [1, 4], followed by "x.Quantize",
    // which has the original quantized type.
    if (tfliteFloatInputsOpt && ty.isQuantizedType()) {
      TypeRef floatTy = mod_.uniqueType(ElemKind::FloatTy, ty.dims());
      PH = mod_.createPlaceholder(floatTy, name, /* isTrainable */ false, "*");
      value = F_->createQuantize(name + ".Quantize", PH, mod_.uniqueType(ty));
    } else {
      PH = mod_.createPlaceholder(mod_.uniqueType(ty), name,
                                  /* isTrainable */ false, "*");
      value = PH->getOutput();
    }
    // try_emplace keeps the first entry, so of two inputs with the same name, or two without one,
    // the map finds the first. Both still get their own slots, because those go by index.
    inputPlaceholderByName_.try_emplace(name, PH);
    RETURN_IF_ERR(setNodeValueByIndex(idx, value));
  }
  return Error::success();
}

// Copies the tensors that have data in the file into module constants. It has to run before the
// operators, since loaders that need constant axes or shapes look for a Constant behind the slot.
Error TFLiteModelLoader::loadConstants() {
  auto *tensors = graph_->tensors();
  for (size_t idx = 0, e = listSize(tensors); idx < e; ++idx) {
    const tflite::Tensor *tensor = tensors->Get(idx);
    std::pair<const char *, size_t> data;
    ASSIGN_VALUE_OR_RETURN_ERR(data, getTensorDataAndSize(tensor));
    // Graph inputs and operator results normally carry no data. Their slots are left as they are,
    // and so is the slot of an empty tensor, whose type is not even read here.
    if (!data.first) {
      continue;
    }
    std::string name = getTensorName(tensor);
    Type ty;
    ASSIGN_VALUE_OR_RETURN_ERR(ty, getTensorType(tensor));
    // The copy below writes as many bytes as the file holds into a tensor sized by its type, so
    // the two must be equal. A float tensor of shape [2, 3] needs exactly 24 bytes.
    RETURN_ERR_IF_NOT(
        ty.getSizeInBytes() == data.second,
        strFormat("TensorFlowLite: Tensor '%s' mismatch between shape based "
                  "size (%zu bytes) and actual data size (%lu bytes)!",
                  name.c_str(), ty.getSizeInBytes(),
                  (unsigned long)data.second));
    Tensor T;
    RETURN_IF_ERR(T.tryReset(ty, "tensor '" + name + "'"));
    std::copy(data.first, data.first + data.second, T.getUnsafePtr());
    // Flipping the top bit subtracts 128 in two's complement: 0 becomes -128, 128 becomes 0 and
    // 255 becomes 127. It is done in the tensor's own copy and not in the file's bytes, since
    // several tensors may name the same buffer and a second flip would undo the first.
    if (tfliteUint8ToInt8Opt &&
        tensor->type() == tflite::TensorType_UINT8) {
      char *bytes = T.getUnsafePtr();
      for (size_t i = 0; i < data.second; ++i) {
        bytes[i] = char(uint8_t(bytes[i]) ^ 0x80);
      }
    }
    Constant *C = mod_.createConstant(name, std::move(T), "*");
    RETURN_IF_ERR(setNodeValueByIndex(idx, C->getOutput()));
  }
  return Error::success();
}

// Runs after the operators, because it reads the slots that they fill. An output that nothing has
// produced is refused by getNodeValueByIndex.
Error TFLiteModelLoader::saveOutputPlaceholders() {
  auto *outputs = graph_->outputs();
  for (size_t i = 0, e = listSize(outputs); i < e; ++i) {
    size_t idx = size_t(int64_t(outputs->Get(i)));
    const tflite::Tensor *tensor;
    ASSIGN_VALUE_OR_RETURN_ERR(tensor, getTensorByIndex(idx));
    std::string name = getTensorName(tensor);
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, getNodeValueByIndex(idx));
    // The test is on the type of the value that was computed and not on the type recorded in the
    // file, since setOutputNodeValues lets the two differ for a graph output.
    if (tfliteFloatOutputsOpt && value.getType()->isQuantizedType()) {
      value = F_->createDequantize(name + ".Dequantize", value,
                                   ElemKind::FloatTy);
    }
    SaveNode *save = F_->createSave(name, value);
    // The save node creates the placeholder, and the map remembers it under the tensor's name. As
    // with the inputs, the first of two equal names is kept.
    outputPlaceholderByName_.try_emplace(name, save->getPlaceholder());
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Operators
//===----------------------------------------------------------------------===//

Error TFLiteModelLoader::loadOperators() {
  // Operators are loaded in the order of the file and are not sorted here. An operator listed
  // before the one that produces its input fails on the empty slot.
  auto *operators = graph_->operators();
  for (size_t i = 0, e = listSize(operators); i < e; ++i) {
    const tflite::Operator *op = operators->Get(i);
    OperatorInfo opInfo;
    ASSIGN_VALUE_OR_RETURN_ERR(opInfo.name, getOperatorName(op));
    ASSIGN_VALUE_OR_RETURN_ERR(opInfo.type, getOperatorType(op));
    ASSIGN_VALUE_OR_RETURN_ERR(opInfo.code, getOperatorCode(op));
    ASSIGN_VALUE_OR_RETURN_ERR(opInfo.version, getOperatorVersion(op));
    opInfo.index = i;
    // The name comes from the first output tensor, which may have none; an empty name is not
    // registered.
    if (!opInfo.name.empty()) {
      mod_.registerOriginalName(opInfo.name);
    }
    // This comes before the loader runs because getTensorType gives a per-axis tensor the neutral
    // scale 1 and offset 0. A loader that knows nothing of axes would accept that type and compute
    // with the wrong scale.
    RETURN_IF_ERR(checkPerAxisOperands(op, opInfo));
    const NodesList &nodes = F_->getNodes();
    // Remembers where the node list ended, or null for an empty function, so that just the nodes
    // made by this operator are verified. This relies on loaders appending at the end of the list
    // and not erasing the node that was last before they ran.
    const Node *last = nodes.empty() ? nullptr : &nodes.back();
    RETURN_IF_ERR(loadOperator(op, opInfo));
    RETURN_IF_ERR(verifyOperatorNodes(opInfo, last));
  }
  return Error::success();
}

// Checking right after each operator lets the message name the operator that made the bad node,
// which the verification of the finished function cannot do.
Error TFLiteModelLoader::verifyOperatorNodes(const OperatorInfo &opInfo,
                                             const Node *last) const {
  const NodesList &nodes = F_->getNodes();
  // Starts at the node after the remembered one. If the operator added nothing, that is the end of
  // the list and the loop does not run.
  auto it = last ? std::next(NodesList::const_iterator(last)) : nodes.begin();
  for (; it != nodes.end(); ++it) {
    // A node without one of its inputs is the function verification's to
    // report.
    bool complete = true;
    for (unsigned i = 0, e = it->getNumInputs(); i < e; ++i) {
      complete &= it->getNthInput(i).getNode() != nullptr;
    }
    if (!complete) {
      continue;
    }
    VerifyFailures failures(3);
    RETURN_ERR_IF_NOT(it->verifyInParent(nullptr, &failures),
                      opErrMsg(opInfo, "The operator makes a node that fails "
                                       "verification: " +
                                           failureText(failures, &*it)));
  }
  return Error::success();
}

Error TFLiteModelLoader::checkPerAxisOperands(
    const tflite::Operator *op, const OperatorInfo &opInfo) const {
  const bool convolution =
      opInfo.code == tflite::BuiltinOperator_CONV_2D ||
      opInfo.code == tflite::BuiltinOperator_DEPTHWISE_CONV_2D;
  // The lambda serves inputs and outputs alike. The weights flag lifts the refusal for positions 1
  // and 2, the filter and the bias; input 0 of a convolution is still refused when it is quantized
  // per axis.
  auto check = [&](const flatbuffers::Vector<int32_t> *indices,
                   const char *what, bool weights) -> Error {
    for (size_t i = 0, e = listSize(indices); i < e; ++i) {
      // Absent operands, and indices the operator's loader refuses.
      const int32_t idx = indices->Get(i);
      // A negative index marks an optional operand that was left out. Both cases are passed over
      // here, so an index out of range is reported by the accessor that later uses it.
      if (idx < 0 || size_t(idx) >= listSize(graph_->tensors())) {
        continue;
      }
      const tflite::Tensor *tensor = graph_->tensors()->Get(idx);
      if (!isTensorPerAxisQuantized(tensor) ||
          (weights && (i == 1 || i == 2))) {
        continue;
      }
      return MAKE_ERR(opErrMsg(
          opInfo, strFormat("%s %zu (tensor '%s') is quantized per axis, "
                            "which only the filter and bias of a "
                            "convolution can be!",
                            what, i, getTensorName(tensor).c_str())));
    }
    return Error::success();
  };
  RETURN_IF_ERR(check(op->inputs(), "Input", convolution));
  return check(op->outputs(), "Output", false);
}

// Gives messages about an operator one form. The third operator, if it is an ADD, yields
// "TensorFlowLite: Operator 'ADD' (Index 2, Code 0): " followed by the text, the index being
// counted from zero.
std::string TFLiteModelLoader::opErrMsg(const OperatorInfo &opInfo,
                                        const std::string &errMsg) const {
  return strFormat("TensorFlowLite: Operator '%s' (Index %zu, Code %u): %s",
                   opInfo.type.c_str(), opInfo.index, unsigned(opInfo.code),
                   errMsg.c_str());
}

namespace {

/// The operator code record of \p op, or the registration error.
Expected<const tflite::OperatorCode *>
operatorCodeOf(const tflite::Model *model, const tflite::Operator *op) {
  // Operators do not hold their code themselves; they refer to a table shared by the model.
  // Without that table its size counts as 0, and each index is refused.
  auto *codes = model->operator_codes();
  uint32_t index = op->opcode_index();
  RETURN_ERR_IF_NOT(index < listSize(codes),
                    strFormat("TensorFlowLite: Missing registration for "
                              "opcode_index %d!",
                              int(index)));
  return codes->Get(index);
}

} // namespace

Expected<tflite::BuiltinOperator>
TFLiteModelLoader::getOperatorCode(const tflite::Operator *op) const {
  const tflite::OperatorCode *opCode;
  ASSIGN_VALUE_OR_RETURN_ERR(opCode, operatorCodeOf(model_, op));
  // A file from a newer converter may hold codes that this schema lacks. Refusing them here,
  // before the cast, means that getOperatorType can look up a name and loadOperator can switch on
  // a value of the enum.
  int code = int(opCode->builtin_code());
  RETURN_ERR_IF_NOT(code >= tflite::BuiltinOperator_MIN &&
                        code <= tflite::BuiltinOperator_MAX,
                    strFormat("TensorFlowLite: Operator builtin_code %d out "
                              "of the supported range! You might be using a "
                              "newer model than currently supported!",
                              code));
  return tflite::BuiltinOperator(code);
}

Expected<std::string>
TFLiteModelLoader::getOperatorCustomCode(const tflite::Operator *op) const {
  const tflite::OperatorCode *opCode;
  ASSIGN_VALUE_OR_RETURN_ERR(opCode, operatorCodeOf(model_, op));
  RETURN_ERR_IF_NOT(opCode->custom_code(),
                    strFormat("TensorFlowLite: Missing custom code for "
                              "opcode_index %d!",
                              int(op->opcode_index())));
  return opCode->custom_code()->str();
}

Expected<int32_t>
TFLiteModelLoader::getOperatorVersion(const tflite::Operator *op) const {
  const tflite::OperatorCode *opCode;
  ASSIGN_VALUE_OR_RETURN_ERR(opCode, operatorCodeOf(model_, op));
  return opCode->version();
}

// Goes through getOperatorCode, so an unknown code gives an error rather than an empty name. The
// operand helpers call it again for their messages instead of taking an OperatorInfo.
Expected<std::string>
TFLiteModelLoader::getOperatorType(const tflite::Operator *op) const {
  tflite::BuiltinOperator code;
  ASSIGN_VALUE_OR_RETURN_ERR(code, getOperatorCode(op));
  return std::string(tflite::EnumNameBuiltinOperator(code));
}

Expected<std::string>
TFLiteModelLoader::getOperatorName(const tflite::Operator *op) const {
  std::string type;
  ASSIGN_VALUE_OR_RETURN_ERR(type, getOperatorType(op));
  // Nodes are named after the first output tensor. If that tensor is a graph output, the
  // operator's type name is used instead, as saveOutputPlaceholders gives the tensor's name to the
  // save node. An ADD writing an inner tensor "sum" is named "sum"; one writing the graph output
  // "sum" is named "ADD". An operator without outputs also takes its type name.
  if (listSize(op->outputs()) > 0) {
    bool isFinal;
    ASSIGN_VALUE_OR_RETURN_ERR(isFinal, isOperatorOutputFinalTensor(op, 0));
    if (!isFinal) {
      size_t idx = size_t(int64_t(op->outputs()->Get(0)));
      const tflite::Tensor *tensor;
      ASSIGN_VALUE_OR_RETURN_ERR(tensor, getTensorByIndex(idx));
      return getTensorName(tensor);
    }
  }
  return type;
}

Expected<flexbuffers::Map>
TFLiteModelLoader::getOperatorCustomOpts(const tflite::Operator *op) const {
  auto *opts = op->custom_options();
  RETURN_ERR_IF_NOT(opts, strFormat("TensorFlowLite: Missing custom options "
                                    "for opcode_index %d!",
                                    int(op->opcode_index())));
  std::string customCode;
  ASSIGN_VALUE_OR_RETURN_ERR(customCode, getOperatorCustomCode(op));
  // To the model's verifier the custom options are just a vector of bytes, so their inner
  // structure has not been checked yet. It must be verified before GetRoot follows the offsets
  // inside.
  RETURN_ERR_IF_NOT(
      flexbuffers::VerifyBuffer(opts->data(), opts->size()),
      strFormat("TensorFlowLite: Custom options of the custom operator '%s' "
                "(opcode_index %d) are not a valid flexbuffer!",
                customCode.c_str(), int(op->opcode_index())));
  flexbuffers::Reference root = flexbuffers::GetRoot(opts->data(),
                                                     opts->size());
  // Options of another form read as a map without keys, which leaves it to the operator's loader
  // to deal with absent entries. The returned map refers to the model's bytes and can be used
  // during loading only.
  if (!root.IsMap()) {
    return flexbuffers::Map::EmptyMap();
  }
  return root.AsMap();
}

Error TFLiteModelLoader::loadOperator(const tflite::Operator *op,
                                      const OperatorInfo &opInfo) {
  // Picks the one loader that builds the nodes for this operator. Codes that share a loader are
  // told apart inside it through opInfo, so a new code needs a case here and handling in its
  // loader.
  switch (opInfo.code) {
  case tflite::BuiltinOperator_ADD:
  case tflite::BuiltinOperator_MUL:
  case tflite::BuiltinOperator_SUB:
  case tflite::BuiltinOperator_DIV:
  case tflite::BuiltinOperator_PRELU:
  case tflite::BuiltinOperator_MAXIMUM:
  case tflite::BuiltinOperator_MINIMUM:
  case tflite::BuiltinOperator_LESS:
  case tflite::BuiltinOperator_GREATER:
  case tflite::BuiltinOperator_GREATER_EQUAL:
  case tflite::BuiltinOperator_LESS_EQUAL:
  case tflite::BuiltinOperator_EQUAL:
  case tflite::BuiltinOperator_NOT_EQUAL:
  case tflite::BuiltinOperator_POW:
  case tflite::BuiltinOperator_LOGICAL_OR:
  case tflite::BuiltinOperator_LOGICAL_AND:
    return loadBinaryArithmetic(op, opInfo);
  // DEQUANTIZE and QUANTIZE have one operand and go the unary way along with the activations that
  // stand as operators of their own. Activations fused into another operator are added by
  // addActivation.
  case tflite::BuiltinOperator_DEQUANTIZE:
  case tflite::BuiltinOperator_FLOOR:
  case tflite::BuiltinOperator_LOGISTIC:
  case tflite::BuiltinOperator_RELU:
  case tflite::BuiltinOperator_RELU_N1_TO_1:
  case tflite::BuiltinOperator_RELU6:
  case tflite::BuiltinOperator_TANH:
  case tflite::BuiltinOperator_EXP:
  case tflite::BuiltinOperator_NEG:
  case tflite::BuiltinOperator_SIN:
  case tflite::BuiltinOperator_LOG:
  case tflite::BuiltinOperator_SQRT:
  case tflite::BuiltinOperator_RSQRT:
  case tflite::BuiltinOperator_LOGICAL_NOT:
  case tflite::BuiltinOperator_SQUARE:
  case tflite::BuiltinOperator_LEAKY_RELU:
  case tflite::BuiltinOperator_ABS:
  case tflite::BuiltinOperator_CEIL:
  case tflite::BuiltinOperator_COS:
  case tflite::BuiltinOperator_QUANTIZE:
  case tflite::BuiltinOperator_ROUND:
  case tflite::BuiltinOperator_HARD_SWISH:
    return loadUnaryArithmetic(op, opInfo);
  case tflite::BuiltinOperator_CONV_2D:
    return loadConv2D(op, opInfo);
  case tflite::BuiltinOperator_DEPTHWISE_CONV_2D:
    return loadDepthwiseConv2D(op, opInfo);
  case tflite::BuiltinOperator_AVERAGE_POOL_2D:
  case tflite::BuiltinOperator_MAX_POOL_2D:
    return loadPool2D(op, opInfo);
  case tflite::BuiltinOperator_CONCATENATION:
    return loadConcat(op, opInfo);
  case tflite::BuiltinOperator_FULLY_CONNECTED:
    return loadFullyConnected(op, opInfo);
  case tflite::BuiltinOperator_SOFTMAX:
    return loadSoftmax(op, opInfo);
  case tflite::BuiltinOperator_LOG_SOFTMAX:
    return loadLogSoftmax(op, opInfo);
  case tflite::BuiltinOperator_MEAN:
    return loadReduce(op, opInfo);
  case tflite::BuiltinOperator_ARG_MAX:
  case tflite::BuiltinOperator_ARG_MIN:
    return loadArg(op, opInfo);
  case tflite::BuiltinOperator_PAD:
    return loadPad(op, opInfo);
  case tflite::BuiltinOperator_CAST:
    return loadCast(op, opInfo);
  case tflite::BuiltinOperator_SELECT:
    return loadSelect(op, opInfo);
  case tflite::BuiltinOperator_RESHAPE:
  case tflite::BuiltinOperator_SQUEEZE:
  case tflite::BuiltinOperator_EXPAND_DIMS:
    return loadReshape(op, opInfo);
  case tflite::BuiltinOperator_STRIDED_SLICE:
    return loadStridedSlice(op, opInfo);
  case tflite::BuiltinOperator_SLICE:
    return loadSlice(op, opInfo);
  case tflite::BuiltinOperator_SPLIT:
    return loadSplit(op, opInfo);
  case tflite::BuiltinOperator_TRANSPOSE:
    return loadTranspose(op, opInfo);
  case tflite::BuiltinOperator_RESIZE_BILINEAR:
    return loadResizeBilinear(op, opInfo);
  case tflite::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR:
    return loadResizeNearest(op, opInfo);
  case tflite::BuiltinOperator_SPACE_TO_DEPTH:
    return loadSpaceToDepth(op, opInfo);
  case tflite::BuiltinOperator_DEPTH_TO_SPACE:
    return loadDepthToSpace(op, opInfo);
  case tflite::BuiltinOperator_SPACE_TO_BATCH_ND:
    return loadSpaceToBatchNd(op, opInfo);
  case tflite::BuiltinOperator_BATCH_TO_SPACE_ND:
    return loadBatchToSpaceNd(op, opInfo);
  case tflite::BuiltinOperator_GATHER:
    return loadGather(op, opInfo);
  case tflite::BuiltinOperator_GATHER_ND:
    return loadGatherND(op, opInfo);
  case tflite::BuiltinOperator_TILE:
    return loadTile(op, opInfo);
  case tflite::BuiltinOperator_SHAPE:
    return loadShape(op, opInfo);
  case tflite::BuiltinOperator_PACK:
    return loadPack(op, opInfo);
  case tflite::BuiltinOperator_UNPACK:
    return loadUnpack(op, opInfo);
  case tflite::BuiltinOperator_CUSTOM: {
    std::string customCode;
    ASSIGN_VALUE_OR_RETURN_ERR(customCode, getOperatorCustomCode(op));
    // Options are needed whatever the code; an unsupported code is refused
    // as such before its options are read.
    RETURN_ERR_IF_NOT(op->custom_options(),
                      strFormat("TensorFlowLite: Missing custom options for "
                                "opcode_index %d!",
                                int(op->opcode_index())));
    using CustomLoader =
        Error (TFLiteModelLoader::*)(const tflite::Operator *,
                                     const OperatorInfo &,
                                     const flexbuffers::Map &);
    // The three custom loaders have the same signature, so the name selects a member pointer and
    // the options are then read in one place. An unknown name leaves the switch for the common
    // error at the end, which reports the builtin type, CUSTOM, and not the custom name.
    CustomLoader loader = nullptr;
    if (customCode == "TFLite_Detection_PostProcess") {
      loader = &TFLiteModelLoader::loadTFLiteDetectionPostProcess;
    } else if (customCode == "AudioSpectrogram") {
      loader = &TFLiteModelLoader::loadTFLiteAudioSpectrogram;
    } else if (customCode == "Mfcc") {
      loader = &TFLiteModelLoader::loadTFLiteMFCC;
    } else {
      break;
    }
    // flexbuffers::Map has no default constructor, so the variable starts as the empty map and is
    // then assigned.
    flexbuffers::Map opts = flexbuffers::Map::EmptyMap();
    ASSIGN_VALUE_OR_RETURN_ERR(opts, getOperatorCustomOpts(op));
    return (this->*loader)(op, opInfo, opts);
  }
  default:
    break;
  }
  return MAKE_ERR(strFormat("TensorFlowLite: Operator type '%s' is not "
                            "supported!",
                            opInfo.type.c_str()));
}

//===----------------------------------------------------------------------===//
// Tensors
//===----------------------------------------------------------------------===//

Expected<const tflite::Tensor *>
TFLiteModelLoader::getTensorByIndex(size_t index) const {
  auto *tensors = graph_->tensors();
  RETURN_ERR_IF_NOT(
      index < listSize(tensors),
      strFormat("TensorFlowLite: Tensor index %zu out of range!", index));
  return tensors->Get(index);
}

std::string
TFLiteModelLoader::getTensorName(const tflite::Tensor *tensor) const {
  return tensor->name() ? tensor->name()->str() : std::string();
}

Expected<std::vector<dim_t>>
TFLiteModelLoader::getTensorShape(const tflite::Tensor *tensor) const {
  auto *shape = tensor->shape();
  // A scalar is held as one element of shape [1], whether its shape is missing or has no entries.
  // isTensorShapeUndefined makes the same test, for callers that must tell this case from a real
  // [1].
  if (listSize(shape) == 0) {
    return std::vector<dim_t>{1};
  }
  RETURN_ERR_IF_NOT(shape->size() <= maxTensorDimensions,
                    strFormat("TensorFlowLite: Tensor '%s' has %u dimensions "
                              "but at most %u are supported!",
                              getTensorName(tensor).c_str(),
                              unsigned(shape->size()),
                              maxTensorDimensions));
  std::vector<dim_t> dims;
  // Zero is refused along with negative sizes such as -1, so dimensions of unknown size are not
  // accepted. getAxesOperand looks at the raw shape instead of calling this method, because it
  // needs to recognize the zero.
  for (int32_t d : *shape) {
    RETURN_ERR_IF_NOT(d > 0, strFormat("TensorFlowLite: Tensor '%s' has "
                                       "invalid shape element '%d'!",
                                       getTensorName(tensor).c_str(), d));
    dims.push_back(dim_t(d));
  }
  return dims;
}

Expected<bool>
TFLiteModelLoader::isTensorShapeUndefined(const tflite::Tensor *tensor) const {
  return listSize(tensor->shape()) == 0;
}

// Both lists must have entries. The quantization table is optional in the file, so a true result
// also tells the caller that the table and both lists can be read.
bool TFLiteModelLoader::isTensorQuantized(const tflite::Tensor *tensor) const {
  auto *q = tensor->quantization();
  return q && listSize(q->scale()) > 0 && listSize(q->zero_point()) > 0;
}

// At least two scales and two zero points are needed, so a filter with one channel counts as
// quantized per tensor. Eight scales with a single zero point are not per axis either;
// getTensorType then asks for the one scale, and expectOneValue refuses the eight.
bool TFLiteModelLoader::isTensorPerAxisQuantized(
    const tflite::Tensor *tensor) const {
  if (!isTensorQuantized(tensor)) {
    return false;
  }
  auto *q = tensor->quantization();
  return q->scale()->size() >= 2 && q->zero_point()->size() >= 2;
}

Expected<ElemKind>
TFLiteModelLoader::getTensorElemKind(const tflite::Tensor *tensor) const {
  const bool quantized = isTensorQuantized(tensor);
  // Each refusal names the tensor it is about.
  auto refused = [&](const char *why) {
    return MAKE_ERR(strFormat("TensorFlowLite: Tensor '%s': %s",
                              getTensorName(tensor).c_str(), why));
  };
  // INT32 is the one type accepted in both forms: plain for indices and shapes, quantized for
  // values such as a bias. The float types, INT64 and BOOL must come without parameters, while
  // UINT8, INT16 and INT8 must have them.
  switch (tensor->type()) {
  case tflite::TensorType_FLOAT32:
    if (quantized) {
      return refused("FLOAT32 type should have no quantization parameters!");
    }
    return ElemKind::FloatTy;
  case tflite::TensorType_FLOAT16:
    if (quantized) {
      return refused("FLOAT16 type should have no quantization parameters!");
    }
    return ElemKind::Float16Ty;
  case tflite::TensorType_INT32:
    return quantized ? ElemKind::Int32QTy : ElemKind::Int32ITy;
  case tflite::TensorType_UINT8:
    if (!quantized) {
      return refused("Non-quantized UINT8 type not supported!");
    }
    // The signed kind is right only together with the shifted zero point from getTensorOffsets and
    // the flipped bytes from loadConstants.
    return tfliteUint8ToInt8Opt ? ElemKind::Int8QTy : ElemKind::UInt8QTy;
  case tflite::TensorType_INT64:
    if (quantized) {
      return refused("Quantized INT64 type not supported!");
    }
    return ElemKind::Int64ITy;
  case tflite::TensorType_BOOL:
    if (quantized) {
      return refused("BOOL type should have no quantization parameters!");
    }
    return ElemKind::BoolTy;
  case tflite::TensorType_INT16:
    if (!quantized) {
      return refused("Non-quantized INT16 type not supported!");
    }
    return ElemKind::Int16QTy;
  case tflite::TensorType_INT8:
    if (!quantized) {
      return refused("Non-quantized INT8 type not supported!");
    }
    return ElemKind::Int8QTy;
  default:
    return MAKE_ERR(strFormat(
        "TensorFlowLite: Tensor '%s' type '%s' not supported!",
        getTensorName(tensor).c_str(),
        tensorTypeName(int(tensor->type())).c_str()));
  }
}

namespace {

/// The affine quantization record of a quantized tensor, or why its
/// parameters cannot be read.
Expected<const tflite::QuantizationParameters *>
affineQuantization(const tflite::Tensor *tensor, bool quantized,
                   const std::string &name) {
  // This test has to come first: the quantization table may be missing, and the next step reads
  // through it. The flag is passed in because the test behind it is a member of the loader and
  // this function is not.
  RETURN_ERR_IF_NOT(quantized, strFormat("TensorFlowLite: Tensor '%s' has no "
                                         "quantization parameters!",
                                         name.c_str()));
  auto *q = tensor->quantization();
  RETURN_ERR_IF_NOT(q->details_type() == tflite::QuantizationDetails_NONE,
                    strFormat("TensorFlowLite: Tensor '%s' has custom "
                              "quantization which is not supported!",
                              name.c_str()));
  return q;
}

Error expectOneValue(size_t count, const std::string &name) {
  RETURN_ERR_IF_NOT(count == 1,
                    strFormat("TensorFlowLite: Tensor '%s' has %d "
                              "quantization parameters but only one was "
                              "expected!",
                              name.c_str(), int(count)));
  return Error::success();
}

} // namespace

// Returns the scale as the file has it, without judging its value. getTensorType passes it on to
// checkQuantizationParams, while getTensorScales makes its own checks.
Expected<float>
TFLiteModelLoader::getTensorScale(const tflite::Tensor *tensor) const {
  std::string name = getTensorName(tensor);
  const tflite::QuantizationParameters *q;
  ASSIGN_VALUE_OR_RETURN_ERR(
      q, affineQuantization(tensor, isTensorQuantized(tensor), name));
  RETURN_IF_ERR(expectOneValue(q->scale()->size(), name));
  return q->scale()->Get(0);
}

Expected<int32_t>
TFLiteModelLoader::getTensorOffset(const tflite::Tensor *tensor) const {
  std::string name = getTensorName(tensor);
  const tflite::QuantizationParameters *q;
  ASSIGN_VALUE_OR_RETURN_ERR(
      q, affineQuantization(tensor, isTensorQuantized(tensor), name));
  // The count is checked first, so element 0 exists. The value itself comes from getTensorOffsets,
  // which keeps the range checks and the UINT8 shift in one place for both forms.
  RETURN_IF_ERR(expectOneValue(q->zero_point()->size(), name));
  std::vector<int32_t> offsets;
  ASSIGN_VALUE_OR_RETURN_ERR(offsets, getTensorOffsets(tensor));
  return offsets[0];
}

// Returns the scales in file order, one for a per-tensor tensor and one per channel otherwise. The
// finite test comes before the comparison with zero, so NaN and infinity get a message of their
// own.
Expected<std::vector<float>>
TFLiteModelLoader::getTensorScales(const tflite::Tensor *tensor) const {
  std::string name = getTensorName(tensor);
  const tflite::QuantizationParameters *q;
  ASSIGN_VALUE_OR_RETURN_ERR(
      q, affineQuantization(tensor, isTensorQuantized(tensor), name));
  std::vector<float> scales(q->scale()->begin(), q->scale()->end());
  for (float s : scales) {
    RETURN_ERR_IF_NOT(std::isfinite(s),
                      strFormat("TensorFlowLite: Tensor '%s' has the scale "
                                "%E but a scale must be finite!",
                                name.c_str(), double(s)));
    // A zero scale marks a channel of zeros, which checkPerChannelScales
    // repairs; any other must be one the kernels can quantize with.
    if (s != 0.0f) {
      RETURN_IF_ERR(asTFLiteError(
          quantization::checkQuantizationScale(s, tensorSubject(name))));
    }
  }
  return scales;
}

Expected<std::vector<int32_t>>
TFLiteModelLoader::getTensorOffsets(const tflite::Tensor *tensor) const {
  std::string name = getTensorName(tensor);
  const tflite::QuantizationParameters *q;
  ASSIGN_VALUE_OR_RETURN_ERR(
      q, affineQuantization(tensor, isTensorQuantized(tensor), name));
  // The same two conditions guard the byte flip in loadConstants. If they differed, values and
  // zero point would be moved apart by 128.
  bool shift = tfliteUint8ToInt8Opt &&
               tensor->type() == tflite::TensorType_UINT8;
  std::vector<int32_t> offsets;
  // The verifier aligns vectors to 4 bytes only: the 64-bit zero points are
  // copied out rather than read in place.
  const uint8_t *raw = q->zero_point()->Data();
  for (size_t i = 0, e = q->zero_point()->size(); i < e; ++i) {
    int64_t zp;
    std::memcpy(&zp, raw + i * sizeof(int64_t), sizeof(int64_t));
    // The schema stores zero points in 64 bits. Checking the range first means that the cast
    // further down keeps the value as it is.
    RETURN_ERR_IF_NOT(zp >= std::numeric_limits<int32_t>::min() &&
                          zp <= std::numeric_limits<int32_t>::max(),
                      strFormat("TensorFlowLite: Tensor '%s' has an offset "
                                "out of the int32 range!",
                                name.c_str()));
    // Checked against the stored kind before the shift, so that a message speaks of the number
    // found in the file.
    RETURN_IF_ERR(asTFLiteError(quantization::checkQuantizationOffset(
        storedKind(tensor->type()), zp, tensorSubject(name))));
    // With the shift, the UINT8 zero points 0, 128 and 255 become -128, 0 and 127, which is
    // exactly the INT8 range.
    offsets.push_back(int32_t(zp) - (shift ? 128 : 0));
  }
  return offsets;
}

Expected<Type>
TFLiteModelLoader::getTensorType(const tflite::Tensor *tensor) const {
  ElemKind kind;
  ASSIGN_VALUE_OR_RETURN_ERR(kind, getTensorElemKind(tensor));
  std::vector<dim_t> dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, getTensorShape(tensor));
  // The shape is checked before a Type is made of it. The inner error is turned into text so that
  // the message can name the tensor as well as the reason.
  if (Error err = checkTypeShape(kind, dims)) {
    std::string why = ERR_TO_STRING(std::move(err), /* warning */ false);
    return MAKE_ERR(strFormat("TensorFlowLite: Tensor '%s' has a shape that "
                              "no tensor can have: %s",
                              getTensorName(tensor).c_str(), why.c_str()));
  }
  if (kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy ||
      kind == ElemKind::Int16QTy || kind == ElemKind::Int32QTy) {
    if (isTensorPerAxisQuantized(tensor)) {
      // Scale 1 and offset 0 merely fill the type's two fields here; the real values per channel
      // come from getTensorScales and getTensorOffsets. Kind and shape are right, so the size
      // check in loadConstants still holds for per-axis tensors.
      return Type(kind, dims, 1.0f, 0);
    }
    float scale;
    ASSIGN_VALUE_OR_RETURN_ERR(scale, getTensorScale(tensor));
    int32_t offset;
    ASSIGN_VALUE_OR_RETURN_ERR(offset, getTensorOffset(tensor));
    // Scale and offset are judged together, against the kind that the graph will use. For a
    // converted UINT8 tensor that is the signed kind with the offset already shifted.
    RETURN_IF_ERR(asTFLiteError(quantization::checkQuantizationParams(
        kind, scale, offset, tensorSubject(getTensorName(tensor)))));
    return Type(kind, dims, scale, offset);
  }
  return Type(kind, dims);
}

// The returned pointer leads into the model's bytes, so a caller that keeps the data has to copy
// it. A null pointer with size 0 says that the tensor has no data, which is not an error.
Expected<std::pair<const char *, size_t>>
TFLiteModelLoader::getTensorDataAndSize(const tflite::Tensor *tensor) const {
  auto *buffers = model_->buffers();
  uint32_t index = tensor->buffer();
  RETURN_ERR_IF_NOT(index < listSize(buffers),
                    strFormat("TensorFlowLite: Tensor '%s' has a buffer index "
                              "out of range!",
                              getTensorName(tensor).c_str()));
  auto *data = buffers->Get(index)->data();
  if (listSize(data) == 0) {
    return std::pair<const char *, size_t>(nullptr, 0);
  }
  return std::pair<const char *, size_t>(
      reinterpret_cast<const char *>(data->data()), data->size());
}

//===----------------------------------------------------------------------===//
// Operands and results
//===----------------------------------------------------------------------===//

Expected<int32_t>
TFLiteModelLoader::getOperatorInputTensorIdx(const tflite::Operator *op,
                                             size_t inputIdx) const {
  std::string type;
  ASSIGN_VALUE_OR_RETURN_ERR(type, getOperatorType(op));
  auto *inputs = op->inputs();
  RETURN_ERR_IF_NOT(inputs, strFormat("TensorFlowLite: Operator '%s' has no "
                                      "inputs!",
                                      type.c_str()));
  RETURN_ERR_IF_NOT(inputIdx < inputs->size(),
                    strFormat("TensorFlowLite: Operator '%s' input index %zu "
                              "is out of range! Operator has %d inputs!",
                              type.c_str(), inputIdx, int(inputs->size())));
  // The index is returned signed, because a negative one marks an optional operand that was left
  // out. Callers test the sign before using it as an index.
  return inputs->Get(inputIdx);
}

Expected<size_t>
TFLiteModelLoader::getOperatorOutputTensorIdx(const tflite::Operator *op,
                                              size_t outputIdx) const {
  std::string type;
  ASSIGN_VALUE_OR_RETURN_ERR(type, getOperatorType(op));
  auto *outputs = op->outputs();
  RETURN_ERR_IF_NOT(outputs, strFormat("TensorFlowLite: Operator '%s' has no "
                                       "outputs!",
                                       type.c_str()));
  RETURN_ERR_IF_NOT(outputIdx < outputs->size(),
                    strFormat("TensorFlowLite: Operator '%s' output index %zu "
                              "is out of range! Operator has %d outputs!",
                              type.c_str(), outputIdx, int(outputs->size())));
  // Outputs have no absent form, so the index is returned as size_t. A negative one becomes very
  // large and fails the range check of whichever accessor uses it.
  return size_t(int64_t(outputs->Get(outputIdx)));
}

Expected<bool>
TFLiteModelLoader::isOperatorOutputFinalTensor(const tflite::Operator *op,
                                               size_t outputIdx) const {
  size_t idx;
  ASSIGN_VALUE_OR_RETURN_ERR(idx, getOperatorOutputTensorIdx(op, outputIdx));
  auto *outputs = graph_->outputs();
  for (size_t i = 0, e = listSize(outputs); i < e; ++i) {
    // Casting back to int32_t undoes the widening made by getOperatorOutputTensorIdx, so that
    // equal indices compare equal.
    if (outputs->Get(i) == int32_t(idx)) {
      return true;
    }
  }
  return false;
}

Expected<NodeValue>
TFLiteModelLoader::getInputNodeValue(const tflite::Operator *op,
                                     size_t inputIdx) {
  int32_t idx;
  ASSIGN_VALUE_OR_RETURN_ERR(idx, getOperatorInputTensorIdx(op, inputIdx));
  // An operand that was left out gives an empty value and no error, whereas one that is named but
  // not produced yet gives an error from getNodeValueByIndex. Loaders that cannot do without the
  // operand use getRequiredInput.
  if (idx < 0) {
    return NodeValue();
  }
  return getNodeValueByIndex(size_t(idx));
}

Expected<NodeValue>
TFLiteModelLoader::getAxesOperand(const tflite::Operator *op,
                                  const OperatorInfo &opInfo, size_t inputIdx,
                                  const char *emptyMessage) {
  int32_t idx;
  ASSIGN_VALUE_OR_RETURN_ERR(idx, getOperatorInputTensorIdx(op, inputIdx));
  // An axes tensor of shape [0] has no data, so loadConstants leaves its slot empty and the
  // general accessor would report it as not initialized. This step looks for a zero in the raw
  // shape and gives the caller's message instead. An empty slot without such a zero falls through
  // to the general error.
  if (idx >= 0 && size_t(idx) < nodeValueByIndex_.size() &&
      !nodeValueByIndex_[size_t(idx)].getNode()) {
    const tflite::Tensor *tensor;
    ASSIGN_VALUE_OR_RETURN_ERR(tensor, getTensorByIndex(size_t(idx)));
    const auto *shape = tensor->shape();
    RETURN_ERR_IF_NOT(!shape || std::find(shape->begin(), shape->end(), 0) ==
                                    shape->end(),
                      opErrMsg(opInfo, emptyMessage));
  }
  return getInputNodeValue(op, inputIdx);
}

Expected<TypeRef> TFLiteModelLoader::withShape(const OperatorInfo &opInfo,
                                               TypeRef ty,
                                               llvm::ArrayRef<dim_t> dims) {
  // Dimensions computed by a loader are checked against the element type of ty before the module
  // is asked for the type, and a bad result is reported as an error of this operator.
  RETURN_ERR_IF_NOT(validShape(ty->getElementType(), dims),
                    opErrMsg(opInfo, "Output shape is not a valid shape!"));
  return mod_.uniqueTypeWithNewShape(ty, dims);
}

Expected<int32_t>
TFLiteModelLoader::getOptionalInputTensorIdx(const tflite::Operator *op,
                                             size_t inputIdx) const {
  // An operator may leave out an optional operand by a shorter list or by a negative index. Both
  // reach the caller as a negative number, so one test of the sign covers them.
  if (inputIdx >= listSize(op->inputs())) {
    return -1;
  }
  return getOperatorInputTensorIdx(op, inputIdx);
}

Expected<NodeValue>
TFLiteModelLoader::getOptionalInput(const tflite::Operator *op,
                                    size_t inputIdx) {
  // As with the index above, an operand past the end of the list gives the same empty value as one
  // marked absent.
  if (inputIdx >= listSize(op->inputs())) {
    return NodeValue();
  }
  return getInputNodeValue(op, inputIdx);
}

Expected<NodeValue>
TFLiteModelLoader::getRequiredInput(const tflite::Operator *op,
                                    const OperatorInfo &opInfo,
                                    size_t inputIdx) {
  NodeValue value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, getInputNodeValue(op, inputIdx));
  // Turns the empty value that getInputNodeValue gives for a left-out operand into an error, so
  // the loader can use the result without testing it.
  RETURN_ERR_IF_NOT(value.getNode(),
                    opErrMsg(opInfo, strFormat("Input %zu must be given!",
                                               inputIdx)));
  return value;
}

// For operators with exactly one output; with another number the count check in
// setOutputNodeValues fails.
Error TFLiteModelLoader::setOutputNodeValue(const tflite::Operator *op,
                                            NodeValue nodeValue,
                                            bool checkType) {
  return setOutputNodeValues(op, {nodeValue}, checkType);
}

Error TFLiteModelLoader::setOutputNodeValues(
    const tflite::Operator *op, llvm::ArrayRef<NodeValue> nodeValues,
    bool checkType) {
  std::string type;
  ASSIGN_VALUE_OR_RETURN_ERR(type, getOperatorType(op));
  size_t numOutputs = listSize(op->outputs());
  // Values are matched to outputs by position, so a loader has to pass one for each output that
  // the operator lists, no more and no fewer.
  RETURN_ERR_IF_NOT(nodeValues.size() == numOutputs,
                    strFormat("TensorFlowLite: Operator '%s' has %d outputs "
                              "but %zu are set!",
                              type.c_str(), int(numOutputs),
                              nodeValues.size()));
  for (size_t i = 0; i < numOutputs; ++i) {
    NodeValue value = nodeValues[i];
    // The importer holds a scalar as one element of shape [1] (a tensor
    // without a shape reads so): a result without dimensions, such as a
    // mean over every axis, takes that shape, which the operators that
    // read it expect.
    if (value.getNode() && value.dims().empty()) {
      value = F_->createReshape(value.getNode()->getName().str() + ".scalar",
                                value, {1}, "*");
    }
    if (checkType) {
      TypeRef outTy;
      ASSIGN_VALUE_OR_RETURN_ERR(outTy, getOutputType(op, i));
      bool undefined;
      ASSIGN_VALUE_OR_RETURN_ERR(undefined, isOutputShapeUndefined(op, i));
      bool isFinal;
      ASSIGN_VALUE_OR_RETURN_ERR(isFinal, isOperatorOutputFinalTensor(op, i));
      // The type must match the file's unless the file gives no shape or the tensor is a graph
      // output, whose placeholder follows the computed value. The recorded type is read before
      // these exemptions apply, so with checkType set a tensor whose type cannot be built fails in
      // either case.
      RETURN_ERR_IF_NOT(undefined || isFinal ||
                            value.getType()->isEqual(*outTy),
                        strFormat("TensorFlowLite: Operator '%s' modifies the "
                                  "output type registered in the model!",
                                  type.c_str()));
    }
    size_t idx;
    ASSIGN_VALUE_OR_RETURN_ERR(idx, getOperatorOutputTensorIdx(op, i));
    RETURN_IF_ERR(setNodeValueByIndex(idx, value));
  }
  return Error::success();
}

// The type comes from the file and not from a computed value. For a tensor without a shape it has
// the shape [1], so a loader that works out its own shape should ask isOutputShapeUndefined as
// well.
Expected<TypeRef> TFLiteModelLoader::getOutputType(const tflite::Operator *op,
                                                   size_t outputIdx) {
  size_t idx;
  ASSIGN_VALUE_OR_RETURN_ERR(idx, getOperatorOutputTensorIdx(op, outputIdx));
  const tflite::Tensor *tensor;
  ASSIGN_VALUE_OR_RETURN_ERR(tensor, getTensorByIndex(idx));
  Type ty;
  ASSIGN_VALUE_OR_RETURN_ERR(ty, getTensorType(tensor));
  // The module holds the returned type, so the reference stays valid after the local one is gone.
  return mod_.uniqueType(ty);
}

Expected<bool>
TFLiteModelLoader::isOutputShapeUndefined(const tflite::Operator *op,
                                          size_t outputIdx) const {
  size_t idx;
  ASSIGN_VALUE_OR_RETURN_ERR(idx, getOperatorOutputTensorIdx(op, outputIdx));
  const tflite::Tensor *tensor;
  ASSIGN_VALUE_OR_RETURN_ERR(tensor, getTensorByIndex(idx));
  return isTensorShapeUndefined(tensor);
}

// Adds the activation behind value and makes value refer to the new node, so the caller must set
// its output after this call. NONE leaves value as it is, and so does an unsupported type, which
// gives an error. The node's name is read in each case, so value must hold a node.
Error TFLiteModelLoader::addActivation(NodeValue &value,
                                       tflite::ActivationFunctionType type) {
  std::string name =
      value.getNode()->getName().str() + "." + activationName(int(type));
  switch (type) {
  case tflite::ActivationFunctionType_NONE:
    return Error::success();
  case tflite::ActivationFunctionType_RELU:
    value = F_->createRELU(name, value);
    return Error::success();
  case tflite::ActivationFunctionType_RELU_N1_TO_1:
    value = F_->createClip(name, value, -1.0f, 1.0f);
    return Error::success();
  case tflite::ActivationFunctionType_RELU6:
    // RELU6 is a clip to the range 0 to 6: -2 gives 0, 3 stays 3 and 8 gives 6.
    value = F_->createClip(name, value, 0.0f, 6.0f);
    return Error::success();
  case tflite::ActivationFunctionType_TANH:
    value = F_->createTanh(name, value);
    return Error::success();
  default:
    return MAKE_ERR(strFormat("TensorFlowLite: Activation type '%s' is not "
                              "supported!",
                              activationName(int(type)).c_str()));
  }
}

Error TFLiteModelLoader::checkOutputType(const OperatorInfo &opInfo,
                                         NodeValue value,
                                         TypeRef outTy) const {
  RETURN_ERR_IF_NOT(value.getType()->isEqual(*outTy),
                    opErrMsg(opInfo, "Expected output type incorrect!"));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Axis, axes and array operands
//===----------------------------------------------------------------------===//

namespace {

/// The elements of an index32 or index64 constant, each in its own width.
bool readAxisValues(Constant *C, std::vector<int64_t> &values) {
  // INT32 values are widened with their sign, so -1 stays -1, and INT64 values are kept whole.
  // This lets normalizedAxis refuse 4294967297, whose low 32 bits alone would read as a valid axis
  // 1. Another element type returns false and leaves values untouched.
  const Tensor &T = C->getPayload();
  size_t n = T.getRealNumElements();
  switch (T.getElementType()) {
  case ElemKind::Int32ITy: {
    auto H = C->getHandle<int32_t>();
    for (size_t i = 0; i < n; ++i) {
      values.push_back(H.raw(i));
    }
    return true;
  }
  case ElemKind::Int64ITy: {
    auto H = C->getHandle<int64_t>();
    for (size_t i = 0; i < n; ++i) {
      values.push_back(H.raw(i));
    }
    return true;
  }
  default:
    return false;
  }
}

} // namespace

template <typename T>
Expected<std::vector<T>> TFLiteModelLoader::loadAxes(const OperatorInfo &opInfo,
                                                     NodeValue axes,
                                                     NodeValue value) {
  // The _or_null form also takes an operand that was left out, so an empty value and a computed
  // one both end in the error below.
  auto *C = llvm::dyn_cast_or_null<Constant>(axes.getNode());
  RETURN_ERR_IF_NOT(C, opErrMsg(opInfo, "Non constant axis not supported!"));
  RETURN_ERR_IF_NOT(C->getPayload().getRealNumElements() > 0 &&
                        C->getOutput().getType()->getSizeInBytes() > 0,
                    opErrMsg(opInfo, "Axis should have at least 1 element!"));
  std::vector<int64_t> raw;
  RETURN_ERR_IF_NOT(readAxisValues(C, raw),
                    opErrMsg(opInfo, "Axis should have INT32 or INT64 type!"));
  std::vector<T> result;
  // Order and duplicates are kept: for a value of rank 4, {-1, 3} gives {3, 3}. A loader that
  // needs distinct or sorted axes has to see to that itself.
  for (int64_t a : raw) {
    unsigned axis;
    ASSIGN_VALUE_OR_RETURN_ERR(axis, normalizedAxis(a, value.dims().size()));
    result.push_back(T(axis));
  }
  return result;
}

// The counterpart of loadAxes for operators that take a single axis: two elements are refused, not
// cut to the first. For a value of rank 4, -1 gives 3 and 4 is refused.
template <typename T>
Expected<T> TFLiteModelLoader::loadAxis(const OperatorInfo &opInfo,
                                        NodeValue axis, NodeValue value) {
  auto *C = llvm::dyn_cast_or_null<Constant>(axis.getNode());
  RETURN_ERR_IF_NOT(C, opErrMsg(opInfo, "Non constant axis not supported!"));
  RETURN_ERR_IF_NOT(C->getPayload().getRealNumElements() == 1 &&
                        C->getOutput().getType()->getSizeInBytes() > 0,
                    opErrMsg(opInfo, "Axis should have 1 element!"));
  std::vector<int64_t> raw;
  RETURN_ERR_IF_NOT(readAxisValues(C, raw),
                    opErrMsg(opInfo, "Axis should have INT32 or INT64 type!"));
  unsigned normalized;
  ASSIGN_VALUE_OR_RETURN_ERR(normalized,
                             normalizedAxis(raw[0], value.dims().size()));
  return T(normalized);
}

// Reads a constant operand as plain numbers. Unlike an axis, an entry is not counted from the end
// or compared with a rank, so loadArray<int> hands -1 to the loader as -1.
template <typename T>
Expected<std::vector<T>>
TFLiteModelLoader::loadArray(const OperatorInfo &opInfo, NodeValue value) {
  auto *C = llvm::dyn_cast_or_null<Constant>(value.getNode());
  RETURN_ERR_IF_NOT(C, opErrMsg(opInfo, "Non constant array not supported!"));
  size_t n = C->getPayload().getRealNumElements();
  RETURN_ERR_IF_NOT(n > 0 && C->getOutput().getType()->getSizeInBytes() > 0,
                    opErrMsg(opInfo, "Array should have at least 1 element!"));
  std::vector<T> result;
  switch (C->getPayload().getElementType()) {
  case ElemKind::Int32ITy: {
    auto H = C->getHandle<int32_t>();
    for (size_t i = 0; i < n; ++i) {
      result.push_back(T(H.raw(i)));
    }
    return result;
  }
  case ElemKind::Int64ITy: {
    auto H = C->getHandle<int64_t>();
    for (size_t i = 0; i < n; ++i) {
      result.push_back(T(H.raw(i)));
    }
    return result;
  }
  case ElemKind::FloatTy: {
    auto H = C->getHandle<float>();
    for (size_t i = 0; i < n; ++i) {
      // Out of the range of T the conversion saturates instead of being
      // undefined.
      double v = std::trunc(double(H.raw(i)));
      // The fraction was dropped toward zero above, so 2.7 gives 2 and -2.7 gives -2 before the
      // bounds apply. NaN is replaced by 0 first, because it has no integer value and casting it
      // would be undefined.
      v = std::isnan(v) ? 0.0 : std::min(std::max(v, -2147483648.0), 4294967295.0);
      result.push_back(T(int64_t(v)));
    }
    return result;
  }
  default:
    return MAKE_ERR(opErrMsg(opInfo, "Array type not supported!"));
  }
}

// The templates are defined in this source file, so loaders in other source files can link only
// against the instantiations listed here. Using one of them with a further element type needs
// another line.
template Expected<std::vector<unsigned>>
TFLiteModelLoader::loadAxes<unsigned>(const OperatorInfo &, NodeValue,
                                      NodeValue);
template Expected<unsigned>
TFLiteModelLoader::loadAxis<unsigned>(const OperatorInfo &, NodeValue,
                                      NodeValue);
template Expected<std::vector<unsigned>>
TFLiteModelLoader::loadArray<unsigned>(const OperatorInfo &, NodeValue);
template Expected<std::vector<int>>
TFLiteModelLoader::loadArray<int>(const OperatorInfo &, NodeValue);

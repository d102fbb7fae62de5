// The metadata of ONNX models: the doc-string items of the system's writer
// that give types, layouts and names, and the model metadata that describes
// partitions and updated quantization parameters.

#include "ONNXModelLoaderSupport.h"

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "glog/logging.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringMap.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace tarq {

using namespace onnx_loader;

//===----------------------------------------------------------------------===//
// Doc-string items
//===----------------------------------------------------------------------===//

namespace {

/// " in " \p place, or nothing when no place is given: where a refusal of a
/// number was found.
std::string inPlace(llvm::StringRef place) {
  return place.empty() ? std::string() : " in " + place.str();
}

/// \p text, the whole of it, as a finite float: a scale written "0.05xyz",
/// " 0.05" or "nan" is no scale. Subnormal values read back (strtof reports
/// them as out of range); a value that only rounds to 0 or to infinity does
/// not. \p place says where the text stands.
Expected<float> wholeFloat(const std::string &text, llvm::StringRef what,
                           llvm::StringRef place = {}) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  const bool whole = !text.empty() && !std::isspace((unsigned char)text[0]) &&
                     end == begin + text.size();
  const bool inRange = errno != ERANGE || (value != 0.0f && std::isfinite(value));
  RETURN_ERR_IF_NOT(
      whole && inRange && std::isfinite(value),
      strFormat("Invalid %s '%s'", what.str().c_str(), text.c_str()) +
          inPlace(place),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return value;
}

/// The leading decimal integer of \p text (blanks and a sign allowed before
/// it, anything after it ignored), which must fit 32 bits.
Expected<int32_t> leadingInt32(const std::string &text, llvm::StringRef what) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  RETURN_ERR_IF_NOT(
      end != begin && errno != ERANGE && value >= INT32_MIN &&
          value <= INT32_MAX,
      strFormat("Invalid %s '%s'", what.str().c_str(), text.c_str()),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return int32_t(value);
}

/// \p text as a decimal integer of 32 bits, the whole text: an offset of
/// "1.5" or "3x" is no offset.
Expected<int32_t> wholeInt32(llvm::StringRef text, llvm::StringRef what,
                             llvm::StringRef place = {}) {
  int32_t value;
  RETURN_ERR_IF_NOT(
      !text.getAsInteger(10, value),
      strFormat("Invalid %s '%s'", what.str().c_str(), text.str().c_str()) +
          inPlace(place),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return value;
}

} // namespace

namespace onnx_loader {

/// The value of the first item "$" \p key ":" value of \p docStr. After an
/// item of another key the search goes on right after its "$", so a short
/// item never hides the next one.
Expected<std::string> getAttrFromDocString(llvm::StringRef key,
                                           llvm::StringRef docStr) {
  const std::string searchKey = key.str() + ":";
  size_t pos = docStr.find('$');
  while (pos != llvm::StringRef::npos) {
    if (docStr.substr(pos + 1).startswith(searchKey)) {
      const size_t start = pos + 1 + searchKey.size();
      const size_t end = docStr.find('$', start);
      return docStr.slice(start, end).str();
    }
    pos = docStr.find('$', pos + 1);
  }
  return MAKE_ERR(strFormat("Didn't find PH attribute '%s'", key.str().c_str()),
                  ErrorValue::ErrorCode::UNKNOWN);
}

/// The "strides" item as a list, empty when there is none. A value that is
/// not a non-negative 32-bit integer is an error.
Expected<DimsVector> getStridesFromDocString(llvm::StringRef docStr) {
  DimsVector strides;
  auto value = getAttrFromDocString(stridesSignifier, docStr);
  if (!value) {
    ERR_TO_VOID(value.takeError(), /* log */ false);
    return strides;
  }
  if (value->empty()) {
    return strides;
  }
  llvm::SmallVector<llvm::StringRef, maxTensorDimensions> values;
  llvm::StringRef(*value).split(values, ',', -1, /* KeepEmpty */ true);
  RETURN_ERR_IF_NOT(values.size() <= maxTensorDimensions,
                    strFormat("The doc string gives %zu strides; a type has "
                              "at most %u dimensions",
                              values.size(), maxTensorDimensions),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  for (llvm::StringRef text : values) {
    int32_t stride;
    ASSIGN_VALUE_OR_RETURN_ERR(stride, leadingInt32(text.str(), "stride"));
    RETURN_ERR_IF_NOT(stride >= 0,
                      strFormat("Invalid stride '%s'", text.str().c_str()),
                      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    strides.push_back(dim_t(stride));
  }
  return strides;
}

Expected<std::pair<bool, std::string>>
getTrainableLayoutPairFromDocString(llvm::StringRef docStr,
                                    bool useTarqCustomOps) {
  std::string trainable = "0";
  std::string layout = "*";
  if (useTarqCustomOps) {
    ASSIGN_VALUE_OR_RETURN_ERR(
        trainable, getAttrFromDocString(trainableSignifier, docStr));
    ASSIGN_VALUE_OR_RETURN_ERR(layout,
                               getAttrFromDocString(layoutSignifier, docStr));
  }
  return std::make_pair(trainable != "0", layout);
}

/// A value of an item, or \p fallback when the item is missing.
std::string getAttrOr(llvm::StringRef key, llvm::StringRef docStr,
                      const std::string &fallback) {
  auto value = getAttrFromDocString(key, docStr);
  if (!value) {
    ERR_TO_VOID(value.takeError(), /* log */ false);
    return fallback;
  }
  return std::move(*value);
}

} // namespace onnx_loader

namespace {

/// The doc string \p docStr of \p subject, or only the doc string when no
/// subject is given, as refusals name them: \p what is "type text" or
/// "doc string".
std::string docStringPlace(llvm::StringRef what, llvm::StringRef docStr,
                           llvm::StringRef subject) {
  std::string place = "the " + what.str() + " '" + docStr.str() + "'";
  if (!subject.empty()) {
    place += " of " + subject.str();
  }
  return place;
}

Expected<std::pair<float, int32_t>>
getQuantParamsFromDocString(llvm::StringRef docStr, llvm::StringRef subject) {
  std::string scaleText;
  ASSIGN_VALUE_OR_RETURN_ERR(scaleText,
                             getAttrFromDocString(qScaleSignifier, docStr));
  const std::string place = subject.empty()
                                ? std::string()
                                : docStringPlace("doc string", docStr, subject);
  float scale;
  ASSIGN_VALUE_OR_RETURN_ERR(scale,
                             wholeFloat(scaleText, qScaleSignifier, place));
  std::string offsetText;
  ASSIGN_VALUE_OR_RETURN_ERR(offsetText,
                             getAttrFromDocString(qOffsetSignifier, docStr));
  int offset;
  ASSIGN_VALUE_OR_RETURN_ERR(offset, getIntFromStr(offsetText));
  return std::make_pair(scale, int32_t(offset));
}

/// The element kind a type text names; an unknown name is an error, never
/// a fallback to float.
Expected<ElemKind> kindOfTypeText(llvm::StringRef name,
                                  llvm::StringRef docString,
                                  llvm::StringRef subject) {
  llvm::Optional<ElemKind> kind = Type::findElementKind(name);
  RETURN_ERR_IF_NOT(
      kind,
      strFormat("Invalid element kind '%s' in ", name.str().c_str()) +
          docStringPlace("doc string", docString, subject),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return *kind;
}

/// A quantized type of a doc string, whose scale and offset the shared
/// check must accept: \p docString names them in a refusal. A dummy pair
/// (of the updated-parameters scheme) carries an index as its offset.
Expected<Type> docStringQuantType(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                  float scale, int32_t offset,
                                  llvm::StringRef docString,
                                  llvm::StringRef valueSubject) {
  const std::string subject =
      docStringPlace("type text", docString, valueSubject);
  if (scale == dummyQuantScale && !isFusedQuantizedElemKind(kind)) {
    RETURN_IF_ERR(quantization::checkQuantizationScale(
        scale, subject, ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF));
  } else {
    RETURN_IF_ERR(quantization::checkQuantizationParams(
        kind, scale, offset, subject,
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF));
  }
  return checkedQuantType(kind, dims, scale, offset);
}

/// The length of the blank that \p text begins with, 0 for none: an ASCII
/// blank, or in UTF-8 a character of Unicode's White_Space set or one that
/// shows as nothing (the zero-width space and joiners, the word joiner, the
/// byte order mark, the Mongolian vowel separator). A type text copied from
/// a document brings such blanks, and they mean no more than a space.
size_t blankLength(llvm::StringRef text) {
  if (text.empty()) {
    return 0;
  }
  const auto byte = [&](size_t i) {
    return i < text.size() ? uint8_t(text[i]) : 0;
  };
  const uint8_t b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) {
    return 1;
  }
  const uint8_t b1 = byte(1), b2 = byte(2);
  // U+0085 and U+00A0.
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) {
    return 2;
  }
  // U+1680 and U+180E.
  if (b0 == 0xE1 &&
      ((b1 == 0x9A && b2 == 0x80) || (b1 == 0xA0 && b2 == 0x8E))) {
    return 3;
  }
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000 to U+200D, U+2028, U+2029 and U+202F.
    if ((b2 >= 0x80 && b2 <= 0x8D) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) {
      return 3;
    }
  }
  // U+205F and U+2060.
  if (b0 == 0xE2 && b1 == 0x81 && (b2 == 0x9F || b2 == 0xA0)) {
    return 3;
  }
  // U+3000.
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) {
    return 3;
  }
  // U+FEFF.
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) {
    return 3;
  }
  return 0;
}

llvm::StringRef ltrimBlanks(llvm::StringRef text) {
  while (const size_t n = blankLength(text)) {
    text = text.drop_front(n);
  }
  return text;
}

llvm::StringRef rtrimBlanks(llvm::StringRef text) {
  for (bool cut = true; cut;) {
    cut = false;
    // A blank is one to three bytes long.
    for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (blankLength(text.take_back(n)) == n) {
        text = text.drop_back(n);
        cut = true;
        break;
      }
    }
  }
  return text;
}

/// \p text without the blanks (see blankLength) around it.
llvm::StringRef trimBlanks(llvm::StringRef text) {
  return rtrimBlanks(ltrimBlanks(text));
}

/// The kind name of the compact form: the text before the first ":",
/// without the blanks around it.
llvm::StringRef compactKindName(llvm::StringRef docString) {
  return trimBlanks(docString.substr(0, docString.find(':')));
}

/// Whether \p text begins as a scale does: a digit, a point or a sign, or
/// a field (up to the next ":") that names a NaN or an infinity.
bool startsLikeScale(llvm::StringRef text) {
  if (text.empty()) {
    return false;
  }
  const char c = text.front();
  if (llvm::isDigit(c) || c == '.' || c == '-' || c == '+') {
    return true;
  }
  const llvm::StringRef field = text.split(':').first;
  return field.equals_insensitive("nan") || field.equals_insensitive("inf") ||
         field.equals_insensitive("infinity");
}

/// Whether \p text, the whole of it, is a number as the scale of a type
/// text is read (finite or not: the reading refuses what is no scale).
bool isNumberText(llvm::StringRef text) {
  const std::string s = text.str();
  char *end = nullptr;
  std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}

} // namespace

bool isTypeTextDocString(const std::string &docString, bool useTarqCustomOps) {
  // Models of the system's own writer always describe their types; in
  // others a type text is an element kind's name, alone or followed by ":"
  // and its scale. Any other text is prose, such as "float: the image" or
  // "bool:mask".
  if (useTarqCustomOps) {
    return true;
  }
  // Blanks around the fields mean nothing in a type text.
  const llvm::StringRef doc = trimBlanks(docString);
  if (!Type::findElementKind(compactKindName(doc))) {
    return false;
  }
  const size_t colon = doc.find(':');
  if (colon == llvm::StringRef::npos || colon + 1 == doc.size()) {
    return true;
  }
  const llvm::StringRef rest = doc.drop_front(colon + 1);
  if (startsLikeScale(rest)) {
    return true;
  }
  // After blanks, as in "i8: 0.05:3", a type text when the scale's field
  // (up to the next ":") is a number and nothing else; prose such as
  // "i8: 8 bits" or "float: pixels 0:255" is not.
  const llvm::StringRef trimmed = ltrimBlanks(rest);
  if (trimmed.size() == rest.size() || !startsLikeScale(trimmed)) {
    return false;
  }
  return isNumberText(trimBlanks(rest.split(':').first));
}

Expected<Type> parseTypeFromDocString(const std::string &docString,
                                      llvm::ArrayRef<dim_t> dims,
                                      bool useTarqCustomOps,
                                      llvm::StringRef subject) {
  if (useTarqCustomOps) {
    std::string kindName;
    ASSIGN_VALUE_OR_RETURN_ERR(
        kindName, getAttrFromDocString(elemKindSignifier, docString));
    ElemKind kind;
    ASSIGN_VALUE_OR_RETURN_ERR(kind,
                               kindOfTypeText(kindName, docString, subject));
    Type T;
    if (isQuantizedElemKind(kind)) {
      std::pair<float, int32_t> params;
      ASSIGN_VALUE_OR_RETURN_ERR(
          params, getQuantParamsFromDocString(docString, subject));
      ASSIGN_VALUE_OR_RETURN_ERR(T, docStringQuantType(kind, dims, params.first,
                                                       params.second, docString,
                                                       subject));
    } else {
      ASSIGN_VALUE_OR_RETURN_ERR(T, checkedType(kind, dims));
    }
    DimsVector strides;
    ASSIGN_VALUE_OR_RETURN_ERR(strides, getStridesFromDocString(docString));
    if (!strides.empty()) {
      RETURN_IF_ERR(applyStrides(T, strides));
    }
    return T;
  }

  // The compact form "kind" or "kind:scale:offset", each field read
  // without the blanks around it.
  const llvm::StringRef doc = trimBlanks(docString);
  const std::string place =
      subject.empty() ? std::string()
                      : docStringPlace("type text", docString, subject);
  ElemKind kind;
  ASSIGN_VALUE_OR_RETURN_ERR(
      kind, kindOfTypeText(compactKindName(doc), docString, subject));
  float scale = 1.0f;
  int32_t offset = 0;
  const size_t first = doc.find(':');
  if (first != llvm::StringRef::npos) {
    const size_t second = doc.find(':', first + 1);
    RETURN_ERR_IF_NOT(second != llvm::StringRef::npos,
                      "scale not found" + inPlace(place),
                      ErrorValue::ErrorCode::UNKNOWN);
    RETURN_ERR_IF_NOT(second + 1 < doc.size(),
                      "offset not found" + inPlace(place),
                      ErrorValue::ErrorCode::UNKNOWN);
    ASSIGN_VALUE_OR_RETURN_ERR(
        scale, wholeFloat(trimBlanks(doc.slice(first + 1, second)).str(),
                          "scale", place));
    // A third ":" ends the offset.
    const size_t third = doc.find(':', second + 1);
    ASSIGN_VALUE_OR_RETURN_ERR(
        offset,
        wholeInt32(trimBlanks(doc.slice(second + 1, third)), "offset", place));
  }
  if (isQuantizedElemKind(kind)) {
    return docStringQuantType(kind, dims, scale, offset, docString, subject);
  }
  return checkedType(kind, dims);
}

//===----------------------------------------------------------------------===//
// Model metadata
//===----------------------------------------------------------------------===//

namespace {

/// The metadata of a model by key; the first entry of a key counts.
class MetadataIndex {
public:
  explicit MetadataIndex(const onnx::ModelProto &MP) {
    for (const auto &entry : MP.metadata_props()) {
      values_.try_emplace(entry.key(), &entry.value());
    }
    size_ = size_t(MP.metadata_props_size());
  }

  const std::string *lookup(llvm::StringRef key) const {
    return values_.lookup(key);
  }

  Expected<std::string> getString(llvm::StringRef key,
                                  llvm::StringRef missing) const {
    const std::string *value = lookup(key);
    RETURN_ERR_IF_NOT(value, missing.str(),
                      ErrorValue::ErrorCode::UNKNOWN);
    return *value;
  }

  Expected<int> getInt(llvm::StringRef key) const {
    const std::string *value = lookup(key);
    RETURN_ERR_IF_NOT(value, "Did not find value for " + key.str(),
                      ErrorValue::ErrorCode::UNKNOWN);
    int result;
    ASSIGN_VALUE_OR_RETURN_ERR(result, getIntFromStr(*value));
    return result;
  }

  size_t size() const { return size_; }

private:
  llvm::StringMap<const std::string *> values_;
  size_t size_;
};

Expected<int> getIntMetadataProp(const onnx::ModelProto &MP,
                                 llvm::StringRef key) {
  for (const auto &entry : MP.metadata_props()) {
    if (entry.key() == key) {
      int result;
      ASSIGN_VALUE_OR_RETURN_ERR(result, getIntFromStr(entry.value()));
      return result;
    }
  }
  return MAKE_ERR("Did not find value for " + key.str(),
                  ErrorValue::ErrorCode::UNKNOWN);
}

} // namespace

Error ONNXModelLoader::setupPartitions(onnx::ModelProto &modelDef,
                                       runtime::PrePartitionedConfig &PPC,
                                       llvm::StringRef rootName,
                                       int numPartitions) {
  const MetadataIndex meta(modelDef);
  RETURN_ERR_IF_NOT(
      numPartitions > 0,
      strFormat("The model declares %d partitions", numPartitions),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  PPC.funcName = rootName.str();
  // Every partition needs at least its name entry.
  RETURN_IF_ERR(PPC.resizeAndReserve(uint64_t(numPartitions), meta.size()));

  for (int i = 0; i < numPartitions; ++i) {
    const std::string prefix = runtime::getPartitionIdPrefix(i);
    std::string name;
    ASSIGN_VALUE_OR_RETURN_ERR(
        name, meta.getString(prefix + runtime::nameSignifier,
                             "Didn't find expected partition name"));
    Function *PF = nullptr;
    if (existingModuleMode_ && module_.hasFunction(name)) {
      PF = module_.getFunction(name);
      RETURN_ERR_IF_NOT(PF->getNodes().empty(),
                        "Function must be empty to load into.",
                        ErrorValue::ErrorCode::UNKNOWN);
    } else {
      PF = module_.createFunction(name);
    }
    partitionFunctions_[name] = PF;
    PPC.funcs.push_back(PF);

    int numDevices;
    ASSIGN_VALUE_OR_RETURN_ERR(
        numDevices, meta.getInt(prefix + runtime::numLogicalDevicesSignifier));
    for (int j = 0; j < numDevices; ++j) {
      int device;
      ASSIGN_VALUE_OR_RETURN_ERR(
          device, meta.getInt(prefix + runtime::getLogicalDeviceSignfier(j)));
      PPC.logicalIDs[i].push_back(uint64_t(int64_t(device)));
    }

    std::string backendName;
    ASSIGN_VALUE_OR_RETURN_ERR(
        backendName, meta.getString(prefix + runtime::backendNameSignifier,
                                    "Didn't find Backend name"));
    PPC.backendNames.push_back(backendName);

    int executionUnits;
    ASSIGN_VALUE_OR_RETURN_ERR(
        executionUnits, meta.getInt(prefix + runtime::executionUnitsSignifier));
    BackendHints hints;
    hints.executionUnits = unsigned(executionUnits);
    PPC.backendHints.push_back(hints);

    int numOpts;
    ASSIGN_VALUE_OR_RETURN_ERR(
        numOpts,
        meta.getInt(prefix + runtime::numBackendSpecificOptsSignifier));
    for (int k = 0; k < numOpts; ++k) {
      std::string key, val;
      ASSIGN_VALUE_OR_RETURN_ERR(
          key,
          meta.getString(prefix + runtime::getBackendSpecificOptKeySignifier(k),
                         "Didn't find expected backend-specific option key"));
      ASSIGN_VALUE_OR_RETURN_ERR(
          val,
          meta.getString(prefix + runtime::getBackendSpecificOptValSignifier(k),
                         "Didn't find expected backend-specific option val"));
      PPC.backendSpecificOpts[i][key] = val;
    }

    int replications;
    ASSIGN_VALUE_OR_RETURN_ERR(
        replications, meta.getInt(prefix + runtime::replicationCountSignifier));
    PPC.replicationCounts.push_back(unsigned(replications));
  }
  return Error::success();
}

Error ONNXModelLoader::setupUpdatedTQPMap(
    onnx::ModelProto &modelDef, uint32_t weightsCount,
    const onnxTensorDescriptorV1 *weightDescriptors) {
  const MetadataIndex meta(modelDef);
  const std::string *mapping =
      meta.lookup(originNameToUniqueOffsetMappingSignifier);
  if (!mapping) {
    LOG(WARNING) << "Did not find \""
                 << originNameToUniqueOffsetMappingSignifier
                 << "\" in ONNX model, skipping setting updated TQP map.";
    return Error::success();
  }
  const std::string *network = meta.lookup(c2WithQParamsSignifier);
  if (!network) {
    LOG(WARNING) << "Did not find \"" << c2WithQParamsSignifier
                 << "\" in ONNX model, skipping setting updated TQP map.";
    return Error::success();
  }
  // The real parameters are those the Caffe2 importer gives the tensors of
  // the embedded network as it types them; its graph is thrown away.
  OriginNameToTQPMap originMap;
  {
    Module scratch;
    Error err = Error::empty();
    Caffe2ModelLoader embedded(*network, weightsCount, weightDescriptors,
                               scratch, &err, &originMap,
                               clipQuantRangeToFP16_);
    RETURN_IF_ERR(std::move(err));
  }
  return fillUpdatedTQPs(*mapping, originMap);
}

Error ONNXModelLoader::fillUpdatedTQPs(llvm::StringRef mapping,
                                       const OriginNameToTQPMap &originMap) {
  llvm::SmallVector<llvm::StringRef, 16> items;
  mapping.split(items, "@@", -1, /* KeepEmpty */ false);
  updatedTQPs_.assign(items.size(), TensorQuantizationParams{0.0f, 0});
  for (llvm::StringRef item : items) {
    auto parts = item.split('@');
    int offset;
    ASSIGN_VALUE_OR_RETURN_ERR(offset, getIntFromStr(parts.second));
    RETURN_ERR_IF_NOT(
        offset >= 0 && size_t(offset) < updatedTQPs_.size(),
        strFormat("Provided offset index %d not inside size of updatedTQPs_ "
                  "%lu",
                  offset, (unsigned long)updatedTQPs_.size()),
        ErrorValue::ErrorCode::UNKNOWN);
    auto it = originMap.find(parts.first.str());
    RETURN_ERR_IF_NOT(it != originMap.end(),
                      strFormat("Did not find matching TQP for %s",
                                parts.first.str().c_str()),
                      ErrorValue::ErrorCode::UNKNOWN);
    updatedTQPs_[offset] = it->second;
  }
  return Error::success();
}

Error ONNXModelLoader::setupModuleFunction(onnx::ModelProto &modelDef,
                                           llvm::StringRef funName,
                                           runtime::PrePartitionedConfig *PPC) {
  auto numPartitions =
      getIntMetadataProp(modelDef, runtime::numPartitionsSignifier);
  if (!numPartitions) {
    ERR_TO_VOID(numPartitions.takeError(), /* log */ false);
    function_ = module_.createFunction(funName);
    return Error::success();
  }
  RETURN_ERR_IF_NOT(PPC, "No PrePartitionConfig to load partitions into",
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_IF_ERR(setupPartitions(modelDef, *PPC, funName, *numPartitions));
  return Error::success();
}

} // namespace tarq

#include "tarq/Importer/ONNXModelLoader.h"

#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Support/ZipUtils.h"

#include "glog/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/Casting.h"
#include "llvm/Support/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tarq {

using ErrorCode = ErrorValue::ErrorCode;
using DimsVector = llvm::SmallVector<dim_t, maxTensorDimensions>;

//===----------------------------------------------------------------------===//
// Options
//===----------------------------------------------------------------------===//

llvm::cl::OptionCategory onnxModelLoaderCat("ONNX Model Loader Options");

std::vector<std::string> onnxDefineSymbol;

namespace {

/// \p lines joined; the first \p numPadded are padded with blanks to
/// \p width and every line but the last is followed by a line break (the
/// last too when \p breakAfterLast).
std::string joinHelpLines(llvm::ArrayRef<const char *> lines, size_t width,
                          size_t numPadded, bool breakAfterLast) {
  std::string text;
  for (size_t i = 0, e = lines.size(); i < e; ++i) {
    std::string line = lines[i];
    if (i < numPadded && line.size() < width) {
      line.append(width - line.size(), ' ');
    }
    text += line;
    if (i + 1 < e || breakAfterLast) {
      text += "\n";
    }
  }
  return text;
}

const std::string &defineSymbolHelp() {
  static const std::string text = joinHelpLines(
      {"Define (replace) the undefined symbols from the tensor descriptions",
       "in the ONNX model with actual integer sizes. The undefined symbols",
       "are marked in the proto description with the 'dim_param' field. For",
       "example, if the model contains a tensor with the size described as",
       "'None' x 3 x 224 x 224, the symbol 'None' can be replaced with an",
       "actual integer size (for example 1) by using the following command",
       "line option:", "    -onnx-define-symbol=None,1",
       "Multiple symbols can be defined using this option, for example:",
       "    -onnx-define-symbol=<symbol_name1>,<symbol_value1>",
       "    -onnx-define-symbol=<symbol_name2>,<symbol_value2>",
       "    .................................................."},
      67, 11, true);
  return text;
}

const std::string &exportRnnStatesHelp() {
  static const std::string text = joinHelpLines(
      {"Option to export the states of the ONNX RNN operators (for example",
       "RNN, GRU, LSTM) as graph placeholders regardless of whether the",
       "states are explicitly set or not in the graph. The placeholders are",
       "also providing an automatic way for tracking the RNN states since",
       "the states are updated automatically with the new RNN states after",
       "each inference. Default is false."},
      67, 5, false);
  return text;
}

llvm::cl::list<std::string, std::vector<std::string>> onnxDefineSymbolOpt(
    "onnx-define-symbol", llvm::cl::location(onnxDefineSymbol),
    llvm::cl::ZeroOrMore, llvm::cl::value_desc("name,value"),
    llvm::cl::desc(defineSymbolHelp()), llvm::cl::cat(onnxModelLoaderCat));

} // namespace

llvm::cl::opt<bool>
    onnxExportRnnStatesOpt("onnx-export-rnn-states",
                           llvm::cl::desc(exportRnnStatesHelp()),
                           llvm::cl::Optional, llvm::cl::init(false),
                           llvm::cl::cat(onnxModelLoaderCat));

llvm::cl::opt<unsigned> loopUnrollLimit(
    "loop-unroll-limit",
    llvm::cl::desc("Maximum unrollable iterations for the Loop operator"),
    llvm::cl::Optional, llvm::cl::init(20), llvm::cl::cat(onnxModelLoaderCat));

void setOnnxDefineSymbol(const std::vector<std::string> &lst) {
  onnxDefineSymbol = lst;
}

//===----------------------------------------------------------------------===//
// Shared names
//===----------------------------------------------------------------------===//

namespace runtime {
std::string getPartitionIdPrefix(int idx) {
  return "partition_" + std::to_string(idx) + "_";
}
std::string getLogicalDeviceSignfier(int idx) {
  return "logicalDevice_" + std::to_string(idx);
}
std::string getBackendSpecificOptKeySignifier(int idx) {
  return "backendSpecificOpts_key_" + std::to_string(idx);
}
std::string getBackendSpecificOptValSignifier(int idx) {
  return "backendSpecificOpts_val_" + std::to_string(idx);
}
} // namespace runtime

std::string getTypeAttrID(unsigned idx, const std::string &name, bool isInput,
                          const std::string &prefix) {
  return prefix + (isInput ? "i" : "o") + std::to_string(idx) + "_" + name;
}

//===----------------------------------------------------------------------===//
// Checked types and doc-string metadata
//===----------------------------------------------------------------------===//

namespace {

/// A dense type of \p kind and \p dims, after checking that they make one.
Expected<Type> checkedType(ElemKind kind, llvm::ArrayRef<dim_t> dims) {
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  return Type(kind, dims);
}

Expected<Type> checkedQuantType(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                float scale, int32_t offset) {
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  return Type(kind, dims, scale, offset);
}

/// Replaces the strides of \p T by \p strides, which must give one
/// non-zero stride per dimension and keep every element inside the bytes the
/// type spans.
Error applyStrides(Type &T, llvm::ArrayRef<dim_t> strides) {
  ASSIGN_VALUE_OR_RETURN_ERR(T, Type::withStrides(T, strides));
  return Error::success();
}

/// Refuses a fused row-wise type whose shape holds no rows: the rows of
/// such a type end in their scale and offset, so it is a matrix whose rows
/// have room for both.
Error checkFusedRows(const Type &T, llvm::StringRef name) {
  if (!T.isFusedQuantizedType()) {
    return Error::success();
  }
  const ElemKind kind = T.getElementType();
  const unsigned trailer = kind == ElemKind::UInt8FusedQTy ||
                                   kind == ElemKind::UInt4FusedQTy
                               ? 2 * sizeof(float)
                               : 2 * sizeof(float16);
  RETURN_ERR_IF_NOT(T.getNumDims() == 2 && T.dims()[1] >= trailer,
                    strFormat("%s of the fused row-wise type %s needs two "
                              "dimensions and rows of at least %u bytes",
                              name.str().c_str(), T.toString().c_str(),
                              trailer),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  return Error::success();
}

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
  return MAKE_ERR(
      strFormat("Didn't find PH attribute '%s'", key.str().c_str()));
}

/// The leading decimal number of \p text as a float; an error when the text
/// does not begin with one or when it is not finite.
Expected<float> leadingFloat(const std::string &text, llvm::StringRef what) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  RETURN_ERR_IF_NOT(
      end != begin && errno != ERANGE && std::isfinite(value),
      strFormat("Invalid %s '%s'", what.str().c_str(), text.c_str()));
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
      strFormat("Invalid %s '%s'", what.str().c_str(), text.c_str()));
  return int32_t(value);
}

Expected<std::pair<float, int32_t>>
getQuantParamsFromDocString(llvm::StringRef docStr) {
  std::string scaleText;
  ASSIGN_VALUE_OR_RETURN_ERR(scaleText,
                             getAttrFromDocString(qScaleSignifier, docStr));
  float scale;
  ASSIGN_VALUE_OR_RETURN_ERR(scale, leadingFloat(scaleText, qScaleSignifier));
  std::string offsetText;
  ASSIGN_VALUE_OR_RETURN_ERR(offsetText,
                             getAttrFromDocString(qOffsetSignifier, docStr));
  int offset;
  ASSIGN_VALUE_OR_RETURN_ERR(offset, getIntFromStr(offsetText));
  return std::make_pair(scale, int32_t(offset));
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
                              values.size(), maxTensorDimensions));
  for (llvm::StringRef text : values) {
    int32_t stride;
    ASSIGN_VALUE_OR_RETURN_ERR(stride, leadingInt32(text.str(), "stride"));
    RETURN_ERR_IF_NOT(stride >= 0,
                      strFormat("Invalid stride '%s'", text.str().c_str()));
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

} // namespace

namespace {

/// The element kind a type text names; an unknown name is an error, never
/// a fallback to float.
Expected<ElemKind> kindOfTypeText(llvm::StringRef name,
                                  llvm::StringRef docString) {
  llvm::Optional<ElemKind> kind = Type::findElementKind(name);
  RETURN_ERR_IF_NOT(kind, strFormat("Invalid element kind '%s' in the doc "
                                    "string '%s'",
                                    name.str().c_str(),
                                    docString.str().c_str()));
  return *kind;
}

/// The kind name of the compact form: the text before the first ":".
llvm::StringRef compactKindName(llvm::StringRef docString) {
  return docString.substr(0, docString.find(':'));
}

} // namespace

bool isTypeTextDocString(const std::string &docString,
                         bool useTarqCustomOps) {
  // Models of the system's own writer always describe their types; in
  // others only a text that starts with an element kind's name is one of
  // the writer's type texts, and any other text is prose.
  return useTarqCustomOps ||
         Type::findElementKind(compactKindName(docString)).hasValue();
}

Expected<Type> parseTypeFromDocString(const std::string &docString,
                                      llvm::ArrayRef<dim_t> dims,
                                      bool useTarqCustomOps) {
  if (useTarqCustomOps) {
    std::string kindName;
    ASSIGN_VALUE_OR_RETURN_ERR(
        kindName, getAttrFromDocString(elemKindSignifier, docString));
    ElemKind kind;
    ASSIGN_VALUE_OR_RETURN_ERR(kind, kindOfTypeText(kindName, docString));
    Type T;
    if (isQuantizedElemKind(kind)) {
      std::pair<float, int32_t> params;
      ASSIGN_VALUE_OR_RETURN_ERR(params,
                                 getQuantParamsFromDocString(docString));
      ASSIGN_VALUE_OR_RETURN_ERR(
          T, checkedQuantType(kind, dims, params.first, params.second));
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

  // The compact form "kind" or "kind:scale:offset".
  llvm::StringRef doc(docString);
  ElemKind kind;
  ASSIGN_VALUE_OR_RETURN_ERR(kind, kindOfTypeText(compactKindName(doc), doc));
  float scale = 1.0f;
  int32_t offset = 0;
  const size_t first = doc.find(':');
  if (first != llvm::StringRef::npos) {
    const size_t second = doc.find(':', first + 1);
    RETURN_ERR_IF_NOT(second != llvm::StringRef::npos, "scale not found");
    RETURN_ERR_IF_NOT(second + 1 < doc.size(), "offset not found");
    ASSIGN_VALUE_OR_RETURN_ERR(
        scale, leadingFloat(doc.slice(first + 1, second).str(), "scale"));
    ASSIGN_VALUE_OR_RETURN_ERR(
        offset, leadingInt32(doc.substr(second + 1).str(), "offset"));
  }
  if (isQuantizedElemKind(kind)) {
    return checkedQuantType(kind, dims, scale, offset);
  }
  return checkedType(kind, dims);
}

//===----------------------------------------------------------------------===//
// Tensors
//===----------------------------------------------------------------------===//

namespace {

/// Model dimensions as tensor dimensions: at most six, each in
/// [0, 2^32 - 1].
Expected<DimsVector>
loadDims(const google::protobuf::RepeatedField<int64_t> &dims,
         llvm::StringRef name) {
  RETURN_ERR_IF_NOT(size_t(dims.size()) <= maxTensorDimensions,
                    strFormat("Tensor %s has %d dimensions; at most %u are "
                              "supported",
                              name.str().c_str(), dims.size(),
                              maxTensorDimensions),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  DimsVector out;
  for (int i = 0, e = dims.size(); i < e; ++i) {
    const int64_t d = dims.Get(i);
    RETURN_ERR_IF_NOT(d >= 0 && uint64_t(d) <= UINT32_MAX,
                      strFormat("Dimension %d of tensor %s is %lld, outside "
                                "[0, 4294967295]",
                                i, name.str().c_str(), (long long)d),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
    out.push_back(dim_t(d));
  }
  return out;
}

/// Where loadTensor takes the values of one data type from.
enum class ValueSource { None, Raw, Float, Int32, Int64, Int32AsBool };

/// When a type text of the doc string replaces a data type's own kind.
enum class DocType { Never, WhenPresent, Always };

/// One row of the data-type table (ONNXDataTypes.def).
struct DataTypeRow {
  int32_t id;
  const char *name;
  llvm::Optional<ElemKind> tensorKind;
  DocType doc;
  ValueSource sources[2];
  unsigned rawWidth;
  llvm::Optional<ElemKind> valueInfoKind;
  llvm::Optional<ElemKind> convertKind;
};

constexpr int numDataTypeRows = 0
#define ONNX_DATA_TYPE(ID, NAME, TENSOR, DOC, FIRST, SECOND, WIDTH, INFO,     \
                       CONVERT)                                                \
  +1
#include "ONNXDataTypes.def"
    ;

const DataTypeRow *findDataType(int32_t dataType) {
#define NoKind llvm::None
  static const DataTypeRow rows[numDataTypeRows] = {
#define ONNX_DATA_TYPE(ID, NAME, TENSOR, DOC, FIRST, SECOND, WIDTH, INFO,     \
                       CONVERT)                                                \
  {onnx::TensorProto_DataType_##ID,                                            \
   NAME,                                                                       \
   TENSOR,                                                                     \
   DocType::DOC,                                                               \
   {ValueSource::FIRST, ValueSource::SECOND},                                  \
   WIDTH,                                                                      \
   INFO,                                                                       \
   CONVERT},
#include "ONNXDataTypes.def"
  };
#undef NoKind
  for (const DataTypeRow &row : rows) {
    if (row.id == dataType) {
      return &row;
    }
  }
  return nullptr;
}

Error unsupportedDataType(int32_t dataType) {
  return MAKE_ERR(
      strFormat("Unsupported tensor data type: %u", unsigned(dataType)),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
}

/// The row of a data type that tensors may hold, or the refusal.
Expected<const DataTypeRow *> tensorDataType(int32_t dataType) {
  const DataTypeRow *row = findDataType(dataType);
  if (!row || !row->tensorKind) {
    return unsupportedDataType(dataType);
  }
  return row;
}

/// The type of the values of \p in of dimensions \p dims: its data type's
/// kind, or what a type text in its doc string says instead. Strides of the
/// doc string apply to a kind of the table only with \p applyDocStrides.
Expected<Type> tensorProtoType(const onnx::TensorProto &in,
                               const DataTypeRow &row,
                               llvm::ArrayRef<dim_t> dims,
                               bool useTarqCustomOps, bool applyDocStrides) {
  const bool docDecides =
      (row.doc == DocType::Always ||
       (row.doc == DocType::WhenPresent && in.has_doc_string())) &&
      isTypeTextDocString(in.doc_string(), useTarqCustomOps);
  if (docDecides) {
    return parseTypeFromDocString(in.doc_string(), dims, useTarqCustomOps);
  }
  const ElemKind kind = *row.tensorKind;
  Type ty;
  if (isQuantizedElemKind(kind)) {
    ASSIGN_VALUE_OR_RETURN_ERR(ty, checkedQuantType(kind, dims, 1.0f, 0));
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(ty, checkedType(kind, dims));
  }
  if (applyDocStrides && in.has_doc_string()) {
    DimsVector strides;
    ASSIGN_VALUE_OR_RETURN_ERR(strides,
                               getStridesFromDocString(in.doc_string()));
    if (!strides.empty()) {
      RETURN_IF_ERR(applyStrides(ty, strides));
    }
  }
  return ty;
}

/// The number of values a source holds, -1 when it is not available.
int64_t sourceCount(const onnx::TensorProto &in, ValueSource src,
                    const std::string &data) {
  switch (src) {
  case ValueSource::None:
    return -1;
  case ValueSource::Raw:
    if (!data.empty()) {
      return int64_t(data.size());
    }
    return in.has_raw_data() ? int64_t(in.raw_data().size()) : -1;
  case ValueSource::Float:
    return in.float_data_size() ? in.float_data_size() : -1;
  case ValueSource::Int32:
  case ValueSource::Int32AsBool:
    return in.int32_data_size() ? in.int32_data_size() : -1;
  case ValueSource::Int64:
    return in.int64_data_size() ? in.int64_data_size() : -1;
  }
  return -1;
}

} // namespace

Error loadTensor(const onnx::TensorProto &in, Tensor *T, bool useTarqCustomOps,
                 const std::string &data) {
  CHECK(T) << "loadTensor: no destination";
  DimsVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, loadDims(in.dims(), in.name()));
  const DataTypeRow *row;
  ASSIGN_VALUE_OR_RETURN_ERR(row, tensorDataType(in.data_type()));
  Type ty;
  ASSIGN_VALUE_OR_RETURN_ERR(ty, tensorProtoType(in, *row, dims,
                                                 useTarqCustomOps,
                                                 /* applyDocStrides */ true));
  RETURN_IF_ERR(checkFusedRows(ty, in.name()));
  const unsigned rawWidth = row->rawWidth;
  // The data's element width and the element kind's size must agree, or the
  // values could not fill the tensor exactly.
  RETURN_ERR_IF_NOT(
      ty.getElementSize() == rawWidth,
      strFormat("Tensor %s of data type %s holds %u-byte elements, but its "
                "element kind %s has %u-byte elements",
                in.name().c_str(), row->name, rawWidth,
                ty.getElementName().str().c_str(), ty.getElementSize()),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);

  ValueSource src = ValueSource::Raw;
  int64_t count = -1;
  for (ValueSource candidate : row->sources) {
    count = sourceCount(in, candidate, data);
    if (count >= 0) {
      src = candidate;
      break;
    }
  }
  // A tensor without elements needs no values (ONNX writes none for it).
  if (count < 0 && ty.getSizeInBytes() == 0) {
    T->reset(ty);
    return Error::success();
  }
  RETURN_ERR_IF_NOT(count >= 0,
                    std::string("Unsupported Tensor format for ") +
                        row->name + ", name: " + in.name(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);

  // Storage positions include the padding that non-dense strides leave.
  const size_t bytes = ty.getSizeInBytes();
  const size_t positions = bytes / ty.getElementSize();
  const size_t expected = src == ValueSource::Raw ? bytes : positions;
  RETURN_ERR_IF_NOT(
      uint64_t(count) == expected,
      strFormat("Tensor %s of type %s needs %zu %s, but the model gives %lld",
                in.name().c_str(), ty.toString().c_str(), expected,
                src == ValueSource::Raw ? "bytes of raw data" : "values",
                (long long)count),
      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);

  T->reset(ty);
  char *dst = T->getUnsafePtr();
  if (expected == 0) {
    return Error::success();
  }
  switch (src) {
  case ValueSource::None:
    break;
  case ValueSource::Raw: {
    const std::string &raw = data.empty() ? in.raw_data() : data;
    std::memcpy(dst, raw.data(), bytes);
    if (ty.getElementType() == ElemKind::BoolTy) {
      // A bool byte other than 0 or 1 is not a value of bool.
      for (size_t i = 0; i < bytes; ++i) {
        dst[i] = dst[i] != 0;
      }
    }
    break;
  }
  case ValueSource::Float:
    std::memcpy(dst, in.float_data().data(), positions * sizeof(float));
    break;
  case ValueSource::Int32:
    std::memcpy(dst, in.int32_data().data(), positions * sizeof(int32_t));
    break;
  case ValueSource::Int64:
    std::memcpy(dst, in.int64_data().data(), positions * sizeof(int64_t));
    break;
  case ValueSource::Int32AsBool:
    for (size_t i = 0; i < positions; ++i) {
      dst[i] = in.int32_data(int(i)) != 0;
    }
    break;
  }
  return Error::success();
}

Expected<bool>
ONNXModelLoader::loadFromTable(const llvm::StringMap<OperatorLoader> &table,
                               llvm::StringRef typeName,
                               const onnx::NodeProto &op, ArgumentMap &dict) {
  auto it = table.find(typeName);
  if (it == table.end()) {
    return false;
  }
  RETURN_IF_ERR((this->*(it->second))(op, dict));
  return true;
}

Error onnxTensorDataTypeToElemKind(int32_t onnxType, ElemKind *elemTy) {
  const DataTypeRow *row = findDataType(onnxType);
  RETURN_ERR_IF_NOT(row && row->valueInfoKind,
                    strFormat("Don't know how to convert ONNX tensor data "
                              "type %d to ElemKind",
                              onnxType));
  *elemTy = *row->valueInfoKind;
  return Error::success();
}

Expected<ElemKind>
ONNXModelLoader::convertTensorProtoDataType(onnx::TensorProto_DataType t) {
  const DataTypeRow *row = findDataType(t);
  RETURN_ERR_IF_NOT(row && row->convertKind, "Non supported ONNX type");
  return *row->convertKind;
}

namespace {

/// Whether \p pred holds for every element of \p T, visited in logical
/// order; elements beyond the bytes a partial tensor holds are not visited.
template <typename ElemTy, typename Pred>
bool allElements(const Tensor &T, Pred pred) {
  const Type &ty = T.getType();
  auto dims = ty.dims();
  auto strides = ty.strides();
  const size_t n = ty.size();
  const size_t held = T.getUnpaddedSizeInBytes() / sizeof(ElemTy);
  const auto *base = reinterpret_cast<const ElemTy *>(T.getUnsafePtr());
  if (n == 0 || held == 0) {
    return true;
  }
  dim_t idx[maxTensorDimensions] = {0};
  for (size_t k = 0; k < n; ++k) {
    size_t pos = 0;
    for (size_t d = 0, e = dims.size(); d < e; ++d) {
      pos += size_t(idx[d]) * strides[d];
    }
    if (pos < held && !pred(base[pos])) {
      return false;
    }
    for (size_t d = dims.size(); d-- > 0;) {
      if (++idx[d] < dims[d]) {
        break;
      }
      idx[d] = 0;
    }
  }
  return true;
}

/// The zero test of the fused row-wise kinds whose rows end in a float or a
/// float16 scale and offset.
bool isZeroFusedRows(const Tensor &T, float allowedError, bool fp16Params) {
  const Type &ty = T.getType();
  if (ty.getNumDims() != 2) {
    return true;
  }
  const size_t rows = ty.dims()[0];
  const size_t width = ty.dims()[1];
  const size_t paramBytes = fp16Params ? 4 : 8;
  if (width < paramBytes) {
    return true;
  }
  const size_t rowStride = ty.strides()[0];
  const char *base = T.getUnsafePtr();
  for (size_t r = 0; r < rows; ++r) {
    const char *row = base + r * rowStride;
    if ((r * rowStride + width) > T.getUnpaddedSizeInBytes()) {
      break;
    }
    float scale, offset;
    if (fp16Params) {
      float16 s, o;
      std::memcpy(&s, row + width - 4, 2);
      std::memcpy(&o, row + width - 2, 2);
      scale = s;
      offset = o;
    } else {
      std::memcpy(&scale, row + width - 8, 4);
      std::memcpy(&offset, row + width - 4, 4);
    }
    for (size_t i = 0; i < width - paramBytes; ++i) {
      const float v = float(uint8_t(row[i])) * scale + offset;
      if (!(std::fabs(v) <= allowedError)) {
        return false;
      }
    }
  }
  return true;
}

} // namespace

bool isZeroTensor(const Tensor &T, float allowedError) {
  const Type &ty = T.getType();
  const int32_t zp = ty.getOffset();
  switch (ty.getElementType()) {
  case ElemKind::UInt8FusedQTy:
    return isZeroFusedRows(T, allowedError, false);
  case ElemKind::UInt8FusedFP16QTy:
    return isZeroFusedRows(T, allowedError, true);
  case ElemKind::FloatTy:
    return allElements<float>(T, [](float v) { return v == 0.0f; });
  case ElemKind::Float64Ty:
    return allElements<double>(T, [](double v) { return v == 0.0; });
  case ElemKind::Float16Ty:
  case ElemKind::BFloat16Ty:
    // Both zeros have every bit but the sign clear.
    return allElements<uint16_t>(T,
                                 [](uint16_t v) { return (v & 0x7FFF) == 0; });
  case ElemKind::Int8QTy:
    return allElements<int8_t>(T, [zp](int8_t v) { return v == zp; });
  case ElemKind::UInt8QTy:
  case ElemKind::UInt4FusedFP16QTy:
  case ElemKind::UInt4FusedQTy:
    return allElements<uint8_t>(T, [zp](uint8_t v) { return v == zp; });
  case ElemKind::Int16QTy:
    return allElements<int16_t>(T, [zp](int16_t v) { return v == zp; });
  case ElemKind::Int32QTy:
    return allElements<int32_t>(T, [zp](int32_t v) { return v == zp; });
  case ElemKind::Int64QTy:
    return allElements<int64_t>(T, [zp](int64_t v) { return v == zp; });
  case ElemKind::UInt8ITy:
  case ElemKind::BoolTy:
    return allElements<uint8_t>(T, [](uint8_t v) { return v == 0; });
  case ElemKind::Int32ITy:
    return allElements<int32_t>(T, [](int32_t v) { return v == 0; });
  case ElemKind::Int64ITy:
    return allElements<int64_t>(T, [](int64_t v) { return v == 0; });
  }
  return false;
}

//===----------------------------------------------------------------------===//
// Value-info types and symbolic dimensions
//===----------------------------------------------------------------------===//

namespace {

/// The symbol definitions as a table; the first bad entry is the error.
Expected<llvm::StringMap<dim_t>> buildSymbolTable() {
  llvm::StringMap<dim_t> table;
  for (const std::string &entry : onnxDefineSymbol) {
    auto parts = llvm::StringRef(entry).split(',');
    RETURN_ERR_IF_NOT(!parts.first.empty(),
                      "ONNX defined symbol name is empty.");
    uint64_t value;
    // Radix 0: "0x", "0b", "0o" and a leading "0" pick the base.
    RETURN_ERR_IF_NOT(!parts.second.getAsInteger(0, value) &&
                          value <= UINT32_MAX,
                      strFormat("ONNX defined symbol value '%s' is invalid.",
                                parts.second.str().c_str()));
    table[parts.first] = dim_t(value);
  }
  return table;
}

Expected<DimsVector> getProtoShape(const onnx::TensorShapeProto &shape) {
  RETURN_ERR_IF_NOT(size_t(shape.dim_size()) <= maxTensorDimensions,
                    strFormat("Tensor shape proto has %d dimensions; at most "
                              "%u are supported",
                              shape.dim_size(), maxTensorDimensions),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  DimsVector dims;
  llvm::Optional<llvm::StringMap<dim_t>> symbols;
  for (const auto &d : shape.dim()) {
    if (d.has_dim_value()) {
      const int64_t v = d.dim_value();
      RETURN_ERR_IF_NOT(v >= 0 && uint64_t(v) <= UINT32_MAX,
                        strFormat("Tensor shape proto has the dimension "
                                  "%lld, outside [0, 4294967295]",
                                  (long long)v),
                        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
      dims.push_back(dim_t(v));
    } else if (d.has_dim_param()) {
      if (!symbols) {
        llvm::StringMap<dim_t> table;
        ASSIGN_VALUE_OR_RETURN_ERR(table, buildSymbolTable());
        symbols = std::move(table);
      }
      auto it = symbols->find(d.dim_param());
      RETURN_ERR_IF_NOT(
          it != symbols->end() && it->second != 0,
          strFormat("ONNX model symbol '%s' is undefined. Define the symbol "
                    "with the following command line option: "
                    "-onnx-define-symbol=%s,<value> and each 'dim_value' of "
                    "tensor shape proto must be greater than 0.",
                    d.dim_param().c_str(), d.dim_param().c_str()));
      dims.push_back(it->second);
    } else {
      RETURN_ERR("Tensor shape proto has no 'dim_value' or 'dim_param' "
                 "field!");
    }
  }
  return dims;
}

/// The shape of a value info, no dimensions when it has none.
Expected<DimsVector> getValueInfoShape(const onnx::ValueInfoProto &in) {
  if (!in.type().has_tensor_type() || !in.type().tensor_type().has_shape()) {
    return DimsVector();
  }
  return getProtoShape(in.type().tensor_type().shape());
}

int32_t getValueInfoElemType(const onnx::ValueInfoProto &in) {
  return in.type().has_tensor_type() ? in.type().tensor_type().elem_type() : 0;
}

/// Builds the argument map of \p op; a later attribute of a name wins.
ONNXModelLoader::ArgumentMap loadArgumentMap(const onnx::NodeProto &op) {
  ONNXModelLoader::ArgumentMap dict;
  for (const auto &arg : op.attribute()) {
    dict[arg.name()] = &arg;
  }
  return dict;
}

} // namespace

Expected<Type> ONNXModelLoader::getTensorType(const onnx::ValueInfoProto &in) {
  DimsVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, getValueInfoShape(in));
  Type T;
  if (useTarqCustomOps_) {
    ASSIGN_VALUE_OR_RETURN_ERR(
        T, parseTypeFromDocString(in.doc_string(), dims, true));
  } else {
    ElemKind kind;
    RETURN_IF_ERR(
        onnxTensorDataTypeToElemKind(getValueInfoElemType(in), &kind));
    if (isQuantizedElemKind(kind)) {
      ASSIGN_VALUE_OR_RETURN_ERR(T, checkedQuantType(kind, dims, 1.0f, 0));
    } else {
      ASSIGN_VALUE_OR_RETURN_ERR(T, checkedType(kind, dims));
    }
  }
  return T;
}

Expected<Type> ONNXModelLoader::getTensorType(const onnx::TensorProto &in) {
  DimsVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, loadDims(in.dims(), in.name()));
  const DataTypeRow *row;
  ASSIGN_VALUE_OR_RETURN_ERR(row, tensorDataType(in.data_type()));
  Type T;
  ASSIGN_VALUE_OR_RETURN_ERR(T, tensorProtoType(in, *row, dims,
                                                useTarqCustomOps_,
                                                /* applyDocStrides */ false));
  RETURN_IF_ERR(checkFusedRows(T, in.name()));
  return T;
}

//===----------------------------------------------------------------------===//
// Tensor files
//===----------------------------------------------------------------------===//

Expected<onnx::GraphProto> parseOnnxFile(const std::string &fileName) {
  std::ifstream inputFileStream(fileName, std::ios::in | std::ios::binary);
  RETURN_ERR_IF_NOT(inputFileStream,
                    "Can't find the input file for " + fileName);
  google::protobuf::io::IstreamInputStream rawInput(&inputFileStream);
  google::protobuf::io::CodedInputStream codedInput(&rawInput);
  codedInput.SetTotalBytesLimit(INT_MAX);
  onnx::GraphProto graph;
  RETURN_ERR_IF_NOT(graph.ParseFromCodedStream(&codedInput),
                    "Failed to parse GraphProto from " + fileName);
  return graph;
}

Error fillPlaceholders(const onnx::GraphProto &inputGroup,
                       PlaceholderBindings *bindings,
                       std::vector<Tensor> *partialTensorPayloads,
                       bool usingTarqCustomOps) {
  CHECK(bindings) << "fillPlaceholders: no bindings";
  llvm::StringMap<Placeholder *> byName;
  for (const auto &entry : bindings->pairs()) {
    byName.try_emplace(entry.first->getName(), entry.first);
  }
  for (const auto &in : inputGroup.initializer()) {
    const std::string legal = legalizeName(in.name());
    Placeholder *PH = byName.lookup(legal);
    Tensor *T = PH ? bindings->get(PH) : nullptr;
    RETURN_ERR_IF_NOT(T, "Missing " + in.name() + ", Tarq legalized name " +
                             legal);
    const Type fullType = T->getType();
    const size_t fullSize = T->getSizeInBytes();

    Tensor loaded;
    RETURN_IF_ERR(loadTensor(in, &loaded, usingTarqCustomOps));
    const size_t loadedSize = loaded.getSizeInBytes();
    // The bound tensor keeps its placeholder's type: a tensor of the same
    // size must be of that very type, a smaller one of its element type.
    RETURN_ERR_IF_NOT(
        loadedSize != fullSize || loaded.getType().isEqual(fullType),
        strFormat("Tensor %s of type %s does not match the type %s of "
                  "placeholder %s",
                  in.name().c_str(), loaded.getType().toString().c_str(),
                  fullType.toString().c_str(), legal.c_str()));
    RETURN_ERR_IF_NOT(
        loaded.getElementType() == fullType.getElementType(),
        strFormat("Tensor %s holds %s elements, but placeholder %s holds %s",
                  in.name().c_str(),
                  loaded.getType().getElementName().str().c_str(),
                  legal.c_str(), fullType.getElementName().str().c_str()));
    RETURN_ERR_IF_NOT(
        loadedSize <= fullSize,
        strFormat("Tensor %s of %zu bytes does not fit the %zu bytes of "
                  "placeholder %s",
                  in.name().c_str(), loadedSize, fullSize, legal.c_str()));
    if (loadedSize == fullSize) {
      *T = std::move(loaded);
      continue;
    }

    const char *how =
        partialTensorPayloads ? "Loading " : "Loading and padding ";
    VLOG(1) << how << in.name() << ", Tarq legalized name " << legal
            << " as a partial tensor: partial size="
            << loaded.getType().toString()
            << " full size=" << fullType.toString();
    if (partialTensorPayloads) {
      // The list owns the bytes; the bound tensor views them under the full
      // type. Moving a tensor keeps its buffer, so the view stays valid.
      char *bytes = loaded.getUnsafePtr();
      partialTensorPayloads->push_back(std::move(loaded));
      *T = Tensor(bytes, fullType, loadedSize);
      continue;
    }
    Tensor padded(fullType);
    if (loadedSize) {
      std::memcpy(padded.getUnsafePtr(), loaded.getUnsafePtr(), loadedSize);
    }
    std::memset(padded.getUnsafePtr() + loadedSize, 0, fullSize - loadedSize);
    *T = std::move(padded);
  }
  return Error::success();
}

Error fillPlaceholders(const std::string &fileName,
                       PlaceholderBindings *bindings,
                       std::vector<Tensor> *partialTensorPayloads,
                       bool usingTarqCustomOps) {
  onnx::GraphProto graph;
  ASSIGN_VALUE_OR_RETURN_ERR(graph, parseOnnxFile(fileName));
  return fillPlaceholders(graph, bindings, partialTensorPayloads,
                          usingTarqCustomOps);
}

//===----------------------------------------------------------------------===//
// Model reading
//===----------------------------------------------------------------------===//

Expected<onnx::ModelProto>
ONNXModelLoader::loadProto(google::protobuf::io::ZeroCopyInputStream &iStream) {
  google::protobuf::io::CodedInputStream codedStream(&iStream);
  // Models larger than the library's default limit parse too.
  codedStream.SetTotalBytesLimit(INT_MAX);
  onnx::ModelProto MP;
  RETURN_ERR_IF_NOT(MP.ParseFromCodedStream(&codedStream),
                    "Failed to parse ModelProto",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return MP;
}

Expected<onnx::ModelProto> ONNXModelLoader::loadProto(const void *onnxModel,
                                                      size_t onnxModelSize) {
  RETURN_ERR_IF_NOT(onnxModelSize <= size_t(INT_MAX),
                    strFormat("Failed to parse ModelProto: a model of %zu "
                              "bytes is larger than the 2147483647 bytes "
                              "supported",
                              onnxModelSize),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  RETURN_ERR_IF_NOT(onnxModel || onnxModelSize == 0,
                    "Failed to parse ModelProto: no model bytes",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  google::protobuf::io::ArrayInputStream arrayStream(onnxModel,
                                                     int(onnxModelSize));
  return loadProto(arrayStream);
}

namespace {

/// Prints the diagnostics of the protobuf text parser.
class OnnxTxtErrCollector : public google::protobuf::io::ErrorCollector {
public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string &message) override {
    llvm::errs() << strFormat("ONNX parsing error at [%d, %d]: ", line,
                              int(column))
                 << message << "\n";
  }
  void AddWarning(int line, google::protobuf::io::ColumnNumber column,
                  const std::string &message) override {
    llvm::errs() << strFormat("ONNX parsing warning at [%d, %d]: ", line,
                              int(column))
                 << message << "\n";
  }
};

Error parseTextModel(const std::string &text, onnx::ModelProto &MP) {
  OnnxTxtErrCollector errorCollector;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errorCollector);
  RETURN_ERR_IF_NOT(parser.ParseFromString(text, &MP),
                    "Failed to parse ModelProto",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

/// A record of a zipped model; a missing or unreadable one is an invalid
/// model.
Expected<std::string> readZipRecord(ZipReader &zip, const std::string &name,
                                    const std::string &fileName) {
  auto record = zip.getRecord(name);
  if (!record) {
    const std::string why = ERR_TO_STRING(record.takeError());
    return MAKE_ERR(strFormat("Cannot read the record %s of the zipped model "
                              "%s: %s",
                              name.c_str(), fileName.c_str(), why.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  return std::move(*record);
}

Expected<onnx::ModelProto> loadZipProto(const std::string &filename) {
  auto opened = ZipReader::open(filename);
  if (!opened) {
    const std::string why = ERR_TO_STRING(opened.takeError());
    return MAKE_ERR(strFormat("Cannot open the zipped model %s: %s",
                              filename.c_str(), why.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  ZipReader &zip = **opened;
  onnx::ModelProto MP;
  {
    std::string model;
    ASSIGN_VALUE_OR_RETURN_ERR(model, readZipRecord(zip, "model", filename));
    if (!MP.ParseFromString(model)) {
      MP.Clear();
      RETURN_IF_ERR(parseTextModel(model, MP));
    }
  }
  std::string weights;
  ASSIGN_VALUE_OR_RETURN_ERR(weights, readZipRecord(zip, "weights", filename));
  // The leading decimal number; text without one counts as no weights.
  const long long numWeights = std::strtoll(weights.c_str(), nullptr, 10);
  onnx::GraphProto *graph = MP.mutable_graph();
  for (long long i = 0; i < numWeights && i <= INT32_MAX; ++i) {
    const std::string name = "weight_" + std::to_string(i);
    std::string record;
    ASSIGN_VALUE_OR_RETURN_ERR(record, readZipRecord(zip, name, filename));
    RETURN_ERR_IF_NOT(graph->add_initializer()->ParseFromString(record),
                      strFormat("Failed to parse the TensorProto of the "
                                "record %s of the zipped model %s",
                                name.c_str(), filename.c_str()),
                      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  return MP;
}

} // namespace

namespace {

/// Refuses a parsed model that holds nothing of a model: protobuf reads an
/// empty file, and many text files, as a message without fields, which is
/// no model at all (every ONNX model states its ir_version).
Error checkReadableModel(const onnx::ModelProto &MP, const std::string &what) {
  RETURN_ERR_IF_NOT(MP.has_ir_version(),
                    what + " is not a readable ONNX model.",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

Expected<onnx::ModelProto> readModelFile(const std::string &filename,
                                         bool zipMode,
                                         const std::string *inputStringPtr) {
  if (zipMode) {
    RETURN_ERR_IF_NOT(
        !inputStringPtr,
        "OnnxModelLoader load from string for zip mode not supported");
    return loadZipProto(filename);
  }
  const bool textForm = filename.find(".onnxtxt") != std::string::npos;
  if (inputStringPtr) {
    if (textForm) {
      onnx::ModelProto MP;
      RETURN_IF_ERR(parseTextModel(*inputStringPtr, MP));
      return MP;
    }
    // The bytes are read in place.
    return ONNXModelLoader::loadProto(inputStringPtr->data(),
                                      inputStringPtr->size());
  }
  // A directory opens as a stream that reads nothing.
  RETURN_ERR_IF_NOT(!llvm::sys::fs::is_directory(filename),
                    strFormat("The file %s is a directory, not a readable "
                              "ONNX model.",
                              filename.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  std::ifstream ff(filename, std::ios::in | std::ios::binary);
  RETURN_ERR_IF_NOT(ff,
                    strFormat("Can't find the model or network files for %s.",
                              filename.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  if (!textForm) {
    google::protobuf::io::IstreamInputStream fileStream(&ff);
    return ONNXModelLoader::loadProto(fileStream);
  }
  std::string text((std::istreambuf_iterator<char>(ff)),
                   std::istreambuf_iterator<char>());
  onnx::ModelProto MP;
  RETURN_IF_ERR(parseTextModel(text, MP));
  return MP;
}

} // namespace

Expected<onnx::ModelProto>
ONNXModelLoader::loadProto(const std::string &filename, bool zipMode,
                           const std::string *inputStringPtr) {
  onnx::ModelProto MP;
  ASSIGN_VALUE_OR_RETURN_ERR(MP,
                             readModelFile(filename, zipMode, inputStringPtr));
  RETURN_IF_ERR(checkReadableModel(
      MP, inputStringPtr ? "The model bytes given for " + filename
                         : "The file " + filename));
  return MP;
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
    RETURN_ERR_IF_NOT(value, missing.str());
    return *value;
  }

  Expected<int> getInt(llvm::StringRef key) const {
    const std::string *value = lookup(key);
    RETURN_ERR_IF_NOT(value, "Did not find value for " + key.str());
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
  return MAKE_ERR("Did not find value for " + key.str());
}

} // namespace

Error ONNXModelLoader::setupPartitions(onnx::ModelProto &modelDef,
                                       runtime::PrePartitionedConfig &PPC,
                                       llvm::StringRef rootName,
                                       int numPartitions) {
  const MetadataIndex meta(modelDef);
  RETURN_ERR_IF_NOT(
      numPartitions > 0,
      strFormat("The model declares %d partitions", numPartitions));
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
                        "Function must be empty to load into.");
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
  (void)weightsCount;
  (void)weightDescriptors;
  const MetadataIndex meta(modelDef);
  if (!meta.lookup(originNameToUniqueOffsetMappingSignifier)) {
    LOG(WARNING) << "Did not find \""
                 << originNameToUniqueOffsetMappingSignifier
                 << "\" in ONNX model, skipping setting updated TQP map.";
    return Error::success();
  }
  if (!meta.lookup(c2WithQParamsSignifier)) {
    LOG(WARNING) << "Did not find \"" << c2WithQParamsSignifier
                 << "\" in ONNX model, skipping setting updated TQP map.";
    return Error::success();
  }
  // The real parameters live in a Caffe2 network that only the Caffe2
  // importer can read.
  return MAKE_ERR("Updating dummy quantization parameters needs the Caffe2 "
                  "importer, which this build does not have");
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
                  offset, (unsigned long)updatedTQPs_.size()));
    auto it = originMap.find(parts.first.str());
    RETURN_ERR_IF_NOT(it != originMap.end(),
                      strFormat("Did not find matching TQP for %s",
                                parts.first.str().c_str()));
    updatedTQPs_[offset] = it->second;
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Construction
//===----------------------------------------------------------------------===//

void ONNXModelLoader::reportResult(Error err, Error *errPtr) {
  if (errPtr) {
    *errPtr = std::move(err);
    return;
  }
  EXIT_ON_ERR(std::move(err));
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
  RETURN_ERR_IF_NOT(PPC, "No PrePartitionConfig to load partitions into");
  RETURN_IF_ERR(setupPartitions(modelDef, *PPC, funName, *numPartitions));
  return Error::success();
}

ONNXModelLoader::ONNXModelLoader(const std::string &modelDescFilename,
                                 llvm::ArrayRef<const char *> tensorNames,
                                 llvm::ArrayRef<TypeRef> types, Function &F,
                                 Error *errPtr, bool zipMode,
                                 BackendSpecificNodeInfo *perNodeOpts,
                                 bool disableConstFoldInLoader,
                                 bool loadIntoExistingModule, const Backend *B,
                                 const std::string *inputStringPtr)
    : Base(tensorNames, types, &F, errPtr, loadIntoExistingModule),
      perNodeOpts_(perNodeOpts) {
  if (errPtr && *errPtr) {
    return;
  }
  if (disableConstFoldInLoader) {
    constantFoldLoaderOps_ = false;
  }
  auto load = [&]() -> Error {
    onnx::ModelProto modelDef;
    ASSIGN_VALUE_OR_RETURN_ERR(
        modelDef, loadProto(modelDescFilename, zipMode, inputStringPtr));
    RETURN_IF_ERR(loadModel(modelDef, tensorNames, types, B,
                            /* loadInputsAsPlaceholdersForOnnx */ true));
    return Error::success();
  };
  reportResult(load(), errPtr);
}

ONNXModelLoader::ONNXModelLoader(
    const std::string &modelDescFilename,
    llvm::ArrayRef<const char *> tensorNames, llvm::ArrayRef<TypeRef> types,
    Module &mod, llvm::StringRef funName, runtime::PrePartitionedConfig *PPC,
    Error *errPtr, bool zipMode, BackendSpecificNodeInfo *perNodeOpts,
    bool loadIntoExistingModule, bool disableConstFoldInLoader,
    const Backend *B, const std::string *inputStringPtr)
    : Base(tensorNames, types, mod, errPtr, loadIntoExistingModule),
      perNodeOpts_(perNodeOpts) {
  if (errPtr && *errPtr) {
    return;
  }
  if (disableConstFoldInLoader) {
    constantFoldLoaderOps_ = false;
  }
  auto load = [&]() -> Error {
    onnx::ModelProto modelDef;
    ASSIGN_VALUE_OR_RETURN_ERR(
        modelDef, loadProto(modelDescFilename, zipMode, inputStringPtr));
    RETURN_IF_ERR(setupModuleFunction(modelDef, funName, PPC));
    RETURN_IF_ERR(loadModel(modelDef, tensorNames, types, B,
                            /* loadInputsAsPlaceholdersForOnnx */ true));
    return Error::success();
  };
  reportResult(load(), errPtr);
}

ONNXModelLoader::ONNXModelLoader(Function &F, Error *errPtr)
    : Base({}, {}, &F, errPtr, /* loadIntoExistingModule */ false) {}

ONNXModelLoader::ONNXModelLoader(
    const void *model, uint32_t modelSize, uint32_t weightsCount,
    const onnxTensorDescriptorV1 *weightDescriptors, Function &F,
    bool loadInputsAsPlaceholdersForOnnx, Error *errPtr, bool constFoldInLoader,
    BackendSpecificNodeInfo *perNodeOpts)
    : Base({}, {}, &F, errPtr, /* loadIntoExistingModule */ true),
      perNodeOpts_(perNodeOpts) {
  if (errPtr && *errPtr) {
    return;
  }
  constantFoldLoaderOps_ = constFoldInLoader;
  auto load = [&]() -> Error {
    onnx::ModelProto modelDef;
    ASSIGN_VALUE_OR_RETURN_ERR(modelDef, loadProto(model, modelSize));
    RETURN_IF_ERR(loadWeights(weightsCount, weightDescriptors));
    RETURN_IF_ERR(
        loadModel(modelDef, {}, {}, nullptr, loadInputsAsPlaceholdersForOnnx));
    return Error::success();
  };
  reportResult(load(), errPtr);
}

ONNXModelLoader::ONNXModelLoader(
    const void *model, uint32_t modelSize, uint32_t weightsCount,
    const onnxTensorDescriptorV1 *weightDescriptors, Module &mod,
    llvm::StringRef funName, runtime::PrePartitionedConfig *PPC,
    bool loadInputsAsPlaceholdersForOnnx, Error *errPtr, bool constFoldInLoader,
    BackendSpecificNodeInfo *perNodeOpts,
    std::map<std::string, Type> *staticPlaceholderTypes, bool replaceDummyTQPs,
    bool clipQuantRangeToFP16)
    : Base({}, {}, mod, errPtr, /* loadIntoExistingModule */ true,
           /* originNameToTQPMap */ nullptr,
           /* loadUniquedDummyQParams */ false, replaceDummyTQPs,
           /* replaceZeroScaleFP16 */ false, clipQuantRangeToFP16),
      perNodeOpts_(perNodeOpts), staticTypeMap_(staticPlaceholderTypes) {
  if (errPtr && *errPtr) {
    return;
  }
  constantFoldLoaderOps_ = constFoldInLoader;
  auto load = [&]() -> Error {
    onnx::ModelProto modelDef;
    ASSIGN_VALUE_OR_RETURN_ERR(modelDef, loadProto(model, modelSize));
    if (replaceDummyTQPs_) {
      for (const auto &entry : modelDef.metadata_props()) {
        if (entry.key() == clipQuantRangeToFP16Key && entry.value() == "1") {
          LOG(INFO) << "ONNXModelLoader found enabled " << entry.key();
          clipQuantRangeToFP16_ = true;
          break;
        }
      }
      RETURN_IF_ERR(
          setupUpdatedTQPMap(modelDef, weightsCount, weightDescriptors));
    }
    RETURN_IF_ERR(loadWeights(weightsCount, weightDescriptors));
    RETURN_IF_ERR(setupModuleFunction(modelDef, funName, PPC));
    RETURN_IF_ERR(
        loadModel(modelDef, {}, {}, nullptr, loadInputsAsPlaceholdersForOnnx));
    if (loadInputsAsPlaceholdersForOnnx) {
      setupPositionalIO(modelDef.graph());
    }
    return Error::success();
  };
  reportResult(load(), errPtr);
}

ONNXModelLoader::~ONNXModelLoader() = default;

//===----------------------------------------------------------------------===//
// Loading a model
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::setVersion(const onnx::ModelProto &MP) {
  irVersion_ = uint64_t(MP.ir_version());
  opsetVersion_ = 0;
  RETURN_IF_ERR(checkReadableModel(MP, "The model"));
  // A negative ir_version is as unsupported as a small one.
  RETURN_ERR_IF_NOT(
      MP.ir_version() >= 3,
      "This ONNX model with ir_version < 3 is too old to be supported.",
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ONNX_VERSION);
  for (const auto &imp : MP.opset_import()) {
    if (!imp.has_domain() || imp.domain().empty()) {
      RETURN_ERR_IF_NOT(imp.version() > 0,
                        "The opset of this ONNX model is not supported.");
      opsetVersion_ = uint64_t(imp.version());
      return Error::success();
    }
  }
  return MAKE_ERR("The opset of this ONNX model is not supported.");
}

Error ONNXModelLoader::loadModel(onnx::ModelProto &modelDef,
                                 llvm::ArrayRef<const char *> tensorNames,
                                 llvm::ArrayRef<TypeRef> types,
                                 const Backend *B,
                                 bool loadInputsAsPlaceholdersForOnnx) {
  useTarqCustomOps_ = modelDef.producer_name() == tarqONNXWriterProducerName;
  RETURN_IF_ERR(setVersion(modelDef));
  // The graph is read in place: copying it would copy every weight.
  onnx::GraphProto &graph = *modelDef.mutable_graph();
  RETURN_IF_ERR(checkInputs(graph, tensorNames, types));
  RETURN_IF_ERR(collectStaticInputs(graph));
  RETURN_IF_ERR(setupOrigStaticTypeMap(graph));
  RETURN_IF_ERR(loadInitializers(graph));
  if (tensorNames.empty() && types.empty()) {
    RETURN_IF_ERR(loadInputs(graph, loadInputsAsPlaceholdersForOnnx));
  }
  RETURN_IF_ERR(loadNetwork(graph, /* isConstFoldSubgraph */ false));
  RETURN_IF_ERR(setOutputNodes(graph));

  // A failed verification says which node broke which rule.
  if (partitionFunctions_.empty()) {
    RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.");
    RETURN_IF_ERR(function_->verifyOrError(B));
  } else {
    for (const auto &entry : partitionFunctions_) {
      RETURN_IF_ERR(entry.second->verifyOrError(B));
    }
  }
  // The replay functions go first, so that constants only they used are
  // unused now and go too.
  deleteConstFoldFunctions();
  deleteUnusedConstants();
  RETURN_IF_ERR(verifyDummyQParams());
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Graph inputs and static placeholders
//===----------------------------------------------------------------------===//

namespace {

Error checkStaticPH(const onnx::ValueInfoProto &valueInfo,
                    std::unordered_set<std::string> &staticInputs,
                    bool useTarqCustomOps) {
  if (useTarqCustomOps) {
    std::string offline;
    ASSIGN_VALUE_OR_RETURN_ERR(
        offline, getAttrFromDocString(staticSignifier, valueInfo.doc_string()));
    if (offline == "1") {
      staticInputs.insert(valueInfo.name());
    }
    return Error::success();
  }
  if (valueInfo.has_doc_string() && valueInfo.doc_string() == staticSignifier) {
    staticInputs.insert(valueInfo.name());
  }
  return Error::success();
}

} // namespace

Error ONNXModelLoader::checkInputs(onnx::GraphProto &net,
                                   llvm::ArrayRef<const char *> tensorNames,
                                   llvm::ArrayRef<TypeRef> types) {
  if (tensorNames.empty()) {
    return Error::success();
  }
  CHECK_EQ(tensorNames.size(), types.size())
      << "checkInputs: one type per input name";
  std::unordered_map<std::string, std::vector<int>> inputsByName;
  for (int i = 0, e = net.input_size(); i < e; ++i) {
    inputsByName[net.input(i).name()].push_back(i);
  }
  for (size_t i = 0, e = tensorNames.size(); i < e; ++i) {
    auto it = inputsByName.find(tensorNames[i] ? tensorNames[i] : "");
    if (it == inputsByName.end()) {
      continue;
    }
    for (int idx : it->second) {
      const onnx::ValueInfoProto &in = net.input(idx);
      DimsVector dims;
      ASSIGN_VALUE_OR_RETURN_ERR(dims, getValueInfoShape(in));
      auto given = types[i]->dims();
      RETURN_ERR_IF_NOT(dims.size() == given.size(),
                        "Mismatch between input image and ONNX input shape");
      for (size_t d = 1; d < dims.size(); ++d) {
        RETURN_ERR_IF_NOT(dims[d] == given[d],
                          "Mismatch between input image and ONNX input shape");
      }
      RETURN_IF_ERR(checkStaticPH(in, staticInputNames_, useTarqCustomOps_));
    }
  }
  return Error::success();
}

Error ONNXModelLoader::collectStaticInputs(onnx::GraphProto &net) {
  for (const auto &in : net.input()) {
    RETURN_IF_ERR(checkStaticPH(in, staticInputNames_, useTarqCustomOps_));
  }
  return Error::success();
}

Error ONNXModelLoader::setupOrigStaticTypeMap(onnx::GraphProto &net) {
  if (!staticTypeMap_) {
    return Error::success();
  }
  for (const auto &node : net.node()) {
    if (node.op_type() != staticPHDummyNodeName) {
      continue;
    }
    RETURN_ERR_IF_NOT(staticInputNames_.count(node.name()),
                      "Expected static input for " + node.name());
    ArgumentMap dict = loadArgumentMap(node);
    TypeRef T;
    ASSIGN_VALUE_OR_RETURN_ERR(T, loadTypeFromAttributes(0, dict));
    staticTypeMap_->emplace(node.name(), *T);
  }
  RETURN_ERR_IF_NOT(
      staticTypeMap_->size() == staticInputNames_.size(),
      strFormat("Expected to find types for all static Placeholders. %lu vs. "
                "%lu",
                (unsigned long)staticTypeMap_->size(),
                (unsigned long)staticInputNames_.size()));
  return Error::success();
}

Error ONNXModelLoader::loadInputs(onnx::GraphProto &net,
                                  bool loadInputsAsPlaceholdersForOnnx) {
  // Existing placeholders by name, gathered once.
  llvm::StringMap<Placeholder *> existing;
  if (existingModuleMode_) {
    for (Placeholder *PH : module_.getPlaceholders()) {
      existing.try_emplace(PH->getName(), PH);
    }
  }
  for (const auto &in : net.input()) {
    if (getConstantByNameOrNull(in.name())) {
      continue;
    }
    Type ty;
    ASSIGN_VALUE_OR_RETURN_ERR(ty, getTensorType(in));
    if (replaceDummyTQPs_ && ty.isQuantizedType() &&
        ty.getScale() == dummyQuantScale) {
      TensorQuantizationParams updated;
      ASSIGN_VALUE_OR_RETURN_ERR(updated, getUpdatedTQP(ty.getOffset()));
      ty.scale_ = updated.scale;
      ty.offset_ = updated.offset;
    }
    std::pair<bool, std::string> trainableLayout;
    ASSIGN_VALUE_OR_RETURN_ERR(trainableLayout,
                               getTrainableLayoutPairFromDocString(
                                   in.doc_string(), useTarqCustomOps_));
    const bool trainable = trainableLayout.first;
    const std::string &layout = trainableLayout.second;

    if (existingModuleMode_) {
      RETURN_ERR_IF_NOT(
          loadInputsAsPlaceholdersForOnnx,
          "Must load inputs as Placeholders when using existing Module.");
      if (Placeholder *PH = existing.lookup(in.name())) {
        if (ty.isFusedQuantizedType()) {
          RETURN_IF_ERR(setFusedTy(PH, module_.uniqueType(ty)));
        }
        RETURN_IF_ERR(
            verifyPreexistingStorage(PH, in.name(), ty, layout, trainable));
        namedValues_[in.name()] = PH->getOutput();
        continue;
      }
    } else if (!loadInputsAsPlaceholdersForOnnx) {
      Tensor T(ty);
      if (ty.isFusedQuantizedType()) {
        // Rows of zero codes with a zero scale and offset: every element
        // is 0, whatever the shape.
        std::memset(T.getUnsafePtr(), 0, T.getSizeInBytes());
      } else {
        T.zero();
      }
      RETURN_IF_ERR(createAndRegisterConstant(in.name(), std::move(T), "*"));
      continue;
    }

    RETURN_ERR_IF_NOT(!clipQuantRangeToFP16_ || !ty.isQuantizedType() ||
                          ty.isFusedQuantizedType(),
                      "Do not support clipQuantRangeToFP16 with unfused "
                      "quantized input Placeholders: " +
                          in.name());
    Placeholder *PH;
    ASSIGN_VALUE_OR_RETURN_ERR(
        PH, createAndRegisterPlaceholder(in.name(), module_.uniqueType(ty),
                                         staticInputNames_.count(in.name()),
                                         trainable, layout));
    const std::string key =
        getAttrOr(loaderNameSignifier, in.doc_string(), in.name());
    RETURN_ERR_IF_NOT(inputPlaceholders_.try_emplace(key, PH).second,
                      "Already had input placeholder by name " + key);
  }
  return Error::success();
}

void ONNXModelLoader::setupPositionalIO(const onnx::GraphProto &graph) {
  auto collect =
      [](const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> &values,
         const std::unordered_set<std::string> *skip,
         std::vector<std::string> &out) {
        for (const auto &value : values) {
          if (skip && skip->count(value.name())) {
            continue;
          }
          auto name =
              getAttrFromDocString(loaderNameSignifier, value.doc_string());
          if (!name) {
            ERR_TO_VOID(name.takeError(), /* log */ false);
            out.clear();
            return;
          }
          out.push_back(std::move(*name));
        }
      };
  collect(graph.input(), &staticInputNames_, orderedInputNames_);
  collect(graph.output(), nullptr, orderedOutputNames_);
}

Error ONNXModelLoader::getInputsNamesAndTypes(
    std::vector<std::string> &inTensorNames, std::vector<Type> &inTypes,
    const std::string &filename) {
  onnx::ModelProto MP;
  ASSIGN_VALUE_OR_RETURN_ERR(MP, loadProto(filename, false, nullptr));
  const onnx::GraphProto &graph = MP.graph();
  // Each initializer takes away the first remaining input of its name.
  std::unordered_map<std::string, unsigned> initializerCount;
  for (const auto &init : graph.initializer()) {
    ++initializerCount[init.name()];
  }
  for (const auto &in : graph.input()) {
    auto it = initializerCount.find(in.name());
    if (it != initializerCount.end() && it->second > 0) {
      --it->second;
      continue;
    }
    DimsVector dims;
    ASSIGN_VALUE_OR_RETURN_ERR(dims, getValueInfoShape(in));
    ElemKind kind;
    RETURN_IF_ERR(
        onnxTensorDataTypeToElemKind(getValueInfoElemType(in), &kind));
    Type T;
    ASSIGN_VALUE_OR_RETURN_ERR(T, checkedType(kind, dims));
    inTensorNames.push_back(in.name());
    inTypes.push_back(T);
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Initializers and pre-existing storage
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadInitializers(onnx::GraphProto &net) {
  for (const auto &in : net.initializer()) {
    Constant *replayed;
    ASSIGN_VALUE_OR_RETURN_ERR(replayed, replaySerializedConstFold(in, net));
    std::string layout = "*";
    if (useTarqCustomOps_) {
      ASSIGN_VALUE_OR_RETURN_ERR(
          layout, getAttrFromDocString(layoutSignifier, in.doc_string()));
    }
    Constant *C = replayed;
    if (!C) {
      if (!existingModuleMode_) {
        Tensor T;
        RETURN_IF_ERR(loadTensor(in, &T, useTarqCustomOps_));
        RETURN_IF_ERR(
            createAndRegisterConstant(in.name(), std::move(T), layout));
        continue;
      }
      // Weights given as descriptors are registered under their names; the
      // module's list is searched only for others.
      C = getConstantByNameOrNull(in.name());
      if (!C) {
        C = module_.getConstantByName(in.name());
      }
    }
    Type declared;
    ASSIGN_VALUE_OR_RETURN_ERR(declared, getTensorType(in));
    if (C && !replayed && declared.isFusedQuantizedType()) {
      RETURN_IF_ERR(setFusedTy(C, module_.uniqueType(declared)));
    }
    RETURN_IF_ERR(verifyPreexistingStorage(C, in.name(), declared, layout,
                                           /* trainable */ false));
    namedValues_[in.name()] = C->getOutput();
  }
  return Error::success();
}

Error ONNXModelLoader::verifyPreexistingStorage(const Storage *S,
                                                const std::string &name,
                                                const Type &T,
                                                const std::string &layout,
                                                bool trainable) {
  RETURN_ERR_IF_NOT(S, "Storage did not exist in Module: " + name);
  if (replaceDummyTQPs_ && T.isQuantizedType() &&
      T.getScale() == dummyQuantScale) {
    TensorQuantizationParams updated;
    ASSIGN_VALUE_OR_RETURN_ERR(updated, getUpdatedTQP(T.getOffset()));
    Type wanted = T;
    wanted.scale_ = updated.scale;
    wanted.offset_ = updated.offset;
    RETURN_ERR_IF_NOT(S->getType(0)->isEqual(wanted),
                      "Incorrect type for quant param updated existing  " +
                          S->getDebugDesc() + " Expected type " +
                          wanted.toString());
  } else {
    RETURN_ERR_IF_NOT(S->getType(0)->isEqual(T),
                      "Incorrect type for existing  " + S->getDebugDesc() +
                          " Expected type " + T.toString());
  }
  if (const auto *PH = llvm::dyn_cast<Placeholder>(S)) {
    RETURN_ERR_IF_NOT(PH->isTrainable() == trainable,
                      "Incorrect trainability for existing Storage " + name);
  }
  RETURN_ERR_IF_NOT(S->getLayout() == layout,
                    "Incorrect layout for existing Storage " + name);
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Constant folding
//===----------------------------------------------------------------------===//

Expected<bool> ONNXModelLoader::foldOperator(const onnx::NodeProto &op) {
  const uint64_t opset = opsetVersion_;
  return foldOperatorInLoader(
      op, [opset](Function *F) -> std::unique_ptr<Base> {
        auto tmpLoader = std::make_unique<ONNXModelLoader>(*F);
        tmpLoader->opsetVersion_ = opset;
        return tmpLoader;
      });
}

Expected<Constant *>
ONNXModelLoader::replaySerializedConstFold(const onnx::TensorProto &in,
                                           onnx::GraphProto &net) {
  bool hasNodeName = false;
  std::string nodeName;
  int resNo = -1;
  for (const auto &entry : in.external_data()) {
    if (entry.key() == "ConstFoldNodeName") {
      nodeName = entry.value();
      hasNodeName = true;
    } else if (entry.key() == "ConstFoldResNo") {
      ASSIGN_VALUE_OR_RETURN_ERR(resNo, getIntFromStr(entry.value()));
    }
  }
  if (!hasNodeName) {
    return nullptr;
  }
  RETURN_ERR_IF_NOT(resNo >= 0,
                    "Require ConstFoldResNo for Tarq__ConstFoldSubgraph");

  if (indexedNet_ != &net) {
    nodeIndexByName_.clear();
    for (int i = 0, e = net.node_size(); i < e; ++i) {
      nodeIndexByName_.try_emplace(loadOperatorName(net.node(i)), i);
    }
    indexedNet_ = &net;
  }
  const int nodeIdx = nodeIndexByName_.lookup(nodeName);
  const bool found = nodeIndexByName_.count(nodeName);
  RETURN_ERR_IF_NOT(
      found, strFormat("Did not find Node by name %s", nodeName.c_str()));
  onnx::NodeProto *node = net.mutable_node(nodeIdx);
  RETURN_ERR_IF_NOT(node->op_type() == constFoldSubgraphNodeName,
                    strFormat("Node %s has type %s but expected "
                              "Tarq__ConstFoldSubgraph",
                              nodeName.c_str(), node->op_type().c_str()));
  onnx::GraphProto *subgraph = nullptr;
  for (int i = 0, e = node->attribute_size(); i < e; ++i) {
    if (node->attribute(i).name() == "ConstFoldSubgraph") {
      subgraph = node->mutable_attribute(i)->mutable_g();
      break;
    }
  }
  RETURN_ERR_IF_NOT(subgraph, strFormat("Expected associated subgraph for %s",
                                        nodeName.c_str()));

  const bool existed = module_.hasFunction(nodeName);
  Function *replayF = existed ? module_.getFunction(nodeName)
                              : module_.createFunction(nodeName);
  const bool isNew = !constFoldFunctions_.count(replayF);
  if (isNew) {
    RETURN_ERR_IF_NOT(!existed,
                      strFormat("Function %s should only be processed once",
                                nodeName.c_str()));
    constFoldFunctions_.insert(replayF);
  }

  Function *savedFunction = function_;
  llvm::StringMap<Function *> savedPartitions = std::move(partitionFunctions_);
  partitionFunctions_.clear();
  function_ = replayF;
  auto restore = llvm::make_scope_exit([&] {
    function_ = savedFunction;
    partitionFunctions_ = std::move(savedPartitions);
  });

  if (isNew) {
    RETURN_IF_ERR(loadNetwork(*subgraph, /* isConstFoldSubgraph */ true));
  }
  RETURN_ERR_IF_NOT(resNo < subgraph->output_size(),
                    strFormat("ConstFoldResNo %d invalid output idx.", resNo));
  Constant *C;
  ASSIGN_VALUE_OR_RETURN_ERR(
      C, runDeserializedConstFold(in.name(), subgraph->output(resNo).name()));
  return C;
}

Expected<Constant *>
ONNXModelLoader::runDeserializedConstFold(llvm::StringRef initializerName,
                                          llvm::StringRef nodeName) {
  NodeValue value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, getNodeValueByName(nodeName));
  Node *N = value.getNode();
  std::vector<Constant *> results;
  ASSIGN_VALUE_OR_RETURN_ERR(results, foldNodeResults(N));
  RETURN_ERR_IF_NOT(!results.empty(),
                    strFormat("Constant folding did not occur for %s",
                              N->getName().str().c_str()));
  RETURN_ERR_IF_NOT(value.getResNo() < results.size(),
                    strFormat("Needed result %u from const folding results, "
                              "but only got %lu results",
                              value.getResNo(), (unsigned long)results.size()));
  Constant *C = results[value.getResNo()];
  if (C->getName() != initializerName) {
    // The storage-name table answers at once; the list is searched only on
    // a hit.
    RETURN_ERR_IF_NOT(!module_.getStorageNames().contains(initializerName) ||
                          !module_.getConstantByName(initializerName),
                      strFormat("Already had a Constant by name %s",
                                initializerName.str().c_str()));
    C->setName(initializerName);
    module_.getStorageNames().names.insert(initializerName);
  }
  RETURN_ERR_IF_NOT(!namedValues_.count(initializerName),
                    strFormat("Should not have been a Constant by name %s "
                              "registered yet",
                              initializerName.str().c_str()));
  namedValues_[initializerName] = C->getOutput();
  return C;
}

Expected<std::vector<Constant *>> ONNXModelLoader::foldNodeResults(Node *N) {
  std::vector<Constant *> results;
  if (N->isStorage()) {
    return results;
  }
  // The nodes N is computed from, inputs before users; a placeholder or a
  // side effect anywhere makes N no constant operation.
  std::vector<Node *> order;
  llvm::DenseSet<Node *> visited;
  std::vector<std::pair<Node *, unsigned>> stack{{N, 0}};
  visited.insert(N);
  while (!stack.empty()) {
    auto &top = stack.back();
    Node *cur = top.first;
    if (top.second == 0 && cur->hasSideEffects()) {
      return results;
    }
    if (top.second < cur->getNumInputs()) {
      Node *in = cur->getNthInput(top.second++).getNode();
      if (llvm::isa<Placeholder>(in)) {
        return results;
      }
      if (!in->isStorage() && visited.insert(in).second) {
        stack.push_back({in, 0});
      }
      continue;
    }
    order.push_back(cur);
    stack.pop_back();
  }

  Function *scratch = module_.createFunction("eval_replay_const_fold__");
  std::vector<Placeholder *> tmpPHs;
  auto cleanup = llvm::make_scope_exit([&] {
    module_.eraseFunction(scratch);
    for (Placeholder *PH : tmpPHs) {
      module_.erasePlaceholder(PH);
    }
  });
  llvm::DenseMap<Node *, Node *> clones;
  for (Node *orig : order) {
    Node *copy = scratch->addNode(orig->clone());
    for (unsigned i = 0, e = orig->getNumInputs(); i < e; ++i) {
      NodeValue in = orig->getNthInput(i);
      if (!in.getNode()->isStorage()) {
        copy->setNthInput(i, NodeValue(clones[in.getNode()], in.getResNo()));
      }
    }
    clones[orig] = copy;
  }
  Node *foldedN = clones[N];
  PlaceholderBindings bindings;
  for (unsigned r = 0, e = N->getNumResults(); r < e; ++r) {
    Placeholder *PH = module_.createPlaceholder(
        N->getType(r), "__CONSTFOLD__TMP__" + N->getName().str(),
        /* isTrainable */ false, "*");
    tmpPHs.push_back(PH);
    scratch->createSave("save_" + PH->getName().str(), foldedN->getNthResult(r),
                        PH);
    bindings.allocate(PH);
  }
  RETURN_IF_ERR(runConstantFunction(*scratch, bindings));
  for (Placeholder *PH : tmpPHs) {
    Tensor *T = bindings.get(PH);
    CHECK(T) << "foldNodeResults: a result lost its tensor";
    results.push_back(module_.createConstant(N->getName().str() + ".constfold",
                                             std::move(*T), "*"));
  }
  return results;
}

void ONNXModelLoader::deleteConstFoldFunctions() {
  for (Function *F : constFoldFunctions_) {
    module_.eraseFunction(F);
  }
  // Erased functions must never be erased again.
  constFoldFunctions_.clear();
}

//===----------------------------------------------------------------------===//
// Operator dispatch and network loading
//===----------------------------------------------------------------------===//

std::string ONNXModelLoader::opErrMsg(const onnx::NodeProto &op,
                                      const std::string &errMsg) const {
  return strFormat(" [Operator-'%s', opset_version-%d, ir_version-%d] : %s ",
                   loadOperatorName(op).c_str(), int32_t(opsetVersion_),
                   int32_t(irVersion_), errMsg.c_str());
}

Expected<bool> ONNXModelLoader::getBroadcast(const ArgumentMap &dict) {
  if (opsetVersion_ >= 7) {
    return true;
  }
  const onnx::AttributeProto *arg = findAttribute(dict, "broadcast");
  if (!arg) {
    return false;
  }
  int32_t broadcast;
  ASSIGN_VALUE_OR_RETURN_ERR(broadcast, loadIntValue(arg));
  return broadcast == 1;
}

bool ONNXModelLoader::hasMultidirectionalBroadcast(
    const llvm::StringRef typeName) {
  if (opsetVersion_ < 7) {
    return false;
  }
  return typeName == "Add" || typeName == "Sub" || typeName == "Mul" ||
         typeName == "Div" || typeName == "Max" || typeName == "Min" ||
         typeName == "Pow" || typeName == "Sum" || typeName == "Xor" ||
         typeName == "Or" || typeName == "Less" || typeName == "Mean" ||
         typeName == "Equal" || typeName == "Greater";
}

Error ONNXModelLoader::assignGraphInputs(const onnx::GraphProto &graph,
                                         llvm::ArrayRef<NodeValue> values) {
  RETURN_ERR_IF_NOT(size_t(graph.input_size()) == values.size(),
                    "Input size mismatch.");
  for (size_t i = 0, e = values.size(); i < e; ++i) {
    namedValues_[graph.input(int(i)).name()] = values[i];
  }
  return Error::success();
}

Expected<bool>
ONNXModelLoader::isQuantizedWithOutParams(const onnx::NodeProto &op,
                                          const ArgumentMap &dict) {
  RETURN_ERR_IF_NOT(op.input_size() > 0,
                    opErrMsg(op, "The operator has no inputs."));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  return isQuantizedElemKind(in.getElementType()) && dict.count("out_scale") &&
         dict.count("out_offset");
}

Error ONNXModelLoader::loadOperator(const onnx::NodeProto &op) {
  ArgumentMap dict = loadArgumentMap(op);
  const std::string &typeName = op.op_type();
  if (!op.name().empty()) {
    module_.registerOriginalName(op.name());
  }

  // Models of the writer's standard-operator mode carry the system's own
  // kinds that ONNX lacks in the same encoding.
  if (useTarqCustomOps_ || llvm::StringRef(typeName).startswith("Tarq_")) {
    Node *N;
    ASSIGN_VALUE_OR_RETURN_ERR(N, tryLoadTarqCustomOp(typeName, op, dict));
    if (N) {
      if (!perNodeOpts_) {
        return Error::success();
      }
      for (const auto &entry : dict) {
        llvm::StringRef attrName(entry.first);
        auto parts = attrName.split('_');
        if (parts.first != runtime::nodeOptSignifier) {
          continue;
        }
        // A key may hold no strings: the writer writes such keys too.
        const onnx::AttributeProto *arg = entry.second;
        auto &opts = (*perNodeOpts_)[N->getParent()][N][parts.second];
        opts.insert(opts.end(), arg->strings().begin(), arg->strings().end());
      }
      return Error::success();
    }
  }
  if (useTarqCustomOps_) {
    if (typeName == constFoldSubgraphNodeName ||
        typeName == staticPHDummyNodeName) {
      return Error::success();
    }
    if (typeName != "Identity") {
      Error err = MAKE_ERR("Failed to load operator " + typeName + " .",
                           ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
      err.appendToReturnStack(__FILE__, __LINE__,
                              "in the node " + loadOperatorName(op));
      return err;
    }
  }

  bool loaded;
  ASSIGN_VALUE_OR_RETURN_ERR(loaded, tryLoadCommonOperator(typeName, op, dict));
  if (loaded) {
    return Error::success();
  }
  ASSIGN_VALUE_OR_RETURN_ERR(loaded, tryLoadNNOperator(typeName, op, dict));
  if (loaded) {
    return Error::success();
  }
  // The ONNX tables by family; each answers only its own type names.
  using TryLoad = Expected<bool> (ONNXModelLoader::*)(
      llvm::StringRef, const onnx::NodeProto &, ArgumentMap &);
  static constexpr TryLoad families[] = {
      &ONNXModelLoader::tryLoadTensorOperator,
      &ONNXModelLoader::tryLoadShapeOperator,
      &ONNXModelLoader::tryLoadElementwiseOperator,
      &ONNXModelLoader::tryLoadQuantizationOperator,
      &ONNXModelLoader::tryLoadDataOperator,
      &ONNXModelLoader::tryLoadRecurrentOperator,
      &ONNXModelLoader::tryLoadControlFlowOperator,
      &ONNXModelLoader::tryLoadDetectionAudioOperator,
  };
  for (TryLoad tryLoad : families) {
    ASSIGN_VALUE_OR_RETURN_ERR(loaded, (this->*tryLoad)(typeName, op, dict));
    if (loaded) {
      return Error::success();
    }
  }
  if (typeName == "Transpose") {
    RETURN_IF_ERR(loadTranspose(op, dict, "perm"));
    return Error::success();
  }
  if (typeName == "ReduceSumSquare") {
    RETURN_IF_ERR(loadReduceOp(typeName, op, dict));
    return Error::success();
  }
  return MAKE_ERR("Failed to load operator " + typeName + " .",
                  ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
}

Error ONNXModelLoader::loadNetwork(onnx::GraphProto &net,
                                   bool isConstFoldSubgraph) {
  for (const auto &op : net.node()) {
    if (op.op_type() == staticPHDummyNodeName) {
      continue;
    }
    if (!partitionFunctions_.empty() && !isConstFoldSubgraph &&
        op.op_type() != constFoldSubgraphNodeName) {
      const onnx::AttributeProto *partitionArg = nullptr;
      for (const auto &arg : op.attribute()) {
        if (arg.name() == "partitionName") {
          partitionArg = &arg;
          break;
        }
      }
      RETURN_ERR_IF_NOT(partitionArg,
                        "partitionName not found for " + op.name());
      std::string partition;
      ASSIGN_VALUE_OR_RETURN_ERR(partition, loadStringValue(partitionArg));
      auto it = partitionFunctions_.find(partition);
      RETURN_ERR_IF_NOT(it != partitionFunctions_.end(),
                        "Did not find partition with name " + partition);
      function_ = it->second;
    }
    RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.");

    if (constantFoldLoaderOps_) {
      auto folded = foldOperator(op);
      if (!folded) {
        Error err = folded.takeError();
        if (VLOG_IS_ON(1)) {
          VLOG(1) << "Issue while trying to ConstantFold "
                  << loadOperatorName(op) << ": "
                  << ERR_TO_STRING(std::move(err));
        }
      } else if (*folded) {
        continue;
      }
    }
    RETURN_IF_ERR(loadOperator(op));
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Graph outputs
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::setOutputNodes(onnx::GraphProto &net) {
  RETURN_ERR_IF_NOT(net.output_size() > 0,
                    "Net output size must be greater than 0");
  RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.");
  // Placeholders of the module by name, kept up to date below.
  llvm::StringMap<Placeholder *> placeholders;
  for (Placeholder *PH : module_.getPlaceholders()) {
    placeholders.try_emplace(PH->getName(), PH);
  }
  for (const auto &out : net.output()) {
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, getNodeValueByName(out.name()));
    auto saveName = getAttrFromDocString(saveNameSignifier, out.doc_string());
    const bool hasSaveName = bool(saveName);
    if (!hasSaveName) {
      ERR_TO_VOID(saveName.takeError(), /* log */ false);
    }
    std::pair<bool, std::string> trainableLayout;
    ASSIGN_VALUE_OR_RETURN_ERR(trainableLayout,
                               getTrainableLayoutPairFromDocString(
                                   out.doc_string(), useTarqCustomOps_));

    Placeholder *PH = placeholders.lookup(out.name());
    if (PH) {
      RETURN_ERR_IF_NOT(existingModuleMode_,
                        "Found pre-existing PH by name " + out.name());
      RETURN_IF_ERR(verifyPreexistingStorage(PH, out.name(), *value.getType(),
                                             trainableLayout.second,
                                             trainableLayout.first));
    } else {
      PH = module_.createPlaceholder(value.getType(), out.name(),
                                     trainableLayout.first,
                                     trainableLayout.second);
      placeholders.try_emplace(PH->getName(), PH);
    }
    if (hasSaveName) {
      function_->createSave(*saveName, value, PH, /* skipSuffix */ true);
    } else {
      function_->createSave(out.name(), value, PH);
    }
    const std::string key =
        getAttrOr(loaderNameSignifier, out.doc_string(), out.name());
    RETURN_ERR_IF_NOT(outputPlaceholders_.try_emplace(key, PH).second,
                      "Already had output placeholder by name " + key);
  }
  return Error::success();
}

} // namespace tarq

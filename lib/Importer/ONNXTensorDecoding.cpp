// ONNX tensors: data types, the decoding of tensor values, value-info types
// with symbolic dimensions, and the tensor files that fill placeholders.

#include "ONNXModelLoaderSupport.h"

#include "tarq/Graph/PlaceholderBindings.h"

#include "glog/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "llvm/ADT/Optional.h"
#include "llvm/ADT/StringMap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq {

using namespace onnx_loader;

//===----------------------------------------------------------------------===//
// Tensors
//===----------------------------------------------------------------------===//

/// The codes after BFLOAT16 come from later ONNX releases than the schema
/// the importer is built with.
std::string onnx_loader::describeDataType(int32_t dataType) {
  static const char *const later[] = {
      "FLOAT8E4M3FN", "FLOAT8E4M3FNUZ", "FLOAT8E5M2", "FLOAT8E5M2FNUZ",
      "UINT4",        "INT4",           "FLOAT4E2M1", "FLOAT8E8M0",
      "UINT2",        "INT2"};
  constexpr int32_t firstLater = onnx::TensorProto_DataType_BFLOAT16 + 1;
  std::string name;
  if (onnx::TensorProto_DataType_IsValid(dataType)) {
    name = onnx::TensorProto_DataType_Name(
        onnx::TensorProto_DataType(dataType));
  } else if (dataType >= firstLater &&
             dataType < firstLater + int32_t(std::size(later))) {
    name = later[dataType - firstLater];
  } else {
    name = "not an ONNX data type";
  }
  return strFormat("%d (%s)", int(dataType), name.c_str());
}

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

/// Where loadTensor takes the values of one data type from. Int32Signed and
/// Int32Unsigned are int32_data holding one narrower element per value.
enum class ValueSource {
  None,
  Raw,
  Float,
  Double,
  Int32,
  Int64,
  Int32AsBool,
  Int32Signed,
  Int32Unsigned
};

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
#define ONNX_DATA_TYPE(ID, NAME, TENSOR, DOC, FIRST, SECOND, WIDTH, INFO,      \
                       CONVERT)                                                \
  +1
#include "ONNXDataTypes.def"
    ;

const DataTypeRow *findDataType(int32_t dataType) {
#define NoKind llvm::None
  static const DataTypeRow rows[numDataTypeRows] = {
#define ONNX_DATA_TYPE(ID, NAME, TENSOR, DOC, FIRST, SECOND, WIDTH, INFO,      \
                       CONVERT)                                                \
  {onnx::TensorProto_DataType_##ID,           NAME,  TENSOR, DocType::DOC,     \
   {ValueSource::FIRST, ValueSource::SECOND}, WIDTH, INFO,   CONVERT},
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

/// The row of a data type that \p in may hold, or the refusal naming the
/// tensor and its type.
Expected<const DataTypeRow *> tensorDataType(const onnx::TensorProto &in) {
  const DataTypeRow *row = findDataType(in.data_type());
  if (!row || !row->tensorKind) {
    return MAKE_ERR(
        strFormat("Unsupported tensor data type: %s%s",
                  describeDataType(in.data_type()).c_str(),
                  in.name().empty()
                      ? ""
                      : (" of the tensor " + in.name()).c_str()),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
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
    return parseTypeFromDocString(in.doc_string(), dims, useTarqCustomOps,
                                  "the tensor " + in.name());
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

/// Refuses a type text of \p in that names a kind its data type does not
/// store (the writer's kinds of each data type): bytes of INT8 are no bool
/// values, nor those of ui8.
Error checkKindOfDataType(const onnx::TensorProto &in, const DataTypeRow &row,
                          const Type &ty) {
  RETURN_ERR_IF_NOT(
      onnxDataTypeOfElemKind(ty.getElementType()) == row.id,
      strFormat("The tensor %s of data type %s has the type text '%s' of "
                "another element type",
                in.name().c_str(), row.name, in.doc_string().c_str()),
      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

/// The number of values a source holds, -1 when it is not available.
int64_t sourceCount(const onnx::TensorProto &in, ValueSource src,
                    const RawDataInFile *raw) {
  switch (src) {
  case ValueSource::None:
    return -1;
  case ValueSource::Raw:
    if (raw) {
      return int64_t(raw->length);
    }
    return in.has_raw_data() ? int64_t(in.raw_data().size()) : -1;
  case ValueSource::Float:
    return in.float_data_size() ? in.float_data_size() : -1;
  case ValueSource::Double:
    return in.double_data_size() ? in.double_data_size() : -1;
  case ValueSource::Int32:
  case ValueSource::Int32AsBool:
  case ValueSource::Int32Signed:
  case ValueSource::Int32Unsigned:
    return in.int32_data_size() ? in.int32_data_size() : -1;
  case ValueSource::Int64:
    return in.int64_data_size() ? in.int64_data_size() : -1;
  }
  return -1;
}

/// The \p count values of int32_data, each stored in the row's width of
/// bytes (little-endian) at \p dst; a value outside that width's range is
/// refused, naming the tensor and the value's position.
Error narrowInt32Data(const onnx::TensorProto &in, const DataTypeRow &row,
                      bool isSigned, size_t count, char *dst) {
  const unsigned bits = 8 * row.rawWidth;
  const int64_t lo = isSigned ? -(int64_t(1) << (bits - 1)) : 0;
  const int64_t hi = isSigned ? (int64_t(1) << (bits - 1)) - 1
                              : (int64_t(1) << bits) - 1;
  for (size_t i = 0; i < count; ++i) {
    const int32_t v = in.int32_data(int(i));
    RETURN_ERR_IF_NOT(
        v >= lo && v <= hi,
        strFormat("Tensor %s of data type %s holds %d at position %zu of "
                  "int32_data, outside [%lld, %lld]",
                  in.name().c_str(), row.name, int(v), i, (long long)lo,
                  (long long)hi),
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    // Two's complement: the low bytes of v are the element's.
    const uint32_t bitsOfV = uint32_t(v);
    for (unsigned b = 0; b < row.rawWidth; ++b) {
      dst[i * row.rawWidth + b] = char(uint8_t(bitsOfV >> (8 * b)));
    }
  }
  return Error::success();
}

} // namespace

namespace {

std::mutex readHookLock;
std::shared_ptr<const ModelFileReadHookTy> readHook;

} // namespace

void setModelFileReadHookForTesting(ModelFileReadHookTy hook) {
  std::shared_ptr<const ModelFileReadHookTy> installed;
  if (hook) {
    installed = std::make_shared<const ModelFileReadHookTy>(std::move(hook));
  }
  std::lock_guard<std::mutex> guard(readHookLock);
  readHook = std::move(installed);
}

void onnx_loader::beforeModelFileRead(const OpenModelFile &file,
                                      ModelFileRead what) {
  std::shared_ptr<const ModelFileReadHookTy> hook;
  {
    std::lock_guard<std::mutex> guard(readHookLock);
    hook = readHook;
  }
  if (hook) {
    (*hook)(file, what);
  }
}

Expected<std::shared_ptr<const OpenModelFile>>
OpenModelFile::open(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  RETURN_ERR_IF_NOT(
      fd >= 0,
      strFormat("Can't find the model or network files for %s.", path.c_str()),
      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return MAKE_ERR(
        strFormat("Cannot read the model %s: %s", path.c_str(), why.c_str()),
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  auto file = std::make_shared<const OpenModelFile>(fd, path, status);
  RETURN_ERR_IF_NOT(!S_ISDIR(status.st_mode),
                    strFormat("The file %s is a directory, not a readable "
                              "ONNX model.",
                              path.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return file;
}

OpenModelFile::OpenModelFile(int fd, std::string path,
                             const struct stat &status)
    : fd_(fd), path_(std::move(path)), size_(uint64_t(status.st_size)),
      regular_(S_ISREG(status.st_mode)), links_(uint64_t(status.st_nlink)),
      modifiedSeconds_(int64_t(status.st_mtim.tv_sec)),
      modifiedNanoseconds_(int64_t(status.st_mtim.tv_nsec)),
      changedSeconds_(int64_t(status.st_ctim.tv_sec)),
      changedNanoseconds_(int64_t(status.st_ctim.tv_nsec)) {}

OpenModelFile::~OpenModelFile() { ::close(fd_); }

bool OpenModelFile::unchanged() const {
  struct stat status;
  if (::fstat(fd_, &status) != 0 || uint64_t(status.st_size) != size_ ||
      int64_t(status.st_mtim.tv_sec) != modifiedSeconds_ ||
      int64_t(status.st_mtim.tv_nsec) != modifiedNanoseconds_) {
    return false;
  }
  // The change time catches a write whose modification time was set back;
  // a rename over the path or its removal changes it too, with the links.
  return uint64_t(status.st_nlink) != links_ ||
         (int64_t(status.st_ctim.tv_sec) == changedSeconds_ &&
          int64_t(status.st_ctim.tv_nsec) == changedNanoseconds_);
}

Error OpenModelFile::checkUnchangedAfterReading() const {
  // A pipe's times move with every write into it; its bytes are read once.
  RETURN_ERR_IF_NOT(!regular_ || unchanged(),
                    strFormat("Cannot read the model %s: the file changed "
                              "while it was read",
                              path_.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

Error readRawDataInFile(const RawDataInFile &raw, char *dst) {
  auto fail = [&](const std::string &why) {
    return MAKE_ERR(strFormat("Cannot read the %llu bytes of raw data at "
                              "offset %llu of the model file %s: %s",
                              (unsigned long long)raw.length,
                              (unsigned long long)raw.offset, raw.path.c_str(),
                              why.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  };
  // The file that was parsed, when the load kept it open; a caller that
  // names only a path gets the file the path names now.
  std::shared_ptr<const OpenModelFile> file = raw.file;
  if (file) {
    // Bytes written since the parse are not those it measured.
    if (!file->unchanged()) {
      return fail("the file changed after it was parsed");
    }
  } else {
    const int fd = ::open(raw.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      const std::string why = std::strerror(errno);
      if (fd >= 0) {
        ::close(fd);
      }
      return fail(why);
    }
    file = std::make_shared<const OpenModelFile>(fd, raw.path, status);
  }
  uint64_t done = 0;
  while (done < raw.length) {
    // pread takes at most about 2 GiB at a time.
    const size_t chunk =
        size_t(std::min<uint64_t>(raw.length - done, 1u << 30));
    beforeModelFileRead(*file, ModelFileRead::RawData);
    const ssize_t got =
        ::pread(file->fd(), dst + done, chunk, off_t(raw.offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return fail(got < 0 ? std::strerror(errno) : "the file ends before them");
    }
    done += uint64_t(got);
  }
  return Error::success();
}

Error loadTensor(const onnx::TensorProto &in, Tensor *T, bool useTarqCustomOps,
                 const RawDataInFile *raw) {
  CHECK(T) << "loadTensor: no destination";
  DimsVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, loadDims(in.dims(), in.name()));
  const DataTypeRow *row;
  ASSIGN_VALUE_OR_RETURN_ERR(row, tensorDataType(in));
  Type ty;
  ASSIGN_VALUE_OR_RETURN_ERR(ty,
                             tensorProtoType(in, *row, dims, useTarqCustomOps,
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
  RETURN_IF_ERR(checkKindOfDataType(in, *row, ty));

  ValueSource src = ValueSource::Raw;
  int64_t count = -1;
  for (ValueSource candidate : row->sources) {
    count = sourceCount(in, candidate, raw);
    if (count >= 0) {
      src = candidate;
      break;
    }
  }
  // A tensor without elements needs no values (ONNX writes none for it).
  if (count < 0 && ty.getSizeInBytes() == 0) {
    return T->tryReset(ty, "tensor " + in.name());
  }
  RETURN_ERR_IF_NOT(count >= 0,
                    std::string("Unsupported Tensor format for ") + row->name +
                        ", name: " + in.name(),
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

  RETURN_IF_ERR(T->tryReset(ty, "tensor " + in.name()));
  char *dst = T->getUnsafePtr();
  if (expected == 0) {
    return Error::success();
  }
  switch (src) {
  case ValueSource::None:
    break;
  case ValueSource::Raw: {
    if (raw) {
      RETURN_IF_ERR(readRawDataInFile(*raw, dst));
    } else {
      std::memcpy(dst, in.raw_data().data(), bytes);
    }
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
  case ValueSource::Double:
    std::memcpy(dst, in.double_data().data(), positions * sizeof(double));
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
  case ValueSource::Int32Signed:
  case ValueSource::Int32Unsigned:
    RETURN_IF_ERR(narrowInt32Data(in, *row, src == ValueSource::Int32Signed,
                                  positions, dst));
    break;
  }
  return Error::success();
}

Error onnxTensorDataTypeToElemKind(int32_t onnxType, ElemKind *elemTy) {
  const DataTypeRow *row = findDataType(onnxType);
  RETURN_ERR_IF_NOT(row && row->valueInfoKind,
                    strFormat("Don't know how to convert ONNX tensor data "
                              "type %s to ElemKind",
                              describeDataType(onnxType).c_str()),
                    ErrorValue::ErrorCode::UNKNOWN);
  *elemTy = *row->valueInfoKind;
  return Error::success();
}

Expected<ElemKind>
ONNXModelLoader::convertTensorProtoDataType(onnx::TensorProto_DataType t) {
  const DataTypeRow *row = findDataType(t);
  RETURN_ERR_IF_NOT(row && row->convertKind, "Non supported ONNX type",
                    ErrorValue::ErrorCode::UNKNOWN);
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
                      "ONNX defined symbol name is empty.",
                      ErrorValue::ErrorCode::UNKNOWN);
    uint64_t value;
    // Radix 0: "0x", "0b", "0o" and a leading "0" pick the base.
    RETURN_ERR_IF_NOT(!parts.second.getAsInteger(0, value) &&
                          value <= UINT32_MAX,
                      strFormat("ONNX defined symbol value '%s' is invalid.",
                                parts.second.str().c_str()),
                      ErrorValue::ErrorCode::UNKNOWN);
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
                    d.dim_param().c_str(), d.dim_param().c_str()),
          ErrorValue::ErrorCode::UNKNOWN);
      dims.push_back(it->second);
    } else {
      RETURN_ERR("Tensor shape proto has no 'dim_value' or 'dim_param' "
                 "field!",
                 ErrorValue::ErrorCode::UNKNOWN);
    }
  }
  return dims;
}

} // namespace

namespace onnx_loader {

Expected<DimsVector> getValueInfoShape(const onnx::ValueInfoProto &in) {
  if (!in.type().has_tensor_type() || !in.type().tensor_type().has_shape()) {
    return DimsVector();
  }
  return getProtoShape(in.type().tensor_type().shape());
}

int32_t getValueInfoElemType(const onnx::ValueInfoProto &in) {
  return in.type().has_tensor_type() ? in.type().tensor_type().elem_type() : 0;
}

} // namespace onnx_loader

int32_t onnxDataTypeOfElemKind(ElemKind kind) {
  switch (kind) {
  case ElemKind::FloatTy:
    return onnx::TensorProto_DataType_FLOAT;
  case ElemKind::Float16Ty:
    return onnx::TensorProto_DataType_FLOAT16;
  case ElemKind::BFloat16Ty:
    return onnx::TensorProto_DataType_BFLOAT16;
  case ElemKind::Float64Ty:
    return onnx::TensorProto_DataType_DOUBLE;
  case ElemKind::Int8QTy:
    return onnx::TensorProto_DataType_INT8;
  case ElemKind::UInt8QTy:
  case ElemKind::UInt8ITy:
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt8FusedFP16QTy:
  case ElemKind::UInt4FusedFP16QTy:
  case ElemKind::UInt4FusedQTy:
    return onnx::TensorProto_DataType_UINT8;
  case ElemKind::Int16QTy:
    return onnx::TensorProto_DataType_INT16;
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return onnx::TensorProto_DataType_INT32;
  case ElemKind::Int64ITy:
  case ElemKind::Int64QTy:
    return onnx::TensorProto_DataType_INT64;
  case ElemKind::BoolTy:
    return onnx::TensorProto_DataType_BOOL;
  }
  LOG(ERROR) << "Cannot reach here.";
  return onnx::TensorProto_DataType_UNDEFINED;
}

Expected<Type> readValueInfoType(const onnx::ValueInfoProto &in,
                                 bool useTarqCustomOps) {
  DimsVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, getValueInfoShape(in));
  Type T;
  const std::string subject = "the value " + in.name();
  if (useTarqCustomOps) {
    ASSIGN_VALUE_OR_RETURN_ERR(
        T, parseTypeFromDocString(in.doc_string(), dims, true, subject));
  } else {
    const int32_t dataType = getValueInfoElemType(in);
    ElemKind kind;
    RETURN_ERR_IF_NOT(
        !ERR_TO_BOOL(onnxTensorDataTypeToElemKind(dataType, &kind),
                     /* log */ false),
        strFormat("Don't know how to convert ONNX tensor data type %s of "
                  "the value %s to ElemKind",
                  describeDataType(dataType).c_str(), in.name().c_str()),
        ErrorValue::ErrorCode::UNKNOWN);
    // The writer states the kind, scale and offset of a quantized value in
    // the compact type text, before any items of its own; the ONNX type
    // alone cannot tell i32 from index32 nor i8 of which scale.
    const std::string &doc = in.doc_string();
    const std::string typeText = doc.substr(0, doc.find('$'));
    if (isTypeTextDocString(typeText, false)) {
      ASSIGN_VALUE_OR_RETURN_ERR(
          T, parseTypeFromDocString(typeText, dims, false, subject));
      RETURN_ERR_IF_NOT(
          onnxDataTypeOfElemKind(T.getElementType()) == dataType,
          strFormat("The value %s of ONNX data type %d has the type text "
                    "'%s' of another element type",
                    in.name().c_str(), int(dataType), typeText.c_str()),
          ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    } else if (kind == ElemKind::UInt8FusedQTy) {
      // A UINT8 value holds uint8 data, as a UINT8 tensor does; a fused
      // row-wise table states its type in the type text.
      ASSIGN_VALUE_OR_RETURN_ERR(
          T, checkedQuantType(ElemKind::UInt8QTy, dims, 1.0f, 0));
    } else if (isQuantizedElemKind(kind)) {
      ASSIGN_VALUE_OR_RETURN_ERR(T, checkedQuantType(kind, dims, 1.0f, 0));
    } else {
      ASSIGN_VALUE_OR_RETURN_ERR(T, checkedType(kind, dims));
    }
  }
  // A fused row-wise table is rows that end in their scale and offset,
  // which every later use of the tensor relies on.
  RETURN_IF_ERR(checkFusedRows(T, "The value " + in.name()));
  return T;
}

Expected<Type> ONNXModelLoader::getTensorType(const onnx::ValueInfoProto &in) {
  return readValueInfoType(in, useTarqCustomOps_);
}

Expected<Type> ONNXModelLoader::getTensorType(const onnx::TensorProto &in) {
  DimsVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, loadDims(in.dims(), in.name()));
  const DataTypeRow *row;
  ASSIGN_VALUE_OR_RETURN_ERR(row, tensorDataType(in));
  Type T;
  ASSIGN_VALUE_OR_RETURN_ERR(T,
                             tensorProtoType(in, *row, dims, useTarqCustomOps_,
                                             /* applyDocStrides */ false));
  RETURN_IF_ERR(checkKindOfDataType(in, *row, T));
  RETURN_IF_ERR(checkFusedRows(T, in.name()));
  return T;
}

//===----------------------------------------------------------------------===//
// Tensor files
//===----------------------------------------------------------------------===//

Expected<onnx::GraphProto> parseOnnxFile(const std::string &fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  RETURN_ERR_IF_NOT(fd >= 0, "Can't find the input file for " + fileName,
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  google::protobuf::io::FileInputStream rawInput(fd);
  rawInput.SetCloseOnDelete(true);
  // A directory opens, but reads as an error the parse would take for an
  // empty graph.
  struct stat status;
  RETURN_ERR_IF_NOT(::fstat(fd, &status) == 0,
                    strFormat("Cannot read the input file %s: %s",
                              fileName.c_str(), std::strerror(errno)),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  RETURN_ERR_IF_NOT(!S_ISDIR(status.st_mode),
                    strFormat("The file %s is a directory, not a readable "
                              "ONNX tensor file.",
                              fileName.c_str()),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  google::protobuf::io::CodedInputStream codedInput(&rawInput);
  codedInput.SetTotalBytesLimit(INT_MAX);
  onnx::GraphProto graph;
  RETURN_ERR_IF_NOT(graph.ParseFromCodedStream(&codedInput),
                    "Failed to parse GraphProto from " + fileName,
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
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
    RETURN_ERR_IF_NOT(T,
                      "Missing " + in.name() + ", Tarq legalized name " + legal,
                      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    const Type fullType = T->getType();
    const size_t fullSize = T->getSizeInBytes();

    Tensor loaded;
    RETURN_IF_ERR(loadTensor(in, &loaded, usingTarqCustomOps));
    // An ONNX tensor of quantized values that states no scale holds the
    // stored values of its placeholder's type, whose scale and offset the
    // model gave (a DequantizeLinear of the input).
    const Type &loadedType = loaded.getType();
    if (loadedType.isQuantizedType() && !loadedType.isFusedQuantizedType() &&
        loadedType.getElementType() == fullType.getElementType() &&
        loadedType.dims() == fullType.dims() &&
        !loadedType.isEqual(fullType) &&
        !isTypeTextDocString(in.doc_string(), usingTarqCustomOps)) {
      Tensor retyped;
      RETURN_IF_ERR(retyped.tryReset(fullType, "input " + in.name()));
      RETURN_ERR_IF_NOT(
          retyped.getSizeInBytes() == loaded.getSizeInBytes(),
          strFormat("Tensor %s does not fill placeholder %s", in.name().c_str(),
                    legal.c_str()),
          ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
      if (retyped.getSizeInBytes()) {
        std::memcpy(retyped.getUnsafePtr(), loaded.getUnsafePtr(),
                    retyped.getSizeInBytes());
      }
      loaded = std::move(retyped);
    }
    const size_t loadedSize = loaded.getSizeInBytes();
    // The bound tensor keeps its placeholder's type: a tensor of the same
    // size must be of that very type, a smaller one of its element type.
    RETURN_ERR_IF_NOT(
        loadedSize != fullSize || loaded.getType().isEqual(fullType),
        strFormat("Tensor %s of type %s does not match the type %s of "
                  "placeholder %s",
                  in.name().c_str(), loaded.getType().toString().c_str(),
                  fullType.toString().c_str(), legal.c_str()),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    RETURN_ERR_IF_NOT(
        loaded.getElementType() == fullType.getElementType(),
        strFormat("Tensor %s holds %s elements, but placeholder %s holds %s",
                  in.name().c_str(),
                  loaded.getType().getElementName().str().c_str(),
                  legal.c_str(), fullType.getElementName().str().c_str()),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    RETURN_ERR_IF_NOT(
        loadedSize <= fullSize,
        strFormat("Tensor %s of %zu bytes does not fit the %zu bytes of "
                  "placeholder %s",
                  in.name().c_str(), loadedSize, fullSize, legal.c_str()),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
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
    Tensor padded;
    RETURN_IF_ERR(padded.tryReset(fullType, "tensor " + in.name()));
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

} // namespace tarq

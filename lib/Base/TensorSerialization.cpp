#include "tarq/Base/TensorSerialization.h"

#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/FileSystem.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

namespace tarq {

namespace {

std::string quoted(llvm::StringRef filename) {
  return "'" + filename.str() + "'";
}

Error openingError(llvm::StringRef filename) {
  return MAKE_ERR("Error opening file " + quoted(filename) + "!");
}

/// Opens the tensor file \p filename as every output file is opened: a
/// path that is not a regular file (a FIFO would block the writer) is
/// refused before anything opens it, and a symbolic link is replaced, not
/// written through.
Expected<std::unique_ptr<OutputFile>> openTensorFile(llvm::StringRef filename,
                                                     bool text) {
  std::string why = whyNotAnOutputPath(filename);
  if (!why.empty()) {
    why[0] = char(std::toupper(static_cast<unsigned char>(why[0])));
    return MAKE_ERR("Error opening file " + quoted(filename) + "! " + why +
                    ".");
  }
  const std::string name = quoted(filename);
  return OutputFile::create(
      filename,
      [name](bool writing, llvm::StringRef) {
        return std::string(writing ? "Error writing file "
                                   : "Error opening file ") +
               name + "!";
      },
      text);
}

/// A directory opens as a stream on Linux but holds no data to read.
Error checkNotADirectory(llvm::StringRef filename, llvm::StringRef what) {
  RETURN_ERR_IF_NOT(!llvm::sys::fs::is_directory(filename),
                    "Error loading " + what.str() + " file " +
                        quoted(filename) + "! It is a directory.");
  return Error::success();
}

/// The number of element slots a file covers: the buffer in memory order,
/// row padding included.
size_t actualElementCount(const Type &ty) {
  return ty.getSizeInBytes() / ty.getElementSize();
}

/// A tensor whose buffer holds every byte its type spans (none for a
/// type of no bytes).
bool holdsWholeBuffer(const Tensor &tensor) {
  return tensor.getSizeInBytes() == 0 ||
         (tensor.getUnsafePtr() &&
          tensor.getUnpaddedSizeInBytes() >= tensor.getSizeInBytes());
}

Expected<Type> parseTypeText(llvm::StringRef text, llvm::StringRef what,
                             llvm::StringRef filename) {
  Expected<Type> ty = Type::fromString(text);
  if (!ty) {
    return MAKE_ERR("Error loading " + what.str() + " file " +
                    quoted(filename) + "! " +
                    takeErrorValue(ty.takeError())->getMessage());
  }
  return ty;
}

/// The element kinds of the text form, by how they are stored.
enum class TextKind { Float, Float16, BFloat16, I8, U8, I16, I32, I64, Bool };

Expected<TextKind> textKindOf(ElemKind kind, llvm::StringRef filename) {
  switch (kind) {
  case ElemKind::FloatTy:
    return TextKind::Float;
  case ElemKind::Float16Ty:
    return TextKind::Float16;
  case ElemKind::BFloat16Ty:
    return TextKind::BFloat16;
  case ElemKind::Int8QTy:
    return TextKind::I8;
  case ElemKind::UInt8QTy:
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt8FusedFP16QTy:
  case ElemKind::UInt4FusedFP16QTy:
  case ElemKind::UInt4FusedQTy:
    return TextKind::U8;
  case ElemKind::Int16QTy:
    return TextKind::I16;
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return TextKind::I32;
  case ElemKind::Int64ITy:
    return TextKind::I64;
  case ElemKind::BoolTy:
    return TextKind::Bool;
  default:
    return MAKE_ERR("Tensor element kind " +
                    Type::getElementName(kind).str() +
                    " has no text form (file " + quoted(filename) + ")");
  }
}

/// Element slot \p i of \p data as the text form writes it.
double readSlot(const char *data, size_t i, TextKind kind) {
  auto load = [&](auto tag) {
    decltype(tag) v;
    std::memcpy(&v, data + i * sizeof(v), sizeof(v));
    return v;
  };
  switch (kind) {
  case TextKind::Float:
    return load(float());
  case TextKind::Float16:
    return float(load(float16()));
  case TextKind::BFloat16:
    return float(load(bfloat16()));
  case TextKind::I8:
    return load(int8_t());
  case TextKind::U8:
    return load(uint8_t());
  case TextKind::I16:
    return load(int16_t());
  case TextKind::I32:
    return load(int32_t());
  case TextKind::I64:
    return double(load(int64_t()));
  case TextKind::Bool:
    return load(uint8_t()) != 0 ? 1.0 : 0.0;
  }
  return 0;
}

/// \p v cut toward zero; values beyond 64 bits saturate (they are not
/// checked, only kept from undefined conversions).
int64_t truncateToInt(double v) {
  if (v >= 9223372036854775807.0) {
    return std::numeric_limits<int64_t>::max();
  }
  if (v <= -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return int64_t(v);
}

/// Stores \p v into element slot \p i of \p data as the text form reads it.
void writeSlot(char *data, size_t i, TextKind kind, double v) {
  auto store = [&](auto value) {
    std::memcpy(data + i * sizeof(value), &value, sizeof(value));
  };
  switch (kind) {
  case TextKind::Float:
    store(float(v));
    break;
  case TextKind::Float16:
    store(float16(float(v)));
    break;
  case TextKind::BFloat16:
    store(bfloat16(float(v)));
    break;
  case TextKind::I8:
    store(int8_t(uint8_t(truncateToInt(v))));
    break;
  case TextKind::U8:
    store(uint8_t(truncateToInt(v)));
    break;
  case TextKind::I16:
    store(int16_t(uint16_t(truncateToInt(v))));
    break;
  case TextKind::I32:
    store(int32_t(uint32_t(truncateToInt(v))));
    break;
  case TextKind::I64:
    store(truncateToInt(v));
    break;
  case TextKind::Bool:
    store(uint8_t(v != 0));
    break;
  }
}

/// The number the word \p word (letters after an optional sign) names as
/// the writer prints the special values: "nan" and "inf" in any case, with
/// their sign ("-nan" is a NaN of the sign bit set), and "infinity".
bool specialValue(llvm::StringRef word, double &value) {
  const bool negative = word.consume_front("-");
  if (!negative) {
    word.consume_front("+");
  }
  if (word.equals_insensitive("nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (word.equals_insensitive("inf") ||
             word.equals_insensitive("infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  value = std::copysign(value, negative ? -1.0 : 1.0);
  return true;
}

/// Reads one value: what the stream's extraction reads, or a NaN or an
/// infinity as the writer prints them, which the extraction does not read.
/// False when there is none, with the characters it took from the stream
/// in \p taken.
bool readValue(std::istream &fs, double &val, std::string &taken) {
  taken.clear();
  fs >> std::ws;
  const int sign = fs.peek();
  if (sign == '+' || sign == '-') {
    taken.push_back(char(fs.get()));
  }
  const int next = fs.peek();
  if (std::isalpha(next)) {
    // "infinity" is the longest word that is a value.
    while (std::isalpha(fs.peek()) && taken.size() < 10) {
      taken.push_back(char(fs.get()));
    }
    if (specialValue(taken, val)) {
      return true;
    }
    fs.setstate(std::ios::failbit);
    return false;
  }
  if (taken.empty()) {
    return bool(fs >> val);
  }
  // After a sign only the digits of a number, as the extraction reads it.
  if (!std::isdigit(next) && next != '.') {
    fs.setstate(std::ios::failbit);
    return false;
  }
  if (!(fs >> val)) {
    return false;
  }
  if (sign == '-') {
    val = -val;
  }
  return true;
}

/// Reads \p count values, each followed by a delimiter (',' between values;
/// any character after the last), and checks that no further value follows.
Error loadTensorFromTextFileImpl(std::vector<double> &values, size_t count,
                                 llvm::StringRef filename, std::istream &fs) {
  const std::string prefix =
      "Error loading text file " + quoted(filename) + "! ";
  for (size_t k = 0; k < count; ++k) {
    double val;
    std::string word;
    if (!readValue(fs, val, word)) {
      fs.clear();
      if (word.empty()) {
        fs >> std::ws;
      }
      if (word.empty() && fs.peek() == std::char_traits<char>::eof()) {
        return MAKE_ERR(prefix + strFormat("Only %zu values were given for "
                                           "loading a tensor with %zu "
                                           "elements!",
                                           k, count));
      }
      // The word that is no number, up to the next delimiter.
      if (word.empty()) {
        word.push_back(char(fs.get()));
      }
      while (word != "," && fs.peek() != std::char_traits<char>::eof() &&
             fs.peek() != ',' && !std::isspace(fs.peek()) && word.size() < 32) {
        word.push_back(char(fs.get()));
      }
      return MAKE_ERR(prefix + strFormat("Expected a number as value %zu of "
                                         "%zu but found '%s'!",
                                         k + 1, count, word.c_str()));
    }
    values.push_back(val);
    char ch;
    RETURN_ERR_IF_NOT(bool(fs >> ch),
                      prefix + "Delimiter character ',' not found!");
    RETURN_ERR_IF_NOT(k + 1 == count || ch == ',',
                      prefix + "Delimiter character is expected to be ',' "
                               "but character '" +
                          std::string(1, ch) + "' was found!");
  }
  double extra;
  std::string taken;
  RETURN_ERR_IF_NOT(!readValue(fs, extra, taken),
                    prefix + strFormat("Too many values given for loading a "
                                       "tensor with %zu elements!",
                                       count));
  return Error::success();
}

/// A NaN or an infinity is a value of the floating-point kinds only: the
/// writer never prints one for another kind, and it has no integer.
Error checkValuesFitKind(const std::vector<double> &values, TextKind kind,
                         const Type &ty, llvm::StringRef filename) {
  if (kind == TextKind::Float || kind == TextKind::Float16 ||
      kind == TextKind::BFloat16) {
    return Error::success();
  }
  for (size_t k = 0; k < values.size(); ++k) {
    RETURN_ERR_IF_NOT(std::isfinite(values[k]),
                      "Error loading text file " + quoted(filename) +
                          strFormat("! Value %zu of %zu is '%s', which a "
                                    "tensor of element kind %s cannot hold!",
                                    k + 1, values.size(),
                                    std::isnan(values[k]) ? "nan"
                                    : values[k] < 0       ? "-inf"
                                                          : "inf",
                                    ty.getElementName().str().c_str()));
  }
  return Error::success();
}

/// The process-wide loader of input tensor files.
Error loadTensorFromFileWithType(Tensor &T, llvm::StringRef filename,
                                 ImageLayout layout);
InputTensorFileLoaderFn inputTensorFileLoader_ = loadTensorFromFileWithType;

Error readInputTensorFile(Tensor &T, llvm::StringRef filename,
                          ImageLayout layout) {
  std::ifstream infile(filename.str());
  if (!infile.is_open()) {
    return openingError(filename);
  }
  const std::string prefix = "Error loading file " + filename.str() + ": ";
  std::string line;
  RETURN_ERR_IF_NOT(bool(std::getline(infile, line)),
                    prefix + "Failed to read 1st line");
  std::istringstream ss(line);
  ShapeVector dims;
  for (unsigned i = 0; i < 4; ++i) {
    long long val;
    RETURN_ERR_IF_NOT(bool(ss >> val),
                      prefix + strFormat("Failed to read dimension %u", i));
    RETURN_ERR_IF_NOT(val >= 0 && val <= INT32_MAX,
                      prefix + strFormat("Dimension %u is %lld, outside "
                                         "[0, 2147483647]",
                                         i, val));
    dims.push_back(dim_t(val));
  }
  if (Error err = checkTypeShape(ElemKind::FloatTy, dims)) {
    return MAKE_ERR(prefix + takeErrorValue(std::move(err))->getMessage());
  }
  RETURN_ERR_IF_NOT(bool(std::getline(infile, line)),
                    prefix + "Failed to read 2nd line");
  const size_t count = Type(ElemKind::FloatTy, dims).size();
  // The values are gathered before the tensor is made, so that a short
  // line never costs the allocation its header announces.
  std::vector<float> values;
  {
    std::istringstream ss2(std::move(line));
    for (size_t i = 0; i < count; ++i) {
      float val;
      if (!(ss2 >> val)) {
        return MAKE_ERR("Error loading file " + filename.str() +
                        strFormat(" @ element %zu", i));
      }
      values.push_back(val);
    }
  }
  Tensor loaded;
  RETURN_IF_ERR(loaded.tryReset(Type(ElemKind::FloatTy, dims),
                                "the tensor of file " + filename.str()));
  if (count) {
    std::memcpy(loaded.getUnsafePtr(), values.data(), count * sizeof(float));
  }
  std::vector<float>().swap(values);
  if (layout != ImageLayout::NHWC) {
    T = std::move(loaded);
    return Error::success();
  }
  // Allocated here, where failing is an error: the transpose keeps a
  // destination of its shape and would end the process instead.
  RETURN_IF_ERR(
      T.tryReset(Type(ElemKind::FloatTy, {dims[0], dims[2], dims[3], dims[1]}),
                 "the tensor of file " + filename.str()));
  genericTranspose(&loaded, &T, {0u, 2u, 3u, 1u});
  return Error::success();
}

Error loadTensorFromFileWithType(Tensor &T, llvm::StringRef filename,
                                 ImageLayout layout) {
  return errorWhenOutOfMemory(
      "Error loading file " + filename.str() + ": out of memory",
      [&] { return readInputTensorFile(T, filename, layout); });
}

} // namespace

//===----------------------------------------------------------------------===//
// Binary files
//===----------------------------------------------------------------------===//

Error dumpTensorToBinaryFile(const Tensor &tensor, std::ostream &fs,
                             const TensorSerializationOptions &opts) {
  RETURN_ERR_IF_NOT(tensor.getUnsafePtr(),
                    "Tensor not initialized before dumping to binary file!");
  RETURN_ERR_IF_NOT(holdsWholeBuffer(tensor),
                    "Tensor holds only part of its data; it cannot be "
                    "dumped to a binary file!");
  if (opts.withType) {
    const std::string typeText = tensor.getType().toString();
    fs.write(typeText.data(), std::streamsize(typeText.size()));
  }
  fs.write(tensor.getUnsafePtr(), std::streamsize(tensor.getSizeInBytes()));
  RETURN_ERR_IF_NOT(bool(fs), "Error writing a tensor to a binary file!");
  return Error::success();
}

Error dumpTensorToBinaryFile(const Tensor &tensor, llvm::StringRef filename,
                             const TensorSerializationOptions &opts) {
  std::unique_ptr<OutputFile> file;
  ASSIGN_VALUE_OR_RETURN_ERR(file, openTensorFile(filename, /*text=*/false));
  RETURN_IF_ERR(dumpTensorToBinaryFile(tensor, file->stream(), opts));
  return file->commit();
}

Error loadTensorFromBinaryFile(Tensor &tensor, llvm::StringRef filename,
                               const TensorSerializationOptions &opts) {
  RETURN_IF_ERR(checkNotADirectory(filename, "binary"));
  std::ifstream fs(filename.str(), std::ios::binary);
  if (!fs.is_open()) {
    return openingError(filename);
  }
  Type ty;
  size_t headerSize = 0;
  if (opts.withType) {
    std::string typeText;
    // Bounded by the file only: a file without the delimiter is read whole.
    RETURN_IF_ERR(errorWhenOutOfMemory(
        "Error loading binary file " + quoted(filename) +
            "! Cannot hold its type text: out of memory",
        [&]() -> Error {
          char ch = 0;
          while (ch != '>') {
            RETURN_ERR_IF_NOT(bool(fs.read(&ch, 1)),
                              "Error loading binary file " + quoted(filename) +
                                  "! Tensor type delimiter character '>' not "
                                  "found!");
            typeText.push_back(ch);
          }
          return Error::success();
        }));
    headerSize = typeText.size();
    ASSIGN_VALUE_OR_RETURN_ERR(ty, parseTypeText(typeText, "binary",
                                                 filename));
  } else {
    RETURN_ERR_IF_NOT(tensor.getUnsafePtr(),
                      "Tensor not initialized before loading from raw "
                      "binary file!");
    RETURN_ERR_IF_NOT(holdsWholeBuffer(tensor),
                      "Tensor holds only part of its data; it cannot be "
                      "loaded from a raw binary file!");
    ty = tensor.getType();
  }
  const size_t tensorSize = ty.getSizeInBytes();
  fs.seekg(0, std::ios::end);
  const std::streamoff fileSize = fs.tellg();
  RETURN_ERR_IF_NOT(fileSize >= 0 && fileSize >= std::streamoff(headerSize),
                    "Error reading binary file " + quoted(filename) + "!");
  const size_t fileDataSize = size_t(fileSize) - headerSize;
  // Checked before the tensor is made: the header alone cannot make us
  // allocate more than the file holds.
  RETURN_ERR_IF_NOT(fileDataSize == tensorSize,
                    "Error loading binary file " + quoted(filename) +
                        strFormat(" with header size %zu bytes and data size "
                                  "%zu bytes into tensor with size %zu "
                                  "bytes!",
                                  headerSize, fileDataSize, tensorSize));
  if (opts.withType) {
    RETURN_IF_ERR(
        tensor.tryReset(ty, "the tensor of file " + quoted(filename)));
  }
  fs.seekg(std::streamoff(headerSize), std::ios::beg);
  if (tensorSize) {
    RETURN_ERR_IF_NOT(
        bool(fs.read(tensor.getUnsafePtr(), std::streamsize(tensorSize))),
        "Error reading binary file " + quoted(filename) + "!");
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Text files
//===----------------------------------------------------------------------===//

Error dumpTensorToTextFile(Tensor &tensor, llvm::StringRef filename,
                           const TensorSerializationOptions &opts) {
  std::unique_ptr<OutputFile> file;
  ASSIGN_VALUE_OR_RETURN_ERR(file, openTensorFile(filename, /*text=*/true));
  std::ostream &fs = file->stream();
  RETURN_ERR_IF_NOT(tensor.getUnsafePtr(),
                    "Tensor not initialized before dumping to text file!");
  RETURN_ERR_IF_NOT(holdsWholeBuffer(tensor),
                    "Tensor holds only part of its data; it cannot be "
                    "dumped to a text file!");
  TextKind kind;
  ASSIGN_VALUE_OR_RETURN_ERR(kind,
                             textKindOf(tensor.getElementType(), filename));
  if (opts.withType) {
    fs << tensor.getType().toString() << "\n";
  }
  const char *data = tensor.getUnsafePtr();
  std::string text;
  char buf[64];
  for (size_t i = 0, e = actualElementCount(tensor.getType()); i < e; ++i) {
    // "%g" is the stream's default floating-point form.
    const int n = std::snprintf(buf, sizeof(buf), "%g, ",
                                readSlot(data, i, kind));
    text.append(buf, size_t(n));
  }
  fs << text;
  return file->commit();
}

namespace {
Error readTensorTextFile(Tensor &tensor, llvm::StringRef filename,
                         const TensorSerializationOptions &opts) {
  std::ifstream fs(filename.str());
  if (!fs.is_open()) {
    return openingError(filename);
  }
  Type ty;
  if (opts.withType) {
    std::string typeText;
    RETURN_ERR_IF_NOT(bool(std::getline(fs, typeText)),
                      "Error loading text file " + quoted(filename) +
                          "! Tensor type not found!");
    ASSIGN_VALUE_OR_RETURN_ERR(ty, parseTypeText(typeText, "text", filename));
  } else {
    RETURN_ERR_IF_NOT(tensor.getUnsafePtr(),
                      "Tensor not initialized before loading from raw text "
                      "file!");
    RETURN_ERR_IF_NOT(holdsWholeBuffer(tensor),
                      "Tensor holds only part of its data; it cannot be "
                      "loaded from a raw text file!");
    ty = tensor.getType();
  }
  TextKind kind;
  ASSIGN_VALUE_OR_RETURN_ERR(kind, textKindOf(ty.getElementType(), filename));
  const size_t count = actualElementCount(ty);
  std::vector<double> values;
  RETURN_IF_ERR(loadTensorFromTextFileImpl(values, count, filename, fs));
  RETURN_IF_ERR(checkValuesFitKind(values, kind, ty, filename));
  if (opts.withType) {
    RETURN_IF_ERR(
        tensor.tryReset(ty, "the tensor of file " + quoted(filename)));
  }
  char *data = tensor.getUnsafePtr();
  for (size_t i = 0; i < count; ++i) {
    writeSlot(data, i, kind, values[i]);
  }
  return Error::success();
}
} // namespace

Error loadTensorFromTextFile(Tensor &tensor, llvm::StringRef filename,
                             const TensorSerializationOptions &opts) {
  RETURN_IF_ERR(checkNotADirectory(filename, "text"));
  // The values are held before the tensor is made: the file, not its type,
  // bounds them.
  return errorWhenOutOfMemory(
      "Error loading text file " + quoted(filename) +
          "! Cannot hold its values: out of memory",
      [&] { return readTensorTextFile(tensor, filename, opts); });
}

//===----------------------------------------------------------------------===//
// Input tensor files
//===----------------------------------------------------------------------===//

InputTensorFileLoaderFn
registerInputTensorFileLoader(InputTensorFileLoaderFn loader) {
  std::swap(inputTensorFileLoader_, loader);
  return loader;
}

Error loadInputImageFromFileWithType(
    const llvm::ArrayRef<std::string> &filenames, Tensor *inputData,
    ImageLayout layout) {
  RETURN_ERR_IF_NOT(bool(inputTensorFileLoader_), "tensor loader not assigned!");
  RETURN_ERR_IF_NOT(!filenames.empty(), "No input tensor files were given");
  std::vector<Tensor> tensors;
  dim_t dims0[4] = {0, 0, 0, 0};
  uint64_t batch = 0;
  for (const std::string &filename : filenames) {
    Tensor T;
    RETURN_IF_ERR(inputTensorFileLoader_(T, filename, layout));
    RETURN_ERR_IF_NOT(T.getElementType() == ElemKind::FloatTy &&
                          T.dims().size() == 4 && holdsWholeBuffer(T),
                      "Input tensor file " + filename + " gives a tensor " +
                          T.getType().toString() +
                          "; a float tensor of four dimensions is expected");
    const auto dims = T.dims();
    if (tensors.empty()) {
      std::copy(dims.begin(), dims.end(), dims0);
    } else {
      RETURN_ERR_IF_NOT(dims0[1] == dims[1] && dims0[2] == dims[2] &&
                            dims0[3] == dims[3],
                        "Non batch dimensions must match: " + filename +
                            " gives " + T.getType().toString() + ", " +
                            filenames[0] + " gave " +
                            tensors[0].getType().toString());
    }
    batch += dims[0];
    tensors.push_back(std::move(T));
  }
  const ShapeVector batchDims = {dim_t(std::min<uint64_t>(batch, UINT32_MAX)),
                                 dims0[1], dims0[2], dims0[3]};
  RETURN_ERR_IF_NOT(batch <= UINT32_MAX,
                    "The batch of input tensor files from " + filenames[0] +
                        " is too large");
  if (Error err = checkTypeShape(ElemKind::FloatTy, batchDims)) {
    return MAKE_ERR("The batch of input tensor files from " + filenames[0] +
                    " cannot be a tensor: " +
                    takeErrorValue(std::move(err))->getMessage());
  }
  RETURN_IF_ERR(inputData->tryReset(Type(ElemKind::FloatTy, batchDims),
                                    "the batch of input tensor files from " +
                                        filenames[0]));
  auto H = inputData->getHandle<float>();
  dim_t row = 0;
  for (Tensor &T : tensors) {
    if (T.getSizeInBytes() == 0) {
      continue;
    }
    if (!T.getType().isPaddedType() && !inputData->getType().isPaddedType()) {
      // Dense rows follow each other in the batch.
      std::memcpy(inputData->getUnsafePtr() +
                      size_t(row) * (T.getSizeInBytes() / T.dims()[0]),
                  T.getUnsafePtr(), T.getSizeInBytes());
    } else {
      H.insertTensors(T.getHandle<float>(), {row, 0, 0, 0});
    }
    row += T.dims()[0];
  }
  return Error::success();
}

Error dumpInputTensorToFileWithType(
    const llvm::ArrayRef<std::string> &filenames, const Tensor &T,
    ImageLayout layout) {
  RETURN_ERR_IF_NOT(filenames.size() == 1,
                    strFormat("Dumping support single file only (%zu names "
                              "given)",
                              filenames.size()));
  const std::string &filename = filenames[0];
  RETURN_ERR_IF_NOT(T.getElementType() == ElemKind::FloatTy &&
                        T.dims().size() == 4 && holdsWholeBuffer(T),
                    "Input tensor file " + filename +
                        ": a float tensor of four dimensions is written, not " +
                        T.getType().toString());
  Tensor local;
  if (layout == ImageLayout::NHWC) {
    genericTranspose(&T, &local, {0u, 3u, 1u, 2u});
  } else {
    local = T.clone();
  }
  std::unique_ptr<OutputFile> file;
  ASSIGN_VALUE_OR_RETURN_ERR(file, openTensorFile(filename, /*text=*/true));
  std::ostream &outfile = file->stream();
  for (unsigned i = 0; i < 4; ++i) {
    outfile << local.dims()[i] << " ";
  }
  outfile << "\n";
  std::string text;
  char buf[64];
  for (float v : local.getHandle<float>()) {
    const int n = std::snprintf(buf, sizeof(buf), "%g ", double(v));
    text.append(buf, size_t(n));
  }
  outfile << text;
  return file->commit();
}

} // namespace tarq

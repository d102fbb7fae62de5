/*
 * Stores tensors in files and loads them back in three forms: raw bytes after an optional type
 * text, comma-separated values after an optional type line, and input tensor files with a line of
 * four dimensions and a line of floats. Writers fill an OutputFile and commit it as their last
 * step, so an earlier error returns without a commit. Loaders check the file's size or gather its
 * values before they allocate for them. Without a stored type, the caller's tensor supplies the
 * type and must already hold its whole buffer. Input files go through one process-wide loader that
 * can be replaced, and several of them are joined into one batch.
 */
#include "tarq/Base/TensorSerialization.h"

#include "tarq/Base/FloatText.h"

#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/FileSystem.h"

#include <algorithm>
#include <cctype>
#include <charconv>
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
    // The reason follows an exclamation mark as a sentence of its own, so it gets a capital. The
    // cast matters because toupper is undefined for negative char values.
    why[0] = char(std::toupper(static_cast<unsigned char>(why[0])));
    return MAKE_ERR("Error opening file " + quoted(filename) + "! " + why +
                    ".");
  }
  // The callback below can run after this function has returned, so it captures its own copy of
  // the name and not the StringRef.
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
  // A 2x3 float tensor whose rows are padded to 4 floats spans 32 bytes and so has 32 / 4 = 8
  // slots, not 6.
  return ty.getSizeInBytes() / ty.getElementSize();
}

/// A tensor whose buffer holds every byte its type spans (none for a
/// type of no bytes).
bool holdsWholeBuffer(const Tensor &tensor) {
  // A type of no bytes passes even with a null buffer; callers that need a pointer test it
  // separately.
  return tensor.getSizeInBytes() == 0 ||
         (tensor.getUnsafePtr() &&
          tensor.getUnpaddedSizeInBytes() >= tensor.getSizeInBytes());
}

Expected<Type> parseTypeText(llvm::StringRef text, llvm::StringRef what,
                             llvm::StringRef filename) {
  Expected<Type> ty = Type::fromString(text);
  if (!ty) {
    // Carries the parser's message over into one that also names the file.
    return MAKE_ERR("Error loading " + what.str() + " file " +
                    quoted(filename) + "! " +
                    takeErrorValue(ty.takeError())->getMessage());
  }
  return ty;
}

/// The element kinds of the text form, by how they are stored.
enum class TextKind { Float, Float16, BFloat16, I8, U8, I16, I32, I64, Bool };

// Quantized kinds are written as their stored integers, not as real values. Fused kinds are
// written byte by byte, so each row's scale and offset appear as plain byte values and survive the
// round trip unchanged.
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

/// Appends the text of element slot \p i of \p data: integers exactly,
/// floating-point values in the fewest digits that read back to the same
/// bits (see appendFloatText).
void appendSlotText(std::string &out, const char *data, size_t i,
                    TextKind kind) {
  // The argument serves only to name the type. The bytes are copied out, so the data needs no
  // alignment.
  auto load = [&](auto tag) {
    decltype(tag) v;
    std::memcpy(&v, data + i * sizeof(v), sizeof(v));
    return v;
  };
  auto integer = [&](int64_t v) {
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code is not looked at.
    char buf[24];
    std::to_chars_result res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
  };
  switch (kind) {
  case TextKind::Float:
    appendFloatText(out, load(float()));
    return;
  case TextKind::Float16:
    // The 16-bit formats pass their bits with their own format, so the digits are the fewest for
    // that format and not for the float it widens to.
    appendFloatText(out, load(float16()).getBits(), FloatFormat::Float16);
    return;
  case TextKind::BFloat16:
    appendFloatText(out, load(bfloat16()).getBits(), FloatFormat::BFloat16);
    return;
  case TextKind::I8:
    return integer(load(int8_t()));
  case TextKind::U8:
    return integer(load(uint8_t()));
  case TextKind::I16:
    return integer(load(int16_t()));
  case TextKind::I32:
    return integer(load(int32_t()));
  case TextKind::I64:
    return integer(load(int64_t()));
  case TextKind::Bool:
    // Any non-zero byte is written as 1, so a bool stored as 2 reads back as 1.
    out += load(uint8_t()) != 0 ? "1" : "0";
    return;
  }
}

/// Reads \p text as an integer of [lo, hi]: exactly when it is written as
/// one, else as a number cut toward zero (older writers wrote integers of
/// more than six digits in exponent form).
FloatTextResult parseInteger(llvm::StringRef text, int64_t lo, int64_t hi,
                             int64_t &value) {
  // Plain digits take an exact integer path, since a double holds integers exactly only up to
  // 2^53. Other spellings, such as 1.5e+06, go through a double further down.
  llvm::StringRef digits = text;
  const bool negative = digits.consume_front("-");
  if (!negative) {
    digits.consume_front("+");
  }
  if (!digits.empty() &&
      digits.find_first_not_of("0123456789") == llvm::StringRef::npos) {
    uint64_t magnitude = 0;
    // The largest magnitude allowed for this sign: for int8_t 127, or 128 after a minus. Negating
    // in unsigned arithmetic also works for the smallest int64_t.
    const uint64_t limit = negative ? uint64_t(0) - uint64_t(lo) : uint64_t(hi);
    for (char c : digits) {
      const uint64_t digit = uint64_t(c - '0');
      // Tests before multiplying, so magnitude cannot overflow. With limit 127 and magnitude 12,
      // digit 7 passes since (127 - 7) / 10 = 12, while digit 8 gives 11 and is refused.
      if (magnitude > (limit - digit) / 10) {
        return FloatTextResult::OutOfRange;
      }
      magnitude = magnitude * 10 + digit;
    }
    // For an unsigned type the negative limit is 0, and limit - digit wraps in the loop, which
    // lets "-5" through. It is refused here, while "-0" still reads as 0.
    if (negative && magnitude > 0 && lo == 0) {
      return FloatTextResult::OutOfRange;
    }
    // Negated as unsigned, because a magnitude of 2^63 has no positive int64_t.
    value = negative ? int64_t(uint64_t(0) - magnitude) : int64_t(magnitude);
    return FloatTextResult::Value;
  }
  double d;
  FloatTextResult result = parseDoubleText(text, d);
  if (result != FloatTextResult::Value) {
    return result;
  }
  // Cutting comes before the range tests, so for int8_t "127.9" is accepted as 127, and for
  // uint8_t "-0.5" as 0.
  d = std::trunc(d);
  // NaN fails both comparisons.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return FloatTextResult::OutOfRange;
  }
  // Defined only because the test above has ruled out NaN and values outside int64_t; 2^63 itself
  // is excluded there.
  value = int64_t(d);
  if (value < lo || value > hi) {
    return FloatTextResult::OutOfRange;
  }
  return FloatTextResult::Value;
}

/// Reads \p text as one element of \p kind and appends its bytes to
/// \p data.
FloatTextResult appendSlotValue(std::vector<char> &data, TextKind kind,
                                llvm::StringRef text) {
  // Appends the value's bytes in the order they have in memory, so the gathered data can later be
  // copied into a tensor in one piece.
  auto store = [&](auto value) {
    const char *bytes = reinterpret_cast<const char *>(&value);
    data.insert(data.end(), bytes, bytes + sizeof(value));
    return FloatTextResult::Value;
  };
  // Parses straight into the target format. Nothing is appended when parsing fails, so data keeps
  // a whole number of elements.
  auto floating = [&](FloatFormat format, auto tag) {
    uint32_t bits;
    FloatTextResult result = parseFloatText(text, format, bits);
    if (result != FloatTextResult::Value) {
      return result;
    }
    decltype(tag) value;
    // A float takes all 32 bits; the 16-bit kinds take the low half through their own fromBits.
    if constexpr (sizeof(value) == sizeof(uint32_t)) {
      std::memcpy(&value, &bits, sizeof(value));
    } else {
      value = decltype(tag)::fromBits(uint16_t(bits));
    }
    return store(value);
  };
  auto integer = [&](auto tag) {
    using T = decltype(tag);
    int64_t value;
    // The bounds are those of the storage type, which makes the narrowing cast in the store below
    // lossless.
    FloatTextResult result = parseInteger(text, std::numeric_limits<T>::min(),
                                          std::numeric_limits<T>::max(), value);
    if (result != FloatTextResult::Value) {
      return result;
    }
    return store(T(value));
  };
  switch (kind) {
  case TextKind::Float:
    return floating(FloatFormat::Float, float());
  case TextKind::Float16:
    return floating(FloatFormat::Float16, float16());
  case TextKind::BFloat16:
    return floating(FloatFormat::BFloat16, bfloat16());
  case TextKind::I8:
    return integer(int8_t());
  case TextKind::U8:
    return integer(uint8_t());
  case TextKind::I16:
    return integer(int16_t());
  case TextKind::I32:
    return integer(int32_t());
  case TextKind::I64:
    return integer(int64_t());
  // Accepts any finite number and not just 0 and 1: "0.5" is stored as 1. NaN and the infinities
  // are refused as out of range.
  case TextKind::Bool: {
    double value;
    FloatTextResult result = parseDoubleText(text, value);
    if (result != FloatTextResult::Value) {
      return result;
    }
    if (!std::isfinite(value)) {
      return FloatTextResult::OutOfRange;
    }
    return store(uint8_t(value != 0));
  }
  }
  // Each kind listed above returns from inside the switch; this line gives the function a result
  // for any other value.
  return FloatTextResult::NotANumber;
}

// Takes the result of peek(), which is an unsigned char value or EOF, as isalpha expects.
bool isLetter(int c) { return c != EOF && std::isalpha(c); }
bool isDigitChar(int c) { return c != EOF && std::isdigit(c); }

/// Takes from \p fs, after any white space, the characters of one value:
/// an optional sign, then a word of letters (with the parenthesised payload
/// of a NaN) or the digits, point and exponent of a decimal number, as the
/// stream's extraction of a number takes them. Empty when no value begins
/// there.
void takeValueText(std::istream &fs, std::string &text) {
  text.clear();
  // At the end of the input this leaves the stream's end state set. Callers that want to look
  // further clear it first.
  fs >> std::ws;
  auto take = [&] { text.push_back(char(fs.get())); };
  if (fs.peek() == '+' || fs.peek() == '-') {
    take();
  }
  // Words are collected without judging them, and the parser decides later whether they are
  // values. The length limit keeps a long run of letters from being swallowed whole.
  if (isLetter(fs.peek())) {
    // "infinity" is the longest word that is a value.
    while (isLetter(fs.peek()) && text.size() < 10) {
      take();
    }
    // Takes forms such as "nan(123)" as one value; otherwise the parenthesis would be met where a
    // delimiter is expected.
    if (fs.peek() == '(' &&
        llvm::StringRef(text).take_back(3).equals_insensitive("nan")) {
      take();
      while (std::isalnum(fs.peek()) && text.size() < 32) {
        take();
      }
      if (fs.peek() == ')') {
        take();
      }
    }
    return;
  }
  auto digits = [&] {
    while (isDigitChar(fs.peek())) {
      take();
    }
  };
  // After a sign with nothing usable behind it, text holds just the sign, so it is not empty and
  // the parser has to reject it.
  if (!isDigitChar(fs.peek()) && fs.peek() != '.') {
    return;
  }
  digits();
  if (fs.peek() == '.') {
    take();
    digits();
  }
  // The exponent mark is taken even when no digits follow: "1e," yields "1e", which is left to the
  // parser to judge.
  if (fs.peek() == 'e' || fs.peek() == 'E') {
    take();
    if (fs.peek() == '+' || fs.peek() == '-') {
      take();
    }
    digits();
  }
}

/// Reads \p count values of \p kind into \p data, each followed by a
/// delimiter (',' between values; any character after the last), and checks
/// that no further value follows.
Error loadTensorFromTextFileImpl(std::vector<char> &data, TextKind kind,
                                 const Type &ty, size_t count,
                                 llvm::StringRef filename, std::istream &fs) {
  const std::string prefix =
      "Error loading text file " + quoted(filename) + "! ";
  std::string text;
  for (size_t k = 0; k < count; ++k) {
    takeValueText(fs, text);
    // An empty text skips the parser and is handled as not a number, which covers both the end of
    // the file and a stray character.
    FloatTextResult result = FloatTextResult::NotANumber;
    if (!text.empty()) {
      result = appendSlotValue(data, kind, text);
    }
    if (result == FloatTextResult::OutOfRange) {
      return MAKE_ERR(prefix + strFormat("Value %zu of %zu is '%s', which a "
                                         "tensor of element kind %s cannot "
                                         "hold!",
                                         k + 1, count, text.c_str(),
                                         ty.getElementName().str().c_str()));
    }
    if (result == FloatTextResult::NotANumber) {
      // Reaching the end while taking the text leaves the stream in a state where peek reports the
      // end regardless. Clearing it lets the test below see whether characters remain.
      fs.clear();
      if (text.empty() && fs.peek() == std::char_traits<char>::eof()) {
        return MAKE_ERR(prefix + strFormat("Only %zu values were given for "
                                           "loading a tensor with %zu "
                                           "elements!",
                                           k, count));
      }
      // The word that is no number, up to the next delimiter.
      if (text.empty()) {
        // Takes at least one character, so the message can show what stood in place of the value.
        text.push_back(char(fs.get()));
      }
      // Completes the word for the message: for "abc7, 2" takeValueText stopped after "abc", and
      // the message shows "abc7". At 32 characters it stops growing.
      while (text != "," && fs.peek() != std::char_traits<char>::eof() &&
             fs.peek() != ',' && !std::isspace(fs.peek()) && text.size() < 32) {
        text.push_back(char(fs.get()));
      }
      return MAKE_ERR(prefix + strFormat("Expected a number as value %zu of "
                                         "%zu but found '%s'!",
                                         k + 1, count, text.c_str()));
    }
    char ch;
    // The extraction skips white space, so "1 , 2" is accepted. The last value needs a character
    // after it too: for two elements "1, 2" fails and "1, 2," loads, which fits the writer's ", "
    // after each value.
    RETURN_ERR_IF_NOT(bool(fs >> ch),
                      prefix + "Delimiter character ',' not found!");
    RETURN_ERR_IF_NOT(k + 1 == count || ch == ',',
                      prefix + "Delimiter character is expected to be ',' "
                               "but character '" +
                          std::string(1, ch) + "' was found!");
  }
  fs.clear();
  // Looks for one value beyond the count. For two elements "1, 2, 3" is refused, but "1, 2, end"
  // loads, because trailing text that is no number is let through.
  takeValueText(fs, text);
  double extra;
  RETURN_ERR_IF_NOT(text.empty() || parseDoubleText(text, extra) ==
                                        FloatTextResult::NotANumber,
                    prefix + strFormat("Too many values given for loading a "
                                       "tensor with %zu elements!",
                                       count));
  return Error::success();
}

/// The process-wide loader of input tensor files.
Error loadTensorFromFileWithType(Tensor &T, llvm::StringRef filename,
                                 ImageLayout layout);
// Holds the loader that loadInputImageFromFileWithType calls for each file. The declaration above
// lets it start with a function that is defined further down.
InputTensorFileLoaderFn inputTensorFileLoader_ = loadTensorFromFileWithType;

// The file keeps its dimensions in the order batch, channels, height, width. For ImageLayout::NHWC
// the data is transposed on the way in; for other layouts it is handed over as read.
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
    // Read into a wide signed type so that a negative or oversized dimension can be refused with
    // its value, where a direct read into dim_t could not show it.
    long long val;
    RETURN_ERR_IF_NOT(bool(ss >> val),
                      prefix + strFormat("Failed to read dimension %u", i));
    RETURN_ERR_IF_NOT(val >= 0 && val <= INT32_MAX,
                      prefix + strFormat("Dimension %u is %lld, outside "
                                         "[0, 2147483647]",
                                         i, val));
    dims.push_back(dim_t(val));
  }
  // Tested before a Type is built from these dimensions, so that an impossible shape becomes an
  // error that names the file.
  if (Error err = checkTypeShape(ElemKind::FloatTy, dims)) {
    return MAKE_ERR(prefix + takeErrorValue(std::move(err))->getMessage());
  }
  // The second line must exist even when a dimension is 0 and no value is expected. Values are
  // looked for on this line alone, separated by white space.
  RETURN_ERR_IF_NOT(bool(std::getline(infile, line)),
                    prefix + "Failed to read 2nd line");
  const size_t count = Type(ElemKind::FloatTy, dims).size();
  // The values are gathered before the tensor is made, so that a short
  // line never costs the allocation its header announces.
  std::vector<float> values;
  {
    std::istringstream ss2(std::move(line));
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      float val;
      takeValueText(ss2, text);
      if (parseFloatText(text, val) != FloatTextResult::Value) {
        return MAKE_ERR("Error loading file " + filename.str() +
                        strFormat(" @ element %zu", i));
      }
      values.push_back(val);
    }
  }
  // A local tensor, so T stays as it was if the file turns out to be bad or the allocation fails.
  Tensor loaded;
  RETURN_IF_ERR(loaded.tryReset(Type(ElemKind::FloatTy, dims),
                                "the tensor of file " + filename.str()));
  // With no elements the pointers may be null, which memcpy does not allow even for a size of 0.
  if (count) {
    std::memcpy(loaded.getUnsafePtr(), values.data(), count * sizeof(float));
  }
  // Swapping with an empty vector gives the memory back now, where clear() would keep the
  // capacity. The transpose below needs room for a second tensor.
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
  // Destination dimension i is source dimension shuffle[i]: a file of 1 3 224 200 gives a tensor
  // of 1x224x200x3. dumpInputTensorToFileWithType applies the inverse order.
  genericTranspose(&loaded, &T, {0u, 2u, 3u, 1u});
  return Error::success();
}

Error loadTensorFromFileWithType(Tensor &T, llvm::StringRef filename,
                                 ImageLayout layout) {
  // The strings and vectors used while reading throw when memory runs out; this turns that into an
  // error naming the file.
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
  // Both checks come before the first write, so a refused tensor puts nothing into the stream.
  RETURN_ERR_IF_NOT(tensor.getUnsafePtr(),
                    "Tensor not initialized before dumping to binary file!");
  RETURN_ERR_IF_NOT(holdsWholeBuffer(tensor),
                    "Tensor holds only part of its data; it cannot be "
                    "dumped to a binary file!");
  // Nothing is written between the type text and the data. The loader finds the border by reading
  // up to the first '>'.
  if (opts.withType) {
    const std::string typeText = tensor.getType().toString();
    fs.write(typeText.data(), std::streamsize(typeText.size()));
  }
  // Writes the buffer as it lies in memory, padding and byte order included.
  fs.write(tensor.getUnsafePtr(), std::streamsize(tensor.getSizeInBytes()));
  // The state of the stream is sticky, so this one test covers the type text and the data.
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
  // Stays 0 for a raw file, where the data starts at the first byte.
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
    // The '>' is part of the text and is counted, so this is also the offset of the first data
    // byte.
    headerSize = typeText.size();
    ASSIGN_VALUE_OR_RETURN_ERR(ty, parseTypeText(typeText, "binary",
                                                 filename));
  } else {
    // A raw file says nothing about its type, so the caller's tensor defines it and its existing
    // buffer is filled in place.
    RETURN_ERR_IF_NOT(tensor.getUnsafePtr(),
                      "Tensor not initialized before loading from raw "
                      "binary file!");
    RETURN_ERR_IF_NOT(holdsWholeBuffer(tensor),
                      "Tensor holds only part of its data; it cannot be "
                      "loaded from a raw binary file!");
    ty = tensor.getType();
  }
  const size_t tensorSize = ty.getSizeInBytes();
  // Measures the file by moving to its end; the position is set back before the data is read.
  fs.seekg(0, std::ios::end);
  const std::streamoff fileSize = fs.tellg();
  // tellg gives -1 on failure. This test also keeps the subtraction below from wrapping.
  RETURN_ERR_IF_NOT(fileSize >= 0 && fileSize >= std::streamoff(headerSize),
                    "Error reading binary file " + quoted(filename) + "!");
  // A file of 60 bytes with a type text of 36 leaves 24 bytes, which fits a dense 2x3 float
  // tensor. One byte more or less is an error.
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
    // The tensor already has its new type here, or its old buffer is being overwritten, so a read
    // that fails at this point leaves it changed.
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
  // The file is opened before the tensor is checked. A failed check below returns without the
  // commit.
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
    // The type takes a line of its own because the text loader reads it with getline, not up to a
    // '>' as in binary files.
    fs << tensor.getType().toString() << "\n";
  }
  const char *data = tensor.getUnsafePtr();
  std::string text;
  // Walks memory slots and not logical elements, so the padding of a padded tensor is written too,
  // and the loader expects it there.
  for (size_t i = 0, e = actualElementCount(tensor.getType()); i < e; ++i) {
    appendSlotText(text, data, i, kind);
    // The last value gets its separator as well; the loader fails without a character after it.
    text += ", ";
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
    // As with raw binary files, the caller's tensor gives both the type and the number of values
    // to expect.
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
  // Padding slots count here, which matches what dumpTensorToTextFile writes.
  const size_t count = actualElementCount(ty);
  std::vector<char> data;
  RETURN_IF_ERR(
      loadTensorFromTextFileImpl(data, kind, ty, count, filename, fs));
  // The tensor is touched only after all values have been read, so a malformed file leaves it as
  // it was.
  if (opts.withType) {
    RETURN_IF_ERR(
        tensor.tryReset(ty, "the tensor of file " + quoted(filename)));
  }
  // Each value added exactly one element's bytes, so the size of data equals the size of the type.
  // An empty type is skipped, as its pointers may be null.
  if (!data.empty()) {
    std::memcpy(tensor.getUnsafePtr(), data.data(), data.size());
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
  // After the swap the parameter holds the previous loader, so a caller can keep it and register
  // it again later.
  std::swap(inputTensorFileLoader_, loader);
  return loader;
}

Error loadInputImageFromFileWithType(
    const llvm::ArrayRef<std::string> &filenames, Tensor *inputData,
    ImageLayout layout) {
  // A caller may have registered an empty loader, which cannot be called.
  RETURN_ERR_IF_NOT(bool(inputTensorFileLoader_), "tensor loader not assigned!");
  RETURN_ERR_IF_NOT(!filenames.empty(), "No input tensor files were given");
  std::vector<Tensor> tensors;
  dim_t dims0[4] = {0, 0, 0, 0};
  uint64_t batch = 0;
  for (const std::string &filename : filenames) {
    Tensor T;
    RETURN_IF_ERR(inputTensorFileLoader_(T, filename, layout));
    // Checked for each file because the loader can be replaced: the code below relies on float
    // elements, four dimensions and a whole buffer.
    RETURN_ERR_IF_NOT(T.getElementType() == ElemKind::FloatTy &&
                          T.dims().size() == 4 && holdsWholeBuffer(T),
                      "Input tensor file " + filename + " gives a tensor " +
                          T.getType().toString() +
                          "; a float tensor of four dimensions is expected");
    const auto dims = T.dims();
    // The first file sets the dimensions that the rest must match. Dimension 0 is left out of the
    // comparison, since it is the one that adds up: files of 2 and 3 images give a batch of 5.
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
    // Summed in 64 bits, so that a total beyond 32 bits is noticed and does not wrap.
    batch += dims[0];
    tensors.push_back(std::move(T));
  }
  // Clamped so that the cast cannot wrap; a total that was cut here is refused by the check that
  // follows.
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
  // The batch index at which the next file's images begin.
  dim_t row = 0;
  for (Tensor &T : tensors) {
    // Nothing to copy, and skipping it keeps the division by dims()[0] below away from zero.
    if (T.getSizeInBytes() == 0) {
      continue;
    }
    if (!T.getType().isPaddedType() && !inputData->getType().isPaddedType()) {
      // Dense rows follow each other in the batch.
      std::memcpy(inputData->getUnsafePtr() +
                      size_t(row) * (T.getSizeInBytes() / T.dims()[0]),
                  T.getUnsafePtr(), T.getSizeInBytes());
    } else {
      // With padding on either side the bytes do not line up, so the elements are placed by index,
      // starting at this file's first row.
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
  // From here on a single name is certain, which the check above guarantees.
  const std::string &filename = filenames[0];
  RETURN_ERR_IF_NOT(T.getElementType() == ElemKind::FloatTy &&
                        T.dims().size() == 4 && holdsWholeBuffer(T),
                    "Input tensor file " + filename +
                        ": a float tensor of four dimensions is written, not " +
                        T.getType().toString());
  Tensor local;
  if (layout == ImageLayout::NHWC) {
    // Brings the tensor into the file's order: 1x224x200x3 becomes 1x3x224x200, undoing the
    // transpose made on loading.
    genericTranspose(&T, &local, {0u, 3u, 1u, 2u});
  } else {
    // Copies the tensor so that the code below can read from local for either layout.
    local = T.clone();
  }
  std::unique_ptr<OutputFile> file;
  ASSIGN_VALUE_OR_RETURN_ERR(file, openTensorFile(filename, /*text=*/true));
  std::ostream &outfile = file->stream();
  for (unsigned i = 0; i < 4; ++i) {
    outfile << local.dims()[i] << " ";
  }
  // Ends the first line; the reader takes the dimensions from it and the values from the next
  // line.
  outfile << "\n";
  std::string text;
  // Walks logical elements, so unlike dumpTensorToTextFile this leaves padding out, and the number
  // of values matches the product of the dimensions in the header.
  for (float v : local.getHandle<float>()) {
    appendFloatText(text, v);
    // Values are set apart by spaces and not commas, because readInputTensorFile skips just white
    // space between them.
    text += " ";
  }
  outfile << text;
  return file->commit();
}

} // namespace tarq

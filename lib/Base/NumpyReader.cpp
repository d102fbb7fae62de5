/*
 * Loads .npy files, converts their elements to float, normalizes them and places them in a tensor.
 * The header text is parsed first into an NpyData (element type and size, shape, element count),
 * and the raw data bytes are accepted only when their length matches it exactly. Image loads go
 * through loadNumpyBatch, which either hands a single layout-free file to its own path or
 * normalizes several files one by one, joins them along dimension 0 and transposes if the wanted
 * layout differs from the one in the files. Failures come back as Error values that mostly name
 * the file, while broken size preconditions in the float conversion end the process through CHECK.
 */
#include "tarq/Base/NumpyReader.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <new>

using namespace tarq;

namespace {

/// The bytes every .npy file starts with.
constexpr uint8_t npyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
/// Magic, version (2 bytes) and the 16-bit header length.
constexpr size_t npyPreambleSize = 10;

// Must run directly after the failed open, since the reason is taken from errno and a later
// library call may overwrite it.
std::string openFailure(const std::string &filename) {
  // Saved before the strings are joined, because their allocations could change errno.
  const int err = errno;
  return "NPY loader: Couldn't open file: " + filename + " (" +
         std::strerror(err) + ")";
}

/// The error of a file whose data cannot be held.
std::string cannotHold(const std::string &filename) {
  return "NPY loader: Cannot hold the data of file " + filename +
         ": out of memory";
}

/// The value of key \p key in the header: the text after its colon.
Expected<size_t> findKeyValue(const std::string &header, const char *key,
                              const std::string &filename) {
  // The key is looked up as plain text and its first occurrence counts. The returned position is
  // just past the colon and may equal the header length; searches starting there then find nothing
  // and the callers report that.
  const size_t keyPos = header.find(key);
  RETURN_ERR_IF_NOT(keyPos != std::string::npos,
                    std::string("NPY loader: Couldn't find string ") + key +
                        " in the header of file " + filename);
  const size_t colon = header.find(':', keyPos);
  RETURN_ERR_IF_NOT(colon != std::string::npos,
                    "NPY loader: Couldn't find string : in the header of "
                    "file " +
                        filename);
  return colon + 1;
}

// Fills type and elemSize from a value such as '<f4': '<' marks little-endian data and '|' data
// without a byte order, as for one-byte types.
Error parseDescr(const std::string &header, const std::string &filename,
                 NpyData &npy) {
  size_t pos;
  ASSIGN_VALUE_OR_RETURN_ERR(pos, findKeyValue(header, "descr", filename));
  // The comma is in the set to stop the search at the end of this entry. For '>f4' the first hit
  // is the comma after the closing quote, so the check below rejects big-endian data instead of
  // picking up a '<' or '|' from further on.
  const size_t order = header.find_first_of("<|,", pos);
  RETURN_ERR_IF_NOT(order != std::string::npos,
                    "NPY loader: Couldn't find string <|, in the header of "
                    "file " +
                        filename);
  RETURN_ERR_IF_NOT(header[order] == '<' || header[order] == '|',
                    std::string("NPY loader: Little-endian supported only "
                                "got: ") +
                        header[order] + " in file " + filename);
  // The two-character code, then the closing quote of the string.
  const std::string code = header.substr(order + 1, 2);
  static const std::map<std::string, NpyType> npyType = {
      {"i1", NpyType::I8},  {"u1", NpyType::U8},  {"i2", NpyType::I16},
      {"u2", NpyType::U16}, {"i4", NpyType::I32}, {"u4", NpyType::U32},
      {"i8", NpyType::I64}, {"u8", NpyType::U64}, {"f2", NpyType::F16},
      {"f4", NpyType::F32}, {"f8", NpyType::F64}};
  auto it = npyType.find(code);
  // The quote must follow the two characters directly, or a longer code would pass by its prefix:
  // '<i16' yields "i1", which is in the map, but the next character is '6' and not a quote. The
  // size test comes first so that the index stays inside the header.
  const bool closed = order + 3 < header.size() &&
                      (header[order + 3] == '\'' || header[order + 3] == '"');
  RETURN_ERR_IF_NOT(it != npyType.end() && closed,
                    "NPY loader: Unknown type: " +
                        header.substr(order + 1,
                                      header.find_first_of("'\"", order) -
                                          order - 1) +
                        " in file " + filename);
  npy.type = it->second;
  // Each code in the map ends in one digit, the size in bytes, so "f4" gives 4. This relies on the
  // map check above; a code with a longer size would need another way.
  npy.elemSize = size_t(code[1] - '0');
  return Error::success();
}

// Accepts only the value False, so the data is in C order with the last dimension varying fastest.
// The index arithmetic in normalizeData and the joining of files in loadNumpyBatch depend on that.
// Nothing is stored in the NpyData.
Error parseFortranOrder(const std::string &header,
                        const std::string &filename) {
  size_t pos;
  ASSIGN_VALUE_OR_RETURN_ERR(pos,
                             findKeyValue(header, "fortran_order", filename));
  const size_t begin = header.find_first_not_of(" '", pos);
  // A value that is missing altogether sets end to npos too, so the single check below covers both
  // cases and begin is valid after it.
  const size_t end = begin == std::string::npos
                         ? std::string::npos
                         : header.find_first_of("', ", begin);
  RETURN_ERR_IF_NOT(end != std::string::npos,
                    "NPY loader: Couldn't find string ', in the header of "
                    "file " +
                        filename);
  RETURN_ERR_IF_NOT(header.compare(begin, end - begin, "False") == 0,
                    "NPY loader: fortran_order must be False in file " +
                        filename);
  return Error::success();
}

// Fills shape and nElems from the text between the parentheses. "(2, 3)" gives the shape {2, 3}
// and 6 elements; "()" runs the loop zero times and leaves an empty shape with 1 element, a
// scalar.
Error parseShape(const std::string &header, const std::string &filename,
                 NpyData &npy) {
  const size_t key = header.find("shape");
  RETURN_ERR_IF_NOT(key != std::string::npos,
                    "NPY loader: Couldn't find string shape in the header of "
                    "file " +
                        filename);
  const size_t open = header.find('(', key);
  RETURN_ERR_IF_NOT(open != std::string::npos,
                    "NPY loader: Couldn't find string ( in the header of "
                    "file " +
                        filename);
  const size_t close = header.find(')', open);
  RETURN_ERR_IF_NOT(close != std::string::npos,
                    "NPY loader: Couldn't find string ) in the header of "
                    "file " +
                        filename);
  llvm::StringRef rest =
      llvm::StringRef(header).slice(open + 1, close);
  // Reset here because the caller may pass an NpyData that was filled before; the loop only
  // appends and multiplies.
  npy.shape.clear();
  npy.nElems = 1;
  // "(3,)" has one dimension: nothing after a final comma is a piece.
  while (!rest.empty()) {
    auto parts = rest.split(',');
    llvm::StringRef piece = parts.first.trim();
    uint64_t dim = 0;
    // Each piece must be plain digits, so signs and empty pieces as in "(2,,3)" fail. getAsInteger
    // returns true on failure, hence the negation. Zero is refused, which keeps every element
    // count and channel count derived from the shape above zero, and the upper limit holds a
    // dimension to 32 bits before the cast to dim_t.
    RETURN_ERR_IF_NOT(!piece.empty() && piece.find_first_not_of("0123456789") ==
                                            llvm::StringRef::npos &&
                          !piece.getAsInteger(10, dim) && dim > 0 &&
                          dim <= UINT32_MAX,
                      "NPY loader: Element size wrong: '" + parts.first.str() +
                          "' in the shape of file " + filename);
    // The builtin returns true when the product does not fit size_t. Without this test a wrapped
    // count could match a small file.
    RETURN_ERR_IF_NOT(!__builtin_mul_overflow(npy.nElems, size_t(dim),
                                              &npy.nElems),
                      "NPY loader: The shape of file " + filename +
                          " has too many elements");
    npy.shape.push_back(dim_t(dim));
    rest = parts.second;
  }
  return Error::success();
}

/// Reads a file and converts it to floats, naming it in a conversion error.
Error readNumpyAsFloat(const std::string &filename, NpyData &npy,
                       std::vector<float> &values) {
  // On success values holds exactly nElems floats, and npy still holds the raw bytes, type and
  // shape for the caller.
  RETURN_IF_ERR(numpyReader(filename, npy));
  return errorWhenOutOfMemory(cannotHold(filename), [&]() -> Error {
    // Has to precede the conversion, which writes through the vector's existing elements and
    // checks its size instead of growing it.
    values.resize(npy.nElems);
    if (Error err = convertNumpyToFloat(npy, values)) {
      return MAKE_ERR("NPY loader: " + filename + ":" +
                      takeErrorValue(std::move(err))->getMessage());
    }
    return Error::success();
  });
}

/// Normalizes \p data: ((x - mean_c) / stddev_c - pixMin) * scale + lo
/// with (lo, hi) the target range of \p mode and scale mapping the data
/// range onto it. The channel of element i is (i / q) mod numCh, the
/// channels lying in dimension 1 (NCHW, q = H * W), dimension 3 (NHWC,
/// q = 1) or being one (NonImage).
Error normalizeData(ImageLayout layout, llvm::ArrayRef<float> mean,
                    llvm::ArrayRef<float> stddev,
                    ImageNormalizationMode imageNormMode,
                    std::vector<float> &data, llvm::ArrayRef<dim_t> dims,
                    ImgDataRange range) {
  // For NHWC and NCHW, dims must have four entries; NonImage does not read dims at all. The data
  // is changed in place and its layout stays as it is.
  const float pixMin = getPixelValMin(range);
  const float pixMax = getPixelValMax(range);
  const auto target = normModeToRange(imageNormMode, range);
  size_t numCh = 1, q = 1;
  if (layout == ImageLayout::NHWC) {
    numCh = dims[3];
  } else if (layout == ImageLayout::NCHW) {
    numCh = dims[1];
    // In NCHW a channel is a run of H * W elements. With dims {2, 3, 2, 2}, q is 4: element 5
    // gives 5 / 4 = 1, channel 1, and element 13 gives 3 mod 3 = 0, channel 0 of the second image.
    q = size_t(dims[2]) * dims[3];
  }
  std::vector<float> m(mean.begin(), mean.end());
  std::vector<float> s(stddev.begin(), stddev.end());
  // An empty mean or stddev stands for 0 or 1 per channel, which leaves the values unchanged in
  // that step. One that is given needs one entry per channel; a single value is not spread over
  // several channels.
  if (m.empty()) {
    m.assign(numCh, 0.f);
  }
  if (s.empty()) {
    s.assign(numCh, 1.f);
  }
  RETURN_ERR_IF_NOT(m.size() == numCh,
                    strFormat("NPY loader: mean argument size should match "
                              "the number of channels: %zu",
                              numCh));
  RETURN_ERR_IF_NOT(s.size() == numCh,
                    strFormat("NPY loader: stddev argument size should match "
                              "the number of channels: %zu",
                              numCh));
  const float scale = (target.second - target.first) / (pixMax - pixMin);
  const float lo = target.first;
  for (size_t i = 0, e = data.size(); i < e; ++i) {
    const size_t c = (i / q) % numCh;
    // Mean and stddev apply to the raw values, before the range is mapped. With pixMin 0, pixMax
    // 255, a target of (0, 1), mean 0 and stddev 1, the value 51 becomes 51 * (1 / 255) + 0 = 0.2.
    data[i] = ((data[i] - m[c]) / s[c] - pixMin) * scale + lo;
  }
  return Error::success();
}

} // namespace

// Reads six bytes without a length check, so the caller must have at least that many.
bool checkNumpyMagicHdr(const uint8_t *data) {
  return std::memcmp(data, npyMagic, sizeof(npyMagic)) == 0;
}

namespace {
// Fills npy completely only on success. The parsers write into it as they go, so after an error it
// may hold new header fields beside old data and must not be used.
Error readNumpyFile(const std::string &filename, NpyData &npy) {
  std::ifstream fs(filename, std::ios::binary);
  RETURN_ERR_IF_NOT(fs.is_open(), openFailure(filename));
  fs.seekg(0, std::ios::end);
  const std::streamoff length = fs.tellg();
  // Catches an empty file and also a failed tellg, which returns -1 and would turn into a huge
  // size in the cast below.
  RETURN_ERR_IF_NOT(length > 0, "NPY loader: File too short: " + filename);
  std::vector<char> bytes(static_cast<size_t>(length));
  // The position is still at the end from measuring the length, so it has to go back before the
  // read.
  fs.seekg(0, std::ios::beg);
  RETURN_ERR_IF_NOT(fs.read(bytes.data(), length),
                    "NPY loader: Reading file failed: " + filename);
  RETURN_ERR_IF_NOT(bytes.size() >= npyPreambleSize,
                    "NPY loader: File too short: " + filename);
  const auto *u = reinterpret_cast<const uint8_t *>(bytes.data());
  RETURN_ERR_IF_NOT(checkNumpyMagicHdr(u),
                    "NPY loader: Magic number not found in file " + filename);
  RETURN_ERR_IF_NOT(u[6] == 1, strFormat("NPY loader: Version is invalid: %u "
                                         "in file %s (only version 1 is "
                                         "read)",
                                         unsigned(u[6]), filename.c_str()));
  // The length is stored low byte first, and is put together byte by byte so that the host's byte
  // order does not matter. Bytes 0x36 and 0x01 give 54 + 256 = 310, so the data starts at 320.
  const size_t headerLen = size_t(u[8]) | (size_t(u[9]) << 8);
  // Must pass before the header string is built, which reads headerLen bytes from the buffer, and
  // before the subtraction of dataStart further down, which would otherwise wrap around.
  RETURN_ERR_IF_NOT(npyPreambleSize + headerLen <= bytes.size(),
                    strFormat("NPY loader: File too short: %s holds %zu "
                              "bytes, its header alone needs %zu",
                              filename.c_str(), bytes.size(),
                              npyPreambleSize + headerLen));
  const std::string header(bytes.data() + npyPreambleSize, headerLen);
  RETURN_IF_ERR(parseDescr(header, filename, npy));
  RETURN_IF_ERR(parseFortranOrder(header, filename));
  RETURN_IF_ERR(parseShape(header, filename, npy));

  const size_t dataStart = npyPreambleSize + headerLen;
  size_t dataSize;
  // elemSize comes from parseDescr and nElems from parseShape, so both must have run. The match is
  // exact: missing bytes and extra bytes at the end are both errors. A shape of (2, 3) with '<f4'
  // needs 24 bytes.
  RETURN_ERR_IF_NOT(!__builtin_mul_overflow(npy.nElems, npy.elemSize,
                                            &dataSize) &&
                        dataSize == bytes.size() - dataStart,
                    strFormat("NPY loader: File %s holds %zu data bytes, but "
                              "its header announces %zu elements of %zu bytes",
                              filename.c_str(), bytes.size() - dataStart,
                              npy.nElems, npy.elemSize));
  // Moves the elements to the front, as convertAll counts its offsets from the start of data.
  bytes.erase(bytes.begin(), bytes.begin() + dataStart);
  npy.data = std::move(bytes);
  return Error::success();
}
} // namespace

Error numpyReader(const std::string &filename, NpyData &npy) {
  // The whole file is held: its length bounds the buffer, not the memory.
  return errorWhenOutOfMemory(cannotHold(filename),
                              [&] { return readNumpyFile(filename, npy); });
}

namespace {
/// Little-endian element \p i of \p npy as a float.
template <typename T> void convertAll(const NpyData &npy, float *out) {
  // Requires T to be the type that npy.type names and out to have room for nElems floats.
  const char *src = npy.data.data();
  for (size_t i = 0; i < npy.nElems; ++i) {
    T v;
    // Copied rather than read through a cast pointer, because a char buffer gives no right to
    // access it as T.
    std::memcpy(&v, src + i * sizeof(T), sizeof(T));
    out[i] = float(v);
  }
}
} // namespace

// Writes the first nElems entries of out and leaves further ones alone. Only 8-bit and 16-bit
// integers, which float holds exactly, and F32 are converted; the reader also accepts F16, F64 and
// the wider integers, and those end in the error below.
Error convertNumpyToFloat(const NpyData &npy, std::vector<float> &out) {
  CHECK_GE(out.size(), npy.nElems) << "The value vector is too short";
  CHECK_GE(npy.data.size(), npy.nElems * npy.elemSize)
      << "The data part is too short";
  switch (npy.type) {
  case NpyType::I8:
    convertAll<int8_t>(npy, out.data());
    break;
  case NpyType::U8:
    convertAll<uint8_t>(npy, out.data());
    break;
  case NpyType::I16:
    convertAll<int16_t>(npy, out.data());
    break;
  case NpyType::U16:
    convertAll<uint16_t>(npy, out.data());
    break;
  case NpyType::F32:
    convertAll<float>(npy, out.data());
    break;
  default:
    // The text begins with a space because readNumpyAsFloat puts the file name and a colon in
    // front of it.
    return MAKE_ERR(strFormat(" Datatype not supported: %d", int(npy.type)));
  }
  return Error::success();
}

// Loads one file of any shape with a single mean and stddev for all elements. Here range is both
// input and output: an integer element type decides it, while for F32 the caller's value is used
// and kept.
Error loadUnspecifiedImageAndPreprocess(llvm::ArrayRef<std::string> filenames,
                                        Tensor &inputData,
                                        ImageNormalizationMode imageNormMode,
                                        llvm::ArrayRef<float> mean,
                                        llvm::ArrayRef<float> stddev,
                                        ImgDataRange &range) {
  RETURN_ERR_IF_NOT(filenames.size() == 1,
                    "NPY raw image loader: expect single file.");
  RETURN_ERR_IF_NOT(mean.size() <= 1,
                    "NPY raw image loader: expect single mean value.");
  RETURN_ERR_IF_NOT(stddev.size() <= 1,
                    "NPY raw image loader: expect single stddev value.");
  const std::string &filename = filenames[0];
  NpyData npy;
  std::vector<float> values;
  RETURN_IF_ERR(readNumpyAsFloat(filename, npy, values));
  ImgDataRange dataRange = range;
  switch (npy.type) {
  case NpyType::I8:
    dataRange = ImgDataRange::S8;
    break;
  case NpyType::U8:
    dataRange = ImgDataRange::U8;
    break;
  case NpyType::I16:
    dataRange = ImgDataRange::S16;
    break;
  case NpyType::U16:
    dataRange = ImgDataRange::U16;
    break;
  case NpyType::F32:
    break;
  // readNumpyAsFloat has already refused these types. A type added to convertNumpyToFloat also
  // needs a range in this switch, or it ends up here.
  default:
    return MAKE_ERR(strFormat("Wrong image type: %d in file %s",
                              int(npy.type), filename.c_str()));
  }
  if (Error err = checkTypeShape(ElemKind::FloatTy, npy.shape)) {
    return MAKE_ERR("NPY loader: The shape of file " + filename +
                    " cannot be a tensor: " +
                    takeErrorValue(std::move(err))->getMessage());
  }
  RETURN_IF_ERR(normalizeData(ImageLayout::NonImage, mean, stddev,
                              imageNormMode, values, npy.shape, dataRange));
  range = dataRange;
  RETURN_IF_ERR(inputData.tryReset(Type(ElemKind::FloatTy, npy.shape),
                                   "the data of file " + filename));
  // The sizes agree because values has nElems entries, the product of the same shape the tensor
  // was given.
  std::memcpy(inputData.getUnsafePtr(), values.data(),
              values.size() * sizeof(float));
  return Error::success();
}

namespace tarq {

// Looks at the magic only, so a true result says nothing about the version or the header. A file
// of fewer than 8 bytes gives an error, not false.
Expected<bool> isNumpyNpyFormat(const std::string &filename) {
  std::ifstream fs(filename, std::ios::binary);
  RETURN_ERR_IF_NOT(fs.is_open(), openFailure(filename));
  uint8_t header[8];
  RETURN_ERR_IF_NOT(fs.read(reinterpret_cast<char *>(header), 8),
                    "NPY loader: Reading file failed: " + filename);
  return checkNumpyMagicHdr(header);
}

namespace {
// Unlike the NonImage path, this one takes range as given for every file, whatever its element
// type, and does not change it.
Error loadNumpyBatch(llvm::ArrayRef<std::string> filenames, Tensor &inputData,
                     ImageNormalizationMode imageNormMode,
                     ImageLayout imageLayout, ImageLayout inputLayout,
                     llvm::ArrayRef<float> mean, llvm::ArrayRef<float> stddev,
                     ImgDataRange &range) {
  if (imageLayout == ImageLayout::NonImage) {
    return loadUnspecifiedImageAndPreprocess(filenames, inputData,
                                             imageNormMode, mean, stddev,
                                             range);
  }
  RETURN_ERR_IF_NOT(!filenames.empty(), "NPY loader: No files were given");
  // The files hold their data in the input layout; the channels are
  // normalized where they lie there.
  const ImageLayout fileLayout =
      inputLayout == ImageLayout::NonImage ? imageLayout : inputLayout;

  std::vector<std::vector<float>> images;
  std::vector<dim_t> dims0;
  uint64_t batch = 0;
  for (const std::string &filename : filenames) {
    NpyData npy;
    std::vector<float> values;
    RETURN_IF_ERR(readNumpyAsFloat(filename, npy, values));
    std::vector<dim_t> dims = npy.shape;
    // A file with three dimensions is one image and becomes a batch of one: {224, 224, 3} turns
    // into {1, 224, 224, 3}.
    if (dims.size() == 3) {
      dims.insert(dims.begin(), 1);
    }
    RETURN_ERR_IF_NOT(dims.size() == 4,
                      "NPY loader: Supporting only 3 or 4 dimensions. File " +
                          filename + strFormat(" has %zu", npy.shape.size()));
    if (dims0.empty()) {
      dims0 = dims;
    } else {
      // Dimension 0 is left out on purpose, so files may bring different numbers of images. Shapes
      // {2, 3, 4, 4} and {3, 4, 4} combine to a batch of 3.
      RETURN_ERR_IF_NOT(dims[1] == dims0[1] && dims[2] == dims0[2] &&
                            dims[3] == dims0[3],
                        "NPY loader: Non-batch dimensions must match. File " +
                            filename + " differs from " + filenames[0]);
    }
    RETURN_IF_ERR(normalizeData(fileLayout, mean, stddev, imageNormMode,
                                values, dims, range));
    batch += dims[0];
    images.push_back(std::move(values));
  }
  // The sum is kept in 64 bits so that it can be tested before the cast to dim_t.
  RETURN_ERR_IF_NOT(batch <= UINT32_MAX,
                    "NPY loader: The batch of " + filenames[0] +
                        " and the files after it is too large");
  const ShapeVector batchDims = {dim_t(batch), dims0[1], dims0[2], dims0[3]};
  if (Error err = checkTypeShape(ElemKind::FloatTy, batchDims)) {
    return MAKE_ERR("NPY loader: The batch of " + filenames[0] +
                    " cannot be a tensor: " +
                    takeErrorValue(std::move(err))->getMessage());
  }

  const bool transpose =
      inputLayout != ImageLayout::NonImage && inputLayout != imageLayout;
  Tensor staged;
  // Without a transpose the batch is written straight into inputData; otherwise it is gathered in
  // staged, still in the files' layout.
  Tensor &target = transpose ? staged : inputData;
  RETURN_IF_ERR(target.tryReset(Type(ElemKind::FloatTy, batchDims),
                                "the batch of " + filenames[0]));
  // Each file fills whole consecutive batch rows.
  char *dest = target.getUnsafePtr();
  // Rows follow the order of filenames. The copies fill the tensor exactly, since batch is the sum
  // of all first dimensions and the other three are equal.
  for (const auto &values : images) {
    std::memcpy(dest, values.data(), values.size() * sizeof(float));
    dest += values.size() * sizeof(float);
  }
  if (transpose) {
    const bool toNCHW = imageLayout == ImageLayout::NCHW;
    // Must agree with the permutations below, where each entry names the source dimension for that
    // place. To NCHW, {2, 4, 5, 3} becomes {2, 3, 4, 5}; to NHWC, {2, 3, 4, 5} becomes {2, 4, 5,
    // 3}.
    const ShapeVector outDims =
        toNCHW ? ShapeVector{batchDims[0], batchDims[3], batchDims[1],
                             batchDims[2]}
               : ShapeVector{batchDims[0], batchDims[2], batchDims[3],
                             batchDims[1]};
    // Allocated here, where failing is an error: the transpose keeps a
    // destination of its shape and would end the process instead.
    RETURN_IF_ERR(inputData.tryReset(Type(ElemKind::FloatTy, outDims),
                                     "the batch of " + filenames[0]));
    if (toNCHW) {
      genericTranspose(&staged, &inputData, {0u, 3u, 1u, 2u});
    } else {
      genericTranspose(&staged, &inputData, {0u, 2u, 3u, 1u});
    }
  }
  return Error::success();
}
} // namespace

Error loadNumpyImagesAndPreprocess(llvm::ArrayRef<std::string> filenames,
                                   Tensor &inputData,
                                   ImageNormalizationMode imageNormMode,
                                   ImageChannelOrder &imageChannelOrder,
                                   ImageLayout imageLayout,
                                   ImageLayout inputLayout,
                                   llvm::ArrayRef<float> mean,
                                   llvm::ArrayRef<float> stddev,
                                   ImgDataRange &range) {
  // Set before anything is loaded, so the caller sees Unspecified even when an error is returned.
  imageChannelOrder = ImageChannelOrder::Unspecified;
  // The files' own reads name them; what is left is the batch they make.
  return errorWhenOutOfMemory(
      cannotHold(filenames.empty() ? "" : filenames[0]), [&] {
        return loadNumpyBatch(filenames, inputData, imageNormMode, imageLayout,
                              inputLayout, mean, stddev, range);
      });
}

} // namespace tarq

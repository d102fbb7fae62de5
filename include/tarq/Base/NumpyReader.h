#ifndef TARQ_BASE_NUMPYREADER_H
#define TARQ_BASE_NUMPYREADER_H

#include "tarq/Base/Image.h"
#include "tarq/Base/Tensor.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"

#include <cstdint>
#include <string>
#include <vector>

/// The element types of a .npy file, by their type code ("i1" ... "f8").
enum class NpyType : int32_t {
  I8 = 0,
  U8 = 1,
  I16 = 2,
  U16 = 3,
  I32 = 4,
  U32 = 5,
  I64 = 6,
  U64 = 7,
  F16 = 8,
  F32 = 9,
  F64 = 10,
};

/// One parsed .npy file (version 1, little-endian, C order).
struct NpyData {
  /// nElems * elemSize bytes, little-endian, row-major.
  std::vector<char> data;
  std::vector<tarq::dim_t> shape;
  NpyType type = NpyType::F32;
  /// The product of shape; 1 for an empty shape.
  size_t nElems = 0;
  size_t elemSize = 0;
};

/// Reads a .npy file. A header that cannot be parsed, an element type
/// outside the table, big-endian or Fortran-order data, a zero dimension,
/// and a data part whose length differs from what the shape announces are
/// errors naming the file.
tarq::Error numpyReader(const std::string &filename, NpyData &npy);

/// Converts the elements of \p npy to floats into \p out, which holds
/// npy.nElems entries. Only i1, u1, i2, u2 and f4 elements are converted;
/// others are an error.
tarq::Error convertNumpyToFloat(const NpyData &npy, std::vector<float> &out);

/// Whether the 6 bytes at \p data are the .npy magic.
bool checkNumpyMagicHdr(const uint8_t *data);

/// Loads one .npy file of any shape as a float tensor of that shape,
/// normalized as a whole. At most one mean and deviation value. \p range
/// becomes the one the element type implies (kept for f4).
tarq::Error loadUnspecifiedImageAndPreprocess(
    llvm::ArrayRef<std::string> filenames, tarq::Tensor &inputData,
    tarq::ImageNormalizationMode imageNormMode, llvm::ArrayRef<float> mean,
    llvm::ArrayRef<float> stddev, tarq::ImgDataRange &range);

namespace tarq {

/// Whether the file starts with the .npy magic. A file that cannot be
/// opened or holds fewer than 8 bytes is an error.
Expected<bool> isNumpyNpyFormat(const std::string &filename);

/// Fills \p inputData from .npy files: with \p imageLayout NonImage through
/// loadUnspecifiedImageAndPreprocess; otherwise each file is one (3-D) or
/// several (4-D) images, normalized per channel and stacked into a float
/// batch, transposed from \p inputLayout (the layout of the files) into
/// \p imageLayout when they differ. \p imageChannelOrder becomes
/// Unspecified.
Error loadNumpyImagesAndPreprocess(llvm::ArrayRef<std::string> filenames,
                                   Tensor &inputData,
                                   ImageNormalizationMode imageNormMode,
                                   ImageChannelOrder &imageChannelOrder,
                                   ImageLayout imageLayout,
                                   ImageLayout inputLayout,
                                   llvm::ArrayRef<float> mean,
                                   llvm::ArrayRef<float> stddev,
                                   ImgDataRange &range);

} // namespace tarq

#endif // TARQ_BASE_NUMPYREADER_H

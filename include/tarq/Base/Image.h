#ifndef TARQ_BASE_IMAGE_H
#define TARQ_BASE_IMAGE_H

#include "tarq/Base/Tensor.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/CommandLine.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

/// Guards the image option storage below: kestrel's workers load their
/// inputs at the same time and may complete or override the lists.
extern std::mutex globalOpts;

namespace tarq {

/// The range of the raw values of an input file.
enum class ImgDataRange : int32_t { S8 = 0, U8 = 1, S16 = 2, U16 = 3 };

/// The range that input values are scaled into. PassThrough keeps the raw
/// range of the input's ImgDataRange.
enum class ImageNormalizationMode : int32_t {
  PassThrough = 0,
  kneg1to1 = 1,
  k0to1 = 2,
  k0to255 = 3,
  kneg128to127 = 4,
  U16 = 5,
  S16 = 6,
};

/// The channel order of an image tensor. Files are read as R, G, B; BGR
/// reverses the channels. Unspecified is what a NumPy input gets.
enum class ImageChannelOrder : int32_t { Unspecified = 0, BGR = 1, RGB = 2 };

/// The dimension order of an image tensor. NonImage is data of any shape
/// (and "AsIs" in -input-layout: the input's image layout).
enum class ImageLayout : int32_t { NonImage = 0, NCHW = 1, NHWC = 2 };

/// "Image Processing Options".
extern llvm::cl::OptionCategory imageCat;

// Per-input option storage, one entry per model input once
// processImageCmdArgVars has completed it. Guarded by globalOpts.
extern std::vector<ImgDataRange> imageDataRangeOpt;
extern std::vector<ImageNormalizationMode> imageNormMode;
extern std::vector<ImageChannelOrder> imageChannelOrderOpt;
extern std::vector<ImageLayout> imageLayoutOpt;
extern std::vector<ImageLayout> inputLayoutOpt;
extern bool useImagenetNormalization;
extern std::vector<std::vector<float>> meanValuesOpt;
extern std::vector<std::vector<float>> stddevValuesOpt;

/// The mean and deviation used when none is given; a reader takes the
/// entries of the channels it has.
inline constexpr float zeroMean[] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
inline constexpr float oneStd[] = {1.f, 1.f, 1.f, 1.f, 1.f, 1.f};
/// In R, G, B order over values 0 to 255.
inline constexpr float imagenetNormMean[] = {123.675f, 116.28f, 103.53f};
inline constexpr float imagenetNormStd[] = {0.229f, 0.224f, 0.225f};

/// Empties every option storage vector and the -mean and -stddev texts, so
/// that a command-line parse starts from nothing.
void initImageCmdArgVars();

/// Parses the -mean and -stddev texts and completes every per-input list to
/// \p numInputs entries from its default; a list given on the command line
/// must already name a value for each input. A malformed -mean or -stddev
/// text or a count that does not match \p numInputs is an error.
Error processImageCmdArgVars(size_t numInputs);

float getPixelValMin(ImgDataRange range);
float getPixelValMax(ImgDataRange range);

/// The target range (min, max) of \p mode; for PassThrough that of
/// \p range.
std::pair<float, float> normModeToRange(ImageNormalizationMode mode,
                                        ImgDataRange range);

/// The mean to apply to input \p idx: its -mean list, or the ImageNet or
/// zero constants when it has none. With \p numChannels not 0 a given list
/// must have that many values. The view lives until the next
/// processImageCmdArgVars; the caller holds globalOpts.
Expected<llvm::ArrayRef<float>> getImageMean(size_t idx,
                                             size_t numChannels = 0);
/// getImageMean for the standard deviation.
Expected<llvm::ArrayRef<float>> getImageStdDev(size_t idx,
                                               size_t numChannels = 0);

/// The range (min, max) of the values of input \p idx after normalization.
/// The caller holds globalOpts.
Expected<std::pair<float, float>> getImageRange(size_t idx);

//===----------------------------------------------------------------------===//
// PNG and PPM files
//===----------------------------------------------------------------------===//

/// (grey, width, height) of an image file.
using ImageInfo = std::tuple<bool, dim_t, dim_t>;

/// Whether the file starts with the PNG signature. A file that cannot be
/// opened or holds fewer than 8 bytes is an error.
Expected<bool> isPngFormat(const std::string &filename);
/// Whether the file starts with "P5" or "P6". A file that cannot be opened
/// or holds fewer than 2 bytes is an error.
Expected<bool> isPpmFormat(const std::string &filename);

/// The header of a PNG file. Grey means no colour samples (with or without
/// alpha); a palette image counts as colour.
Expected<ImageInfo> getPngInfo(const char *filename);
/// The header of a binary PPM file read from \p fp, which is left right
/// after the maximum value. \p filename names the file in messages. Sizes
/// that are not positive, or pixels the rest of the file cannot hold, are
/// errors.
Expected<ImageInfo> getPpmInfo(FILE *fp, const char *filename);
Expected<ImageInfo> getPpmInfo(const char *filename);

/// Decodes a PNG file into a float tensor (height, width, channels) in
/// R, G, B order, each byte p of channel c mapped to
/// ((p - mean[c]) / stddev[c]) * ((range.second - range.first) / 255) +
/// range.first. Palette, 16-bit, low-bit-depth and alpha images are
/// converted to 8-bit grey or RGB first. \p numChannels 0 keeps the image's
/// own count (1 for grey, 3 for colour); 1 or 3 converts to that count.
/// \p mean and \p stddev hold at least one value per channel.
Error readPngImage(Tensor *T, const char *filename,
                   std::pair<float, float> range, llvm::ArrayRef<float> mean,
                   llvm::ArrayRef<float> stddev, unsigned numChannels = 0);
/// readPngImage for a "P5" (grey) or "P6" (colour) PPM file. \p numChannels
/// not 0 must be the file's own count.
Error readPpmImage(Tensor *T, const char *filename,
                   std::pair<float, float> range, llvm::ArrayRef<float> mean,
                   llvm::ArrayRef<float> stddev, unsigned numChannels = 0);

/// Writes a float tensor (height, width, 3 or more) as an RGBA PNG: the
/// inverse of readPngImage's mapping, rounded to the nearest integer (ties
/// to even) of which the low 8 bits are kept, 0 where no 64-bit integer
/// holds the value (NaN, infinities); alpha 255.
Error writePngImage(Tensor *T, const char *filename,
                    std::pair<float, float> range, llvm::ArrayRef<float> mean,
                    llvm::ArrayRef<float> stddev);

//===----------------------------------------------------------------------===//
// Preprocessing and batches
//===----------------------------------------------------------------------===//

/// Decodes one PNG or PPM file into \p imageData: float (channels, height,
/// width) for NCHW, (height, width, channels) otherwise, with the channels
/// reversed for BGR. \p mean and \p stddev are in the chosen channel order.
Error readPngPpmImageAndPreprocess(Tensor &imageData, llvm::StringRef filename,
                                   ImageNormalizationMode imageNormMode,
                                   ImageChannelOrder imageChannelOrder,
                                   ImageLayout imageLayout,
                                   llvm::ArrayRef<float> mean,
                                   llvm::ArrayRef<float> stddev);
Expected<Tensor> readPngPpmImageAndPreprocess(
    llvm::StringRef filename, ImageNormalizationMode imageNormMode,
    ImageChannelOrder imageChannelOrder, ImageLayout imageLayout,
    llvm::ArrayRef<float> mean, llvm::ArrayRef<float> stddev);

/// Fills \p inputImageData with a float batch of the PNG or PPM files
/// \p filenames: (files, channels, height, width) for NCHW, (files, height,
/// width, channels) for NHWC. The first file fixes the size and the channel
/// count; a later PNG of the other kind of colour is converted to it, any
/// other mismatch is an error naming the file. Empty \p mean or \p stddev
/// take the ImageNet or default constants.
Error readPngPpmImagesAndPreprocess(Tensor &inputImageData,
                                    llvm::ArrayRef<std::string> filenames,
                                    ImageNormalizationMode imageNormMode,
                                    ImageChannelOrder imageChannelOrder,
                                    ImageLayout imageLayout,
                                    llvm::ArrayRef<float> mean,
                                    llvm::ArrayRef<float> stddev);

/// Fills tensor i with the files of list i (PNG, PPM or NumPy, decided by
/// the first file) under the image options of input i. Non-empty override
/// lists replace the matching option storage first.
Error loadImagesAndPreprocess(
    llvm::ArrayRef<std::vector<std::string>> filenamesList,
    llvm::ArrayRef<Tensor *> inputImageDataList,
    llvm::ArrayRef<ImageNormalizationMode> normMode = {},
    llvm::ArrayRef<ImageChannelOrder> channelOrder = {},
    llvm::ArrayRef<ImageLayout> imageLayout = {},
    llvm::ArrayRef<ImageLayout> inputLayout = {},
    llvm::ArrayRef<std::vector<float>> mean = {},
    llvm::ArrayRef<std::vector<float>> stddev = {});

} // namespace tarq

#endif // TARQ_BASE_IMAGE_H

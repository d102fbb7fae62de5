/*
 * Turns PNG and binary PPM files into float tensors, singly or in batches, and writes a float
 * tensor back as PNG. A decoder first fills a RawImage with 8-bit samples in file order; mapPixels
 * then applies mean, deviation, range, channel order and layout in one pass. The settings live in
 * global vectors with one entry per model input, which processImageCmdArgVars must complete before
 * getImageMean, getImageStdDev or getImageRange is called. loadImagesAndPreprocess does that
 * itself, then picks an image or NumPy reader for each input by its first file. Bad files come
 * back as Error values, while missing option state aborts through CHECK.
 */
#include "tarq/Base/Image.h"

#include "tarq/Base/NumpyReader.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "llvm/Support/CommandLine.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Guards the option vectors and the two option texts below. A std::mutex is not recursive, so
// initImageCmdArgVars and processImageCmdArgVars, which lock it themselves, must not be called
// while it is held.
std::mutex globalOpts;

namespace tarq {

llvm::cl::OptionCategory imageCat("Image Processing Options");

// Entry i of each vector belongs to model input i. The cl::list options below write their parsed
// values straight into these vectors through cl::location, so the vectors have to stay defined
// above them: statics of one source file are constructed in order of definition.
std::vector<ImgDataRange> imageDataRangeOpt;
std::vector<ImageNormalizationMode> imageNormMode;
std::vector<ImageChannelOrder> imageChannelOrderOpt;
std::vector<ImageLayout> imageLayoutOpt;
std::vector<ImageLayout> inputLayoutOpt;
bool useImagenetNormalization;
// The outer index is the input, the inner one the channel. An empty inner list means that no
// values were given, and getMeanOrStdDev then supplies defaults.
std::vector<std::vector<float>> meanValuesOpt;
std::vector<std::vector<float>> stddevValuesOpt;

namespace {

namespace cl = llvm::cl;

/// The -mean and -stddev texts, parsed on every processImageCmdArgVars.
std::string meanValues_;
std::string stddevValues_;

// Values are appended in the order given, so "U8,S8" in one use and two separate uses with one
// value each fill the vector alike.
cl::list<ImgDataRange, std::vector<ImgDataRange>> imageDataRangeF(
    "input-values-range", cl::desc("Specify the input data values range."),
    cl::values(clEnumValN(ImgDataRange::S8, "S8", "Values range: -128 and 127"),
               clEnumValN(ImgDataRange::U8, "U8", "Values range: 0 and 255"),
               clEnumValN(ImgDataRange::S16, "S16",
                          "Values range: -32768 and 32767"),
               clEnumValN(ImgDataRange::U16, "U16",
                          "Values range: 0 and 65535")),
    cl::location(imageDataRangeOpt), cl::CommaSeparated, cl::ZeroOrMore,
    cl::cat(imageCat));

// PassThrough has no spelling among these values; it is reached by leaving the option out, when
// processImageCmdArgVars fills it in.
cl::list<ImageNormalizationMode, std::vector<ImageNormalizationMode>>
    imageNormModeF(
        "image-mode",
        cl::desc("Specify the image mode: the range the pixel values are "
                 "scaled to. By default they are not scaled: they keep the "
                 "range of -input-values-range (U8 by default: 0 to 255)"),
        cl::values(clEnumValN(ImageNormalizationMode::kneg1to1, "neg1to1",
                              "Values are in the range: -1 and 1"),
                   clEnumValN(ImageNormalizationMode::k0to1, "0to1",
                              "Values are in the range: 0 and 1"),
                   clEnumValN(ImageNormalizationMode::k0to255, "0to255",
                              "Values are in the range: 0 and 255"),
                   clEnumValN(ImageNormalizationMode::kneg128to127,
                              "neg128to127",
                              "Values are in the range: -128 .. 127"),
                   clEnumValN(ImageNormalizationMode::U16, "U16",
                              "Values are in the range: 0 and 65535"),
                   clEnumValN(ImageNormalizationMode::S16, "S16",
                              "Values are in the range: -32768 .. 32767")),
        cl::location(imageNormMode), cl::CommaSeparated, cl::ZeroOrMore,
        cl::cat(imageCat));
cl::alias imageNormModeA("i", cl::desc("Alias for -image-mode"),
                         cl::aliasopt(imageNormModeF), cl::cat(imageCat));

cl::list<ImageChannelOrder, std::vector<ImageChannelOrder>>
    imageChannelOrderF(
        "image-channel-order", cl::desc("Specify the image channel order"),
        cl::values(clEnumValN(ImageChannelOrder::BGR, "BGR", "Use BGR"),
                   clEnumValN(ImageChannelOrder::RGB, "RGB", "Use RGB")),
        cl::location(imageChannelOrderOpt), cl::CommaSeparated,
        cl::ZeroOrMore, cl::cat(imageCat));

cl::list<ImageLayout, std::vector<ImageLayout>> imageLayoutF(
    "image-layout",
    cl::desc("Specify the layout of the model input that the images are "
             "read into (NonImage: NumPy data of any shape, kept as it is); "
             "one value per model input."),
    cl::values(clEnumValN(ImageLayout::NonImage, "NonImage",
                          "Use NonImage image layout"),
               clEnumValN(ImageLayout::NCHW, "NCHW", "Use NCHW image layout"),
               clEnumValN(ImageLayout::NHWC, "NHWC", "Use NHWC image layout")),
    cl::location(imageLayoutOpt), cl::CommaSeparated, cl::ZeroOrMore,
    cl::cat(imageCat));
cl::alias imageLayoutA("l", cl::desc("Alias for -image-layout"),
                       cl::aliasopt(imageLayoutF), cl::cat(imageCat));

// "AsIs" is stored as NonImage, a marker that processImageCmdArgVars replaces by the -image-layout
// value of the same input.
cl::list<ImageLayout, std::vector<ImageLayout>> inputLayoutF(
    "input-layout",
    cl::desc("Specify the layout of the data in NumPy input files, which "
             "is transposed into the -image-layout of its input (AsIs: the "
             "data is in that layout already); one value per -image-layout "
             "value."),
    cl::values(clEnumValN(ImageLayout::NonImage, "AsIs",
                          "Use -image-layout setting for this input."),
               clEnumValN(ImageLayout::NCHW, "NCHW", "Use NCHW image layout"),
               clEnumValN(ImageLayout::NHWC, "NHWC", "Use NHWC image layout")),
    cl::location(inputLayoutOpt), cl::CommaSeparated, cl::ZeroOrMore,
    cl::cat(imageCat));

cl::opt<bool, true> useImagenetNormalizationF(
    "use-imagenet-normalization",
    cl::desc("Use Imagenet Normalization. This works in combination with the "
             "Image Mode normalization."),
    cl::location(useImagenetNormalization), cl::init(false), cl::ZeroOrMore,
    cl::cat(imageCat));

// One text covers every input: "1,2,3:4,5,6" gives two inputs three channel values each. Unlike
// the list options, this one has no cl::ZeroOrMore, so it may appear at most once on a command
// line.
cl::opt<std::string, true> meanValuesF(
    "mean",
    cl::desc("Mean values m1,m2,m3...Count must be equal to number of input "
             "channels.Order of values must match specified image channel "
             "order."),
    cl::value_desc("string"), cl::location(meanValues_), cl::cat(imageCat));

cl::opt<std::string, true> stddevValuesF(
    "stddev",
    cl::desc("Standard deviation values s1,s2,s3...Count must be equal to "
             "number of input channels.Order of values must match specified "
             "image channel order."),
    cl::value_desc("string"), cl::location(stddevValues_), cl::cat(imageCat));

/// Parses a -mean or -stddev text: lists of numbers, numbers separated by
/// ',' and lists by ':'. An empty text keeps \p lists and sizes it to
/// \p numInputs. Anything but a number where one is expected (a trailing or
/// doubled separator included) is an error.
Error processListOfListsCmdOption(size_t numInputs, const std::string &text,
                                  const char *optName,
                                  std::vector<std::vector<float>> &lists) {
  // Keeping the lists lets values that loadImagesAndPreprocess stored survive this call. Lists
  // added by the resize are empty, which selects the default values later on.
  if (text.empty()) {
    lists.resize(numInputs);
    return Error::success();
  }
  // A non-empty text replaces whatever the lists held, so values from the command line win over
  // those stored by a caller.
  lists.clear();
  std::vector<float> current;
  const char *begin = text.c_str();
  const char *p = begin;
  // Each turn reads one number and the separator after it. For "1,2:3" the first two turns collect
  // {1, 2}, the ':' closes that list, and the third turn reads 3 and meets the end of the text,
  // which gives {{1, 2}, {3}}.
  while (true) {
    while (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
    }
    char *end = nullptr;
    const float value = std::strtof(p, &end);
    // strtof leaves end at p when it converts nothing. In "1,,2" this happens at offset 2, on the
    // second comma; in "1," it happens at offset 2 as well, on the terminating zero.
    if (end == p) {
      return MAKE_ERR(strFormat("-%s value '%s': expected a number at "
                                "offset %zu",
                                optName, text.c_str(), size_t(p - begin)));
    }
    current.push_back(value);
    p = end;
    while (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
    }
    if (*p == '\0') {
      break;
    }
    if (*p == ':') {
      // A moved-from vector has an unspecified content, so the clear is what guarantees that the
      // next list starts empty.
      lists.push_back(std::move(current));
      current.clear();
    } else if (*p != ',') {
      return MAKE_ERR("Expected either ',' or ':' as separator");
    }
    ++p;
  }
  // The loop is left only after a number was added, so the last list, which no ':' closes, is
  // stored here.
  if (!current.empty()) {
    lists.push_back(std::move(current));
  }
  return Error::success();
}

// Only an empty list gets defaults. A list that was given with the wrong number of values is left
// as it is for the count checks of processImageCmdArgVars to report.
template <typename T>
void fillIfEmpty(std::vector<T> &list, size_t numInputs, T value) {
  if (list.empty()) {
    list.assign(numInputs, value);
  }
}

/// The mean or deviation of input \p idx from \p lists; \p defaults when
/// it has none.
Expected<llvm::ArrayRef<float>>
getMeanOrStdDev(const std::vector<std::vector<float>> &lists, size_t idx,
                size_t numChannels, llvm::ArrayRef<float> imagenet,
                llvm::ArrayRef<float> defaults, const char *notSetMsg,
                const char *noneMsg, const char *togetherMsg,
                const char *countMsg) {
  // These two are programming errors, such as asking before processImageCmdArgVars has sized the
  // lists, so they abort the process. Conflicting or miscounted user values further down are
  // returned as errors.
  CHECK(!lists.empty()) << notSetMsg;
  CHECK(idx < lists.size()) << noneMsg;
  const std::vector<float> &list = lists[idx];
  // The default values are returned without comparing their count to numChannels.
  if (list.empty()) {
    return useImagenetNormalization ? imagenet : defaults;
  }
  RETURN_ERR_IF_NOT(!useImagenetNormalization, togetherMsg);
  // A numChannels of 0 means that the caller does not know the count, and skips the comparison.
  RETURN_ERR_IF_NOT(numChannels == 0 || list.size() == numChannels,
                    countMsg);
  // This is a view into the global option vector, not a copy. It dangles once that vector is
  // cleared, parsed again or replaced.
  return llvm::ArrayRef<float>(list);
}

//===----------------------------------------------------------------------===//
// Files
//===----------------------------------------------------------------------===//

struct FileCloser {
  // unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(FILE *fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

/// Opens \p filename for binary reading.
Expected<FilePtr> openImageFile(const char *filename) {
  FilePtr fp(std::fopen(filename, "rb"));
  if (!fp) {
    // errno is saved first because building the message allocates memory and may overwrite it.
    const int err = errno;
    return MAKE_ERR(std::string("Can't open image file with name: ") +
                    filename + " (" + std::strerror(err) + ")");
  }
  return fp;
}

/// Reads the first \p n bytes of \p filename into \p buf.
Error readFileStart(const std::string &filename, unsigned char *buf, size_t n,
                    const char *shortMsg) {
  FilePtr fp;
  ASSIGN_VALUE_OR_RETURN_ERR(fp, openImageFile(filename.c_str()));
  // A file shorter than n bytes is an error, not a mismatch, so the format tests built on this
  // function fail for such a file instead of answering false.
  RETURN_ERR_IF_NOT(std::fread(buf, 1, n, fp.get()) == n,
                    shortMsg + filename);
  return Error::success();
}

/// Bytes from the current position of \p fp to the end of the file.
uint64_t bytesLeft(FILE *fp) {
  // A stream that cannot report or change its position counts as having nothing left, which
  // getPpmInfo then reports as a file that is too short.
  const long pos = std::ftell(fp);
  if (pos < 0 || std::fseek(fp, 0, SEEK_END) != 0) {
    return 0;
  }
  const long end = std::ftell(fp);
  // The position has to be restored, because decodePpm goes on reading from the same stream.
  std::fseek(fp, pos, SEEK_SET);
  return end > pos ? uint64_t(end - pos) : 0;
}

/// Images larger than this many pixels are refused before their rows are
/// allocated: a PNG header can announce far more than its data holds.
constexpr uint64_t maxImagePixels = uint64_t(1) << 26;

/// An 8-bit image as decoded: rows from the top, the samples of a pixel
/// side by side in the file's order (R, G, B).
struct RawImage {
  dim_t width = 0;
  dim_t height = 0;
  unsigned channels = 0;
  // Rows follow each other without padding: sample c of pixel (x, y) is at (y * width + x) *
  // channels + c. In a 4 pixel wide RGB image, the green sample of pixel (1, 2) is at (2 * 4 + 1)
  // * 3 + 1 = 28.
  std::vector<uint8_t> pixels;
};

/// Sizes the pixels of \p img for \p bytes, which the file's header gives;
/// memory that is not there is an error naming the file.
Error allocatePixels(RawImage &img, size_t bytes, const char *filename) {
  // The size comes from file data, so running out of memory is turned into an ordinary error here
  // instead of an exception that would leave the reader.
  try {
    img.pixels.resize(bytes);
  } catch (const std::bad_alloc &) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    strFormat("Cannot hold the %zu pixel bytes of image file "
                              "%s: out of memory",
                              bytes, filename));
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// PNG through libpng
//
// libpng reports errors by a longjmp to the point set in the function that
// called it. Only the small functions below set such points, and they hold
// nothing with a destructor, so a jump never skips a C++ object; buffers
// and owners live in their callers.
//===----------------------------------------------------------------------===//

struct PngState {
  // libpng keeps the address of this object as its error pointer, so a PngState must stay in place
  // while png exists.
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Selects the matching destroy function, so it has to be set before an early return can run the
  // destructor on a write state.
  bool writing = false;
  /// libpng's last error message.
  char message[256] = {0};

  // Runs on every return path of the functions that own a state, including those where png was
  // made but info was not.
  ~PngState() {
    if (!png) {
      return;
    }
    if (writing) {
      png_destroy_write_struct(&png, &info);
    } else {
      png_destroy_read_struct(&png, &info, nullptr);
    }
  }
};

// Copies the text before jumping, cut to 255 characters if it is longer. An error handler of
// libpng must not return, so control goes to the setjmp point of the pngReadHeader, pngReadRows or
// pngWriteAll call in progress.
void onPngError(png_structp png, png_const_charp msg) {
  auto *state = static_cast<PngState *>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", msg);
  png_longjmp(png, 1);
}

// Warnings are dropped on purpose of this empty handler; with a null handler libpng would print
// them to stderr.
void onPngWarning(png_structp, png_const_charp) {}

/// The header of an open PNG, and the layout of its rows after the
/// transformations.
struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  // The colour type as stored in the file, even when transformations were requested.
  int colorType = 0;
  // This and rowBytes stay 0 unless pngReadHeader was called with transform.
  unsigned channels = 0;
  size_t rowBytes = 0;
};

/// Reads the header. With \p transform, asks libpng for 8-bit samples
/// without alpha in \p wantChannels channels (0: grey stays grey, colour
/// becomes RGB). False when libpng reported an error.
bool pngReadHeader(PngState *s, FILE *fp, bool transform,
                   unsigned wantChannels, PngHeader *h) {
  // A jump point is valid only while the function that set it is running, so each function that
  // calls into libpng sets its own before the first call that can fail. The parameters are not
  // changed afterwards, so they still hold their values after a jump.
  if (setjmp(png_jmpbuf(s->png))) {
    return false;
  }
  png_init_io(s->png, fp);
  // openPng has already consumed the 8 signature bytes. Without this call libpng would look for
  // the signature at the current position and reject the file.
  png_set_sig_bytes(s->png, 8);
  png_read_info(s->png, s->info);
  // The header values are copied before png_read_update_info, which changes info to describe the
  // transformed rows. decodePng needs the original colour type to work out the expected channel
  // count.
  h->width = png_get_image_width(s->png, s->info);
  h->height = png_get_image_height(s->png, s->info);
  h->colorType = png_get_color_type(s->png, s->info);
  if (!transform) {
    return true;
  }
  // A palette image has the colour bit set, so it counts as colour and becomes RGB even if its
  // entries are all shades of grey.
  const bool grey = (h->colorType & PNG_COLOR_MASK_COLOR) == 0;
  const unsigned want = wantChannels ? wantChannels : (grey ? 1 : 3);
  // Palette to RGB, grey below 8 bits to 8 bits, tRNS to alpha.
  png_set_expand(s->png);
  // Keeps the high byte of a 16-bit sample: 0x12FF becomes 0x12.
  png_set_strip_16(s->png);
  // Alpha is discarded, not blended with a background, so a transparent pixel shows its stored
  // colour. This covers the alpha that png_set_expand makes from a tRNS chunk too.
  png_set_strip_alpha(s->png);
  if (grey && want == 3) {
    png_set_gray_to_rgb(s->png);
  } else if (!grey && want == 1) {
    // Error action 1 converts silently when red, green and blue differ, and the two -1 values
    // select libpng's default weights.
    png_set_rgb_to_gray_fixed(s->png, /*error_action=*/1, -1, -1);
  }
  // Must be requested before png_read_update_info, which fixes the set of transformations;
  // png_read_image then delivers complete rows for interlaced files as well.
  png_set_interlace_handling(s->png);
  // Only after this update do the channel count and row size describe the rows that pngReadRows
  // will write.
  png_read_update_info(s->png, s->info);
  h->channels = png_get_channels(s->png, s->info);
  h->rowBytes = png_get_rowbytes(s->png, s->info);
  return true;
}

// Needs one pointer per image row, each to at least rowBytes writable bytes. After a false result
// the rows may be partly filled, and decodePng drops them.
bool pngReadRows(PngState *s, png_bytepp rows) {
  if (setjmp(png_jmpbuf(s->png))) {
    return false;
  }
  png_read_image(s->png, rows);
  // Reads on through the final chunk, so a file that breaks off after its pixel data is reported
  // as an error too.
  png_read_end(s->png, nullptr);
  return true;
}

// Each row must hold width * 4 bytes in R, G, B, A order. A true result does not yet mean that the
// bytes are on disk, since stdio may still buffer them; writePngImage finds out when it closes the
// file.
bool pngWriteAll(PngState *s, FILE *fp, png_uint_32 width, png_uint_32 height,
                 png_bytepp rows) {
  if (setjmp(png_jmpbuf(s->png))) {
    return false;
  }
  png_init_io(s->png, fp);
  png_set_IHDR(s->png, s->info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s->png, s->info);
  png_write_image(s->png, rows);
  png_write_end(s->png, nullptr);
  return true;
}

/// Opens a PNG file, checks its signature and makes the libpng read state.
Error openPng(const char *filename, FilePtr &fp, PngState &state) {
  // Both resources go into objects of the caller, so an error at any step below leaves their
  // cleanup to the caller's destructors. On success the stream stands just after the signature,
  // where pngReadHeader expects it.
  ASSIGN_VALUE_OR_RETURN_ERR(fp, openImageFile(filename));
  unsigned char sig[8];
  RETURN_ERR_IF_NOT(std::fread(sig, 1, 8, fp.get()) == 8,
                    std::string("fread failed for file: ") + filename);
  RETURN_ERR_IF_NOT(png_sig_cmp(sig, 0, 8) == 0,
                    std::string("Invalid image file signature: ") + filename);
  // Passing the state's address here is what lets onPngError find the message buffer again.
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state,
                                     onPngError, onPngWarning);
  RETURN_ERR_IF_NOT(state.png, std::string("Image initialization failed: ") +
                                   filename);
  state.info = png_create_info_struct(state.png);
  RETURN_ERR_IF_NOT(state.info,
                    std::string("Could not get png info: ") + filename);
  return Error::success();
}

// Copies the message out of the state, so the returned error stays valid after the caller's state
// is destroyed.
Error pngError(const char *filename, const PngState &state) {
  return MAKE_ERR(std::string("Error reading input image from file: ") +
                  filename + ": " + state.message);
}

// The limit is inclusive: 8192 x 8192 is exactly 2^26 pixels and passes, 8193 x 8192 does not. The
// callers pass 32-bit PNG dimensions, so the 64-bit product cannot wrap. PPM files are bounded
// differently, by the length check in getPpmInfo.
Error checkImageSize(const char *filename, uint64_t width, uint64_t height) {
  RETURN_ERR_IF_NOT(width * height <= maxImagePixels,
                    strFormat("Image file %s is too large: %llu x %llu "
                              "pixels, at most %llu are read",
                              filename, (unsigned long long)width,
                              (unsigned long long)height,
                              (unsigned long long)maxImagePixels));
  return Error::success();
}

// Reads the header, checks size and row layout, allocates, and only then lets libpng write rows.
// That order matters, because libpng writes through raw row pointers and knows nothing of the
// buffer's size.
Expected<RawImage> decodePng(const char *filename, unsigned wantChannels) {
  FilePtr fp;
  PngState state;
  RETURN_IF_ERR(openPng(filename, fp, state));
  PngHeader h;
  if (!pngReadHeader(&state, fp.get(), /*transform=*/true, wantChannels,
                     &h)) {
    return pngError(filename, state);
  }
  RETURN_IF_ERR(checkImageSize(filename, h.width, h.height));
  // The same rule as in pngReadHeader; the two must be changed together, or valid files fail the
  // check below.
  const unsigned want =
      wantChannels ? wantChannels
                   : ((h.colorType & PNG_COLOR_MASK_COLOR) ? 3 : 1);
  // Makes sure that libpng will write exactly the tightly packed rows that RawImage assumes. A
  // wantChannels that no transformation can produce, such as 4, ends here.
  RETURN_ERR_IF_NOT(h.channels == want && h.rowBytes == size_t(h.width) * want,
                    strFormat("Image file %s: unsupported PNG sample layout "
                              "(%u channels, %zu bytes per row)",
                              filename, h.channels, h.rowBytes));
  RawImage img;
  img.width = h.width;
  img.height = h.height;
  img.channels = want;
  RETURN_IF_ERR(allocatePixels(img, size_t(h.height) * h.rowBytes, filename));
  // One pointer per row: as many bytes again as a narrow image's pixels.
  std::vector<png_bytep> rows;
  try {
    rows.resize(h.height);
  } catch (const std::bad_alloc &) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    strFormat("Cannot hold the %u rows of image file %s: out "
                              "of memory",
                              unsigned(h.height), filename));
  }
  // The pointers lead into img.pixels, which must not be resized until the rows are read. A 640
  // pixel wide RGB image has 1920 bytes per row, so row 2 starts at byte 3840.
  for (size_t y = 0; y < h.height; ++y) {
    rows[y] = img.pixels.data() + y * h.rowBytes;
  }
  if (!pngReadRows(&state, rows.data())) {
    return pngError(filename, state);
  }
  return img;
}

//===----------------------------------------------------------------------===//
// PPM
//===----------------------------------------------------------------------===//

/// Skips white space and comments ('#' through the next line feed).
void skipPpmSeparators(FILE *fp) {
  // An int, not a char, so that EOF stays distinct from a byte of value 255.
  int c;
  while ((c = std::fgetc(fp)) != EOF) {
    if (c == '#') {
      while ((c = std::fgetc(fp)) != EOF && c != '\n') {
      }
      continue;
    }
    if (!std::isspace(c)) {
      // The first byte that is neither space nor comment belongs to the next field and has to be
      // put back for readPpmNumber. At the end of the file nothing is put back, and the number
      // read next fails.
      std::ungetc(c, fp);
      return;
    }
  }
}

/// Reads a decimal integer with an optional sign; false when there is none
/// or it does not fit 32 bits.
bool readPpmNumber(FILE *fp, int64_t &value) {
  // The sign is accepted so that a negative size is read as such and getPpmInfo can name it in its
  // message.
  int c = std::fgetc(fp);
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = std::fgetc(fp);
  }
  if (c == EOF || !std::isdigit(c)) {
    return false;
  }
  int64_t v = 0;
  for (; c != EOF && std::isdigit(c); c = std::fgetc(fp)) {
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v far below the 64-bit limit however many digits follow. The
    // bound is one above INT32_MAX so that -2147483648 can pass; the positive 2147483648 is
    // refused by the last line.
    if (v > int64_t(INT32_MAX) + 1) {
      return false;
    }
  }
  if (c != EOF) {
    // The byte after the number stays in the stream. After the colour depth, this is the single
    // separator that decodePpm skips before the pixels.
    std::ungetc(c, fp);
  }
  value = negative ? -v : v;
  return value >= INT32_MIN && value <= INT32_MAX;
}

// Separators before a number are skipped here, never those after it, which would be wrong for the
// last field: pixel bytes may look like white space or '#'.
Expected<int64_t> readPpmField(FILE *fp, const char *filename,
                               const char *what) {
  skipPpmSeparators(fp);
  int64_t v;
  RETURN_ERR_IF_NOT(readPpmNumber(fp, v), std::string("Can't read ") + what +
                                              " from: " + filename);
  return v;
}

// Relies on getPpmInfo leaving the stream right behind the digits of the colour depth. Exactly one
// more byte is skipped, and everything after it is pixel data.
Expected<RawImage> decodePpm(const char *filename) {
  FilePtr fp;
  ASSIGN_VALUE_OR_RETURN_ERR(fp, openImageFile(filename));
  ImageInfo info;
  ASSIGN_VALUE_OR_RETURN_ERR(info, getPpmInfo(fp.get(), filename));
  RawImage img;
  img.width = std::get<1>(info);
  img.height = std::get<2>(info);
  img.channels = std::get<0>(info) ? 1 : 3;
  // The one white-space byte that ends the header.
  std::fgetc(fp.get());
  // getPpmInfo checked that the file holds these bytes.
  RETURN_IF_ERR(allocatePixels(
      img, size_t(img.width) * img.height * img.channels, filename));
  RETURN_ERR_IF_NOT(std::fread(img.pixels.data(), 1, img.pixels.size(),
                               fp.get()) == img.pixels.size(),
                    std::string("Error reading input image from file: ") +
                        filename + ": fewer pixel bytes than the header "
                                   "announces");
  return img;
}

//===----------------------------------------------------------------------===//
// Pixels to values
//===----------------------------------------------------------------------===//

/// Decodes a PNG or PPM file; \p wantChannels as for readPngImage.
Expected<RawImage> decodeImage(const std::string &filename,
                               unsigned wantChannels) {
  bool png;
  // The PNG test reads 8 bytes and fails on shorter files. That loses no valid PPM, since even the
  // shortest header with one pixel is longer.
  ASSIGN_VALUE_OR_RETURN_ERR(png, isPngFormat(filename));
  RawImage img;
  if (png) {
    ASSIGN_VALUE_OR_RETURN_ERR(img, decodePng(filename.c_str(), wantChannels));
    return img;
  }
  bool ppm;
  ASSIGN_VALUE_OR_RETURN_ERR(ppm, isPpmFormat(filename));
  RETURN_ERR_IF_NOT(ppm, "Unrecognized image format: " + filename);
  ASSIGN_VALUE_OR_RETURN_ERR(img, decodePpm(filename.c_str()));
  // libpng has already converted a PNG to the wanted count, but PPM samples are never converted,
  // so a different count is refused.
  RETURN_ERR_IF_NOT(wantChannels == 0 || img.channels == wantChannels,
                    strFormat("Image file %s has %u channels where %u are "
                              "expected",
                              filename.c_str(), img.channels, wantChannels));
  return img;
}

/// Writes the values of \p img to \p dest: channel c of the file becomes
/// channel C-1-c with \p reverse, the layout is (C, H, W) with \p planar
/// and (H, W, C) otherwise. \p mean and \p stddev are indexed by file
/// channel.
void mapPixels(const RawImage &img, std::pair<float, float> range,
               const float *mean, const float *stddev, bool reverse,
               bool planar, float *dest) {
  // Each sample becomes ((byte - mean) / stddev) * scale + lo, so mean and deviation are in byte
  // units, 0 to 255, whatever the target range is.
  const unsigned C = img.channels;
  const size_t plane = size_t(img.width) * img.height;
  const float lo = range.first;
  // Bytes 0 and 255 land on the ends of the range for mean 0 and deviation 1. For the range -1 to
  // 1, byte 51 gives 51 * 2 / 255 - 1 = -0.6. A non-zero mean shifts results outside the range.
  const float scale = (range.second - range.first) / 255.0f;
  const uint8_t *src = img.pixels.data();
  for (unsigned c = 0; c < C; ++c) {
    // With three channels and reverse, red (c = 0) goes to channel 2 and blue to channel 0. A
    // single grey channel stays at 0.
    const unsigned out = reverse ? C - 1 - c : c;
    const float m = mean[c];
    const float s = stddev[c];
    // Planar: one contiguous plane per channel; interleaved: every C-th.
    float *d = planar ? dest + out * plane : dest + out;
    // For a 4 x 2 RGB image, channel 2 starts at 16 and advances by 1 when planar; interleaved it
    // starts at 2 and advances by 3.
    const size_t step = planar ? 1 : C;
    for (size_t i = 0; i < plane; ++i) {
      d[i * step] = ((float(src[i * C + c]) - m) / s) * scale + lo;
    }
  }
}

// Longer lists pass, so a grey image can be read with three-value lists; mapPixels uses only the
// first channels entries. Shorter ones must be caught, because mapPixels indexes raw pointers.
Error checkChannelValues(const char *filename, unsigned channels,
                         llvm::ArrayRef<float> mean,
                         llvm::ArrayRef<float> stddev) {
  RETURN_ERR_IF_NOT(mean.size() >= channels && stddev.size() >= channels,
                    strFormat("Image file %s has %u channels, but %zu mean "
                              "and %zu standard deviation values were given",
                              filename, channels, mean.size(),
                              stddev.size()));
  return Error::success();
}

/// Reads a PNG or PPM file as readPngImage describes.
Error readImageHWC(Tensor *T, const char *filename,
                   std::pair<float, float> range, llvm::ArrayRef<float> mean,
                   llvm::ArrayRef<float> stddev, unsigned numChannels,
                   bool png) {
  RawImage img;
  if (png) {
    ASSIGN_VALUE_OR_RETURN_ERR(img, decodePng(filename, numChannels));
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(img, decodePpm(filename));
    RETURN_ERR_IF_NOT(numChannels == 0 || img.channels == numChannels,
                      strFormat("Image file %s has %u channels where %u are "
                                "expected",
                                filename, img.channels, numChannels));
  }
  // Decoding and this check come before the reset, so a file that fails either leaves T unchanged.
  RETURN_IF_ERR(checkChannelValues(filename, img.channels, mean, stddev));
  // The values stay in the file's channel order, so RGB files give RGB tensors of shape (height,
  // width, channels); no batch dimension is added.
  RETURN_IF_ERR(
      T->tryReset(Type(ElemKind::FloatTy, {img.height, img.width, img.channels}),
                  std::string("the image of file ") + filename));
  mapPixels(img, range, mean.data(), stddev.data(), /*reverse=*/false,
            /*planar=*/false, reinterpret_cast<float *>(T->getUnsafePtr()));
  return Error::success();
}

/// The dimensions of one image of a batch.
ShapeVector imageDims(ImageLayout layout, const RawImage &img) {
  // Every layout other than NCHW gets interleaved dimensions. mapPreprocessed makes the same
  // distinction, and the two must agree for the values to match the shape.
  if (layout == ImageLayout::NCHW) {
    return {img.channels, img.height, img.width};
  }
  return {img.height, img.width, img.channels};
}

/// Maps \p img into \p dest as readPngPpmImageAndPreprocess lays it out.
/// \p mean and \p stddev are in the chosen channel order.
Error mapPreprocessed(const RawImage &img, const char *filename,
                      ImageNormalizationMode mode, ImageChannelOrder order,
                      ImageLayout layout, llvm::ArrayRef<float> mean,
                      llvm::ArrayRef<float> stddev, float *dest) {
  RETURN_IF_ERR(checkChannelValues(filename, img.channels, mean, stddev));
  // Copies are taken because the lists may have to be reversed, and the caller's values, which a
  // batch uses again for the next image, must stay as they are.
  std::vector<float> m(mean.begin(), mean.end());
  std::vector<float> s(stddev.begin(), stddev.end());
  // With BGR and mean {10, 20, 30}, 10 is meant for blue. Reversed to {30, 20, 10} the list
  // matches the file's R, G, B samples; red then uses 30 and is written to channel 2.
  const bool bgr = order == ImageChannelOrder::BGR;
  // The values are given in BGR order; the file is read in RGB order.
  if (bgr) {
    std::reverse(m.begin(), m.end());
    std::reverse(s.begin(), s.end());
  }
  // Decoded samples are always bytes, so PassThrough is resolved with U8 here: range 0 to 255,
  // scale 1, values unscaled.
  mapPixels(img, normModeToRange(mode, ImgDataRange::U8), m.data(), s.data(),
            bgr, layout == ImageLayout::NCHW, dest);
  return Error::success();
}

} // namespace

//===----------------------------------------------------------------------===//
// Options
//===----------------------------------------------------------------------===//

void initImageCmdArgVars() {
  // Needed before processing options for a different number of inputs, because
  // processImageCmdArgVars treats entries filled in by an earlier call like values that were
  // given.
  std::lock_guard<std::mutex> lock(globalOpts);
  imageDataRangeOpt.clear();
  imageNormMode.clear();
  imageChannelOrderOpt.clear();
  imageLayoutOpt.clear();
  inputLayoutOpt.clear();
  meanValuesOpt.clear();
  stddevValuesOpt.clear();
  meanValues_.clear();
  stddevValues_.clear();
}

// Brings every option vector to exactly numInputs entries or returns an error. Repeating the call
// with the same count changes nothing; after a call for 1 input, a call for 2 fails at the count
// checks unless initImageCmdArgVars ran in between.
Error processImageCmdArgVars(size_t numInputs) {
  std::lock_guard<std::mutex> lock(globalOpts);
  RETURN_IF_ERR(processListOfListsCmdOption(numInputs, meanValues_, "mean",
                                            meanValuesOpt));
  RETURN_IF_ERR(processListOfListsCmdOption(numInputs, stddevValues_,
                                            "stddev", stddevValuesOpt));
  fillIfEmpty(imageDataRangeOpt, numInputs, ImgDataRange::U8);
  fillIfEmpty(imageNormMode, numInputs, ImageNormalizationMode::PassThrough);
  fillIfEmpty(imageLayoutOpt, numInputs, ImageLayout::NCHW);
  // Has to follow the default for imageLayoutOpt, whose completed values are copied here.
  if (inputLayoutOpt.empty()) {
    inputLayoutOpt = imageLayoutOpt;
  } else {
    // Equal sizes are established before the loop, which indexes both vectors with the same i.
    RETURN_ERR_IF_NOT(inputLayoutOpt.size() == imageLayoutOpt.size(),
                      "Expecting the same number of values in -image-layout "
                      "and -input-layout");
    for (size_t i = 0, e = inputLayoutOpt.size(); i < e; ++i) {
      // Resolves "AsIs": an input with -image-layout NHWC and -input-layout AsIs ends up with NHWC
      // for both, so the two layouts are equal.
      if (inputLayoutOpt[i] == ImageLayout::NonImage) {
        inputLayoutOpt[i] = imageLayoutOpt[i];
      }
    }
  }
  fillIfEmpty(imageChannelOrderOpt, numInputs, ImageChannelOrder::BGR);

  // Defaults were made with numInputs entries, so a mismatch below comes from values that were
  // given or left from an earlier call. Once all checks pass, any index below numInputs is valid
  // in each vector.
  RETURN_ERR_IF_NOT(numInputs == imageDataRangeOpt.size(),
                    "Number of -input-values-range values must match number "
                    "of inputs");
  RETURN_ERR_IF_NOT(numInputs == imageNormMode.size(),
                    "Number of -image-mode values must match number of "
                    "inputs");
  RETURN_ERR_IF_NOT(numInputs == imageLayoutOpt.size(),
                    "Number of -image-layout values must match number of "
                    "inputs");
  RETURN_ERR_IF_NOT(numInputs == imageChannelOrderOpt.size(),
                    "Number of -image-channel-order values must match number "
                    "of inputs");
  RETURN_ERR_IF_NOT(numInputs == meanValuesOpt.size(),
                    "Number of -mean values must match number of inputs");
  RETURN_ERR_IF_NOT(numInputs == stddevValuesOpt.size(),
                    "Number of -stddev values must match number of inputs");
  RETURN_ERR_IF_NOT(numInputs == inputLayoutOpt.size(),
                    "Number of -input-layout values must match number of "
                    "inputs");
  return Error::success();
}

// The default case covers both unsigned ranges, which start at 0.
float getPixelValMin(ImgDataRange range) {
  switch (range) {
  case ImgDataRange::S8:
    return -128.f;
  case ImgDataRange::S16:
    return -32768.f;
  default:
    return 0.f;
  }
}

// Lists every range without a default case. A value outside the enumeration reaches LOG(FATAL),
// which ends the process, so no return is needed there.
float getPixelValMax(ImgDataRange range) {
  switch (range) {
  case ImgDataRange::S8:
    return 127.f;
  case ImgDataRange::U8:
    return 255.f;
  case ImgDataRange::S16:
    return 32767.f;
  case ImgDataRange::U16:
    return 65535.f;
  }
  LOG(FATAL) << "Error";
}

// The range argument matters only for PassThrough, where the data keeps its own range; each of the
// other modes names a fixed target.
std::pair<float, float> normModeToRange(ImageNormalizationMode mode,
                                        ImgDataRange range) {
  switch (mode) {
  case ImageNormalizationMode::PassThrough:
    return {getPixelValMin(range), getPixelValMax(range)};
  case ImageNormalizationMode::kneg1to1:
    return {-1.f, 1.f};
  case ImageNormalizationMode::k0to1:
    return {0.f, 1.f};
  case ImageNormalizationMode::k0to255:
    return {0.f, 255.f};
  case ImageNormalizationMode::kneg128to127:
    return {-128.f, 127.f};
  case ImageNormalizationMode::U16:
    return {0.f, 65535.f};
  case ImageNormalizationMode::S16:
    return {-32768.f, 32767.f};
  }
  LOG(FATAL) << "Image format not defined.";
}

// Gives the stored list, or the Imagenet or zero defaults if input idx has none. The result may
// view meanValuesOpt, so it must not be kept across a change of the options.
Expected<llvm::ArrayRef<float>> getImageMean(size_t idx, size_t numChannels) {
  return getMeanOrStdDev(
      meanValuesOpt, idx, numChannels, imagenetNormMean, zeroMean,
      "Internal Error: mean values not set.",
      "Request for non-existent mean values.",
      "-mean and -use-imagenet-normalization cannot be used together.",
      "Number of mean values != input channels");
}

// Works like getImageMean, with deviation 1 as the plain default, so that dividing by it changes
// nothing.
Expected<llvm::ArrayRef<float>> getImageStdDev(size_t idx,
                                               size_t numChannels) {
  return getMeanOrStdDev(
      stddevValuesOpt, idx, numChannels, imagenetNormStd, oneStd,
      "Internal Error: mean stddev not set.",
      "Request for non-existent stddev values.",
      "-stddev and -use-imagenet-normalization cannot be used together.",
      "Number of stddev values != input channels");
}

// Finds the smallest and largest value that normalization can produce for input idx. For U8 data
// in mode 0to1 with mean 127.5 and deviation 1, the extremes are -127.5 and 127.5, the scale is
// 1/255, and the result is -0.5 to 0.5.
Expected<std::pair<float, float>> getImageRange(size_t idx) {
  llvm::ArrayRef<float> mean, stddev;
  ASSIGN_VALUE_OR_RETURN_ERR(mean, getImageMean(idx));
  ASSIGN_VALUE_OR_RETURN_ERR(stddev, getImageStdDev(idx));
  RETURN_ERR_IF_NOT(mean.size() == stddev.size(),
                    "Number of mean and stddev values mismatch");
  // The getters above check only the mean and deviation lists, so the two vectors indexed next
  // need their own test.
  CHECK(idx < imageDataRangeOpt.size() && idx < imageNormMode.size())
      << "The image options are not completed for input " << idx;
  const ImgDataRange r = imageDataRangeOpt[idx];
  // The bounds start reversed so that the first channel replaces both; the result then spans the
  // widest channel on either side.
  float low = std::numeric_limits<float>::max();
  float high = std::numeric_limits<float>::lowest();
  for (size_t c = 0; c < mean.size(); ++c) {
    low = std::min(low, (getPixelValMin(r) - mean[c]) / stddev[c]);
    high = std::max(high, (getPixelValMax(r) - mean[c]) / stddev[c]);
  }
  const auto range = normModeToRange(imageNormMode[idx], r);
  const float scale = (range.second - range.first) / getPixelValMax(r);
  return std::make_pair(low * scale + range.first, high * scale + range.first);
}

//===----------------------------------------------------------------------===//
// PNG and PPM files
//===----------------------------------------------------------------------===//

Expected<bool> isPngFormat(const std::string &filename) {
  unsigned char header[8];
  // A file with fewer than 8 bytes gives an error here, not false.
  RETURN_IF_ERR(readFileStart(filename, header, 8, "fread failed for file: "));
  return png_sig_cmp(header, 0, 8) == 0;
}

// Accepts only the binary forms, P5 for grey and P6 for colour; the text forms P2 and P3 give
// false. Just the magic number is tested, so getPpmInfo can still reject the file.
Expected<bool> isPpmFormat(const std::string &filename) {
  unsigned char header[2];
  RETURN_IF_ERR(readFileStart(filename, header, 2,
                              "Failed to read magic number from file: "));
  return header[0] == 'P' && (header[1] == '5' || header[1] == '6');
}

// Reads only the header, with no transformations and no pixels. Grey is decided by the same colour
// bit as in decodePng, so a shape derived from this result fits the image decoded later.
Expected<ImageInfo> getPngInfo(const char *filename) {
  FilePtr fp;
  PngState state;
  RETURN_IF_ERR(openPng(filename, fp, state));
  PngHeader h;
  if (!pngReadHeader(&state, fp.get(), /*transform=*/false, 0, &h)) {
    return pngError(filename, state);
  }
  RETURN_IF_ERR(checkImageSize(filename, h.width, h.height));
  const bool grey = (h.colorType & PNG_COLOR_MASK_COLOR) == 0;
  return ImageInfo(grey, h.width, h.height);
}

// Expects the stream at the start of the file and leaves it right after the colour depth digits, a
// position that decodePpm depends on.
Expected<ImageInfo> getPpmInfo(FILE *fp, const char *filename) {
  unsigned char magic[2];
  RETURN_ERR_IF_NOT(std::fread(magic, 1, 2, fp) == 2,
                    std::string("Failed to read magic number from file: ") +
                        filename);
  RETURN_ERR_IF_NOT(magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6'),
                    std::string(filename) + " is not a PPM image");
  const bool grey = magic[1] == '5';
  int64_t width, height, depth;
  ASSIGN_VALUE_OR_RETURN_ERR(width, readPpmField(fp, filename, "width"));
  ASSIGN_VALUE_OR_RETURN_ERR(height, readPpmField(fp, filename, "height"));
  ASSIGN_VALUE_OR_RETURN_ERR(depth,
                             readPpmField(fp, filename, "color depth"));
  RETURN_ERR_IF_NOT(width > 0 && height > 0,
                    strFormat("Invalid PPM image size %lld x %lld in file: %s",
                              (long long)width, (long long)height, filename));
  // A maximum value of 255 means one byte per sample, which the length computation and RawImage
  // both assume.
  RETURN_ERR_IF_NOT(depth == 255, strFormat("Unsupported color depth %lld in "
                                            "file: %s",
                                            (long long)depth, filename));
  // The header's byte after the maximum value, then the pixels.
  const uint64_t need = 1 + uint64_t(width) * uint64_t(height) * (grey ? 1 : 3);
  // Bounds the later allocation by the real file size. A 4 x 2 colour image needs 1 + 4 * 2 * 3 =
  // 25 bytes here. With both sides below 2^31, the 64-bit product cannot wrap even when multiplied
  // by 3.
  RETURN_ERR_IF_NOT(bytesLeft(fp) >= need,
                    strFormat("PPM image file %s is shorter than its %lld x "
                              "%lld header announces",
                              filename, (long long)width, (long long)height));
  return ImageInfo(grey, dim_t(width), dim_t(height));
}

// Opens the file just for the header and closes it on return, so a later decode starts again from
// the beginning.
Expected<ImageInfo> getPpmInfo(const char *filename) {
  FilePtr fp;
  ASSIGN_VALUE_OR_RETURN_ERR(fp, openImageFile(filename));
  return getPpmInfo(fp.get(), filename);
}

// A numChannels of 1 or 3 makes libpng convert between grey and colour, and 0 keeps what the file
// has. Other counts fail in decodePng.
Error readPngImage(Tensor *T, const char *filename,
                   std::pair<float, float> range, llvm::ArrayRef<float> mean,
                   llvm::ArrayRef<float> stddev, unsigned numChannels) {
  return readImageHWC(T, filename, range, mean, stddev, numChannels,
                      /*png=*/true);
}

// Unlike readPngImage, this does not convert: a non-zero numChannels has to equal the file's own
// count.
Error readPpmImage(Tensor *T, const char *filename,
                   std::pair<float, float> range, llvm::ArrayRef<float> mean,
                   llvm::ArrayRef<float> stddev, unsigned numChannels) {
  return readImageHWC(T, filename, range, mean, stddev, numChannels,
                      /*png=*/false);
}

// Undoes the mapping of readPngImage when given the same range, mean and deviation. The tensor
// must be interleaved, and channels 0, 1 and 2 are written as R, G and B without reordering;
// further channels are ignored.
Error writePngImage(Tensor *T, const char *filename,
                    std::pair<float, float> range, llvm::ArrayRef<float> mean,
                    llvm::ArrayRef<float> stddev) {
  const auto dims = T->dims();
  RETURN_ERR_IF_NOT(T->getElementType() == ElemKind::FloatTy &&
                        dims.size() == 3 && dims[2] >= 3 && T->getUnsafePtr(),
                    std::string("Writing ") + filename +
                        ": a PNG image is written from a float tensor of "
                        "(height, width, 3 or more channels)");
  RETURN_ERR_IF_NOT(mean.size() >= 3 && stddev.size() >= 3,
                    std::string("Writing ") + filename +
                        ": three mean and standard deviation values are "
                        "needed");
  const dim_t height = dims[0], width = dims[1];
  // Four bytes per pixel, because pngWriteAll declares the file as RGBA.
  std::vector<uint8_t> pixels(size_t(height) * width * 4);
  auto H = T->getHandle<float>();
  const float scale = (range.second - range.first) / 255.0f;
  for (dim_t y = 0; y < height; ++y) {
    for (dim_t x = 0; x < width; ++x) {
      uint8_t *px = &pixels[(size_t(y) * width + x) * 4];
      for (dim_t c = 0; c < 3; ++c) {
        // Applies the steps of mapPixels backwards: remove the offset, undo the scale, multiply by
        // the deviation, add the mean. For the range -1 to 1, -0.6 gives 0.4 / (2 / 255) = 51, the
        // byte it was read from.
        const float v =
            ((H.at({y, x, c}) - range.first) / scale) * stddev[c] + mean[c];
        // Rounded to nearest, so that a value the reader made of a byte
        // (within the rounding of its scaling) gives that byte back; only
        // the low 8 bits are kept; values no integer holds give 0.
        const bool fits = std::isfinite(v) && std::fabs(v) < 9.0e18f;
        // Values outside 0 to 255 wrap and are not clamped: 260 is stored as 4 and -1 as 255. The
        // fits test comes first because converting a NaN or an oversized float to an integer is
        // undefined.
        px[c] = uint8_t(fits ? int64_t(std::nearbyint(v)) : 0);
      }
      px[3] = 255;
    }
  }
  // The row pointers lead into pixels, so both vectors have to live until pngWriteAll returns.
  std::vector<png_bytep> rows(height);
  for (size_t y = 0; y < height; ++y) {
    rows[y] = &pixels[y * width * 4];
  }

  // Opening with "wb" empties an existing file, so it is done only after the arguments were
  // accepted and the pixels converted.
  FilePtr fp(std::fopen(filename, "wb"));
  if (!fp) {
    const int err = errno;
    return MAKE_ERR(std::string("Can't open image file for writing: ") +
                    filename + " (" + std::strerror(err) + ")");
  }
  PngState state;
  // Set before the write struct exists, so that the destructor picks the write variant on every
  // return below.
  state.writing = true;
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state,
                                      onPngError, onPngWarning);
  RETURN_ERR_IF_NOT(state.png,
                    std::string("Image initialization failed: ") + filename);
  state.info = png_create_info_struct(state.png);
  RETURN_ERR_IF_NOT(state.info,
                    std::string("Could not get png info: ") + filename);
  if (!pngWriteAll(&state, fp.get(), width, height, rows.data())) {
    return MAKE_ERR(std::string("Error writing image file: ") + filename +
                    ": " + state.message);
  }
  // fclose flushes what stdio still buffers, so a full disk may show up only here. release gives
  // up ownership first, because FilePtr would otherwise close the stream a second time.
  RETURN_ERR_IF_NOT(std::fclose(fp.release()) == 0,
                    std::string("Error writing image file: ") + filename);
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Preprocessing and batches
//===----------------------------------------------------------------------===//

Error readPngPpmImageAndPreprocess(Tensor &imageData, llvm::StringRef filename,
                                   ImageNormalizationMode imageNormMode,
                                   ImageChannelOrder imageChannelOrder,
                                   ImageLayout imageLayout,
                                   llvm::ArrayRef<float> mean,
                                   llvm::ArrayRef<float> stddev) {
  // A StringRef need not end in a zero byte, so the name is copied before c_str is passed on.
  const std::string name = filename.str();
  RawImage img;
  // The 0 keeps the file's own channel count, so grey files give one channel and colour files
  // three.
  ASSIGN_VALUE_OR_RETURN_ERR(img, decodeImage(name, 0));
  RETURN_IF_ERR(
      imageData.tryReset(Type(ElemKind::FloatTy, imageDims(imageLayout, img)),
                         "the image of file " + name));
  // The imageNormMode passed here is the parameter, which hides the global vector of the same
  // name. No defaults are filled in for mean and stddev: lists shorter than the channel count are
  // an error.
  return mapPreprocessed(img, name.c_str(), imageNormMode, imageChannelOrder,
                         imageLayout, mean, stddev,
                         reinterpret_cast<float *>(imageData.getUnsafePtr()));
}

Expected<Tensor> readPngPpmImageAndPreprocess(
    llvm::StringRef filename, ImageNormalizationMode imageNormMode,
    ImageChannelOrder imageChannelOrder, ImageLayout imageLayout,
    llvm::ArrayRef<float> mean, llvm::ArrayRef<float> stddev) {
  Tensor T;
  RETURN_IF_ERR(readPngPpmImageAndPreprocess(
      T, filename, imageNormMode, imageChannelOrder, imageLayout, mean,
      stddev));
  return T;
}

// The first file fixes the channel count, width and height of the whole batch. Its header is read
// to size the tensor, and the file is then decoded in the loop like the others.
Error readPngPpmImagesAndPreprocess(Tensor &inputImageData,
                                    llvm::ArrayRef<std::string> filenames,
                                    ImageNormalizationMode imageNormMode,
                                    ImageChannelOrder imageChannelOrder,
                                    ImageLayout imageLayout,
                                    llvm::ArrayRef<float> mean,
                                    llvm::ArrayRef<float> stddev) {
  RETURN_ERR_IF_NOT(!filenames.empty(), "No image files were given");
  const std::string &first = filenames[0];
  // ppm is tested only when the file is not a PNG, so it needs a defined value for the check
  // below.
  bool png, ppm = false;
  ASSIGN_VALUE_OR_RETURN_ERR(png, isPngFormat(first));
  if (!png) {
    ASSIGN_VALUE_OR_RETURN_ERR(ppm, isPpmFormat(first));
  }
  RETURN_ERR_IF_NOT(png || ppm, "Unrecognized image format: " + first);
  ImageInfo info;
  if (png) {
    ASSIGN_VALUE_OR_RETURN_ERR(info, getPngInfo(first.c_str()));
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(info, getPpmInfo(first.c_str()));
  }
  const unsigned channels = std::get<0>(info) ? 1 : 3;
  const dim_t width = std::get<1>(info), height = std::get<2>(info);

  // Given lists must match the channel count exactly here, which is stricter than the check in
  // mapPreprocessed. An empty list stands for "not given" and selects the defaults.
  if (!mean.empty()) {
    RETURN_ERR_IF_NOT(mean.size() == channels,
                      "Number of mean values != input channels");
    RETURN_ERR_IF_NOT(!useImagenetNormalization,
                      "-mean and -use-imagenet-normalization cannot be used "
                      "together.");
  } else {
    mean = useImagenetNormalization ? llvm::ArrayRef<float>(imagenetNormMean)
                                    : llvm::ArrayRef<float>(zeroMean);
  }
  if (!stddev.empty()) {
    RETURN_ERR_IF_NOT(stddev.size() == channels,
                      "Number of stddev values != input channels");
    RETURN_ERR_IF_NOT(!useImagenetNormalization,
                      "-stddev and -use-imagenet-normalization cannot be used "
                      "together.");
  } else {
    stddev = useImagenetNormalization ? llvm::ArrayRef<float>(imagenetNormStd)
                                      : llvm::ArrayRef<float>(oneStd);
  }

  const dim_t numImages = dim_t(filenames.size());
  ShapeVector batchDims;
  if (imageLayout == ImageLayout::NCHW) {
    batchDims = {numImages, channels, height, width};
  } else if (imageLayout == ImageLayout::NHWC) {
    batchDims = {numImages, height, width, channels};
  } else {
    // NonImage describes no arrangement of pixels, so a batch cannot be laid out for it.
    return MAKE_ERR("Unexpected layout\n");
  }
  // The tensor is replaced before the images are decoded. If a later file fails, it keeps the
  // batch shape with only the earlier slices filled.
  RETURN_IF_ERR(inputImageData.tryReset(Type(ElemKind::FloatTy, batchDims),
                                        "the batch of images from " + first));

  float *data = reinterpret_cast<float *>(inputImageData.getUnsafePtr());
  // Values per image, the same in both layouts. For 3 channels of 224 x 224 this is 150528, so
  // image 2 starts at offset 301056.
  const size_t slice = size_t(channels) * height * width;
  for (size_t n = 0; n < filenames.size(); ++n) {
    // Declared inside the loop so that the bytes of just one decoded image are held at a time.
    RawImage img;
    // Passing the batch's channel count converts PNG files that differ, for example grey ones in a
    // colour batch, while a PPM file that differs is an error.
    ASSIGN_VALUE_OR_RETURN_ERR(img, decodeImage(filenames[n], channels));
    // Images are not resized, and mapPreprocessed writes as many values as the image has, so a
    // larger one would run past its slice.
    RETURN_ERR_IF_NOT(img.width == width && img.height == height,
                      strFormat("Image file %s is %u x %u pixels; the first "
                                "image of its batch, %s, is %u x %u",
                                filenames[n].c_str(), img.width, img.height,
                                first.c_str(), width, height));
    RETURN_IF_ERR(mapPreprocessed(img, filenames[n].c_str(), imageNormMode,
                                  imageChannelOrder, imageLayout, mean, stddev,
                                  data + n * slice));
  }
  return Error::success();
}

namespace {
/// The settings of one input, copied under globalOpts.
struct InputSettings {
  // The order of these members is relied on by the brace initialization in
  // loadImagesAndPreprocess. layout and inputLayout share a type, so swapping them would compile
  // and silently exchange the two.
  ImageNormalizationMode mode;
  ImageChannelOrder order;
  ImageLayout layout;
  ImageLayout inputLayout;
  ImgDataRange range;
  std::vector<float> mean;
  std::vector<float> stddev;
};
} // namespace

// Stores the non-empty setting arguments in the global options, completes those, and loads one
// tensor per file list. The stored settings remain after the call, and an empty argument means
// that the current option values are used.
Error loadImagesAndPreprocess(
    llvm::ArrayRef<std::vector<std::string>> filenamesList,
    llvm::ArrayRef<Tensor *> inputImageDataList,
    llvm::ArrayRef<ImageNormalizationMode> normMode,
    llvm::ArrayRef<ImageChannelOrder> channelOrder,
    llvm::ArrayRef<ImageLayout> imageLayout,
    llvm::ArrayRef<ImageLayout> inputLayout,
    llvm::ArrayRef<std::vector<float>> mean,
    llvm::ArrayRef<std::vector<float>> stddev) {
  {
    // This scope ends before processImageCmdArgVars is called, because that function takes the
    // same lock and would deadlock on it.
    std::lock_guard<std::mutex> lock(globalOpts);
    if (!normMode.empty()) {
      imageNormMode = normMode.vec();
    }
    if (!channelOrder.empty()) {
      imageChannelOrderOpt = channelOrder.vec();
    }
    if (!imageLayout.empty()) {
      imageLayoutOpt = imageLayout.vec();
    }
    if (!inputLayout.empty()) {
      inputLayoutOpt = inputLayout.vec();
    }
    if (!stddev.empty()) {
      stddevValuesOpt = stddev.vec();
    }
    if (!mean.empty()) {
      meanValuesOpt = mean.vec();
    }
  }
  RETURN_ERR_IF_NOT(!filenamesList.empty(),
                    "There must be at least one list in filenames.");
  RETURN_ERR_IF_NOT(filenamesList.size() == inputImageDataList.size(),
                    "Number of image and tensor lists must match.");
  const size_t numInputs = filenamesList.size();
  // A -mean or -stddev text is parsed again here and replaces the lists stored above; without such
  // a text they are kept.
  RETURN_IF_ERR(processImageCmdArgVars(numInputs));

  // Local copies let the files be read without holding the lock, and keep the mean and deviation
  // views valid if the global vectors change meanwhile.
  std::vector<InputSettings> settings;
  {
    std::lock_guard<std::mutex> lock(globalOpts);
    for (size_t i = 0; i < numInputs; ++i) {
      settings.push_back({imageNormMode[i], imageChannelOrderOpt[i],
                          imageLayoutOpt[i], inputLayoutOpt[i],
                          imageDataRangeOpt[i], meanValuesOpt[i],
                          stddevValuesOpt[i]});
    }
  }

  for (size_t i = 0; i < numInputs; ++i) {
    const InputSettings &s = settings[i];
    RETURN_ERR_IF_NOT(!filenamesList[i].empty(),
                      strFormat("The file list of input %zu is empty", i));
    // The first file alone decides which reader gets the whole list. A file of another kind
    // further down is left for that reader to deal with.
    const std::string &first = filenamesList[i][0];
    bool isImage;
    ASSIGN_VALUE_OR_RETURN_ERR(isImage, isPngFormat(first));
    if (!isImage) {
      ASSIGN_VALUE_OR_RETURN_ERR(isImage, isPpmFormat(first));
    }
    if (isImage) {
      RETURN_IF_ERR(readPngPpmImagesAndPreprocess(
          *inputImageDataList[i], filenamesList[i], s.mode, s.order,
          s.layout, s.mean, s.stddev));
      continue;
    }
    bool numpy;
    ASSIGN_VALUE_OR_RETURN_ERR(numpy, isNumpyNpyFormat(first));
    RETURN_ERR_IF_NOT(numpy, "Input file format is not recognized: \n" + first);
    // The NumPy loader is handed copies of these two, because s is const and their values after
    // the call are stored back into the options below.
    ImageChannelOrder order = s.order;
    ImgDataRange range = s.range;
    RETURN_IF_ERR(loadNumpyImagesAndPreprocess(
        filenamesList[i], *inputImageDataList[i], s.mode, order, s.layout,
        s.inputLayout, s.mean, s.stddev, range));
    // Locked only after the loader has returned, and released at the end of this turn. The image
    // branch never gets here, so its inputs keep their entries as they were.
    std::lock_guard<std::mutex> lock(globalOpts);
    imageChannelOrderOpt[i] = order;
    imageDataRangeOpt[i] = range;
  }
  return Error::success();
}

} // namespace tarq

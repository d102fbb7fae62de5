/*
 * Writes small .npy files into a scratch directory, loads them with the NumPy loaders, and
 * compares tensors, data ranges, channel orders and error texts with values worked out here. File
 * bytes come from npyFile and bytesOf, and messageOf turns a result into text, with "success" for
 * no error. Where a mode or mean applies to many elements, normalized supplies the wanted floats
 * and valuesOf copies out the loaded ones for an exact comparison. The range argument goes both
 * ways: the caller passes a default and the loader may replace it, so a value left by one load
 * reaches the next unless it is reset.
 */
#include "tarq/Base/NumpyReader.h"

#include "InputTestSupport.h"
#include "NumpyTestFiles.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;
using Mode = ImageNormalizationMode;
using Layout = ImageLayout;

namespace {

/// The normalization of one value by its defining formula.
float normalized(float x, float mean, float stddev, Mode mode,
                 ImgDataRange range) {
  // The limits come from the data range, not from the values in the file, so a file that holds
  // only 40 to 51 is still scaled as part of the full U8 span.
  const float pixMin = getPixelValMin(range);
  const float pixMax = getPixelValMax(range);
  const auto target = normModeToRange(mode, range);
  // Mean and stddev apply in source units before the scaling. With U8, k0to1, mean 0 and stddev 1,
  // the value 51 gives (51 - 0) * (1 / 255) + 0 = 0.2. The tests compare the result exactly, so
  // regrouping these operations can change the last bit and fail them.
  return ((x - mean) / stddev - pixMin) *
             ((target.second - target.first) / (pixMax - pixMin)) +
         target.first;
}

// Copies the elements in storage order, whatever the shape. The cast does not check the element
// type, so T must hold floats; a narrower type would be read past its end.
std::vector<float> valuesOf(const Tensor &T) {
  const float *p = reinterpret_cast<const float *>(T.getUnsafePtr());
  return std::vector<float>(p, p + T.size());
}

// One element type: its descr string, the raw bytes of five elements, and the floats those bytes
// must become.
struct DtypeCase {
  const char *descr;
  std::string data;
  std::vector<float> values;
  /// The data range the file implies (U8 passed in stays for f4).
  ImgDataRange range;
};

/// Every convertible element type reads to its values, with the data range
/// it implies, under PassThrough and a scaling mode.
TEST(NumpyReader, EachSupportedTypeReadsToItsValues) {
  // The integer rows include both ends of their type, where a wrong signedness shows: the byte
  // 0x80 is -128 as i1 but 128 as u1. All these integers fit a float exactly, so the comparisons
  // need no tolerance.
  const DtypeCase cases[] = {
      {"|i1", bytesOf<int8_t>({-128, -1, 0, 1, 127}), {-128, -1, 0, 1, 127},
       ImgDataRange::S8},
      {"|u1", bytesOf<uint8_t>({0, 1, 128, 254, 255}), {0, 1, 128, 254, 255},
       ImgDataRange::U8},
      {"<i2", bytesOf<int16_t>({-32768, -2, 0, 300, 32767}),
       {-32768, -2, 0, 300, 32767}, ImgDataRange::S16},
      {"<u2", bytesOf<uint16_t>({0, 1, 40000, 65534, 65535}),
       {0, 1, 40000, 65534, 65535}, ImgDataRange::U16},
      {"<f4", bytesOf<float>({-1.5f, 0.f, 3.25f, 1e6f, 0.1f}),
       {-1.5f, 0.f, 3.25f, 1e6f, 0.1f}, ImgDataRange::U8},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.descr);
    const std::string path =
        dir.write("a.npy", npyFile(c.descr, "(5,)", c.data));
    NpyData npy;
    ASSERT_EQ(messageOf(numpyReader(path, npy)), "success");
    EXPECT_EQ(npy.shape, std::vector<dim_t>({5}));
    EXPECT_EQ(npy.nElems, 5u);
    // Sized before the call, to match npy.nElems.
    std::vector<float> values(5);
    ASSERT_EQ(messageOf(convertNumpyToFloat(npy, values)), "success");
    EXPECT_EQ(values, c.values);

    for (Mode mode : {Mode::PassThrough, Mode::k0to1, Mode::kneg1to1}) {
      Tensor T;
      // Declared inside the loop so that every load starts from U8. The f4 row relies on this,
      // since it expects the passed range back, while the i1, i2 and u2 rows expect it replaced.
      ImgDataRange range = ImgDataRange::U8;
      ASSERT_EQ(messageOf(loadUnspecifiedImageAndPreprocess(
                    {path}, T, mode, {}, {}, range)),
                "success");
      EXPECT_EQ(range, c.range);
      ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({5}));
      std::vector<float> want;
      for (float v : c.values) {
        // Mean 0 and stddev 1 stand for the empty lists passed to the loader, which must leave the
        // values unshifted and unscaled.
        want.push_back(normalized(v, 0.f, 1.f, mode, c.range));
      }
      EXPECT_EQ(valuesOf(T), want) << int(mode);
    }
  }
}

// Checks the end points against literal numbers, independent of normalized: -128 must land on -1
// and 127 on 1, which holds only if the loader scales by the signed range. The second half loads a
// shape with no dimensions.
TEST(NumpyReader, ExtremesMapOntoTheTargetRange) {
  ScratchDir dir;
  const std::string path =
      dir.write("i8.npy", npyFile("|i1", "(2,)", bytesOf<int8_t>({-128, 127})));
  Tensor T;
  ImgDataRange range = ImgDataRange::U8;
  ASSERT_EQ(messageOf(loadUnspecifiedImageAndPreprocess(
                {path}, T, Mode::kneg1to1, {}, {}, range)),
            "success");
  EXPECT_FLOAT_EQ(T.getHandle<float>().at({0}), -1.f);
  EXPECT_FLOAT_EQ(T.getHandle<float>().at({1}), 1.f);
  EXPECT_EQ(range, ImgDataRange::S8);

  const float mean[] = {10.f}, stddev[] = {2.f};
  const std::string scalar =
      dir.write("s.npy", npyFile("<f4", "()", bytesOf<float>({30.f})));
  // The load above left S8 here; the float file would otherwise start from that range.
  range = ImgDataRange::U8;
  ASSERT_EQ(messageOf(loadUnspecifiedImageAndPreprocess(
                {scalar}, T, Mode::PassThrough, mean, stddev, range)),
            "success");
  EXPECT_EQ(T.dims().size(), 0u);
  // The shape "()" has no dimensions yet one element, so it is read by raw position. Its value is
  // (30 - 10) / 2 = 10, which PassThrough leaves as it is.
  EXPECT_EQ(T.getHandle<float>().raw(0), 10.f);
}

TEST(NumpyReader, UnsupportedTypesAreErrorsNamingTheFile) {
  // Pairs a descr with the number that ends its error message.
  const std::pair<const char *, int> cases[] = {
      {"<i4", 4}, {"<u4", 5}, {"<i8", 6}, {"<u8", 7}, {"<f2", 8}, {"<f8", 10}};
  ScratchDir dir;
  for (const auto &c : cases) {
    // The third character of descr is the element size in bytes, which works for one-digit sizes
    // only. "<f8" gives 8 and so 16 bytes for two elements: the data matches the shape, leaving
    // the type as the only reason to refuse the file.
    const size_t size = c.first[2] - '0';
    const std::string path = dir.write(
        "t.npy", npyFile(c.first, "(2,)", std::string(2 * size, '\0')));
    Tensor T;
    ImgDataRange range = ImgDataRange::U8;
    EXPECT_EQ(messageOf(loadUnspecifiedImageAndPreprocess(
                  {path}, T, Mode::PassThrough, {}, {}, range)),
              "NPY loader: " + path +
                  ": Datatype not supported: " + std::to_string(c.second));
    // The image loader must refuse the type with the same text. The type has to be reported ahead
    // of the shape, because "(2,)" has too few dimensions for an image as well.
    ImageChannelOrder order = ImageChannelOrder::BGR;
    EXPECT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                  {path}, T, Mode::PassThrough, order, Layout::NCHW,
                  Layout::NCHW, {}, {}, range)),
              "NPY loader: " + path +
                  ": Datatype not supported: " + std::to_string(c.second));
  }
}

/// Values 0, 1, 2, ... of \p n floats.
std::vector<float> iota(size_t n, float start = 0.f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    // Counts from start, so iota(12, 40.f) holds 40 to 51. Whole numbers of this size are exact in
    // float.
    v[i] = start + float(i);
  }
  return v;
}

// A file of three dimensions is taken as a single image and gains a leading batch dimension of 1,
// so both files must give the same {1, 3, 2, 2} tensor.
TEST(NumpyImages, FourAndThreeDimensionalImages) {
  ScratchDir dir;
  const auto data = iota(12, 40.f);
  const std::string four =
      dir.write("four.npy", npyFile("<f4", "(1, 3, 2, 2)", bytesOf(data)));
  const std::string three =
      dir.write("three.npy", npyFile("<f4", "(3, 2, 2)", bytesOf(data)));
  std::vector<float> want;
  for (float v : data) {
    want.push_back(normalized(v, 0.f, 1.f, Mode::k0to1, ImgDataRange::U8));
  }
  for (const std::string &path : {four, three}) {
    Tensor T;
    ImageChannelOrder order = ImageChannelOrder::BGR;
    ImgDataRange range = ImgDataRange::U8;
    ASSERT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                  {path}, T, Mode::k0to1, order, Layout::NCHW, Layout::NCHW,
                  {}, {}, range)),
              "success");
    // BGR went in; the loader overwrites it, as it does not keep the caller's order for a .npy
    // file.
    EXPECT_EQ(order, ImageChannelOrder::Unspecified);
    EXPECT_EQ(range, ImgDataRange::U8);
    ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({1, 3, 2, 2}));
    EXPECT_EQ(valuesOf(T), want);
  }
}

TEST(NumpyImages, FilesStackIntoOneBatch) {
  ScratchDir dir;
  // The first file holds 0 to 95 and the second 1000 to 1047, so a value tells which file it came
  // from.
  const auto a = iota(2 * 3 * 4 * 4);
  const auto b = iota(3 * 4 * 4, 1000.f);
  const std::string first =
      dir.write("a.npy", npyFile("<f4", "(2, 3, 4, 4)", bytesOf(a)));
  const std::string second =
      dir.write("b.npy", npyFile("<f4", "(1, 3, 4, 4)", bytesOf(b)));
  Tensor T;
  ImageChannelOrder order = ImageChannelOrder::RGB;
  ImgDataRange range = ImgDataRange::U16;
  ASSERT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                {first, second}, T, Mode::PassThrough, order, Layout::NCHW,
                Layout::NCHW, {}, {}, range)),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({3, 3, 4, 4}));
  auto H = T.getHandle<float>();
  // The batch sizes add up, 2 + 1 = 3, in the order the files are given. Index 1 is the last image
  // of the first file, ending in 95, and index 2 is the only image of the second, from 1000 to
  // 1047.
  EXPECT_EQ(H.at({1, 2, 3, 3}), a.back());
  EXPECT_EQ(H.at({2, 0, 0, 0}), 1000.f);
  EXPECT_EQ(H.at({2, 2, 3, 3}), b.back());

  // Only the height differs, 5 against 4. The batch size may vary between files, but the other
  // dimensions may not, and the message names the offending file before the first one.
  const std::string other =
      dir.write("c.npy", npyFile("<f4", "(1, 3, 5, 4)", bytesOf(iota(60))));
  EXPECT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                {first, other}, T, Mode::PassThrough, order, Layout::NCHW,
                Layout::NCHW, {}, {}, range)),
            "NPY loader: Non-batch dimensions must match. File " + other +
                " differs from " + first);
}

// Runs the same twelve numbers through both layouts with a different mean and stddev per channel,
// so a loader that picks the channel from the wrong axis gives other values.
TEST(NumpyImages, MeanPerChannelOfEachLayout) {
  ScratchDir dir;
  const auto data = iota(1 * 3 * 2 * 2);
  const float mean[] = {1.f, 2.f, 3.f};
  const float stddev[] = {2.f, 4.f, 8.f};
  // The channel functions rely on a batch of 1 and a 2x2 image. In NCHW a channel is a run of four
  // elements, in NHWC the channels alternate. Element 5 is thus in channel 1 for NCHW, (5 - 2) / 4
  // = 0.75, and in channel 2 for NHWC, (5 - 3) / 8 = 0.25, before the scaling to the target range.
  struct Case {
    const char *shape;
    Layout layout;
    /// The channel of element i.
    size_t (*channel)(size_t);
  } cases[] = {
      {"(1, 3, 2, 2)", Layout::NCHW, [](size_t i) { return i / 4; }},
      {"(1, 2, 2, 3)", Layout::NHWC, [](size_t i) { return i % 3; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shape);
    const std::string path =
        dir.write("m.npy", npyFile("<f4", c.shape, bytesOf(data)));
    Tensor T;
    ImageChannelOrder order = ImageChannelOrder::BGR;
    ImgDataRange range = ImgDataRange::U8;
    ASSERT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                  {path}, T, Mode::kneg1to1, order, c.layout, c.layout, mean,
                  stddev, range)),
              "success");
    std::vector<float> want;
    for (size_t i = 0; i < data.size(); ++i) {
      const size_t ch = c.channel(i);
      want.push_back(normalized(data[i], mean[ch], stddev[ch], Mode::kneg1to1,
                                ImgDataRange::U8));
    }
    EXPECT_EQ(valuesOf(T), want);
    // Two means for three channels. The stddev list is empty, so only the mean can be at fault.
    const float two[] = {1.f, 2.f};
    EXPECT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                  {path}, T, Mode::kneg1to1, order, c.layout, c.layout, two,
                  {}, range)),
              "NPY loader: mean argument size should match the number of "
              "channels: 3");
  }
}

TEST(NumpyImages, InputLayoutIsTransposedIntoTheImageLayout) {
  ScratchDir dir;
  // NHWC data (1, 4, 4, 3): element (h, w, c) holds 100 c + 4 h + w.
  std::vector<float> data;
  // The channel loop is innermost because NHWC stores the channels of a pixel side by side.
  for (unsigned h = 0; h < 4; ++h) {
    for (unsigned w = 0; w < 4; ++w) {
      for (unsigned c = 0; c < 3; ++c) {
        data.push_back(float(100 * c + 4 * h + w));
      }
    }
  }
  const std::string path =
      dir.write("nhwc.npy", npyFile("<f4", "(1, 4, 4, 3)", bytesOf(data)));
  // The mean applies to the channels where the file holds them.
  const float mean[] = {0.f, 100.f, 200.f};
  Tensor T;
  ImageChannelOrder order = ImageChannelOrder::BGR;
  ImgDataRange range = ImgDataRange::U8;
  ASSERT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                {path}, T, Mode::PassThrough, order, Layout::NCHW,
                Layout::NHWC, mean, {}, range)),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({1, 3, 4, 4}));
  auto H = T.getHandle<float>();
  for (dim_t c = 0; c < 3; ++c) {
    for (dim_t h = 0; h < 4; ++h) {
      for (dim_t w = 0; w < 4; ++w) {
        // Subtracting the channel's mean cancels the 100 c term, so all channels end up equal. At
        // h = 2, w = 3, c = 1 the file holds 111, and 111 - 100 = 11 = 4 * 2 + 3. A mean applied
        // along another axis, or a wrong transpose, breaks this.
        EXPECT_EQ(H.at({0, c, h, w}), float(4 * h + w));
      }
    }
  }
  // And back: NCHW files for an NHWC model.
  const std::string nchw =
      dir.write("nchw.npy", npyFile("<f4", "(1, 3, 4, 4)", bytesOf(iota(48))));
  ASSERT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                {nchw}, T, Mode::PassThrough, order, Layout::NHWC,
                Layout::NCHW, {}, {}, range)),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({1, 4, 4, 3}));
  // The index is (n, h, w, c), so this is h = 1, w = 2, c = 2. In the NCHW file that element sits
  // at 2 * 16 + 1 * 4 + 2 = 38, and iota makes the value equal to the position.
  EXPECT_EQ(T.getHandle<float>().at({0, 1, 2, 2}), float(2 * 16 + 1 * 4 + 2));
}

// One valid 2x2 file serves all the cases, so each error comes from the arguments and not from the
// file's contents. The last load shows that the same file is accepted once the layout is NonImage.
TEST(NumpyImages, ImageLoaderChecks) {
  ScratchDir dir;
  const std::string two =
      dir.write("two.npy", npyFile("<f4", "(2, 2)", bytesOf(iota(4))));
  Tensor T;
  ImageChannelOrder order = ImageChannelOrder::BGR;
  ImgDataRange range = ImgDataRange::U8;
  EXPECT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                {two}, T, Mode::PassThrough, order, Layout::NHWC,
                Layout::NHWC, {}, {}, range)),
            "NPY loader: Supporting only 3 or 4 dimensions. File " + two +
                " has 2");
  EXPECT_EQ(messageOf(loadUnspecifiedImageAndPreprocess(
                {two, two}, T, Mode::PassThrough, {}, {}, range)),
            "NPY raw image loader: expect single file.");
  const float means[] = {1.f, 2.f};
  EXPECT_EQ(messageOf(loadUnspecifiedImageAndPreprocess(
                {two}, T, Mode::PassThrough, means, {}, range)),
            "NPY raw image loader: expect single mean value.");
  // The same two-element list, now as stddev; the empty mean list lets the call get as far as the
  // stddev check.
  EXPECT_EQ(messageOf(loadUnspecifiedImageAndPreprocess(
                {two}, T, Mode::PassThrough, {}, means, range)),
            "NPY raw image loader: expect single stddev value.");
  // NonImage hands the file to the loader of arbitrary shapes.
  ASSERT_EQ(messageOf(loadNumpyImagesAndPreprocess(
                {two}, T, Mode::PassThrough, order, Layout::NonImage,
                Layout::NonImage, {}, {}, range)),
            "success");
  EXPECT_EQ(T.dims(), llvm::ArrayRef<dim_t>({2, 2}));
}

// Loads through the entry point that keeps its per-input settings in global option lists. They are
// reinitialized before, between and after the loads, so that one load's settings do not carry over
// to the next or to other tests.
TEST(NumpyImages, LoadedThroughTheImageOptions) {
  initImageCmdArgVars();
  ScratchDir dir;
  const std::string path =
      dir.write("u8.npy", npyFile("|u1", "(5,)", bytesOf<uint8_t>({0, 51, 102,
                                                                   204, 255})));
  Tensor T;
  // The outer lists have one entry per input tensor, and the inner one holds the files of that
  // input.
  ASSERT_EQ(messageOf(loadImagesAndPreprocess({{path}}, {&T}, {Mode::k0to1},
                                              {ImageChannelOrder::BGR},
                                              {Layout::NonImage})),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({5}));
  EXPECT_FLOAT_EQ(T.getHandle<float>().at({1}), 0.2f);
  EXPECT_FLOAT_EQ(T.getHandle<float>().at({4}), 1.f);
  {
    // The block limits the lock to these reads. A std::mutex cannot be locked twice by one thread,
    // so it must not be held across a call that locks it too.
    std::lock_guard<std::mutex> lock(globalOpts);
    // The loader's results are written back to the options: the BGR passed above has become
    // Unspecified.
    EXPECT_EQ(imageChannelOrderOpt[0], ImageChannelOrder::Unspecified);
    EXPECT_EQ(imageDataRangeOpt[0], ImgDataRange::U8);
  }
  initImageCmdArgVars();
  const std::string s16 =
      dir.write("s16.npy", npyFile("<i2", "(2,)", bytesOf<int16_t>({-5, 5})));
  // Modes and channel orders may be left empty. The range still has to come from the file, here
  // S16 for "<i2".
  ASSERT_EQ(messageOf(loadImagesAndPreprocess({{s16}}, {&T}, {}, {},
                                              {Layout::NonImage})),
            "success");
  {
    std::lock_guard<std::mutex> lock(globalOpts);
    EXPECT_EQ(imageDataRangeOpt[0], ImgDataRange::S16);
  }
  initImageCmdArgVars();
}

TEST(NumpyReader, MagicTest) {
  ScratchDir dir;
  const std::string good =
      dir.write("g.npy", npyFile("<f4", "(1,)", bytesOf<float>({1.f})));
  const std::string png = dir.write("p.npy", "\x89PNG\r\n\x1a\nrest");
  // Seven bytes, which include the whole six-byte magic. The expected result is still a read error
  // and not "true", so the check needs more of the file than the magic itself.
  const std::string shortFile = dir.write("s.npy", "\x93NUMPY\x01");
  // Folds the three outcomes into one string: the error text, or "true" or "false" for a file that
  // could be read. A file of another format is an answer, not an error.
  auto show = [](Expected<bool> e) {
    return e ? std::string(*e ? "true" : "false") : messageOf(e.takeError());
  };
  EXPECT_EQ(show(isNumpyNpyFormat(good)), "true");
  EXPECT_EQ(show(isNumpyNpyFormat(png)), "false");
  EXPECT_EQ(show(isNumpyNpyFormat(shortFile)),
            "NPY loader: Reading file failed: " + shortFile);
  EXPECT_EQ(show(isNumpyNpyFormat(dir.path("none.npy"))),
            "NPY loader: Couldn't open file: " + dir.path("none.npy") +
                " (No such file or directory)");
  const uint8_t magic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Differs from the magic in the last byte only, so a comparison that stopped early would accept
  // it.
  const uint8_t other[] = {0x93, 'N', 'U', 'M', 'P', 'X'};
  EXPECT_TRUE(checkNumpyMagicHdr(magic));
  EXPECT_FALSE(checkNumpyMagicHdr(other));
}

} // namespace

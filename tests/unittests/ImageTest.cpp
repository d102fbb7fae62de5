/*
 * Tests the image front end from the command line to the finished tensor. Option strings go
 * through the LLVM parser into global lists, are completed to one entry per input, and the mean,
 * deviation and range getters read them from there. PNG and PPM files are decoded and compared
 * with small pixel tables and formulas kept here, written back as PNG and read again, and finally
 * loaded in batches with normalization, channel order and layout applied. Because the options are
 * global, tests that touch them use a fixture that clears them before and after, and
 * parseImageOptions clears them again on each call.
 */
#include "tarq/Base/Image.h"

#include "InputTestSupport.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;
using Mode = ImageNormalizationMode;
using Order = ImageChannelOrder;
using Layout = ImageLayout;

namespace {

std::string imagePath(const std::string &name) {
  return std::string(TARQ_TEST_IMAGES_DIR) + "/" + name;
}

// The pixel tables of tests/images/make_images.py: 3 wide, 2 high.
const uint8_t RGB[2][3][3] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
                              {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}};
// Multiples of 51, which is 3 * 17: 4-bit samples expand by 255 / 15 = 17, so grey4.png can hold
// the same table without loss.
const uint8_t GREY[2][3] = {{0, 51, 102}, {153, 204, 255}};

/// The 9x9 pattern of the interlaced image and its twin.
uint8_t pattern9(unsigned x, unsigned y, unsigned c) {
  // Adam7 interlacing works in 8 by 8 tiles, so a side of 9 leaves partial tiles at the right and
  // bottom. At x = 8, y = 8 the channels are 248, 264 % 256 = 8 and 448 % 256 = 192.
  const unsigned v[3] = {(x * 28 + y * 3) % 256, (y * 28 + x * 5) % 256,
                         (x * y * 7) % 256};
  return uint8_t(v[c]);
}

/// Parses \p args as a command line of the image options and completes
/// them for \p numInputs inputs.
Error parseImageOptions(const std::vector<std::string> &args,
                        size_t numInputs) {
  // The storage is global and list options append, so what an earlier call parsed has to go first,
  // both the values and the parser's count of occurrences. Without this a second call would add to
  // the lists of the first.
  initImageCmdArgVars();
  llvm::cl::ResetAllOptionOccurrences();
  // The parser skips the first entry as the program name. The other pointers borrow from args,
  // which outlives the call.
  std::vector<const char *> argv = {"test"};
  for (const auto &a : args) {
    argv.push_back(a.c_str());
  }
  std::string text;
  llvm::raw_string_ostream os(text);
  // Given a stream for errors, the LLVM parser returns false on a bad line instead of ending the
  // process.
  if (!llvm::cl::ParseCommandLineOptions(int(argv.size()), argv.data(), "",
                                         &os)) {
    // The parser reports a bad value on standard error itself.
    return MAKE_ERR("The command line was refused. " + os.str());
  }
  // Checks the list lengths against numInputs and fills in defaults, so it has to follow the
  // parsing.
  return processImageCmdArgVars(numInputs);
}

/// Leaves the shared option storage empty after every test.
class ImageOptionsTest : public testing::Test {
protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    initImageCmdArgVars();
    llvm::cl::ResetAllOptionOccurrences();
    // A global of its own that one test below sets without the parser, so it is put back by hand.
    useImagenetNormalization = false;
  }
};

//===----------------------------------------------------------------------===//
// Options
//===----------------------------------------------------------------------===//

struct OptionCase {
  const char *name;
  std::vector<std::string> args;
  size_t numInputs;
  /// A part of the error message; empty for success.
  std::string error;
  // One entry per input from here on. The defaults let a row that expects an error stop after its
  // message, since the lists are not looked at then.
  std::vector<Mode> modes = {};
  std::vector<Layout> layouts = {};
  std::vector<Layout> inputLayouts = {};
  std::vector<Order> orders = {};
  std::vector<ImgDataRange> ranges = {};
  std::vector<std::vector<float>> means = {};
  std::vector<std::vector<float>> stddevs = {};
};

// In -mean and -stddev a comma separates the values of one input and a colon the inputs:
// '1,2,3:4,5,6' gives {1, 2, 3} and {4, 5, 6}. An option left out is filled with its default for
// every input, while one given with the wrong number of values is an error rather than being
// repeated. AsIs copies the image layout of the same position. Offsets in the messages count from
// 0 within the value, so '1,2,' fails at 4, its end.
const OptionCase optionCases[] = {
    {"Defaults", {}, 1, "", {Mode::PassThrough}, {Layout::NCHW},
     {Layout::NCHW}, {Order::BGR}, {ImgDataRange::U8}, {{}}, {{}}},
    {"NoInputsNoOptions", {}, 0, "", {}, {}, {}, {}, {}, {}, {}},
    {"OneModeForTwoInputs", {"-image-mode=0to1"}, 2,
     "Number of -image-mode values must match number of inputs"},
    {"ModePerInput", {"-image-mode=0to1,neg1to1"}, 2, "",
     {Mode::k0to1, Mode::kneg1to1}, {Layout::NCHW, Layout::NCHW},
     {Layout::NCHW, Layout::NCHW}, {Order::BGR, Order::BGR},
     {ImgDataRange::U8, ImgDataRange::U8}, {{}, {}}, {{}, {}}},
    {"RepeatedListsAccumulate", {"-image-mode=0to1", "-image-mode=U16"}, 2,
     "", {Mode::k0to1, Mode::U16}, {Layout::NCHW, Layout::NCHW},
     {Layout::NCHW, Layout::NCHW}, {Order::BGR, Order::BGR},
     {ImgDataRange::U8, ImgDataRange::U8}, {{}, {}}, {{}, {}}},
    {"AsIsTakesTheImageLayout",
     {"-input-layout=AsIs,NHWC", "-image-layout=NHWC,NCHW"}, 2, "",
     {Mode::PassThrough, Mode::PassThrough}, {Layout::NHWC, Layout::NCHW},
     {Layout::NHWC, Layout::NHWC}, {Order::BGR, Order::BGR},
     {ImgDataRange::U8, ImgDataRange::U8}, {{}, {}}, {{}, {}}},
    {"InputLayoutCountDiffers", {"-input-layout=NHWC"}, 2,
     "Expecting the same number of values in -image-layout and "
     "-input-layout"},
    {"AliasesAndSingleValues",
     {"-i=0to255", "-l=NHWC", "-image-channel-order=RGB",
      "-input-values-range=S16"},
     1, "", {Mode::k0to255}, {Layout::NHWC}, {Layout::NHWC}, {Order::RGB},
     {ImgDataRange::S16}, {{}}, {{}}},
    {"OneMeanList", {"-mean=1,2,3"}, 1, "", {Mode::PassThrough},
     {Layout::NCHW}, {Layout::NCHW}, {Order::BGR}, {ImgDataRange::U8},
     {{1, 2, 3}}, {{}}},
    {"ListsPerInputAndBlanks", {"-mean=1,2,3:4,5,6", "-stddev= 0.5 , 2 :3"},
     2, "", {Mode::PassThrough, Mode::PassThrough},
     {Layout::NCHW, Layout::NCHW}, {Layout::NCHW, Layout::NCHW},
     {Order::BGR, Order::BGR}, {ImgDataRange::U8, ImgDataRange::U8},
     {{1, 2, 3}, {4, 5, 6}}, {{0.5f, 2}, {3}}},
    {"SingleMeanValue", {"-mean=5"}, 1, "", {Mode::PassThrough},
     {Layout::NCHW}, {Layout::NCHW}, {Order::BGR}, {ImgDataRange::U8},
     {{5}}, {{}}},
    {"SemicolonIsNoSeparator", {"-mean=1;2"}, 1,
     "Expected either ',' or ':' as separator"},
    {"TrailingSeparator", {"-mean=1,2,"}, 1,
     "-mean value '1,2,': expected a number at offset 4"},
    {"DoubledSeparator", {"-stddev=1,,2"}, 1,
     "-stddev value '1,,2': expected a number at offset 2"},
    {"NotANumber", {"-mean=a"}, 1,
     "-mean value 'a': expected a number at offset 0"},
    {"MeanForOneOfTwoInputs", {"-mean=1,2,3"}, 2,
     "Number of -mean values must match number of inputs"},
    {"StddevForOneOfTwoInputs", {"-stddev=1"}, 2,
     "Number of -stddev values must match number of inputs"},
    {"RangeCount", {"-input-values-range=U8,S8"}, 1,
     "Number of -input-values-range values must match number of inputs"},
    {"ChannelOrderCount", {"-image-channel-order=RGB"}, 2,
     "Number of -image-channel-order values must match number of inputs"},
    {"ImageLayoutCount", {"-image-layout=NHWC"}, 2,
     "Number of -image-layout values must match number of inputs"},
    {"UnknownModeName", {"-image-mode=0to2"}, 1,
     "The command line was refused."},
    {"ImagenetSwitchRepeats",
     {"-use-imagenet-normalization", "-use-imagenet-normalization"}, 1, "",
     {Mode::PassThrough}, {Layout::NCHW}, {Layout::NCHW}, {Order::BGR},
     {ImgDataRange::U8}, {{}}, {{}}},
};

class ImageOptionsTable : public ImageOptionsTest,
                          public testing::WithParamInterface<OptionCase> {};

TEST_P(ImageOptionsTable, ListsAreCompletedAndChecked) {
  const OptionCase &c = GetParam();
  const std::string msg =
      messageOf(parseImageOptions(c.args, c.numInputs));
  if (!c.error.empty()) {
    EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
    return;
  }
  ASSERT_EQ(msg, "success");
  EXPECT_EQ(imageNormMode, c.modes);
  EXPECT_EQ(imageLayoutOpt, c.layouts);
  EXPECT_EQ(inputLayoutOpt, c.inputLayouts);
  EXPECT_EQ(imageChannelOrderOpt, c.orders);
  EXPECT_EQ(imageDataRangeOpt, c.ranges);
  EXPECT_EQ(meanValuesOpt, c.means);
  EXPECT_EQ(stddevValuesOpt, c.stddevs);
}

// The row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageOptionsTable, testing::ValuesIn(optionCases),
    [](const testing::TestParamInfo<OptionCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(ImageOptionsTest, MeanAndDeviationSources) {
  ASSERT_EQ(messageOf(parseImageOptions({}, 1)), "success");
  auto mean = getImageMean(0);
  ASSERT_TRUE(bool(mean));
  // With no list and no switch the fallback constants come back whole, six entries, even where
  // three channels are asked for as in the next call; the count check does not apply to them.
  EXPECT_EQ(mean->vec(), std::vector<float>(6, 0.f));
  auto stddev = getImageStdDev(0, 3);
  ASSERT_TRUE(bool(stddev));
  EXPECT_EQ(stddev->vec(), std::vector<float>(6, 1.f));

  ASSERT_EQ(messageOf(parseImageOptions({"-use-imagenet-normalization"}, 1)),
            "success");
  // The same variables are assigned again, which is why each Expected is tested with bool first:
  // LLVM wants a result checked before it is overwritten or dropped.
  mean = getImageMean(0);
  ASSERT_TRUE(bool(mean));
  EXPECT_EQ(mean->vec(), std::vector<float>({123.675f, 116.28f, 103.53f}));
  stddev = getImageStdDev(0);
  ASSERT_TRUE(bool(stddev));
  EXPECT_EQ(stddev->vec(), std::vector<float>({0.229f, 0.224f, 0.225f}));

  // Parsing accepts the pair; the conflict is found when the mean is asked for.
  ASSERT_EQ(messageOf(parseImageOptions(
                {"-mean=1,2,3", "-use-imagenet-normalization"}, 1)),
            "success");
  EXPECT_EQ(messageOf(getImageMean(0)),
            "-mean and -use-imagenet-normalization cannot be used together.");
  // The deviation has no list of its own, so it takes the constants.
  EXPECT_EQ(messageOf(getImageStdDev(0)), "success");

  ASSERT_EQ(messageOf(parseImageOptions({"-mean=1,2,3", "-stddev=4"}, 1)),
            "success");
  // The channel count is compared if it is passed: three means pass for 3 and fail for 1, and the
  // single deviation comes back unchecked when no count is given.
  EXPECT_EQ(messageOf(getImageMean(0, 3)), "success");
  EXPECT_EQ(messageOf(getImageMean(0, 1)),
            "Number of mean values != input channels");
  EXPECT_EQ(messageOf(getImageStdDev(0, 3)),
            "Number of stddev values != input channels");
  stddev = getImageStdDev(0);
  ASSERT_TRUE(bool(stddev));
  EXPECT_EQ(stddev->vec(), std::vector<float>({4.f}));
}

TEST_F(ImageOptionsTest, RangeAfterNormalization) {
  ASSERT_EQ(messageOf(parseImageOptions({"-image-mode=0to1"}, 1)),
            "success");
  auto range = getImageRange(0);
  ASSERT_TRUE(bool(range));
  EXPECT_EQ(*range, std::make_pair(0.f, 1.f));

  ASSERT_EQ(messageOf(parseImageOptions(
                {"-image-mode=0to1", "-use-imagenet-normalization"}, 1)),
            "success");
  range = getImageRange(0);
  ASSERT_TRUE(bool(range));
  // The extremes over the channels of (p - m) / s for p = 0 and p = 255,
  // scaled by 1 / 255.
  const float m[3] = {123.675f, 116.28f, 103.53f};
  const float s[3] = {0.229f, 0.224f, 0.225f};
  // Starts beyond the values that occur. The low end comes from channel 0, (0 - 123.675) / 0.229 =
  // -540.1, and the high end from channel 2, (255 - 103.53) / 0.225 = 673.2; over 255 that is
  // about -2.118 and 2.640.
  float low = 1e30f, high = -1e30f;
  for (int c = 0; c < 3; ++c) {
    low = std::min(low, (0.f - m[c]) / s[c]);
    high = std::max(high, (255.f - m[c]) / s[c]);
  }
  EXPECT_FLOAT_EQ(range->first, low / 255.f);
  EXPECT_FLOAT_EQ(range->second, high / 255.f);

  // Lists of different lengths get through the parser, because either alone is valid, and fail
  // when the range combines them per channel.
  ASSERT_EQ(messageOf(parseImageOptions({"-mean=1,2,3", "-stddev=1,2"}, 1)),
            "success");
  EXPECT_EQ(messageOf(getImageRange(0)),
            "Number of mean and stddev values mismatch");
}

struct RangeCase {
  Mode mode;
  ImgDataRange range;
  float lo, hi;
};

TEST(ImageRanges, NormalizationModesAndDataRanges) {
  // PassThrough takes its range from the data. The rows for the other modes pair them with a data
  // range of other limits, which must have no effect: 0to1 over S16 is still 0 to 1.
  const RangeCase cases[] = {
      {Mode::PassThrough, ImgDataRange::U8, 0, 255},
      {Mode::PassThrough, ImgDataRange::S8, -128, 127},
      {Mode::PassThrough, ImgDataRange::S16, -32768, 32767},
      {Mode::PassThrough, ImgDataRange::U16, 0, 65535},
      {Mode::kneg1to1, ImgDataRange::U8, -1, 1},
      {Mode::k0to1, ImgDataRange::S16, 0, 1},
      {Mode::k0to255, ImgDataRange::U16, 0, 255},
      {Mode::kneg128to127, ImgDataRange::U8, -128, 127},
      {Mode::U16, ImgDataRange::S8, 0, 65535},
      {Mode::S16, ImgDataRange::U8, -32768, 32767},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(normModeToRange(c.mode, c.range), std::make_pair(c.lo, c.hi))
        << int(c.mode) << " " << int(c.range);
  }
  const std::pair<ImgDataRange, std::pair<float, float>> pixels[] = {
      {ImgDataRange::S8, {-128, 127}},
      {ImgDataRange::U8, {0, 255}},
      {ImgDataRange::S16, {-32768, 32767}},
      {ImgDataRange::U16, {0, 65535}}};
  for (const auto &p : pixels) {
    EXPECT_EQ(getPixelValMin(p.first), p.second.first);
    EXPECT_EQ(getPixelValMax(p.first), p.second.second);
  }
}

//===----------------------------------------------------------------------===//
// Decoding
//===----------------------------------------------------------------------===//

enum class Table { Rgb, Grey };

struct DecodeCase {
  const char *file;
  Table table;
  bool grey;
};

/// Every kind of PNG and both PPM forms decode to the bytes of their table:
/// range (0, 255) with zero mean and unit deviation keeps the bytes.
TEST(ImageDecoding, EveryKindDecodesToItsTable) {
  const DecodeCase cases[] = {
      {"rgb8.png", Table::Rgb, false},
      {"rgba8.png", Table::Rgb, false},
      {"rgb16.png", Table::Rgb, false},
      {"rgba16.png", Table::Rgb, false},
      {"palette8.png", Table::Rgb, false},
      {"palette4.png", Table::Rgb, false},
      {"palette_trns.png", Table::Rgb, false},
      {"grey8.png", Table::Grey, true},
      {"greya8.png", Table::Grey, true},
      {"grey16.png", Table::Grey, true},
      {"grey4.png", Table::Grey, true},
      {"grey_trns.png", Table::Grey, true},
      {"rgb.ppm", Table::Rgb, false},
      {"grey.ppm", Table::Grey, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = imagePath(c.file);
    const bool isPpm = llvm::StringRef(c.file).endswith(".ppm");
    Expected<ImageInfo> info =
        isPpm ? getPpmInfo(path.c_str()) : getPngInfo(path.c_str());
    ASSERT_TRUE(bool(info)) << messageOf(info.takeError());
    // The header gives width before height, 3 and 2, while the tensor below is height, width,
    // channels.
    EXPECT_EQ(*info, ImageInfo(c.grey, 3, 2));

    Tensor T;
    Error err = isPpm ? readPpmImage(&T, path.c_str(), {0.f, 255.f},
                                     zeroMean, oneStd)
                      : readPngImage(&T, path.c_str(), {0.f, 255.f},
                                     zeroMean, oneStd);
    ASSERT_EQ(messageOf(std::move(err)), "success");
    // Alpha is dropped, so the RGBA and transparent palette files give 3 channels and the grey
    // ones with alpha 1.
    const dim_t C = c.table == Table::Rgb ? 3 : 1;
    ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({2, 3, C}));
    auto H = T.getHandle<float>();
    for (dim_t y = 0; y < 2; ++y) {
      for (dim_t x = 0; x < 3; ++x) {
        for (dim_t ch = 0; ch < C; ++ch) {
          const float want =
              c.table == Table::Rgb ? RGB[y][x][ch] : GREY[y][x];
          EXPECT_EQ(H.at({y, x, ch}), want) << y << "," << x << "," << ch;
        }
      }
    }
  }
}

TEST(ImageDecoding, InterlacedImageReadsAsItsTwin) {
  Tensor plain, interlaced;
  ASSERT_EQ(messageOf(readPngImage(&plain, imagePath("rgb9.png").c_str(),
                                   {0.f, 255.f}, zeroMean, oneStd)),
            "success");
  ASSERT_EQ(messageOf(readPngImage(&interlaced,
                                   imagePath("rgb9_adam7.png").c_str(),
                                   {0.f, 255.f}, zeroMean, oneStd)),
            "success");
  ASSERT_EQ(plain.dims(), llvm::ArrayRef<dim_t>({9, 9, 3}));
  // The tolerance is 0, so the two must match value for value. The formula below then covers the
  // case that both are wrong in the same way.
  EXPECT_TRUE(plain.isEqual(interlaced, 0.f));
  auto H = plain.getHandle<float>();
  for (dim_t y = 0; y < 9; ++y) {
    for (dim_t x = 0; x < 9; ++x) {
      for (dim_t c = 0; c < 3; ++c) {
        EXPECT_EQ(H.at({y, x, c}), pattern9(x, y, c));
      }
    }
  }
}

TEST(ImageDecoding, ChannelCountConversions) {
  // Grey replicated into three channels.
  Tensor T;
  // The last argument asks for a channel count; T is reused and takes the new shape on each read.
  ASSERT_EQ(messageOf(readPngImage(&T, imagePath("greya8.png").c_str(),
                                   {0.f, 255.f}, zeroMean, oneStd, 3)),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({2, 3, 3}));
  auto H = T.getHandle<float>();
  for (dim_t y = 0; y < 2; ++y) {
    for (dim_t x = 0; x < 3; ++x) {
      for (dim_t c = 0; c < 3; ++c) {
        EXPECT_EQ(H.at({y, x, c}), GREY[y][x]);
      }
    }
  }
  // Colour to grey by luminance (Rec. 709 weights), within one step.
  for (const char *file : {"rgb8.png", "palette8.png", "rgb16.png"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(messageOf(readPngImage(&T, imagePath(file).c_str(),
                                     {0.f, 255.f}, zeroMean, oneStd, 1)),
              "success");
    ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({2, 3, 1}));
    auto G = T.getHandle<float>();
    for (dim_t y = 0; y < 2; ++y) {
      for (dim_t x = 0; x < 3; ++x) {
        // Pure green gives 0.7152 * 255 = 182.4, which no byte holds, hence the tolerance of one
        // step below.
        const float lum = 0.2126f * RGB[y][x][0] + 0.7152f * RGB[y][x][1] +
                          0.0722f * RGB[y][x][2];
        EXPECT_NEAR(G.at({y, x, 0}), lum, 1.0f) << y << "," << x;
      }
    }
  }
  // A PPM is not converted.
  EXPECT_NE(messageOf(readPpmImage(&T, imagePath("grey.ppm").c_str(),
                                   {0.f, 255.f}, zeroMean, oneStd, 3))
                .find("has 1 channels where 3 are expected"),
            std::string::npos);
}

TEST(ImageDecoding, FormatTests) {
  ScratchDir dir;
  // P3 is the text form of PPM. It has the leading P but neither binary magic number, so it counts
  // as no PPM rather than an error.
  const std::string text = dir.write("a.txt", "P3 3 2 255 0 0 0 and more");
  // Five bytes are fewer than the 8 of a PNG signature, so the PNG test fails to read. The two
  // bytes of a PPM magic number are there and do not match, which is a plain false.
  const std::string five = dir.write("five.png", "\x89PNG\r");
  const std::string one = dir.write("one.ppm", "P");
  struct Case {
    std::string path;
    std::string png, ppm;
  } cases[] = {
      {imagePath("rgb8.png"), "true", "false"},
      {imagePath("rgb.ppm"), "false", "true"},
      {imagePath("grey.ppm"), "false", "true"},
      {text, "false", "false"},
      {five, "fread failed for file: " + five, "false"},
      {one, "fread failed for file: " + one,
       "Failed to read magic number from file: " + one},
      {dir.path("missing.png"),
       "Can't open image file with name: " + dir.path("missing.png") +
           " (No such file or directory)",
       "Can't open image file with name: " + dir.path("missing.png") +
           " (No such file or directory)"},
  };
  // Three outcomes in one string: true, false or the error's message. A file that is missing or
  // too short is an error, not a plain false.
  auto show = [](Expected<bool> e) {
    return e ? std::string(*e ? "true" : "false") : messageOf(e.takeError());
  };
  for (const auto &c : cases) {
    EXPECT_EQ(show(isPngFormat(c.path)), c.png) << c.path;
    EXPECT_EQ(show(isPpmFormat(c.path)), c.ppm) << c.path;
  }
}

struct PpmCase {
  // Also the name of the scratch file, so it has to be unique and fit for a file name.
  const char *name;
  std::string bytes;
  /// A part of the error, with "$F" standing for the file name; or the
  /// header as "grey width height".
  std::string expected;
};

TEST(ImageDecoding, PpmHeaders) {
  // A binary PPM needs width * height * channels bytes after the header: 4 * 2 * 3 = 24 in the
  // first row, while 17 is one short of 3 * 2 * 3 = 18. The size of 65535 x 65535 comes to
  // 12,884,508,675 bytes, more than 32 bits hold, so the length check must not wrap around.
  const PpmCase cases[] = {
      {"CommentLine", "P6\n# a comment\n4 2\n255\n" + std::string(24, 'x'),
       "0 4 2"},
      {"SmallestGrey", "P5 1 1 255\nx", "1 1 1"},
      {"CommentToEnd", "P6#no line feed", "Can't read width from: $F"},
      {"NegativeWidth", "P6 -3 2 255\n" + std::string(18, 'x'),
       "Invalid PPM image size -3 x 2 in file: $F"},
      {"ZeroWidth", "P6 0 2 255\n", "Invalid PPM image size 0 x 2 in file: $F"},
      {"ZeroHeight", "P5 3 0 255\n", "Invalid PPM image size 3 x 0 in file: $F"},
      {"WidthBeyond32Bits", "P6 99999999999 2 255\n",
       "Can't read width from: $F"},
      {"HugeSizeShortFile", "P6 65535 65535 255\n" + std::string(99, 'x'),
       "PPM image file $F is shorter than its 65535 x 65535 header announces"},
      {"OneBytePixelShort", "P6 3 2 255\n" + std::string(17, 'x'),
       "PPM image file $F is shorter than its 3 x 2 header announces"},
      {"SixteenBitDepth", "P6 3 2 65535\n" + std::string(40, 'x'),
       "Unsupported color depth 65535 in file: $F"},
      {"NoDepth", "P6 3 2\n", "Can't read color depth from: $F"},
      {"NoHeight", "P6 3 # c\n", "Can't read height from: $F"},
      {"NotANumber", "P6 x 2 255\n", "Can't read width from: $F"},
      {"TextPpm", "P3 3 2 255\n0 0 0", "$F is not a PPM image"},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(std::string(c.name) + ".ppm", c.bytes);
    Expected<ImageInfo> info = getPpmInfo(path.c_str());
    std::string got;
    if (info) {
      got = std::to_string(std::get<0>(*info)) + " " +
            std::to_string(std::get<1>(*info)) + " " +
            std::to_string(std::get<2>(*info));
    } else {
      got = messageOf(info.takeError());
    }
    std::string want = c.expected;
    // The marker decides how a row is judged: with it the text is a part of an error, without it
    // the exact header. An error row that lacks it would be compared whole.
    const size_t at = want.find("$F");
    if (at != std::string::npos) {
      want.replace(at, 2, path);
      EXPECT_NE(got.find(want), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ImageDecoding, WrittenPngReadsBack) {
  Tensor T;
  ASSERT_EQ(messageOf(readPngImage(&T, imagePath("rgb8.png").c_str(),
                                   {0.f, 1.f}, zeroMean, oneStd)),
            "success");
  ScratchDir dir;
  const std::string out = dir.path("out.png");
  ASSERT_EQ(messageOf(writePngImage(&T, out.c_str(), {0.f, 1.f}, zeroMean,
                                    oneStd)),
            "success");
  // IHDR's colour type byte: RGB with alpha.
  const std::string bytes = readBytes(out);
  // Offset 25 follows from the PNG layout: 8 bytes of signature, 4 of length, 4 of chunk type, 4
  // of width, 4 of height and 1 of bit depth. The size check protects the access.
  ASSERT_GT(bytes.size(), 25u);
  EXPECT_EQ(bytes[25], 6);
  Tensor back;
  ASSERT_EQ(messageOf(readPngImage(&back, out.c_str(), {0.f, 255.f},
                                   zeroMean, oneStd)),
            "success");
  ASSERT_EQ(back.dims(), llvm::ArrayRef<dim_t>({2, 3, 3}));
  auto H = back.getHandle<float>();
  for (dim_t y = 0; y < 2; ++y) {
    for (dim_t x = 0; x < 3; ++x) {
      for (dim_t c = 0; c < 3; ++c) {
        // Rounded back: p / 255 * 255 may fall just short of p.
        EXPECT_EQ(H.at({y, x, c}), float(RGB[y][x][c]));
      }
    }
  }
  Tensor flat(ElemKind::FloatTy, {2, 3});
  EXPECT_NE(messageOf(writePngImage(&flat, out.c_str(), {0.f, 1.f},
                                    zeroMean, oneStd))
                .find("a PNG image is written from a float tensor"),
            std::string::npos);
}

/// Pixel p (row-major, 16 wide) of tests/images/codes8.png and codes16.png
/// (there the high bytes of the samples): every code in each channel.
uint8_t codeAt(dim_t p, dim_t c) {
  // Each channel runs through all 256 codes: upwards, downwards, and shuffled, since 7 is odd and
  // so p * 7 + 3 repeats no value modulo 256. Pixel 40 gives 40, 215 and 283 % 256 = 27.
  const unsigned v[3] = {unsigned(p), 255 - unsigned(p),
                         (unsigned(p) * 7 + 3) % 256};
  return uint8_t(v[c]);
}

/// A PNG read and written back with the same range, mean and deviation
/// gives the bytes it was read from, and reads back to the same values:
/// every code in each channel, for the range of every normalization mode
/// (and of every data range the pass-through mode keeps), with no mean and
/// deviation and with ImageNet's, from 8-bit samples and from 16-bit ones
/// (read by their high bytes).
TEST(ImageDecoding, EveryCodeWritesBackAsItWasRead) {
  // The 28 pairs of mode and data range come down to six distinct ranges, because the modes other
  // than PassThrough ignore the data range and some equal one of its ranges. With two files and
  // two normalizations that makes 24 passes.
  std::vector<std::pair<float, float>> ranges;
  for (Mode mode : {Mode::PassThrough, Mode::kneg1to1, Mode::k0to1,
                    Mode::k0to255, Mode::kneg128to127, Mode::U16, Mode::S16}) {
    for (ImgDataRange r : {ImgDataRange::U8, ImgDataRange::S8,
                           ImgDataRange::U16, ImgDataRange::S16}) {
      const auto range = normModeToRange(mode, r);
      if (std::find(ranges.begin(), ranges.end(), range) == ranges.end()) {
        ranges.push_back(range);
      }
    }
  }
  const struct {
    const char *what;
    // Views of arrays that live elsewhere, cut to the three channels of the files; zeroMean and
    // oneStd are longer.
    llvm::ArrayRef<float> mean, stddev;
  } norms[] = {{"no mean or deviation", llvm::makeArrayRef(zeroMean, 3),
                llvm::makeArrayRef(oneStd, 3)},
               {"ImageNet's", llvm::makeArrayRef(imagenetNormMean, 3),
                llvm::makeArrayRef(imagenetNormStd, 3)}};
  ScratchDir dir;
  const std::string out = dir.path("back.png");
  for (const char *file : {"codes8.png", "codes16.png"}) {
    for (const auto &range : ranges) {
      for (const auto &norm : norms) {
        SCOPED_TRACE(std::string(file) + ", range " +
                     std::to_string(range.first) + " to " +
                     std::to_string(range.second) + ", " + norm.what);
        Tensor read;
        ASSERT_EQ(messageOf(readPngImage(&read, imagePath(file).c_str(),
                                         range, norm.mean, norm.stddev)),
                  "success");
        ASSERT_EQ(read.dims(), llvm::ArrayRef<dim_t>({16, 16, 3}));
        // Overwrites the file of the pass before. The writer gets the reader's range, mean and
        // deviation, which it must invert.
        ASSERT_EQ(messageOf(writePngImage(&read, out.c_str(), range,
                                          norm.mean, norm.stddev)),
                  "success");
        Tensor codes;
        // Read as bare bytes, so that an error that cancels out between writer and reader would
        // still be seen against the table.
        ASSERT_EQ(messageOf(readPngImage(&codes, out.c_str(), {0.f, 255.f},
                                         zeroMean, oneStd)),
                  "success");
        auto C = codes.getHandle<float>();
        for (dim_t p = 0; p < 256; ++p) {
          for (dim_t c = 0; c < 3; ++c) {
            // Stops at the first wrong sample, as one fault would otherwise be repeated for
            // hundreds of pixels. Rows are 16 wide, so pixel 35 is row 2, column 3.
            ASSERT_EQ(C.at({p / 16, p % 16, c}), float(codeAt(p, c)))
                << "pixel " << p << " channel " << c;
          }
        }
        Tensor back;
        ASSERT_EQ(messageOf(readPngImage(&back, out.c_str(), range, norm.mean,
                                         norm.stddev)),
                  "success");
        // Equal bytes through equal arithmetic give equal floats, so bits are compared, not
        // distances.
        EXPECT_TRUE(back.isBitwiseEqualImpl(read, /*verbose=*/false));
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Preprocessing
//===----------------------------------------------------------------------===//

/// The target range of each mode over bytes.
std::pair<float, float> modeRange(Mode mode) {
  // Independent of normModeToRange, so the expected tensors do not rest on that function being
  // right. PassThrough is 0 to 255 because the samples are bytes.
  switch (mode) {
  case Mode::PassThrough:
  case Mode::k0to255:
    return {0, 255};
  case Mode::kneg1to1:
    return {-1, 1};
  case Mode::k0to1:
    return {0, 1};
  case Mode::kneg128to127:
    return {-128, 127};
  case Mode::U16:
    return {0, 65535};
  case Mode::S16:
    return {-32768, 32767};
  }
  return {0, 0};
}

/// The tensor of the 2x3 RGB image under \p mode, \p order and \p layout,
/// by the defining formula: output channel k holds file channel k (RGB) or
/// 2 - k (BGR), and mean[k], stddev[k] (given in output order) apply to it.
std::vector<float> expectedRgbTensor(Mode mode, Order order, Layout layout,
                                     const std::vector<float> &mean,
                                     const std::vector<float> &stddev) {
  const auto r = modeRange(mode);
  std::vector<float> out(18);
  for (unsigned y = 0; y < 2; ++y) {
    for (unsigned x = 0; x < 3; ++x) {
      for (unsigned k = 0; k < 3; ++k) {
        const unsigned c = order == Order::BGR ? 2 - k : k;
        const float m = mean.empty() ? 0.f : mean[k];
        const float s = stddev.empty() ? 1.f : stddev[k];
        // Normalizes first, then scales to the width of the target range and shifts to its low
        // end. The red sample 255 without mean becomes 255 * (2 / 255) - 1 = 1 in the range -1 to
        // 1. The results are compared with exact equality, so regrouping these operations could
        // change the last bit and fail the test.
        const float v =
            ((float(RGB[y][x][c]) - m) / s) * ((r.second - r.first) / 255.f) +
            r.first;
        // The image is 2 high and 3 wide. Channel 2 of row 1, column 0 lies at (2 * 2 + 1) * 3 + 0
        // = 15 in NCHW and at (1 * 3 + 0) * 3 + 2 = 11 in NHWC.
        const size_t idx = layout == Layout::NCHW ? (k * 2 + y) * 3 + x
                                                  : (y * 3 + x) * 3 + k;
        out[idx] = v;
      }
    }
  }
  return out;
}

// Reads the raw buffer in memory order, so a wrong layout shows even where the dims agree. T must
// hold floats.
std::vector<float> valuesOf(const Tensor &T) {
  const float *p = reinterpret_cast<const float *>(T.getUnsafePtr());
  return std::vector<float>(p, p + T.size());
}

TEST_F(ImageOptionsTest, EveryModeOrderAndLayoutOfAnRgbImage) {
  const Mode modes[] = {Mode::PassThrough, Mode::kneg1to1,     Mode::k0to1,
                        Mode::k0to255,     Mode::kneg128to127, Mode::U16,
                        Mode::S16};
  const std::vector<float> noValues;
  const std::vector<float> mean = {1.5f, 20.f, 100.f};
  const std::vector<float> stddev = {2.f, 0.5f, 8.f};
  for (Mode mode : modes) {
    for (Order order : {Order::BGR, Order::RGB}) {
      for (Layout layout : {Layout::NCHW, Layout::NHWC}) {
        for (bool given : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "mode " << int(mode) << " order " << int(order)
                       << " layout " << int(layout) << " given " << given);
          // Clears the global lists, since the settings of this pass go in as arguments.
          initImageCmdArgVars();
          Tensor T;
          std::vector<std::vector<std::string>> files = {
              {imagePath("rgb8.png")}};
          std::vector<std::vector<float>> means, stddevs;
          if (given) {
            means = {mean};
            stddevs = {stddev};
          }
          ASSERT_EQ(messageOf(loadImagesAndPreprocess(
                        files, {&T}, {mode}, {order}, {layout}, {}, means,
                        stddevs)),
                    "success");
          const ShapeVector dims = layout == Layout::NCHW
                                       ? ShapeVector{1, 3, 2, 3}
                                       : ShapeVector{1, 2, 3, 3};
          ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>(dims));
          EXPECT_EQ(valuesOf(T),
                    expectedRgbTensor(mode, order, layout,
                                      given ? mean : noValues,
                                      given ? stddev : noValues));
        }
      }
    }
  }
}

TEST_F(ImageOptionsTest, ImagenetConstantsFollowTheChannelOrder) {
  // Set directly, without a command line; the fixture's TearDown clears it.
  useImagenetNormalization = true;
  Tensor T;
  ASSERT_EQ(messageOf(loadImagesAndPreprocess({{imagePath("rgb8.png")}}, {&T},
                                              {Mode::k0to1}, {Order::BGR},
                                              {Layout::NCHW})),
            "success");
  // Red (file channel 0) is output channel 2 and gets 103.53 and 0.225.
  const float m[3] = {103.53f, 116.28f, 123.675f};
  const float s[3] = {0.225f, 0.224f, 0.229f};
  auto H = T.getHandle<float>();
  for (dim_t y = 0; y < 2; ++y) {
    for (dim_t x = 0; x < 3; ++x) {
      for (dim_t c = 0; c < 3; ++c) {
        // The target range 0 to 1 gives the scale 1 / 255 and the offset 0. m and s are indexed by
        // file channel, the result by 2 - c, its BGR place. For the red 255 that is (255 - 103.53)
        // / 0.225 / 255, about 2.640.
        const float want =
            ((float(RGB[y][x][c]) - m[c]) / s[c]) * (1.f / 255.f) + 0.f;
        EXPECT_EQ(H.at({0, 2 - c, y, x}), want);
      }
    }
  }
}

TEST_F(ImageOptionsTest, DefaultOptionsGiveBgrNchwBytes) {
  ASSERT_EQ(messageOf(parseImageOptions({}, 1)), "success");
  Tensor T;
  ASSERT_EQ(messageOf(loadImagesAndPreprocess(
                {{imagePath("rgb8.png"), imagePath("rgb.ppm")}}, {&T})),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({2, 3, 2, 3}));
  auto H = T.getHandle<float>();
  for (dim_t n = 0; n < 2; ++n) {
    for (dim_t y = 0; y < 2; ++y) {
      for (dim_t x = 0; x < 3; ++x) {
        for (dim_t c = 0; c < 3; ++c) {
          // Channel 0 holds the blue samples.
          EXPECT_EQ(H.at({n, c, y, x}), RGB[y][x][2 - c]);
        }
      }
    }
  }
  // parseImageOptions starts from empty lists, so the defaults of the first half do not count
  // against the new values.
  ASSERT_EQ(messageOf(parseImageOptions(
                {"-image-layout=NHWC", "-image-channel-order=RGB"}, 1)),
            "success");
  ASSERT_EQ(messageOf(loadImagesAndPreprocess({{imagePath("rgb.ppm")}}, {&T})),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({1, 2, 3, 3}));
  EXPECT_EQ(T.getHandle<float>().at({0, 1, 2, 0}), 70.f);
}

TEST_F(ImageOptionsTest, MixedBatchesTakeTheFirstImagesChannels) {
  ASSERT_EQ(messageOf(parseImageOptions({}, 1)), "success");
  Tensor T;
  ASSERT_EQ(messageOf(loadImagesAndPreprocess(
                {{imagePath("rgb8.png"), imagePath("grey8.png")}}, {&T})),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({2, 3, 2, 3}));
  auto H = T.getHandle<float>();
  for (dim_t c = 0; c < 3; ++c) {
    EXPECT_EQ(H.at({1, c, 1, 2}), GREY[1][2]);
  }
  // The other way round, a grey image first makes the batch one channel deep, and the colour PNG
  // is reduced to its luminance.
  ASSERT_EQ(messageOf(loadImagesAndPreprocess(
                {{imagePath("grey.ppm"), imagePath("palette8.png")}}, {&T})),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({2, 1, 2, 3}));
  // A new handle is taken because T has changed its shape since H.
  EXPECT_EQ(T.getHandle<float>().at({0, 0, 1, 0}), GREY[1][0]);
  EXPECT_NEAR(T.getHandle<float>().at({1, 0, 0, 1}), 0.7152f * 255, 1.f);
}

struct BatchErrorCase {
  const char *name;
  std::vector<std::vector<std::string>> files;
  size_t numTensors;
  std::vector<std::string> args;
  std::string error;
};

TEST_F(ImageOptionsTest, BatchErrors) {
  ScratchDir dir;
  const std::string text = dir.write("a.txt", "some text, no image");
  // A PNG is converted to the channels of its batch but a PPM is not, which is why the first row
  // fails. GreyWithThreeMeans and the two ImageNet rows parse without error and fail when the
  // images are loaded.
  const BatchErrorCase cases[] = {
      {"PpmOfOtherChannels", {{imagePath("rgb8.png"), imagePath("grey.ppm")}},
       1, {}, "Image file " + imagePath("grey.ppm") +
                  " has 1 channels where 3 are expected"},
      {"OtherSize", {{imagePath("rgb8.png"), imagePath("rgb9.png")}}, 1, {},
       "Image file " + imagePath("rgb9.png") + " is 9 x 9 pixels; the first "
       "image of its batch, " + imagePath("rgb8.png") + ", is 3 x 2"},
      {"NonImageLayout", {{imagePath("rgb8.png")}}, 1,
       {"-image-layout=NonImage"}, "Unexpected layout\n"},
      {"GreyWithThreeMeans", {{imagePath("grey8.png")}}, 1, {"-mean=1,2,3"},
       "Number of mean values != input channels"},
      {"MeanAndImagenet", {{imagePath("rgb8.png")}}, 1,
       {"-mean=1,2,3", "-use-imagenet-normalization"},
       "-mean and -use-imagenet-normalization cannot be used together."},
      {"StddevAndImagenet", {{imagePath("rgb8.png")}}, 1,
       {"-stddev=1,2,3", "-use-imagenet-normalization"},
       "-stddev and -use-imagenet-normalization cannot be used together."},
      {"TextFile", {{text}}, 1, {},
       "Input file format is not recognized: \n" + text},
      {"MoreListsThanTensors", {{imagePath("rgb8.png")}, {imagePath("rgb8.png")}},
       1, {}, "Number of image and tensor lists must match."},
      {"NoLists", {}, 0, {}, "There must be at least one list in filenames."},
      {"EmptyList", {{}}, 1, {}, "The file list of input 0 is empty"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The options must be accepted first, so the message compared below comes from loading.
    ASSERT_EQ(messageOf(parseImageOptions(c.args, c.files.size())),
              "success");
    // Sized once and not grown afterwards, so the pointers taken into it below stay valid.
    std::vector<Tensor> tensors(c.numTensors);
    std::vector<Tensor *> ptrs;
    for (auto &t : tensors) {
      ptrs.push_back(&t);
    }
    EXPECT_EQ(messageOf(loadImagesAndPreprocess(c.files, ptrs)), c.error);
  }
}

TEST(ImagePreprocessing, SingleImageForms) {
  // This form returns the tensor and adds no batch dimension: 3 channels, 2 rows, 3 columns.
  auto T = readPngPpmImageAndPreprocess(imagePath("rgb8.png"), Mode::k0to255,
                                        Order::RGB, Layout::NCHW, zeroMean,
                                        oneStd);
  ASSERT_TRUE(bool(T));
  ASSERT_EQ(T->dims(), llvm::ArrayRef<dim_t>({3, 2, 3}));
  EXPECT_EQ(valuesOf(*T), expectedRgbTensor(Mode::k0to255, Order::RGB,
                                            Layout::NCHW, {}, {}));
  // This form fills a tensor it is given. NonImage is accepted here and leaves the decoded order
  // of height, width and channels, whereas loadImagesAndPreprocess refuses it.
  Tensor U;
  ASSERT_EQ(messageOf(readPngPpmImageAndPreprocess(
                U, imagePath("grey.ppm"), Mode::kneg1to1, Order::BGR,
                Layout::NonImage, zeroMean, oneStd)),
            "success");
  ASSERT_EQ(U.dims(), llvm::ArrayRef<dim_t>({2, 3, 1}));
  // The sample 255 maps to 255 * 2 / 255 - 1 = 1, and 0 maps to -1.
  EXPECT_FLOAT_EQ(U.getHandle<float>().at({1, 2, 0}), 1.f);
  EXPECT_FLOAT_EQ(U.getHandle<float>().at({0, 0, 0}), -1.f);
  // Two means cannot serve three channels. oneStd has six entries and passed with three channels
  // above, so longer lists are accepted and just the short one is at fault.
  const float two[] = {0.f, 0.f};
  EXPECT_EQ(messageOf(readPngPpmImageAndPreprocess(
                U, imagePath("rgb8.png"), Mode::k0to1, Order::RGB,
                Layout::NHWC, two, oneStd)),
            "Image file " + imagePath("rgb8.png") +
                " has 3 channels, but 2 mean and 6 standard deviation values "
                "were given");
}

} // namespace

// Bad input files of every reader: each is one Error whose message names the
// file, never a crash, an out-of-bounds read or an allocation the file does
// not back.

#include "tarq/Base/Image.h"
#include "tarq/Base/NumpyReader.h"
#include "tarq/Base/TensorSerialization.h"

#include "InputTestSupport.h"
#include "KestrelTestSupport.h"
#include "NumpyTestFiles.h"

#include "gtest/gtest.h"

#include <functional>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

/// Which reader a case goes through.
enum class Reader {
  /// loadImagesAndPreprocess with the default options (PNG, PPM, NumPy).
  Images,
  /// The same with -image-layout=NonImage (NumPy data of any shape).
  NonImage,
  // Holds a type text such as "float<2 x 3>" with the raw element bytes right after the '>'. In
  // that example the header is 12 bytes and the data must be exactly 2 * 3 * 4 = 24 bytes; 23 and
  // 25 are both errors.
  TensorBinary,
  // Holds the type text on a line of its own, then the values, each followed by a comma. A '\r'
  // before the line end already makes the type text invalid.
  TensorText,
  // Holds four dimensions on the first line and the values on the second, all separated by spaces.
  // Commas between values stop the reading, so "1, 2, 3" fails at element 1.
  InputTensor,
};

// A row is an aggregate whose last two members have defaults, so a row with literal bytes can stop
// after the expected message. The test picks the source of the file in the order committed,
// missing, bytes.
struct BadCase {
  const char *name;
  Reader reader;
  /// The file's bytes; a committed image when \p committed is set; no file
  /// when \p missing is set.
  std::string bytes;
  /// A part of the message; "$F" stands for the file's path.
  std::string expected;
  // Takes precedence over the other two sources, so rows that set it leave the bytes empty.
  const char *committed = nullptr;
  // Comes last in the aggregate, so a row that sets it has to spell out the nullptr for the
  // committed image first.
  bool missing = false;
};

// The macro is wrapped in a std::string so that the '+' concatenates instead of adding pointers.
std::string committedImage(const char *name) {
  return std::string(TARQ_TEST_IMAGES_DIR) + "/" + name;
}

// Gives n zero float elements of four bytes each. A count that disagrees with the shape makes a
// size error: f4(7) is 28 bytes where a (1, 2, 2, 2) shape needs 8 * 4 = 32.
std::string f4(size_t n) { return std::string(n * 4, '\0'); }

// Has to be defined above the table, whose rows copy it: variables of one source file that need
// run-time initialization get it in the order of their definitions.
const std::string pngSignature = "\x89PNG\r\n\x1a\n";

// Bytes with zeros inside need the std::string constructor that takes a length, since a plain
// literal would end at the first zero. That length must follow any edit of the literal. In
// NpyHeaderPastTheEnd the 25 bytes include the little-endian header length ff 7f, which is 32767;
// with the 10 bytes before the header that gives the 32777 in the message.
const BadCase badCases[] = {
    // Images.
    {"MissingImage", Reader::Images, "",
     "Can't open image file with name: $F (No such file or directory)", nullptr,
     true},
    {"EmptyFile", Reader::Images, "", "fread failed for file: $F"},
    {"SevenBytes", Reader::Images, "\x89PNG\r\n\x1a", "fread failed for file: $F"},
    {"TruncatedPng", Reader::Images, "",
     "Error reading input image from file: $F: ", "truncated.png"},
    {"CorruptPngCrc", Reader::Images, "",
     "Error reading input image from file: $F: IDAT: CRC error", "badcrc.png"},
    {"PngSignatureOnly", Reader::Images, pngSignature,
     "Error reading input image from file: $F: "},
    {"PngGarbageAfterSignature", Reader::Images,
     pngSignature + std::string(40, '\x7f'),
     "Error reading input image from file: $F: "},
    {"PngCutInIhdr", Reader::Images, pngSignature + std::string("\0\0\0\x0dIHDR\0\0", 10),
     "Error reading input image from file: $F: "},
    {"PngZeroWidth", Reader::Images, "",
     "Error reading input image from file: $F: ", "zero_width.png"},
    {"PngBadColourType", Reader::Images, "",
     "Error reading input image from file: $F: ", "bad_colour_type.png"},
    {"PngHugeHeader", Reader::Images, "",
     "Image file $F is too large: 60000 x 60000 pixels", "huge_header.png"},
    {"TextFile", Reader::Images, "just some text in a file",
     "Input file format is not recognized: \n$F"},
    {"JpegBytes", Reader::Images,
     std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01", 16),
     "Input file format is not recognized: \n$F"},
    {"PpmNegativeWidth", Reader::Images, "P6 -1 2 255\n" + std::string(6, 'x'),
     "Invalid PPM image size -1 x 2 in file: $F"},
    {"PpmZeroHeight", Reader::Images, "P5\n3\n0\n255\n",
     "Invalid PPM image size 3 x 0 in file: $F"},
    {"PpmHugeSize", Reader::Images, "P6 2147483647 2147483647 255\nxyz",
     "PPM image file $F is shorter than its 2147483647 x 2147483647 header "
     "announces"},
    {"PpmSizeBeyondInt", Reader::Images, "P5 4294967296 1 255\n",
     "Can't read width from: $F"},
    {"PpmShortPixels", Reader::Images, "P6 3 2 255\n" + std::string(10, 'x'),
     "PPM image file $F is shorter than its 3 x 2 header announces"},
    {"PpmDeepColour", Reader::Images, "P6 1 1 1023\n" + std::string(6, 'x'),
     "Unsupported color depth 1023 in file: $F"},
    {"PpmNoNumbers", Reader::Images, "P6 # only a comment",
     "Can't read width from: $F"},
    // NumPy files.
    {"NpyBigEndian", Reader::Images, npyFile(">f4", "(1, 2, 2, 2)", f4(8)),
     "NPY loader: Little-endian supported only got: , in file $F"},
    {"NpyNativeOrder", Reader::Images, npyFile("=f4", "(1, 2, 2, 2)", f4(8)),
     "NPY loader: Little-endian supported only got: , in file $F"},
    {"NpyFortranOrder", Reader::Images,
     npyFile("<f4", "(1, 2, 2, 2)", f4(8), "True"),
     "NPY loader: fortran_order must be False in file $F"},
    {"NpyVersionTwo", Reader::Images,
     npyFile("<f4", "(1, 2, 2, 2)", f4(8), "False", 2),
     "NPY loader: Version is invalid: 2 in file $F"},
    {"NpyBlankDimension", Reader::NonImage, npyFile("<f4", "(3, )", f4(3)),
     "NPY loader: Element size wrong: ' ' in the shape of file $F"},
    {"NpyZeroDimension", Reader::NonImage, npyFile("<f4", "(0,)", ""),
     "NPY loader: Element size wrong: '0' in the shape of file $F"},
    {"NpyWordInShape", Reader::NonImage, npyFile("<f4", "(2, x)", f4(2)),
     "NPY loader: Element size wrong: ' x' in the shape of file $F"},
    {"NpyDimensionBeyond32Bits", Reader::NonImage,
     npyFile("<f4", "(4294967296,)", f4(1)),
     "NPY loader: Element size wrong: '4294967296' in the shape of file $F"},
    {"NpyElementCountOverflows", Reader::NonImage,
     npyFile("<f4", "(4294967295, 4294967295, 4294967295)", f4(1)),
     "NPY loader: The shape of file $F has too many elements"},
    {"NpyDataShort", Reader::Images, npyFile("<f4", "(1, 2, 2, 2)", f4(7)),
     "NPY loader: File $F holds 28 data bytes, but its header announces 8 "
     "elements of 4 bytes"},
    {"NpyDataLong", Reader::Images, npyFile("<f4", "(1, 2, 2, 2)", f4(9)),
     "NPY loader: File $F holds 36 data bytes, but its header announces 8 "
     "elements of 4 bytes"},
    {"NpyHeaderPastTheEnd", Reader::Images,
     std::string("\x93NUMPY\x01\0\xff\x7f{'descr': '<f4'", 25),
     "NPY loader: File too short: $F holds 25 bytes, its header alone needs "
     "32777"},
    {"NpyMagicOnly", Reader::Images, std::string("\x93NUMPY\x01\0\x10", 9),
     "NPY loader: File too short: $F"},
    {"NpyInt32", Reader::Images, npyFile("<i4", "(1, 2, 2, 2)", f4(8)),
     "NPY loader: $F: Datatype not supported: 4"},
    {"NpyUnknownType", Reader::NonImage, npyFile("|b1", "(2,)", std::string("\1\0", 2)),
     "NPY loader: Unknown type: b1 in file $F"},
    {"NpyLongTypeCode", Reader::NonImage, npyFile("<f16", "(1,)", f4(4)),
     "NPY loader: Unknown type: f16 in file $F"},
    {"NpyNoDescr", Reader::NonImage,
     npyHeader("{'fortran_order': False, 'shape': (1,), }") + f4(1),
     "NPY loader: Couldn't find string descr in the header of file $F"},
    {"NpyNoShape", Reader::NonImage,
     npyHeader("{'descr': '<f4', 'fortran_order': False, }") + f4(1),
     "NPY loader: Couldn't find string shape in the header of file $F"},
    {"NpyUnclosedShape", Reader::NonImage,
     npyHeader("{'descr': '<f4', 'fortran_order': False, 'shape': (1,") +
         f4(1),
     "NPY loader: Couldn't find string ) in the header of file $F"},
    {"NpyTwoDimensionalImage", Reader::Images, npyFile("<f4", "(2, 2)", f4(4)),
     "NPY loader: Supporting only 3 or 4 dimensions. File $F has 2"},
    {"NpySevenDimensions", Reader::NonImage,
     npyFile("<f4", "(1, 1, 1, 1, 1, 1, 2)", f4(2)),
     "NPY loader: The shape of file $F cannot be a tensor"},
    // Tensor files with a type header.
    {"BinaryMissing", Reader::TensorBinary, "", "Error opening file '$F'!",
     nullptr, true},
    {"BinaryNoDelimiter", Reader::TensorBinary, "float<2 x 3",
     "Error loading binary file '$F'! Tensor type delimiter character '>' not "
     "found!"},
    {"BinaryBadTypeText", Reader::TensorBinary, "floaty<2>" + f4(2),
     "Error loading binary file '$F'! "},
    {"BinaryNegativeDimension", Reader::TensorBinary, "float<-2 x 3>" + f4(6),
     "Error loading binary file '$F'! "},
    {"BinaryOneByteShort", Reader::TensorBinary,
     "float<2 x 3>" + std::string(23, '\0'),
     "Error loading binary file '$F' with header size 12 bytes and data size 23 "
     "bytes into tensor with size 24 bytes!"},
    {"BinaryOneByteLong", Reader::TensorBinary,
     "float<2 x 3>" + std::string(25, '\0'),
     "Error loading binary file '$F' with header size 12 bytes and data size 25 "
     "bytes into tensor with size 24 bytes!"},
    {"BinaryHugeType", Reader::TensorBinary,
     "float<100000 x 100000 x 100>" + f4(4),
     "Error loading binary file '$F' with header size 28 bytes and data size 16 "
     "bytes into tensor with size 4000000000000 bytes!"},
    {"TextMissing", Reader::TensorText, "", "Error opening file '$F'!", nullptr,
     true},
    {"TextEmpty", Reader::TensorText, "",
     "Error loading text file '$F'! Tensor type not found!"},
    {"TextBadType", Reader::TensorText, "float<2 x\n1, 2, ",
     "Error loading text file '$F'! "},
    {"TextCarriageReturn", Reader::TensorText, "float<2>\r\n1, 2, ",
     "Error loading text file '$F'! "},
    {"TextTooFew", Reader::TensorText, "float<3>\n1, 2, ",
     "Error loading text file '$F'! Only 2 values were given for loading a "
     "tensor with 3 elements!"},
    {"TextHugeTypeFewValues", Reader::TensorText,
     "float<1000000000 x 1000>\n1, 2, ",
     "Error loading text file '$F'! Only 2 values were given for loading a "
     "tensor with 1000000000000 elements!"},
    {"TextTooMany", Reader::TensorText, "float<1>\n1, 2, ",
     "Error loading text file '$F'! Too many values given for loading a "
     "tensor with 1 elements!"},
    // Input tensor files.
    {"InputMissing", Reader::InputTensor, "", "Error opening file '$F'!",
     nullptr, true},
    {"InputEmpty", Reader::InputTensor, "",
     "Error loading file $F: Failed to read 1st line"},
    {"InputThreeDimensions", Reader::InputTensor, "1 3 2\n1 2 3 4 5 6\n",
     "Error loading file $F: Failed to read dimension 3"},
    {"InputNegativeDimension", Reader::InputTensor, "1 -3 2 2\n1\n",
     "Error loading file $F: Dimension 1 is -3, outside [0, 2147483647]"},
    {"InputOverflowingDimension", Reader::InputTensor, "1 3000000000 1 1\n1\n",
     "Error loading file $F: Dimension 1 is 3000000000, outside"},
    {"InputDimensionBeyond64Bits", Reader::InputTensor,
     "1 99999999999999999999 1 1\n1\n",
     "Error loading file $F: Failed to read dimension 1"},
    {"InputElementCountOverflows", Reader::InputTensor,
     "65536 65536 65536 65536\n1 2 3\n", "Error loading file $F: "},
    {"InputNoSecondLine", Reader::InputTensor, "1 1 1 2\n",
     "Error loading file $F: Failed to read 2nd line"},
    {"InputShortSecondLine", Reader::InputTensor, "1 1 2 2\n1 2\n",
     "Error loading file $F @ element 2"},
    {"InputHugeShapeShortLine", Reader::InputTensor,
     "1000 1000 1000 1000\n1 2\n", "Error loading file $F @ element 2"},
    {"InputCommas", Reader::InputTensor, "1 1 1 3\n1, 2, 3\n",
     "Error loading file $F @ element 1"},
};

// Runs one row of the table per test. The image settings behind initImageCmdArgVars belong to the
// whole process, so they are reset on both sides of a case and neither its neighbours nor other
// tests depend on the order of running.
class BadInputs : public testing::TestWithParam<BadCase> {
protected:
  void SetUp() override { initImageCmdArgVars(); }
  void TearDown() override { initImageCmdArgVars(); }
};

// Turns every reader into the same shape, path in and message out, so that both tables can share
// it. A load that works gives "success", which the tests treat as a failure.
std::string readWith(Reader reader, const std::string &path) {
  // A fresh tensor for each read, without a type of its own; it ends with the call and just the
  // message leaves.
  Tensor T;
  switch (reader) {
  case Reader::Images:
    return messageOf(loadImagesAndPreprocess({{path}}, {&T}));
  // The two empty lists hold the places of the arguments ahead of the layouts. The layout list has
  // one entry because there is one list of files.
  case Reader::NonImage:
    return messageOf(
        loadImagesAndPreprocess({{path}}, {&T}, {}, {}, {ImageLayout::NonImage}));
  case Reader::TensorBinary:
    return messageOf(loadTensorFromBinaryFile(T, path, {true}));
  case Reader::TensorText:
    return messageOf(loadTensorFromTextFile(T, path, {true}));
  case Reader::InputTensor:
    // This reader takes a plain list of files rather than a list of lists, and its layout has four
    // dimensions, matching the four numbers on a file's first line.
    return messageOf(
        loadInputImageFromFileWithType({path}, &T, ImageLayout::NCHW));
  }
  // Reached if the value is none of the enumerators. The text differs from "success" but holds no
  // path, so the check for the path fails and the case does not pass unnoticed.
  return "no reader";
}

// Checks in three steps: the load failed, the message holds the real path, and it holds the row's
// expected text. The path check stands alone so that a row written without "$F" is still held to
// naming its file.
TEST_P(BadInputs, AreOneErrorNamingTheFile) {
  const BadCase &c = GetParam();
  // Declared outside the branches because the folder must still exist when the reader opens the
  // file.
  ScratchDir dir;
  std::string path;
  if (c.committed) {
    path = committedImage(c.committed);
  } else if (c.missing) {
    // Points into the new folder, where nothing was written, so the open fails because the file is
    // absent.
    path = dir.path(std::string(c.name) + ".missing");
  } else {
    // The file is named after the case with no extension, so its name gives a reader no hint of
    // the format. Case names must therefore also be valid file names.
    path = dir.write(c.name, c.bytes);
  }
  const std::string msg = readWith(c.reader, path);
  // Stops here on a successful load; the message checks below would add nothing but noise.
  ASSERT_NE(msg, "success");
  EXPECT_NE(msg.find(path), std::string::npos) << msg;
  std::string want = c.expected;
  // Replaces every "$F", two characters long, and searches again from the start. With the path
  // /t/x, "Error opening file '$F'!" becomes "Error opening file '/t/x'!" and the next search ends
  // the loop. A path that itself held "$F" would keep it going forever.
  for (size_t at; (at = want.find("$F")) != std::string::npos;) {
    want.replace(at, 2, path);
  }
  // A search for a part, not a comparison, so a row may stop before a tail it does not want to
  // fix, such as the reason after "Error reading input image from file: $F: ".
  EXPECT_NE(msg.find(want), std::string::npos)
      << "message: " << msg << "\nwanted:  " << want;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputs, testing::ValuesIn(badCases),
                         [](const testing::TestParamInfo<BadCase> &info) {
                           // GoogleTest accepts letters, digits and underscores here and needs
                           // each name to be unique within the table.
                           return std::string(info.param.name);
                         });

// Covers what the table cannot express: errors that need several files, none at all, or a
// directory.
TEST(BadInputBatches, ALaterFileOfAnotherShapeIsNamed) {
  ScratchDir dir;
  // Both files are valid alone and hold two values. They differ in the last two dimensions, 1 x 2
  // against 2 x 1, so comparing element counts would not tell them apart.
  const std::string a = dir.write("a.txt", "1 1 1 2\n1 2\n");
  const std::string b = dir.write("b.txt", "1 1 2 1\n1 2\n");
  Tensor T;
  const std::string msg = messageOf(
      loadInputImageFromFileWithType({a, b}, &T, ImageLayout::NCHW));
  // The whole message is compared because the order matters: the later file is the one at fault,
  // and the first file is the one that set the shape.
  EXPECT_EQ(msg, "Non batch dimensions must match: " + b +
                     " gives float<1 x 1 x 2 x 1>, " + a +
                     " gave float<1 x 1 x 1 x 2>");
  // With no file to name, this is the one error here without a path.
  EXPECT_EQ(messageOf(loadInputImageFromFileWithType({}, &T,
                                                     ImageLayout::NCHW)),
            "No input tensor files were given");

  // A directory in place of an image file.
  initImageCmdArgVars();
  const std::string sub = dir.path("sub");
  // Returns a std::error_code, which is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(llvm::sys::fs::create_directory(sub));
  // On Linux a directory can be opened for reading and the first read fails, so the error is that
  // of fread and not that of a missing file.
  EXPECT_EQ(messageOf(loadImagesAndPreprocess({{sub}}, {&T})),
            "fread failed for file: " + sub);
  initImageCmdArgVars();
}

// An image whose floats do not fit the memory left: 67 MB of grey pixels,
// a few kB of PNG, 268 MB as floats. Read in a child whose address space
// holds the pixels but not the floats, it is an error naming the file.
TEST(BadInputsUnderALimit, ImagesWhoseFloatsCannotBeHeldAreAnError) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  ScratchDir dir;
  // 8192 * 8192 is 67108864 grey pixels of one byte; as four-byte floats they take the 268435456
  // bytes the messages quote.
  const unsigned side = 8192;
  const std::string path = writeGreyPng(
      dir, "big.png", side, side, std::vector<uint8_t>(size_t(side) * side));
  // The two ways in report different shapes: the batch has a leading dimension for the number of
  // images, the single image has none.
  const struct {
    const char *what;
    std::function<std::string()> read;
    std::string expected;
  } cases[] = {
      {"a batch of one image",
       [&] {
         Tensor T;
         return messageOf(loadImagesAndPreprocess({{path}}, {&T}));
       },
       "Cannot allocate the 268435456 bytes of the batch of images from " +
           path + " (float<1 x 1 x 8192 x 8192>): out of memory"},
      {"one image",
       [&] {
         return messageOf(readPngPpmImageAndPreprocess(
             path, ImageNormalizationMode::PassThrough, ImageChannelOrder::BGR,
             ImageLayout::NCHW, zeroMean, oneStd));
       },
       "Cannot allocate the 268435456 bytes of the image of file " + path +
           " (float<1 x 8192 x 8192>): out of memory"},
  };
  // In this style the child starts the test program anew and runs this test from its beginning up
  // to the EXPECT_EXIT. Everything above therefore runs again there, and must give the same course
  // of events.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto &c : cases) {
    initImageCmdArgVars();
    auto child = [&] {
      // Measured in the child just before the read, so what the program already occupies does not
      // count. The room of 160 MiB, 167772160 bytes, lies between the 67108864 bytes of pixels and
      // the 268435456 of floats.
      limitAddressSpace(addressSpaceInUse() + (160u << 20));
      const std::string msg = c.read();
      // The comparison is made in the child because the message exists in its memory alone; the
      // parent judges by the exit code.
      finishChild(msg == c.expected, msg);
    };
    // The empty pattern matches whatever the child prints, which leaves the exit code to decide.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.what;
  }
  initImageCmdArgVars();
}

/// A file whose bytes, or the values made of them, do not fit the address
/// space left to a child reading it.
struct HeldCase {
  // Serves as the suffix of the test's name and, through PrintTo, as the printed form of the
  // parameter.
  const char *name;
  Reader reader;
  /// Writes the file into the folder, returning its path.
  std::string (*write)(const ScratchDir &);
  /// The MiB of address space left to the reading child.
  uint64_t roomMiB;
  /// A part of the message; "$F" stands for the file's path.
  const char *expected;
};

// GoogleTest finds this through the type's namespace, so it must stay beside HeldCase. Without it
// the struct would be printed as raw bytes, pointers included, which can change from run to run.
void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

constexpr size_t mib = size_t(1) << 20;

/// \p count repetitions of \p piece after \p head.
std::string repeated(std::string head, const char *piece, size_t count) {
  // Appends to the by-value head, so the caller's string is untouched; a count of zero returns the
  // head alone.
  for (size_t i = 0; i < count; ++i) {
    head += piece;
  }
  return head;
}

// Each room is a window: large enough for what the reader must hold first, too small for the block
// the row is about. A change to a file's size or to what a reader allocates means working the room
// out again. The writers are plain function pointers, so their lambdas cannot capture anything.
const HeldCase heldCases[] = {
    // A few kB of PNG announce 64 MiB of pixels. The batch's floats,
    // allocated first, fit; the pixels after them do not.
    {"PngPixels", Reader::Images,
     [](const ScratchDir &dir) {
       // The batch takes 67108864 * 4 bytes, 256 MiB, of the 288 MiB of room. The 32 MiB left
       // cannot take 64 MiB of pixels.
       return writeGreyPng(dir, "big.png", 8192, 8192,
                           std::vector<uint8_t>(size_t(8192) * 8192));
     },
     288,
     "Cannot hold the 67108864 pixel bytes of image file $F: out of memory"},
    // All 16 MiB of pixels are in the file, but not in the memory left.
    {"PpmPixels", Reader::Images,
     [](const ScratchDir &dir) {
       // 4096 * 4096 pixels become 64 MiB of floats, which fit into 72 MiB and leave 8 MiB for the
       // 16 MiB of pixels.
       return dir.write("big.ppm", "P5 4096 4096 255\n" +
                                       std::string(16 * mib, '\x40'));
     },
     72,
     "Cannot hold the 16777216 pixel bytes of image file $F: out of memory"},
    {"NpyBytes", Reader::NonImage,
     [](const ScratchDir &dir) {
       // One byte per element makes the data 16 MiB, twice the room, so the failure comes before
       // any conversion to floats.
       return dir.write("big.npy", npyFile("|i1", "(16777216,)",
                                           std::string(16 * mib, '\x01')));
     },
     8, "NPY loader: Cannot hold the data of file $F: out of memory"},
    // The bytes fit, their 64 MiB of floats do not.
    {"NpyFloats", Reader::NonImage,
     [](const ScratchDir &dir) {
       // The same file as in the row above with more room: 16 MiB of bytes fit into 40 MiB, and
       // the 24 MiB left are too few for the floats.
       return dir.write("big.npy", npyFile("|i1", "(16777216,)",
                                           std::string(16 * mib, '\x01')));
     },
     40, "NPY loader: Cannot hold the data of file $F: out of memory"},
    // 8 MiB of text, 32 MiB of values read.
    {"TensorTextValues", Reader::TensorText,
     [](const ScratchDir &dir) {
       // The count matches the type, 4194304 values, so that running out of memory is the one
       // thing wrong with the file.
       return dir.write("big.txt",
                        repeated("float<4194304>\n", "0,", 4194304));
     },
     16,
     "Error loading text file '$F'! Cannot hold its values: out of memory"},
    // 16 MiB that never close the type text.
    {"TensorBinaryTypeText", Reader::TensorBinary,
     [](const ScratchDir &dir) {
       // With no '>' in the file, the search for the end of the type text gathers far more than
       // the 8 MiB of room.
       return dir.write("big.bin", "float<" + std::string(16 * mib, '1'));
     },
     8,
     "Error loading binary file '$F'! Cannot hold its type text: out of "
     "memory"},
    // 8 MiB of text, 16 MiB of floats.
    {"InputTensorValues", Reader::InputTensor,
     [](const ScratchDir &dir) {
       // 2048 * 2048 is 4194304, the number of "0 " pieces, so the shape and the values agree.
       return dir.write("big.txt", repeated("1 1 2048 2048\n", "0 ", 4194304));
     },
     24, "Error loading file $F: out of memory"},
};

// Its tests run as Table/BadInputsUnderALimit, apart from the plain test of the same name above,
// so a filter has to match both. It has no SetUp; the test body resets the image settings itself.
class BadInputsUnderALimit : public testing::TestWithParam<HeldCase> {};

// Every allocation a reader sizes from a file's contents is an error naming
// the file when the memory is not there, never an exception or an abort that
// ends the process.
TEST_P(BadInputsUnderALimit, FilesWhoseDataCannotBeHeldAreAnError) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  const HeldCase &c = GetParam();
  // A fixed threshold keeps every large block in a mapping of its own,
  // unmapped when freed: making the file (again in the child) leaves no
  // free heap that could hold a reader's block beyond its room.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ScratchDir dir;
  const std::string path = c.write(dir);
  // Completed before the child's limit is set, so that preparing the expected text takes nothing
  // from the room.
  std::string want = c.expected;
  for (size_t at; (at = want.find("$F")) != std::string::npos;) {
    want.replace(at, 2, path);
  }
  initImageCmdArgVars();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    // Has to be the last step before the read: anything allocated between the two would shrink the
    // room the row was worked out for.
    limitAddressSpace(addressSpaceInUse() + c.roomMiB * mib);
    const std::string msg = readWith(c.reader, path);
    // Unlike the test above, which compares whole messages, a part is enough here, as in the table
    // of bad files.
    finishChild(msg.find(want) != std::string::npos, msg);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  initImageCmdArgVars();
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputsUnderALimit,
                         testing::ValuesIn(heldCases),
                         [](const testing::TestParamInfo<HeldCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

// The executor's input lists: positional names, list files, directories,
// tensor lists, standard input, and mini-batches cut from them.

#include "ExecutorCoreHelperFunctions.h"
#include "InputTestSupport.h"

#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <sstream>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

using Lists = std::vector<std::vector<std::string>>;

// Supplies the program name and a model path, so that a case lists only the options it is about.
// The insert comes before the first pointer is taken, because argv points into these strings and a
// later insertion could move them.
void parseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), {"kestrel", "-m", "net.onnx"});
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(&arg[0]);
  }
  // Runs ahead of each parse because the parsed options live outside this function:
  // parseInputFiles reads them later without being handed them, so values of an earlier case could
  // otherwise still count.
  initExecutorCoreCmdArgVars();
  parseCommandLine(int(argv.size()), argv.data());
}

/// The lists parseInputFiles makes of \p args, or its error message.
std::pair<Lists, std::string> listsOf(std::vector<std::string> args) {
  // Parsing has to come first, since parseInputFiles receives nothing but the list to fill.
  parseArgs(std::move(args));
  Lists lists;
  std::string message = messageOf(parseInputFiles(lists));
  return {lists, message};
}

TEST(LoaderMiniBatchTest, CutsTheSameRangeFromEveryList) {
  const Lists inputs = {{"a0", "a1", "a2", "a3", "a4", "a5"},
                        {"b0", "b1", "b2", "b3", "b4", "b5"}};
  Lists batch;
  size_t index = 4;
  // Starting at 4 with batches of 2 and an end of 6, the call takes positions 4 and 5 of both
  // lists and moves index to 6. The next call finds index at the end, returns false and does not
  // touch batch.
  ASSERT_TRUE(getNextMiniBatch(batch, inputs, index, 2, 6));
  EXPECT_EQ(batch, Lists({{"a4", "a5"}, {"b4", "b5"}}));
  EXPECT_EQ(index, 6u);
  EXPECT_FALSE(getNextMiniBatch(batch, inputs, index, 2, 6));
  EXPECT_EQ(batch, Lists({{"a4", "a5"}, {"b4", "b5"}})) << "left unchanged";

  // A shorter list gives the names it holds.
  const Lists uneven = {{"a0", "a1", "a2"}, {"b0"}};
  // The range 0 to 3 goes past the end of the second list, which gives its single name instead of
  // failing.
  index = 0;
  ASSERT_TRUE(getNextMiniBatch(batch, uneven, index, 3, 3));
  EXPECT_EQ(batch, Lists({{"a0", "a1", "a2"}, {"b0"}}));
}

TEST(LoaderStdinTest, LinesOfNamesBecomeBatches) {
  // Three lines for four calls: two names with stray blanks around them, an empty line that stops
  // a round and clears the batch, then one more name. The fourth call meets the end of the stream.
  std::istringstream in("  x.png   y.png \n\nz.png\n");
  Lists batch;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(getNextStdinImageFilenames(batch, in));
  EXPECT_EQ(batch, Lists({{"x.png", "y.png"}}));
  EXPECT_FALSE(getNextStdinImageFilenames(batch, in)) << "an empty line ends";
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(getNextStdinImageFilenames(batch, in));
  EXPECT_FALSE(getNextStdinImageFilenames(batch, in)) << "end of input";
  // llvm::outs() buffers its text, so the prompts must be flushed before the captured output is
  // read. There is one prompt per call, including the two calls that return false.
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Enter image filenames to classify: "
            "Enter image filenames to classify: "
            "Enter image filenames to classify: "
            "Enter image filenames to classify: ");
}

TEST(LoaderInputListTest, ListFilesKeepNonEmptyLinesAsTheyAre) {
  ScratchDir dir;
  std::vector<std::string> names;
  // Lines are cut at the line feed alone: the blank line is dropped, but the leading space and the
  // carriage return stay in the name. The last line counts although no line feed ends it.
  ASSERT_EQ(messageOf(parseInputList(
                dir.write("l.txt", "a.png\n\n b.png\r\nc.png"), names)),
            "success");
  EXPECT_EQ(names, std::vector<std::string>({"a.png", " b.png\r", "c.png"}));
  EXPECT_EQ(messageOf(parseInputList(dir.path("none.txt"), names)),
            "Could not open input-image-list-file: " + dir.path("none.txt") +
                ", exiting.");
}

TEST(LoaderInputListTest, DirectoriesGiveTheirRegularFilesSorted) {
  ScratchDir dir;
  // Written in reverse order, so that the expected order shows sorting and not creation order.
  dir.write("b.png", "b");
  dir.write("a.png", "a");
  llvm::sys::fs::create_directory(dir.path("sub"));
  // The link is listed under its own name because it leads to a regular file, while the
  // subdirectory made above is left out.
  llvm::sys::fs::create_link(dir.path("a.png"), dir.path("c-link.png"));
  std::vector<std::string> names;
  const std::string root = dir.path("");
  ASSERT_EQ(messageOf(parseInputDir(root, names)), "success");
  EXPECT_EQ(names, std::vector<std::string>({dir.path("a.png"),
                                             dir.path("b.png"),
                                             dir.path("c-link.png")}));
  EXPECT_EQ(messageOf(parseInputDir(dir.path("a.png"), names)),
            "Path '" + dir.path("a.png") + "' is not a directory!");
}

TEST(LoaderInputListTest, SourcesMakeOneListPerInput) {
  ScratchDir dir;
  const std::string x = dir.write("x.txt", "x0\nx1\nx2\nx3\n");
  const std::string y = dir.write("y.txt", "y0\ny1\ny2\ny3\n");
  const std::string shortList = dir.write("s.txt", "s0\ns1\ns2\n");
  const std::string tensors = dir.write("t.txt", "t0\nt1\n");
  // This empty file joins the four list files in the same directory, so the directory case expects
  // five paths: neither extension nor size filters them.
  dir.write("d.png", "");

  // One command line and its result. The message is matched as a substring, so a row may give just
  // the start of a long error text.
  struct Case {
    const char *why;
    std::vector<std::string> args;
    Lists lists;
    const char *message;
  } cases[] = {
      {"positional names",
       {"-model-input=in", "a.png", "b.png"},
       {{"a.png", "b.png"}},
       "success"},
      {"list files, one per input",
       {"-model-input=a", "-model-input=b", "-input-image-list-file=" + x + "," + y},
       {{"x0", "x1", "x2", "x3"}, {"y0", "y1", "y2", "y3"}},
       "success"},
      {"tensor list wins over directories",
       {"-model-input=in", "-input-tensor-list-file=" + tensors,
        "-input-image-dir=" + dir.path("")},
       {{"t0", "t1"}},
       "success"},
      {"one directory", {"-model-input=in", "-input-image-dir=" + dir.path("")},
       {{dir.path("d.png"), dir.path("s.txt"), dir.path("t.txt"),
         dir.path("x.txt"), dir.path("y.txt")}},
       "success"},
      {"no source", {"-model-input=in"}, {}, "success"},
      {"positional names need one input",
       {"a.png"},
       {},
       "numInputNames == 1 (0 vs. 1): When using positional image list, "
       "single input networks are supported only."},
      {"lists of unequal length",
       {"-model-input=a", "-model-input=b",
        "-input-image-list-file=" + x + "," + shortList},
       {},
       "Each image list file should have the same number of images."},
      {"one list for two inputs",
       {"-model-input=a", "-model-input=b", "-input-image-list-file=" + x},
       {},
       "Args: number of inputs and number of inputs image lists must match."},
      {"directory with positional names",
       {"-model-input=in", "-input-image-dir=" + dir.path(""), "a.png"},
       {},
       "Args: Specifying image using input-image-dir cannot be combined"},
      {"list file with positional names",
       {"-model-input=in", "-input-image-list-file=" + x, "a.png"},
       {},
       "Args: positional image list cannot be combined"},
      {"tensor list with list files",
       {"-model-input=in", "-input-tensor-list-file=" + tensors,
        "-input-image-list-file=" + x},
       {},
       "When using -input-tensor-list-file all Input images must be "
       "specified"},
  };
  for (const Case &c : cases) {
    auto [lists, message] = listsOf(c.args);
    EXPECT_NE(message.find(c.message), std::string::npos)
        << c.why << ": " << message;
    // Failing rows leave their lists empty as a filler; what parseInputFiles leaves behind after
    // an error is not compared.
    if (message == "success") {
      EXPECT_EQ(lists, c.lists) << c.why;
    }
  }
}

TEST(LoaderInputListTest, DimensionListsPrintAtMostFourValues) {
  // The limit is on values printed: exactly four appear in full, while six give the first four and
  // an ellipsis.
  EXPECT_EQ(dimsToString({}), "[]");
  EXPECT_EQ(dimsToString({1, 3, 224, 224}), "[1, 3, 224, 224]");
  EXPECT_EQ(dimsToString({1, 2, 3, 4, 5, 6}), "[1, 2, 3, 4, ...]");
}

} // namespace

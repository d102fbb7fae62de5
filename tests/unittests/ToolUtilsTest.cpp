// The data-set readers of osprey and harrier, their elapsed-time functions
// and their way of ending on a user error.

#include "ToolUtils.h"
#include "InputTestSupport.h"

#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <chrono>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

/// A scratch directory holding the data files a.png, b.png and c.bin.
class DataSetTest : public ::testing::Test {
protected:
  // The directory must exist before the three files are written into it. Each file holds only the
  // letter x, so no reader under test can depend on valid image content.
  void SetUp() override {
    llvm::sys::fs::create_directory(data());
    for (const char *name : {"a.png", "b.png", "c.bin"}) {
      dir_.write(std::string("data/") + name, "x");
    }
  }

  std::string data() const { return dir_.path("data"); }
  // Each call writes the same name, so a table can call this once per row and the expected
  // messages can be built from the single path dir_.path("list.txt").
  std::string list(const std::string &text) const {
    return dir_.write("list.txt", text);
  }

  ScratchDir dir_;
};

//===----------------------------------------------------------------------===//
// Labelled list files
//===----------------------------------------------------------------------===//

struct LabeledCase {
  const char *what;
  const char *text;
  // The paths are relative to data(); the test joins them with a slash before comparing.
  std::vector<std::pair<std::string, uint32_t>> expected;
};

TEST_F(DataSetTest, LabeledLinesGivePathsUnderTheDirectoryAndLabels) {
  // Repeated entries are kept in file order: the first row names two files twice and must give
  // four pairs. Labels are read as decimal, so 007 is 7, and the upper limit is 2^32 - 1, the
  // largest uint32_t.
  const LabeledCase cases[] = {
      {"blanks and commas separate fields, in any mix",
       "  a.png 0   \n  b.png 13  \n  a.png,0,  \n  b.png,13, \n",
       {{"a.png", 0}, {"b.png", 13}, {"a.png", 0}, {"b.png", 13}}},
      {"a label that ends the line is the ordinary form",
       "a.png 3\nb.png 4",
       {{"a.png", 3}, {"b.png", 4}}},
      {"a carriage return after the label is ignored",
       "a.png 7\r\n",
       {{"a.png", 7}}},
      {"tabs separate fields too", "a.png\t9\n", {{"a.png", 9}}},
      {"the largest label", "a.png 4294967295\n", {{"a.png", 4294967295u}}},
      {"leading zeros", "a.png 007\n", {{"a.png", 7}}},
  };
  for (const LabeledCase &c : cases) {
    auto dataSet = loadLabeledDataSet(list(c.text), data());
    // The check is fatal because reading the value of an llvm::Expected that holds an error aborts
    // the program. The streamed message, and with it takeError, is evaluated only when the check
    // fails.
    ASSERT_TRUE(bool(dataSet))
        << c.what << ": " << messageOf(dataSet.takeError());
    LabeledDataSet expected;
    for (const auto &entry : c.expected) {
      expected.emplace_back(data() + "/" + entry.first, entry.second);
    }
    EXPECT_EQ(*dataSet, expected) << c.what;
  }
}

TEST_F(DataSetTest, LabeledPathsAlwaysGetASeparator) {
  auto dataSet = loadLabeledDataSet(list("a.png 1\n"), data() + "/");
  ASSERT_TRUE(bool(dataSet)) << messageOf(dataSet.takeError());
  // The labelled reader adds its slash even when the directory already ends in one, hence the
  // doubled slash. The unlabelled reader behaves differently and gives the same paths for both
  // spellings.
  EXPECT_EQ((*dataSet)[0].first, data() + "//a.png");
}

TEST_F(DataSetTest, BadLabeledDataSetsNameTheirFault) {
  // This is the path that list() writes to, so it is known before any row has created the file.
  const std::string file = dir_.path("list.txt");
  const std::string parse = "Failed parsing the labeled dataset file '" + file +
                            "'! Check the file has the right format!";
  auto noLabel = [&](int line) {
    return parse + " Line " + std::to_string(line) +
           " must hold a path and a label (a number from 0).";
  };
  // Only the first surplus word is quoted: for "c.bin 5 cat dog" the message names cat and not
  // dog.
  auto wordAfter = [&](int line, const std::string &word) {
    return parse + " Line " + std::to_string(line) +
           " holds more than a path and a label: '" + word + "'.";
  };
  const struct {
    const char *what;
    const char *text;
    std::string expected;
  } cases[] = {
      {"a line without a label", "a.png 1\nb.png\n", noLabel(2)},
      {"a label that is not a number", "a.png cat\n", noLabel(1)},
      {"a negative label", "a.png -3\n", noLabel(1)},
      {"a label beyond 32 bits", "a.png 4294967296\n", noLabel(1)},
      {"an empty line between entries", "a.png 1\n\nb.png 2\n", noLabel(2)},
      {"a line of blanks and commas", " , \n", noLabel(1)},
      // A path with a blank, or a second label: the line is not what it
      // seems, so it is refused rather than read in part.
      {"words after the label", "a.png 1\nc.bin 5 cat dog\n",
       wordAfter(2, "cat")},
      {"a second label", "a.png,1,2\n", wordAfter(1, "2")},
      {"letters after the label's digits", "b.png 6x\n", noLabel(1)},
      {"an entry that does not exist", "a.png 1\nnone.png 2\nbad\n",
       "Data path '" + data() + "/none.png' does not exist!"},
      {"a file without entries", "",
       "The dataset file '" + file + "' has no entries!"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(messageOf(loadLabeledDataSet(list(c.text), data())), c.expected)
        << c.what;
  }
}

TEST_F(DataSetTest, LabeledReadingChecksTheDirectoryBeforeTheFile) {
  const std::string missingList = dir_.path("none.txt");
  // In the first two rows both the list and the directory are bad, and the directory is the one
  // reported. The last row passes a directory as the list file, which must count as a file that
  // cannot be opened.
  const struct {
    std::string file;
    std::string dir;
    std::string expected;
  } cases[] = {
      {missingList, "", "The dataset path '' is not a directory!"},
      {missingList, dir_.path("nodir"),
       "The dataset path '" + dir_.path("nodir") + "' is not a directory!"},
      {list("a.png 1\n"), data() + "/a.png",
       "The dataset path '" + data() + "/a.png' is not a directory!"},
      {missingList, data(),
       "Cannot open the dataset file '" + missingList + "'!"},
      {data(), data(), "Cannot open the dataset file '" + data() + "'!"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(messageOf(loadLabeledDataSet(c.file, c.dir)), c.expected)
        << c.file << " in " << c.dir;
  }
}

//===----------------------------------------------------------------------===//
// Unlabelled list files and directories
//===----------------------------------------------------------------------===//

TEST_F(DataSetTest, UnlabeledLinesGiveTheirFirstWord) {
  // A comma ends a word just as a blank does, so "b.png,dog" gives b.png, and whatever follows the
  // first word is ignored. The last line has no newline and still counts.
  const char *text = "a.png\nb.png,\na.png 'cat'\nb.png,dog\nc.bin ,2\n"
                     "c.bin,1";
  const std::vector<std::string> names = {"a.png", "b.png", "a.png",
                                          "b.png", "c.bin", "c.bin"};
  // Both spellings of the base must give identical paths, so a slash is added only where the base
  // lacks one.
  for (const std::string &base : {data(), data() + "/"}) {
    auto dataSet = loadUnlabeledDataSetFromFile(list(text), base);
    ASSERT_TRUE(bool(dataSet)) << messageOf(dataSet.takeError());
    UnlabeledDataSet expected;
    for (const std::string &name : names) {
      expected.push_back(data() + "/" + name);
    }
    EXPECT_EQ(*dataSet, expected) << base;
  }
  // Without a base directory the words are the paths.
  auto dataSet = loadUnlabeledDataSetFromFile(list(data() + "/c.bin x\n"), "");
  ASSERT_TRUE(bool(dataSet)) << messageOf(dataSet.takeError());
  EXPECT_EQ(*dataSet, UnlabeledDataSet{data() + "/c.bin"});
}

TEST_F(DataSetTest, BadUnlabeledDataSetsNameTheirFault) {
  const std::string file = dir_.path("list.txt");
  const std::string parse = "Failed parsing the unlabeled dataset file '" +
                            file + "'! Check the file has the right format!";
  const struct {
    const char *what;
    std::string text;
    std::string base;
    std::string expected;
  } cases[] = {
      {"an empty line", "a.png\n\nb.png\n", data(), parse},
      {"a line of blanks", "a.png\n   \n", data(), parse},
      {"a missing entry", "a.png\nz.png\n\n", data(),
       "Data path '" + data() + "/z.png' does not exist!"},
      {"a relative word without a base directory", "a.png\n", "",
       "Data path 'a.png' does not exist!"},
      {"a base directory that is not one", "a.png\n", data() + "/a.png",
       "The dataset path '" + data() + "/a.png' is not a directory!"},
      {"a file without entries", "", data(),
       "The dataset file '" + file + "' has no entries!"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(messageOf(loadUnlabeledDataSetFromFile(list(c.text), c.base)),
              c.expected)
        << c.what;
  }
  // An empty base is not a fault for this reader, so the unopenable file is what gets reported.
  // The labelled reader would reject the empty directory first.
  const std::string missing = dir_.path("none.txt");
  EXPECT_EQ(messageOf(loadUnlabeledDataSetFromFile(missing, "")),
            "Cannot open the dataset file '" + missing + "'!");
}

TEST_F(DataSetTest, DirectoriesListTheirRegularFilesSortedByBytes) {
  const std::string dir = dir_.path("files");
  llvm::sys::fs::create_directory(dir);
  // The folder is named like a data file to show that the entry's type decides and not its name.
  // The x.bin inside it must not appear either, since the listing does not descend.
  llvm::sys::fs::create_directory(dir + "/sub.bin");
  for (const char *name : {"b.bin", "a10.bin", "a2.bin", "sub.bin/x.bin"}) {
    dir_.write(std::string("files/") + name, "x");
  }
  // Links are followed: to a file it counts, to a folder or nowhere not.
  llvm::sys::fs::create_link(data() + "/a.png", dir + "/link.png");
  llvm::sys::fs::create_link(data(), dir + "/folder-link");
  llvm::sys::fs::create_link(dir + "/gone", dir + "/dangling");
  auto dataSet = loadUnlabeledDataSetFromDir(dir);
  ASSERT_TRUE(bool(dataSet)) << messageOf(dataSet.takeError());
  // Byte order puts a10.bin before a2.bin because '1' sorts below '2'; a numeric sort would swap
  // them. The link is listed under its own path, not its target's.
  EXPECT_EQ(*dataSet, (UnlabeledDataSet{dir + "/a10.bin", dir + "/a2.bin",
                                        dir + "/b.bin", dir + "/link.png"}));

  const std::string empty = dir_.path("empty");
  llvm::sys::fs::create_directory(empty);
  // A folder holding only another folder must give an error and not an empty data set.
  llvm::sys::fs::create_directory(empty + "/only-a-folder");
  EXPECT_EQ(messageOf(loadUnlabeledDataSetFromDir(empty)),
            "The dataset path '" + empty + "' holds no regular files!");
  EXPECT_EQ(messageOf(loadUnlabeledDataSetFromDir(data() + "/a.png")),
            "The dataset path '" + data() + "/a.png' is not a directory!");
}

//===----------------------------------------------------------------------===//
// Errors and time
//===----------------------------------------------------------------------===//

TEST(ToolUtilsDeathTest, UserErrorsAreOneLineAndStatusOne) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against its standard
  // error, so the test itself survives the exit.
  EXPECT_EXIT(exitWithErr("bad input"), ::testing::ExitedWithCode(1),
              "^ERROR: bad input\n$");
  // The newline inside the message is printed as a blank, which keeps the report on one line.
  EXPECT_EXIT(checkCond(false, "a message\nover two lines"),
              ::testing::ExitedWithCode(1),
              "^ERROR: a message over two lines\n$");
  // The text after the prefix is the one loadLabeledDataSet returns for an empty directory; here
  // the error ends the process instead of reaching the caller.
  EXPECT_EXIT(readLabeledDataSet("none.txt", ""), ::testing::ExitedWithCode(1),
              "^ERROR: The dataset path '' is not a directory!\n$");
  // A true condition must return: this call runs in the test process itself, so an exit here would
  // end the whole run.
  checkCond(true, "not printed");
}

TEST(ToolUtilsTest, DurationsSplitWholeElapsedSeconds) {
  // Hours are not folded into days: 90061 is 25 * 3600 + 60 + 1, giving 25 hours, 1 minute and 1
  // second. Likewise 3725 is 1 * 3600 + 2 * 60 + 5.
  const struct {
    uint32_t seconds;
    uint32_t sec, min, hrs;
  } cases[] = {
      {0, 0, 0, 0},      {59, 59, 0, 0},  {60, 0, 1, 0},
      {3599, 59, 59, 0}, {3725, 5, 2, 1}, {90061, 1, 1, 25},
  };
  for (const auto &c : cases) {
    // Half a second more: only whole seconds count.
    const TimeStamp start = getTimeStamp() - std::chrono::seconds(c.seconds) -
                            std::chrono::milliseconds(500);
    // No row expects 99, so an output that getDuration leaves unwritten shows up as a mismatch.
    uint32_t sec = 99, min = 99, hrs = 99;
    getDuration(start, sec, min, hrs);
    // This reads the clock a second time. The half second in start leaves about as much again
    // before the next whole second, so both calls see the same count unless the test stalls that
    // long.
    EXPECT_EQ(getDurationSec(start), c.seconds);
    EXPECT_EQ(sec, c.sec) << c.seconds;
    EXPECT_EQ(min, c.min) << c.seconds;
    EXPECT_EQ(hrs, c.hrs) << c.seconds;
  }
}

} // namespace

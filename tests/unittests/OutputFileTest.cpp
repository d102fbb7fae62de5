// Output files and sets of them: paths that are refused before anything is
// opened, links that are replaced and not written through, writes that
// fail or are dropped and leave the folder as it was, and sets whose files
// appear together or not at all.

#include "tarq/Support/OutputFile.h"

#include "InputTestSupport.h"
#include "OutputPathTestSupport.h"

#include "gtest/gtest.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

/// Writes \p bytes to a new output file at \p path and commits it: the
/// error message, or "success".
std::string writeOutput(const std::string &path, const std::string &bytes) {
  auto file = OutputFile::create(path, describeOutputFile("the file", path));
  if (!file) {
    return messageOf(file.takeError());
  }
  (*file)->os() << bytes;
  return messageOf((*file)->commit());
}

bool isRegularFile(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct RefusedPath {
  const char *what;
  /// Makes what lies at the path; may return a FIFO to watch.
  std::function<std::unique_ptr<WatchedFifo>(const ScratchDir &,
                                             const std::string &)>
      make;
  /// The reason the message gives.
  std::string reason;
};

void PrintTo(const RefusedPath &c, std::ostream *os) { *os << c.what; }

const RefusedPath refusedPaths[] = {
    {"a directory",
     [](const ScratchDir &, const std::string &path) {
       llvm::sys::fs::create_directory(path);
       return nullptr;
     },
     "it is a directory, not a regular file"},
    {"a FIFO",
     [](const ScratchDir &, const std::string &path) {
       return std::make_unique<WatchedFifo>(path);
     },
     "it is a FIFO, not a regular file"},
    {"a read-only file",
     [](const ScratchDir &dir, const std::string &path) {
       dir.write("out", "old");
       ::chmod(path.c_str(), 0444);
       return nullptr;
     },
     "it is a read-only file"},
    {"a file in a folder that does not exist",
     [](const ScratchDir &, const std::string &) { return nullptr; },
     "No such file or directory"},
};

class OutputPathRefused : public ::testing::TestWithParam<RefusedPath> {};

TEST_P(OutputPathRefused, BeforeAnythingIsOpenedOrMade) {
  const RefusedPath &c = GetParam();
  for (bool inSet : {false, true}) {
    SCOPED_TRACE(inSet ? "in a set" : "alone");
    ScratchDir dir;
    const std::string path =
        dir.path(c.reason == "No such file or directory" ? "none/out" : "out");
    std::unique_ptr<WatchedFifo> fifo = c.make(dir, path);
    const auto before = folderEntries(dir.path(""));
    std::string message;
    OutputFileSet set;
    if (inSet) {
      message = messageOf(set.add(path, describeOutputFile("the file", path)));
    } else {
      message = messageOf(
          OutputFile::create(path, describeOutputFile("the file", path)));
    }
    EXPECT_EQ(message,
              "Could not open the file: " + path + " (" + c.reason + ")");
    EXPECT_EQ(folderEntries(dir.path("")), before);
    if (fifo) {
      EXPECT_FALSE(fifo->wasOpened());
      EXPECT_TRUE(fifo->isStillAFifo());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OutputPathRefused,
                         ::testing::ValuesIn(refusedPaths),
                         [](const ::testing::TestParamInfo<RefusedPath> &info) {
                           std::string name;
                           for (char c : std::string(info.param.what)) {
                             name += std::isalnum(static_cast<unsigned char>(c))
                                         ? c
                                         : '_';
                           }
                           return name;
                         });

TEST(OutputFile, ReplacesALinkAndLeavesItsTarget) {
  ScratchDir dir, elsewhere;
  const std::string target = elsewhere.write("target", "keep");
  const std::string path = dir.path("out");
  ASSERT_FALSE(llvm::sys::fs::create_link(target, path));
  ASSERT_EQ(writeOutput(path, "new"), "success");
  EXPECT_TRUE(isRegularFile(path));
  EXPECT_EQ(readBytes(path), "new");
  EXPECT_EQ(readBytes(target), "keep");
  EXPECT_EQ(folderEntries(dir.path("")),
            (std::map<std::string, std::string>{{"out", "new"}}));
}

TEST(OutputFile, ReplacedFileKeepsItsPermissions) {
  ScratchDir dir;
  const std::string path = dir.write("out", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(writeOutput(path, "new"), "success");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readBytes(path), "new");
}

TEST(OutputFile, DroppedOrFailedWritesLeaveTheFolderAsItWas) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over a file" : "a new file");
    ScratchDir dir;
    const std::string path = dir.path("out");
    if (existed) {
      dir.write("out", "old");
    }
    const auto before = folderEntries(dir.path(""));
    {
      auto file =
          OutputFile::create(path, describeOutputFile("the file", path));
      ASSERT_TRUE(bool(file));
      (*file)->os() << "partial";
      EXPECT_NE(folderEntries(dir.path("")), before) << "no temporary file";
    }
    EXPECT_EQ(folderEntries(dir.path("")), before) << "dropped";
    {
      // The destination becomes a folder before the commit.
      auto file =
          OutputFile::create(path, describeOutputFile("the file", path));
      ASSERT_TRUE(bool(file));
      (*file)->os() << "partial";
      llvm::sys::fs::remove(path);
      llvm::sys::fs::create_directory(path);
      EXPECT_EQ(messageOf((*file)->commit()),
                "Could not write the file: " + path +
                    " (it is a directory, not a regular file)");
    }
    EXPECT_EQ(folderEntries(dir.path("")),
              (std::map<std::string, std::string>{{"out", "dir"}}))
        << "failed";
  }
}

TEST(OutputFile, WritesACharacterDeviceInPlace) {
  for (const char *device : {"/dev/null", "/dev/full"}) {
    SCOPED_TRACE(device);
    if (!llvm::sys::fs::exists(device)) {
      continue;
    }
    std::string bytes(1 << 16, 'x');
    const std::string message = writeOutput(device, bytes);
    struct stat st;
    ASSERT_EQ(::lstat(device, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
    EXPECT_EQ(message, device == std::string("/dev/null")
                           ? "success"
                           : "Could not write the file: /dev/full (No space "
                             "left on device)");
    // One of a set of files would have to be put in place.
    OutputFileSet set;
    EXPECT_EQ(
        messageOf(set.add(device, describeOutputFile("the file", device))),
        std::string("Could not open the file: ") + device +
            " (it is a character device, not a regular file)");
  }
}

TEST(OutputFileSet, FilesAppearTogetherUnderTheirOwnNames) {
  ScratchDir dir;
  OutputFileSet set;
  std::vector<OutputFile *> files;
  for (const char *name : {"a.o", "a.h"}) {
    auto file = set.add(dir.path(name), describeOutputFile(name, name));
    ASSERT_TRUE(bool(file));
    // Programs that write or read the temporary see the file's own name.
    EXPECT_EQ(llvm::sys::path::filename((*file)->getTempPath()), name);
    (*file)->os() << name;
    files.push_back(*file);
  }
  const auto during = folderEntries(dir.path(""));
  EXPECT_EQ(during.count("a.o") + during.count("a.h"), 0u);
  ASSERT_EQ(messageOf(set.commit()), "success");
  EXPECT_EQ(folderEntries(dir.path("")), (std::map<std::string, std::string>{
                                             {"a.o", "a.o"}, {"a.h", "a.h"}}));
}

struct SetFailure {
  const char *what;
  /// Whether the first file existed before the set was written.
  bool firstExisted;
  /// Whether the set is dropped (else its commit fails at the second file).
  bool dropped;
};

TEST(OutputFileSet, FailedOrDroppedSetsLeaveTheFolderAsItWas) {
  const SetFailure cases[] = {
      {"a commit that fails after creating a file", false, false},
      {"a commit that fails after replacing a file", true, false},
      {"a set dropped before its commit", true, true},
  };
  for (const SetFailure &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (c.firstExisted) {
      dir.write("a.o", "old");
    }
    auto before = folderEntries(dir.path(""));
    {
      OutputFileSet set;
      for (const char *name : {"a.o", "a.h"}) {
        auto file = set.add(dir.path(name),
                            describeOutputFile("the file", dir.path(name)));
        ASSERT_TRUE(bool(file));
        (*file)->os() << "new";
      }
      if (!c.dropped) {
        // The second destination becomes a folder before the commit.
        llvm::sys::fs::create_directory(dir.path("a.h"));
        before["a.h"] = "dir";
        EXPECT_EQ(messageOf(set.commit()),
                  "Could not write the file: " + dir.path("a.h") +
                      " (it is a directory, not a regular file)");
      }
    }
    EXPECT_EQ(folderEntries(dir.path("")), before);
  }
}

} // namespace

// Output files and sets of them: paths that are refused before anything is
// opened, links that are replaced and not written through, writes that
// fail or are dropped and leave the folder as it was, and sets whose files
// appear together or not at all. Paths that name the process's own files,
// links to devices and held FIFOs are written in place; interrupts and
// dead writers leave no temporaries; concurrent sets never mix.

#include "tarq/Support/OutputFile.h"

#include "InputTestSupport.h"
#include "OutputPathTestSupport.h"

#include "gtest/gtest.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
/// The folder whose renames are slowed, empty for none: a child that
/// commits a set sets it, so that another set's moves would fall between
/// its own.
std::string slowRenamesIn;
/// The folder whose files and folders made, renames and removals are
/// counted as the steps of a writer, empty for none, the steps so far, and
/// the step after which the process kills itself (0 for none): a writer
/// cut short anywhere.
std::string countStepsIn;
unsigned stepsCounted = 0;
unsigned killAfterStep = 0;

void stepDone(const char *path) {
  if (!countStepsIn.empty() && llvm::StringRef(path).startswith(countStepsIn) &&
      ++stepsCounted == killAfterStep) {
    ::raise(SIGKILL);
  }
}
} // namespace

// The program's renames, LLVM's included, come here: in the slowed folder
// each waits before it is made.
extern "C" int rename(const char *from, const char *to) {
  if (!slowRenamesIn.empty() &&
      llvm::StringRef(to).startswith(slowRenamesIn)) {
    ::usleep(20000);
  }
  const int rc = int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
  if (rc == 0) {
    stepDone(to);
  }
  return rc;
}

// The program's own removals of files come here.
extern "C" int unlink(const char *path) {
  const int rc = int(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
  if (rc == 0) {
    stepDone(path);
  }
  return rc;
}

// The program's opens, LLVM's included, come here: making a file is a step,
// so that a writer is also killed between making a file and writing it.
extern "C" int open(const char *path, int flags, ...) {
  unsigned mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, unsigned);
    va_end(args);
  }
  const int fd = int(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
  if (fd >= 0 && (flags & O_CREAT)) {
    stepDone(path);
  }
  return fd;
}

// The program's folders, LLVM's included, are made here.
extern "C" int mkdir(const char *path, mode_t mode) {
  const int rc = int(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  if (rc == 0) {
    stepDone(path);
  }
  return rc;
}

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

/// A test name made of \p what: its letters and digits, the rest '_'.
std::string caseName(const std::string &what) {
  std::string name;
  for (char c : what) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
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

//===----------------------------------------------------------------------===//
// What is written in place
//===----------------------------------------------------------------------===//

/// Runs \p body in a child process and returns its exit status (or 128
/// plus the signal that ended it).
int inChild(const std::function<int()> &body) {
  // What earlier tests of this process left buffered in stdio or in
  // llvm::outs() would otherwise reach the descriptor the child writes.
  std::fflush(nullptr);
  llvm::outs().flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// The exit status of a child that could not make the mount namespace
/// with a /dev of its own.
constexpr int noPrivateDev = 77;

/// Puts the calling child in a mount namespace of its own with a tmpfs on
/// /dev that holds the system's links to the process's descriptors, so that
/// a path that replaced one of them would change only the child's copy.
/// False when the system does not permit it.
bool mountPrivateDev() {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tarq-test-dev", "/dev", "tmpfs", 0, "size=64k,mode=755") != 0) {
    return false;
  }
  for (const auto &link : {std::make_pair("/dev/stdin", "/proc/self/fd/0"),
                           std::make_pair("/dev/stdout", "/proc/self/fd/1"),
                           std::make_pair("/dev/stderr", "/proc/self/fd/2"),
                           std::make_pair("/dev/fd", "/proc/self/fd")}) {
    if (::symlink(link.second, link.first) != 0) {
      return false;
    }
  }
  return true;
}

struct OwnDescriptor {
  const char *what;
  /// The path, where "N" stands for the descriptor the child writes to and
  /// "PID" for its process; "LINK" is a link in the scratch folder to
  /// linkTarget.
  std::string path;
  /// The descriptor the child points at its scratch file, from standard
  /// input (0) up.
  int fd;
  /// The system's link that must stay as it is; empty for none.
  std::string systemLink;
  /// Where the child runs; empty for the test's own folder.
  std::string cwd = "";
  /// What the scratch folder's link "LINK" points to.
  std::string linkTarget = "";
  /// The path spells a link of /dev other than as it is named there: before
  /// it was written in place, it replaced the link, so the case runs only
  /// with a /dev of its own.
  bool privateDev = false;
};

void PrintTo(const OwnDescriptor &c, std::ostream *os) { *os << c.what; }

class OwnDescriptorPath : public ::testing::TestWithParam<OwnDescriptor> {};

/// The bytes reach the descriptor as they would through "-"; nothing is made
/// or replaced anywhere, and the system's links and the user's stay as they
/// are.
TEST_P(OwnDescriptorPath, IsWrittenThroughTheDescriptor) {
  const OwnDescriptor &c = GetParam();
  ScratchDir dir;
  const std::string out = dir.write("out", "before\n");
  std::map<std::string, std::string> entries = {{"out", "before\nwritten\n"}};
  const std::string userLink = dir.path("link");
  if (!c.linkTarget.empty()) {
    ASSERT_FALSE(llvm::sys::fs::create_link(c.linkTarget, userLink));
    entries["link"] = "link";
  }
  // "LINK", "PID" and "N" are filled in by the child.
  const auto expand = [&](std::string path) {
    if (path == "LINK") {
      return userLink;
    }
    for (const auto &name :
         {std::make_pair(std::string("PID"), std::to_string(::getpid())),
          std::make_pair(std::string("N"), std::to_string(c.fd))}) {
      const size_t at = path.find(name.first);
      if (at != std::string::npos) {
        path.replace(at, name.first.size(), name.second);
      }
    }
    return path;
  };
  const int status = inChild([&] {
    if (c.privateDev && !mountPrivateDev()) {
      return noPrivateDev;
    }
    struct stat linkBefore;
    if (!c.systemLink.empty() &&
        (::lstat(c.systemLink.c_str(), &linkBefore) != 0 ||
         !S_ISLNK(linkBefore.st_mode))) {
      return 89;
    }
    const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || ::dup2(fd, c.fd) < 0) {
      return 90;
    }
    if (!c.cwd.empty() && ::chdir(c.cwd.c_str()) != 0) {
      return 90;
    }
    const std::string name = expand(c.path);
    if (!whyNotAnOutputPath(name).empty() || !isWrittenInPlace(name)) {
      return 91;
    }
    auto file = OutputFile::create(name, describeOutputFile("the file", name));
    if (!file) {
      return 92;
    }
    (*file)->os() << "written\n";
    if (messageOf((*file)->commit()) != "success") {
      return 93;
    }
    struct stat linkAfter;
    if (!c.systemLink.empty() &&
        (::lstat(c.systemLink.c_str(), &linkAfter) != 0 ||
         !S_ISLNK(linkAfter.st_mode) ||
         linkAfter.st_ino != linkBefore.st_ino)) {
      return 94;
    }
    return 0;
  });
  if (status == noPrivateDev) {
    GTEST_SKIP() << "no mount namespace with a /dev of its own can be made "
                    "here (unshare and mount need CAP_SYS_ADMIN)";
  }
  // 91: not taken for a descriptor, 92: refused, 94: a link was replaced.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readBytes(out), "before\nwritten\n");
  EXPECT_EQ(folderEntries(dir.path("")), entries);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnDescriptorPath,
    ::testing::Values(
        // The system's link to /proc/self/fd/1, which a rename would replace.
        OwnDescriptor{"standard output", "/dev/stdout", 1, "/dev/stdout"},
        OwnDescriptor{"standard error", "/dev/stderr", 2, "/dev/stderr"},
        // A link in /proc, whose folder takes no new file.
        OwnDescriptor{"the process's descriptor folder", "/proc/self/fd/N", 7,
                      ""},
        OwnDescriptor{"the process's folder by number", "/proc/PID/fd/N", 8,
                      ""},
        // /dev/fd is itself a link to /proc/self/fd.
        OwnDescriptor{"the descriptor folder of dev", "/dev/fd/N", 9, ""},
        // The same links spelled otherwise were taken for files and
        // replaced.
        OwnDescriptor{"two leading slashes", "//dev/stdout", 1, "/dev/stdout",
                      "", "", true},
        OwnDescriptor{"a dot folder", "/dev/./stdout", 1, "/dev/stdout", "", "",
                      true},
        OwnDescriptor{"a dot dot folder", "/dev/../dev/stdout", 1,
                      "/dev/stdout", "", "", true},
        OwnDescriptor{"a relative name in dev", "stdout", 1, "/dev/stdout",
                      "/dev", "", true},
        OwnDescriptor{"standard input open for writing", "/dev/stdin", 0,
                      "/dev/stdin", "", "", true},
        // A link of the user's to the system's link was replaced.
        OwnDescriptor{"a link to dev stdout", "LINK", 1, "/dev/stdout", "",
                      "/dev/stdout"},
        // The thread's own folder of descriptors is the process's.
        OwnDescriptor{"the thread's descriptor folder",
                      "/proc/thread-self/fd/N", 6, ""}),
    [](const ::testing::TestParamInfo<OwnDescriptor> &info) {
      std::string name;
      for (char c : std::string(info.param.what)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(OutputFile, RefusesADescriptorThatCannotBeWritten) {
  ScratchDir dir;
  const std::string in = dir.write("in", "keep");
  const struct {
    const char *what;
    /// How the child readies descriptor 11.
    bool openForReading;
    /// The path names descriptor 1 of the test, the child's parent.
    bool ofParent;
    /// "$PID" stands for the parent's process id.
    std::string reason;
  } cases[] = {
      {"a descriptor open for reading", true, false,
       "the descriptor is open for reading only"},
      {"a descriptor that is not open", false, false, "Bad file descriptor"},
      // Was refused as "No such file or directory".
      {"a descriptor of another process", false, true,
       "it names a descriptor of another process ($PID), not a file that "
       "this process can replace"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int status = inChild([&] {
      ::close(11);
      if (c.openForReading && ::dup2(::open(in.c_str(), O_RDONLY), 11) < 0) {
        return 90;
      }
      const std::string parent = std::to_string(::getppid());
      const std::string path =
          c.ofParent ? "/proc/" + parent + "/fd/1" : "/proc/self/fd/11";
      std::string reason = c.reason;
      if (reason.find("$PID") != std::string::npos) {
        reason.replace(reason.find("$PID"), 4, parent);
      }
      for (bool inSet : {false, true}) {
        OutputFileSet set;
        const std::string message =
            inSet
                ? messageOf(set.add(path, describeOutputFile("the file", path)))
                : messageOf(OutputFile::create(
                      path, describeOutputFile("the file", path)));
        if (message !=
            "Could not open the file: " + path + " (" + reason + ")") {
          std::fprintf(stderr, "%s\n", message.c_str());
          return 91;
        }
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readBytes(in), "keep");
  }
}

TEST(OutputFile, LinksToDevicesAndHeldFifosAreWrittenThrough) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "a FIFO the process holds open"
                      : "a FIFO nobody holds open");
    ScratchDir dir;
    const std::string fifo = dir.path("fifo");
    int reader = -1;
    if (held) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
      reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    }
    const std::string link = dir.path("link");
    ASSERT_FALSE(llvm::sys::fs::create_link("fifo", link));
    ASSERT_EQ(isWrittenInPlace(link), held);
    // An open of a FIFO nobody reads would block: it must not be tried.
    ASSERT_EQ(writeOutput(link, "bytes"), "success");
    if (held) {
      char got[16] = {};
      EXPECT_EQ(::read(reader, got, sizeof(got)), 5);
      EXPECT_EQ(std::string(got), "bytes");
      ::close(reader);
      EXPECT_EQ(folderEntries(dir.path("")),
                (std::map<std::string, std::string>{{"fifo", "fifo"},
                                                    {"link", "link"}}));
    } else {
      // The link is replaced, as every link to a file is.
      EXPECT_EQ(folderEntries(dir.path("")),
                (std::map<std::string, std::string>{{"fifo", "fifo"},
                                                    {"link", "bytes"}}));
    }
  }
  if (llvm::sys::fs::exists("/dev/null")) {
    ScratchDir dir;
    const std::string link = dir.path("null");
    ASSERT_FALSE(llvm::sys::fs::create_link("/dev/null", link));
    EXPECT_EQ(writeOutput(link, "bytes"), "success");
    EXPECT_EQ(folderEntries(dir.path("")),
              (std::map<std::string, std::string>{{"null", "link"}}));
    OutputFileSet set;
    EXPECT_EQ(messageOf(set.add(link, describeOutputFile("the file", link))),
              "Could not open the file: " + link +
                  " (it links to a character device, not to a regular file)");
  }
}

/// A user id that no process has, for a child of the test, as the
/// process-limit tests take one.
const uid_t otherUser = uid_t(2000000000u + unsigned(getpid()) % 100000000u);

bool becomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(otherUser)) == 0 &&
         ::setuid(otherUser) == 0;
}

/// A profile the user may write, in a folder the user may not, is written in
/// place; one the user may not write either is refused.
TEST(OutputFile, AWritableFileInAClosedFolderIsWrittenInPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can run a child as another user";
  }
  const struct {
    const char *what;
    mode_t mode;
    std::string result;
  } cases[] = {
      {"a file the user may write", 0644, "success"},
      {"a file the user may not write", 0444,
       "Could not open the file: $PATH (it is a read-only file)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // The scratch folder is its maker's alone until opened to others.
    ASSERT_EQ(::chmod(dir.path("").c_str(), 0755), 0);
    const std::string folder = dir.path("closed");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/p.yaml";
    std::ofstream(path) << "old";
    ASSERT_EQ(::chown(path.c_str(), otherUser, gid_t(otherUser)), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string expected = c.result;
    if (expected.find("$PATH") != std::string::npos) {
      expected.replace(expected.find("$PATH"), 5, path);
    }
    const int status = inChild([&] {
      if (!becomeOtherUser()) {
        return 90;
      }
      if (::access(folder.c_str(), X_OK) != 0) {
        return 77;
      }
      return writeOutput(path, "new") == expected ? 0 : 91;
    });
    if (status == 77) {
      GTEST_SKIP() << "a user of its own cannot reach " << folder;
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readBytes(path), c.mode == 0644 ? "new" : "old");
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(folderEntries(folder),
              (std::map<std::string, std::string>{
                  {"p.yaml", c.mode == 0644 ? "new" : "old"}}));
  }
}

//===----------------------------------------------------------------------===//
// Interrupts, dead writers and concurrent sets
//===----------------------------------------------------------------------===//

/// A signal that ends the program while files are being written removes
/// their temporaries, staging folders too, and still ends the program by
/// that signal.
TEST(OutputFile, AnInterruptRemovesTheTemporaries) {
  // SIGHUP (a terminal that closes), SIGQUIT (a quit from it) and SIGXFSZ
  // (a file past "ulimit -f") left them behind.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
    for (bool inSet : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signal)) +
                   (inSet ? " in a set" : " alone"));
      ScratchDir dir;
      dir.write("kept", "old");
      const int status = inChild([&] {
        OutputFileSet set;
        std::unique_ptr<OutputFile> alone;
        for (const char *name : {"a.o", "a.h"}) {
          const std::string path = dir.path(name);
          OutputFile *file = nullptr;
          if (inSet) {
            auto added = set.add(path, describeOutputFile("the file", path));
            if (!added) {
              return 90;
            }
            file = *added;
          } else {
            auto created =
                OutputFile::create(path, describeOutputFile("the file", path));
            if (!created) {
              return 90;
            }
            alone = std::move(*created);
            file = alone.get();
          }
          file->os() << std::string(1 << 16, 'x');
          file->os().flush();
          if (!inSet) {
            break;
          }
        }
        if (folderEntries(dir.path("")).size() != 2) {
          return 91;
        }
        // The end by SIGQUIT or SIGXFSZ writes no core file.
        const struct rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::raise(signal);
        return 92;
      });
      EXPECT_EQ(status, 128 + signal);
      EXPECT_EQ(folderEntries(dir.path("")),
                (std::map<std::string, std::string>{{"kept", "old"}}));
    }
  }
}

/// The next set made in a folder removes a staging folder whose writer is
/// gone, and leaves alone one whose writer lives.
TEST(OutputFileSet, RemovesTheStagingFoldersOfDeadWriters) {
  ScratchDir dir;
  // A writer that is killed with its staging folder made, and one that
  // waits, alive, until the test lets it go.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const auto writer = [&](bool waits) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The test's end, even a failed one, lets a waiting writer go.
      ::close(release[1]);
      {
        OutputFileSet set;
        const std::string path = dir.path(waits ? "live.o" : "dead.o");
        if (!set.add(path, describeOutputFile("the file", path))) {
          ::_exit(90);
        }
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        if (!waits) {
          ::pause();
        }
        (void)!::read(release[0], &byte, 1);
      }
      ::_exit(0);
    }
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    return pid;
  };
  // The living writer comes first: the set made after it removes only
  // folders whose writer is gone.
  const pid_t live = writer(true);
  const pid_t dead = writer(false);
  ::kill(dead, SIGKILL);
  ::waitpid(dead, nullptr, 0);
  const auto stagingFolders = [&] {
    unsigned count = 0;
    for (const auto &entry : folderEntries(dir.path(""))) {
      count += llvm::StringRef(entry.first).startswith(".tarq-") &&
               entry.second == "dir";
    }
    return count;
  };
  ASSERT_EQ(stagingFolders(), 2u);
  {
    OutputFileSet set;
    ASSERT_TRUE(bool(set.add(dir.path("next.o"),
                             describeOutputFile("the file", "next.o"))));
    // The dead writer's folder is gone; the living one's and this set's
    // remain.
    EXPECT_EQ(stagingFolders(), 2u);
  }
  EXPECT_EQ(stagingFolders(), 1u);
  char byte = 1;
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int status = 0;
  ::waitpid(live, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stagingFolders(), 0u);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) {
    ::close(fd);
  }
}

/// Two writers of one set of files, whose moves would interleave, leave the
/// whole of one of them: the second waits for the first.
TEST(OutputFileSet, ConcurrentWritersLeaveTheWholeOfOne) {
  const char *const names[] = {"net.o", "net.h", "net.weights.bin"};
  for (unsigned round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    for (const char *name : names) {
      dir.write(name, "old");
    }
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> writers;
    for (const char *content : {"first", "second"}) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        slowRenamesIn = dir.path("");
        OutputFileSet set;
        for (const char *name : names) {
          auto file =
              set.add(dir.path(name), describeOutputFile("the file", name));
          if (!file) {
            ::_exit(90);
          }
          (*file)->os() << content;
        }
        char byte;
        // Both start their moves when the test closes the pipe.
        (void)!::read(go[0], &byte, 1);
        ::_exit(messageOf(set.commit()) == "success" ? 0 : 91);
      }
      writers.push_back(pid);
    }
    ::close(go[0]);
    ::usleep(50000);
    ::close(go[1]);
    for (pid_t pid : writers) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto entries = folderEntries(dir.path(""));
    ASSERT_EQ(entries.size(), 3u);
    const std::string winner = entries.at(names[0]);
    EXPECT_TRUE(winner == "first" || winner == "second") << winner;
    for (const char *name : names) {
      EXPECT_EQ(entries.at(name), winner) << name;
    }
  }
}

//===----------------------------------------------------------------------===//
// Folders whose lock another process holds
//===----------------------------------------------------------------------===//

struct HeldLock {
  const char *what;
  /// The lock is taken once the files are added, before the commit; else
  /// before the first is added.
  bool atCommit;
  /// The holder lets it go once the set says it waits; else it keeps it.
  bool released;
};

void PrintTo(const HeldLock &c, std::ostream *os) { *os << c.what; }

class HeldFolderLock : public ::testing::TestWithParam<HeldLock> {};

/// A set that finds the lock of its folder held says so once and waits for
/// it, for a bounded time: it goes on when the lock is let go, and fails
/// with the folder as it was when it is not. It used to wait without a
/// word until the holder ended.
TEST_P(HeldFolderLock, IsWaitedForASaidAndBoundedTime) {
  const HeldLock &c = GetParam();
  ScratchDir dir, out;
  const char *const names[] = {"a.o", "a.h"};
  for (const char *name : names) {
    dir.write(name, "old");
  }
  const std::string folder = dir.path("").substr(0, dir.path("").size() - 1);
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  int added[2], go[2];
  ASSERT_EQ(::pipe(added), 0);
  ASSERT_EQ(::pipe(go), 0);
  if (!c.atCommit) {
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
  }
  const std::string errors = out.path("stderr");
  const std::string result = out.path("result");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The test's descriptor shares its lock: only the test holds it.
    ::close(held);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) {
      ::_exit(90);
    }
    output_file_testing::setLockWait(c.released ? 600 : 1);
    std::string message = "success";
    {
      OutputFileSet set;
      for (const char *name : names) {
        auto file = set.add(dir.path(name),
                            describeOutputFile("the file", dir.path(name)));
        if (!file) {
          message = messageOf(file.takeError());
          break;
        }
        (*file)->os() << "new";
      }
      char byte = 1;
      if (c.atCommit) {
        (void)!::write(added[1], &byte, 1);
        (void)!::read(go[0], &byte, 1);
      }
      if (message == "success") {
        message = messageOf(set.commit());
      }
    }
    std::ofstream(result) << message;
    ::_exit(0);
  }
  if (c.atCommit) {
    char byte = 1;
    ASSERT_EQ(::read(added[0], &byte, 1), 1);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
  }
  const std::string waiting = "WARNING: another process holds the lock of "
                              "the folder " +
                              folder + "; waiting up to " +
                              (c.released ? "600 seconds" : "1 second") +
                              " for it\n";
  if (c.released) {
    // Let go once the set says it waits.
    for (unsigned ms = 0; ms < 60000 && readBytes(errors) != waiting;
         ms += 10) {
      ::usleep(10000);
    }
    ::close(held);
  }
  int status = 0;
  for (unsigned ms = 0; ::waitpid(pid, &status, WNOHANG) == 0; ms += 10) {
    if (ms >= 60000) {
      ADD_FAILURE() << "the set still waits after 60 s";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  if (!c.released) {
    ::close(held);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readBytes(errors), waiting);
  const std::string reason =
      " (another process has held the lock of its folder for 1 second)";
  EXPECT_EQ(readBytes(result),
            c.released ? "success"
                       : (c.atCommit ? "Could not write the file: "
                                     : "Could not open the file: ") +
                             dir.path("a.o") + reason);
  const std::string bytes = c.released ? "new" : "old";
  EXPECT_EQ(folderEntries(folder), (std::map<std::string, std::string>{
                                       {"a.o", bytes}, {"a.h", bytes}}));
  for (int fd : {added[0], added[1], go[0], go[1]}) {
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldFolderLock,
    ::testing::Values(
        HeldLock{"held when the files are added then let go", false, true},
        HeldLock{"held when the files are added and kept", false, false},
        HeldLock{"held at the commit then let go", true, true},
        HeldLock{"held at the commit and kept", true, false}),
    [](const auto &info) { return caseName(info.param.what); });

//===----------------------------------------------------------------------===//
// What killed writers leave
//===----------------------------------------------------------------------===//

/// Makes a staging folder in \p dir as a writer does that is killed with
/// its file a.o staged; its name.
std::string leftByAKilledWriter(const ScratchDir &dir) {
  inChild([&] {
    OutputFileSet set;
    auto file = set.add(dir.path("a.o"), describeOutputFile("a.o", "a.o"));
    if (!file) {
      return 90;
    }
    (*file)->os() << "staged";
    (*file)->os().flush();
    ::raise(SIGKILL);
    return 91;
  });
  for (const auto &entry : folderEntries(dir.path(""))) {
    if (llvm::StringRef(entry.first).startswith(".tarq-")) {
      return entry.first;
    }
  }
  ADD_FAILURE() << "the killed writer left no staging folder";
  return "";
}

/// Makes the folder \p name in \p dir with the file \p file of \p bytes.
std::string folderWithFile(const ScratchDir &dir, const std::string &name,
                           const std::string &file, const std::string &bytes) {
  llvm::sys::fs::create_directories(
      dir.path(name + "/" + std::string(llvm::sys::path::parent_path(file))));
  dir.write(name + "/" + file, bytes);
  return name;
}

struct LeftFolder {
  const char *what;
  /// Makes it in the folder; returns its name.
  std::function<std::string(const ScratchDir &)> make;
  /// The next set in the folder removes it; else it leaves it as it was.
  bool removed;
  /// What the next set says of it after its path, once; none for nullptr.
  const char *said;
};

const char *const holdsOthers =
    " is a staging folder that an earlier write left, but it holds files the "
    "write did not put there: it is left as it is\n";
const char *const loneDraft =
    " looks like a staging folder that an earlier write left, but it holds "
    "only the draft of a marker that names files, so it cannot be told for "
    "one: it is left as it is\n";
const char *const markerCutShort =
    " looks like a staging folder that an earlier write left, but its marker "
    "is cut short, so it cannot be told for one: it is left as it is\n";

void PrintTo(const LeftFolder &c, std::ostream *os) { *os << c.what; }

class LeftStagingFolder : public ::testing::TestWithParam<LeftFolder> {};

/// The next set made in a folder removes a staging folder that a killed
/// writer left, and only that: a folder it did not make, whatever its name,
/// is left alone, and one it made that holds files it did not put there is
/// left and said, once. Before, every lockable folder of the staging name's
/// length was removed with all it held, and one whose marker was empty, as
/// a writer killed before it wrote its marker leaves it, was left without a
/// word, as was one that holds only the draft of a marker naming files.
TEST_P(LeftStagingFolder, IsRemovedOnlyWhenTheSetMadeItAndKnowsAllItHolds) {
  const LeftFolder &c = GetParam();
  ScratchDir dir;
  const std::string name = c.make(dir);
  ASSERT_FALSE(name.empty());
  std::map<std::string, std::string> before;
  for (const auto &entry : folderEntries(dir.path(name))) {
    before[entry.first] = entry.second;
  }
  ::testing::internal::CaptureStderr();
  {
    OutputFileSet set;
    ASSERT_TRUE(
        bool(set.add(dir.path("b.o"), describeOutputFile("the file", "b.o"))));
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  const auto after = folderEntries(dir.path(""));
  if (c.removed) {
    EXPECT_EQ(after, (std::map<std::string, std::string>{}));
  } else {
    EXPECT_EQ(after, (std::map<std::string, std::string>{{name, "dir"}}));
    EXPECT_EQ(folderEntries(dir.path(name)), before);
  }
  EXPECT_EQ(said, c.said ? "WARNING: " + dir.path(name) + c.said : "");
  // The next set again leaves it, without a word.
  ::testing::internal::CaptureStderr();
  {
    OutputFileSet set;
    ASSERT_TRUE(
        bool(set.add(dir.path("b.o"), describeOutputFile("the file", "b.o"))));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  if (!c.removed) {
    EXPECT_EQ(folderEntries(dir.path(name)), before);
  }
}

const std::string markerHeader = "tarq staging folder 1\n";

INSTANTIATE_TEST_SUITE_P(
    Table, LeftStagingFolder,
    ::testing::Values(
        LeftFolder{"a user's folder named like one",
                   [](const ScratchDir &dir) {
                     return folderWithFile(dir, ".tarq-mynotes1", "notes.txt",
                                           "mine");
                   },
                   false, nullptr},
        LeftFolder{"a user's folder of eight digits with a subfolder",
                   [](const ScratchDir &dir) {
                     return folderWithFile(dir, ".tarq-12345678",
                                           "sub/keep.txt", "mine");
                   },
                   false, nullptr},
        LeftFolder{"a user's folder with a marker of its own",
                   [](const ScratchDir &dir) {
                     return folderWithFile(dir, ".tarq-0a1b2c3d",
                                           ".tarq-staging", "my notes\n");
                   },
                   false, nullptr},
        LeftFolder{"a killed writer's", leftByAKilledWriter, true, nullptr},
        LeftFolder{"an empty marker, as a writer killed before it wrote it "
                   "in place left it",
                   [](const ScratchDir &dir) {
                     return folderWithFile(dir, ".tarq-0a1b2c3d",
                                           ".tarq-staging", "");
                   },
                   false, markerCutShort},
        LeftFolder{"a marker cut inside its header",
                   [](const ScratchDir &dir) {
                     return folderWithFile(dir, ".tarq-0a1b2c3d",
                                           ".tarq-staging", "tarq stag");
                   },
                   false, markerCutShort},
        LeftFolder{"a marker cut inside a name",
                   [](const ScratchDir &dir) {
                     const std::string name = folderWithFile(
                         dir, ".tarq-0a1b2c3d", ".tarq-staging",
                         markerHeader + std::string("a.o\0b.", 6));
                     dir.write(name + "/a.o", "staged");
                     return name;
                   },
                   false, markerCutShort},
        LeftFolder{"the empty draft of a first marker",
                   [](const ScratchDir &dir) {
                     return folderWithFile(dir, ".tarq-0a1b2c3d",
                                           ".tarq-staging.new", "");
                   },
                   true, nullptr},
        LeftFolder{"the draft of a first marker cut short",
                   [](const ScratchDir &dir) {
                     return folderWithFile(dir, ".tarq-0a1b2c3d",
                                           ".tarq-staging.new", "tarq st");
                   },
                   true, nullptr},
        LeftFolder{"a draft of a first marker with other contents",
                   [](const ScratchDir &dir) {
                     return folderWithFile(dir, ".tarq-0a1b2c3d",
                                           ".tarq-staging.new", "my notes\n");
                   },
                   false, nullptr},
        LeftFolder{"only the draft of a marker that names files",
                   [](const ScratchDir &dir) {
                     return folderWithFile(
                         dir, ".tarq-0a1b2c3d", ".tarq-staging.new",
                         markerHeader + std::string("a.o\0b.o\0", 8));
                   },
                   false, loneDraft},
        LeftFolder{"only the draft of a marker cut inside a name",
                   [](const ScratchDir &dir) {
                     return folderWithFile(
                         dir, ".tarq-0a1b2c3d", ".tarq-staging.new",
                         markerHeader + std::string("a.o\0b.", 6));
                   },
                   false, loneDraft},
        LeftFolder{"a killed writer's with the draft of its next marker",
                   [](const ScratchDir &dir) {
                     const std::string name = leftByAKilledWriter(dir);
                     dir.write(name + "/.tarq-staging.new",
                               markerHeader + std::string("a.o\0b.o", 8));
                     return name;
                   },
                   true, nullptr},
        LeftFolder{"a killed writer's with a file put there since",
                   [](const ScratchDir &dir) {
                     const std::string name = leftByAKilledWriter(dir);
                     dir.write(name + "/notes.txt", "mine");
                     return name;
                   },
                   false, holdsOthers},
        LeftFolder{"a killed writer's with a folder put there since",
                   [](const ScratchDir &dir) {
                     const std::string name = leftByAKilledWriter(dir);
                     return folderWithFile(dir, name, "sub/keep.txt", "mine");
                   },
                   false, holdsOthers}),
    [](const auto &info) { return caseName(info.param.what); });

struct KilledCommit {
  const char *what;
  /// The files of the set that the folder holds before the commit.
  std::vector<std::string> existing;
};

void PrintTo(const KilledCommit &c, std::ostream *os) { *os << c.what; }

class CommitKilledAtEachStep : public ::testing::TestWithParam<KilledCommit> {};

/// A writer killed (SIGKILL runs no handler) after any step, from the
/// making of its staging folder to its commit's last move or removal,
/// leaves a folder in which the next writer finds the whole of the old set
/// or the whole of the new, never a mix, and no staging folder. Before, the
/// next writer removed the staging folder with the files the killed commit
/// had moved aside: a new object beside an old header, the old object lost;
/// and a writer killed between making its marker and writing it left a
/// staging folder for good.
TEST_P(CommitKilledAtEachStep, LeavesTheWholeOldSetOrTheWholeNew) {
  const KilledCommit &c = GetParam();
  const char *const names[] = {"digits.o", "digits.h", "digits.weights.bin"};
  std::map<std::string, std::string> oldSet, newSet;
  for (const std::string &name : c.existing) {
    oldSet[name] = "old " + name;
  }
  for (const char *name : names) {
    newSet[name] = std::string("new ") + name;
  }
  // The exit status of a writer killed after \p killAfter steps, or the
  // steps of its whole commit.
  const auto writeInChild = [&](const ScratchDir &dir, unsigned killAfter) {
    for (const auto &entry : oldSet) {
      dir.write(entry.first, entry.second);
    }
    return inChild([&] {
      countStepsIn = dir.path("");
      killAfterStep = killAfter;
      OutputFileSet set;
      for (const auto &entry : newSet) {
        auto file = set.add(dir.path(entry.first),
                            describeOutputFile("the file", entry.first));
        if (!file) {
          return 250;
        }
        (*file)->os() << entry.second;
      }
      if (messageOf(set.commit()) != "success") {
        return 251;
      }
      return int(std::min(stepsCounted, 249u));
    });
  };
  unsigned steps = 0;
  {
    ScratchDir dir;
    steps = unsigned(writeInChild(dir, 0));
    ASSERT_EQ(folderEntries(dir.path("")), newSet);
  }
  ASSERT_GT(steps, 0u);
  ASSERT_LT(steps, 249u);
  for (unsigned k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed after step " + std::to_string(k) + " of " +
                 std::to_string(steps));
    ScratchDir dir;
    EXPECT_EQ(writeInChild(dir, k), 128 + SIGKILL);
    {
      OutputFileSet next;
      ASSERT_TRUE(bool(next.add(dir.path("other.o"),
                                describeOutputFile("the file", "other.o"))));
    }
    const auto entries = folderEntries(dir.path(""));
    EXPECT_TRUE(entries == oldSet || entries == newSet) << [&] {
      std::string listed;
      for (const auto &entry : entries) {
        listed += entry.first + ": " + entry.second + "\n";
      }
      return listed;
    }();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommitKilledAtEachStep,
    ::testing::Values(KilledCommit{"over a whole bundle",
                                   {"digits.o", "digits.h",
                                    "digits.weights.bin"}},
                      KilledCommit{"over part of a bundle", {"digits.h"}},
                      KilledCommit{"into an empty folder", {}}),
    [](const auto &info) { return caseName(info.param.what); });

/// A commit cut short whose replaced file cannot be put back, because a
/// folder took its place since, keeps its staging folder with that file in
/// it, and says so, instead of removing it with the only copy.
TEST(OutputFileSet, ACommitThatCannotBeUndoneKeepsWhatItMovedAside) {
  // Killed once a.h, the first file, is moved aside: the first step after
  // which it is gone.
  std::unique_ptr<ScratchDir> scratch;
  for (unsigned k = 1; k < 200; ++k) {
    scratch = std::make_unique<ScratchDir>();
    for (const char *name : {"a.h", "a.o"}) {
      scratch->write(name, std::string("old ") + name);
    }
    const int status = inChild([&] {
      countStepsIn = scratch->path("");
      killAfterStep = k;
      OutputFileSet set;
      for (const char *name : {"a.h", "a.o"}) {
        auto file =
            set.add(scratch->path(name), describeOutputFile(name, name));
        if (!file) {
          return 90;
        }
        (*file)->os() << "new";
      }
      return messageOf(set.commit()) == "success" ? 0 : 91;
    });
    ASSERT_EQ(status, 128 + SIGKILL) << "a.h was never moved aside";
    if (!llvm::sys::fs::exists(scratch->path("a.h"))) {
      break;
    }
  }
  const ScratchDir &dir = *scratch;
  ASSERT_FALSE(llvm::sys::fs::exists(dir.path("a.h")));
  ASSERT_EQ(::mkdir(dir.path("a.h").c_str(), 0755), 0);
  std::string staging;
  for (const auto &entry : folderEntries(dir.path(""))) {
    if (llvm::StringRef(entry.first).startswith(".tarq-")) {
      staging = dir.path(entry.first);
    }
  }
  ASSERT_FALSE(staging.empty());
  ::testing::internal::CaptureStderr();
  {
    OutputFileSet next;
    ASSERT_TRUE(
        bool(next.add(dir.path("b.o"), describeOutputFile("the file", "b.o"))));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: a commit of files into the folder of " + staging +
                " could not be finished or undone: the files it moved aside "
                "are kept in that folder\n");
  EXPECT_EQ(readBytes(staging + "/a.h.previous"), "old a.h");
  EXPECT_EQ(readBytes(dir.path("a.o")), "old a.o");
}

/// The inode number of \p path, as a journal gives it.
std::string inodeOf(const std::string &path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return std::to_string(uint64_t(st.st_ino));
}

/// NUL-ended \p fields after \p header.
std::string nulEnded(const std::string &header,
                     const std::vector<std::string> &fields) {
  std::string bytes = header;
  for (const std::string &field : fields) {
    bytes += field + std::string(1, '\0');
  }
  return bytes;
}

const char *const forgedStaging = ".tarq-0a1b2c3d";

/// Makes in \p folder the staging folder of a commit cut short, as a user
/// can forge it: a marker listing \p names, a journal of \p journal (the
/// whole file), and the staged files \p staged.
void forgeCommit(const ScratchDir &dir, const std::string &folder,
                 const std::vector<std::string> &names,
                 const std::string &journal,
                 const std::map<std::string, std::string> &staged) {
  const std::string staging = folder + "/" + forgedStaging;
  ASSERT_EQ(::mkdir(dir.path(staging).c_str(), 0700), 0);
  dir.write(staging + "/.tarq-staging",
            nulEnded("tarq staging folder 1\n", names));
  for (const auto &file : staged) {
    dir.write(staging + "/" + file.first, file.second);
  }
  dir.write(staging + "/.tarq-commit", journal);
}

struct ForgedJournal {
  const char *what;
  /// Makes the staging folder in the folder "d" of the scratch folder,
  /// which holds d/notes.txt and notes.txt.
  std::function<void(const ScratchDir &)> make;
  /// What the next set in d says of the staging folder at the path.
  std::string (*said)(const std::string &staging);
  /// Only root can give a file to another user.
  bool needsRoot{false};
};

void PrintTo(const ForgedJournal &c, std::ostream *os) { *os << c.what; }

class JournalOfAnotherFile : public ::testing::TestWithParam<ForgedJournal> {};

std::string nothingSaid(const std::string &) { return ""; }

std::string saidHoldsOthers(const std::string &staging) {
  return "WARNING: " + staging + holdsOthers;
}

std::string saidCannotBeUndone(const std::string &staging) {
  return "WARNING: a commit of files into the folder of " + staging +
         " could not be finished or undone: the files it moved aside are "
         "kept in that folder\n";
}

/// A journal that names files the commit did not move in (a user's file,
/// one outside the folder, a link, one of another user) makes the next
/// writer touch none of them: the rollback moves out only the very files
/// that the set moved in, and puts a replaced file back only where no file
/// is. Before, a journal naming notes.txt had the rollback move notes.txt
/// into the staging folder and remove it with the folder, or put a forged
/// file in its place, without a word.
TEST_P(JournalOfAnotherFile, LeavesTheFileAlone) {
  const ForgedJournal &c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.path("d").c_str(), 0777), 0);
  dir.write("d/notes.txt", "mine");
  dir.write("notes.txt", "mine outside");
  c.make(dir);
  const std::string staging = dir.path(std::string("d/") + forgedStaging);
  ::testing::internal::CaptureStderr();
  {
    OutputFileSet set;
    ASSERT_TRUE(bool(
        set.add(dir.path("d/b.o"), describeOutputFile("the file", "b.o"))));
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(readBytes(dir.path("d/notes.txt")), "mine");
  EXPECT_EQ(readBytes(dir.path("notes.txt")), "mine outside");
  EXPECT_EQ(said, c.said(staging));
  EXPECT_FALSE(llvm::sys::fs::exists(dir.path("d/b.o")));
}

const char *const v1 = "tarq commit 1\n";
const char *const v2 = "tarq commit 2\n";

INSTANTIATE_TEST_SUITE_P(
    Table, JournalOfAnotherFile,
    ::testing::Values(
        ForgedJournal{"a journal of names only, beside a staged file",
                      [](const ScratchDir &dir) {
                        forgeCommit(
                            dir, "d", {"a.o", "notes.txt"},
                            nulEnded(v1, {"a.o", "a.o.previous", "notes.txt",
                                          "notes.txt.previous"}),
                            {{"a.o", "staged"}});
                      },
                      saidHoldsOthers},
        ForgedJournal{"a journal of names only, with a forged previous file",
                      [](const ScratchDir &dir) {
                        forgeCommit(
                            dir, "d", {"notes.txt"},
                            nulEnded(v1, {"notes.txt", "notes.txt.previous"}),
                            {{"notes.txt.previous", "forged"}});
                      },
                      saidHoldsOthers},
        ForgedJournal{"an inode of no file",
                      [](const ScratchDir &dir) {
                        forgeCommit(dir, "d", {"a.o", "notes.txt"},
                                    nulEnded(v2, {"a.o", "a.o.previous", "0",
                                                  "notes.txt",
                                                  "notes.txt.previous", "0"}),
                                    {{"a.o", "staged"}});
                      },
                      nothingSaid},
        ForgedJournal{
            "the inode of a staged file",
            [](const ScratchDir &dir) {
              forgeCommit(dir, "d", {"a.o", "notes.txt"}, "",
                          {{"a.o", "staged"}});
              const std::string staged =
                  dir.path(std::string("d/") + forgedStaging + "/a.o");
              dir.write(std::string("d/") + forgedStaging + "/.tarq-commit",
                        nulEnded(v2, {"a.o", "a.o.previous", "0", "notes.txt",
                                      "notes.txt.previous", inodeOf(staged)}));
            },
            nothingSaid},
        ForgedJournal{"a forged previous file where the file is",
                      [](const ScratchDir &dir) {
                        forgeCommit(dir, "d", {"a.o", "notes.txt"},
                                    nulEnded(v2, {"a.o", "a.o.previous", "0",
                                                  "notes.txt",
                                                  "notes.txt.previous", "0"}),
                                    {{"a.o", "staged"},
                                     {"notes.txt.previous", "forged"}});
                      },
                      saidCannotBeUndone},
        ForgedJournal{
            "the inode of a file of another user",
            [](const ScratchDir &dir) {
              const std::string notes = dir.path("d/notes.txt");
              ASSERT_EQ(::chown(notes.c_str(), 65534, 65534), 0);
              forgeCommit(dir, "d", {"a.o", "notes.txt"},
                          nulEnded(v2, {"a.o", "a.o.previous", "0", "notes.txt",
                                        "notes.txt.previous", inodeOf(notes)}),
                          {{"a.o", "staged"}});
            },
            nothingSaid, true},
        ForgedJournal{
            "the inode of a link's target, through the link",
            [](const ScratchDir &dir) {
              ASSERT_EQ(::symlink("notes.txt", dir.path("d/link").c_str()), 0);
              forgeCommit(dir, "d", {"a.o", "link"},
                          nulEnded(v2, {"a.o", "a.o.previous", "0", "link",
                                        "link.previous",
                                        inodeOf(dir.path("d/notes.txt"))}),
                          {{"a.o", "staged"}});
            },
            nothingSaid},
        ForgedJournal{"a file outside the folder",
                      [](const ScratchDir &dir) {
                        forgeCommit(
                            dir, "d", {"a.o", "../notes.txt"},
                            nulEnded(v2, {"a.o", "a.o.previous", "0",
                                          "../notes.txt", "x.previous",
                                          inodeOf(dir.path("notes.txt"))}),
                            {{"a.o", "staged"}});
                      },
                      nothingSaid},
        ForgedJournal{"a file by its absolute path",
                      [](const ScratchDir &dir) {
                        const std::string notes = dir.path("d/notes.txt");
                        forgeCommit(
                            dir, "d", {"a.o"},
                            nulEnded(v2, {"a.o", "a.o.previous", "0", notes,
                                          "x.previous", inodeOf(notes)}),
                            {{"a.o", "staged"}});
                      },
                      saidHoldsOthers},
        ForgedJournal{"the parent folder",
                      [](const ScratchDir &dir) {
                        forgeCommit(dir, "d", {"a.o"},
                                    nulEnded(v2, {"a.o", "a.o.previous", "0",
                                                  "..", "x.previous", "0"}),
                                    {{"a.o", "staged"}});
                      },
                      saidHoldsOthers},
        ForgedJournal{"the marker as a moved file",
                      [](const ScratchDir &dir) {
                        forgeCommit(
                            dir, "d", {"a.o"},
                            nulEnded(v2, {".tarq-staging", "notes.txt", "0"}),
                            {{"a.o", "staged"}});
                      },
                      saidHoldsOthers}),
    [](const auto &info) { return caseName(info.param.what); });

/// A commit cut short after it moved one of its files in, over a user's
/// file, is still undone by the next writer: its own file goes and the
/// user's comes back.
TEST(OutputFileSet, AGenuineCommitCutShortIsUndone) {
  // The kill after the first move is found by trying each step.
  for (unsigned k = 1; k < 200; ++k) {
    ScratchDir dir;
    dir.write("notes.txt", "mine");
    const int status = inChild([&] {
      countStepsIn = dir.path("");
      killAfterStep = k;
      OutputFileSet set;
      for (const char *name : {"notes.txt", "a.o"}) {
        auto file = set.add(dir.path(name), describeOutputFile(name, name));
        if (!file) {
          return 90;
        }
        (*file)->os() << "new";
      }
      return messageOf(set.commit()) == "success" ? 0 : 91;
    });
    ASSERT_NE(status, 0) << "the commit ended before its first move";
    ASSERT_EQ(status, 128 + SIGKILL);
    if (readBytes(dir.path("notes.txt")) != "new") {
      continue;
    }
    ::testing::internal::CaptureStderr();
    {
      OutputFileSet next;
      ASSERT_TRUE(bool(
          next.add(dir.path("b.o"), describeOutputFile("the file", "b.o"))));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(folderEntries(dir.path("")),
              (std::map<std::string, std::string>{{"notes.txt", "mine"}}));
    return;
  }
  FAIL() << "no step moved notes.txt in";
}

//===----------------------------------------------------------------------===//
// Hard links
//===----------------------------------------------------------------------===//

/// A file that other hard links name is replaced, so that a failed write
/// never leaves it half written, and that is said: the links keep the old
/// bytes. Before, the link was lost without a word.
TEST(OutputFile, AReplacedFileWithOtherHardLinksIsSaid) {
  for (bool linked : {false, true}) {
    for (bool inSet : {false, true}) {
      SCOPED_TRACE(std::string(linked ? "linked" : "alone") +
                   (inSet ? " in a set" : ""));
      ScratchDir dir;
      const std::string path = dir.write("p.yaml", "old");
      if (linked) {
        ASSERT_EQ(::link(path.c_str(), dir.path("keep.yaml").c_str()), 0);
      }
      ::testing::internal::CaptureStderr();
      std::string message;
      if (inSet) {
        OutputFileSet set;
        auto file = set.add(path, describeOutputFile("the file", path));
        ASSERT_TRUE(bool(file));
        (*file)->os() << "new";
        message = messageOf(set.commit());
      } else {
        message = writeOutput(path, "new");
      }
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(message, "success");
      EXPECT_EQ(said, linked ? "WARNING: " + path +
                                   " is replaced by a new file: its other "
                                   "hard links keep the old contents\n"
                             : "");
      EXPECT_EQ(readBytes(path), "new");
      if (linked) {
        EXPECT_EQ(readBytes(dir.path("keep.yaml")), "old");
      }
    }
  }
}

} // namespace

// Where the programs' output files go, run as processes: paths that name
// the program's own standard streams, links to a FIFO it writes or to a
// device, a profile in a folder the user cannot write, a log folder the user
// cannot write, ONNX files through links and FIFOs, bundles whose compile is
// interrupted, and a failed constant fold said once.

#include "AddressSpaceTestSupport.h"
#include "KestrelTestSupport.h"
#include "OutputPathTestSupport.h"
#include "ToolsTestSupport.h"

#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

/// The arguments of a harrier run over the digit classifier's raw tensors,
/// with \p profile as its profile file.
std::vector<std::string> harrierArgs(const std::string &profile) {
  return {TARQ_HARRIER,
          "-m",
          Digits::model(),
          "-dump-profile=" + profile,
          "-input-dataset=input,rawbin,file," + Digits::rawbinList() + "," +
              Digits::rawbinDir()};
}

/// The arguments of a kestrel run over one digit image, with \p extra.
std::vector<std::string> kestrelArgs(const std::vector<std::string> &extra) {
  std::vector<std::string> args = {TARQ_KESTREL, "-m", Digits::model(),
                                   "-model-input=input", "-image-mode=0to1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(Digits::image(0));
  return args;
}

/// The inode of the link \p path itself, 0 when it is not a link.
ino_t linkInode(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? st.st_ino
                                                                 : 0;
}

/// The entries of \p dir, less the files that hold the run's standard
/// streams.
std::map<std::string, std::string> outputsIn(const ScratchDir &dir) {
  auto entries = folderEntries(dir.path(""));
  for (const char *stream : {".stdin", ".stdout", ".stderr"}) {
    entries.erase(stream);
  }
  return entries;
}

//===----------------------------------------------------------------------===//
// The program's own standard streams
//===----------------------------------------------------------------------===//

struct StreamPath {
  const char *what;
  std::vector<std::string> argv;
  /// Which stream the output reaches: 1 or 2.
  int stream;
  /// A text the output holds.
  std::string marker;
};

void PrintTo(const StreamPath &c, std::ostream *os) { *os << c.what; }

class OutputToOwnStream : public ::testing::TestWithParam<StreamPath> {};

/// The output reaches the stream, as it would with "-", and neither the
/// system's links nor the folder of the run change.
TEST_P(OutputToOwnStream, ReachesTheStreamAndReplacesNothing) {
  const StreamPath &c = GetParam();
  ScratchDir dir;
  const ino_t stdoutLink = linkInode("/dev/stdout");
  const ino_t stderrLink = linkInode("/dev/stderr");
  const ProgramResult r = runProgram(c.argv, dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string &reached = c.stream == 1 ? r.out : r.err;
  const std::string &other = c.stream == 1 ? r.err : r.out;
  EXPECT_NE(reached.find(c.marker), std::string::npos) << reached;
  EXPECT_EQ(other.find(c.marker), std::string::npos) << other;
  EXPECT_EQ(linkInode("/dev/stdout"), stdoutLink);
  EXPECT_EQ(linkInode("/dev/stderr"), stderrLink);
  EXPECT_EQ(outputsIn(dir), (std::map<std::string, std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputToOwnStream,
    ::testing::Values(
        // As root, a rename over /dev/stdout replaced the system's link.
        StreamPath{"a profile to dev stdout", harrierArgs("/dev/stdout"), 1,
                   "TarqToolsVersion"},
        StreamPath{"a profile to dev stderr", harrierArgs("/dev/stderr"), 2,
                   "TarqToolsVersion"},
        // A rename into /proc fails: "No such file or directory".
        StreamPath{"a profile to proc self fd 1",
                   harrierArgs("/proc/self/fd/1"), 1, "TarqToolsVersion"},
        StreamPath{"a profile to dev fd 2", harrierArgs("/dev/fd/2"), 2,
                   "TarqToolsVersion"},
        StreamPath{"a trace to dev stdout",
                   kestrelArgs({"-trace-path=/dev/stdout"}), 1,
                   "\"process_name\""},
        StreamPath{"a trace to proc self fd 2",
                   kestrelArgs({"-trace-path=/proc/self/fd/2"}), 2,
                   "\"process_name\""},
        StreamPath{"a graph drawing to dev stdout",
                   kestrelArgs({"-dump-graph-DAG=/dev/stdout"}), 1,
                   "digraph DAG {"}),
    [](const auto &info) { return caseName(info.param.what); });

/// A link to the FIFO that is the program's standard output, or to a
/// device, is written through and stays a link.
TEST(OutputThroughALink, ToTheFifoOnStandardOutputOrToADevice) {
  for (bool toFifo : {true, false}) {
    SCOPED_TRACE(toFifo ? "the FIFO of standard output" : "/dev/null");
    ScratchDir dir;
    const std::string fifo = dir.path("fifo");
    const std::string link = dir.path("p.yaml");
    int reader = -1;
    if (toFifo) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_FALSE(llvm::sys::fs::create_link("fifo", link));
    } else {
      ASSERT_FALSE(llvm::sys::fs::create_link("/dev/null", link));
    }
    const std::vector<std::string> argv = harrierArgs(link);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
      args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    const std::string errPath = dir.path(".stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out =
          ::open(toFifo ? fifo.c_str() : "/dev/null", O_WRONLY | O_NONBLOCK);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                             0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::fcntl(1, F_SETFL, O_WRONLY) < 0) {
        ::_exit(126);
      }
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    // The pipe keeps far more than the program writes: it is read after.
    const int status = waitOrKill(pid, 120);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << readBytes(errPath);
    EXPECT_NE(linkInode(link), 0u) << "the link was replaced";
    if (toFifo) {
      std::string got;
      char buffer[4096];
      for (ssize_t n; (n = ::read(reader, buffer, sizeof(buffer))) > 0;) {
        got.append(buffer, size_t(n));
      }
      ::close(reader);
      EXPECT_NE(got.find("TarqToolsVersion"), std::string::npos) << got;
    }
  }
}

//===----------------------------------------------------------------------===//
// A user who cannot write the folder
//===----------------------------------------------------------------------===//

/// Runs \p argv in \p dir as runProgram does, in a child that first runs
/// \p prepare (which returns false when it cannot ready the run, and the
/// run is then skipped with the status 77).
ProgramResult runPrepared(const std::vector<std::string> &argv,
                          const ScratchDir &dir,
                          const std::function<bool()> &prepare) {
  const std::string outPath = dir.path(".stdout");
  const std::string errPath = dir.path(".stderr");
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 ||
        ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    if (!prepare()) {
      ::_exit(77);
    }
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  return finishProgram(pid, outPath, errPath, 300);
}

/// Runs \p argv as a user of its own, with standard output and error in
/// files of \p dir.
ProgramResult runAsUserOfItsOwn(const std::vector<std::string> &argv,
                                const ScratchDir &dir) {
  const uid_t user = userOfItsOwn();
  return runPrepared(argv, dir,
                     [&] { return becomeUserWithProcesses(user, 4096); });
}

/// Why the programs cannot run as a user of their own here; empty when they
/// can.
std::string cannotRunAsAnotherUser() {
  const std::string why = cannotLimitProcesses();
  if (!why.empty()) {
    return why;
  }
  const std::string unreachable = unreachableForAUserOfItsOwn(
      {Digits::model(), Digits::rawbinList(), Digits::rawbin(0)},
      TARQ_HARRIER);
  return unreachable.empty() ? ""
                             : "a user of its own cannot reach " + unreachable;
}

/// A scratch folder that others may search, holding a folder "closed"
/// that only root may write.
struct ClosedFolder {
  ScratchDir dir;
  std::string path = dir.path("closed");
  ClosedFolder() {
    EXPECT_EQ(::chmod(dir.path("").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
  }
};

TEST(OutputInAClosedFolder, AWritableProfileIsWrittenInPlace) {
  const std::string why = cannotRunAsAnotherUser();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  ClosedFolder closed;
  const std::string profile = closed.path + "/p.yaml";
  {
    std::ofstream(profile) << "old";
  }
  ASSERT_EQ(::chown(profile.c_str(), userOfItsOwn(), gid_t(userOfItsOwn())),
            0);
  struct stat before;
  ASSERT_EQ(::stat(profile.c_str(), &before), 0);
  const ProgramResult r = runAsUserOfItsOwn(harrierArgs(profile), closed.dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat after;
  ASSERT_EQ(::stat(profile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readProfile(profile).infos.size(),
            readProfile(recordDigitsProfile(closed.dir, "ref.yaml"))
                .infos.size());
  EXPECT_EQ(folderEntries(closed.path).size(), 1u);
}

struct LogRun {
  const char *name;
  std::vector<std::string> argv;
};

void PrintTo(const LogRun &c, std::ostream *os) { *os << c.name; }

class LogFolderOfAnotherUser : public ::testing::TestWithParam<LogRun> {};

/// A log folder the user cannot write is refused at the start, as a missing
/// one is, instead of a run without its log.
TEST_P(LogFolderOfAnotherUser, IsRefusedAtTheStart) {
  const std::string why = cannotRunAsAnotherUser();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  const LogRun &c = GetParam();
  ClosedFolder closed;
  std::vector<std::string> argv = c.argv;
  argv.push_back("-log_dir=" + closed.path);
  const ProgramResult r = runAsUserOfItsOwn(argv, closed.dir);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ERROR: " + std::string(c.name) +
                       ": for the --log_dir option: cannot write into the "
                       "folder '" +
                       closed.path + "': Permission denied\n");
  EXPECT_EQ(folderEntries(closed.path).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LogFolderOfAnotherUser,
    ::testing::Values(
        LogRun{"kestrel", kestrelArgs({})},
        LogRun{"harrier", harrierArgs("/dev/null")},
        LogRun{"osprey",
               {TARQ_OSPREY, "-m", Digits::model(), "-load-profile=/dev/null",
                "-image-mode=0to1", "-dataset-file=" + Digits::labelledList(),
                "-dataset-path=" + Digits::images(),
                "-dump-tuned-profile=/dev/null"}}),
    [](const auto &info) { return std::string(info.param.name); });

/// Puts the calling child in a mount namespace of its own with a tmpfs of
/// \p size bytes on \p folder, filled but for \p room bytes: a file system
/// that is full, or nearly.
bool mountFullFileSystem(const std::string &folder, size_t size, size_t room) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tarq-test-full", folder.c_str(), "tmpfs", 0,
              ("size=" + std::to_string(size) + ",mode=777").c_str()) != 0) {
    return false;
  }
  const int fd =
      ::open((folder + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return false;
  }
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  // The room that is left is made by shortening the filler.
  struct stat st;
  return ::stat((folder + "/.filler").c_str(), &st) == 0 &&
         ::truncate((folder + "/.filler").c_str(),
                    st.st_size > off_t(room) ? st.st_size - off_t(room) : 0) ==
             0;
}

struct UnusableLogFolder {
  const char *what;
  /// The log folder, given the run's folder.
  std::function<std::string(const ScratchDir &)> folder;
  /// Readies the run's child for the log folder; false when it cannot.
  std::function<bool(const std::string &folder)> prepare;
  std::string reason;
};

void PrintTo(const UnusableLogFolder &c, std::ostream *os) { *os << c.what; }

class LogFolderThatTakesNoFile
    : public ::testing::TestWithParam<UnusableLogFolder> {};

/// A log folder that cannot hold a log file is refused at the start with
/// the reason, instead of a run whose log is silently lost.
TEST_P(LogFolderThatTakesNoFile, IsRefusedAtTheStart) {
  const UnusableLogFolder &c = GetParam();
  ScratchDir dir;
  const std::string folder = c.folder(dir);
  const ProgramResult r = runPrepared(kestrelArgs({"-log_dir=" + folder}), dir,
                                      [&] { return c.prepare(folder); });
  if (r.exitCode == 77) {
    GTEST_SKIP() << "no mount namespace with a file system of its own can "
                    "be made here";
  }
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ERROR: kestrel: for the --log_dir option: cannot write "
                   "into the folder '" +
                       folder + "': " + c.reason + "\n");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFolderThatTakesNoFile,
    ::testing::Values(
        UnusableLogFolder{
            "a folder of the kernel's",
            [](const ScratchDir &) { return std::string("/proc/self/fd"); },
            [](const std::string &) { return true; },
            "it is a folder of the kernel's, which holds no files"},
        UnusableLogFolder{"a full file system",
                          [](const ScratchDir &dir) {
                            const std::string folder = dir.path("logs");
                            ::mkdir(folder.c_str(), 0755);
                            return folder;
                          },
                          [](const std::string &folder) {
                            return mountFullFileSystem(folder, 64 << 10, 0);
                          },
                          "No space left on device"}),
    [](const auto &info) { return caseName(info.param.what); });

/// A log that fills its file system during the run is said once on
/// standard error, and the run goes on.
TEST(LogFolderThatFills, IsSaidOnce) {
  ScratchDir dir;
  const std::string folder = dir.path("logs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // Room for the check at the start and for the first page of the log, not
  // for the whole log of a run that compiles for eight devices.
  const ProgramResult r = runPrepared(
      kestrelArgs({"-log_dir=" + folder, "-num-devices=8",
                   "-run-all-inputs-on-all-devices"}),
      dir, [&] { return mountFullFileSystem(folder, 64 << 10, 4096); });
  if (r.exitCode == 77) {
    GTEST_SKIP() << "no mount namespace with a file system of its own can "
                    "be made here";
  }
  EXPECT_EQ(r.exitCode, 0) << r.err;
  unsigned said = 0;
  for (const std::string &line : linesOf(r.err)) {
    said +=
        line.rfind("WARNING: kestrel: could not write the log file " + folder +
                       "/kestrel.",
                   0) == 0 &&
        llvm::StringRef(line).endswith(" (No space left on device): the log "
                                       "stops there and the run goes on");
  }
  EXPECT_EQ(said, 1u) << r.err;
}

/// A profile that is a FIFO (or a device, or a folder) is refused at once
/// instead of a read that waits for a writer.
TEST(ProfileToLoad, ThatIsNotARegularFileIsRefusedAtOnce) {
  ScratchDir dir;
  const std::string fifo = dir.path("p.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    const char *what;
    std::vector<std::string> argv;
  } cases[] = {
      {"kestrel", kestrelArgs({"-load-profile=" + fifo})},
      {"osprey",
       {TARQ_OSPREY, "-m", Digits::model(), "-load-profile=" + fifo,
        "-image-mode=0to1", "-dataset-file=" + Digits::labelledList(),
        "-dataset-path=" + Digits::images(),
        "-dump-tuned-profile=" + dir.path("tuned.yaml")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult r = runProgram(withDeadline(c.argv, 120), dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ERROR: Cannot read the profile file '" + fifo +
                         "': it is a FIFO, not a regular file\n"),
              std::string::npos)
        << r.err;
  }
}

/// A profile written over a file that other hard links name replaces it,
/// and says that the links keep the old profile.
TEST(ProfileWithOtherHardLinks, IsReplacedAndSaid) {
  ScratchDir dir;
  const std::string profile = dir.write("p.yaml", "old");
  const std::string link = dir.path("kept.yaml");
  ASSERT_EQ(::link(profile.c_str(), link.c_str()), 0);
  const ProgramResult r = runProgram(harrierArgs(profile), dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "WARNING: " + profile +
                       " is replaced by a new file: its other hard links "
                       "keep the old contents\n");
  EXPECT_EQ(readBytes(link), "old");
  EXPECT_FALSE(readProfile(profile).infos.empty());
}

/// A descriptor of another process is refused at the start with the reason,
/// not as a missing file.
TEST(ProfileToAnotherProcessDescriptor, IsRefusedWithTheReason) {
  ScratchDir dir;
  const std::string test = std::to_string(::getpid());
  const std::string path = "/proc/" + test + "/fd/1";
  const ProgramResult r = runProgram(harrierArgs(path), dir);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ERROR: Cannot write the file " + path +
                       " of -dump-profile: it names a descriptor of another "
                       "process (" +
                       test + "), not a file that this process can replace\n");
  EXPECT_EQ(r.out, "");
}

struct ProfileFolderRun {
  const char *what;
  /// The program's arguments for the profile \p profile; what they read
  /// goes into \p dir.
  std::function<std::vector<std::string>(const std::string &profile,
                                         const ScratchDir &dir)>
      argv;
  /// The option that names the profile.
  const char *option;
  /// The folder is closed to the user who runs the program; else it does
  /// not exist.
  bool closed;
};

void PrintTo(const ProfileFolderRun &c, std::ostream *os) { *os << c.what; }

class ProfileFolder : public ::testing::TestWithParam<ProfileFolderRun> {};

/// A profile whose folder is missing or cannot be written is refused at the
/// start, before the model is compiled and run, instead of after the run.
TEST_P(ProfileFolder, IsRefusedAtTheStart) {
  const ProfileFolderRun &c = GetParam();
  if (c.closed) {
    const std::string why = cannotRunAsAnotherUser();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  ClosedFolder closed;
  const std::string profile =
      c.closed ? closed.path + "/p.yaml" : closed.dir.path("none/p.yaml");
  const std::vector<std::string> argv = c.argv(profile, closed.dir);
  const ProgramResult r = c.closed ? runAsUserOfItsOwn(argv, closed.dir)
                                   : runProgram(argv, closed.dir);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "ERROR: Cannot write the file " + profile + " of -" + c.option +
                ": " +
                (c.closed ? "Permission denied" : "No such file or directory") +
                "\n");
  // Nothing of the run was printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(folderEntries(closed.path).size(), 0u);
}

std::vector<std::string> harrierProfileArgs(const std::string &profile,
                                            const ScratchDir &) {
  return harrierArgs(profile);
}

/// An osprey run that tunes a real profile: before, it was the end of the
/// tuning that met the folder.
std::vector<std::string> ospreyArgs(const std::string &profile,
                                    const ScratchDir &dir) {
  return {TARQ_OSPREY,
          "-m",
          Digits::model(),
          "-load-profile=" + recordDigitsProfile(dir, "in.yaml"),
          "-image-mode=0to1",
          "-dataset-file=" + Digits::labelledList(),
          "-dataset-path=" + Digits::images(),
          "-dump-tuned-profile=" + profile};
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProfileFolder,
    ::testing::Values(
        ProfileFolderRun{"harrier missing folder", harrierProfileArgs,
                         "dump-profile", false},
        ProfileFolderRun{"harrier closed folder", harrierProfileArgs,
                         "dump-profile", true},
        ProfileFolderRun{"kestrel missing folder",
                         [](const std::string &profile, const ScratchDir &) {
                           return kestrelArgs({"-dump-profile=" + profile});
                         },
                         "dump-profile", false},
        ProfileFolderRun{"osprey missing folder", ospreyArgs,
                         "dump-tuned-profile", false},
        ProfileFolderRun{"osprey closed folder", ospreyArgs,
                         "dump-tuned-profile", true}),
    [](const auto &info) { return caseName(info.param.what); });

//===----------------------------------------------------------------------===//
// Debug instrumentation files
//===----------------------------------------------------------------------===//

struct DebugFile {
  const char *what;
  /// The file of the instrumentation folder that is made beforehand; a
  /// "%04d" in it stands for every dump of the run.
  const char *name;
  /// It is made a FIFO; else a link to a file outside the folder.
  bool fifo;
  /// The run's exit code.
  int exitCode;
  /// A line of standard error that says why the FIFO is refused.
  std::string refusal = "";
};

void PrintTo(const DebugFile &c, std::ostream *os) { *os << c.what; }

class DebugInstrumentationFile : public ::testing::TestWithParam<DebugFile> {};

/// The files of -instrument-debug-dir that the compiled code and the
/// instrumentation write are written as every output file is: a link is
/// replaced and its target left alone, a FIFO is refused unopened.
TEST_P(DebugInstrumentationFile, IsWrittenLikeEveryOutputFile) {
  const DebugFile &c = GetParam();
  ScratchDir dir, elsewhere;
  const std::string debug = dir.path("debug");
  ASSERT_EQ(::mkdir(debug.c_str(), 0755), 0);
  const std::string target = elsewhere.write("target", "keep");
  // The run makes 24 dumps; those folded with the model's constants are
  // written before the compiled code runs.
  std::vector<std::string> paths;
  for (int dump = 0; dump < (std::strstr(c.name, "%") ? 24 : 1); dump++) {
    paths.push_back(debug + "/" + strFormat(c.name, dump));
  }
  const std::string &path = paths[0];
  std::unique_ptr<WatchedFifo> fifo;
  if (c.fifo) {
    fifo = std::make_unique<WatchedFifo>(path);
  } else {
    for (const std::string &link : paths) {
      ASSERT_FALSE(llvm::sys::fs::create_link(target, link));
    }
  }
  const ProgramResult r = runProgram(
      kestrelArgs({"-backend=CPU", "-minibatch=0", "-instrument-debug",
                   "-instrument-debug-format=bin",
                   "-instrument-debug-dir=" + debug}),
      dir);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(readBytes(target), "keep");
  if (c.fifo) {
    EXPECT_FALSE(fifo->wasOpened());
    EXPECT_TRUE(fifo->isStillAFifo());
    std::string refusal = c.refusal;
    refusal.replace(refusal.find("PATH"), 4, path);
    EXPECT_NE(r.err.find(refusal + "\n"), std::string::npos) << r.err;
  } else {
    for (const std::string &link : paths) {
      EXPECT_EQ(linkInode(link), 0u) << link;
      EXPECT_NE(readBytes(link), "") << link;
    }
  }
  // The folder holds the dumps and nothing left of their writing.
  for (const auto &entry : folderEntries(debug)) {
    EXPECT_FALSE(llvm::StringRef(entry.first).startswith(".tarq-"))
        << entry.first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugInstrumentationFile,
    ::testing::Values(
        // The compiled code opened its dumps with fopen: through the link,
        // and into the FIFO, where no reader would have blocked the run.
        DebugFile{"tensor dumps through links", "data%04d.bin", false, 0},
        // The dump is left out, and the run goes on.
        DebugFile{"a tensor dump to a FIFO", "data0001.bin", true, 0,
                  "Could not open the file: PATH (it is a FIFO, not a regular "
                  "file)"},
        DebugFile{"the list of the dumps through a link",
                  "instrument-debug.info", false, 0},
        // Refused before the compile, which would write it.
        DebugFile{"the list of the dumps to a FIFO", "instrument-debug.info",
                  true, 1,
                  "ERROR: Cannot write the file PATH of -instrument-debug-dir: "
                  "it is a FIFO, not a regular file"}),
    [](const auto &info) { return caseName(info.param.what); });

//===----------------------------------------------------------------------===//
// ONNX files
//===----------------------------------------------------------------------===//

/// Writes a small network to \p path as an ONNX file: the error message, or
/// "success".
std::string writeOnnx(const std::string &path) {
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *in =
      M.createPlaceholder(ElemKind::FloatTy, {1, 4}, "in", false);
  F->createSave("out", F->createRelu("relu", in));
  Error err = Error::empty();
  ONNXModelWriter(path, *F, 7, 13, &err);
  return messageOf(std::move(err));
}

TEST(OnnxOutput, IsWrittenLikeEveryOutputFile) {
  {
    SCOPED_TRACE("a link is replaced and its target left alone");
    ScratchDir dir, elsewhere;
    const std::string target = elsewhere.write("target", "keep");
    const std::string link = dir.path("m.onnx");
    ASSERT_FALSE(llvm::sys::fs::create_link(target, link));
    EXPECT_EQ(writeOnnx(link), "success");
    EXPECT_EQ(readBytes(target), "keep");
    EXPECT_EQ(linkInode(link), 0u);
    const auto entries = folderEntries(dir.path(""));
    ASSERT_EQ(entries.size(), 1u);
    onnx::ModelProto model;
    EXPECT_TRUE(model.ParseFromString(entries.at("m.onnx")));
    EXPECT_EQ(model.graph().node_size(), 1);
  }
  {
    SCOPED_TRACE("a FIFO is refused unopened, and the message says why");
    ScratchDir dir;
    const std::string path = dir.path("m.onnx");
    WatchedFifo fifo(path);
    EXPECT_EQ(writeOnnx(path), "Can't find the output file name: " + path +
                                   " (it is a FIFO, not a regular file)");
    EXPECT_FALSE(fifo.wasOpened());
    EXPECT_TRUE(fifo.isStillAFifo());
  }
  {
    SCOPED_TRACE("a read-only file is refused and kept, and the message says "
                 "why");
    ScratchDir dir;
    const std::string path = dir.write("m.onnx", "keep");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(writeOnnx(path), "Can't find the output file name: " + path +
                                   " (it is a read-only file)");
    EXPECT_EQ(readBytes(path), "keep");
  }
}

//===----------------------------------------------------------------------===//
// Interrupted bundles
//===----------------------------------------------------------------------===//

/// The staging folders in \p dir.
std::vector<std::string> stagingFoldersIn(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &entry : folderEntries(dir)) {
    if (llvm::StringRef(entry.first).startswith(".tarq-")) {
      found.push_back(entry.first);
    }
  }
  return found;
}

/// SIGINT and SIGTERM during the compile of a bundle leave no staging folder
/// in the destination, wherever in the compile they come.
TEST(InterruptedBundle, LeavesNoStagingFolder) {
  for (int signal : {SIGINT, SIGTERM}) {
    for (unsigned delayMs : {300u, 900u, 1500u}) {
      SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") +
                   " after " + std::to_string(delayMs) + " ms");
      ScratchDir dir;
      const std::string bundle = dir.path("b");
      ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
      const std::vector<std::string> argv = {TARQ_KESTREL, "-m",
                                             Digits::model(), "-backend=CPU",
                                             "-emit-bundle=" + bundle};
      std::vector<char *> args;
      for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
      }
      args.push_back(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
            ::dup2(null, 2) < 0) {
          ::_exit(126);
        }
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ::kill(pid, signal);
      const int status = waitOrKill(pid, 120);
      EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), signal);
      }
      EXPECT_EQ(stagingFoldersIn(bundle), std::vector<std::string>{});
    }
  }
}

/// Makes the empty bundle folder "b" in \p dir; its path.
std::string makeBundleFolder(const ScratchDir &dir) {
  const std::string bundle = dir.path("b");
  EXPECT_EQ(::mkdir(bundle.c_str(), 0755), 0) << bundle;
  return bundle;
}

/// Starts kestrel writing the digits bundle into \p bundle, its standard
/// streams on /dev/null or standard error into \p errors, with core files
/// off, \p signal ignored (unless it is 0) and files no larger than
/// \p fileLimit bytes (unless it is 0).
pid_t startBundleWrite(const std::string &bundle,
                       const std::string &errors = "", int ignored = 0,
                       rlim_t fileLimit = 0) {
  const std::vector<std::string> argv = {TARQ_KESTREL, "-m", Digits::model(),
                                         "-backend=CPU",
                                         "-emit-bundle=" + bundle};
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int null = ::open("/dev/null", O_RDWR);
    const int err = errors.empty() ? null
                                   : ::open(errors.c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const struct rlimit noCore = {0, 0};
    const struct rlimit files = {fileLimit, fileLimit};
    if (null < 0 || err < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0 ||
        (fileLimit && ::setrlimit(RLIMIT_FSIZE, &files) != 0)) {
      ::_exit(126);
    }
    if (ignored) {
      ::signal(ignored, SIG_IGN);
    }
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  return pid;
}

/// Waits, two minutes at most, until a staging folder appears in the folder
/// that \p watch (an inotify descriptor) watches for new entries.
bool waitForStaging(int watch) {
  alignas(struct inotify_event) char events[4096];
  struct pollfd wait = {watch, POLLIN, 0};
  while (::poll(&wait, 1, 120000) > 0) {
    const ssize_t size = ::read(watch, events, sizeof(events));
    for (ssize_t at = 0; at < size;) {
      const auto *event =
          reinterpret_cast<const struct inotify_event *>(events + at);
      if (event->len && llvm::StringRef(event->name).startswith(".tarq-")) {
        return true;
      }
      at += ssize_t(sizeof(struct inotify_event) + event->len);
    }
  }
  return false;
}

/// Waits, two minutes at most, until the file \p path holds \p text.
bool waitForText(const std::string &path, const std::string &text) {
  for (unsigned ms = 0; ms < 120000; ms += 10) {
    if (readBytes(path).find(text) != std::string::npos) {
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

struct StagedSignal {
  const char *what;
  int signal;
  /// The program is started with the signal ignored.
  bool ignored;
};

void PrintTo(const StagedSignal &c, std::ostream *os) { *os << c.what; }

class InterruptedBundle : public ::testing::TestWithParam<StagedSignal> {};

/// A signal that comes while the bundle's files wait in their staging folder
/// removes the folder as it ends the program; one that the program was
/// started with ignored stays ignored, and the bundle is written whole.
TEST_P(InterruptedBundle, WhileItsFilesAreStaged) {
  const StagedSignal &c = GetParam();
  ScratchDir dir;
  const std::string bundle = makeBundleFolder(dir);
  // The staging folder is made in the last moments of the compile: the
  // signal is sent the moment it appears.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, bundle.c_str(), IN_CREATE), 0);
  const pid_t pid = startBundleWrite(bundle, "", c.ignored ? c.signal : 0);
  const bool staged = waitForStaging(watch);
  ::kill(pid, c.signal);
  ::close(watch);
  const int status = waitOrKill(pid, 120);
  EXPECT_TRUE(staged);
  if (c.ignored) {
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(readBytes(bundle + "/digits.h"), "");
    EXPECT_NE(readBytes(bundle + "/digits.o"), "");
  } else if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), c.signal);
  } else {
    // The files were in place before the signal came.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(stagingFoldersIn(bundle), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedBundle,
    ::testing::Values(
        StagedSignal{"SIGINT", SIGINT, false},
        StagedSignal{"SIGTERM", SIGTERM, false},
        // A terminal that closes: the staging folder was left behind.
        StagedSignal{"SIGHUP", SIGHUP, false},
        StagedSignal{"SIGQUIT", SIGQUIT, false},
        // Started under nohup or in the background of a shell: the handler
        // of the crash reports took the signal over, and the staging folder
        // was removed under the running compile.
        StagedSignal{"ignored SIGINT", SIGINT, true},
        StagedSignal{"ignored SIGTERM", SIGTERM, true},
        StagedSignal{"ignored SIGHUP", SIGHUP, true},
        StagedSignal{"ignored SIGQUIT", SIGQUIT, true}),
    [](const auto &info) { return caseName(info.param.what); });

/// A staging folder that a killed writer left (SIGKILL runs no handler) is
/// removed by the next bundle written into its folder; one whose writer
/// still holds it is not.
TEST(InterruptedBundle, TheNextWriteRemovesWhatAKilledWriterLeft) {
  for (bool ownerLives : {false, true}) {
    SCOPED_TRACE(ownerLives ? "its writer lives" : "its writer was killed");
    ScratchDir dir;
    const std::string bundle = makeBundleFolder(dir);
    // A writer of the bundle's files killed while they are staged.
    const pid_t pid = ::fork();
    if (pid == 0) {
      OutputFileSet set;
      const std::string path = bundle + "/digits.weights.bin";
      auto file = set.add(path, describeOutputFile("the weights", path));
      if (!file) {
        ::_exit(90);
      }
      (*file)->os() << std::string(4096, 'w');
      (*file)->os().flush();
      ::raise(SIGKILL);
      ::_exit(91);
    }
    waitOrKill(pid, 120);
    const std::vector<std::string> left = stagingFoldersIn(bundle);
    ASSERT_EQ(left.size(), 1u);
    // A living writer holds its staging folder locked.
    int lock = -1;
    if (ownerLives) {
      lock = ::open((bundle + "/" + left[0]).c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    const ProgramResult r =
        runProgram({TARQ_KESTREL, "-m", Digits::model(), "-backend=CPU",
                    "-emit-bundle=" + bundle},
                   dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(stagingFoldersIn(bundle),
              ownerLives ? left : std::vector<std::string>{});
    EXPECT_NE(readBytes(bundle + "/digits.h"), "");
    if (lock >= 0) {
      ::close(lock);
    }
  }
}

struct HeldBundleFolder {
  const char *what;
  /// What is sent once kestrel says it waits; 0 lets the lock go.
  int signal;
};

void PrintTo(const HeldBundleFolder &c, std::ostream *os) { *os << c.what; }

class BundleFolderLockedByAnother
    : public ::testing::TestWithParam<HeldBundleFolder> {};

/// A bundle folder whose lock another process holds (flock F sleep 200) is
/// waited for, and kestrel says so: it writes the bundle once the lock is
/// let go, and a signal that ends it ends it by that signal. It used to
/// wait without a word, and a SIGQUIT was swallowed by the crash handler.
TEST_P(BundleFolderLockedByAnother, IsWaitedForAndSaid) {
  const HeldBundleFolder &c = GetParam();
  ScratchDir dir;
  const std::string bundle = makeBundleFolder(dir);
  const int held = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string errors = dir.path("stderr");
  const pid_t pid = startBundleWrite(bundle, errors);
  const std::string waiting =
      "WARNING: another process holds the lock of the folder " + bundle +
      "; waiting up to 30 seconds for it\n";
  EXPECT_TRUE(waitForText(errors, waiting)) << readBytes(errors);
  if (c.signal) {
    ::kill(pid, c.signal);
  } else {
    ::close(held);
  }
  const int status = waitOrKill(pid, 120);
  if (c.signal) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
        << (WIFEXITED(status) ? "exited with " : "ended by signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    ::close(held);
    EXPECT_EQ(folderEntries(bundle), (std::map<std::string, std::string>{}));
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readBytes(errors), waiting);
    EXPECT_NE(readBytes(bundle + "/digits.o"), "");
    EXPECT_EQ(stagingFoldersIn(bundle), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BundleFolderLockedByAnother,
    ::testing::Values(HeldBundleFolder{"then let go", 0},
                      HeldBundleFolder{"then SIGQUIT", SIGQUIT},
                      HeldBundleFolder{"then SIGINT", SIGINT}),
    [](const auto &info) { return caseName(info.param.what); });

/// A bundle whose files grow past "ulimit -f" is a failed write that says
/// so and leaves the folder as it was, instead of an end by SIGXFSZ that
/// left its staging folder.
TEST(BundlePastTheFileSizeLimit, IsAnErrorAndLeavesTheFolderAsItWas) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over an old bundle" : "into an empty folder");
    ScratchDir dir;
    const std::string bundle = makeBundleFolder(dir);
    if (existed) {
      for (const char *name : {"digits.o", "digits.h", "digits.weights.bin"}) {
        std::ofstream(bundle + "/" + name) << "old";
      }
    }
    const auto before = folderEntries(bundle);
    const std::string errors = dir.path("stderr");
    const pid_t pid = startBundleWrite(bundle, errors, 0, 4096);
    const int status = waitOrKill(pid, 120);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << (WIFEXITED(status) ? "exited with " : "ended by signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    const std::string said = readBytes(errors);
    EXPECT_EQ(said.rfind("ERROR: ", 0), 0u) << said;
    EXPECT_NE(said.find(" (File too large)\n"), std::string::npos) << said;
    EXPECT_EQ(folderEntries(bundle), before);
  }
}

//===----------------------------------------------------------------------===//
// A failed constant fold
//===----------------------------------------------------------------------===//

/// y = a / z + x with constant int32 a and z, z holding a zero: the fold of
/// the division fails on the interpreter.
std::string writeDivisionByZeroModel(const ScratchDir &dir) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("divzero");
  for (const auto &init : {std::make_pair("a", 4), std::make_pair("z", 0)}) {
    onnx::TensorProto *t = graph->add_initializer();
    t->set_name(init.first);
    t->set_data_type(onnx::TensorProto::INT32);
    t->add_dims(2);
    t->add_int32_data(init.second);
    t->add_int32_data(init.second + 2);
  }
  onnx::NodeProto *div = graph->add_node();
  div->set_op_type("Div");
  div->add_input("a");
  div->add_input("z");
  div->add_output("q");
  onnx::NodeProto *add = graph->add_node();
  add->set_op_type("Add");
  add->add_input("q");
  add->add_input("x");
  add->add_output("y");
  for (const char *name : {"x", "y"}) {
    onnx::ValueInfoProto *v =
        std::string(name) == "x" ? graph->add_input() : graph->add_output();
    v->set_name(name);
    auto *tensor = v->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::INT32);
    tensor->mutable_shape()->add_dim()->set_dim_value(2);
  }
  std::string bytes;
  EXPECT_TRUE(model.SerializeToString(&bytes));
  return dir.write("divzero.onnx", bytes);
}

TEST(FailedConstantFold, IsSaidOnce) {
  ScratchDir dir;
  const std::string model = writeDivisionByZeroModel(dir);
  const int32_t x[2] = {1, 2};
  const std::string tensor = dir.write(
      "x.bin", std::string(reinterpret_cast<const char *>(x), sizeof(x)));
  const std::string list = dir.write("x.lst", "x.bin\n");
  const struct {
    const char *what;
    std::vector<std::string> argv;
  } cases[] = {
      {"kestrel writing a bundle",
       {TARQ_KESTREL, "-m", model, "-model-input=x,int32,[2]", "-backend=CPU",
        "-emit-bundle=" + dir.path("b")}},
      {"harrier recording a profile",
       {TARQ_HARRIER, "-m", model, "-model-input=x,int32,[2]",
        "-input-dataset=x,rawbin,file," + list + "," + dir.path(""),
        "-dump-profile=" + dir.path("p.yaml")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult r = runProgram(c.argv, dir);
    unsigned said = 0;
    for (const std::string &line : linesOf(r.err)) {
      said += line.find("integer division 4 / 0") != std::string::npos;
    }
    EXPECT_EQ(said, 1u) << r.err;
    EXPECT_EQ(r.err.find("Error return stack"), std::string::npos) << r.err;
  }
}

} // namespace

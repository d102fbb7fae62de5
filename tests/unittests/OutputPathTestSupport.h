#ifndef TARQ_TESTS_OUTPUTPATHTESTSUPPORT_H
#define TARQ_TESTS_OUTPUTPATHTESTSUPPORT_H

// What the tests of output files share: a FIFO that tells whether anything
// opened it, the entries of a folder, and programs run with a deadline.

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"

#include "gtest/gtest.h"

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarq {
namespace testing_support {

/// A FIFO made at a path, whose read end the test holds: an open for
/// writing then neither blocks nor fails, and wasOpened() sees it.
class WatchedFifo {
public:
  explicit WatchedFifo(const std::string &path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader_, 0) << path;
    // Watched after the test's own open.
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch_, 0);
    EXPECT_GE(::inotify_add_watch(watch_, path.c_str(), IN_OPEN), 0) << path;
  }
  ~WatchedFifo() {
    ::close(watch_);
    ::close(reader_);
  }
  WatchedFifo(const WatchedFifo &) = delete;
  WatchedFifo &operator=(const WatchedFifo &) = delete;

  /// Whether anything opened the FIFO since it was made.
  bool wasOpened() const {
    char events[4096];
    return ::read(watch_, events, sizeof(events)) > 0;
  }
  /// Whether the path still is the FIFO (nothing replaced it).
  bool isStillAFifo() const {
    struct stat st;
    return ::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }

private:
  std::string path_;
  int reader_{-1};
  int watch_{-1};
};

/// The entries of the folder \p dir (hidden ones too) with what each is:
/// "dir", "link", "fifo", or the bytes of a regular file.
inline std::map<std::string, std::string>
folderEntries(const std::string &dir) {
  std::map<std::string, std::string> entries;
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator it(dir, EC, /*follow=*/false), end;
       !EC && it != end; it.increment(EC)) {
    const std::string name = llvm::sys::path::filename(it->path()).str();
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) {
      entries[name] = "?";
    } else if (S_ISDIR(st.st_mode)) {
      entries[name] = "dir";
    } else if (S_ISLNK(st.st_mode)) {
      entries[name] = "link";
    } else if (S_ISFIFO(st.st_mode)) {
      entries[name] = "fifo";
    } else {
      auto bytes =
          llvm::MemoryBuffer::getFile(it->path(), /*IsText=*/false,
                                      /*RequiresNullTerminator=*/false);
      entries[name] = bytes ? (*bytes)->getBuffer().str() : "?";
    }
  }
  return entries;
}

/// \p argv run under coreutils' timeout, which kills the program after
/// \p seconds (its status is then 137).
inline std::vector<std::string>
withDeadline(const std::vector<std::string> &argv, unsigned seconds) {
  llvm::ErrorOr<std::string> timeout = llvm::sys::findProgramByName("timeout");
  EXPECT_TRUE(bool(timeout)) << "timeout is not on the search path";
  std::vector<std::string> run = {timeout ? *timeout : "timeout", "-s", "KILL",
                                  std::to_string(seconds)};
  run.insert(run.end(), argv.begin(), argv.end());
  return run;
}

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_OUTPUTPATHTESTSUPPORT_H

#include "tarq/Support/OutputFile.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <streambuf>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarq {

using ErrorCode = ErrorValue::ErrorCode;

namespace {

std::string errnoMessage(int error) {
  return std::error_code(error, std::generic_category()).message();
}

/// The folder of \p path, "." for a name without one.
std::string folderOf(llvm::StringRef path) {
  llvm::StringRef dir = llvm::sys::path::parent_path(path);
  return dir.empty() ? "." : dir.str();
}

const char *const characterDeviceReason =
    "it is a character device, not a regular file";

/// A descriptor of a process, as a path under /proc names it.
struct ProcessDescriptor {
  /// The process (or thread) whose folder the path is in.
  unsigned process{0};
  /// -1 for a path that names no descriptor.
  int fd{-1};
};

bool isNumber(llvm::StringRef text) {
  return !text.empty() &&
         llvm::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

/// The descriptor N of the process P when \p folder, a real path, is the
/// descriptor folder of P (/proc/P/fd or /proc/P/task/<tid>/fd) and \p name
/// is N.
ProcessDescriptor descriptorIn(llvm::StringRef folder, llvm::StringRef name) {
  unsigned fd = 0;
  if (!isNumber(name) || name.getAsInteger(10, fd) ||
      fd > unsigned(INT32_MAX) || !folder.consume_back("/fd") ||
      !folder.consume_front("/proc/")) {
    return {};
  }
  const llvm::StringRef pid =
      folder.take_until([](char c) { return c == '/'; });
  folder = folder.drop_front(pid.size());
  unsigned process = 0;
  if (!isNumber(pid) || pid.getAsInteger(10, process)) {
    return {};
  }
  // Threads of the process share its descriptors.
  if (!folder.empty() &&
      !(folder.consume_front("/task/") && isNumber(folder))) {
    return {};
  }
  return {process, int(fd)};
}

/// Whether \p process is this process or one of its threads.
bool isThisProcess(unsigned process) {
  return process == unsigned(::getpid()) ||
         ::access(("/proc/self/task/" + std::to_string(process)).c_str(),
                  F_OK) == 0;
}

/// The descriptor that \p path ends at, however it is spelled (/dev/stdout,
/// //dev/./stdout, "stdout" in /dev, a link to /dev/stderr, /dev/fd/N,
/// /proc/thread-self/fd/N, /proc/P/fd/N of another process); none for any
/// other path. Each folder on the way is made real and each link followed,
/// except the last links, which lead to the files themselves. Such a path
/// reaches the file through links that the system keeps, which no file may
/// replace.
ProcessDescriptor descriptorOf(llvm::StringRef path) {
  std::string current = path.str();
  // As many links as the system itself follows.
  for (int links = 0; links <= 40; ++links) {
    const llvm::StringRef name = llvm::sys::path::filename(current);
    if (name.empty() || name == "." || name == ".." ||
        llvm::StringRef(current).endswith("/")) {
      return {};
    }
    char *real = ::realpath(folderOf(current).c_str(), nullptr);
    if (!real) {
      return {};
    }
    std::string folder(real);
    std::free(real);
    const ProcessDescriptor descriptor = descriptorIn(folder, name);
    if (descriptor.fd >= 0) {
      return descriptor;
    }
    if (folder != "/") {
      folder += "/";
    }
    const std::string resolved = folder + name.str();
    char target[PATH_MAX];
    const ssize_t size = ::readlink(resolved.c_str(), target, sizeof(target));
    if (size <= 0 || size_t(size) >= sizeof(target)) {
      return {};
    }
    const std::string next(target, size_t(size));
    current = next[0] == '/' ? next : folder + next;
  }
  return {};
}

/// The descriptor of the process's own open files that \p path ends at; -1
/// for any other path.
int ownDescriptorOf(llvm::StringRef path) {
  const ProcessDescriptor descriptor = descriptorOf(path);
  return descriptor.fd >= 0 && isThisProcess(descriptor.process) ? descriptor.fd
                                                                 : -1;
}

/// Says that the file \p path, about to be replaced, has other hard links,
/// which keep its old bytes.
void warnOfHardLinks(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_nlink > 1) {
    llvm::errs() << "WARNING: " << path
                 << " is replaced by a new file: its other hard links keep "
                    "the old contents\n";
    llvm::errs().flush();
  }
}

/// Whether the process holds the file of \p st open on some descriptor.
bool isHeldOpen(const struct stat &st) {
  DIR *fds = ::opendir("/proc/self/fd");
  if (!fds) {
    return false;
  }
  const int own = ::dirfd(fds);
  bool held = false;
  while (const struct dirent *entry = ::readdir(fds)) {
    llvm::StringRef name(entry->d_name);
    unsigned fd = 0;
    struct stat open;
    if (name.getAsInteger(10, fd) || int(fd) == own ||
        ::fstat(int(fd), &open) != 0) {
      continue;
    }
    if (open.st_dev == st.st_dev && open.st_ino == st.st_ino) {
      held = true;
      break;
    }
  }
  ::closedir(fds);
  return held;
}

/// Why what \p path names is written in place: the reason an output that
/// must be put in place (one of a set) refuses it. Empty when the path is
/// replaced.
std::string whyWrittenInPlace(const std::string &path) {
  if (ownDescriptorOf(path) >= 0) {
    return "it names a descriptor of the process, not a regular file";
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return "";
  }
  if (S_ISCHR(st.st_mode)) {
    return characterDeviceReason;
  }
  if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) != 0) {
    return "";
  }
  if (S_ISCHR(st.st_mode)) {
    return "it links to a character device, not to a regular file";
  }
  if (S_ISFIFO(st.st_mode) && isHeldOpen(st)) {
    return "it links to a FIFO, not to a regular file";
  }
  return "";
}

/// Gives the temporary file \p fd the permissions of the regular file
/// \p path that it will replace, so that replacing it keeps them.
void keepPermissions(int fd, const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmod(fd, st.st_mode & 07777);
  }
}

//===----------------------------------------------------------------------===//
// Temporaries removed on the signals that end a program
//===----------------------------------------------------------------------===//

/// The temporaries of this process, which the handler of the interrupts
/// removes before the signal goes on to the handler that was there before.
/// The handler only reads fixed slots and makes system calls, so that it is
/// safe wherever the signal lands; a commit in progress holds the signal
/// back until its moves are done, so that a set is never left half moved.
class Temporaries {
public:
  static Temporaries &get() {
    static Temporaries *temporaries = new Temporaries();
    return *temporaries;
  }

  /// Registers \p path (a file, or a folder and what it holds); the slot to
  /// forget it by, or -1 when every slot is taken.
  int add(const std::string &path, bool folder) {
    std::call_once(installed_, [] { installHandlers(); });
    char *copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    for (int i = 0; i < int(capacity); i++) {
      // Taken with a mark first, so that the handler never pairs the path
      // with the kind and owner of the one before.
      char *expected = nullptr;
      if (slots_[i].path.compare_exchange_strong(expected, reserved())) {
        slots_[i].owner = ::getpid();
        slots_[i].folder = folder;
        slots_[i].path.store(copy);
        return i;
      }
    }
    delete[] copy;
    return -1;
  }

  /// Forgets the slot \p slot, unless it is -1.
  void remove(int slot) {
    if (slot < 0) {
      return;
    }
    char *path = slots_[slot].path.exchange(nullptr);
    // A handler running on another thread may still read it.
    while (running_.load() > 0) {
      ::sched_yield();
    }
    delete[] path;
  }

  /// Holds the interrupts back from the temporaries while moves are
  /// under way, or while a temporary is made and registered; the last end
  /// of a hold delivers a signal that came.
  void hold() {
    // The handler is there before the first temporary is.
    std::call_once(installed_, [] { installHandlers(); });
    ++holds_;
  }
  void release() {
    if (--holds_ == 0) {
      const int signal = pending_.exchange(0);
      if (signal) {
        ::raise(signal);
      }
    }
  }

private:
  static constexpr size_t capacity = 256;
  struct Slot {
    std::atomic<char *> path{nullptr};
    /// The process that made it: a child made by fork without exec keeps
    /// the slots of its parent, whose temporaries are not its own.
    std::atomic<pid_t> owner{0};
    std::atomic<bool> folder{false};
  };

  Temporaries() = default;

  /// The mark of a slot being filled.
  static char *reserved() {
    static char mark;
    return &mark;
  }

  /// The signals that end a program unless it handles them: a quit from
  /// the terminal and a file grown past the limit of its size too.
  static constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT,
                                       SIGXFSZ};

  /// Where the disposition \p signal had before the handler is kept.
  static int indexOf(int signal) {
    return int(std::find(std::begin(interrupts), std::end(interrupts), signal) -
               std::begin(interrupts));
  }

  static void installHandlers() {
    for (int signal : interrupts) {
      struct sigaction action;
      std::memset(&action, 0, sizeof(action));
      action.sa_handler = &Temporaries::onSignal;
      sigemptyset(&action.sa_mask);
      for (int other : interrupts) {
        sigaddset(&action.sa_mask, other);
      }
      struct sigaction &previous = get().previous_[indexOf(signal)];
      if (::sigaction(signal, nullptr, &previous) != 0 ||
          previous.sa_handler == SIG_IGN) {
        // A program started with the signal ignored goes on after it.
        continue;
      }
      ::sigaction(signal, &action, nullptr);
    }
  }

  /// Removes what the folder \p path holds, then the folder.
  static void removeFolder(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      alignas(8) char entries[2048];
      for (;;) {
        const long size = ::syscall(SYS_getdents64, fd, entries,
                                    sizeof(entries));
        if (size <= 0) {
          break;
        }
        for (long at = 0; at < size;) {
          // struct linux_dirent64: inode, offset, record length, type, name.
          unsigned short length;
          std::memcpy(&length, entries + at + 16, sizeof(length));
          const char *name = entries + at + 19;
          if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            ::unlinkat(fd, name, 0);
          }
          at += length;
        }
      }
      ::close(fd);
    }
    ::rmdir(path);
  }

  static void onSignal(int signal) {
    const int savedErrno = errno;
    Temporaries &t = get();
    ++t.running_;
    if (t.holds_.load() > 0) {
      t.pending_.store(signal);
      --t.running_;
      errno = savedErrno;
      return;
    }
    const pid_t self = ::getpid();
    for (Slot &slot : t.slots_) {
      const char *path = slot.path.load();
      if (!path || path == reserved() || slot.owner.load() != self) {
        continue;
      }
      if (slot.folder.load()) {
        removeFolder(path);
      } else {
        ::unlink(path);
      }
    }
    --t.running_;
    // The signal goes on as it would have without this handler.
    ::sigaction(signal, &t.previous_[indexOf(signal)], nullptr);
    errno = savedErrno;
    ::raise(signal);
  }

  Slot slots_[capacity];
  std::once_flag installed_;
  struct sigaction previous_[std::size(interrupts)];
  std::atomic<int> running_{0};
  std::atomic<int> holds_{0};
  std::atomic<int> pending_{0};
};

//===----------------------------------------------------------------------===//
// Folder locks, staging folders and their commits
//===----------------------------------------------------------------------===//

/// How long a set waits for the lock of a folder that another process
/// holds: a commit holds it for its moves only, a few renames.
std::atomic<unsigned> lockWaitSeconds{30};

/// Opens the folder \p path to lock it; -1, with errno, when it cannot.
int openFolder(const std::string &path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/// Takes the exclusive lock of the folder open on \p fd if no one holds it.
bool tryLock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

/// An exclusive lock on the destination folder \p dir, held until the
/// descriptor it returns is closed. Another holder is waited for, which is
/// said once on standard error, for lockWaitSeconds at most. -1 when the
/// folder cannot be opened, which leaves the making and moving of files to
/// say what is wrong with it (a folder that can be written but not read
/// is written unlocked); -2 with the reason in \p why when the lock cannot
/// be had.
int lockDestination(const std::string &dir, std::string &why) {
  const int fd = openFolder(dir);
  if (fd < 0) {
    return -1;
  }
  if (tryLock(fd)) {
    return fd;
  }
  const unsigned seconds = lockWaitSeconds.load();
  const std::string span =
      std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  if (errno == EWOULDBLOCK) {
    llvm::errs() << "WARNING: another process holds the lock of the folder "
                 << dir << "; waiting up to " << span << " for it\n";
    llvm::errs().flush();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
      ::usleep(20000);
      if (tryLock(fd)) {
        return fd;
      }
    } while (errno == EWOULDBLOCK &&
             std::chrono::steady_clock::now() < deadline);
  }
  why = errno == EWOULDBLOCK
            ? "another process has held the lock of its folder for " + span
            : errnoMessage(errno);
  ::close(fd);
  return -2;
}

const char *const stagingPrefix = ".tarq-";
/// The random part of a staging folder's name: lower-case hexadecimal
/// digits, as LLVM fills it.
const char *const stagingPattern = "%%%%%%%%";

/// The file by which a set knows a staging folder for one of its own: a
/// header, then the name of every file the set put there, each ended by a
/// NUL, listed before the file is made. It is always whole: each version is
/// written under the draft's name and renamed over the last.
const char *const markerName = ".tarq-staging";
const char *const markerDraftName = ".tarq-staging.new";
const char *const markerHeader = "tarq staging folder 1\n";
/// The journal of a commit, made whole (written under the draft's name and
/// renamed) before its first move: a header, then for each file moved into
/// the folder its name, the name its previous file waits under in the
/// staging folder and the inode number of the file moved in, each ended by
/// a NUL. The inode tells the file the commit moved in from one that merely
/// has its name.
const char *const journalName = ".tarq-commit";
const char *const journalDraftName = ".tarq-commit.new";
const char *const journalHeader = "tarq commit 2\n";

/// The moves of the files a commit moves into one folder, in their order.
using Journal = std::vector<StagedFileMove>;

bool isStagingName(llvm::StringRef name) {
  if (!name.consume_front(stagingPrefix) ||
      name.size() != std::strlen(stagingPattern)) {
    return false;
  }
  return llvm::all_of(name, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

bool isReservedName(llvm::StringRef name) {
  return name == markerName || name == markerDraftName || name == journalName ||
         name == journalDraftName;
}

/// A name that can be a file of a folder.
bool isPlainName(llvm::StringRef name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == llvm::StringRef::npos && name.size() <= NAME_MAX;
}

std::string inFolder(const std::string &folder, llvm::StringRef name) {
  return folder + "/" + name.str();
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

/// Writes \p bytes to the end of the file \p path, or to the new file
/// \p path (which must not exist, and is removed when the write fails);
/// the errno of a failure, else 0.
int writeBytes(const std::string &path, const std::string &bytes, bool append) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_NOFOLLOW | O_CLOEXEC |
                            (append ? O_APPEND : O_CREAT | O_EXCL),
                        0600);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  for (size_t done = 0; done < bytes.size() && !error;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) {
      error = errno;
    } else if (n > 0) {
      done += size_t(n);
    }
  }
  if (::close(fd) != 0 && !error) {
    error = errno;
  }
  if (error && !append) {
    ::unlink(path.c_str());
  }
  return error;
}

/// The bytes of the regular file \p path (not followed) if it holds at most
/// \p limit of them; false when it is not such a file.
bool readSmallFile(const std::string &path, size_t limit, std::string &bytes) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            uint64_t(st.st_size) <= limit;
  if (ok) {
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, &bytes[done], bytes.size() - done);
      if (n <= 0) {
        break;
      }
      done += size_t(n);
    }
    ok = done == bytes.size();
  }
  ::close(fd);
  return ok;
}

/// The NUL-ended plain names that follow \p header in \p bytes; false when
/// the bytes are anything else.
bool parseNames(llvm::StringRef bytes, llvm::StringRef header,
                std::vector<std::string> &names) {
  if (!bytes.consume_front(header) ||
      (!bytes.empty() && bytes.back() != '\0')) {
    return false;
  }
  while (!bytes.empty()) {
    const size_t end = bytes.find('\0');
    const llvm::StringRef name = bytes.take_front(end);
    if (!isPlainName(name)) {
      return false;
    }
    names.push_back(name.str());
    bytes = bytes.drop_front(end + 1);
  }
  return true;
}

/// Makes the marker of the staging folder \p staging list \p names, in one
/// step: a writer killed while it writes leaves the marker it had, or a
/// draft beside it; the errno of a failure, else 0.
int writeMarker(const std::string &staging,
                const std::vector<std::string> &names) {
  std::string bytes = markerHeader;
  for (const std::string &name : names) {
    bytes += name + std::string(1, '\0');
  }
  const std::string draft = inFolder(staging, markerDraftName);
  ::unlink(draft.c_str());
  int error = writeBytes(draft, bytes, /*append=*/false);
  if (!error &&
      ::rename(draft.c_str(), inFolder(staging, markerName).c_str()) != 0) {
    error = errno;
    ::unlink(draft.c_str());
  }
  return error;
}

/// Whether \p bytes are the start of a marker cut short: what a writer that
/// wrote the marker in place left when it was killed.
bool isCutMarker(llvm::StringRef bytes) {
  const llvm::StringRef header = markerHeader;
  if (bytes.size() < header.size()) {
    return header.startswith(bytes);
  }
  if (!bytes.consume_front(header)) {
    return false;
  }
  // Whole names, then the start of one.
  const size_t end = bytes.rfind('\0');
  const llvm::StringRef whole = end == llvm::StringRef::npos
                                    ? llvm::StringRef()
                                    : bytes.take_front(end + 1);
  std::vector<std::string> names;
  return parseNames((header + whole).str(), header, names) &&
         bytes.drop_front(whole.size()).find('/') == llvm::StringRef::npos;
}

/// The inode number the journal gives as \p text.
bool parseInode(llvm::StringRef text, uint64_t &inode) {
  return isNumber(text) && !text.getAsInteger(10, inode);
}

/// Whether \p path is the file that a commit whose staging folder is on the
/// device \p device moved in: the regular file of that inode, the user's.
bool isMovedFile(const std::string &path, dev_t device, uint64_t inode) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == device && uint64_t(st.st_ino) == inode &&
         st.st_uid == ::geteuid();
}

/// Renames \p from to \p to unless something is at \p to; false, with
/// errno, when it does not.
bool renameWithoutReplacing(const std::string &from, const std::string &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // A file system without the flag; the caller holds the folder's lock.
  if (exists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

/// Finishes or undoes, in the folder \p dir, the commit that \p journal
/// describes, whose staging folder is \p staging. Undone (\p back), every
/// file it moved in goes back into the staging folder and every file it
/// replaced is put back; finished, the files it replaced are removed. A
/// file is in place once its temporary is gone from the staging folder.
/// Only the very files the commit moved in are moved out of \p dir, and a
/// replaced file is put back only where no file is: whatever else has a
/// name of the journal is left alone. The journal goes last, so that this
/// can be done again from any step; false, with the journal kept, when a
/// step cannot be done (what took a replaced file's place since blocks its
/// way back).
bool settleCommit(const std::string &dir, const std::string &staging,
                  const Journal &journal, bool back) {
  bool settled = true;
  if (back) {
    struct stat folder;
    if (::lstat(staging.c_str(), &folder) != 0) {
      return false;
    }
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
      const std::string destination = inFolder(dir, it->name);
      const std::string temporary = inFolder(staging, it->name);
      const std::string previous = inFolder(staging, it->previous);
      if (!exists(temporary) &&
          isMovedFile(destination, folder.st_dev, it->inode) &&
          ::rename(destination.c_str(), temporary.c_str()) != 0) {
        settled = false;
      }
      if (exists(previous) && !renameWithoutReplacing(previous, destination)) {
        settled = false;
      }
    }
  } else {
    for (const auto &entry : journal) {
      if (::unlink(inFolder(staging, entry.previous).c_str()) != 0 &&
          errno != ENOENT) {
        settled = false;
      }
    }
  }
  if (settled) {
    ::unlink(inFolder(staging, journalName).c_str());
  }
  return settled;
}

/// Removes the staging folder \p path, whose commit (if any) is settled:
/// its marker goes last, so that a folder left half removed is still known
/// for one.
void removeStagingFolder(const std::string &path) {
  std::vector<std::string> names;
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator it(path, EC, /*follow=*/false), end;
       !EC && it != end; it.increment(EC)) {
    const std::string name = llvm::sys::path::filename(it->path()).str();
    if (name != markerName) {
      names.push_back(name);
    }
  }
  for (const std::string &name : names) {
    ::unlink(inFolder(path, name).c_str());
  }
  ::unlink(inFolder(path, markerName).c_str());
  ::rmdir(path.c_str());
}

/// What a folder named like a staging folder, which no set holds, is.
enum class Leftover {
  /// Not made by a set: no marker, or a marker of other contents.
  NotOurs,
  /// Its marker is cut short, as one written in place by a writer killed
  /// meanwhile: it cannot be told from a folder of the user's.
  Unproved,
  /// It holds only the draft of a marker that names files, which no set
  /// leaves (a set's first marker names none): it cannot be told either.
  LoneDraft,
  /// Made by a set, but it holds files the set did not put there.
  Foreign,
  /// Made by a set and holding only what a set puts there.
  Ours,
};

/// What the staging-named folder \p path is; the journal of its commit in
/// \p journal, when it has one (\p journaled).
Leftover recognizeLeftover(const std::string &path, Journal &journal,
                           bool &journaled) {
  std::vector<std::string> entries;
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator it(path, EC, /*follow=*/false), end;
       !EC && it != end; it.increment(EC)) {
    entries.push_back(llvm::sys::path::filename(it->path()).str());
  }
  if (EC) {
    return Leftover::NotOurs;
  }
  // A set killed between making its folder and marking it leaves it empty,
  // or with a draft of its first marker.
  if (entries.empty()) {
    return Leftover::Ours;
  }
  // A marker names a set's files by the hundred at most.
  const size_t limit = 1 << 20;
  std::string bytes;
  if (entries.size() == 1 && entries[0] == markerDraftName) {
    if (!readSmallFile(inFolder(path, markerDraftName), limit, bytes)) {
      return Leftover::NotOurs;
    }
    if (llvm::StringRef(markerHeader).startswith(bytes)) {
      return Leftover::Ours;
    }
    std::vector<std::string> names;
    return parseNames(bytes, markerHeader, names) || isCutMarker(bytes)
               ? Leftover::LoneDraft
               : Leftover::NotOurs;
  }
  std::vector<std::string> names;
  if (!readSmallFile(inFolder(path, markerName), limit, bytes)) {
    return Leftover::NotOurs;
  }
  if (!parseNames(bytes, markerHeader, names)) {
    return isCutMarker(bytes) ? Leftover::Unproved : Leftover::NotOurs;
  }
  std::vector<std::string> allowed = {markerName, markerDraftName,
                                      journalDraftName};
  allowed.insert(allowed.end(), names.begin(), names.end());
  journaled = exists(inFolder(path, journalName));
  if (journaled) {
    std::vector<std::string> fields;
    if (!readSmallFile(inFolder(path, journalName), limit, bytes) ||
        !parseNames(bytes, journalHeader, fields) || fields.size() % 3 != 0) {
      return Leftover::Foreign;
    }
    allowed.push_back(journalName);
    for (size_t i = 0; i < fields.size(); i += 3) {
      const auto listed = [&](const std::string &name) {
        return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
      };
      // A moved file is one of the set's; the name its previous file
      // waits under is of no other file.
      StagedFileMove move{fields[i], fields[i + 1], 0};
      if (!listed(move.name) || isReservedName(move.name) ||
          listed(move.previous) || !parseInode(fields[i + 2], move.inode)) {
        return Leftover::Foreign;
      }
      allowed.push_back(move.previous);
      journal.push_back(std::move(move));
    }
  }
  for (const std::string &entry : entries) {
    struct stat st;
    if (std::find(allowed.begin(), allowed.end(), entry) == allowed.end() ||
        ::lstat(inFolder(path, entry).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      return Leftover::Foreign;
    }
  }
  return Leftover::Ours;
}

/// Says that the commit whose staging folder is \p path could not be
/// settled, so that the files it holds are kept there.
void warnOfUnsettledCommit(const std::string &path) {
  llvm::errs() << "WARNING: a commit of files into the folder of " << path
               << " could not be finished or undone: the files it moved "
                  "aside are kept in that folder\n";
  llvm::errs().flush();
}

/// Says, once in the process, why the staging-named folder \p path is left
/// as it is: \p why follows its path.
void warnOfLeftover(const std::string &path, llvm::StringRef why) {
  static std::mutex mutex;
  static std::set<std::string> *said = new std::set<std::string>();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said->insert(path).second) {
      return;
    }
  }
  llvm::errs() << "WARNING: " << path << why << "\n";
  llvm::errs().flush();
}

/// Settles and removes the staging folders in \p dir that sets left when
/// they were killed: a living set holds the lock of its own. A commit cut
/// short is undone, unless every file was moved in, when it is finished,
/// so that the folder holds the whole of the old set or the whole of the
/// new. Only what a set made and can recognize as its own is touched. The
/// caller holds the lock of \p dir.
void recoverAbandonedStagingDirs(const std::string &dir) {
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator it(dir, EC, /*follow=*/false), end;
       !EC && it != end; it.increment(EC)) {
    const std::string path = it->path();
    struct stat st;
    if (!isStagingName(llvm::sys::path::filename(path)) ||
        ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const int lock = openFolder(path);
    if (lock < 0) {
      continue;
    }
    if (!tryLock(lock)) {
      ::close(lock);
      continue;
    }
    Journal journal;
    bool journaled = false;
    switch (recognizeLeftover(path, journal, journaled)) {
    case Leftover::NotOurs:
      break;
    case Leftover::Unproved:
      warnOfLeftover(path, " looks like a staging folder that an earlier "
                           "write left, but its marker is cut short, so it "
                           "cannot be told for one: it is left as it is");
      break;
    case Leftover::LoneDraft:
      warnOfLeftover(path, " looks like a staging folder that an earlier "
                           "write left, but it holds only the draft of a "
                           "marker that names files, so it cannot be told "
                           "for one: it is left as it is");
      break;
    case Leftover::Foreign:
      warnOfLeftover(path, " is a staging folder that an earlier write left, "
                           "but it holds files the write did not put there: "
                           "it is left as it is");
      break;
    case Leftover::Ours: {
      const bool allMoved = llvm::all_of(journal, [&](const auto &entry) {
        return !exists(inFolder(path, entry.name));
      });
      if (journaled && !settleCommit(dir, path, journal, /*back=*/!allMoved)) {
        warnOfUnsettledCommit(path);
        break;
      }
      removeStagingFolder(path);
      break;
    }
    }
    ::close(lock);
  }
}

} // namespace

const char *describeFileKind(unsigned mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a special file";
}

std::string whyNotAnOutputPath(llvm::StringRef path) {
  const std::string name = path.str();
  if (name.empty()) {
    return errnoMessage(ENOENT);
  }
  if (name.find('\0') != std::string::npos) {
    // The system would see only the part before the NUL.
    return "its name holds a NUL character";
  }
  const ProcessDescriptor descriptor = descriptorOf(name);
  if (descriptor.fd >= 0 && !isThisProcess(descriptor.process)) {
    return "it names a descriptor of another process (" +
           std::to_string(descriptor.process) +
           "), not a file that this process can replace";
  }
  const int own = descriptor.fd;
  if (own >= 0) {
    const int flags = ::fcntl(own, F_GETFL);
    if (flags < 0) {
      return errnoMessage(EBADF);
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
      return "the descriptor is open for reading only";
    }
    return "";
  }
  struct stat st;
  // A missing file, or a folder that cannot be searched, is found when the
  // file is opened.
  if (::lstat(name.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
    return "";
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return std::string("it is ") + describeFileKind(st.st_mode) +
           ", not a regular file";
  }
  // Without a write permission bit the file is read-only even for a user
  // whom permissions do not bind.
  if ((st.st_mode & 0222) == 0 || ::access(name.c_str(), W_OK) != 0) {
    return "it is a read-only file";
  }
  return "";
}

bool isWrittenInPlace(llvm::StringRef path) {
  return !whyWrittenInPlace(path.str()).empty();
}

OutputFileMessage describeOutputFile(llvm::StringRef what,
                                     llvm::StringRef path) {
  return [what = what.str(), path = path.str()](bool writing,
                                                llvm::StringRef reason) {
    return std::string(writing ? "Could not write " : "Could not open ") +
           what + ": " + path + " (" + reason.str() + ")";
  };
}

//===----------------------------------------------------------------------===//
// OutputFile
//===----------------------------------------------------------------------===//

/// A standard stream's buffer over the file's raw stream, which buffers.
class OutputFile::StreamBuffer : public std::streambuf {
public:
  StreamBuffer(llvm::raw_fd_ostream &os, int fd) : os_(os), fd_(fd) {}

protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      os_ << traits_type::to_char_type(c);
    }
    return os_.has_error() ? traits_type::eof() : traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    os_.write(s, size_t(n));
    return os_.has_error() ? 0 : n;
  }
  int sync() override {
    os_.flush();
    return os_.has_error() ? -1 : 0;
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if (!(which & std::ios_base::out)) {
      return pos_type(off_type(-1));
    }
    const uint64_t here = os_.tell();
    if (dir == std::ios_base::cur && off == 0) {
      return pos_type(off_type(here));
    }
    if (!os_.supportsSeeking()) {
      return pos_type(off_type(-1));
    }
    off_type target = off;
    if (dir == std::ios_base::cur) {
      target += off_type(here);
    } else if (dir == std::ios_base::end) {
      os_.flush();
      struct stat st;
      if (::fstat(fd_, &st) != 0) {
        return pos_type(off_type(-1));
      }
      target += off_type(st.st_size);
    }
    if (target < 0) {
      return pos_type(off_type(-1));
    }
    os_.seek(uint64_t(target));
    return os_.has_error() ? pos_type(off_type(-1)) : pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

private:
  llvm::raw_fd_ostream &os_;
  int fd_;
};

OutputFile::OutputFile(std::string path, std::string tempPath, int fd,
                       OutputFileMessage message)
    : path_(std::move(path)), tempPath_(std::move(tempPath)),
      message_(std::move(message)),
      os_(std::make_unique<llvm::raw_fd_ostream>(fd, /*shouldClose=*/true)),
      fd_(fd) {}

OutputFile::~OutputFile() {
  stream_.reset();
  buffer_.reset();
  // A stream destroyed in error would end the program.
  if (!closed_) {
    os_->close();
    os_->clear_error();
  }
  if (!committed_ && !inPlace_) {
    llvm::sys::fs::remove(tempPath_);
  }
  Temporaries::get().remove(temporarySlot_);
}

std::ostream &OutputFile::stream() {
  if (!stream_) {
    buffer_ = std::make_unique<StreamBuffer>(*os_, fd_);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
  }
  return *stream_;
}

Error OutputFile::openError(llvm::StringRef reason) const {
  return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                  message_(false, reason));
}

Error OutputFile::writeError(llvm::StringRef reason) const {
  return MAKE_ERR(ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR,
                  message_(true, reason));
}

Expected<std::unique_ptr<OutputFile>>
OutputFile::openAt(llvm::StringRef path, llvm::StringRef tempPath,
                   OutputFileMessage message, bool text) {
  int fd = -1;
  if (std::error_code EC = llvm::sys::fs::openFileForWrite(
          tempPath, fd, llvm::sys::fs::CD_CreateNew,
          text ? llvm::sys::fs::OF_Text : llvm::sys::fs::OF_None)) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, EC.message()));
  }
  keepPermissions(fd, path.str());
  return std::unique_ptr<OutputFile>(
      new OutputFile(path.str(), tempPath.str(), fd, std::move(message)));
}

Expected<std::unique_ptr<OutputFile>>
OutputFile::create(llvm::StringRef path, OutputFileMessage message, bool text) {
  const std::string why = whyNotAnOutputPath(path);
  if (!why.empty()) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, why));
  }
  if (isWrittenInPlace(path)) {
    return openInPlace(path, ownDescriptorOf(path), /*regular=*/false,
                       std::move(message));
  }
  // A short name of its own: one derived from the destination's could be
  // too long where the destination's is not.
  llvm::SmallString<256> tempPath;
  int fd = -1;
  int slot = -1;
  // An interrupt between the temporary's creation and its registration
  // would leave it behind.
  Temporaries::get().hold();
  const std::error_code EC = llvm::sys::fs::createUniqueFile(
      folderOf(path) + "/" + stagingPrefix + stagingPattern, fd, tempPath,
      text ? llvm::sys::fs::OF_Text : llvm::sys::fs::OF_None);
  if (!EC) {
    slot = Temporaries::get().add(tempPath.str().str(), false);
  }
  Temporaries::get().release();
  if (EC) {
    // A folder closed to the user may hold a file the user may write.
    struct stat st;
    const bool writableFile = ::lstat(path.str().c_str(), &st) == 0 &&
                              S_ISREG(st.st_mode) &&
                              ::access(path.str().c_str(), W_OK) == 0;
    if ((EC == std::errc::permission_denied ||
         EC == std::errc::operation_not_permitted) &&
        writableFile) {
      return openInPlace(path, -1, /*regular=*/true, std::move(message));
    }
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, EC.message()));
  }
  keepPermissions(fd, path.str());
  std::unique_ptr<OutputFile> file(
      new OutputFile(path.str(), tempPath.str().str(), fd, std::move(message)));
  file->temporarySlot_ = slot;
  return file;
}

Error OutputFile::close() {
  if (closed_) {
    return Error::success();
  }
  closed_ = true;
  if (stream_) {
    stream_->flush();
  }
  os_->close();
  if (os_->has_error()) {
    const std::error_code EC = os_->error();
    os_->clear_error();
    return writeError(EC.message());
  }
  return Error::success();
}

Expected<std::unique_ptr<OutputFile>>
OutputFile::openInPlace(llvm::StringRef path, int ownFd, bool regular,
                        OutputFileMessage message) {
  const std::string name = path.str();
  const auto failed = [&](const std::string &reason) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, reason));
  };
  int fd;
  if (ownFd >= 0) {
    // What the program printed before comes first, as with "-".
    if (ownFd == STDOUT_FILENO) {
      llvm::outs().flush();
    } else if (ownFd == STDERR_FILENO) {
      llvm::errs().flush();
    }
    fd = ::fcntl(ownFd, F_DUPFD_CLOEXEC, 0);
  } else if (regular) {
    fd = ::open(name.c_str(),
                O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } else {
    // Not blocking in the open (a terminal line waiting for its carrier, or
    // a FIFO whose reader left), but in the writes, as a writer expects.
    fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    return failed(errnoMessage(errno));
  }
  struct stat st;
  const bool expected =
      ::fstat(fd, &st) == 0 &&
      (ownFd >= 0 || (regular ? S_ISREG(st.st_mode)
                              : S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)));
  if (!expected) {
    ::close(fd);
    return failed("it is not a regular file");
  }
  if (ownFd < 0 && !regular) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::unique_ptr<OutputFile> file(
      new OutputFile(name, name, fd, std::move(message)));
  file->inPlace_ = true;
  return file;
}

Error OutputFile::commit() {
  RETURN_IF_ERR(close());
  if (inPlace_) {
    committed_ = true;
    return Error::success();
  }
  // What took the destination's place meanwhile is not replaced either.
  std::string why = whyNotAnOutputPath(path_);
  if (why.empty()) {
    why = whyWrittenInPlace(path_);
  }
  if (!why.empty()) {
    return writeError(why);
  }
  warnOfHardLinks(path_);
  if (std::error_code EC = llvm::sys::fs::rename(tempPath_, path_)) {
    return writeError(EC.message());
  }
  committed_ = true;
  // The name is the destination's now.
  Temporaries::get().remove(temporarySlot_);
  temporarySlot_ = -1;
  return Error::success();
}

//===----------------------------------------------------------------------===//
// OutputFileSet
//===----------------------------------------------------------------------===//

OutputFileSet::~OutputFileSet() {
  if (!committed_) {
    rollBack();
  }
  files_.clear();
  removeStagingDirs();
}

void OutputFileSet::removeStagingDirs() {
  for (StagingDir &staging : stagingDirs_) {
    Temporaries::get().remove(staging.slot);
    if (!staging.kept) {
      removeStagingFolder(staging.path);
    }
    ::close(staging.lockFd);
  }
  stagingDirs_.clear();
}

std::string OutputFileSet::whyNotAMember(llvm::StringRef path) {
  std::string why = whyNotAnOutputPath(path);
  // Files that appear together are files: a device cannot be put in place.
  return why.empty() ? whyWrittenInPlace(path.str()) : why;
}

Expected<OutputFileSet::StagingDir *>
OutputFileSet::stagingDirFor(llvm::StringRef dir,
                             const OutputFileMessage &message) {
  for (StagingDir &staging : stagingDirs_) {
    if (staging.dir == dir) {
      return &staging;
    }
  }
  // Made, locked and marked under the folder's lock, so that no other set
  // takes it for abandoned before its lock is held.
  std::string why;
  const int dirLock = lockDestination(dir.str(), why);
  if (dirLock == -2) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, why));
  }
  if (dirLock >= 0) {
    recoverAbandonedStagingDirs(dir.str());
  }
  // In the destination's folder, wherever the folder is: LLVM's own
  // unique directories go to the system's temporary folder.
  llvm::SmallString<256> path;
  std::error_code EC;
  // An interrupt between the folder's creation and its registration would
  // leave it behind.
  Temporaries::get().hold();
  for (unsigned attempt = 0; attempt < 128; ++attempt) {
    llvm::sys::fs::createUniquePath(dir + "/" + stagingPrefix + stagingPattern,
                                    path, /*MakeAbsolute=*/false);
    EC = llvm::sys::fs::create_directory(path, /*IgnoreExisting=*/false,
                                         llvm::sys::fs::owner_all);
    if (EC != std::errc::file_exists) {
      break;
    }
  }
  StagingDir staging;
  staging.dir = dir.str();
  staging.path = path.str().str();
  if (!EC) {
    staging.lockFd = openFolder(staging.path);
    int error = staging.lockFd < 0 ? errno : 0;
    if (!error && !tryLock(staging.lockFd)) {
      error = errno;
    }
    if (!error) {
      error = writeMarker(staging.path, {});
    }
    if (error) {
      EC = std::error_code(error, std::generic_category());
      if (staging.lockFd >= 0) {
        ::close(staging.lockFd);
      }
      ::unlink(inFolder(staging.path, markerDraftName).c_str());
      ::rmdir(staging.path.c_str());
    }
  }
  if (!EC) {
    staging.slot = Temporaries::get().add(staging.path, /*folder=*/true);
    stagingDirs_.push_back(staging);
  }
  Temporaries::get().release();
  if (dirLock >= 0) {
    ::close(dirLock);
  }
  if (EC) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, EC.message()));
  }
  return &stagingDirs_.back();
}

Expected<OutputFile *>
OutputFileSet::add(llvm::StringRef path, OutputFileMessage message, bool text) {
  for (const auto &file : files_) {
    RETURN_ERR_IF_NOT(file->getPath() != path,
                      message(false, "the file is written twice"));
  }
  const std::string why = whyNotAMember(path);
  if (!why.empty()) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, why));
  }
  const std::string name = llvm::sys::path::filename(path).str();
  RETURN_ERR_IF_NOT(
      !isReservedName(name),
      message(false, "the name is one that the set keeps for its own files"));
  StagingDir *staging;
  ASSIGN_VALUE_OR_RETURN_ERR(staging, stagingDirFor(folderOf(path), message));
  // Listed before it is made, so that a folder left behind holds nothing
  // its marker does not name.
  std::vector<std::string> names = staging->names;
  names.push_back(name);
  if (const int error = writeMarker(staging->path, names)) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, errnoMessage(error)));
  }
  staging->names = std::move(names);
  std::unique_ptr<OutputFile> file;
  ASSIGN_VALUE_OR_RETURN_ERR(
      file, OutputFile::openAt(path, inFolder(staging->path, name),
                               std::move(message), text));
  files_.push_back(std::move(file));
  return files_.back().get();
}

Error OutputFileSet::commit() {
  // Every write is checked before anything is moved.
  for (const auto &file : files_) {
    RETURN_IF_ERR(file->close());
  }
  // Another set moving files into the same folder waits for this one.
  std::vector<std::string> dirs;
  for (const StagingDir &staging : stagingDirs_) {
    dirs.push_back(staging.dir);
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<int> locks;
  const auto unlock = [&] {
    for (int lock : locks) {
      if (lock >= 0) {
        ::close(lock);
      }
    }
  };
  for (const std::string &dir : dirs) {
    std::string why;
    const int lock = lockDestination(dir, why);
    if (lock == -2) {
      unlock();
      for (const auto &file : files_) {
        if (folderOf(file->getPath()) == dir) {
          return file->writeError(why);
        }
      }
      return MAKE_ERR(ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR, why);
    }
    locks.push_back(lock);
  }
  // An interrupt waits for the moves to end.
  Temporaries::get().hold();
  Error err = moveIntoPlace();
  if (!err) {
    committed_ = true;
    removeStagingDirs();
  }
  unlock();
  Temporaries::get().release();
  return err;
}

Error OutputFileSet::writeJournal(StagingDir &staging) {
  Journal journal;
  std::vector<std::string> taken = staging.names;
  std::string bytes = journalHeader;
  for (const auto &file : files_) {
    if (folderOf(file->getTempPath()) != staging.path) {
      continue;
    }
    const std::string name = llvm::sys::path::filename(file->getPath()).str();
    // The file it replaces waits beside the temporary until the whole set
    // is in place, under a name of no other file.
    std::string previous = name + ".previous";
    while (isReservedName(previous) ||
           std::find(taken.begin(), taken.end(), previous) != taken.end()) {
      previous += "~";
    }
    taken.push_back(previous);
    struct stat st;
    if (::lstat(file->getTempPath().c_str(), &st) != 0) {
      return file->writeError(errnoMessage(errno));
    }
    const std::string inode = std::to_string(uint64_t(st.st_ino));
    bytes += name + std::string(1, '\0') + previous + std::string(1, '\0') +
             inode + std::string(1, '\0');
    journal.push_back({name, previous, uint64_t(st.st_ino)});
  }
  const std::string draft = inFolder(staging.path, journalDraftName);
  ::unlink(draft.c_str());
  int error = writeBytes(draft, bytes, /*append=*/false);
  if (!error &&
      ::rename(draft.c_str(), inFolder(staging.path, journalName).c_str())) {
    error = errno;
    ::unlink(draft.c_str());
  }
  if (error) {
    return files_.front()->writeError(errnoMessage(error));
  }
  staging.journal = std::move(journal);
  staging.journaled = true;
  return Error::success();
}

Error OutputFileSet::moveIntoPlace() {
  for (StagingDir &staging : stagingDirs_) {
    if (Error err = writeJournal(staging)) {
      rollBack();
      return err;
    }
  }
  for (const auto &file : files_) {
    // What took a destination's place meanwhile (a folder, say) is not
    // moved aside either.
    const std::string why = whyNotAMember(file->getPath());
    if (!why.empty()) {
      rollBack();
      return file->writeError(why);
    }
    struct stat st;
    if (::lstat(file->getPath().c_str(), &st) == 0) {
      warnOfHardLinks(file->getPath());
      const std::string previous = inFolder(
          folderOf(file->getTempPath()), previousNameOf(file->getTempPath()));
      if (::rename(file->getPath().c_str(), previous.c_str()) != 0) {
        const int error = errno;
        rollBack();
        return file->writeError(errnoMessage(error));
      }
    }
    if (::rename(file->getTempPath().c_str(), file->getPath().c_str()) != 0) {
      const int error = errno;
      rollBack();
      return file->writeError(errnoMessage(error));
    }
    file->committed_ = true;
  }
  // The files they replaced are no longer needed; a removal that fails
  // leaves them for the next writer.
  for (StagingDir &staging : stagingDirs_) {
    if (!settleCommit(staging.dir, staging.path, staging.journal,
                      /*back=*/false)) {
      staging.kept = true;
    }
    staging.journaled = false;
  }
  return Error::success();
}

std::string OutputFileSet::previousNameOf(const std::string &tempPath) const {
  const std::string folder = folderOf(tempPath);
  const std::string name = llvm::sys::path::filename(tempPath).str();
  for (const StagingDir &staging : stagingDirs_) {
    if (staging.path != folder) {
      continue;
    }
    for (const auto &entry : staging.journal) {
      if (entry.name == name) {
        return entry.previous;
      }
    }
  }
  llvm_unreachable("a file of the set is in its journal");
}

void OutputFileSet::rollBack() {
  for (auto it = stagingDirs_.rbegin(); it != stagingDirs_.rend(); ++it) {
    if (it->journaled &&
        !settleCommit(it->dir, it->path, it->journal, /*back=*/true)) {
      // Kept whole, journal and all, for the next writer to settle.
      warnOfUnsettledCommit(it->path);
      it->kept = true;
    }
    it->journaled = false;
  }
  // The temporaries are back in their staging folders; those of a kept
  // folder stay there with it.
  for (const auto &file : files_) {
    file->committed_ = false;
    for (const StagingDir &staging : stagingDirs_) {
      if (staging.kept && staging.path == folderOf(file->getTempPath())) {
        file->committed_ = true;
      }
    }
  }
}

namespace output_file_testing {

void setLockWait(unsigned seconds) { lockWaitSeconds.store(seconds); }

} // namespace output_file_testing

} // namespace tarq

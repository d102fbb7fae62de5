#include "tarq/Support/OutputFile.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarq {

using ErrorCode = ErrorValue::ErrorCode;

namespace {

/// What a file of \p mode is, for a message.
const char *kindOf(mode_t mode) {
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

/// The descriptor N when \p folder, a real path, is the descriptor folder
/// of this process (/proc/<pid>/fd or /proc/<pid>/task/<tid>/fd) and
/// \p name is N; -1 otherwise.
int descriptorIn(llvm::StringRef folder, llvm::StringRef name) {
  const auto isNumber = [](llvm::StringRef text) {
    return !text.empty() &&
           llvm::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  unsigned fd = 0;
  if (!isNumber(name) || name.getAsInteger(10, fd) ||
      fd > unsigned(INT32_MAX) || !folder.consume_back("/fd") ||
      !folder.consume_front("/proc/" + std::to_string(::getpid()))) {
    return -1;
  }
  if (folder.empty()) {
    return int(fd);
  }
  // Threads of the process share its descriptors.
  return folder.consume_front("/task/") && isNumber(folder) ? int(fd) : -1;
}

/// The descriptor of the process's own open files that \p path ends at,
/// however it is spelled (/dev/stdout, //dev/./stdout, "stdout" in /dev, a
/// link to /dev/stderr, /dev/fd/N, /proc/thread-self/fd/N); -1 for any
/// other path. Each folder on the way is made real and each link followed,
/// except the last links, which lead to the files themselves. Such a path
/// reaches the file through links that the system keeps, which no file may
/// replace.
int ownDescriptorOf(llvm::StringRef path) {
  std::string current = path.str();
  // As many links as the system itself follows.
  for (int links = 0; links <= 40; ++links) {
    const llvm::StringRef name = llvm::sys::path::filename(current);
    if (name.empty() || name == "." || name == ".." ||
        llvm::StringRef(current).endswith("/")) {
      return -1;
    }
    char *real = ::realpath(folderOf(current).c_str(), nullptr);
    if (!real) {
      return -1;
    }
    std::string folder(real);
    std::free(real);
    const int fd = descriptorIn(folder, name);
    if (fd >= 0) {
      return fd;
    }
    if (folder != "/") {
      folder += "/";
    }
    const std::string resolved = folder + name.str();
    char target[PATH_MAX];
    const ssize_t size = ::readlink(resolved.c_str(), target, sizeof(target));
    if (size <= 0 || size_t(size) >= sizeof(target)) {
      return -1;
    }
    const std::string next(target, size_t(size));
    current = next[0] == '/' ? next : folder + next;
  }
  return -1;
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
// Temporaries removed on SIGINT, SIGTERM and SIGHUP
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

  static constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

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

/// An exclusive lock on the folder \p path, held until the descriptor it
/// returns is closed; -1 when the folder cannot be opened. With \p wait
/// false, -1 also when another holds it.
int lockFolder(const std::string &path, bool wait) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  int rc;
  do {
    rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const char *const stagingPrefix = ".tarq-";
/// The random part of a staging folder's name.
const char *const stagingPattern = "%%%%%%%%";

/// Removes the staging folders in \p dir whose set is gone: a living set
/// holds the lock of its own. The caller holds the lock of \p dir.
void removeAbandonedStagingDirs(const std::string &dir) {
  std::error_code EC;
  const size_t nameLength =
      std::strlen(stagingPrefix) + std::strlen(stagingPattern);
  for (llvm::sys::fs::directory_iterator it(dir, EC, /*follow=*/false), end;
       !EC && it != end; it.increment(EC)) {
    const llvm::StringRef name = llvm::sys::path::filename(it->path());
    if (!name.startswith(stagingPrefix) || name.size() != nameLength ||
        it->type() != llvm::sys::fs::file_type::directory_file) {
      continue;
    }
    const int lock = lockFolder(it->path(), /*wait=*/false);
    if (lock < 0) {
      continue;
    }
    llvm::sys::fs::remove_directories(it->path(), /*IgnoreErrors=*/true);
    ::close(lock);
  }
}

} // namespace

std::string whyNotAnOutputPath(llvm::StringRef path) {
  const std::string name = path.str();
  if (name.empty()) {
    return errnoMessage(ENOENT);
  }
  if (name.find('\0') != std::string::npos) {
    // The system would see only the part before the NUL.
    return "its name holds a NUL character";
  }
  const int own = ownDescriptorOf(name);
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
    return std::string("it is ") + kindOf(st.st_mode) + ", not a regular file";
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
    llvm::sys::fs::remove_directories(staging.path, /*IgnoreErrors=*/true);
    Temporaries::get().remove(staging.slot);
    ::close(staging.lockFd);
  }
  stagingDirs_.clear();
}

std::string OutputFileSet::whyNotAMember(llvm::StringRef path) {
  std::string why = whyNotAnOutputPath(path);
  // Files that appear together are files: a device cannot be put in place.
  return why.empty() ? whyWrittenInPlace(path.str()) : why;
}

Expected<std::string>
OutputFileSet::stagingDirFor(llvm::StringRef dir,
                             const OutputFileMessage &message) {
  for (const StagingDir &staging : stagingDirs_) {
    if (staging.dir == dir) {
      return staging.path;
    }
  }
  // Made and locked under the folder's lock, so that no other set takes it
  // for abandoned before its lock is held.
  const int dirLock = lockFolder(dir.str(), /*wait=*/true);
  if (dirLock >= 0) {
    removeAbandonedStagingDirs(dir.str());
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
  StagingDir staging{dir.str(), path.str().str()};
  if (!EC) {
    staging.lockFd = lockFolder(staging.path, /*wait=*/false);
    if (staging.lockFd < 0) {
      EC = std::error_code(errno, std::generic_category());
      llvm::sys::fs::remove_directories(staging.path, /*IgnoreErrors=*/true);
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
  return staging.path;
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
  std::string staging;
  ASSIGN_VALUE_OR_RETURN_ERR(staging, stagingDirFor(folderOf(path), message));
  std::unique_ptr<OutputFile> file;
  ASSIGN_VALUE_OR_RETURN_ERR(
      file, OutputFile::openAt(
                path, staging + "/" + llvm::sys::path::filename(path).str(),
                std::move(message), text));
  files_.push_back(std::move(file));
  return files_.back().get();
}

Error OutputFileSet::commit() {
  // Every write is checked before anything is moved.
  for (const auto &file : files_) {
    RETURN_IF_ERR(file->close());
  }
  // Another set moving files into the same folder waits for this one, and
  // an interrupt waits for the moves to end.
  std::vector<std::string> dirs;
  for (const StagingDir &staging : stagingDirs_) {
    dirs.push_back(staging.dir);
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<int> locks;
  Temporaries::get().hold();
  for (const std::string &dir : dirs) {
    locks.push_back(lockFolder(dir, /*wait=*/true));
  }
  Error err = moveIntoPlace();
  for (int lock : locks) {
    if (lock >= 0) {
      ::close(lock);
    }
  }
  if (!err) {
    committed_ = true;
    removeStagingDirs();
  }
  Temporaries::get().release();
  return err;
}

Error OutputFileSet::moveIntoPlace() {
  moved_.reserve(files_.size());
  for (const auto &file : files_) {
    // What took a destination's place meanwhile (a folder, say) is not
    // moved aside either.
    const std::string why = whyNotAMember(file->getPath());
    if (!why.empty()) {
      rollBack();
      return file->writeError(why);
    }
    std::string previous;
    struct stat st;
    if (::lstat(file->getPath().c_str(), &st) == 0) {
      // The file it replaces waits beside the temporary until the whole set
      // is in place.
      previous = file->getTempPath() + ".previous";
      while (::lstat(previous.c_str(), &st) == 0) {
        previous += "~";
      }
      if (std::error_code EC =
              llvm::sys::fs::rename(file->getPath(), previous)) {
        rollBack();
        return file->writeError(EC.message());
      }
    }
    if (std::error_code EC =
            llvm::sys::fs::rename(file->getTempPath(), file->getPath())) {
      if (!previous.empty()) {
        llvm::sys::fs::rename(previous, file->getPath());
      }
      rollBack();
      return file->writeError(EC.message());
    }
    file->committed_ = true;
    moved_.emplace_back(file->getPath(), std::move(previous));
  }
  for (const auto &entry : moved_) {
    if (!entry.second.empty()) {
      llvm::sys::fs::remove(entry.second);
    }
  }
  moved_.clear();
  return Error::success();
}

void OutputFileSet::rollBack() {
  for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
    llvm::sys::fs::remove(it->first);
    if (!it->second.empty()) {
      llvm::sys::fs::rename(it->second, it->first);
    }
  }
  moved_.clear();
}

} // namespace tarq

#include "tarq/Support/OutputFile.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

/// The folder of \p path, "." for a name without one.
std::string folderOf(llvm::StringRef path) {
  llvm::StringRef dir = llvm::sys::path::parent_path(path);
  return dir.empty() ? "." : dir.str();
}

/// Whether \p path is a character device (not a link to one).
bool isCharacterDevice(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

const char *const characterDeviceReason =
    "it is a character device, not a regular file";

/// Gives the temporary file \p fd the permissions of the regular file
/// \p path that it will replace, so that replacing it keeps them.
void keepPermissions(int fd, const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmod(fd, st.st_mode & 07777);
  }
}

} // namespace

std::string whyNotAnOutputPath(llvm::StringRef path) {
  const std::string name = path.str();
  if (name.find('\0') != std::string::npos) {
    // The system would see only the part before the NUL.
    return "its name holds a NUL character";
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

OutputFile::OutputFile(std::string path, std::string tempPath, int fd,
                       OutputFileMessage message)
    : path_(std::move(path)), tempPath_(std::move(tempPath)),
      message_(std::move(message)),
      os_(std::make_unique<llvm::raw_fd_ostream>(fd, /*shouldClose=*/true)) {}

OutputFile::~OutputFile() {
  // A stream destroyed in error would end the program.
  if (!closed_) {
    os_->close();
    os_->clear_error();
  }
  if (!committed_ && !device_) {
    llvm::sys::fs::remove(tempPath_);
  }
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
  if (isCharacterDevice(path.str())) {
    return openDevice(path, std::move(message));
  }
  // A short name of its own: one derived from the destination's could be
  // too long where the destination's is not.
  llvm::SmallString<256> tempPath;
  int fd = -1;
  if (std::error_code EC = llvm::sys::fs::createUniqueFile(
          folderOf(path) + "/.tarq-%%%%%%%%", fd, tempPath,
          text ? llvm::sys::fs::OF_Text : llvm::sys::fs::OF_None)) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, EC.message()));
  }
  keepPermissions(fd, path.str());
  return std::unique_ptr<OutputFile>(
      new OutputFile(path.str(), tempPath.str().str(), fd, std::move(message)));
}

Error OutputFile::close() {
  if (closed_) {
    return Error::success();
  }
  closed_ = true;
  os_->close();
  if (os_->has_error()) {
    const std::error_code EC = os_->error();
    os_->clear_error();
    return writeError(EC.message());
  }
  return Error::success();
}

Expected<std::unique_ptr<OutputFile>>
OutputFile::openDevice(llvm::StringRef path, OutputFileMessage message) {
  const std::string name = path.str();
  // Not blocking in the open (a terminal line waiting for its carrier, say),
  // but in the writes, as a writer expects.
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return MAKE_ERR(
        ErrorCode::MODEL_WRITER_INVALID_FILENAME,
        message(false,
                std::error_code(errno, std::generic_category()).message()));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, "it is not a regular file"));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::unique_ptr<OutputFile> file(
      new OutputFile(name, name, fd, std::move(message)));
  file->device_ = true;
  return file;
}

Error OutputFile::commit() {
  RETURN_IF_ERR(close());
  if (device_) {
    committed_ = true;
    return Error::success();
  }
  // What took the destination's place meanwhile is not replaced either.
  std::string why = whyNotAnOutputPath(path_);
  if (why.empty() && isCharacterDevice(path_)) {
    why = characterDeviceReason;
  }
  if (!why.empty()) {
    return writeError(why);
  }
  if (std::error_code EC = llvm::sys::fs::rename(tempPath_, path_)) {
    return writeError(EC.message());
  }
  committed_ = true;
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
  for (const auto &staging : stagingDirs_) {
    llvm::sys::fs::remove_directories(staging.second, /*IgnoreErrors=*/true);
  }
}

Expected<std::string>
OutputFileSet::stagingDirFor(llvm::StringRef dir,
                             const OutputFileMessage &message) {
  for (const auto &staging : stagingDirs_) {
    if (staging.first == dir) {
      return staging.second;
    }
  }
  // In the destination's folder, wherever the folder is: LLVM's own
  // unique directories go to the system's temporary folder.
  llvm::SmallString<256> path;
  std::error_code EC;
  for (unsigned attempt = 0; attempt < 128; ++attempt) {
    llvm::sys::fs::createUniquePath(dir + "/.tarq-%%%%%%%%", path,
                                    /*MakeAbsolute=*/false);
    EC = llvm::sys::fs::create_directory(path, /*IgnoreExisting=*/false,
                                         llvm::sys::fs::owner_all);
    if (EC != std::errc::file_exists) {
      break;
    }
  }
  if (EC) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                    message(false, EC.message()));
  }
  stagingDirs_.emplace_back(dir.str(), path.str().str());
  return path.str().str();
}

Expected<OutputFile *>
OutputFileSet::add(llvm::StringRef path, OutputFileMessage message, bool text) {
  for (const auto &file : files_) {
    RETURN_ERR_IF_NOT(file->getPath() != path,
                      message(false, "the file is written twice"));
  }
  std::string why = whyNotAnOutputPath(path);
  // Files that appear together are files: a device cannot be put in place.
  if (why.empty() && isCharacterDevice(path.str())) {
    why = characterDeviceReason;
  }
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
  moved_.reserve(files_.size());
  for (const auto &file : files_) {
    // What took a destination's place meanwhile (a folder, say) is not
    // moved aside either.
    std::string why = whyNotAnOutputPath(file->getPath());
    if (why.empty() && isCharacterDevice(file->getPath())) {
      why = characterDeviceReason;
    }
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
  committed_ = true;
  for (const auto &entry : moved_) {
    if (!entry.second.empty()) {
      llvm::sys::fs::remove(entry.second);
    }
  }
  moved_.clear();
  for (const auto &staging : stagingDirs_) {
    llvm::sys::fs::remove_directories(staging.second, /*IgnoreErrors=*/true);
  }
  stagingDirs_.clear();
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

#ifndef TARQ_SUPPORT_OUTPUTFILE_H
#define TARQ_SUPPORT_OUTPUTFILE_H

#include "tarq/Support/Error.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

/// Why \p path cannot receive a new output file, found without opening it:
/// it exists and is neither a regular file, a character device (such as
/// /dev/null) nor a symbolic link (it is a directory, a FIFO, a block
/// device or a socket), or it is a file without write permission. Empty
/// when it can; a symbolic link can, since the new file replaces the link
/// and never writes through it.
std::string whyNotAnOutputPath(llvm::StringRef path);

/// Makes the message of a failed output file from the \p reason: with
/// \p writing false the file could not be opened (or its path is refused),
/// with \p writing true its bytes could not be written or put in place.
using OutputFileMessage =
    std::function<std::string(bool writing, llvm::StringRef reason)>;

/// The messages "Could not open <what>: <path> (<reason>)" and "Could not
/// write <what>: <path> (<reason>)".
OutputFileMessage describeOutputFile(llvm::StringRef what,
                                     llvm::StringRef path);

/// A file that a tool writes for the user: its bytes go to a temporary file
/// in the destination's folder, which commit() moves over the destination
/// in one step. A write that fails, or that is dropped before commit(),
/// leaves the destination as it was and removes the temporary file. A
/// character device is written in place: it cannot be replaced. The bundle
/// writer, the profile writer and the trace writer use it.
class OutputFile {
public:
  /// Opens the temporary file of \p path; an error, before anything is
  /// opened, when whyNotAnOutputPath refuses \p path. A regular file that
  /// is replaced keeps its permissions.
  static Expected<std::unique_ptr<OutputFile>>
  create(llvm::StringRef path, OutputFileMessage message, bool text = false);

  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  /// Removes the temporary file unless it was committed.
  ~OutputFile();

  /// The stream into the temporary file, until close().
  llvm::raw_fd_ostream &os() { return *os_; }
  /// The destination.
  const std::string &getPath() const { return path_; }
  /// Where the bytes are until commit(): another program may write there
  /// once the file is closed.
  const std::string &getTempPath() const { return tempPath_; }

  /// Closes the stream; an error when a write or the close failed. Closing
  /// again does nothing.
  Error close();
  /// Closes the file and moves it over the destination.
  Error commit();

  /// The error of a failure to open or to write this file, for \p reason.
  Error openError(llvm::StringRef reason) const;
  Error writeError(llvm::StringRef reason) const;

private:
  friend class OutputFileSet;

  OutputFile(std::string path, std::string tempPath, int fd,
             OutputFileMessage message);
  /// Opens the character device \p path to be written in place.
  static Expected<std::unique_ptr<OutputFile>>
  openDevice(llvm::StringRef path, OutputFileMessage message);
  /// Opens \p tempPath, which must not exist, as the temporary file of
  /// \p path.
  static Expected<std::unique_ptr<OutputFile>> openAt(llvm::StringRef path,
                                                      llvm::StringRef tempPath,
                                                      OutputFileMessage message,
                                                      bool text);

  std::string path_;
  std::string tempPath_;
  OutputFileMessage message_;
  std::unique_ptr<llvm::raw_fd_ostream> os_;
  bool closed_{false};
  bool committed_{false};
  /// The destination is a character device, written in place.
  bool device_{false};
};

/// Files that are written together and appear together, like the files of
/// a bundle; a character device is refused as one of them. Each file's
/// temporary has the destination's own name in a folder of the set beside it,
/// so programs that write or read it by name see the name they expect. commit()
/// moves every file into place; when one fails, those moved before it are moved
/// back: a file the set created is removed and a file it replaced is restored.
/// A set destroyed without commit() leaves the folder as it found it.
class OutputFileSet {
public:
  OutputFileSet() = default;
  OutputFileSet(const OutputFileSet &) = delete;
  OutputFileSet &operator=(const OutputFileSet &) = delete;
  ~OutputFileSet();

  /// Opens the temporary file of \p path, as OutputFile::create does; the
  /// file belongs to the set.
  Expected<OutputFile *> add(llvm::StringRef path, OutputFileMessage message,
                             bool text = false);
  /// Closes every file, then moves each into place, in the order they were
  /// added; the error names the first file that failed.
  Error commit();

private:
  /// The folder of the temporaries for the destination folder \p dir,
  /// made on first use; \p message names the file that needs it.
  Expected<std::string> stagingDirFor(llvm::StringRef dir,
                                      const OutputFileMessage &message);
  /// Moves the committed files back, latest first.
  void rollBack();

  std::vector<std::unique_ptr<OutputFile>> files_;
  /// (destination folder, folder of its temporaries).
  std::vector<std::pair<std::string, std::string>> stagingDirs_;
  /// (destination, where the file it replaced waits; empty for none) of
  /// every file moved into place so far.
  std::vector<std::pair<std::string, std::string>> moved_;
  bool committed_{false};
};

} // namespace tarq

#endif // TARQ_SUPPORT_OUTPUTFILE_H

#ifndef TARQ_SUPPORT_OUTPUTFILE_H
#define TARQ_SUPPORT_OUTPUTFILE_H

#include "tarq/Support/Error.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

/// What a file of the mode \p mode (of stat) that is not a regular file is,
/// for a message: "a directory", "a FIFO", "a character device", ...
const char *describeFileKind(unsigned mode);

/// Why \p path cannot receive a new output file, found without opening it:
/// it is empty; it exists and is neither a regular file, a character device
/// (such as /dev/null) nor a symbolic link (it is a directory, a FIFO, a
/// block device or a socket); it is a file without write permission; it
/// names a descriptor of the process that is not open for writing; or it
/// names a descriptor of another process (/proc/<pid>/fd/N), whose links
/// the system keeps and which is no file of this process's to write. Empty
/// when it can; a symbolic link can, since the new file replaces the link
/// (unless isWrittenInPlace) and never writes through it.
std::string whyNotAnOutputPath(llvm::StringRef path);

/// Whether an output file at \p path is written into what the path names
/// instead of replacing it: a descriptor the process holds, that is a path
/// whose folders and links end at /proc/<pid>/fd/N of this process, as
/// /dev/stdout, /dev/stdin, /dev/fd/N, /proc/self/fd/N and
/// /proc/thread-self/fd/N do however they are spelled (written like "-"); a
/// character device; or a symbolic link to a character device or to a FIFO
/// the process holds open (written through, the link kept).
bool isWrittenInPlace(llvm::StringRef path);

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
/// leaves the destination as it was and removes the temporary file, as
/// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGXFSZ do before they end the
/// program (unless it was started with them ignored). A file replaced
/// while other hard links name it is said on standard error: the links
/// keep the old bytes. What isWrittenInPlace names is written in place,
/// and so is a writable regular file whose folder cannot take the
/// temporary. Every file the system writes for the user goes through it.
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
  /// The same bytes as a standard stream, for writers that take one; it
  /// seeks where the file can.
  std::ostream &stream();
  /// The destination.
  const std::string &getPath() const { return path_; }
  /// Where the bytes are until commit(): another program may write there
  /// once the file is closed. The destination itself when it is written in
  /// place.
  const std::string &getTempPath() const { return tempPath_; }
  /// Whether the bytes go straight to the destination.
  bool writesInPlace() const { return inPlace_; }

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
  class StreamBuffer;

  OutputFile(std::string path, std::string tempPath, int fd,
             OutputFileMessage message);
  /// Opens what \p path names to be written in place: the descriptor
  /// \p ownFd when it is not negative, else the path itself (followed).
  /// \p regular: an existing regular file, neither followed nor replaced.
  static Expected<std::unique_ptr<OutputFile>>
  openInPlace(llvm::StringRef path, int ownFd, bool regular,
              OutputFileMessage message);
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
  /// The descriptor os_ writes to, until close().
  int fd_;
  std::unique_ptr<StreamBuffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  bool closed_{false};
  bool committed_{false};
  /// The bytes go straight to the destination: nothing is moved or removed.
  bool inPlace_{false};
  /// Where the temporary is registered for removal on a signal; -1 for none.
  int temporarySlot_{-1};
};

/// One file that a commit of an OutputFileSet moves into a folder, as its
/// journal records it.
struct StagedFileMove {
  /// The file's name in the folder and in its staging folder.
  std::string name;
  /// The name in the staging folder of the file it replaces while it waits.
  std::string previous;
  /// The inode of the file moved in.
  uint64_t inode{0};
};

/// Files that are written together and appear together, like the files of
/// a bundle; what would be written in place is refused as one of them. Each
/// file's temporary has the destination's own name in a staging folder of
/// the set beside it, so programs that write or read it by name see the name
/// they expect; a marker in the staging folder names every file the set put
/// there. commit() moves every file into place while it holds a lock on the
/// destination folder, so that two sets committed into one folder never
/// mix, after a journal of its moves is in the staging folder; when one
/// fails, those moved before it are moved back: a file the set created is
/// removed and a file it replaced is restored. A set destroyed without
/// commit() leaves the folder as it found it, and so do SIGINT, SIGTERM,
/// SIGHUP, SIGQUIT and SIGXFSZ. The staging folder is locked while its set
/// lives: the first set made in a folder settles the staging folders there
/// whose process is gone, by their journal: a commit cut short is undone
/// unless all of its files were moved, when it is finished; undone, it
/// moves out only the files it moved in and puts a replaced file back only
/// where no other file is. A folder that the marker and the journal do not
/// account for whole is left alone, and said once when it is a set's or
/// looks like one.
/// Another process's lock on the destination folder is waited for, which is
/// said on standard error, for 30 seconds at most; then the set fails.
class OutputFileSet {
public:
  OutputFileSet() = default;
  OutputFileSet(const OutputFileSet &) = delete;
  OutputFileSet &operator=(const OutputFileSet &) = delete;
  ~OutputFileSet();

  /// Why \p path cannot be one of a set, found without opening anything;
  /// empty when it can.
  static std::string whyNotAMember(llvm::StringRef path);

  /// Opens the temporary file of \p path, as OutputFile::create does; the
  /// file belongs to the set.
  Expected<OutputFile *> add(llvm::StringRef path, OutputFileMessage message,
                             bool text = false);
  /// Closes every file, then moves each into place, in the order they were
  /// added; the error names the first file that failed.
  Error commit();

private:
  struct StagingDir {
    /// The destination folder.
    std::string dir;
    /// The folder of its temporaries.
    std::string path;
    /// Open on the staging folder, which holds its lock.
    int lockFd{-1};
    /// Where it is registered for removal on a signal; -1 for none.
    int slot{-1};
    /// The names its marker lists.
    std::vector<std::string> names;
    /// The moves of its files, in their order, while its journal is
    /// written.
    std::vector<StagedFileMove> journal;
    bool journaled{false};
    /// Its commit could not be settled: it is left, journal and all, for
    /// the next writer.
    bool kept{false};
  };

  /// The staging folder for the destination folder \p dir, made on first
  /// use; \p message names the file that needs it.
  Expected<StagingDir *> stagingDirFor(llvm::StringRef dir,
                                       const OutputFileMessage &message);
  /// Writes the journal of the moves into \p staging.
  Error writeJournal(StagingDir &staging);
  /// Moves every file into place, or none; the caller holds the locks.
  Error moveIntoPlace();
  /// The name, in its staging folder, of the file that the file whose
  /// temporary is \p tempPath replaces.
  std::string previousNameOf(const std::string &tempPath) const;
  /// Undoes the moves of a commit that is cut short.
  void rollBack();
  /// Removes the staging folders and forgets them.
  void removeStagingDirs();

  std::vector<std::unique_ptr<OutputFile>> files_;
  /// A deque: a staging folder stays where it is as others are added.
  std::deque<StagingDir> stagingDirs_;
  bool committed_{false};
};

/// What the tests of output files set.
namespace output_file_testing {
/// The longest a set waits for a folder whose lock another process holds.
void setLockWait(unsigned seconds);
} // namespace output_file_testing

} // namespace tarq

#endif // TARQ_SUPPORT_OUTPUTFILE_H

#include "ToolUtils.h"
#include "Loader.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <linux/magic.h>
#include <mutex>
#include <pwd.h>
#include <queue>
#include <sys/statfs.h>
#include <unistd.h>

namespace tarq {

namespace {

/// The program's name, as its log files begin.
std::string &programName() {
  static std::string name = "tarq";
  return name;
}

/// Why no log file can be written into the folder \p folder, found by
/// writing one there and removing it; empty when one can. A folder of the
/// kernel's (/proc/self/fd, say) and a full file system take none.
std::string whyNoLogFileIn(const std::string &folder) {
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) == 0 &&
      (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    return "it is a folder of the kernel's, which holds no files";
  }
  std::string probe = folder + "/.tarq-log-XXXXXX";
  const int fd = ::mkstemp(&probe[0]);
  if (fd < 0) {
    return std::error_code(errno, std::generic_category()).message();
  }
  // A block of a log's lines: a file system without room for it is full.
  const std::string line(512, '\n');
  int error = 0;
  if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    error = errno ? errno : ENOSPC;
  }
  if (::fsync(fd) != 0 && !error) {
    error = errno;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return error ? std::error_code(error, std::generic_category()).message() : "";
}

/// Whether a failed write of the log was said: once for the program.
std::atomic<bool> logFailureSaid{false};

/// The log file of one severity in the -log_dir folder, named as glog names
/// its own, <program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>,
/// with the link <program>.<SEVERITY> to it, and made at its first message.
/// Its writes are checked: the first that fails (a full file system) is
/// said on standard error, and the file is written no more, so that the
/// log never goes on with a hole in it.
class LogFile : public google::base::Logger {
public:
  LogFile(std::string folder, const char *severity)
      : folder_(std::move(folder)), severity_(severity) {}
  ~LogFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  void Write(bool, time_t timestamp, const char *message,
             size_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_) {
      return;
    }
    if (fd_ < 0 && !open(timestamp)) {
      return;
    }
    append(message, length);
  }
  void Flush() override {}
  google::uint32 LogSize() override { return google::uint32(size_); }

private:
  bool open(time_t timestamp) {
    struct tm when;
    ::localtime_r(&timestamp, &when);
    char host[256] = "unknown";
    ::gethostname(host, sizeof(host) - 1);
    const char *user = std::getenv("USER");
    const struct passwd *entry = user ? nullptr : ::getpwuid(::geteuid());
    const std::string who = user ? user : entry ? entry->pw_name : "unknown";
    const std::string name =
        programName() + "." + host + "." + who + ".log." + severity_ + "." +
        strFormat("%04d%02d%02d-%02d%02d%02d.", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min,
                  when.tm_sec) +
        std::to_string(::getpid());
    path_ = folder_ + "/" + name;
    fd_ = ::open(
        path_.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd_ < 0) {
      fail(errno);
      return false;
    }
    const std::string link = folder_ + "/" + programName() + "." + severity_;
    ::unlink(link.c_str());
    (void)!::symlink(name.c_str(), link.c_str());
    const std::string header =
        strFormat("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n",
                  when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                  when.tm_hour, when.tm_min, when.tm_sec) +
        "Running on machine: " + host +
        "\nLog line format: [IWEF]yyyymmdd hh:mm:ss.uuuuuu threadid "
        "file:line] msg\n";
    append(header.data(), header.size());
    return !failed_;
  }

  void append(const char *bytes, size_t length) {
    for (size_t done = 0; done < length;) {
      const ssize_t n = ::write(fd_, bytes + done, length - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        fail(n < 0 ? errno : ENOSPC);
        return;
      }
      done += size_t(n);
      size_ += size_t(n);
    }
  }

  void fail(int error) {
    failed_ = true;
    if (!logFailureSaid.exchange(true)) {
      const std::string file = path_.empty() ? folder_ : path_;
      const std::string line =
          "WARNING: " + programName() + ": could not write the log file " +
          file + " (" +
          std::error_code(error, std::generic_category()).message() +
          "): the log stops there and the run goes on\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }

  std::string folder_;
  const char *severity_;
  std::string path_;
  std::mutex lock_;
  int fd_{-1};
  bool failed_{false};
  size_t size_{0};
};

/// Sends every severity of glog's messages to its own LogFile in \p folder.
void logInto(const std::string &folder) {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) {
    // glog owns its loggers.
    google::base::SetLogger(
        severity, new LogFile(folder, google::GetLogSeverityName(severity)));
  }
}

/// A folder that exists, named on the command line: a missing one is the
/// parse's error rather than a log that glog could not open later.
class LogFolderParser : public llvm::cl::parser<std::string> {
public:
  explicit LogFolderParser(llvm::cl::Option &option)
      : llvm::cl::parser<std::string>(option) {}

  bool parse(llvm::cl::Option &option, llvm::StringRef, llvm::StringRef arg,
             std::string &value) {
    if (!isDirectory(arg)) {
      return option.error("'" + arg + "' is not a folder");
    }
    // Else the program would go on without its log, and say so late or
    // not at all.
    const std::string folder = arg.str();
    std::string why;
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      why = std::error_code(errno, std::generic_category()).message();
    } else {
      why = whyNoLogFileIn(folder);
    }
    if (!why.empty()) {
      return option.error("cannot write into the folder '" + arg + "': " + why);
    }
    value = arg.str();
    return false;
  }
};

llvm::cl::opt<std::string, false, LogFolderParser> logFolderOpt(
    "log_dir",
    llvm::cl::desc("Write the whole log, information messages included, "
                   "into glog's files in this folder (<program>.INFO, "
                   ".WARNING and .ERROR link to them); errors still go to "
                   "standard error too. Without it, warnings and errors go "
                   "to standard error only and no file is written"),
    llvm::cl::value_desc("folder"), llvm::cl::cat(loaderCat),
    llvm::cl::callback([](const std::string &folder) {
      FLAGS_log_dir = folder;
      FLAGS_logtostderr = false;
      FLAGS_minloglevel = google::GLOG_INFO;
      logInto(folder);
    }));

} // namespace

void initToolLogging(const char *argv0) {
  // glog opens its files at the first message, in the folder the flags then
  // name: until -log_dir is parsed nothing may go to a file. The
  // information messages (how the network was partitioned, and the like)
  // are for a log folder only; warnings and errors reach the user.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
  programName() = llvm::sys::path::filename(argv0).str();
  if (!google::IsGoogleLoggingInitialized()) {
    google::InitGoogleLogging(argv0);
  }
}

void exitUnlessCaffe2InputsNamed() {
  const bool caffe2 =
      modelPathOpt.size() >= 2 ||
      (modelPathOpt.size() == 1 && isDirectory(modelPathOpt[0]));
  if (caffe2 && modelInputsOpt.empty()) {
    exitWithError(Loader::describeModelInputs());
  }
}

TopKResult selectTopK(llvm::ArrayRef<float> row, unsigned k) {
  using Pair = std::pair<float, uint64_t>;
  // NaN ranks below every number, so the order is strict and total.
  auto rank = [&](uint64_t j) {
    return std::isnan(row[j]) ? -std::numeric_limits<float>::infinity()
                              : row[j];
  };
  // Whether a ranks below b: a smaller value, or an equal one further on.
  auto below = [](const Pair &a, const Pair &b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  };
  auto above = [&](const Pair &a, const Pair &b) { return below(b, a); };
  const size_t keep = std::min<size_t>(k, row.size());
  // The kept pair that ranks lowest is on top.
  std::priority_queue<Pair, std::vector<Pair>, decltype(above)> queue(above);
  for (uint64_t j = 0; j < row.size(); j++) {
    const Pair pair = {rank(j), j};
    if (queue.size() < keep) {
      queue.push(pair);
    } else if (keep && below(queue.top(), pair)) {
      queue.pop();
      queue.push(pair);
    }
  }
  TopKResult result(queue.size());
  for (size_t slot = result.size(); slot-- > 0;) {
    result[slot] = {row[queue.top().second], queue.top().second};
    queue.pop();
  }
  return result;
}

void exitWithErr(const llvm::Twine &message) { exitWithError(message); }

void checkCond(bool cond, const llvm::Twine &message) {
  if (!cond) {
    exitWithErr(message);
  }
}

namespace {

Error notADirectory(llvm::StringRef path) {
  return MAKE_ERR(strFormat("The dataset path '%s' is not a directory!",
                            path.str().c_str()));
}

Error noEntries(llvm::StringRef dataSetFile) {
  return MAKE_ERR(strFormat("The dataset file '%s' has no entries!",
                            dataSetFile.str().c_str()));
}

/// Calls \p onLine with every line of \p dataSetFile, split at '\n' only; a
/// last line without '\n' counts, an empty tail after the last '\n' does
/// not. Stops at the first error of \p onLine.
template <typename OnLine>
Error forEachLine(llvm::StringRef dataSetFile, OnLine onLine) {
  std::ifstream in;
  if (!isDirectory(dataSetFile)) {
    in.open(dataSetFile.str());
  }
  if (!in.is_open()) {
    return MAKE_ERR(strFormat("Cannot open the dataset file '%s'!",
                              dataSetFile.str().c_str()));
  }
  std::string line;
  while (std::getline(in, line)) {
    RETURN_IF_ERR(onLine(llvm::StringRef(line)));
  }
  return Error::success();
}

/// The fields of a list-file line: runs of characters that are neither
/// white space nor commas.
llvm::SmallVector<llvm::StringRef, 4> fieldsOf(llvm::StringRef line) {
  llvm::SmallVector<llvm::StringRef, 4> fields;
  auto isSeparator = [](char c) {
    return c == ',' || std::isspace(static_cast<unsigned char>(c));
  };
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isSeparator(line[pos])) {
      pos++;
    }
    size_t end = pos;
    while (end < line.size() && !isSeparator(line[end])) {
      end++;
    }
    if (end > pos) {
      fields.push_back(line.slice(pos, end));
    }
    pos = end;
  }
  return fields;
}

/// \p field as an unsigned decimal number. False when it holds anything
/// but digits or does not fit.
bool parseLabel(llvm::StringRef field, uint32_t &label) {
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + uint64_t(c - '0');
    if (value > UINT32_MAX) {
      return false;
    }
  }
  label = uint32_t(value);
  return !field.empty();
}

Error checkExists(const std::string &path) {
  RETURN_ERR_IF_NOT(llvm::sys::fs::exists(path),
                    strFormat("Data path '%s' does not exist!", path.c_str()));
  return Error::success();
}

} // namespace

Expected<LabeledDataSet> loadLabeledDataSet(llvm::StringRef dataSetFile,
                                            llvm::StringRef dataSetPath) {
  if (!isDirectory(dataSetPath)) {
    return notADirectory(dataSetPath);
  }
  LabeledDataSet dataSet;
  size_t lineNumber = 0;
  RETURN_IF_ERR(forEachLine(dataSetFile, [&](llvm::StringRef line) -> Error {
    lineNumber++;
    auto fields = fieldsOf(line);
    uint32_t label = 0;
    const std::string failed =
        strFormat("Failed parsing the labeled dataset file '%s'! Check the "
                  "file has the right format! Line %zu",
                  dataSetFile.str().c_str(), lineNumber);
    RETURN_ERR_IF_NOT(fields.size() >= 2 && parseLabel(fields[1], label),
                      failed + " must hold a path and a label (a number "
                               "from 0).");
    // A word after the label would be a path with a blank or a second
    // label: either way the line is not what it seems.
    RETURN_ERR_IF_NOT(fields.size() == 2,
                      failed + " holds more than a path and a label: '" +
                          fields[2].str() + "'.");
    std::string path = dataSetPath.str() +
                       llvm::sys::path::get_separator().str() + fields[0].str();
    RETURN_IF_ERR(checkExists(path));
    dataSet.emplace_back(std::move(path), label);
    return Error::success();
  }));
  if (dataSet.empty()) {
    return noEntries(dataSetFile);
  }
  return dataSet;
}

Expected<UnlabeledDataSet>
loadUnlabeledDataSetFromFile(llvm::StringRef dataSetFile,
                             llvm::StringRef dataSetDirPath) {
  if (!dataSetDirPath.empty() && !isDirectory(dataSetDirPath)) {
    return notADirectory(dataSetDirPath);
  }
  const llvm::StringRef separator = llvm::sys::path::get_separator();
  const bool needsSeparator =
      !dataSetDirPath.empty() && !dataSetDirPath.endswith(separator);
  UnlabeledDataSet dataSet;
  RETURN_IF_ERR(forEachLine(dataSetFile, [&](llvm::StringRef line) -> Error {
    auto fields = fieldsOf(line);
    RETURN_ERR_IF_NOT(!fields.empty(),
                      strFormat("Failed parsing the unlabeled dataset file "
                                "'%s'! Check the file has the right format!",
                                dataSetFile.str().c_str()));
    std::string path = dataSetDirPath.str();
    if (needsSeparator) {
      path += separator.str();
    }
    path += fields[0].str();
    RETURN_IF_ERR(checkExists(path));
    dataSet.push_back(std::move(path));
    return Error::success();
  }));
  if (dataSet.empty()) {
    return noEntries(dataSetFile);
  }
  return dataSet;
}

Expected<UnlabeledDataSet>
loadUnlabeledDataSetFromDir(llvm::StringRef dataSetDirPath) {
  if (!isDirectory(dataSetDirPath)) {
    return notADirectory(dataSetDirPath);
  }
  UnlabeledDataSet dataSet;
  std::error_code ec;
  for (llvm::sys::fs::directory_iterator it(dataSetDirPath, ec), end;
       !ec && it != end; it.increment(ec)) {
    llvm::sys::fs::file_status status;
    if (llvm::sys::fs::status(it->path(), status, /* follow */ true)) {
      continue;
    }
    if (llvm::sys::fs::is_regular_file(status)) {
      dataSet.push_back(it->path());
    }
  }
  RETURN_ERR_IF_NOT(!dataSet.empty(),
                    strFormat("The dataset path '%s' holds no regular files!",
                              dataSetDirPath.str().c_str()));
  std::sort(dataSet.begin(), dataSet.end());
  return dataSet;
}

LabeledDataSet readLabeledDataSet(llvm::StringRef dataSetFile,
                                  llvm::StringRef dataSetPath) {
  return exitOnLoaderError(loadLabeledDataSet(dataSetFile, dataSetPath));
}

UnlabeledDataSet readUnlabeledDataSetFromFile(llvm::StringRef dataSetFile,
                                              llvm::StringRef dataSetDirPath) {
  return exitOnLoaderError(
      loadUnlabeledDataSetFromFile(dataSetFile, dataSetDirPath));
}

UnlabeledDataSet readUnlabeledDataSetFromDir(llvm::StringRef dataSetDirPath) {
  return exitOnLoaderError(loadUnlabeledDataSetFromDir(dataSetDirPath));
}

TimeStamp getTimeStamp() { return std::chrono::system_clock::now(); }

uint32_t getDurationSec(const TimeStamp &startTime) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      getTimeStamp() - startTime);
  return uint32_t(elapsed.count() / 1000000000);
}

void getDuration(const TimeStamp &startTime, uint32_t &sec, uint32_t &min,
                 uint32_t &hrs) {
  const uint32_t total = getDurationSec(startTime);
  sec = total % 60;
  min = (total / 60) % 60;
  hrs = total / 3600;
}

} // namespace tarq

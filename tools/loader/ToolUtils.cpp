#include "ToolUtils.h"
#include "Loader.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <queue>
#include <unistd.h>

namespace tarq {

namespace {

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
    // glog would only say on standard error that it made no file, and the
    // program would go on without its log.
    const std::string folder = arg.str();
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      return option.error(
          "cannot write into the folder '" + arg + "': " +
          std::error_code(errno, std::generic_category()).message());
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
    }));

} // namespace

void initToolLogging(const char *argv0) {
  // glog opens its files at the first message, in the folder the flags then
  // name: until -log_dir is parsed nothing may go to a file. The
  // information messages (how the network was partitioned, and the like)
  // are for a log folder only; warnings and errors reach the user.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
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

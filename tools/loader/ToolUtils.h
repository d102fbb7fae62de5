#ifndef TARQ_TOOLS_LOADER_TOOLUTILS_H
#define TARQ_TOOLS_LOADER_TOOLUTILS_H

// What the three programs share beside the Loader: where their log goes,
// the refusal of a Caffe2 model whose inputs are not named, and the ranking
// of labels; and what osprey and harrier share: their way of ending on a
// user error, the readers of their data sets (ordered lists of input files)
// and the elapsed-time functions of osprey's progress report.

#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/Twine.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

/// Starts glog for the program \p argv0 with warnings and errors going to
/// standard error and no log file anywhere; a -log_dir on the command line,
/// once parsed, sends every message, information included, to glog's files
/// in that folder instead (errors still reach standard error too). Call
/// first in main.
void initToolLogging(const char *argv0);

/// Ends the program, saying how to name the inputs, when the model is a
/// Caffe2 one (two files, or a folder of them), which declares no inputs,
/// and -model-input names none: only -model-input gives such a model its
/// inputs.
void exitUnlessCaffe2InputsNamed();

/// A classification result: (probability, label index) pairs, the most
/// likely first.
using TopKResult = std::vector<std::pair<float, uint64_t>>;

/// The \p k largest values of \p row with their positions, largest first;
/// among equal values the smaller position first, so that the first pairs
/// do not depend on \p k. NaN ranks below every number. At most row.size()
/// pairs. kestrel's labels and osprey's top-1 accuracy both come from it.
TopKResult selectTopK(llvm::ArrayRef<float> row, unsigned k);

/// Writes "ERROR: " and \p message as one line on standard error and exits
/// with status 1.
[[noreturn]] void exitWithErr(const llvm::Twine &message);

/// exitWithErr with \p message unless \p cond holds.
void checkCond(bool cond, const llvm::Twine &message);

/// Image paths with their class labels (counted from 0), in file order.
using LabeledDataSet = std::vector<std::pair<std::string, uint32_t>>;
/// Input file paths, in file order or sorted.
using UnlabeledDataSet = std::vector<std::string>;

/// Reads the labelled list file \p dataSetFile: one "path label" per line,
/// commas counting as blanks, anything after the label ignored. Every path
/// is put under \p dataSetPath (always with a separator) and must exist. A
/// missing directory or list file, a line without a path or a readable
/// label, a missing entry and a file without entries are errors.
Expected<LabeledDataSet> loadLabeledDataSet(llvm::StringRef dataSetFile,
                                            llvm::StringRef dataSetPath);

/// Reads the unlabelled list file \p dataSetFile: the first word of every
/// line is a path, put under \p dataSetDirPath when that is not empty. The
/// same errors as loadLabeledDataSet.
Expected<UnlabeledDataSet>
loadUnlabeledDataSetFromFile(llvm::StringRef dataSetFile,
                             llvm::StringRef dataSetDirPath);

/// The regular files (symbolic links followed) of the directory
/// \p dataSetDirPath, not recursively, sorted byte-wise by path. A path that
/// is not a directory and a directory without regular files are errors.
Expected<UnlabeledDataSet>
loadUnlabeledDataSetFromDir(llvm::StringRef dataSetDirPath);

/// The readers above, ending the program with exitWithErr on an error.
LabeledDataSet readLabeledDataSet(llvm::StringRef dataSetFile,
                                  llvm::StringRef dataSetPath);
UnlabeledDataSet readUnlabeledDataSetFromFile(llvm::StringRef dataSetFile,
                                              llvm::StringRef dataSetDirPath);
UnlabeledDataSet readUnlabeledDataSetFromDir(llvm::StringRef dataSetDirPath);

using TimeStamp = std::chrono::system_clock::time_point;

TimeStamp getTimeStamp();

/// The whole seconds elapsed since \p startTime.
uint32_t getDurationSec(const TimeStamp &startTime);

/// The whole seconds elapsed since \p startTime as seconds and minutes
/// (each below 60) and hours (not wrapped at 24).
void getDuration(const TimeStamp &startTime, uint32_t &sec, uint32_t &min,
                 uint32_t &hrs);

} // namespace tarq

#endif // TARQ_TOOLS_LOADER_TOOLUTILS_H

#ifndef TARQ_TOOLS_LOADER_HARRIER_H
#define TARQ_TOOLS_LOADER_HARRIER_H

// harrier records a quantization profile: it compiles the model in
// profiling mode, runs it once per entry of one raw-tensor data set per
// model input (the sets taken in lockstep) and writes the "dump-profile"
// file.

#include "ToolUtils.h"

#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <string>
#include <vector>

namespace tarq {

/// One "input-dataset" value, "name,format,source,opts...", cut into its
/// fields.
struct InputDatasetSpec {
  std::string name;
  std::string format;
  std::string source;
  std::vector<std::string> opts;
};

/// Cuts \p value at its first three commas, then the rest at every comma;
/// a comma that ends the value adds no option.
InputDatasetSpec splitInputDataset(llvm::StringRef value);

/// Splits every value and checks that no field is empty, that no input is
/// named twice and that there is at least one value.
Expected<std::vector<InputDatasetSpec>>
parseInputDatasets(llvm::ArrayRef<std::string> values);

/// The files of the data set that \p spec describes ("file" with a list
/// file and an optional base directory, or "dir" with a directory).
Expected<UnlabeledDataSet> loadInputDataSet(const InputDatasetSpec &spec);

/// The program: returns 0 after writing the profile; a user error ends it
/// with status 1.
int runHarrier(int argc, char **argv);

} // namespace tarq

#endif // TARQ_TOOLS_LOADER_HARRIER_H

#ifndef TARQ_TOOLS_LOADER_KESTREL_H
#define TARQ_TOOLS_LOADER_KESTREL_H

#include "ExecutorCore.h"
#include "ToolUtils.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace tarq {

/// "Image Loader Options".
extern llvm::cl::OptionCategory imageLoaderCat;

/// Replaces \p row by its softmax, computed in single precision after
/// subtracting the row's maximum.
void softmaxInPlace(std::vector<float> &row);

/// Prints one input's result lines (after its " File: " text).
void printTopKPairs(const TopKResult &result);

/// 0 when \p expectedLabel is among the labels of \p result, otherwise 1
/// after printing the mismatch line for \p fileName.
int checkExpectedLabel(const TopKResult &result, llvm::StringRef fileName,
                       unsigned expectedLabel);

/// kestrel's result processing: prints the top-k labels of every input of
/// a batch and counts the inputs whose expected label is not among them.
class KestrelProcessResult final : public PostProcessOutputDataExtension {
public:
  int processOutputs(const llvm::StringMap<Placeholder *> &PHM,
                     PlaceholderBindings &bindings,
                     llvm::ArrayRef<std::vector<std::string>>
                         inputImageBatchFilenames) override;
};

/// Tells the result processing of the calling worker where its current
/// batch starts in the input list, so that each input finds its expected
/// label.
class KestrelBatchPosition final : public LoaderExtension {
public:
  void postModelLoad(Loader &, PlaceholderBindings &, ProtobufLoader &,
                     llvm::StringMap<Placeholder *> &,
                     llvm::ArrayRef<TypeRef>) override {}
  void postModelLoad(Loader &, PlaceholderBindings &, TFLiteModelLoader &,
                     llvm::StringMap<Placeholder *> &,
                     llvm::ArrayRef<TypeRef>) override {}
  void inferInitMiniBatch(Loader &, PlaceholderBindings &,
                          size_t minibatchIndex, size_t) override;
  void inferEndMiniBatch(Loader &, PlaceholderBindings &, size_t,
                         size_t) override {}
};

/// kestrel's main: builds the executor over \p argv, registers the result
/// processing and runs the job; returns the exit code.
int runKestrel(int argc, char **argv);

} // namespace tarq

#endif // TARQ_TOOLS_LOADER_KESTREL_H

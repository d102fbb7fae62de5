/*
 * Turns the output tensor of each mini-batch into printed top-k labels and a count of the inputs
 * whose expected label is not among them. runKestrel registers two extensions with the executor:
 * KestrelBatchPosition notes where a batch starts in the input list, and KestrelProcessResult
 * reads the output rows and adds that start to find each input's expected label. The two
 * communicate through a thread-local variable, so for a given batch both must run on the same
 * thread, the position first. Unusable outputs or options end the program instead of adding to the
 * count.
 */
#include "Kestrel.h"

#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"
#include "tarq/Graph/Nodes.h"

#include "glog/logging.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <cmath>
#include <limits>

namespace tarq {

namespace cl = llvm::cl;

llvm::cl::OptionCategory imageLoaderCat("Image Loader Options");

namespace {

// Subtracted from the index of an output element before it is printed or compared: with an offset
// of 1, element 282 is shown as label 281.
cl::opt<unsigned> labelOffset(
    "label-offset",
    cl::desc("Label offset for TF ONNX models with 1001 classes"),
    cl::Optional, cl::init(0), cl::cat(imageLoaderCat));

cl::opt<bool> computeSoftmax("compute-softmax",
                             cl::desc("Compute softmax of the network output"),
                             cl::Optional, cl::init(false),
                             cl::cat(imageLoaderCat));

// A count of 0 turns off both the printing and the comparison with the expected labels;
// -compute-softmax still rewrites the output.
cl::opt<unsigned>
    topKCount("topk",
              cl::desc("Number of highest likelihood labels to print and "
                       "match the correspondent expected-labels"),
              cl::Optional, cl::init(1), cl::cat(imageLoaderCat));

// Entry p belongs to input p of the whole run, not of a mini-batch.
cl::list<unsigned> expectedMatchingLabels(
    "expected-labels",
    cl::desc("The comma delimited list of the matching labels"),
    cl::value_desc("int,int,..."), cl::ZeroOrMore, cl::CommaSeparated,
    cl::cat(imageLoaderCat));

/// Where the calling worker's current batch starts in the input list; set
/// by KestrelBatchPosition before every run.
thread_local size_t currentBatchStart = 0;

/// Whether the count of expected labels has been checked against the
/// inputs; read and set under the executor's lock.
bool expectedLabelsChecked = false;

} // namespace

void KestrelBatchPosition::inferInitMiniBatch(Loader &, PlaceholderBindings &,
                                              size_t minibatchIndex, size_t) {
  // Being thread-local, the value of one worker is not overwritten by another that runs a
  // different batch at the same time.
  currentBatchStart = minibatchIndex;
}

// Subtracting the maximum leaves the result unchanged but keeps std::exp from overflowing: for
// finite values the largest exponent is 0, so its term is 1 and the sum cannot be 0. For example,
// {1, 3} becomes {0.135, 1} with the sum 1.135, and ends as about {0.119, 0.881}.
void softmaxInPlace(std::vector<float> &row) {
  if (row.empty()) {
    return;
  }
  float max = -std::numeric_limits<float>::infinity();
  for (float v : row) {
    max = std::max(max, v);
  }
  float sum = 0;
  for (float &v : row) {
    v = std::exp(v - max);
    sum += v;
  }
  for (float &v : row) {
    v = v / sum;
  }
}

void printTopKPairs(const TopKResult &result) {
  for (size_t r = 0; r < result.size(); r++) {
    // The first pair continues the " File: " line that processOutputs has begun; the later ones
    // start lines of their own and are indented with tabs. In a pair, first is the value and
    // second the element's index.
    if (r > 0) {
      llvm::outs() << "\t\t\t\t\t";
    }
    llvm::outs() << "\tLabel-K" << (r + 1) << ": "
                 << (result[r].second - uint64_t(labelOffset))
                 << " (probability: "
                 << llvm::format("%0.4f", double(result[r].first)) << ")\n";
  }
}

// Returns 0 for a match and 1 for a miss, so that the caller can add the results up. The offset
// must already have been checked against these labels by checkLabelOffset.
int checkExpectedLabel(const TopKResult &result, llvm::StringRef fileName,
                       unsigned expectedLabel) {
  for (const auto &pair : result) {
    if (pair.second - uint64_t(labelOffset) == uint64_t(expectedLabel)) {
      return 0;
    }
  }
  llvm::outs() << " File: " << fileName
               << " doesn't match index: " << expectedLabel << " in the top "
               << result.size() << " pairs\n";
  return 1;
}

namespace {

/// Reads element \p i of a float, float16 or bfloat16 tensor as a float.
float readElement(Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    return T.getHandle<float>().raw(i);
  case ElemKind::Float16Ty:
    return float(T.getHandle<float16>().raw(i));
  case ElemKind::BFloat16Ty:
    return float(T.getHandle<bfloat16>().raw(i));
  default:
    // processOutputs lets only the three kinds above through, so this value merely completes the
    // switch.
    return 0;
  }
}

void writeElement(Tensor &T, size_t i, float value) {
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    T.getHandle<float>().raw(i) = value;
    break;
  case ElemKind::Float16Ty:
    T.getHandle<float16>().raw(i) = float16(value);
    break;
  case ElemKind::BFloat16Ty:
    T.getHandle<bfloat16>().raw(i) = bfloat16(value);
    break;
  default:
    break;
  }
}

/// Refuses a label offset larger than a label of \p result, which would
/// wrap around below 0.
void checkLabelOffset(const TopKResult &result, llvm::StringRef fileName) {
  for (const auto &pair : result) {
    // Only the selected labels are looked at: with an offset of 1, element 0 ends the program when
    // it is among the top k and goes unnoticed otherwise.
    if (pair.second < labelOffset) {
      exitWithError("The label " + llvm::Twine(pair.second) + " of " +
                    fileName + " is smaller than -" + labelOffset.ArgStr +
                    "=" + llvm::Twine(unsigned(labelOffset)));
    }
  }
}

/// Checks, once per run, that every input has an expected label.
void checkExpectedLabelCount() {
  if (expectedLabelsChecked || expectedMatchingLabels.empty()) {
    return;
  }
  // Set before the early return below, so a streamed run also counts as checked and later batches
  // skip this work.
  expectedLabelsChecked = true;
  // With "-" as the only name, the number of inputs is not known in advance; processOutputs then
  // relies on its own check of each position.
  const bool streaming =
      inputImageFilenamesOpt.size() == 1 && inputImageFilenamesOpt[0] == "-";
  if (streaming || inputImageFilenames_.empty()) {
    return;
  }
  const size_t files = inputImageFilenames_[0].size();
  if (files != expectedMatchingLabels.size()) {
    // std::_Exit runs no destructors and flushes no streams, so both streams are flushed by hand,
    // standard output first so that earlier results come before the message.
    llvm::outs().flush();
    llvm::errs() << "Number of matching indices: "
                 << expectedMatchingLabels.size()
                 << " doesn't match the number of files: " << files << "\n";
    llvm::errs().flush();
    std::_Exit(1);
  }
}

} // namespace

// Returns the number of mismatches in this batch. 0 also stands for a batch that was not examined,
// as when profiling or when no output can be chosen.
int KestrelProcessResult::processOutputs(
    const llvm::StringMap<Placeholder *> &PHM, PlaceholderBindings &bindings,
    llvm::ArrayRef<std::vector<std::string>> inputImageBatchFilenames) {
  if (profilingGraph()) {
    LOG(INFO) << "Graph profiling is ON. Processing of output is disabled.";
    return 0;
  }
  Placeholder *outputPH = getOutputForPostProcessing(PHM);
  if (!outputPH) {
    return 0;
  }
  Tensor *T = bindings.get(outputPH);
  if (!T) {
    exitWithError("The output " + outputPH->getName().str() +
                  " has no tensor in the run's bindings");
  }
  const ElemKind kind = T->getElementType();
  if (kind != ElemKind::FloatTy && kind != ElemKind::Float16Ty &&
      kind != ElemKind::BFloat16Ty) {
    exitWithError("The output " + outputPH->getName().str() + " holds " +
                  Type::getElementName(kind).str() +
                  " values: only float, float16 and bfloat16 outputs can be "
                  "classified");
  }
  llvm::ArrayRef<dim_t> dims = T->dims();
  if (dims.empty()) {
    exitWithError("The output " + outputPH->getName().str() +
                  " has no batch dimension");
  }
  const size_t batch = dims[0];
  // A row may have at most one dimension larger than 1, which holds the labels. The shape
  // [8,1000,1,1] gives 1000 for both numbers and is accepted; [8,10,10] gives 10 labels against
  // 100 elements per row and is refused. This is also why i * numLabels + j finds element j of row
  // i.
  size_t numLabels = 1;
  size_t perRow = 1;
  for (size_t d = 1; d < dims.size(); d++) {
    perRow *= dims[d];
    if (dims[d] > 1) {
      numLabels = dims[d];
    }
  }
  if (perRow != numLabels) {
    exitWithError("The output " + outputPH->getName().str() + " of shape " +
                  dimsToString(dims) +
                  " has more than one dimension of labels");
  }
  if (inputImageBatchFilenames.empty()) {
    return 0;
  }
  const auto &names = inputImageBatchFilenames[0];
  // Fewer names than rows is allowed: the loop below runs over the names, so the surplus rows are
  // neither read nor printed.
  if (names.size() > batch) {
    exitWithError("The output " + outputPH->getName().str() + " holds " +
                  std::to_string(batch) + " rows for a batch of " +
                  std::to_string(names.size()) + " inputs");
  }
  if (topKCount) {
    checkExpectedLabelCount();
  }

  int mismatches = 0;
  std::vector<float> row(numLabels);
  for (size_t i = 0; i < names.size(); i++) {
    for (size_t j = 0; j < numLabels; j++) {
      row[j] = readElement(*T, i * numLabels + j);
    }
    if (computeSoftmax) {
      softmaxInPlace(row);
      // The probabilities go back into the tensor, so whoever reads the bindings later sees them
      // too. Reading each one back gives row the rounding of a float16 or bfloat16 output, and the
      // printed values agree with the stored ones.
      for (size_t j = 0; j < numLabels; j++) {
        writeElement(*T, i * numLabels + j, row[j]);
        row[j] = readElement(*T, i * numLabels + j);
      }
    }
    if (!topKCount) {
      continue;
    }
    TopKResult result = selectTopK(row, topKCount);
    // Must come before the printing and the comparison, which both subtract the offset from
    // unsigned labels.
    checkLabelOffset(result, names[i]);
    llvm::outs() << " File: " << names[i];
    printTopKPairs(result);
    if (!expectedMatchingLabels.empty()) {
      // The names cover this batch only, the expected labels the whole run: in a batch that starts
      // at 8, row 2 is compared with entry 10, counted from 0.
      const size_t position = currentBatchStart + i;
      if (position >= expectedMatchingLabels.size()) {
        exitWithError("No expected label for input " + names[i] +
                      " (position " + std::to_string(position) +
                      "): -expected-labels holds " +
                      std::to_string(expectedMatchingLabels.size()));
      }
      mismatches += checkExpectedLabel(result, names[i],
                                       expectedMatchingLabels[position]);
    }
  }
  llvm::outs().flush();
  return mismatches;
}

namespace {

constexpr llvm::StringRef kestrelCategories[] = {
    "Loader Options", "Bundle Options", "Executor Options",
    "Image Loader Options", "Image Processing Options"};

const ToolHelp kestrelHelp = {
    "kestrel",
    "kestrel classifies images and tensors with a trained neural network. "
    "It loads the model (-model), compiles it for a backend (-backend), "
    "runs it on every input file, in mini-batches, and prints the most "
    "likely labels of each input (-topk); the inputs whose label is not "
    "among them (-expected-labels) are counted, and the count is the exit "
    "code. It also benchmarks a model (-iterations), records a "
    "quantization profile (-dump-profile), runs a model quantized with a "
    "profile (-load-profile), and writes a bundle for an embedded target "
    "without running anything (-emit-bundle).",
    "<input files>",
    kestrelCategories,
    true,
    {}};

} // namespace

// Both extensions have to be registered before executeNetwork, whose result becomes the program's.
// They are handed over as factories that capture nothing, so each call makes an independent
// object.
int runKestrel(int argc, char **argv) {
  initToolLogging(argc > 0 ? argv[0] : "kestrel");
  Executor executor("Kestrel", argc, argv, kestrelHelp);
  executor.registerLoaderExtension(
      [] { return std::make_unique<KestrelBatchPosition>(); });
  executor.registerPostProcessOutputExtension(
      [] { return std::make_unique<KestrelProcessResult>(); });
  return executor.executeNetwork();
}

} // namespace tarq

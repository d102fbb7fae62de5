/*
 * Tunes a quantization profile by measurement: the ranges of one record at a time are narrowed,
 * the model is compiled and run over the labelled images, and a range stays if the top-1 accuracy
 * went up. The profile is a single vector that the tuning changes in place; the measurement reads
 * that same vector, so a trial range takes effect as soon as it is stored in the record. The best
 * accuracy so far passes from one record to the next and is the bar that a new range has to beat.
 * Options and the data set are checked before the long tuning loop, and the tuned profile is
 * written after it.
 */
#include "Osprey.h"
#include "Loader.h"

#include "tarq/Base/Image.h"
#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Quantization/Serialization.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"

#include <cmath>
#include <cstdio>

namespace tarq {

namespace {

namespace cl = llvm::cl;

// The help finds categories by their name, so this text has to stay equal to the entry in
// ospreyCategories; otherwise the options below drop out of -help.
cl::OptionCategory ospreyCat("Osprey Options");

cl::opt<std::string> datasetFileOpt(
    "dataset-file", cl::Required,
    cl::desc("Path to the dataset description file which contains on each "
             "line a file path and an integer label separated by space or "
             "comma. The integer labels start with 0 (0,1,..).An example "
             "might look like this:\n"
             "  image0.png 0   \n"
             "  image1.png 13  \n"
             "  .............  \n"
             "Another example might look like this:\n"
             "  image0.png,0,  \n"
             "  image1.png,13, \n"
             "  .............  \n"),
    cl::value_desc("file.txt|file.csv"), cl::cat(ospreyCat));

cl::opt<std::string> datasetPathOpt(
    "dataset-path", cl::Required,
    cl::desc("The path of the directory where the dataset entries are "
             "located."),
    cl::value_desc("directory path"), cl::cat(ospreyCat));

cl::opt<std::string> dumpTunedProfileFileOpt(
    "dump-tuned-profile", cl::Required,
    cl::desc("Output quantization profile obtained after tuning."),
    cl::value_desc("profile_output.yaml"), cl::cat(ospreyCat));

cl::opt<float> targetAccuracyOpt(
    "target-accuracy",
    cl::desc("Stop the quantization tuning/calibration procedure when \n"
             "the accuracy has reached or surpassed the given value.  \n"
             "A float value between 0.0 and 1.0 is expected. If not   \n"
             "specified, the tuning will run until completion. "),
    cl::value_desc("float"), cl::Optional, cl::init(1.0f), cl::cat(ospreyCat));

// Each iteration loads and compiles the model and runs the whole data set. With 100 records and
// the default of 3, the tuning can take up to 300 such measurements, besides the two initial ones.
cl::opt<unsigned> maxIterPerNodeOpt(
    "max-iter-per-node",
    cl::desc("Maximum number of tuning iterations per node (default 3)."),
    cl::value_desc("int"), cl::Optional, cl::init(3), cl::cat(ospreyCat));

// The drop is an absolute difference of accuracies, not a share of the best one: with 0.05 and a
// best accuracy of 0.80, the limit lies at 0.75.
cl::opt<float> accDropSkipOpt(
    "acc-drop-skip",
    cl::desc("The accuracy drop for which the tuning of any node is \n"
             "skipped. The default value is 0.05 (5%)."),
    cl::value_desc("float"), cl::Optional, cl::init(0.05f), cl::cat(ospreyCat));

/// Refuses an accuracy value outside [0, 1]: a target above 1 or below 0
/// would tune every record or none, and a NaN compares false with all.
void checkFraction(float value, llvm::StringRef option, const char *what) {
  // Accuracies are fractions here although progress lines print percentages: 0.85 passes, while 85
  // is refused.
  checkCond(std::isfinite(value) && value >= 0.0f && value <= 1.0f,
            strFormat("-%s=%g: the %s must be a number between 0.0 and 1.0",
                      option.str().c_str(), double(value), what));
}

/// Progress goes to standard output at once, through the stream the
/// loader and the profile reader print on, so their lines keep their place.
void print(const std::string &text) {
  llvm::outs() << text;
  llvm::outs().flush();
}

/// The first value of an image option list, or kestrel's default when the
/// option was not given.
template <typename T> T firstOr(const std::vector<T> &values, T fallback) {
  // The image options are lists with a value per model input. This program accepts models with one
  // input, so the first value is the one that applies.
  return values.empty() ? fallback : values.front();
}

/// The one placeholder of \p map; a model with more or fewer is refused.
Placeholder *onlyPlaceholder(const llvm::StringMap<Placeholder *> &map,
                             const char *what) {
  // The size is tested first because begin() of an empty map must not be dereferenced; a name
  // mapped to a null placeholder is refused as well.
  checkCond(map.size() == 1 && map.begin()->second,
            strFormat("Model is expected to have only 1 %s!", what));
  return map.begin()->second;
}

/// Refuses a label that no output element stands for: it could never be
/// a hit.
void checkLabels(const LabeledDataSet &dataSet, const Placeholder &output) {
  // Counts the elements of the whole output. An output of shape {1, 1000} allows the labels 0 to
  // 999, and a label of 1000 is refused.
  const size_t numOutputs = output.getType(0)->size();
  for (const auto &entry : dataSet) {
    checkCond(entry.second < numOutputs,
              strFormat("The label %u of the dataset entry '%s' is not below "
                        "the number of model outputs (%zu)!",
                        entry.second, entry.first.c_str(), numOutputs));
  }
}

/// Reads the image \p path as the model input \p input takes it.
Tensor readImage(const std::string &path, const Placeholder &input) {
  Tensor image = exitOnLoaderError(readPngPpmImageAndPreprocess(
      path, firstOr(imageNormMode, ImageNormalizationMode::PassThrough),
      firstOr(imageChannelOrderOpt, ImageChannelOrder::BGR),
      firstOr(imageLayoutOpt, ImageLayout::NCHW), zeroMean, oneStd));
  // The image has three dimensions and the model input four, the first being the batch. An image
  // of {3, 224, 224} therefore needs a float input of exactly {1, 3, 224, 224}; a model with a
  // larger batch is refused here, before it runs on mismatched data.
  llvm::ArrayRef<dim_t> dims = image.dims();
  const std::vector<dim_t> batchDims = {1, dims[0], dims[1], dims[2]};
  const Type &wanted = *input.getType(0);
  checkCond(wanted.getElementType() == ElemKind::FloatTy &&
                wanted.dims() == llvm::ArrayRef<dim_t>(batchDims),
            "The image " + path + " gives a float input of shape " +
                dimsToString(batchDims) + " but the model input " +
                input.getName().str() + " is " + wanted.toString());
  return image;
}

} // namespace

std::pair<float, float> narrowRange(float min, float max, float average,
                                    quantization::Schema schema) {
  // Symmetric case: [-2, 6] has the larger magnitude 6 and becomes [-3, 3]. The average plays no
  // part, so it need not be finite under these schemas.
  if (schema != quantization::Schema::Asymmetric) {
    const float magnitude = std::max(std::fabs(min), std::fabs(max));
    return {magnitude * -0.5f, magnitude * 0.5f};
  }
  // Asymmetric case: each end moves half its distance to the average. [-1, 3] with average 0
  // becomes [-0.5, 1.5], so the longer side loses more.
  const float below = average - min;
  const float above = max - average;
  return {float(double(average) - double(below) * 0.5),
          float(double(average) + double(above) * 0.5)};
}

std::pair<uint32_t, uint32_t> progressTimes(uint32_t elapsedSec, size_t done,
                                            size_t total) {
  // The caller must pass a nonzero done. The division drops the fraction before the
  // multiplication: 100 seconds for 3 of 10 records give 33 per record and 33 * 7 = 231 left.
  const uint32_t perRecord = elapsedSec / uint32_t(done);
  return {perRecord, perRecord * uint32_t(total - done)};
}

float runModelAndGetAccuracy(const LabeledDataSet &dataSet, bool quantize,
                             const std::vector<NodeProfilingInfo> &profile) {
  // Refused by the reader; an invariant here.
  CHECK(!dataSet.empty()) << "An empty dataset has no accuracy";
  using QuantMode = PrecisionConfiguration::QuantizationMode;
  // The model is loaded anew for each measurement, so the ranges compiled into the graph for one
  // trial cannot carry over into the next.
  Loader loader;
  loader.loadModel();
  // Destroyed before the loader, whose module owns the placeholders.
  PlaceholderBindings bindings;
  // The placeholders exist once the model is loaded, so their tensors cannot be allocated earlier.
  exitOnLoaderError(allocateAll(bindings, *loader.getModule()));
  Placeholder *input =
      onlyPlaceholder(loader.getInputPlaceholderMap(), "input");
  Placeholder *output =
      onlyPlaceholder(loader.getOutputPlaceholderMap(), "output");
  checkLabels(dataSet, *output);

  CompilationContext cctx = loader.getCompilationContext(
      quantize ? QuantMode::Quantize : QuantMode::None);
  // Puts the ranges under test in place of the records in the context; the rest of the
  // quantization configuration stays as the loader made it.
  if (quantize) {
    cctx.precisionConfiguration.quantizationConfiguration.infos = profile;
  }
  cctx.bindings = &bindings;
  loader.compile(cctx);

  size_t hits = 0;
  for (const auto &entry : dataSet) {
    Tensor image = readImage(entry.first, *input);
    llvm::ArrayRef<dim_t> dims = image.dims();
    // Gives the image its leading batch dimension of 1 without owning the data, so image has to
    // live as long as batch does.
    Tensor batch = image.getUnowned({1, dims[0], dims[1], dims[2]});
    updateInputPlaceholders(bindings, {input}, {&batch});
    loader.runInference(bindings, 1);
    Tensor *result = bindings.get(output);
    // The element type must be known to be float before the raw bytes are read as floats below.
    checkCond(result && result->getElementType() == ElemKind::FloatTy,
              "Model output is expected to be float!");
    const float *values =
        reinterpret_cast<const float *>(result->getUnsafePtr());
    const TopKResult top =
        selectTopK(llvm::ArrayRef<float>(values, result->size()), 1);
    // The position of the largest output value is the predicted class. It is compared directly
    // with the label, which checkLabels has found to be a valid position.
    if (!top.empty() && top[0].second == entry.second) {
      hits++;
    }
  }
  // For example, 45 hits on 60 images give 0.75.
  return float(hits) / float(dataSet.size());
}

float tuneRange(TensorProfilingParams &params, quantization::Schema schema,
                const TuningLimits &limits, float bestAcc,
                llvm::function_ref<float()> measure) {
  // The starting range counts as the best until a trial beats it, so a record that gains nothing
  // gets its old range back at the end.
  TensorProfilingParams bestParams = params;
  // Taken once, before min and max are changed, so that each step narrows towards the same point.
  const float average = quantization::getTensorAverageValue(params);
  // 64 bits: the largest limit must still end the loop.
  for (uint64_t iter = 1; iter <= limits.maxIter; iter++) {
    const float min = params.min;
    const float max = params.max;
    if (min == max) {
      print("  Tuning skipped for this tensor: not required\n");
      break;
    }
    // An empty or all-zero histogram has no average to narrow towards.
    if (schema == quantization::Schema::Asymmetric && !std::isfinite(average)) {
      print("  Tuning skipped for this tensor: its histogram has no "
            "average\n");
      break;
    }
    // Narrows from the range tried last, not from the best one: after a small loss the search
    // still goes on inwards. A symmetric [-8, 8] is tried as [-4, 4], [-2, 2] and [-1, 1].
    const std::pair<float, float> range =
        narrowRange(min, max, average, schema);
    // Measuring an unchanged range would cost a full run for a known result. An infinite symmetric
    // range, for one, halves to itself.
    if (range.first == min && range.second == max) {
      print("  Tuning stopped for this tensor: range cannot be narrowed\n");
      break;
    }
    // Has to come before measure(), which sees the new range through params.
    params.min = range.first;
    params.max = range.second;
    print(strFormat("  [%llu/%llu] Testing range = [%.4f, %.4f]\n",
                    (unsigned long long)iter,
                    (unsigned long long)limits.maxIter, params.min,
                    params.max));
    const float acc = measure();
    print(strFormat("  Accuracy = %.4f %%\n", acc * 100.0f));
    // Exact comparison of floats works here: accuracies over the same data set are hit counts
    // divided by the same size, so equal counts give equal values.
    if (acc == bestAcc) {
      print("  Tuning stopped for this tensor: accuracy not improved\n");
      break;
    }
    if (acc > bestAcc) {
      bestAcc = acc;
      bestParams = params;
    }
    // With a best of 0.80 and a limit of 0.05, an accuracy of 0.77 lets the narrowing continue and
    // 0.74 ends it. After the last iteration the loop ends anyway, so no early stop is reported.
    if (iter != limits.maxIter && acc < bestAcc - limits.accDropSkip) {
      print("  Tuning stopped for this tensor: accuracy dropped more than "
            "\"acc-drop-skip\"\n");
      break;
    }
  }
  // Undoes trials that came after the best one. All exits from the loop pass here, so the next
  // record is measured with the best ranges of this one.
  params = bestParams;
  print(strFormat("Best accuracy : %.4f %%\n", bestAcc * 100.0f));
  return bestAcc;
}

float tuneQuantizationForTensor(std::vector<NodeProfilingInfo> &profile,
                                const LabeledDataSet &dataSet, size_t qIdx,
                                float bestAcc, quantization::Schema schema) {
  const TuningLimits limits{maxIterPerNodeOpt, accDropSkipOpt};
  // The first argument refers into profile and the lambda captures profile by reference. Both must
  // be the same vector: with a copy, each trial would measure the old ranges.
  return tuneRange(
      profile[qIdx].tensorProfilingParams, schema, limits, bestAcc,
      [&] { return runModelAndGetAccuracy(dataSet, true, profile); });
}

namespace {

// These names also set the order of the sections in -help, ahead of the shared compiler and
// runtime categories.
constexpr llvm::StringRef ospreyCategories[] = {
    "Osprey Options", "Loader Options", "Image Processing Options"};

/// Options of profiling, bundles and the image conversions osprey does not
/// apply (it reads images with zero mean and unit deviation).
constexpr llvm::StringRef ospreyUnusedOptions[] = {
    "dump-profile",
    "do-not-lower-nodes-for-profiling",
    "num-histogram-bins",
    "convert-placeholders",
    "mean",
    "stddev",
    "use-imagenet-normalization",
    "input-layout",
    "input-values-range",
};

// The flag after the categories adds the shared and backend categories to -help; the last list
// hides options from it.
const ToolHelp ospreyHelp = {
    "osprey",
    "osprey tunes a quantization profile for image classification: starting "
    "from the profile of -load-profile, it measures the top-1 accuracy of "
    "the model in float and quantized on a labelled data set "
    "(-dataset-file, -dataset-path), narrows the range of each profiled "
    "tensor in turn while that raises the quantized accuracy, and writes "
    "the tuned profile to -dump-tuned-profile.",
    "",
    ospreyCategories,
    true,
    ospreyUnusedOptions};

} // namespace

int runOsprey(int argc, char **argv) {
  initToolLogging(argc > 0 ? argv[0] : "osprey");
  parseCommandLine(argc, argv, ospreyHelp);
  // Refused before the tuning runs, which takes long.
  exitUnlessCreatable(dumpTunedProfileFileOpt, dumpTunedProfileFileOpt.ArgStr);
  exitUnlessCaffe2InputsNamed();
  checkFraction(targetAccuracyOpt, targetAccuracyOpt.ArgStr, "accuracy");
  checkFraction(accDropSkipOpt, accDropSkipOpt.ArgStr, "accuracy drop");

  // Kept unchanged for the whole run: its schema steers the narrowing and its graph hash goes into
  // the output file, while the tuning works on a copy of its records.
  const quantization::QuantizationConfiguration config =
      Loader::getQuantizationConfiguration();
  checkCond(!config.infos.empty(),
            "Input profile not found. Use the -load-profile option!");
  std::vector<NodeProfilingInfo> profile = config.infos;
  const LabeledDataSet dataSet =
      readLabeledDataSet(datasetFileOpt, datasetPathOpt);

  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  print("\nComputing initial accuracy ... \n");
  // Quantized first: a profile whose ranges give the model no usable
  // scales is refused before anything runs.
  float accQuant = runModelAndGetAccuracy(dataSet, true, profile);
  const float accFloat = runModelAndGetAccuracy(dataSet, false, profile);
  print(strFormat("Initial accuracy: %.4f %% (FLOAT)\n", accFloat * 100.0f));
  print(
      strFormat("Initial accuracy: %.4f %% (QUANTIZED)\n", accQuant * 100.0f));
  print(strFormat("Target  accuracy: %.4f %% (QUANTIZED)\n",
                  targetAccuracyOpt * 100.0f));
  print(strFormat("Number of tensors: %zu\n\n", profile.size()));

  // Started after the two initial measurements, so they count neither in the time per record nor
  // in the total.
  const TimeStamp startTime = getTimeStamp();
  const size_t numRecords = profile.size();
  for (size_t i = 0; i < numRecords; i++) {
    if (accQuant > targetAccuracyOpt) {
      print("Target accuracy achieved! Tuning is stopped ...\n");
      break;
    }
    print(strFormat("[%zu/%zu] Tuning quantization for tensor \"%s\"\n", i + 1,
                    numRecords, profile[i].nodeOutputName.c_str()));
    // The returned accuracy is the best so far and becomes the bar for the next record, so
    // accQuant never falls during the loop.
    accQuant =
        tuneQuantizationForTensor(profile, dataSet, i, accQuant, config.schema);
    // Passing i + 1 counts the record just finished and keeps the divisor above zero.
    const auto times =
        progressTimes(getDurationSec(startTime), i + 1, numRecords);
    print(strFormat("Iteration time: %u seconds\n", times.first));
    // For example, 7384 seconds left print as 2 hours 3 minutes.
    print(strFormat("Remaining time: %u hours %u minutes\n\n",
                    times.second / 3600, (times.second / 60) % 60));
  }

  print(strFormat("\nFinal accuracy: %.4f %% (QUANTIZED)\n\n",
                  accQuant * 100.0f));
  uint32_t sec = 0, min = 0, hrs = 0;
  getDuration(startTime, sec, min, hrs);
  print(strFormat("Total time: %u hours %u minutes\n\n", hrs, min));

  // The hash of the input profile is written back with the records, which differ from the input in
  // their min and max alone. A run that ends earlier with an error does not reach this write.
  exitOnLoaderError(serializeProfilingInfosToYaml(
      dumpTunedProfileFileOpt, config.graphPreLowerHash, profile));
  return 0;
}

} // namespace tarq

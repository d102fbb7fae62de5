/*
 * Carries one profiling run from the command line to the written profile. Each -input-dataset
 * value is cut into a spec, each spec becomes a list of file paths, and the k-th path of every
 * list is loaded into the input tensors before the k-th inference. The parsing and listing
 * functions return their errors, and runHarrier ends the program on them. In runHarrier, specs,
 * dataSets and placeholders run in parallel, so one index means the same model input in all three.
 * The input tensors must be allocated before any file is loaded, because the files carry neither
 * type nor shape.
 */
#include "Harrier.h"
#include "Loader.h"

#include "tarq/Base/TensorSerialization.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <chrono>

#include <set>

namespace tarq {

namespace {

namespace cl = llvm::cl;

cl::OptionCategory harrierCat("Harrier Options");

// Each value stays one whole string, since the option is not declared cl::CommaSeparated;
// splitInputDataset does the cutting. cl::ZeroOrMore lets a command line without the option
// through, and parseInputDatasets then reports it with its own message.
cl::list<std::string> inputDatasetOpts(
    "input-dataset",
    cl::desc(
        "Specify the dataset used to profile one model input, with the\n"
        "format:\n"
        "  -input-dataset=<name>,<format>,<source>,<opts>\n"
        "where:\n"
        "  <name>   the name of the model input placeholder that the data\n"
        "           files are loaded into.\n"
        "  <format> the format of every file of the dataset:\n"
        "           - 'rawbin': the file holds the tensor's data as raw\n"
        "             bytes, without type or shape, exactly the tensor's\n"
        "             size in bytes in its element type and layout. For\n"
        "             example a float32 tensor of shape [2,3] is stored in\n"
        "             2 x 3 x 4 = 24 bytes.\n"
        "           - 'rawtxt': the file holds the tensor's values as text\n"
        "             separated by commas, without type or shape. For\n"
        "             example a tensor of shape [2,3] is stored as the 6\n"
        "             values '1.0, 2.0, 3.0, 4.0, 5.0, 6.0,'. Extra spaces\n"
        "             and newlines are allowed.\n"
        "  <source> where the list of files comes from:\n"
        "           - 'file': a list file with ONE PATH PER LINE. The rest\n"
        "             of a line after the first comma or space is ignored,\n"
        "             so paths with spaces cannot be used. Valid lines:\n"
        "               data0.bin\n"
        "               data1.bin,\n"
        "               data2.bin 'cat'\n"
        "               data3.bin,dog\n"
        "               data4.bin ,2\n"
        "               data5.bin,1\n"
        "           - 'dir': every regular file of one directory, sorted by\n"
        "             path. The directory should hold nothing but the\n"
        "             dataset files.\n"
        "  <opts>   for 'file': the list file, optionally followed by a base\n"
        "           directory that is put in front of every listed path;\n"
        "           for 'dir': the directory.\n"
        "The option is given once for every model input; all datasets must\n"
        "have the same number of entries, and the k-th entries of all of\n"
        "them form the k-th inference. Examples:\n"
        "  -input-dataset=input1,rawbin,file,/data/list.csv\n"
        "      reads the raw binary files listed (with absolute paths) in\n"
        "      /data/list.csv;\n"
        "  -input-dataset=input2,rawbin,file,list.csv,/data_folder\n"
        "      reads the raw binary files listed (with paths relative to\n"
        "      /data_folder) in list.csv;\n"
        "  -input-dataset=input3,rawtxt,dir,/data_folder\n"
        "      reads in raw text form every file of /data_folder.\n"),
    cl::value_desc("name,format,source,opts"), cl::ZeroOrMore,
    cl::cat(harrierCat));

/// The data formats of the input files, tried at the first entry.
Error loadDataFile(Tensor &tensor, const InputDatasetSpec &spec,
                   const std::string &path) {
  // The files hold data only, so the tensor must arrive with its type and shape already set;
  // runHarrier passes tensors taken from the allocated bindings.
  const TensorSerializationOptions noHeader{/* withType */ false};
  if (spec.format == "rawbin") {
    return loadTensorFromBinaryFile(tensor, path, noHeader);
  }
  if (spec.format == "rawtxt") {
    return loadTensorFromTextFile(tensor, path, noHeader);
  }
  // parseInputDatasets only checks that the format is not empty, so an unknown format is reported
  // here, once the model has been compiled and the first entry is loaded.
  return MAKE_ERR(
      strFormat("Input dataset format '%s' invalid!", spec.format.c_str()));
}

} // namespace

// For example, "in1,rawbin,file,list.csv,/data" gives the name in1, the format rawbin, the source
// file and the options list.csv and /data. StringRef::split returns an empty second half when
// there is no comma, so a value that is too short, such as "in1", leaves the later fields empty
// instead of failing; parseInputDatasets refuses them.
InputDatasetSpec splitInputDataset(llvm::StringRef value) {
  InputDatasetSpec spec;
  auto pair = value.split(',');
  spec.name = pair.first.str();
  pair = pair.second.split(',');
  spec.format = pair.first.str();
  pair = pair.second.split(',');
  spec.source = pair.first.str();
  llvm::StringRef rest = pair.second;
  // The loop stops as soon as nothing is left, so "a,b," yields the two options a and b. An empty
  // option in the middle is kept: "a,,b" yields three, and parseInputDatasets reports the empty
  // one.
  while (!rest.empty()) {
    pair = rest.split(',');
    spec.opts.push_back(pair.first.str());
    rest = pair.second;
  }
  return spec;
}

// Stops at the first bad value. The specs keep the order of the command line, and runHarrier
// builds its data sets and placeholders in that same order.
Expected<std::vector<InputDatasetSpec>>
parseInputDatasets(llvm::ArrayRef<std::string> values) {
  std::vector<InputDatasetSpec> specs;
  std::set<std::string> names;
  for (const std::string &value : values) {
    InputDatasetSpec spec = splitInputDataset(value);
    // Borrows the buffer of spec.name for the messages below, so it must not be used after spec is
    // moved into the result.
    const char *name = spec.name.c_str();
    RETURN_ERR_IF_NOT(!spec.name.empty(),
                      "Model input name for dataset is empty!");
    RETURN_ERR_IF_NOT(
        !spec.format.empty(),
        strFormat("Model input dataset format is empty for '%s'!", name));
    RETURN_ERR_IF_NOT(
        !spec.source.empty(),
        strFormat("Model input dataset source is empty for '%s'!", name));
    // An empty option list passes here; how many options are needed depends on the source, which
    // loadInputDataSet checks.
    for (const std::string &opt : spec.opts) {
      RETURN_ERR_IF_NOT(
          !opt.empty(),
          strFormat("Model input dataset options is empty for '%s'!", name));
    }
    // A name given twice would leave another input without data.
    RETURN_ERR_IF_NOT(names.insert(spec.name).second,
                      strFormat("Model input '%s' is given more than one "
                                "dataset with the 'input-dataset' option!",
                                name));
    specs.push_back(std::move(spec));
  }
  // Beyond the message, this lets runHarrier read dataSets[0] without a check of its own.
  RETURN_ERR_IF_NOT(!specs.empty(),
                    "At least one input dataset must be specified using the "
                    "'input-dataset' option!");
  return specs;
}

// Collects paths only; the tensor data is read later by loadDataFile, one entry at a time. The
// number of options is checked before spec.opts[0] is read, since a spec may arrive without any.
Expected<UnlabeledDataSet> loadInputDataSet(const InputDatasetSpec &spec) {
  const char *name = spec.name.c_str();
  if (spec.source == "file") {
    RETURN_ERR_IF_NOT(spec.opts.size() == 1 || spec.opts.size() == 2,
                      strFormat("Invalid number of parameters provided for "
                                "the dataset 'file' of the '%s' input!",
                                name));
    return loadUnlabeledDataSetFromFile(
        spec.opts[0], spec.opts.size() == 2 ? spec.opts[1] : "");
  }
  if (spec.source == "dir") {
    RETURN_ERR_IF_NOT(spec.opts.size() == 1,
                      strFormat("Invalid number of parameters provided for "
                                "the dataset 'dir' of the '%s' input!",
                                name));
    return loadUnlabeledDataSetFromDir(spec.opts[0]);
  }
  return MAKE_ERR(strFormat("Input dataset source '%s' is not supported!",
                            spec.source.c_str()));
}

namespace {

// The first title repeats the text that harrierCat was created with. Nothing in the compiler ties
// the two strings together, so change them together.
constexpr llvm::StringRef harrierCategories[] = {"Harrier Options",
                                                 "Loader Options"};

/// Loader options of quantized and half-precision compilation: a profile is
/// recorded on the float network.
constexpr llvm::StringRef harrierUnusedOptions[] = {
    "load-profile",
    "convert-to-fp16",
    "fp16-format",
    "convert-placeholders",
    "quantization-schema",
    "quantization-calibration",
    "calibrate-constants",
    "quantization-precision",
    "quantization-precision-bias",
    "enable-rowwise",
    "enable-channelwise",
    "assert-all-nodes-quantized",
    "keep-original-precision-for-nodes",
};

const ToolHelp harrierHelp = {
    "harrier",
    "harrier records the quantization profile of a model: it compiles the "
    "model for profiling, runs it once for every entry of the data sets "
    "given with -input-dataset (one data set of raw tensor files for each "
    "model input) and writes the ranges and histograms of the values it saw "
    "to the -dump-profile file, which kestrel -load-profile and osprey "
    "read.",
    "",
    harrierCategories,
    true,
    harrierUnusedOptions};

} // namespace

// The checks go from cheap to costly: options and file lists before the model is loaded, input
// names once the model is known, and the contents of each file just before the run that uses it.
int runHarrier(int argc, char **argv) {
  initToolLogging(argc > 0 ? argv[0] : "harrier");
  // Taken before anything else, so the reported time covers loading and compiling the model as
  // well as the runs. A steady clock is not affected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  parseCommandLine(argc, argv, harrierHelp);
  checkCond(profilingGraph(),
            "Use the 'dump-profile' option to specify the dump profile path!");
  exitUnlessCaffe2InputsNamed();

  const std::vector<InputDatasetSpec> specs =
      exitOnLoaderError(parseInputDatasets(inputDatasetOpts));
  std::vector<UnlabeledDataSet> dataSets;
  for (const InputDatasetSpec &spec : specs) {
    dataSets.push_back(exitOnLoaderError(loadInputDataSet(spec)));
  }
  // Set 0 is the reference, hence the start at 1. Sets of 100, 100 and 99 entries stop at the
  // third input. Equal sizes are what make dataSets[j][k] valid for every j in the inference loop.
  for (size_t i = 1; i < specs.size(); i++) {
    checkCond(dataSets[i].size() == dataSets[0].size(),
              strFormat("The profiling dataset for the input '%s' does not "
                        "have the same number of entries as the other "
                        "inputs!",
                        specs[i].name.c_str()));
  }

  Loader loader;
  loader.loadModel();
  const llvm::StringMap<Placeholder *> &inputs =
      loader.getInputPlaceholderMap();
  // Equal counts alone do not prove a match: with inputs a and b, data sets for a and c pass here
  // and fail at the lookup of c below. Together with the unique names from parseInputDatasets, the
  // two checks ensure that every input has exactly one data set.
  checkCond(specs.size() == inputs.size(),
            "Not all the model inputs where provided with the "
            "'input-dataset' parameter!");
  std::vector<Placeholder *> placeholders;
  for (const InputDatasetSpec &spec : specs) {
    auto it = inputs.find(spec.name);
    if (it == inputs.end() || !it->second) {
      std::vector<std::string> names;
      for (auto &input : inputs) {
        names.push_back("'" + input.first().str() + "'");
      }
      // A StringMap has no defined iteration order, so the names are sorted to keep the message
      // the same from run to run.
      std::sort(names.begin(), names.end());
      // This call must not return: the push_back after the block reads through the iterator, which
      // may be the end of the map.
      exitWithErr(strFormat("Name '%s' is not a model input placeholder!",
                            spec.name.c_str()) +
                  " The model's inputs: " + llvm::join(names, ", "));
    }
    placeholders.push_back(it->second);
  }

  // The compilation context receives only a pointer to these bindings, and the same object then
  // serves every inference and the final profile, so it has to live until the end of the function.
  PlaceholderBindings bindings;
  exitOnLoaderError(allocateAll(bindings, *loader.getModule()));
  CompilationContext cctx = loader.getCompilationContext(
      PrecisionConfiguration::QuantizationMode::Profile);
  cctx.bindings = &bindings;
  loader.compile(cctx);

  const size_t numEntries = dataSets[0].size();
  // Every entry overwrites the same input tensors, so all inputs must be filled before the run.
  // With inputs a and b, run 1 reads a[1] and b[1]; a run between the two loads would mix b[0]
  // with a[1].
  for (size_t k = 0; k < numEntries; k++) {
    for (size_t j = 0; j < specs.size(); j++) {
      Tensor *tensor = bindings.get(placeholders[j]);
      checkCond(tensor != nullptr,
                "The model input '" + specs[j].name +
                    "' has no tensor in the profiling bindings");
      exitOnLoaderError(loadDataFile(*tensor, specs[j], dataSets[j][k]));
    }
    loader.runInference(bindings, 1);
  }
  // Called once, after the last run, with the bindings that all the runs used.
  loader.generateAndSerializeProfilingInfos(bindings);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  llvm::outs() << llvm::formatv("Profiled {0} data set {1} in {2:f1} s: {3}\n",
                                numEntries,
                                numEntries == 1 ? "entry" : "entries", seconds,
                                profileFileName());
  llvm::outs().flush();
  return 0;
}

} // namespace tarq

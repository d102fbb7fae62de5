// harrier: its "input-dataset" values, the data sets they name, the profile
// it records from the digit classifier's raw tensor files (checked against
// the network computed in the test), one clear error for every kind of
// bad command line or data set, and profile paths that are FIFOs or links.

#include "Harrier.h"
#include "DigitsReference.h"
#include "OutputPathTestSupport.h"
#include "ToolsTestSupport.h"

#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

//===----------------------------------------------------------------------===//
// Values of "input-dataset"
//===----------------------------------------------------------------------===//

TEST(HarrierDatasetSpecTest, ValuesAreCutAtCommas) {
  // The first three fields become name, format and source, and whatever follows them becomes the
  // list of options. Fields that are missing come back as empty strings, so a short value such as
  // "input1" still splits without an error.
  const struct {
    const char *value;
    InputDatasetSpec expected;
  } cases[] = {
      {"input1,rawbin,file,dataset.csv",
       {"input1", "rawbin", "file", {"dataset.csv"}}},
      {"input2,rawbin,file,dataset.csv,/data_folder",
       {"input2", "rawbin", "file", {"dataset.csv", "/data_folder"}}},
      {"input3,rawtxt,dir,/data_folder",
       {"input3", "rawtxt", "dir", {"/data_folder"}}},
      {"input1", {"input1", "", "", {}}},
      {"input1,rawbin", {"input1", "rawbin", "", {}}},
      {"input1,rawbin,file", {"input1", "rawbin", "file", {}}},
      // A comma that ends the value adds nothing; two in a row add an
      // empty option.
      {"input1,rawbin,file,a.csv,", {"input1", "rawbin", "file", {"a.csv"}}},
      {"input1,rawbin,file,,x", {"input1", "rawbin", "file", {"", "x"}}},
      {",rawbin,file,a", {"", "rawbin", "file", {"a"}}},
  };
  for (const auto &c : cases) {
    InputDatasetSpec spec = splitInputDataset(c.value);
    EXPECT_EQ(spec.name, c.expected.name) << c.value;
    EXPECT_EQ(spec.format, c.expected.format) << c.value;
    EXPECT_EQ(spec.source, c.expected.source) << c.value;
    EXPECT_EQ(spec.opts, c.expected.opts) << c.value;
  }
}

// Each message is compared whole. A value is tested field by field in the order name, format,
// source, options, so "input1" is refused for its format although its source is absent too. One
// empty option is enough to refuse a value, as "input1,rawbin,file,,x" shows.
TEST(HarrierDatasetSpecTest, EmptyFieldsAndRepeatedNamesAreRefused) {
  const struct {
    std::vector<std::string> values;
    const char *expected;
  } cases[] = {
      {{",rawbin,file,a"}, "Model input name for dataset is empty!"},
      {{"input1"}, "Model input dataset format is empty for 'input1'!"},
      {{"input1,rawbin"}, "Model input dataset source is empty for 'input1'!"},
      {{"input1,rawbin,file,,x"},
       "Model input dataset options is empty for 'input1'!"},
      {{},
       "At least one input dataset must be specified using the "
       "'input-dataset' option!"},
      // Checked before any data set is read: the second value is bad.
      {{"a,rawbin,file,none.csv", "b"},
       "Model input dataset format is empty for 'b'!"},
      {{"a,rawbin,dir,d", "b,rawbin,dir,d", "a,rawtxt,dir,e"},
       "Model input 'a' is given more than one dataset with the "
       "'input-dataset' option!"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(messageOf(parseInputDatasets(c.values)), c.expected)
        << (c.values.empty() ? "no values" : c.values.back());
  }
  // Two values with different names pass. Neither x.csv nor d is created by this test, so success
  // also shows that parsing looks at the text of the values and not at the files behind them.
  auto specs = parseInputDatasets({"a,rawbin,file,x.csv", "b,rawtxt,dir,d"});
  ASSERT_TRUE(bool(specs)) << messageOf(specs.takeError());
  EXPECT_EQ(specs->size(), 2u);
}

TEST(HarrierDatasetSpecTest, SourcesTakeTheirNumberOfOptions) {
  ScratchDir dir;
  // The list holds bare file names, which become usable paths once they are joined to the
  // directory given as the second option of the "file" source.
  const std::string list = dir.write("list.txt", "a.bin\nb.bin\n");
  dir.write("a.bin", "1");
  dir.write("b.bin", "2");
  // The "file" source takes one option (the list) or two (the list and a base directory), so none
  // and three are refused. The "dir" source takes exactly one, so none and two are refused.
  const struct {
    const char *value;
    std::string expected;
  } cases[] = {
      {"in,rawbin,file", "Invalid number of parameters provided for the "
                         "dataset 'file' of the 'in' input!"},
      {"in,rawbin,file,a.csv,b,c", "Invalid number of parameters provided "
                                   "for the dataset 'file' of the 'in' "
                                   "input!"},
      {"in,rawbin,dir,d1,d2", "Invalid number of parameters provided for "
                              "the dataset 'dir' of the 'in' input!"},
      {"in,rawbin,dir", "Invalid number of parameters provided for the "
                        "dataset 'dir' of the 'in' input!"},
      // The source is tested before the number of options.
      {"in,rawbin,url,x", "Input dataset source 'url' is not supported!"},
      {"in,rawbin,url", "Input dataset source 'url' is not supported!"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(messageOf(loadInputDataSet(splitInputDataset(c.value))),
              c.expected)
        << c.value;
  }
  // The last character of this path is dropped below, which relies on it being the separator. The
  // option then names the bare directory, and the joined results can be compared as strings with
  // dir.path("a.bin").
  const std::string base = dir.path("");
  const std::vector<std::string> files = {dir.path("a.bin"), dir.path("b.bin")};
  for (const std::string &value :
       {"in,rawbin,file," + list + "," + base.substr(0, base.size() - 1),
        "in,rawtxt,dir," + base.substr(0, base.size() - 1)}) {
    // Only paths are resolved at this stage. The files hold a single character each, too little
    // for a raw float, and the data sets still load, because their contents are not decoded here.
    auto dataSet = loadInputDataSet(splitInputDataset(value));
    ASSERT_TRUE(bool(dataSet))
        << value << ": " << messageOf(dataSet.takeError());
    // Erasing with remove_if keeps the remaining entries in their order, so the comparison below
    // also checks that a.bin comes before b.bin. For the list file the filter has nothing to
    // remove.
    std::vector<std::string> got = *dataSet;
    // The directory also holds the list file and the programs' output.
    got.erase(std::remove_if(got.begin(), got.end(),
                             [](const std::string &p) {
                               return !llvm::StringRef(p).endswith(".bin");
                             }),
              got.end());
    EXPECT_EQ(got, files) << value;
  }
}

//===----------------------------------------------------------------------===//
// Profiles of the digit classifier
//===----------------------------------------------------------------------===//

std::vector<float> readFloats(const std::string &path) {
  // The division rounds down, so bytes left over after the last whole float are dropped; 255 bytes
  // would give 63 values. The copy goes through memcpy because a string's buffer is not an array
  // of floats. Values are taken in the host's byte order.
  std::string bytes = readBytes(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

/// The profiles of the same ten inputs, read in every form and from every
/// source, and kestrel's of the PNG images they were made from.
class HarrierDigitsTest : public ::testing::Test {
protected:
  /// Runs harrier with the data set \p dataset and returns the profile.
  Profile record(const std::string &name, const std::string &dataset) {
    // The checks in this method are EXPECTs because gtest's ASSERT macros need a function that
    // returns void. After a failed run the method therefore goes on and still tries to read the
    // profile.
    const std::string path = dir_.path(name);
    ProgramResult r = runHarrier(
        {"-dump-profile=" + path, "-input-dataset=" + dataset}, dir_);
    EXPECT_EQ(r.exitCode, 0) << dataset << "\n" << r.err;
    EXPECT_EQ(r.err, "") << dataset;
    // The run ends with what it did and where the profile went.
    const std::vector<std::string> lines = linesOf(r.out);
    EXPECT_FALSE(lines.empty()) << dataset;
    if (!lines.empty()) {
      // This is a view that shrinks as its ends are consumed, while the string in lines.back()
      // stays whole for the failure message. From "Profiled 10 data set entries in 0.42 s: " and
      // the path, "0.42" is left. getAsDouble returns true on failure, hence the negation, and -1
      // marks a time that was not read.
      llvm::StringRef last = lines.back();
      double seconds = -1;
      EXPECT_TRUE(last.consume_front("Profiled 10 data set entries in ") &&
                  last.consume_back(" s: " + path) &&
                  !last.getAsDouble(seconds) && seconds >= 0)
          << lines.back();
    }
    return readProfile(path);
  }

  // gtest builds a new fixture for each test, so every test has its own directory and the fixed
  // profile names used by the tests cannot collide.
  ScratchDir dir_;
};

// Records are paired by index, so both profiles must list their nodes in the same order. The
// bounds and counts are compared without a tolerance: the same inputs have to give the same floats
// whatever way they were read. The ASSERT on the sizes keeps the loop from indexing past the
// shorter list, but it leaves only this function, not the calling test.
void expectSameProfile(const Profile &a, const Profile &b,
                       const std::string &what) {
  EXPECT_EQ(a.hash, b.hash) << what;
  ASSERT_EQ(a.infos.size(), b.infos.size()) << what;
  for (size_t i = 0; i < a.infos.size(); i++) {
    EXPECT_EQ(a.infos[i].nodeOutputName, b.infos[i].nodeOutputName) << what;
    EXPECT_EQ(a.infos[i].min(), b.infos[i].min()) << what;
    EXPECT_EQ(a.infos[i].max(), b.infos[i].max()) << what;
    EXPECT_EQ(a.infos[i].histogram(), b.infos[i].histogram()) << what;
  }
}

/// Another way to the ten inputs: a harrier data set, or kestrel on the
/// PNG images they were made from.
struct SourceCase {
  // Names the case in failure messages and, through caseName, in the name of the test.
  const char *what;
  /// The data set, or empty for kestrel.
  std::string dataset;
};

// gtest finds this overload through the type of its argument and prints the parameter with it, in
// place of a dump of the object's bytes.
void PrintTo(const SourceCase &c, std::ostream *os) { *os << c.what; }

// The fixture base already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class HarrierSourceTest : public HarrierDigitsTest,
                          public ::testing::WithParamInterface<SourceCase> {};

// The reference is recorded again for every parameter, since each has a new fixture and scratch
// directory. The other profile then comes from one of three ways, chosen by the dataset string: a
// harrier data set used as it stands, a list file written here, or a kestrel run.
TEST_P(HarrierSourceTest, RecordsTheProfileOfTheBinaryListFile) {
  const SourceCase &c = GetParam();
  const Profile reference =
      record("binlist.yaml", "input,rawbin,file," + Digits::rawbinList() + "," +
                                 Digits::rawbinDir());
  // Two profiles that both had a hash of 0 would agree in expectSameProfile without that saying
  // anything about the model.
  EXPECT_NE(reference.hash, 0u);
  std::string dataset = c.dataset;
  // The word "absolute" stands in for a data set that cannot be spelled out in the parameter list,
  // because the list file goes into this test's scratch directory, which does not exist yet when
  // the parameters are made. Its entries are full paths, so no base directory is given.
  if (dataset == "absolute") {
    std::string absolute;
    for (unsigned i = 0; i < Digits::numImages; i++) {
      absolute += Digits::rawbin(i) + "\n";
    }
    dataset = "input,rawbin,file," + dir_.write("absolute.lst", absolute);
  }
  if (!dataset.empty()) {
    expectSameProfile(record("other.yaml", dataset), reference, c.what);
    return;
  }
  // An empty dataset leads here. The images are passed in the order of their index, and the 0to1
  // mode has to turn their pixels into the very floats of the raw files, or the exact comparison
  // at the end would fail.
  std::vector<std::string> argv = {
      TARQ_KESTREL,       "-m",
      Digits::model(),    "-model-input=input",
      "-image-mode=0to1", "-dump-profile=" + dir_.path("k.yaml")};
  for (unsigned i = 0; i < Digits::numImages; i++) {
    argv.push_back(Digits::image(i));
  }
  ProgramResult r = runProgram(argv, dir_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectSameProfile(readProfile(dir_.path("k.yaml")), reference, c.what);
}

// gtest accepts only letters, digits and underscores in the name of a parameterized test and needs
// the names to be unique. The descriptions contain spaces, so caseName converts them, and two
// cases must not be given descriptions that convert to the same name.
INSTANTIATE_TEST_SUITE_P(
    Sources, HarrierSourceTest,
    ::testing::Values(SourceCase{"raw text files of a directory",
                                 "input,rawtxt,dir," + Digits::rawtxtDir()},
                      SourceCase{"a list file of absolute paths", "absolute"},
                      SourceCase{"kestrel on the images", ""}),
    [](const auto &info) { return caseName(info.param.what); });

TEST_F(HarrierDigitsTest, ProfileHoldsEveryLayersRangeOverTheDataSet) {
  // Raw binary files of a directory.
  const Profile profile =
      record("p.yaml", "input,rawbin,dir," + Digits::rawbinDir());
  // Comparing each name with the one before it by a strict less-than proves both that the records
  // are sorted and that no name occurs twice. expectSameProfile depends on such a fixed order when
  // it pairs records by index.
  for (size_t i = 1; i < profile.infos.size(); i++) {
    EXPECT_LT(profile.infos[i - 1].nodeOutputName,
              profile.infos[i].nodeOutputName);
  }

  // The ranges of the network computed here, over the ten inputs.
  DigitsReference net(Digits::model());
  std::map<std::string, std::pair<double, double>> ranges;
  std::vector<float> inputs;
  for (unsigned i = 0; i < Digits::numImages; i++) {
    std::vector<float> x = readFloats(Digits::rawbin(i));
    ASSERT_EQ(x.size(), 64u);
    inputs.insert(inputs.end(), x.begin(), x.end());
    for (const auto &entry : net.forward(x)) {
      // A new layer is looked up with find and started from its own first range. Starting from a
      // default entry of {0, 0} would pull 0 into every range: a layer that spans [2, 5] would be
      // noted as [0, 5].
      auto it = ranges.find(entry.first);
      const double lo = entry.second.min(), hi = entry.second.max();
      if (it == ranges.end()) {
        ranges[entry.first] = {lo, hi};
      } else {
        it->second = {std::min(it->second.first, lo),
                      std::max(it->second.second, hi)};
      }
    }
  }

  // The input's record: its exact range, and every value counted once.
  const NodeProfilingInfo *input = nullptr;
  for (const NodeProfilingInfo &info : profile.infos) {
    if (info.nodeOutputName == "input:0") {
      input = &info;
    }
  }
  ASSERT_TRUE(input);
  // These comparisons are exact because the profile and the test take the same floats from the
  // same files, with no arithmetic in between.
  EXPECT_EQ(input->min(), *std::min_element(inputs.begin(), inputs.end()));
  EXPECT_EQ(input->max(), *std::max_element(inputs.begin(), inputs.end()));
  ASSERT_EQ(input->histogram().size(), 10u);
  // Ten inputs of 64 values make 640 counts. Whole numbers of this size are exact in a float and
  // in their sum, so the total can be compared for equality; a value left out or counted twice
  // would show.
  double counted = 0;
  for (float count : input->histogram()) {
    counted += count;
  }
  EXPECT_EQ(counted, double(inputs.size()));

  // Every layer's range is some record's, to float precision.
  for (const char *layer : DigitsReference::layers) {
    // The reference network and the profile name their values differently, so a layer is matched
    // by its range and not by name.
    const auto range = ranges.at(layer);
    bool found = false;
    for (const NodeProfilingInfo &info : profile.infos) {
      // The tolerance follows the size of the upper bound but is at least 1e-5. A maximum of 20
      // allows 2e-4, and a maximum of 0.5 allows 1e-5.
      const double tol = 1e-5 * std::max(1.0, std::fabs(range.second));
      found |= std::fabs(info.min() - range.first) <= tol &&
               std::fabs(info.max() - range.second) <= tol;
    }
    EXPECT_TRUE(found) << layer << " [" << range.first << ", " << range.second
                       << "] is in no record";
  }
}

//===----------------------------------------------------------------------===//
// Profiles quantized at the precision asked
//===----------------------------------------------------------------------===//

/// A program run on the digit classifier with a profile.
struct ProfileUser {
  const char *what;
  /// The arguments after the program, "$P" standing for the profile.
  std::vector<std::string> args;
};

// The argument lists are reused for several profiles, so they stay unchanged and the text is
// replaced in copies. Only the first "$P" of an argument is replaced; "-load-profile=$P" with
// bad.yaml becomes "-load-profile=bad.yaml".
std::vector<std::string> withProfile(const std::vector<std::string> &args,
                                     const std::string &profile) {
  std::vector<std::string> out;
  for (std::string arg : args) {
    const size_t at = arg.find("$P");
    if (at != std::string::npos) {
      arg.replace(at, 2, profile);
    }
    out.push_back(arg);
  }
  return out;
}

// Ranges that quantize to finite scales whose products overflow: every
// program that quantizes with them refuses them before it runs, naming the
// node, the file, the precision and the schema.
TEST(HarrierProfileScalesTest, ScalesWhoseProductsOverflowAreRefused) {
  ScratchDir dir;
  // The profile is recorded once from a real run. Each bad profile is a copy with other ranges, so
  // its hash and node names still fit the model and the ranges are what gets refused.
  const Profile recorded = readProfile(recordDigitsProfile(dir, "p.yaml"));
  auto every = [](float min, float max) {
    return [=](const std::string &) { return std::make_pair(min, max); };
  };
  // The first convolution's product is huge, its result and the Relu's
  // tiny: alone each factor is finite, but the optimizer gives the
  // convolution the Relu's scale.
  auto apart = [](const std::string &name) {
    // The scales of input and filter are 1e18 / 255 = 3.92e15, and their product 1.54e31 fits a
    // float. Over the convolution's own scale, 1 / 255, it is about 3.9e33, which still fits. Over
    // the Relu's scale, 1e-6 / 255 = 3.92e-9, it is about 3.9e39, beyond the largest float of
    // about 3.4e38.
    static const std::map<std::string, std::pair<float, float>> changed = {
        {"input:0", {0, 1e18f}},
        {"net_features_0_weight__1:0", {0, 1e18f}},
        {"_net_features_features_0_Conv__2:0", {0, 1}},
        {"_net_features_features_0_Conv__6:0", {0, 1}},
        {"_net_features_features_1_Relu__1:0", {0, 1e-6f}},
        {"_net_features_features_1_Relu__1_max:0", {0, 1e-6f}}};
    auto it = changed.find(name);
    // A pair of NANs means that the node keeps its recorded range. The loop that writes the bad
    // profile tests for it with isnan, because a NAN compares unequal even to itself.
    return it == changed.end() ? std::make_pair(NAN, NAN) : it->second;
  };
  // The scales in the messages are the width of the range, widened to hold 0, over 255. [-1e38,
  // 1e38] gives 2e38 / 255 = 7.84314e35, and [1e38, 1e38] counts as [0, 1e38] and gives
  // 3.92157e35. The product of two such scales is far above the largest float, hence inf.
  const struct {
    const char *what;
    std::function<std::pair<float, float>(const std::string &)> range;
    std::string fragment;
  } profiles[] = {
      {"every range [-1e38, 1e38]", every(-1e38f, 1e38f),
       "the scale 7.84314e+35 of its Input times the scale 7.84314e+35 of "
       "its Filter is inf, not a finite positive rescaling factor (i8, "
       "asymmetric schema)"},
      {"every range [1e38, 1e38]", every(1e38f, 1e38f),
       "the scale 3.92157e+35 of its Input times the scale 3.92157e+35 of "
       "its Filter is inf, not a finite positive rescaling factor (i8, "
       "asymmetric schema)"},
      {"a convolution and its Relu too far apart", apart,
       "the scale 3.92157e+15 of its Input (that of input:0) times the scale "
       "3.92157e+15 of its Filter, over the scale 3.92157e-09 of its Result "
       "(that of _net_features_features_1_Relu__1"},
  };
  const std::string kestrel = TARQ_KESTREL;
  const ProfileUser users[] = {
      {"kestrel on the interpreter",
       {kestrel, "-m", Digits::model(), "-model-input=input",
        "-image-mode=0to1", "-topk=1", "-load-profile=$P", Digits::image(0)}},
      {"kestrel on the CPU backend",
       {kestrel, "-m", Digits::model(), "-model-input=input",
        "-image-mode=0to1", "-topk=1", "-backend=CPU", "-load-profile=$P",
        Digits::image(0)}},
      {"osprey",
       {TARQ_OSPREY, "-m", Digits::model(), "-image-mode=0to1",
        "-dataset-file=" + Digits::labelledList(),
        "-dataset-path=" + Digits::images(),
        "-dump-tuned-profile=" + dir.path("tuned.yaml"), "-load-profile=$P"}},
  };
  for (const auto &profile : profiles) {
    // A fresh copy for each case, so that ranges changed for one do not remain in the next. This
    // matters for the last case, which changes only some of the nodes.
    Profile bad = recorded;
    for (NodeProfilingInfo &info : bad.infos) {
      const auto range = profile.range(info.nodeOutputName);
      if (!std::isnan(range.first)) {
        info.tensorProfilingParams.min = range.first;
        info.tensorProfilingParams.max = range.second;
      }
    }
    const std::string path = dir.path("bad.yaml");
    writeProfile(path, bad);
    for (const ProfileUser &user : users) {
      const std::string what = std::string(user.what) + ", " + profile.what;
      ProgramResult r = runProgram(withProfile(user.args, path), dir);
      // The fragment is joined to the file name to check that the message gives both together. The
      // node's name, which comes earlier in the line, is not pinned, so the opening words are
      // looked for separately below.
      expectUserError(r, " in '" + path + "': " + profile.fragment, what);
      EXPECT_NE(r.err.find("ERROR: Bad profile for node "), std::string::npos)
          << what;
      // A label or an initial accuracy in the output would mean that the program had already run
      // the network before it refused the profile.
      EXPECT_EQ(r.out.find("Label-K1"), std::string::npos) << what;
      EXPECT_EQ(r.out.find("Initial accuracy"), std::string::npos) << what;
    }
  }
  // osprey was asked for a tuned profile in every round, so this one check after the loops covers
  // all of its runs.
  EXPECT_FALSE(llvm::sys::fs::exists(dir.path("tuned.yaml")));
}

/// y = Flatten(Relu(x * 1e-34)) for an x of [1, 1, 8, 8]: its values are
/// tiny, but their int8 scales are normal floats.
std::string writeTinyModel(const ScratchDir &dir) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("tiny");
  onnx::TensorProto *c = graph->add_initializer();
  c->set_name("c");
  c->set_data_type(onnx::TensorProto::FLOAT);
  c->add_dims(1);
  c->add_float_data(1e-34f);
  // Each row is an operator, its input and its output. The rows run from x through m and r to y,
  // so each node comes after the one that feeds it, as ONNX requires of a graph. Mul takes the
  // constant c as a second input, added in the loop.
  const char *const nodes[][3] = {
      {"Mul", "x", "m"}, {"Relu", "m", "r"}, {"Flatten", "r", "y"}};
  for (const auto &n : nodes) {
    onnx::NodeProto *node = graph->add_node();
    node->set_op_type(n[0]);
    node->add_input(n[1]);
    if (std::strcmp(n[0], "Mul") == 0) {
      node->add_input("c");
    }
    node->add_output(n[2]);
  }
  addFloatValue(graph->mutable_input(), "x", {1, 1, 8, 8});
  addFloatValue(graph->mutable_output(), "y", {1, 64});
  return dir.write("tiny.onnx", model.SerializeAsString());
}

TEST(HarrierProfileScalesTest, TinyRangesLoadInThePrecisionWhoseScalesHoldThem) {
  ScratchDir dir;
  const std::string model = writeTinyModel(dir);
  // Three inputs in [0.45, 3]: y spans [4.5e-35, 3e-34].
  llvm::sys::fs::create_directory(dir.path("x"));
  // The first file runs from 0.5 to 3 and the other two are 0.9 times that, from 0.45 to 2.7.
  // Together they give the range that the profile records.
  for (unsigned i = 0; i < 3; i++) {
    std::vector<float> x(64);
    for (unsigned j = 0; j < 64; j++) {
      x[j] = (0.5f + 2.5f * float(j) / 63.0f) * (i ? 0.9f : 1.0f);
    }
    dir.write("x/" + std::to_string(i) + ".bin",
              std::string(reinterpret_cast<const char *>(x.data()),
                          x.size() * sizeof(float)));
  }
  const std::string profile = dir.path("tiny.yaml");
  ProgramResult recorded =
      runProgram({TARQ_HARRIER, "-m", model, "-dump-profile=" + profile,
                  "-input-dataset=x,rawbin,dir," + dir.path("x")},
                 dir);
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  // An image whose brightest pixel, 37, is the label.
  std::vector<uint8_t> pixels(64);
  // The other pixels are at most 63, far below the 255 set at index 37. A positive factor, Relu
  // and Flatten keep the order and position of the values, so index 37 must come out as the top
  // label, with a gap too wide for int8 rounding to close.
  for (unsigned j = 0; j < 64; j++) {
    pixels[j] = uint8_t(j);
  }
  pixels[37] = 255;
  const std::string image = writeGreyPng(dir, "img.png", 8, 8, pixels);

  // For the constant 1e-34 an 8-bit scale is 1e-34 / 255 = 3.9e-37, whose reciprocal 2.6e36 is a
  // finite float. With 16 bits it is 1e-34 / 65535 = 1.5259e-39, whose reciprocal 6.6e38 is above
  // the float limit of 3.4e38. The same profile therefore loads in one precision and is refused in
  // the other.
  const struct {
    const char *precision;
    const char *backend;
    /// A part of the one error line, or empty when the run succeeds.
    std::string fragment;
  } cases[] = {
      {"Int8", "Interpreter", ""},
      {"Int8", "CPU", ""},
      // The constant 1e-34 has a 16-bit scale whose reciprocal overflows.
      {"Int16", "Interpreter",
       "Bad profile for node broadcast_c_constfold:0 in '" + profile +
           "': the range [1e-34, 1e-34] gives no usable quantization scale "
           "(i16, asymmetric schema: scale 1.5259e-39)"},
      {"Int16", "CPU",
       "Bad profile for node broadcast_c_constfold:0 in '" + profile +
           "': the range [1e-34, 1e-34] gives no usable quantization scale "
           "(i16, asymmetric schema: scale 1.5259e-39)"},
  };
  for (const auto &c : cases) {
    const std::string what = std::string(c.precision) + " on " + c.backend;
    ProgramResult r = runProgram(
        {TARQ_KESTREL, "-m", model, "-model-input=x", "-image-mode=0to1",
         "-topk=1", "-backend=" + std::string(c.backend),
         "-load-profile=" + profile,
         "-quantization-precision=" + std::string(c.precision), image},
        dir);
    if (!c.fragment.empty()) {
      expectUserError(r, c.fragment, what);
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.err, "") << what;
    // The space after the number keeps a longer label that begins with 37 from matching.
    EXPECT_NE(r.out.find("Label-K1: 37 "), std::string::npos)
        << what << "\n" << r.out;
  }
}

//===----------------------------------------------------------------------===//
// Bad command lines and data sets
//===----------------------------------------------------------------------===//

/// A bad command line: its arguments after the program, where "$DIR"
/// stands for a scratch directory holding bad data files, "$TEN" for the
/// ten raw binary files and "$TXT" for the ten raw text files.
struct BadCase {
  const char *what;
  std::vector<std::string> args;
  // Text that the error must contain. It may use the same placeholders as the arguments, which are
  // expanded in both.
  std::string fragment;
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.what; }

class HarrierBadInputTest : public ::testing::TestWithParam<BadCase> {
protected:
  // Runs before every case, so each one finds the full set of bad files whether or not it uses
  // them.
  void SetUp() override {
    // Nine of the ten files, for a second input of another length.
    llvm::sys::fs::create_directory(dir_.path("nine"));
    for (unsigned i = 0; i < 9; i++) {
      dir_.write("nine/" + std::to_string(i) + ".bin",
                 readBytes(Digits::rawbin(i)));
    }
    llvm::sys::fs::create_directory(dir_.path("empty"));
    dir_.write("empty.lst", "");
    // The first entry exists and the second does not, so the error shows that entries after the
    // first are checked as well.
    dir_.write("hole.lst",
               Digits::rawbin(0) + "\n" + dir_.path("gone.bin") + "\n");
    // The inner write returns the path of the file it made, and that path becomes the only line of
    // the list. A raw input is 64 floats or 256 bytes; keeping 255 makes it one byte short.
    dir_.write(
        "short.lst",
        dir_.write("short.bin", readBytes(Digits::rawbin(0)).substr(0, 255)) +
            "\n");
    dir_.write("shorttxt.lst",
               dir_.write("short.txt", "0.5, 0.5, 0.5,\n") + "\n");
    dir_.write("badtxt.lst", dir_.write("bad.txt", "0.5; 0.5\n") + "\n");
    dir_.write("word.lst", dir_.write("word.txt", "0.5, abc, 0.5,\n") + "\n");
    // C number parsing accepts "nan" at the start of "nanx" and stops at the x. The case asks that
    // the whole word be refused, not just read up to that point.
    dir_.write("nan.lst", dir_.write("nan.txt", "nanx, 0.5, 0.5,\n") + "\n");
    // The listed path exists, so it gets past the test for missing files and has to be refused
    // when it is loaded as a tensor.
    dir_.write("dirs.lst", dir_.path("empty") + "\n");
    // This model's input has 4 floats, or 16 bytes, so the digit files of 256 bytes do not fit it.
    writeReluModel(dir_, "relu.onnx", {1, 4});
  }

  std::string expand(std::string text) const {
    // The scratch directory's own path is found by asking for a file "x" in it and cutting off the
    // last two characters, the separator and the x.
    const std::pair<const char *, std::string> names[] = {
        {"$DIR", dir_.path("x").substr(0, dir_.path("x").size() - 2)},
        {"$TEN", Digits::rawbinDir()},
        {"$TXT", Digits::rawtxtDir()}};
    for (const auto &name : names) {
      // Replaces every occurrence, searching from the start each time. This ends only because no
      // replacement contains its own placeholder.
      for (size_t at; (at = text.find(name.first)) != std::string::npos;) {
        text.replace(at, std::strlen(name.first), name.second);
      }
    }
    return text;
  }

  ScratchDir dir_;
};

TEST_P(HarrierBadInputTest, IsOneErrorLineAndStatusOne) {
  const BadCase &c = GetParam();
  std::vector<std::string> argv = {TARQ_HARRIER};
  // The digit model is supplied unless the case brings its own, which is recognised only when "-m"
  // is its first argument. The empty test comes first so that args[0] is not read from an empty
  // list.
  if (c.args.empty() || c.args[0] != "-m") {
    argv.insert(argv.end(), {"-m", Digits::model()});
  }
  for (const std::string &arg : c.args) {
    argv.push_back(expand(arg));
  }
  expectUserError(runProgram(argv, dir_), expand(c.fragment), c.what);
  // No failed run may leave a profile behind, even when the error appears only after the data sets
  // were accepted.
  EXPECT_FALSE(llvm::sys::fs::exists(dir_.path("p.yaml")));
}

// The scratch directory does not exist yet when the parameters are made, so the path is kept as a
// placeholder and expanded when the test runs.
const char *const dump = "-dump-profile=$DIR/p.yaml";

// Some cases depend on the order of the checks. In "data sets of different lengths" the name
// 'other' is no model input either, yet the length is what must be reported. In "more data sets
// than model inputs" both sets have ten entries, so the length check passes and the number of
// inputs decides.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, HarrierBadInputTest,
    ::testing::Values(
        BadCase{"no profile to write",
                {"-input-dataset=input,rawbin,dir,$TEN"},
                "Use the 'dump-profile' option to specify the dump profile "
                "path!"},
        BadCase{"no data set",
                {dump},
                "At least one input dataset must be specified using the "
                "'input-dataset' option!"},
        BadCase{"a value with a name only",
                {dump, "-input-dataset=input"},
                "Model input dataset format is empty for 'input'!"},
        BadCase{"no source",
                {dump, "-input-dataset=input,rawbin"},
                "Model input dataset source is empty for 'input'!"},
        BadCase{"a list file without its path",
                {dump, "-input-dataset=input,rawbin,file"},
                "Invalid number of parameters provided for the dataset "
                "'file' of the 'input' input!"},
        BadCase{"an empty option",
                {dump, "-input-dataset=input,rawbin,file,,x"},
                "Model input dataset options is empty for 'input'!"},
        BadCase{"two directories",
                {dump, "-input-dataset=input,rawbin,dir,a,b"},
                "Invalid number of parameters provided for the dataset 'dir' "
                "of the 'input' input!"},
        BadCase{"an unknown source",
                {dump, "-input-dataset=input,rawbin,url,x"},
                "Input dataset source 'url' is not supported!"},
        BadCase{"an input named twice",
                {dump, "-input-dataset=input,rawbin,dir,$TEN",
                 "-input-dataset=input,rawtxt,dir,$TXT"},
                "Model input 'input' is given more than one dataset"},
        BadCase{"a missing list file",
                {dump, "-input-dataset=input,rawbin,file,$DIR/none.lst"},
                "Cannot open the dataset file '$DIR/none.lst'!"},
        BadCase{"a missing directory",
                {dump, "-input-dataset=input,rawbin,dir,$DIR/nodir"},
                "The dataset path '$DIR/nodir' is not a directory!"},
        BadCase{"a listed file that does not exist",
                {dump, "-input-dataset=input,rawbin,file,$DIR/hole.lst"},
                "Data path '$DIR/gone.bin' does not exist!"},
        BadCase{"an empty list file",
                {dump, "-input-dataset=input,rawbin,file,$DIR/empty.lst"},
                "The dataset file '$DIR/empty.lst' has no entries!"},
        BadCase{"an empty directory",
                {dump, "-input-dataset=input,rawbin,dir,$DIR/empty"},
                "The dataset path '$DIR/empty' holds no regular files!"},
        BadCase{"data sets of different lengths",
                {dump, "-input-dataset=input,rawbin,dir,$TEN",
                 "-input-dataset=other,rawbin,dir,$DIR/nine"},
                "The profiling dataset for the input 'other' does not have "
                "the same number of entries as the other inputs!"},
        BadCase{"more data sets than model inputs",
                {dump, "-input-dataset=input,rawbin,dir,$TEN",
                 "-input-dataset=other,rawbin,dir,$TEN"},
                "Not all the model inputs where provided with the "
                "'input-dataset' parameter!"},
        BadCase{"a name that is no model input",
                {dump, "-input-dataset=image,rawbin,dir,$TEN"},
                "Name 'image' is not a model input placeholder!"},
        BadCase{"an unknown format",
                {dump, "-input-dataset=input,raw,dir,$TEN"},
                "Input dataset format 'raw' invalid!"},
        BadCase{"a raw binary file one byte short",
                {dump, "-input-dataset=input,rawbin,file,$DIR/short.lst"},
                "$DIR/short.bin"},
        BadCase{"a raw text file with too few values",
                {dump, "-input-dataset=input,rawtxt,file,$DIR/shorttxt.lst"},
                "Only 3 values were given"},
        BadCase{"a raw text file with a wrong delimiter",
                {dump, "-input-dataset=input,rawtxt,file,$DIR/badtxt.lst"},
                "Delimiter character is expected to be ','"},
        BadCase{"a raw text file holding a word",
                {dump, "-input-dataset=input,rawtxt,file,$DIR/word.lst"},
                "Error loading text file '$DIR/word.txt'! Expected a number "
                "as value 2 of 64 but found 'abc'!"},
        BadCase{"a raw text file holding a word that begins like nan",
                {dump, "-input-dataset=input,rawtxt,file,$DIR/nan.lst"},
                "Error loading text file '$DIR/nan.txt'! Expected a number "
                "as value 1 of 64 but found 'nanx'!"},
        BadCase{"a list that names a directory",
                {dump, "-input-dataset=input,rawbin,file,$DIR/dirs.lst"},
                "Error loading binary file '$DIR/empty'! It is a directory."},
        BadCase{"a raw text list that names a directory",
                {dump, "-input-dataset=input,rawtxt,file,$DIR/dirs.lst"},
                "Error loading text file '$DIR/empty'! It is a directory."},
        BadCase{"a misspelt option that begins with a one-letter alias",
                {dump, "-input-dataset=input,rawbin,dir,$TEN",
                 "-modle=$DIR/relu.onnx"},
                "Unknown command line argument '-modle=$DIR/relu.onnx'. Did "
                "you mean '-model=$DIR/relu.onnx'?"},
        BadCase{
            "files of another model's size",
            {"-m", "$DIR/relu.onnx", dump, "-input-dataset=x,rawbin,dir,$TEN"},
            "img_00.bin"},
        BadCase{"a profile that cannot be written",
                {"-dump-profile=$DIR/nodir/p.yaml",
                 "-input-dataset=input,rawbin,dir,$TEN"},
                "$DIR/nodir/p.yaml"},
        BadCase{"an unknown option",
                {dump, "-input-datasets=input,rawbin,dir,$TEN"},
                "Unknown command line argument '-input-datasets="},
        BadCase{"a missing model",
                {"-m", "$DIR/none.onnx", dump,
                 "-input-dataset=input,rawbin,dir,$TEN"},
                "$DIR/none.onnx"}),
    [](const auto &info) { return caseName(info.param.what); });

TEST(HarrierCommandLineTest, RecordingAndLoadingAProfileExclude) {
  ScratchDir dir;
  ProgramResult both =
      runHarrier({"-dump-profile=" + dir.path("p.yaml"),
                  "-load-profile=" + dir.path("q.yaml"),
                  "-input-dataset=input,rawbin,dir," + Digits::rawbinDir()},
                 dir);
  // The whole error output is compared here, not a part of it. The file q.yaml does not exist, so
  // this message also shows that the clash is reported before any attempt to load the profile.
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_EQ(both.err, "Loader: the -dump-profile option cannot be specified "
                      "at the same time as either -load-profile or "
                      "-convert-to-fp16.\n");
  EXPECT_FALSE(llvm::sys::fs::exists(dir.path("p.yaml")));
  // This run goes through runProgram with a bare command line, so that no model is given.
  expectUserError(runProgram({TARQ_HARRIER, "-dump-profile=p.yaml"}, dir),
                  "for the --model option: must be specified at least once!",
                  "no model");
}

//===----------------------------------------------------------------------===//
// A profile path that is a FIFO or a link
//===----------------------------------------------------------------------===//

/// harrier recording the digits' profile into \p path; one that does not
/// end within a minute is killed (status 137).
ProgramResult recordInto(const std::string &path, const ScratchDir &dir) {
  // Opening a FIFO for writing normally blocks until a reader opens it. The deadline turns such a
  // wait into a failed status, where otherwise the whole test program would hang.
  return runProgram(
      withDeadline({TARQ_HARRIER, "-m", Digits::model(),
                    "-dump-profile=" + path,
                    "-input-dataset=input,rawbin,file," + Digits::rawbinList() +
                        "," + Digits::rawbinDir()},
                   60),
      dir);
}

TEST(HarrierProfilePathTest, AFifoIsRefusedPromptlyWithoutBeingOpened) {
  ScratchDir dir;
  const std::string path = dir.path("p.yaml");
  // The FIFO has to be in place before harrier starts, as it stands at the path where the profile
  // is to go.
  WatchedFifo fifo(path);
  ProgramResult r = recordInto(path, dir);
  expectUserError(r,
                  "Cannot write the file " + path +
                      " of -dump-profile: it is a FIFO, not a regular file",
                  "a FIFO (137: still running after a minute)");
  // The right message alone would not be enough: the FIFO must not have been opened on the way,
  // nor removed and replaced by a regular file.
  EXPECT_FALSE(fifo.wasOpened());
  EXPECT_TRUE(fifo.isStillAFifo());
}

TEST(HarrierProfilePathTest, ALinkIsReplacedAndItsTargetLeftAlone) {
  // The target lies in a second directory, apart from the one harrier is told to write into.
  ScratchDir dir, elsewhere;
  const std::string target = elsewhere.write("target", "keep");
  const std::string path = dir.path("p.yaml");
  // create_link returns an error code, which is true on failure, so ASSERT_FALSE means that the
  // link was made.
  ASSERT_FALSE(llvm::sys::fs::create_link(target, path));
  ProgramResult r = recordInto(path, dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readBytes(target), "keep");
  llvm::sys::fs::file_status status;
  // The path itself is examined without following a link. With following, a link left in place
  // would report its target, which is also a regular file, and the check below would pass without
  // proving that the link was replaced.
  ASSERT_FALSE(llvm::sys::fs::status(path, status, /*Follow=*/false));
  EXPECT_EQ(status.type(), llvm::sys::fs::file_type::regular_file);
  // Reading the profile back shows that the new file holds the records and is not just an empty
  // replacement.
  EXPECT_FALSE(readProfile(path).infos.empty());
}

} // namespace

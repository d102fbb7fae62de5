// The loader: "model-input" entries, bundle names, model selection, the
// compilation context the options give, and a model loaded, compiled and
// run through the runtime on the test backend.

#include "KestrelTestSupport.h"
#include "Loader.h"
#include "RuntimeTestBackend.h"

#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Quantization/Serialization.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

// Adds just the program name; a test passes its own model paths. The strings in args must stay in
// place until parseCommandLine returns, because argv points into them.
void parseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrel");
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(&arg[0]);
  }
  parseCommandLine(int(argv.size()), argv.data());
}

//===----------------------------------------------------------------------===//
// Model inputs
//===----------------------------------------------------------------------===//

struct ModelInputCase {
  // A single option value as typed: name, element type, scale and offset for a quantized type,
  // then the shape, separated by commas.
  const char *entry;
  /// The type's text, or the expected error message.
  const char *expected;
};

// A bare name, with or without a trailing comma, falls back to float<1>. Dimensions follow the C
// prefixes for number bases, so [010] means 8 and [0x10] means 16.
TEST(LoaderModelInputTest, EntriesGiveNamesAndTypes) {
  const ModelInputCase cases[] = {
      {"input_03_data", "float<1>"},
      {"data,", "float<1>"},
      {"data_bias,int32,[1,32,32]", "index32<1 x 32 x 32>"},
      {"d,int64,[2]", "index64<2>"},
      {"d,float16,[3,4]", "float16<3 x 4>"},
      {"d,bfloat16,[3]", "bfloat16<3>"},
      {"d,bool,[5]", "bool<5>"},
      {"d,float,[010]", "float<8>"},
      {"d,float,[0x10]", "float<16>"},
  };
  for (const ModelInputCase &c : cases) {
    // Each entry is parsed in a call of its own, since the name "d" recurs in the table and names
    // within one call must be unique.
    auto inputs = parseModelInputs({std::string(c.entry)});
    // The result has to be tested before its value is read. The streamed takeError runs just when
    // the assertion fails, so a good value is not disturbed.
    ASSERT_TRUE(bool(inputs)) << c.entry << ": "
                              << messageOf(inputs.takeError());
    ASSERT_EQ(inputs->size(), 1u);
    EXPECT_EQ((*inputs)[0].type.toString(), c.expected) << c.entry;
    // split returns the whole text as its first half when there is no comma, which covers the bare
    // name.
    EXPECT_EQ((*inputs)[0].name, llvm::StringRef(c.entry).split(',').first);
  }
}

TEST(LoaderModelInputTest, QuantizedEntriesCarryScaleAndOffset) {
  auto inputs = parseModelInputs({"data,int8q,0.123,-13,[1,10]"});
  ASSERT_TRUE(bool(inputs));
  // The reference points into the vector held by inputs, which stays in scope for the rest of the
  // test.
  const Type &T = (*inputs)[0].type;
  EXPECT_EQ(T.getElementType(), ElemKind::Int8QTy);
  EXPECT_EQ(T.dims(), llvm::ArrayRef<dim_t>({1, 10}));
  // An exact comparison: the scale text must be read to the same float that the compiler makes of
  // the literal.
  EXPECT_EQ(T.getScale(), 0.123f);
  EXPECT_EQ(T.getOffset(), -13);
}

// The rows go through the ways an entry can break. An int8q entry without its numbers has its
// shape read as the scale, 3000000000 does not fit a signed 32-bit offset, 4294967296 is one more
// than 32 unsigned bits hold, and seven dimensions are too many. Type names are case-sensitive, so
// "Float" is refused.
TEST(LoaderModelInputTest, MalformedEntriesNameTheirFault) {
  const ModelInputCase cases[] = {
      {",float,[1]", "Model input name empty"},
      {"data,float", "Model input shape empty"},
      {"data,float,1", "First shape char should be ["},
      {"data,float,[1", "First shape char should be ]"},
      {"data,float,[]", "Model input shape empty"},
      {"data,float,[1,,2]", "Model input shape integer invalid"},
      {"data,float,[1,]", "Model input shape integer invalid"},
      {"data,float,[x]", "Model input shape integer invalid"},
      {"data,float,[4294967296]", "Model input shape integer invalid"},
      {"data,float,[1,1,1,1,1,1,1]", "Model input shape not supported"},
      {"data,int8q,[1]", "Model input scale parameter invalid"},
      {"data,int8q,0.5,3000000000,[1]", "Model input offset parameter invalid"},
      {"data,int8q,0.5,,[1]", "Model input offset empty"},
      {"data,Float,[1]", "Model input type \"Float\" not supported"},
      {"data,uint8,[1]", "Model input type \"uint8\" not supported"},
      {"data,,[1]", "Model input type empty"},
  };
  for (const ModelInputCase &c : cases) {
    std::string message = messageOf(parseModelInputs({std::string(c.entry)}));
    EXPECT_NE(message.find(c.expected), std::string::npos)
        << c.entry << ": " << message;
    // Besides naming the fault, the error must quote the entry, so that a user who passed several
    // can find the bad one.
    EXPECT_NE(message.find(c.entry), std::string::npos) << message;
  }
  // Uniqueness is a rule across entries: each of the three is valid alone, and the first and third
  // clash by name.
  EXPECT_EQ(messageOf(parseModelInputs({"a", "b,float,[2]", "a"})),
            "Model input name \"a\" is not unique. Check the graph definition "
            "for the input names.");
}

//===----------------------------------------------------------------------===//
// Command line, bundle names, model selection
//===----------------------------------------------------------------------===//

TEST(LoaderCommandLineTest, NetworkNamesComeFromTheModelPath) {
  // The name is the last path component without its last extension. "net.tar.gz" therefore keeps
  // ".tar", and a trailing slash does not produce an empty name.
  const std::pair<const char *, const char *> cases[] = {
      {"models/resnet50.onnx", "resnet50"},
      {"dir/mobilenet.onnx", "mobilenet"},
      {"models/squeeze", "squeeze"},
      {"models/squeeze/", "squeeze"},
      {"net.tar.gz", "net.tar"},
      {"./x.onnx", "x"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(deriveNetworkName(c.first), c.second) << c.first;
  }
}

TEST(LoaderCommandLineTest, ListsCollectEveryOccurrenceAndResetOnReparse) {
  parseArgs({"-m", "a.onnx", "-model-input=x", "-model-input=y"});
  EXPECT_EQ(modelPathOpt, std::vector<std::string>({"a.onnx"}));
  EXPECT_EQ(modelInputsOpt, std::vector<std::string>({"x", "y"}));
  // This command line has no -model-input, so the empty list below shows that a parse drops the
  // values of the one before it. Other tests in this file depend on that, as they parse repeatedly
  // in one process.
  parseArgs({"-m", "b.onnx", "-m", "w.pb", "-iterations=3"});
  EXPECT_EQ(modelPathOpt, std::vector<std::string>({"b.onnx", "w.pb"}));
  EXPECT_TRUE(modelInputsOpt.empty());
  // The cast turns the option into a plain number for the comparison.
  EXPECT_EQ(unsigned(iterationsOpt), 3u);
  // With the option absent, the count goes back from 3 to its default of 0.
  parseArgs({"-m", "b.onnx"});
  EXPECT_EQ(unsigned(iterationsOpt), 0u);
}

TEST(LoaderCommandLineTest, BundleAndProfileSwitches) {
  parseArgs({"-m", "dir/mobilenet.onnx", "-emit-bundle=out"});
  EXPECT_TRUE(emittingBundle());
  EXPECT_FALSE(profilingGraph());
  // An empty output directory counts as no bundle, even though the option is present.
  parseArgs({"-m", "dir/mobilenet.onnx", "-emit-bundle="});
  EXPECT_FALSE(emittingBundle());
  parseArgs({"-m", "a.onnx", "-dump-profile=p.yaml"});
  EXPECT_TRUE(profilingGraph());
}

using LoaderCommandLineDeathTest = ::testing::Test;

// The threadsafe style runs the test binary again for a death check instead of carrying on from a
// fork, so the child reaches the statement from a fresh start.
TEST(LoaderCommandLineDeathTest, CombinationsTheLoaderCannotHonourExit) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::pair<std::vector<std::string>, const char *> cases[] = {
      {{"-m", "a.onnx", "-dump-profile=p", "-convert-to-fp16"},
       "Loader: the -dump-profile option cannot be specified at the same time "
       "as either -load-profile or -convert-to-fp16."},
      {{"-m", "a.pb", "-m", "b.pb", "-emit-bundle=out"},
       "Loader: Use -network-name to specify a non-empty network name."},
      {{"-m", "a.onnx", "-m", "b", "-m", "c"},
       "-model flag should have either 1 or 2 paths assigned."},
  };
  for (const auto &c : cases) {
    // The parse happens in a child process, so these rejected options do not reach the parent's
    // state. The expected text is a regular expression searched for in the child's standard error.
    EXPECT_EXIT(parseArgs(c.first), ::testing::ExitedWithCode(1), c.second);
  }
}

// Shared by the tests that look at how model paths are interpreted. The scratch directory supplies
// real directories, as the outcome depends on whether a path is an existing directory.
class LoaderModelSelectionTest : public ::testing::Test {
protected:
  ScratchDir dir_;

  /// The loader's choice for the model paths \p paths.
  std::vector<std::string> choose(std::vector<std::string> paths) {
    // Builds one -m option per path, in order. The order matters, because with two paths the first
    // is the network description and the second its weights.
    std::vector<std::string> args = {"-backend=Test"};
    for (const std::string &p : paths) {
      args.push_back("-m");
      args.push_back(p);
    }
    // The loader is constructed without arguments and takes the paths from the parsed options, so
    // parsing has to come before it.
    parseArgs(args);
    Loader loader;
    // The function is named after the first path as given, directory and extension included.
    EXPECT_EQ(loader.getFunctionName(), paths[0]);
    // The slots are ONNX, TFLite, Caffe2 description and Caffe2 weights; a format that was not
    // chosen leaves its slots empty. The strings are copied because the loader is destroyed on
    // return.
    return {loader.getOnnxModelFilename().str(),
            loader.getTFLiteModelFilename().str(),
            loader.getCaffe2NetDescFilename().str(),
            loader.getCaffe2NetWeightFilename().str()};
  }
};

TEST_F(LoaderModelSelectionTest, PathsChooseTheImporter) {
  using V = std::vector<std::string>;
  EXPECT_EQ(choose({"net.onnx"}), V({"net.onnx", "", "", ""}));
  EXPECT_EQ(choose({"net.tflite"}), V({"", "net.tflite", "", ""}));
  // The test is for a name ending in "tflite", with no dot required and case taken into account:
  // "nettflite" is TFLite, but "net.TFLITE" goes to ONNX.
  EXPECT_EQ(choose({"nettflite"}), V({"", "nettflite", "", ""}));
  EXPECT_EQ(choose({"net.TFLITE"}), V({"net.TFLITE", "", "", ""}));
  EXPECT_EQ(choose({"a.onnx", "b.onnx"}), V({"", "", "a.onnx", "b.onnx"}));
  // A directory with a TFLite-like name: being a directory outweighs the suffix, so the two Caffe2
  // files are expected inside it.
  llvm::sys::fs::create_directory(dir_.path("net.tflite"));
  const std::string d = dir_.path("net.tflite");
  EXPECT_EQ(choose({d}),
            V({"", "", d + "/predict_net.pb", d + "/init_net.pb"}));
}

TEST_F(LoaderModelSelectionTest, ModelPathIsTheModelsDirectory) {
  const std::string existing = dir_.path("squeeze");
  llvm::sys::fs::create_directory(existing);
  // A path to a file gives its parent directory, or "." when it has none, while an existing
  // directory stands for itself. With two paths the first decides.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"dir/sub/net.onnx"}, "dir/sub"},
      {{"net.onnx"}, "."},
      {{"/net.onnx"}, ""},
      {{existing}, existing},
      {{"a/x.pb", "b/w.pb"}, "a"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args;
    for (const std::string &p : c.first) {
      args.insert(args.end(), {"-m", p});
    }
    parseArgs(args);
    // Both calls are static and work from the parsed options, so no Loader is needed.
    // getModelOptDir gives the first path unchanged.
    EXPECT_EQ(Loader::getModelOptPath(), c.second) << c.first[0];
    EXPECT_EQ(Loader::getModelOptDir(), c.first[0]);
  }
}

//===----------------------------------------------------------------------===//
// Compilation context
//===----------------------------------------------------------------------===//

TEST(LoaderCompilationContextTest, OptionsChooseModeAndSettings) {
  using QuantMode = PrecisionConfiguration::QuantizationMode;
  // A comma-separated value is split into separate node kinds, so "Add,Div" gives two.
  parseArgs({"-m", "a.onnx", "-backend=Test",
             "-keep-original-precision-for-nodes=Add,Div"});
  Loader plain;
  CompilationContext none = plain.getCompilationContext();
  EXPECT_EQ(none.precisionConfiguration.quantizationMode, QuantMode::None);
  EXPECT_EQ(none.precisionConfiguration.precisionModeKindSet.size(), 2u);
  EXPECT_TRUE(none.precisionConfiguration.precisionModeKindSet.count(
      Kinded::Kind::AddNodeKind));
  EXPECT_NE(none.loweredInfoMap, nullptr);

  // Repeating the option adds to the set just as the comma form does. The same command line also
  // checks that the 16-bit format is carried over with the conversion switch.
  parseArgs({"-m", "a.onnx", "-backend=Test",
             "-keep-original-precision-for-nodes=Add",
             "-keep-original-precision-for-nodes=Div", "-convert-to-fp16",
             "-fp16-format=bfloat16"});
  Loader twice;
  CompilationContext same = twice.getCompilationContext();
  EXPECT_EQ(same.precisionConfiguration.precisionModeKindSet.size(), 2u);
  EXPECT_TRUE(same.precisionConfiguration.convertToFP16);
  EXPECT_EQ(same.precisionConfiguration.float16Format,
            PrecisionConfiguration::Float16Format::BFloat16);

  // Both node lists are given here. While profiling, the set is filled from the nodes not to be
  // lowered, so it holds Convolution alone and Add is absent.
  parseArgs({"-m", "a.onnx", "-backend=Test", "-dump-profile=p.yaml",
             "-num-histogram-bins=33",
             "-keep-original-precision-for-nodes=Add",
             "-do-not-lower-nodes-for-profiling=Convolution"});
  Loader profiling;
  CompilationContext profile = profiling.getCompilationContext();
  EXPECT_EQ(profile.precisionConfiguration.quantizationMode,
            QuantMode::Profile);
  EXPECT_EQ(profile.precisionConfiguration.profilingConfiguration
                .numHistogramBins,
            33u);
  EXPECT_EQ(profile.precisionConfiguration.precisionModeKindSet.size(), 1u);
  EXPECT_TRUE(profile.precisionConfiguration.precisionModeKindSet.count(
      Kinded::Kind::ConvolutionNodeKind));
}

TEST(LoaderCompilationContextTest, QuantizationTakesTheOptionsAndProfile) {
  ScratchDir dir;
  const std::string profilePath = dir.path("profile.yaml");
  std::vector<NodeProfilingInfo> infos = {
      NodeProfilingInfo("x", TensorProfilingParams(-1.f, 2.f))};
  // The profile must be on disk before the context is built, because that step reads it.
  // ERR_TO_BOOL is true for an error, so false here means the file was written.
  ASSERT_FALSE(ERR_TO_BOOL(serializeProfilingInfosToYaml(profilePath, 1234,
                                                         infos)));
  parseArgs({"-m", "a.onnx", "-backend=Test", "-load-profile=" + profilePath,
             "-quantization-schema=symmetric", "-quantization-precision=Int16",
             "-quantization-precision-bias=Int8", "-enable-rowwise",
             "-quantization-calibration=KL"});
  Loader loader;
  CompilationContext cctx = loader.getCompilationContext();
  const auto &config =
      cctx.precisionConfiguration.quantizationConfiguration;
  EXPECT_EQ(cctx.precisionConfiguration.quantizationMode,
            PrecisionConfiguration::QuantizationMode::Quantize);
  // The hash and the single entry come back from the file written above, which shows that the
  // profile was read and not merely named.
  EXPECT_EQ(config.graphPreLowerHash, 1234u);
  ASSERT_EQ(config.infos.size(), 1u);
  EXPECT_EQ(config.infos[0].nodeOutputName, "x");
  EXPECT_TRUE(config.checkGraphPreLowerHash);
  EXPECT_EQ(config.schema, quantization::Schema::Symmetric);
  EXPECT_EQ(config.precision, ElemKind::Int16QTy);
  EXPECT_EQ(config.precisionBias, ElemKind::Int8QTy);
  EXPECT_EQ(config.calibration, quantization::Calibration::KL);
  // The two switches are independent: asking for rowwise quantization leaves channelwise off.
  EXPECT_TRUE(config.enableRowwise);
  EXPECT_FALSE(config.enableChannelwise);
}

TEST(LoaderCompilationContextDeathTest, ContextsTheOptionsCannotMakeExit) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The parse itself succeeds with a path that does not exist; the exit comes later, when the
  // loader builds its context.
  parseArgs({"-m", "a.onnx", "-backend=Test", "-load-profile=/no/such.yaml"});
  EXPECT_EXIT(
      { Loader().getCompilationContext(); }, ::testing::ExitedWithCode(1),
      "ERROR: Profile file \"/no/such.yaml\" does not exist!");
  // The option is valid alone but depends on -emit-bundle, which is absent here.
  parseArgs({"-m", "a.onnx", "-backend=Test", "-convert-placeholders"});
  EXPECT_EXIT(
      { Loader().getCompilationContext(); }, ::testing::ExitedWithCode(1),
      "The flag 'convert-placeholders' can only be used when emitting a "
      "bundle!");
  parseArgs({"-m", "a.onnx", "-backend=Test", "-num-devices=2"});
  // Braces make a vector with the single ID 2, not two zeros. With two devices the valid IDs are 0
  // and 1, so 2 is the first one out of range.
  EXPECT_EXIT({ Loader loader(std::vector<size_t>{2}); }, ::testing::ExitedWithCode(1),
              "IDs must be less than the number of devices");
}

//===----------------------------------------------------------------------===//
// Loading, compiling and running on the test backend
//===----------------------------------------------------------------------===//

class LoaderRunTest : public ::testing::Test {
protected:
  // The test backend's control state is static and outlives a test. It is reset here and again in
  // TearDown, so neither an earlier test nor this one leaks counts into another.
  void SetUp() override {
    tarq::testing::TestBackendControl::reset();
    model_ = writeReluModel(dir_, "relu.onnx", {2, 3});
  }
  void TearDown() override { tarq::testing::TestBackendControl::reset(); }

  /// Relu, written out.
  static std::vector<float> relu(const std::vector<float> &in) {
    // The expected values are computed here without the library, so a fault in the compiled model
    // cannot hide in both sides of a comparison.
    std::vector<float> out;
    for (float v : in) {
      out.push_back(v > 0 ? v : 0);
    }
    return out;
  }

  static std::vector<float> valuesOf(const Tensor &T) {
    auto H = T.getHandle<float>();
    return std::vector<float>(H.begin(), H.end());
  }

  // Holds the model file that model_ names, so it has to live as long as the tests load from that
  // path.
  ScratchDir dir_;
  std::string model_;
};

TEST_F(LoaderRunTest, LoadsCompilesAndRunsTheModel) {
  parseArgs({"-m", model_, "-backend=Test", "-model-input=x", "-iterations=3"});
  Loader loader;
  Type inputType(ElemKind::FloatTy, {2, 3});
  PlaceholderBindings bindings;
  // The type list runs parallel to the -model-input names: the single type describes "x". Passing
  // the bindings lets the loader work with them during loading.
  loader.loadModel(&bindings, {&inputType});
  ASSERT_EQ(loader.getInputPlaceholderMap().count("x"), 1u);
  ASSERT_EQ(loader.getOutputPlaceholderMap().count("y"), 1u);
  Placeholder *in = loader.getInputPlaceholderMap()["x"];
  Placeholder *out = loader.getOutputPlaceholderMap()["y"];
  // All placeholders get their tensors before compile, which is handed the bindings, and before
  // the inputs are written below.
  bindings.allocate(std::vector<Placeholder *>(
      loader.getModule()->getPlaceholders().begin(),
      loader.getModule()->getPlaceholders().end()));
  loader.compile(bindings);
  EXPECT_EQ(loader.getFunction()->getParent()->getFunctions().size(), 1u);

  const std::vector<float> input = {-1.5f, 0.f, 2.f, 3.25f, -0.5f, 7.f};
  auto H = bindings.get(in)->getHandle<float>();
  for (size_t i = 0; i < input.size(); i++) {
    H.raw(i) = input[i];
  }
  // Clears the record so that the count below covers just the inference that follows.
  tarq::testing::TestBackendControl::clearExecutions();
  loader.runInference(bindings, 2);
  EXPECT_EQ(valuesOf(*bindings.get(out)), relu(input));
  // The count of 3 comes from -iterations=3; the batch size of 2 passed to runInference does not
  // change it.
  EXPECT_EQ(tarq::testing::TestBackendControl::executions().size(), 3u);

  // The asynchronous form hands the same context back after each run.
  ExecutionContext context;
  // This context has bindings of its own, so input and output need tensors here too; those in the
  // first bindings are not used.
  context.getPlaceholderBindings()->allocate(in);
  context.getPlaceholderBindings()->allocate(out);
  auto CH = context.getPlaceholderBindings()->get(in)->getHandle<float>();
  for (size_t i = 0; i < input.size(); i++) {
    // The negated input gives a different answer from the first run: 1.5 and 0.5 now pass, while
    // 2, 3.25 and 7 become zero. A result left over from the first run would not match.
    CH.raw(i) = -input[i];
  }
  tarq::testing::TestBackendControl::clearExecutions();
  loader.runInference(&context, 2);
  EXPECT_EQ(valuesOf(*context.getPlaceholderBindings()->get(out)),
            relu({1.5f, 0.f, -2.f, -3.25f, 0.5f, -7.f}));
  EXPECT_EQ(tarq::testing::TestBackendControl::executions().size(), 3u);
}

/// Counts the calls of every extension operation.
struct CountingExtension final : LoaderExtension {
  // Not owned. The log has to outlive the loader that holds the extension, so the test declares it
  // first.
  std::vector<std::string> *log;
  explicit CountingExtension(std::vector<std::string> *log) : log(log) {}
  void postModelLoad(Loader &, PlaceholderBindings &, ProtobufLoader &,
                     llvm::StringMap<Placeholder *> &outputs,
                     llvm::ArrayRef<TypeRef> types) override {
    // Records how many outputs and input types the loader hands over, so one of each reads "load 1
    // 1".
    log->push_back("load " + std::to_string(outputs.size()) + " " +
                   std::to_string(types.size()));
  }
  void postModelLoad(Loader &, PlaceholderBindings &, TFLiteModelLoader &,
                     llvm::StringMap<Placeholder *> &,
                     llvm::ArrayRef<TypeRef>) override {
    // A distinct entry, so that a model sent through the wrong overload shows up in the log.
    log->push_back("tflite");
  }
  void inferInitMiniBatch(Loader &, PlaceholderBindings &, size_t index,
                          size_t size) override {
    log->push_back("init " + std::to_string(index) + " " +
                   std::to_string(size));
  }
  void inferEndMiniBatch(Loader &, PlaceholderBindings &, size_t index,
                         size_t size) override {
    log->push_back("end " + std::to_string(index) + " " +
                   std::to_string(size));
  }
};

TEST_F(LoaderRunTest, ExtensionsAreCalledInRegistrationOrder) {
  parseArgs({"-m", model_, "-backend=Test", "-model-input=x"});
  std::vector<std::string> log;
  Loader loader;
  // registerExtension takes ownership and returns the loader, which allows the chained call.
  loader.registerExtension(std::make_unique<CountingExtension>(&log))
      .registerExtension(std::make_unique<CountingExtension>(&log));
  PlaceholderBindings bindings;
  Type inputType(ElemKind::FloatTy, {2, 3});
  // Loading without bindings skips the extensions: two are registered, yet the log stays empty.
  loader.loadModel(nullptr, {&inputType});
  EXPECT_TRUE(log.empty()) << "no bindings, no extension call";
  // A fresh loader, since the first has already loaded its model. It has a single extension, so
  // each event is logged once.
  Loader second;
  second.registerExtension(std::make_unique<CountingExtension>(&log));
  second.loadModel(&bindings, {&inputType});
  // The mini-batch hooks are called directly and need no compiled model. Index 4 and size 2 must
  // reach the extension unchanged.
  second.inferInitMiniBatch(bindings, 4, 2);
  second.inferEndMiniBatch(bindings, 4, 2);
  EXPECT_EQ(log, std::vector<std::string>({"load 1 1", "init 4 2", "end 4 2"}));
}

} // namespace

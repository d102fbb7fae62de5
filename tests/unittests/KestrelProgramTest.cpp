// kestrel as the user meets it with the committed digit classifier and
// small models made here, on the interpreter and the CPU backend: a table
// of bad command lines (the first line of each message and the exit
// status), allocations that fail under a limited address space, the -help
// of the three programs, a bundle written without input files, the trace
// of automatic instrumentation, and output paths that are FIFOs or links.

#include "KestrelTestSupport.h"
#include "NumpyTestFiles.h"
#include "OutputPathTestSupport.h"

#include "tarq/Importer/tflite/schema_generated.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarq::testing_support;

namespace {

std::string digitsDir() { return std::string(TARQ_EXAMPLES_DIR) + "/digits"; }
std::string digitsModel() { return digitsDir() + "/digits.onnx"; }
std::string digitImage(unsigned i) {
  return digitsDir() + "/images/img_0" + std::to_string(i) + ".png";
}
std::string tfliteDigits() {
  return std::string(TARQ_TEST_MODELS_DIR) + "/tflite/digits_int8.tflite";
}

/// Writes an ONNX model that tiles its float input "x" of shape
/// [1, 1, 1, 5] \p times along the last axis into the output "y".
std::string writeTileModel(const ScratchDir &dir, const std::string &name,
                           int64_t times) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("tile");
  onnx::TensorProto *repeats = graph->add_initializer();
  repeats->set_name("repeats");
  repeats->set_data_type(onnx::TensorProto::INT64);
  repeats->add_dims(4);
  for (int64_t r : {int64_t(1), int64_t(1), int64_t(1), times}) {
    repeats->add_int64_data(r);
  }
  onnx::NodeProto *node = graph->add_node();
  node->set_op_type("Tile");
  node->add_input("x");
  node->add_input("repeats");
  node->add_output("y");
  addFloatValue(graph->mutable_input(), "x", {1, 1, 1, 5});
  addFloatValue(graph->mutable_output(), "y", {1, 1, 1, 5 * times});
  return dir.write(name, model.SerializeAsString());
}

/// Writes a TFLite model of one int8 SoftMax from the input "input" of
/// shape [1, 5] to "probs".
std::string writeInt8SoftmaxModel(const ScratchDir &dir,
                                  const std::string &name) {
  tflite::ModelT model;
  model.version = 3;
  auto code = std::make_unique<tflite::OperatorCodeT>();
  code->builtin_code = tflite::BuiltinOperator_SOFTMAX;
  code->version = 2;
  model.operator_codes.push_back(std::move(code));
  model.buffers.push_back(std::make_unique<tflite::BufferT>());
  auto graph = std::make_unique<tflite::SubGraphT>();
  auto tensor = [](const char *name, float scale, int64_t zeroPoint) {
    auto t = std::make_unique<tflite::TensorT>();
    t->name = name;
    t->shape = {1, 5};
    t->type = tflite::TensorType_INT8;
    t->buffer = 0;
    t->quantization = std::make_unique<tflite::QuantizationParametersT>();
    t->quantization->scale = {scale};
    t->quantization->zero_point = {zeroPoint};
    return t;
  };
  graph->tensors.push_back(tensor("input", 0.1f, 0));
  graph->tensors.push_back(tensor("probs", 1.0f / 256, -128));
  graph->inputs = {0};
  graph->outputs = {1};
  auto op = std::make_unique<tflite::OperatorT>();
  op->opcode_index = 0;
  op->inputs = {0};
  op->outputs = {1};
  tflite::SoftmaxOptionsT options;
  options.beta = 1.0f;
  op->builtin_options.Set(std::move(options));
  graph->operators.push_back(std::move(op));
  model.subgraphs.push_back(std::move(graph));
  flatbuffers::FlatBufferBuilder fbb;
  tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &model));
  return dir.write(name, std::string(reinterpret_cast<const char *>(
                                         fbb.GetBufferPointer()),
                                     fbb.GetSize()));
}

/// The lines of \p text from the first that begins with \p start (all
/// lines when \p start is empty).
std::vector<std::string> linesFrom(const std::string &text,
                                   llvm::StringRef start) {
  std::vector<std::string> lines = linesOf(text);
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return llvm::StringRef(l).startswith(start);
  });
  return std::vector<std::string>(it, lines.end());
}

//===----------------------------------------------------------------------===//
// Bad command lines
//===----------------------------------------------------------------------===//

/// 1.5 GB of address space, as under "ulimit -v 1500000".
constexpr uint64_t limitedAddressSpace = 1500000ull * 1024;

struct BadCommandLine {
  const char *what;
  /// After the program; "$DIR" is the scratch directory, "$DIGITS" the
  /// example digit classifier's directory.
  std::vector<std::string> args;
  /// The first line of standard error.
  std::string firstLine;
  /// A line that must follow it somewhere, or empty.
  std::string laterLine;
  /// The address space of the run, 0 for no limit.
  uint64_t addressSpace = 0;
};

void PrintTo(const BadCommandLine &c, std::ostream *os) { *os << c.what; }

class KestrelBadCommandLineTest
    : public ::testing::TestWithParam<BadCommandLine> {
protected:
  void SetUp() override {
    writeTileModel(dir_, "big.onnx", 240000000);
    writeTileModel(dir_, "mid.onnx", 5000000);
    writeInt8SoftmaxModel(dir_, "softmax.tflite");
    dir_.write("row.npy",
               npyFile("|u1", "(1, 5)", std::string("\x00\x01\x02\x03\x04", 5)));
    writeGreyPng(dir_, "row.png", 5, 1, {1, 2, 3, 4, 5});
  }

  std::string expand(std::string text) const {
    const std::pair<const char *, std::string> names[] = {
        {"$DIR", dir_.path("x").substr(0, dir_.path("x").size() - 2)},
        {"$DIGITS", digitsDir()},
        {"$TFLITE", tfliteDigits()}};
    for (const auto &name : names) {
      for (size_t at; (at = text.find(name.first)) != std::string::npos;) {
        text.replace(at, std::strlen(name.first), name.second);
      }
    }
    return text;
  }

  ScratchDir dir_;
};

TEST_P(KestrelBadCommandLineTest, FirstLineAndStatusSayWhatIsWrong) {
  const BadCommandLine &c = GetParam();
  if (c.addressSpace && builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  std::vector<std::string> argv = {TARQ_KESTREL};
  for (const std::string &arg : c.args) {
    argv.push_back(expand(arg));
  }
  ProgramResult r = runProgram(argv, dir_, "", c.addressSpace);
  EXPECT_EQ(r.signal, 0) << c.what << ": crashed\n" << r.err;
  EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.err;
  const std::vector<std::string> lines = linesOf(r.err);
  ASSERT_FALSE(lines.empty()) << c.what;
  EXPECT_EQ(lines[0], expand(c.firstLine)) << c.what << "\n" << r.err;
  if (!c.laterLine.empty()) {
    EXPECT_NE(std::find(lines.begin() + 1, lines.end(), expand(c.laterLine)),
              lines.end())
        << c.what << ": no line\n"
        << expand(c.laterLine) << "\nin\n"
        << r.err;
  }
  EXPECT_EQ(r.err.find("Check failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Stack dump"), std::string::npos) << r.err;
}

const std::string modelInputHint =
    "Name the input the files feed with -model-input: the model "
    "$DIGITS/digits.onnx has the input \"input\" (-model-input=input)";

INSTANTIATE_TEST_SUITE_P(
    CommandLines, KestrelBadCommandLineTest,
    ::testing::Values(
        BadCommandLine{
            "a misspelt option that begins with a one-letter alias",
            {"-m", "$DIGITS/digits.onnx", "-model-input=input",
             "-imge-mode=0to1", "$DIGITS/images/img_00.png"},
            "ERROR: kestrel: Unknown command line argument "
            "'-imge-mode=0to1'. Did you mean '-image-mode=0to1'? Try: "
            "'kestrel -help'",
            ""},
        BadCommandLine{
            "a misspelt option with two dashes",
            {"-m", "$DIGITS/digits.onnx", "-model-input=input",
             "--image-mod=0to1", "$DIGITS/images/img_00.png"},
            "ERROR: kestrel: Unknown command line argument "
            "'--image-mod=0to1'. Did you mean '-image-mode=0to1'? Try: "
            "'kestrel -help'",
            ""},
        BadCommandLine{
            "a misspelt option without a value",
            {"-m", "$DIGITS/digits.onnx", "-model-input=input",
             "-compute-sofmax", "$DIGITS/images/img_00.png"},
            "ERROR: kestrel: Unknown command line argument "
            "'-compute-sofmax'. Did you mean '-compute-softmax'? Try: "
            "'kestrel -help'",
            ""},
        BadCommandLine{"an input the model does not have",
                       {"-m", "$DIGITS/digits.onnx", "-model-input=foo",
                        "-image-mode=0to1", "$DIGITS/images/img_00.png"},
                       "ERROR: The model $DIGITS/digits.onnx has no input "
                       "\"foo\" (-model-input): its inputs are \"input\"",
                       ""},
        BadCommandLine{"an input the TFLite model does not have",
                       {"-m", "$TFLITE", "-model-input=foo",
                        "-image-mode=0to1", "-image-layout=NHWC",
                        "$DIGITS/images/img_00.png"},
                       "ERROR: Couldn't find placeholder: foo (the model's "
                       "inputs: \"input\")",
                       ""},
        BadCommandLine{"no -model-input with a positional image",
                       {"-m", "$DIGITS/digits.onnx",
                        "$DIGITS/images/img_00.png"},
                       "ERROR: numInputNames == 1 (0 vs. 1): When using "
                       "positional image list, single input networks are "
                       "supported only.",
                       modelInputHint},
        BadCommandLine{"no -model-input with an image mode",
                       {"-m", "$DIGITS/digits.onnx", "-image-mode=0to1",
                        "$DIGITS/images/img_00.png"},
                       "ERROR: Number of -image-mode values must match "
                       "number of inputs",
                       modelInputHint},
        BadCommandLine{
            "no -model-input for a TFLite model",
            {"-m", "$TFLITE", "$DIGITS/images/img_00.png"},
            "ERROR: numInputNames == 1 (0 vs. 1): When using positional "
            "image list, single input networks are supported only.",
            "Name the input the files feed with -model-input: the model "
            "$TFLITE has the input \"input\" (-model-input=input)"},
        BadCommandLine{
            "a quantized SoftMax on the interpreter",
            {"-m", "$DIR/softmax.tflite", "-model-input=input",
             "-tflite-float-inputs", "-image-layout=NonImage", "$DIR/row.npy"},
            "Unsupported node found while compiling Function "
            "$DIR/softmax.tflite for backend Interpreter: SoftMax",
            "The interpreter has no quantized SoftMax: run the model with "
            "-backend=CPU, or load a TFLite model with -tflite-float-softmax "
            "to compute its SoftMax in float."},
        BadCommandLine{"4.8 GB of outputs on the interpreter",
                       {"-m", "$DIR/big.onnx", "-model-input=x",
                        "-image-mode=0to1", "-topk=0", "$DIR/row.png"},
                       "ERROR: Cannot allocate the 4800000000 bytes of "
                       "placeholder y (float<1 x 1 x 1 x 1200000000>): out "
                       "of memory",
                       "", limitedAddressSpace},
        BadCommandLine{"4.8 GB of outputs on the CPU backend",
                       {"-m", "$DIR/big.onnx", "-model-input=x",
                        "-image-mode=0to1", "-topk=0", "-backend=CPU",
                        "$DIR/row.png"},
                       "ERROR: Cannot allocate the 4800000000 bytes of "
                       "placeholder y (float<1 x 1 x 1 x 1200000000>): out "
                       "of memory",
                       "", limitedAddressSpace},
        BadCommandLine{"the run states of 100 MB of outputs on the "
                       "interpreter",
                       {"-m", "$DIR/mid.onnx", "-model-input=x",
                        "-image-mode=0to1", "-topk=0", "$DIR/row.png"},
                       "ERROR: Cannot allocate the 100000000 bytes of the "
                       "input/output buffer of placeholder y (float<1 x 1 x "
                       "1 x 25000000>) of the network $DIR/mid.onnx on "
                       "device_0: out of memory",
                       "", limitedAddressSpace},
        BadCommandLine{"the run states of 100 MB of outputs on the CPU "
                       "backend",
                       {"-m", "$DIR/mid.onnx", "-model-input=x",
                        "-image-mode=0to1", "-topk=0", "-backend=CPU",
                        "$DIR/row.png"},
                       "ERROR: Cannot allocate the 100000000 bytes of the "
                       "input/output buffer of placeholder y (float<1 x 1 x "
                       "1 x 25000000>) of the network $DIR/mid.onnx on "
                       "device_0: out of memory",
                       "", limitedAddressSpace},
        BadCommandLine{"a benchmark batch larger than memory",
                       {"-m", "$DIGITS/digits.onnx", "-model-input=input",
                        "-image-mode=0to1", "-minibatch=0",
                        "-iterations=10000000", "$DIGITS/images/img_00.png"},
                       "ERROR: Cannot allocate the 2560000000 bytes of the "
                       "benchmark's input batch float<10000000 x 1 x 8 x 8>: "
                       "out of memory",
                       "", limitedAddressSpace}),
    [](const auto &info) {
      std::string name;
      bool upper = true;
      for (char c : std::string(info.param.what)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
          upper = true;
          continue;
        }
        name += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
      }
      return name;
    });

//===----------------------------------------------------------------------===//
// -help
//===----------------------------------------------------------------------===//

struct HelpCase {
  const char *program;
  const char *name;
  /// Options the program reads, as -help shows them.
  std::vector<std::string> listed;
  /// Options it does not read.
  std::vector<std::string> absent;
};

/// The lines of \p help between the heading \p section and the next one.
std::vector<std::string> sectionLines(const std::string &help,
                                      const std::string &section) {
  std::vector<std::string> lines = linesFrom(help, section + ":");
  std::vector<std::string> members;
  for (size_t i = 1; i < lines.size(); i++) {
    if (!lines[i].empty() && lines[i][0] != ' ') {
      break;
    }
    members.push_back(lines[i]);
  }
  return members;
}

TEST(KestrelHelpTest, EachProgramSaysWhatItDoesAndListsWhatItReads) {
  ScratchDir dir;
  const HelpCase cases[] = {
      {TARQ_KESTREL,
       "kestrel",
       {"  -model=<modelPath> (or -m)",
        "  -model-input=<name,[type,[scale,offset],shape]> (or "
        "-model-input-name)",
        "  -image-mode=<value> (or -i)", "  -topk=<uint>",
        "  -expected-labels=<int,int,...>", "  -backend=<string>",
        "  -emit-bundle=<string>", "  -network-name=<string>",
        "  -main-entry-name=<string>", "  -load-profile=<profile.yaml>",
        "  -dump-profile=<profile.yaml>", "  -iterations=<uint>",
        "  -minibatch=<uint>", "  -auto-instrument"},
       {"-input-dataset", "-dataset-file"}},
      {TARQ_HARRIER,
       "harrier",
       {"  -input-dataset=<name,format,source,opts>",
        "  -model=<modelPath> (or -m)", "  -dump-profile=<profile.yaml>",
        "  -backend=<string>"},
       {"-emit-bundle", "-network-name", "-main-entry-name", "-bundle-api",
        "-load-profile", "-minibatch", "-image-mode", "-dataset-file"}},
      {TARQ_OSPREY,
       "osprey",
       {"  -dataset-file=<file.txt|file.csv>", "  -load-profile=<profile.yaml>",
        "  -image-mode=<value> (or -i)", "  -target-accuracy=<float>"},
       {"-emit-bundle", "-input-dataset", "-dump-profile=", "-minibatch"}},
  };
  std::set<std::string> overviews;
  for (const HelpCase &c : cases) {
    ProgramResult r = runProgram({c.program, "-help"}, dir);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(llvm::StringRef(lines[0]).startswith(
        std::string("OVERVIEW: ") + c.name + " "))
        << lines[0];
    overviews.insert(lines[0]);
    for (const std::string &line : lines) {
      EXPECT_LE(line.size(), 80u) << c.name << ": " << line;
    }
    for (const std::string &option : c.listed) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), option), lines.end())
          << c.name << " does not list\n" << option;
    }
    for (const std::string &option : c.absent) {
      EXPECT_EQ(r.out.find("  " + option), std::string::npos)
          << c.name << " lists " << option;
    }
    // The backends are those of the build; no text of another.
    const std::vector<std::string> backend =
        linesFrom(r.out, "  -backend=<string>");
    ASSERT_GE(backend.size(), 2u) << c.name;
    EXPECT_NE(backend[1].find("Interpreter"), std::string::npos) << backend[1];
    EXPECT_NE(backend[1].find("CPU"), std::string::npos) << backend[1];
    EXPECT_EQ(r.out.find("OpenCL"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("timout"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("can can"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("-32768 .. 32768"), std::string::npos) << c.name;
  }
  EXPECT_EQ(overviews.size(), std::size(cases)) << "the same overview twice";

  // kestrel's own texts: the bundle options together, the layouts
  // described, the TFLite models named, when -model-input is needed.
  ProgramResult k = runProgram({TARQ_KESTREL, "-help"}, dir);
  const std::vector<std::string> bundle = sectionLines(k.out, "Bundle Options");
  for (const char *option : {"  -emit-bundle=<string>", "  -network-name=<string>",
                             "  -main-entry-name=<string>",
                             "  -bundle-api=<value>"}) {
    EXPECT_NE(std::find(bundle.begin(), bundle.end(), option), bundle.end())
        << option << " is not under Bundle Options";
  }
  for (const char *layout : {"  -image-layout=<value> (or -l)",
                             "  -input-layout=<value>"}) {
    const std::vector<std::string> lines = linesFrom(k.out, layout);
    ASSERT_GE(lines.size(), 2u) << layout;
    EXPECT_GT(lines[1].size(), 20u) << layout << ": " << lines[1];
  }
  EXPECT_NE(k.out.find("4. Path to a TFLite model file"), std::string::npos);
  EXPECT_NE(k.out.find("so it needs one -model-input for every input it "
                       "feeds"),
            std::string::npos);
  const std::vector<std::string> s16 = linesFrom(k.out, "        =S16 ");
  ASSERT_FALSE(s16.empty());
  EXPECT_TRUE(llvm::StringRef(s16[0]).endswith(
      " Values are in the range: -32768 .. 32767"))
      << s16[0];
}

//===----------------------------------------------------------------------===//
// A bundle without input files
//===----------------------------------------------------------------------===//

/// The files of \p dir with their sizes.
std::map<std::string, uint64_t> filesOf(const std::string &dir) {
  std::map<std::string, uint64_t> files;
  std::error_code ec;
  for (llvm::sys::fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    uint64_t size = 0;
    llvm::sys::fs::file_size(it->path(), size);
    files[it->path()] = size;
  }
  return files;
}

TEST(KestrelBundleTest, NeedsNoInputFileAndListsTheFilesItWrote) {
  ScratchDir dir;
  const std::string out = dir.path("bundle");
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {TARQ_KESTREL,  "-m",
                                     digitsModel(), "-backend=CPU",
                                     "-emit-bundle=" + out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProgram(argv, dir);
  };
  // The input's type comes from the model, from -model-input, or from
  // the model when -model-input names the input only.
  for (const std::vector<std::string> &inputs :
       {std::vector<std::string>{}, {"-model-input=input"},
        {"-model-input=input,float,[1,1,8,8]"}}) {
    llvm::sys::fs::remove_directories(out);
    ProgramResult r = run(inputs);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> lines = linesOf(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Model: " + digitsDir());
    std::map<std::string, uint64_t> printed;
    for (size_t i = 1; i < lines.size(); i++) {
      llvm::StringRef line = lines[i];
      ASSERT_TRUE(line.consume_front("Wrote ")) << line.str();
      auto [path, size] = line.rsplit(" (");
      uint64_t bytes = 0;
      ASSERT_TRUE(size.consume_back(" bytes)") && !size.getAsInteger(10, bytes))
          << lines[i];
      printed[path.str()] = bytes;
    }
    EXPECT_EQ(printed, filesOf(out)) << r.out;
    EXPECT_TRUE(printed.count(out + "/digits.o")) << r.out;
    EXPECT_TRUE(printed.count(out + "/digits.h")) << r.out;
  }
  // A second bundle in the same directory lists its own files only.
  ProgramResult second = run({"-network-name=other"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  for (const std::string &line : linesFrom(second.out, "Wrote ")) {
    EXPECT_NE(line.find(out + "/other."), std::string::npos) << line;
  }
  EXPECT_FALSE(linesFrom(second.out, "Wrote ").empty()) << second.out;
  // Nothing is run: no worker thread is announced.
  ProgramResult withImage = run({"-model-input=input", digitImage(0)});
  EXPECT_EQ(withImage.exitCode, 0) << withImage.err;
  EXPECT_EQ(withImage.out.find("Running"), std::string::npos)
      << withImage.out;
  EXPECT_FALSE(linesFrom(withImage.out, "Wrote ").empty()) << withImage.out;
}

//===----------------------------------------------------------------------===//
// Automatic instrumentation
//===----------------------------------------------------------------------===//

/// The kinds of the operator events of the trace file \p path.
std::multiset<std::string> operatorKinds(const std::string &path) {
  std::multiset<std::string> kinds;
  auto parsed = llvm::json::parse(readBytes(path));
  if (!parsed) {
    ADD_FAILURE() << path << ": " << llvm::toString(parsed.takeError());
    return kinds;
  }
  const llvm::json::Array *events = nullptr;
  if (const llvm::json::Object *root = parsed->getAsObject()) {
    events = root->getArray("traceEvents");
  } else {
    events = parsed->getAsArray();
  }
  if (!events) {
    ADD_FAILURE() << path << " holds no events";
    return kinds;
  }
  for (const llvm::json::Value &value : *events) {
    const llvm::json::Object *event = value.getAsObject();
    if (!event || event->getString("cat") != llvm::StringRef("Operator")) {
      continue;
    }
    const llvm::json::Object *args = event->getObject("args");
    if (args && args->getString("kind")) {
      kinds.insert(args->getString("kind")->str());
    }
  }
  return kinds;
}

class KestrelInstrumentTest : public ::testing::TestWithParam<const char *> {};

TEST_P(KestrelInstrumentTest, TracesEveryInstructionOfTheRun) {
  ScratchDir dir;
  const std::string trace = dir.path("trace.json");
  ProgramResult r = runProgram(
      {TARQ_KESTREL, "-m", digitsModel(), "-model-input=input",
       "-image-mode=0to1", "-backend=" + std::string(GetParam()),
       "-auto-instrument", "-trace-path=" + trace, "-expected-labels=2",
       digitImage(0)},
      dir);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::multiset<std::string> kinds = operatorKinds(trace);
  // The classifier's two convolutions (the CPU backend's in its blocked
  // filter layout) and two fully-connected layers are among the
  // instrumented instructions.
  const size_t convolutions =
      kinds.count(GetParam() == std::string("CPU") ? "cpuconvdkkc8"
                                                     : "convolution");
  EXPECT_EQ(convolutions, 2u) << "kinds: " << kinds.size();
  EXPECT_EQ(kinds.count("fullyconnected"), 2u);
  EXPECT_GE(kinds.size(), 10u);

  // The benchmark's contexts bind the instrumentation's buffer too.
  ProgramResult bench = runProgram(
      {TARQ_KESTREL, "-m", digitsModel(), "-model-input=input",
       "-image-mode=0to1", "-backend=" + std::string(GetParam()),
       "-auto-instrument", "-iterations=4", "-pool-size=2", "-warmup=1",
       digitImage(0)},
      dir);
  EXPECT_EQ(bench.exitCode, 0) << bench.err;
  EXPECT_EQ(bench.err, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, KestrelInstrumentTest,
                         ::testing::Values("Interpreter", "CPU"));

//===----------------------------------------------------------------------===//
// Output paths that are FIFOs or links
//===----------------------------------------------------------------------===//

struct OutputPathCase {
  const char *what;
  /// The output path, in the scratch directory.
  std::string output;
  /// After the program; "$DIR" is the scratch directory, "$DIGITS" the
  /// example digit classifier's directory.
  std::vector<std::string> args;
  /// The error line when the path is a FIFO.
  std::string fifoError;
};

void PrintTo(const OutputPathCase &c, std::ostream *os) { *os << c.what; }

class KestrelOutputPathTest : public ::testing::TestWithParam<OutputPathCase> {
protected:
  void SetUp() override {
    llvm::sys::fs::create_directory(dir_.path("b"));
  }

  std::string expand(std::string text) const {
    const std::pair<const char *, std::string> names[] = {
        {"$DIR", dir_.path("x").substr(0, dir_.path("x").size() - 2)},
        {"$DIGITS", digitsDir()}};
    for (const auto &name : names) {
      for (size_t at; (at = text.find(name.first)) != std::string::npos;) {
        text.replace(at, std::strlen(name.first), name.second);
      }
    }
    return text;
  }

  /// Runs kestrel with the case's arguments; one that does not end within
  /// a minute is killed (status 137).
  ProgramResult run() const {
    std::vector<std::string> argv = {TARQ_KESTREL};
    for (const std::string &arg : GetParam().args) {
      argv.push_back(expand(arg));
    }
    return runProgram(withDeadline(argv, 60), dir_);
  }

  ScratchDir dir_;
};

TEST_P(KestrelOutputPathTest, AFifoIsRefusedPromptlyWithoutBeingOpened) {
  const OutputPathCase &c = GetParam();
  WatchedFifo fifo(dir_.path(c.output));
  ProgramResult r = run();
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 1) << "(137: still running after a minute)\n"
                           << r.err;
  EXPECT_EQ(linesOf(r.err), std::vector<std::string>{expand(c.fifoError)});
  EXPECT_FALSE(fifo.wasOpened());
  EXPECT_TRUE(fifo.isStillAFifo());
  // No file of a bundle is left beside it.
  for (const auto &entry : folderEntries(dir_.path("b"))) {
    EXPECT_EQ(entry.second, "fifo") << "left behind: " << entry.first;
  }
}

TEST_P(KestrelOutputPathTest, ALinkIsReplacedAndItsTargetLeftAlone) {
  const OutputPathCase &c = GetParam();
  ScratchDir elsewhere;
  const std::string target = elsewhere.write("target", "keep");
  ASSERT_FALSE(llvm::sys::fs::create_link(target, dir_.path(c.output)));
  ProgramResult r = run();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readBytes(target), "keep");
  const std::string written = readBytes(dir_.path(c.output));
  EXPECT_FALSE(written.empty());
  EXPECT_NE(written, "keep");
  llvm::sys::fs::file_status status;
  ASSERT_FALSE(llvm::sys::fs::status(dir_.path(c.output), status,
                                     /*Follow=*/false));
  EXPECT_EQ(status.type(), llvm::sys::fs::file_type::regular_file);
}

const std::vector<std::string> runArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"-m", "$DIGITS/digits.onnx",
                                   "-model-input=input", "-image-mode=0to1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("$DIGITS/images/img_00.png");
  return args;
}

const std::vector<std::string> bundleArgs = {
    "-m", "$DIGITS/digits.onnx", "-backend=CPU", "-emit-bundle=$DIR/b"};

INSTANTIATE_TEST_SUITE_P(
    Outputs, KestrelOutputPathTest,
    ::testing::Values(
        OutputPathCase{"the bundle's object file", "b/digits.o", bundleArgs,
                       "ERROR: Could not open the object file of the bundle: "
                       "$DIR/b/digits.o (it is a FIFO, not a regular file)"},
        OutputPathCase{"the bundle's weights file", "b/digits.weights.bin",
                       bundleArgs,
                       "ERROR: Could not open the weights file of the bundle: "
                       "$DIR/b/digits.weights.bin (it is a FIFO, not a "
                       "regular file)"},
        OutputPathCase{"the profile", "p.yaml",
                       runArgs({"-dump-profile=$DIR/p.yaml"}),
                       "ERROR: Cannot write the file $DIR/p.yaml of "
                       "-dump-profile: it is a FIFO, not a regular file"},
        OutputPathCase{"the trace file", "t.json",
                       runArgs({"-trace-path=$DIR/t.json"}),
                       "ERROR: Cannot write the file $DIR/t.json of "
                       "-trace-path: it is a FIFO, not a regular file"},
        OutputPathCase{"the graph drawing", "g.dot",
                       runArgs({"-dump-graph-DAG=$DIR/g.dot"}),
                       "ERROR: Cannot write the file $DIR/g.dot of "
                       "-dump-graph-DAG: it is a FIFO, not a regular file"}),
    [](const auto &info) {
      std::string name;
      bool upper = true;
      for (char c : std::string(info.param.what)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
          upper = true;
          continue;
        }
        name += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
      }
      return name;
    });

} // namespace

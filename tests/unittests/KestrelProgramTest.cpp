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
#include "llvm/Support/GlobPattern.h"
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

// Starts kestrel, harrier and osprey as child processes and checks how each run ended, what it
// printed and which files it left. Many checks are tables: a case holds arguments with
// placeholders such as $DIR, an expand function fills them in once the test's scratch directory
// exists, and one test body compares the run with the expected text. Models that the repository
// does not hold are built in memory and written to the scratch directory first. Runs go through
// runProgram, except where a folder and environment (runIn) or a process limit (runWithProcesses)
// must be set. Those two capture output under fixed names in the scratch directory, so runs that
// share one must follow each other.
std::string digitsDir() { return std::string(TARQ_EXAMPLES_DIR) + "/digits"; }
std::string digitsModel() { return digitsDir() + "/digits.onnx"; }
// Puts one literal 0 before the number, so it holds for single digits: 0 gives img_00.png, while
// 10 would give img_010.png.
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
  // Tile reads its repeat counts from a second input tensor. As an initializer it is part of the
  // model, so x stays the one input a run has to feed.
  onnx::TensorProto *repeats = graph->add_initializer();
  repeats->set_name("repeats");
  // ONNX requires the counts to be a one-dimensional INT64 tensor with one entry per dimension of
  // the tiled input, hence the single dimension of 4 for the shape [1, 1, 1, 5].
  repeats->set_data_type(onnx::TensorProto::INT64);
  repeats->add_dims(4);
  // The ones are cast because a braced list in a range-for needs one common type, and times is
  // int64_t.
  for (int64_t r : {int64_t(1), int64_t(1), int64_t(1), times}) {
    repeats->add_int64_data(r);
  }
  onnx::NodeProto *node = graph->add_node();
  node->set_op_type("Tile");
  node->add_input("x");
  node->add_input("repeats");
  node->add_output("y");
  addFloatValue(graph->mutable_input(), "x", {1, 1, 1, 5});
  // The declared shape must agree with the repeats: times = 5000000 gives 25000000 floats, or 100
  // MB. The file stays tiny whatever the count, since it stores the number and not the data.
  addFloatValue(graph->mutable_output(), "y", {1, 1, 1, 5 * times});
  return dir.write(name, model.SerializeAsString());
}

/// Writes a TFLite model of one int8 SoftMax from the input "input" of
/// shape [1, 5] to "probs".
std::string writeInt8SoftmaxModel(const ScratchDir &dir,
                                  const std::string &name) {
  tflite::ModelT model;
  model.version = 3;
  // The operator refers to this entry by index, through opcode_index below, so SOFTMAX has to
  // remain entry 0 of operator_codes.
  auto code = std::make_unique<tflite::OperatorCodeT>();
  code->builtin_code = tflite::BuiltinOperator_SOFTMAX;
  code->version = 2;
  model.operator_codes.push_back(std::move(code));
  // By TFLite convention buffer 0 is the empty one. Both tensors point to it, which marks them as
  // computed or fed at run time and not as constants.
  model.buffers.push_back(std::make_unique<tflite::BufferT>());
  auto graph = std::make_unique<tflite::SubGraphT>();
  // Builds one int8 tensor of shape [1, 5] whose real value is scale * (stored - zeroPoint). The
  // input and the output differ in nothing but name, scale and zero point.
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
  // Scale 0.1 and zero point 0 cover -12.8 to 12.7. The order of these two calls fixes the tensor
  // indices that the graph and the operator use below: 0 is the input, 1 the output.
  graph->tensors.push_back(tensor("input", 0.1f, 0));
  // The quantization TFLite prescribes for an int8 SoftMax output: a stored -128 is 0 and a stored
  // 127 is 255/256, so the whole int8 range serves the probabilities.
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
  // Pack turns the object tree into a flatbuffer and FinishModelBuffer closes it with the TFLite
  // file identifier. The builder owns the bytes, so they are copied out before it goes out of
  // scope.
  flatbuffers::FlatBufferBuilder fbb;
  tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &model));
  // The size is passed explicitly because the buffer holds zero bytes, at which a plain C string
  // would end.
  return dir.write(name, std::string(reinterpret_cast<const char *>(
                                         fbb.GetBufferPointer()),
                                     fbb.GetSize()));
}

/// The lines of \p text from the first that begins with \p start (all
/// lines when \p start is empty).
std::vector<std::string> linesFrom(const std::string &text,
                                   llvm::StringRef start) {
  // When no line begins with start, find_if yields the end and the result is empty. Callers
  // therefore check the size before they index, or assert that the result is not empty.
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

// One row of the table. The strings keep their placeholders, since the rows exist before the
// scratch directory does. The default of addressSpace lets rows that need no limit leave it out.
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

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. Without it a failure would show the parameter as raw bytes.
void PrintTo(const BadCommandLine &c, std::ostream *os) { *os << c.what; }

// GoogleTest constructs a new fixture for every row, so SetUp writes the input files again each
// time and no row sees what another left behind.
class KestrelBadCommandLineTest
    : public ::testing::TestWithParam<BadCommandLine> {
protected:
  void SetUp() override {
    // 240000000 repeats of 5 floats are 4.8 GB, more than the limited address space of 1.536 GB,
    // so the output itself cannot be allocated.
    writeTileModel(dir_, "big.onnx", 240000000);
    // 5000000 repeats are 100 MB. One such buffer fits the limit, so these rows get past the
    // output placeholder and fail later, at the input/output buffers of the run states.
    writeTileModel(dir_, "mid.onnx", 5000000);
    writeInt8SoftmaxModel(dir_, "softmax.tflite");
    // The data begins with a zero byte, so its length of 5 is given; otherwise the string would be
    // empty. One unsigned byte per element matches the shape (1, 5).
    dir_.write("row.npy",
               npyFile("|u1", "(1, 5)", std::string("\x00\x01\x02\x03\x04", 5)));
    // Five pixels wide and one high, to fit the input [1, 1, 1, 5] of the tile models.
    writeGreyPng(dir_, "row.png", 5, 1, {1, 2, 3, 4, 5});
  }

  // Applied to arguments and expected messages alike, so that a message quoting a path is compared
  // with the very path the program was given.
  std::string expand(std::string text) const {
    // The directory itself is obtained from the path of a member "x" by cutting the last two
    // characters, "/x".
    const std::pair<const char *, std::string> names[] = {
        {"$DIR", dir_.path("x").substr(0, dir_.path("x").size() - 2)},
        {"$DIGITS", digitsDir()},
        {"$TFLITE", tfliteDigits()}};
    for (const auto &name : names) {
      // Replaces until no occurrence is left, so a replacement must not contain its own
      // placeholder or the loop would not end. None of the placeholders is a prefix of another, so
      // their order does not matter.
      for (size_t at; (at = text.find(name.first)) != std::string::npos;) {
        text.replace(at, std::strlen(name.first), name.second);
      }
    }
    return text;
  }

  // SetUp fills it before the test body runs; expand turns "$DIR" into its path, and runProgram
  // receives it too.
  ScratchDir dir_;
};

// Separates a refusal from a crash: the run has to end by itself with status 1, and the first line
// of standard error has to be exactly the expected message.
TEST_P(KestrelBadCommandLineTest, FirstLineAndStatusSayWhatIsWrong) {
  const BadCommandLine &c = GetParam();
  // Checked before anything is started. Rows without a limit still run under AddressSanitizer.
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
  // Fatal, because the lines below read lines[0] and start a search at begin() + 1, neither of
  // which is valid for an empty vector.
  ASSERT_FALSE(lines.empty()) << c.what;
  EXPECT_EQ(lines[0], expand(c.firstLine)) << c.what << "\n" << r.err;
  if (!c.laterLine.empty()) {
    // The search starts at the second line, so the first cannot count as its own follow-up. Other
    // lines may stand between the two.
    EXPECT_NE(std::find(lines.begin() + 1, lines.end(), expand(c.laterLine)),
              lines.end())
        << c.what << ": no line\n"
        << expand(c.laterLine) << "\nin\n"
        << r.err;
  }
  // An internal check or a crash handler could print its text after a correct first line, so the
  // whole of standard error is searched for both.
  EXPECT_EQ(r.err.find("Check failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Stack dump"), std::string::npos) << r.err;
}

// The sizes follow from the shapes: 1200000000 floats are 4800000000 bytes, and 10000000 x 1 x 8 x
// 8 floats are 2560000000 bytes. Both exceed the limit of 1500000 * 1024 = 1536000000 bytes. The
// texts in what become test names through caseName, so they have to stay distinct.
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
    [](const auto &info) { return caseName(info.param.what); });

//===----------------------------------------------------------------------===//
// -help
//===----------------------------------------------------------------------===//

struct HelpCase {
  // The path that is run. The name after it is the word that has to follow "OVERVIEW: " in the
  // first line, and it labels the failures.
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
  // The heading is lines[0], so collecting begins at index 1. If the section does not exist the
  // vector is empty, the loop does not start and the caller gets an empty list.
  std::vector<std::string> lines = linesFrom(help, section + ":");
  std::vector<std::string> members;
  for (size_t i = 1; i < lines.size(); i++) {
    // A heading is recognised by its missing indentation. Empty lines inside a section do not end
    // it and are kept in the result.
    if (!lines[i].empty() && lines[i][0] != ' ') {
      break;
    }
    members.push_back(lines[i]);
  }
  return members;
}

// Runs -help of the three programs and holds each text to the same rules, then looks at parts that
// are kestrel's own.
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
  // Equal first lines collapse into one entry, so the size equals the number of cases only if the
  // overviews all differ.
  std::set<std::string> overviews;
  for (const HelpCase &c : cases) {
    ProgramResult r = runProgram({c.program, "-help"}, dir);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_FALSE(lines.empty()) << c.name;
    // The blank after the name makes sure the name is a whole word and not the start of a longer
    // one.
    EXPECT_TRUE(llvm::StringRef(lines[0]).startswith(
        std::string("OVERVIEW: ") + c.name + " "))
        << lines[0];
    overviews.insert(lines[0]);
    for (const std::string &line : lines) {
      // Keeps the text readable on a terminal of 80 columns.
      EXPECT_LE(line.size(), 80u) << c.name << ": " << line;
    }
    // A listed option has to equal a whole line, value placeholder and alias included, so a change
    // of either in a program must be made here too.
    for (const std::string &option : c.listed) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), option), lines.end())
          << c.name << " does not list\n" << option;
    }
    // The two blanks before the option are how an entry of -help begins. A description may
    // therefore mention the option after a single blank without failing the test.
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
    // These strings must be missing from the whole text: a backend that the build does not have,
    // two slips of wording, and an upper bound of 32768, which 16 signed bits cannot hold.
    EXPECT_EQ(r.out.find("OpenCL"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("timout"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("can can"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("-32768 .. 32768"), std::string::npos) << c.name;
  }
  EXPECT_EQ(overviews.size(), std::size(cases)) << "the same overview twice";

  // kestrel's own texts: the bundle options together, the layouts
  // described, the TFLite models named, when -model-input is needed.
  ProgramResult k = runProgram({TARQ_KESTREL, "-help"}, dir);
  // Searching the section and not the whole text proves that the options stand together under
  // their heading, not just that they exist.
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
    // More than 20 characters means that the line under the option says something and is not just
    // indentation.
    EXPECT_GT(lines[1].size(), 20u) << layout << ": " << lines[1];
  }
  EXPECT_NE(k.out.find("4. Path to a TFLite model file"), std::string::npos);
  // The blank after S16 ends the value's name. The line that starts here must finish with the true
  // range of a signed 16-bit sample, whose largest value is 32767.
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
  // Keyed by full path, which lets the map be compared directly with the one parsed from the
  // program's output.
  std::map<std::string, uint64_t> files;
  std::error_code ec;
  // The error code is tested before the iterator on each round, so a folder that cannot be read
  // gives an empty map and no exception. Subfolders are not descended into.
  for (llvm::sys::fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    uint64_t size = 0;
    llvm::sys::fs::file_size(it->path(), size);
    files[it->path()] = size;
  }
  return files;
}

// Compares what kestrel prints with what is on disk, for each way of giving the input's type, then
// for a second bundle in the same folder and for a command line that does name an image.
TEST(KestrelBundleTest, NeedsNoInputFileAndListsTheFilesItWrote) {
  ScratchDir dir;
  const std::string out = dir.path("bundle");
  // Runs the fixed bundle command with extra arguments appended. It does not clear the output
  // folder: the loop below does that itself, while the second bundle needs the first one's files
  // to be there.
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
    // Without this, files of the round before would show up in filesOf and hide a file that this
    // round failed to write.
    llvm::sys::fs::remove_directories(out);
    ProgramResult r = run(inputs);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> lines = linesOf(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Model: " + digitsDir());
    std::map<std::string, uint64_t> printed;
    // Every line after the first has to be a "Wrote" line. Anything else stops the test, so an
    // added message in the output shows up here.
    for (size_t i = 1; i < lines.size(); i++) {
      llvm::StringRef line = lines[i];
      ASSERT_TRUE(line.consume_front("Wrote ")) << line.str();
      // Splits at the last " (", so a path that itself contains one stays whole. "Wrote
      // /d/digits.o (123 bytes)" gives the path "/d/digits.o" and the rest "123 bytes)".
      auto [path, size] = line.rsplit(" (");
      uint64_t bytes = 0;
      // consume_back strips the unit and leaves "123". getAsInteger returns true on failure, hence
      // the negation.
      ASSERT_TRUE(size.consume_back(" bytes)") && !size.getAsInteger(10, bytes))
          << lines[i];
      printed[path.str()] = bytes;
    }
    // Equality works in both directions: a file that was printed but not written, one written but
    // not printed, and a wrong size all fail.
    EXPECT_EQ(printed, filesOf(out)) << r.out;
    EXPECT_TRUE(printed.count(out + "/digits.o")) << r.out;
    EXPECT_TRUE(printed.count(out + "/digits.h")) << r.out;
  }
  // A second bundle in the same directory lists its own files only.
  ProgramResult second = run({"-network-name=other"});
  // The folder still holds the bundle of the last round, so a listing made by scanning the folder
  // would name digits.* here too.
  ASSERT_EQ(second.exitCode, 0) << second.err;
  for (const std::string &line : linesFrom(second.out, "Wrote ")) {
    EXPECT_NE(line.find(out + "/other."), std::string::npos) << line;
  }
  // The loop above passes on an empty list, so this makes sure that something was listed at all.
  EXPECT_FALSE(linesFrom(second.out, "Wrote ").empty()) << second.out;
  // Nothing is run: no worker thread is announced.
  ProgramResult withImage = run({"-model-input=input", digitImage(0)});
  // An image on the command line supplies the input's type but must not turn the bundle build into
  // a run: "Running" may not appear, and the files are still listed.
  EXPECT_EQ(withImage.exitCode, 0) << withImage.err;
  EXPECT_EQ(withImage.out.find("Running"), std::string::npos)
      << withImage.out;
  EXPECT_FALSE(linesFrom(withImage.out, "Wrote ").empty()) << withImage.out;
}

/// An int8 value of \p dims whose doc string gives its type text.
void addInt8Value(
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> *values,
    const std::string &name, const std::vector<int64_t> &dims,
    const std::string &typeText) {
  // ONNX's INT8 element type has no field for a scale or an offset, so the doc string carries
  // them.
  onnx::ValueInfoProto *value = values->Add();
  value->set_name(name);
  value->set_doc_string(typeText);
  auto *tensorType = value->mutable_type()->mutable_tensor_type();
  tensorType->set_elem_type(onnx::TensorProto::INT8);
  for (int64_t d : dims) {
    tensorType->mutable_shape()->add_dim()->set_dim_value(d);
  }
}

/// An input that -model-input names without its type takes the type the
/// model gives it, quantization parameters included, as it does without
/// -model-input.
TEST(KestrelBundleTest, AnInputNamedAloneTakesTheModelsQuantizedType) {
  // Builds a model whose types come entirely from the doc strings, and asks for a bundle with the
  // input unnamed and with it named alone.
  ScratchDir dir;
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("maxint8");
  // Max of x with itself gives x back, so the same type text is right for input and output and the
  // model needs no constants.
  onnx::NodeProto *node = graph->add_node();
  node->set_op_type("Max");
  node->add_input("x");
  node->add_input("x");
  node->add_output("y");
  addInt8Value(graph->mutable_input(), "x", {1, 4}, "i8:0.5:3");
  addInt8Value(graph->mutable_output(), "y", {1, 4}, "i8:0.5:3");
  const std::string modelPath =
      dir.write("maxint8.onnx", model.SerializeAsString());
  for (const std::vector<std::string> &inputs :
       {std::vector<std::string>{}, {"-model-input=x"}}) {
    SCOPED_TRACE(inputs.empty() ? "no -model-input" : inputs[0]);
    const std::string out = dir.path("bundle");
    // The object file of the first round must not satisfy the check of the second.
    llvm::sys::fs::remove_directories(out);
    std::vector<std::string> argv = {TARQ_KESTREL, "-m", modelPath,
                                     "-backend=CPU", "-emit-bundle=" + out};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    ProgramResult r = runProgram(argv, dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(filesOf(out).count(out + "/maxint8.o")) << r.out;
  }
}

/// A Caffe2 model declares no inputs: an input named without its type is
/// refused, not given a type of one float.
TEST(KestrelBundleTest, AnInputNamedAloneOfACaffe2ModelIsRefused) {
  ScratchDir dir;
  const std::string net =
      std::string(TARQ_TEST_MODELS_DIR) + "/caffe2/cnn_nchw";
  // The two -m options are the network structure and then the weights. The input is named without
  // a type, which is the condition under test.
  ProgramResult r = runProgram(
      {TARQ_KESTREL, "-m", net + ".predict.pbtxt", "-m", net + ".init.pbtxt",
       "-backend=CPU", "-network-name=cnn", "-model-input=data",
       "-emit-bundle=" + dir.path("bundle")},
      dir);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The message is searched for, not compared whole, so other lines may surround it.
  EXPECT_NE(r.err.find("-model-input=data gives no type, and the model "
                       "declares none: give -model-input=data,<type>,<shape>"),
            std::string::npos)
      << r.err;
  // The refusal has to come before anything is generated: an object file in the folder would mean
  // that a bundle was built with an invented type.
  EXPECT_FALSE(llvm::sys::fs::exists(dir.path("bundle") + "/cnn.o"));
}

//===----------------------------------------------------------------------===//
// Automatic instrumentation
//===----------------------------------------------------------------------===//

/// The kinds of the operator events of the trace file \p path.
std::multiset<std::string> operatorKinds(const std::string &path) {
  // A multiset, because the tests ask how often a kind occurs and not merely whether it does.
  std::multiset<std::string> kinds;
  auto parsed = llvm::json::parse(readBytes(path));
  // On a parse error the Expected holds an Error that must be consumed; takeError and toString do
  // so while putting the reason into the failure. The empty result then fails the caller's counts
  // as well.
  if (!parsed) {
    ADD_FAILURE() << path << ": " << llvm::toString(parsed.takeError());
    return kinds;
  }
  // The Chrome trace format allows two shapes, an object with a "traceEvents" array or the bare
  // array, and both are accepted.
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
    // Entries that are not objects, lack a category or have another category are skipped.
    // getString gives an empty optional for a missing key, which compares unequal.
    if (!event || event->getString("cat") != llvm::StringRef("Operator")) {
      continue;
    }
    const llvm::json::Object *args = event->getObject("args");
    // An operator event without arguments or without a kind is passed over, so it does not add to
    // the counts.
    if (args && args->getString("kind")) {
      kinds.insert(args->getString("kind")->str());
    }
  }
  return kinds;
}

// The parameter is the backend's name as -backend takes it.
class KestrelInstrumentTest : public ::testing::TestWithParam<const char *> {};

// Runs one image with instrumentation and counts the kinds in the trace, then repeats the setup as
// a small benchmark, for which a clean exit with an empty standard error is enough.
TEST_P(KestrelInstrumentTest, TracesEveryInstructionOfTheRun) {
  ScratchDir dir;
  const std::string trace = dir.path("trace.json");
  ProgramResult r = runProgram(
      {TARQ_KESTREL, "-m", digitsModel(), "-model-input=input",
       "-image-mode=0to1", "-backend=" + std::string(GetParam()),
       "-auto-instrument", "-trace-path=" + trace, "-expected-labels=2",
       digitImage(0)},
      dir);
  // Fatal, since a failed run may leave no trace file to parse.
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
  // A lower bound only: the exact number of instructions depends on how the backend lowers and
  // optimises the model.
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
// Programs run in a folder and an environment of their own
//===----------------------------------------------------------------------===//

/// A run of runIn: how it ended and the process it was.
struct SpawnedRun {
  ProgramResult result;
  // Kept because glog ends its file names with the process id, by which logsInTmp finds the files
  // of this run.
  pid_t pid = 0;
};

/// Runs \p argv with the working directory \p cwd and this process's
/// environment, where each entry of \p env, "NAME=value" or "NAME" alone,
/// sets or removes its variable. Standard input is empty; the outputs go
/// through files of \p dir.
SpawnedRun runIn(const std::vector<std::string> &argv, const ScratchDir &dir,
                 const std::string &cwd,
                 const std::vector<std::string> &env = {}) {
  // Cuts at the first '=' or returns the whole entry if there is none, so "TMP=/a" and "TMP" have
  // the same name while "TMPDIR=/a" has a different one.
  auto nameOf = [](llvm::StringRef entry) { return entry.split('=').first; };
  std::vector<std::string> variables;
  // Copies the inherited variables that env does not mention. Leaving a replaced one in would give
  // the child two entries of one name, and which it would see is uncertain.
  for (char **e = environ; *e; e++) {
    const bool replaced = std::any_of(env.begin(), env.end(), [&](auto &v) {
      return nameOf(v) == nameOf(*e);
    });
    if (!replaced) {
      variables.push_back(*e);
    }
  }
  for (const std::string &entry : env) {
    // An entry without '=' has done its work by keeping the inherited variable out, so it is not
    // added.
    if (entry.find('=') != std::string::npos) {
      variables.push_back(entry);
    }
  }
  // Holds pointers into the strings of variables and argv. They are taken after variables has its
  // final size, because growing the vector could move the strings and leave the pointers dangling.
  std::vector<char *> envp, args;
  for (std::string &v : variables) {
    envp.push_back(&v[0]);
  }
  // Both arrays must end in a null pointer, by which posix_spawn finds their end.
  envp.push_back(nullptr);
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  const std::string outPath = dir.path(".stdout");
  const std::string errPath = dir.path(".stderr");
  // The actions run in the child in the order they are added: the outputs are opened first and the
  // working directory changes last, so a relative output path still refers to the caller's folder.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Applies before the program is executed, so a relative argv[0] such as
  // build/tools/loader/kestrel is looked up under cwd. The README test depends on this.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  SpawnedRun run;
  // posix_spawn does not search PATH, so args[0] must be a path. It returns an error number and
  // does not set errno.
  const int rc = posix_spawn(&run.pid, args[0], &actions, nullptr,
                             args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // EXPECT and an early return take the place of ASSERT, which works only in functions that return
  // void.
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0] << " in " << cwd;
  if (rc != 0) {
    return run;
  }
  int status = 0;
  // Waits for the child to end, so both output files are complete when they are read below.
  waitpid(run.pid, &status, 0);
  // Exactly one of exit code and signal is set from the status, and the other keeps its default.
  // Tests check both to tell a crash from a refusal.
  if (WIFEXITED(status)) {
    run.result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.result.signal = WTERMSIG(status);
  }
  run.result.out = readBytes(outPath);
  run.result.err = readBytes(errPath);
  return run;
}

/// The names in the folder \p dir, sorted.
std::vector<std::string> namesIn(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (llvm::sys::fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Keeps the last path component alone, so results can be compared with plain names whatever
    // the folder.
    names.push_back(llvm::sys::path::filename(it->path()).str());
  }
  // Directory order is unspecified. Sorting makes lists comparable and gives expandGlob the order
  // a shell would use.
  std::sort(names.begin(), names.end());
  return names;
}

/// Makes the folder \p path and returns it.
std::string makeFolder(const std::string &path) {
  // LLVM returns an error code that converts to false on success. A folder that exists already
  // counts as success, and missing parents are created.
  EXPECT_FALSE(llvm::sys::fs::create_directories(path)) << path;
  return path;
}

//===----------------------------------------------------------------------===//
// Inputs not named with -model-input
//===----------------------------------------------------------------------===//

struct UnnamedInputs {
  // Becomes the test's name through caseName and labels its failures. The program is part of the
  // row because harrier and osprey have to give the same Caffe2 message as kestrel.
  const char *what;
  const char *program;
  /// After the program; "$DIR", "$DIGITS" and "$MODELS" as below.
  std::vector<std::string> args;
  /// The whole of standard error, one line.
  std::string error;
};

void PrintTo(const UnnamedInputs &c, std::ostream *os) { *os << c.what; }

class KestrelUnnamedInputsTest
    : public ::testing::TestWithParam<UnnamedInputs> {
protected:
  // Both list files name one input per line. The error expected below is about the missing input
  // name, so the files themselves must exist and be well formed.
  void SetUp() override {
    dir_.write("images.txt", digitImage(0) + "\n");
    dir_.write("tensors.txt",
               digitsDir() + "/tensors/rawbin/img_00.bin\n");
  }

  std::string expand(std::string text) const {
    // The same scheme as in the bad command lines, with "$MODELS" for the folder of test models.
    const std::pair<const char *, std::string> names[] = {
        {"$DIR", dir_.path("x").substr(0, dir_.path("x").size() - 2)},
        {"$DIGITS", digitsDir()},
        {"$MODELS", TARQ_TEST_MODELS_DIR}};
    for (const auto &name : names) {
      for (size_t at; (at = text.find(name.first)) != std::string::npos;) {
        text.replace(at, std::strlen(name.first), name.second);
      }
    }
    return text;
  }

  ScratchDir dir_;
};

// The whole of standard error is compared, so a second line, a usage text or a warning fails the
// test even if the message itself is right.
TEST_P(KestrelUnnamedInputsTest, SayOnlyHowToNameThem) {
  const UnnamedInputs &c = GetParam();
  std::vector<std::string> argv = {c.program};
  for (const std::string &arg : c.args) {
    argv.push_back(expand(arg));
  }
  ProgramResult r = runProgram(argv, dir_);
  EXPECT_EQ(r.signal, 0) << c.what;
  EXPECT_EQ(r.exitCode, 1) << c.what;
  EXPECT_EQ(r.err, expand(c.error) + "\n") << c.what;
}

// ONNX declares its inputs, so the message can quote the model's input and the exact option to
// add. The placeholder is expanded when the test runs.
const char *const onnxDigitsInput =
    "ERROR: Name the input the files feed with -model-input: the model "
    "$DIGITS/digits.onnx has the input \"input\" (-model-input=input)";
// Differs from the ONNX text in asking for type and shape as well, since a Caffe2 model supplies
// neither.
const char *const caffe2Inputs =
    "ERROR: Caffe2 models do not declare their inputs: name each input the "
    "files feed with -model-input=<name>,<type>,<shape>";
const std::vector<std::string> caffe2Digits = {
    "-m", "$MODELS/caffe2/digits_predict_net.pbtxt", "-m",
    "$MODELS/caffe2/digits_init_net.pbtxt"};

// Takes the arguments by value and inserts the two model files in front, so each row lists just
// what distinguishes it.
std::vector<std::string> withCaffe2(std::vector<std::string> args) {
  args.insert(args.begin(), caffe2Digits.begin(), caffe2Digits.end());
  return args;
}

// Every way to hand files to a model is a row: positional, list file, folder, standard input,
// benchmark and bundle. The osprey row names a profile that SetUp does not write, so the missing
// input has to be reported before the profile is missed.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, KestrelUnnamedInputsTest,
    ::testing::Values(
        UnnamedInputs{"a positional image",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx",
                       "$DIGITS/images/img_00.png"},
                      onnxDigitsInput},
        UnnamedInputs{"an image mode",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx", "-image-mode=0to1",
                       "$DIGITS/images/img_00.png"},
                      onnxDigitsInput},
        UnnamedInputs{"an image list file",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx",
                       "-input-image-list-file=$DIR/images.txt"},
                      onnxDigitsInput},
        UnnamedInputs{"an image list file and an image mode",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx", "-image-mode=0to1",
                       "-input-image-list-file=$DIR/images.txt"},
                      onnxDigitsInput},
        UnnamedInputs{"a tensor list file",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx",
                       "-input-tensor-list-file=$DIR/tensors.txt"},
                      onnxDigitsInput},
        UnnamedInputs{"an image folder",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx",
                       "-input-image-dir=$DIGITS/images"},
                      onnxDigitsInput},
        UnnamedInputs{"names streamed from standard input",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx", "-"},
                      onnxDigitsInput},
        UnnamedInputs{"a benchmark",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx", "-iterations=3",
                       "$DIGITS/images/img_00.png"},
                      onnxDigitsInput},
        UnnamedInputs{"a bundle of an image",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx", "-backend=CPU",
                       "-emit-bundle=$DIR", "$DIGITS/images/img_00.png"},
                      onnxDigitsInput},
        UnnamedInputs{"a bundle without inputs with an image mode",
                      TARQ_KESTREL,
                      {"-m", "$DIGITS/digits.onnx", "-backend=CPU",
                       "-emit-bundle=$DIR", "-image-mode=0to1"},
                      onnxDigitsInput},
        UnnamedInputs{"a TFLite model",
                      TARQ_KESTREL,
                      {"-m", "$MODELS/tflite/digits_int8.tflite",
                       "$DIGITS/images/img_00.png"},
                      "ERROR: Name the input the files feed with "
                      "-model-input: the model "
                      "$MODELS/tflite/digits_int8.tflite has the input "
                      "\"input\" (-model-input=input)"},
        UnnamedInputs{"a Caffe2 model",
                      TARQ_KESTREL,
                      withCaffe2({"$DIGITS/images/img_00.png"}),
                      caffe2Inputs},
        UnnamedInputs{"a bundle of a Caffe2 model without inputs",
                      TARQ_KESTREL,
                      withCaffe2({"-backend=CPU", "-emit-bundle=$DIR",
                                  "-network-name=net"}),
                      caffe2Inputs},
        UnnamedInputs{"a profile of a Caffe2 model",
                      TARQ_HARRIER,
                      withCaffe2({"-dump-profile=$DIR/p.yaml",
                                  "-input-dataset=data,rawbin,file,$DIGITS/"
                                  "tensors/rawbin.lst,$DIGITS/tensors/"
                                  "rawbin"}),
                      caffe2Inputs},
        UnnamedInputs{"a tuning of a Caffe2 model",
                      TARQ_OSPREY,
                      withCaffe2({"-load-profile=$DIR/p.yaml",
                                  "-dataset-file=$DIGITS/dataset.txt",
                                  "-dataset-path=$DIGITS/images",
                                  "-dump-tuned-profile=$DIR/t.yaml"}),
                      caffe2Inputs}),
    [](const auto &info) { return caseName(info.param.what); });

//===----------------------------------------------------------------------===//
// The texts of -help that say what an option takes
//===----------------------------------------------------------------------===//

/// The lines of \p help that describe the option whose line begins with
/// \p heading: that line and the indented ones after it, up to the next
/// option.
std::string optionText(const std::string &help, const std::string &heading) {
  std::string text;
  for (const std::string &line : linesFrom(help, heading)) {
    // The first test lets the heading line through, as text is still empty then. An example line
    // like "          -model-input=..." does not end the entry, because its dash is not in the
    // third column.
    if (!text.empty() &&
        (llvm::StringRef(line).startswith("  -") || line.empty() ||
         line[0] != ' ')) {
      // Also reached at an empty line or one without indentation, such as a section heading. The
      // emptiness is tested before line[0] is read.
      break;
    }
    text += line + "\n";
  }
  return text;
}

// Compares whole entries word for word, line breaks included, so any rewording or reflow of these
// options has to be repeated here.
TEST(KestrelHelpTest, OptionTextsGiveTheirChoicesAndDefaults) {
  ScratchDir dir;
  const struct {
    // Most headings end in '=' to keep one option apart from another that it begins: "  -model="
    // does not match "  -model-input=".
    const char *heading;
    const char *text;
  } cases[] = {
      {"  -model=",
       "  -model=<modelPath> (or -m)\n"
       "      Specify one of four:\n"
       "      1. Path to ONNX model file.\n"
       "      2. Two paths to Caffe2 model files: network structure and "
       "weight.\n"
       "      3. Path to directory with the Caffe2 network structure "
       "<predict_net.pb>\n"
       "         and weight <init_net.pb> files.\n"
       "      4. Path to a TFLite model file, whose name ends in "
       "\"tflite\".\n"},
      {"  -model-input=",
       "  -model-input=<name,[type,[scale,offset],shape]> (or "
       "-model-input-name)\n"
       "       Names the model inputs that kestrel's input files feed,\n"
       "       with their types and shapes: kestrel needs one for every\n"
       "       input it feeds, whatever the model's format, and the name\n"
       "       alone is enough (the type and shape come from the files).\n"
       "       Elsewhere (a bundle without input files, harrier, osprey)\n"
       "       ONNX and TFLite models declare their inputs themselves,\n"
       "       while a Caffe2 model, which declares none, needs each\n"
       "       input here with its type and shape. One or more inputs\n"
       "       are given in this format:\n"
       "          -model-input=<inputName1>,<inputType1>,<inputShape1>\n"
       "          -model-input=<inputName2>,<inputType2>,<inputShape2>\n"
       "          ....................................................\n"
       "       For quantized types the format is slightly different since\n"
       "       the scale and offset parameters should also be provided:\n"
       "          -model-input=<name>,<type>,<scale>,<offset>,<shape>\n"
       "       For example we can provide one or more inputs:\n"
       "          -model-input=input_03_data,float,[1]\n"
       "          -model-input=data_bias,int32,[1,32,32]\n"
       "          -model-input=data,int8q,0.123,-13,[1,10]\n"
       "       If only the name is provided, the default type is 'float'\n"
       "       and the default shape is '[1]':\n"
       "          -model-input=<inputName1>\n"
       "       The supported types are:\n"
       "          - float, float16 (floating point types)\n"
       "          - int32, int64 (integer types)\n"
       "          - int8q, int16q, int32q (integer quantized types)\n"
       "          - bool (logic type)\n"},
      {"  -backend=",
       "  -backend=<string>\n"
       "      Backend to use, one of the backends of this build: CPU, "
       "Interpreter\n"
       "      (default: Interpreter)\n"},
      {"  -image-mode=",
       "  -image-mode=<value> (or -i)\n"
       "      Specify the image mode: the range the pixel values are scaled "
       "to. By\n"
       "      default they are not scaled: they keep the range of "
       "-input-values-range\n"
       "      (U8 by default: 0 to 255)\n"
       "        =neg1to1      Values are in the range: -1 and 1\n"
       "        =0to1         Values are in the range: 0 and 1\n"
       "        =0to255       Values are in the range: 0 and 255\n"
       "        =neg128to127  Values are in the range: -128 .. 127\n"
       "        =U16          Values are in the range: 0 and 65535\n"
       "        =S16          Values are in the range: -32768 .. 32767\n"},
      {"  -use-cmsis",
       "  -use-cmsis\n"
       "      Use CMSIS-NN library for ARM Cortex M7, M4 and M33: in a bundle "
       "for\n"
       "      -target=thumbv7em-none-eabihf with -mcpu=cortex-m7, cortex-m4 "
       "or\n"
       "      cortex-m33\n"},
      {"  -log_dir=",
       "  -log_dir=<folder>\n"
       "      Write the whole log, information messages included, into "
       "glog's files in\n"
       "      this folder (<program>.INFO, .WARNING and .ERROR link to them); "
       "errors\n"
       "      still go to standard error too. Without it, warnings and errors "
       "go to\n"
       "      standard error only and no file is written\n"},
  };
  ProgramResult r = runProgram({TARQ_KESTREL, "-help"}, dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const auto &c : cases) {
    // A heading that is not found gives an empty text, which differs from the expected one, so a
    // removed option fails as well.
    EXPECT_EQ(optionText(r.out, c.heading), c.text);
  }
}

//===----------------------------------------------------------------------===//
// Where the log goes
//===----------------------------------------------------------------------===//

struct LoggingRun {
  // The name beside the program is not just a label: glog's file names begin with it and the error
  // for a bad folder quotes it, so it must match the program's file name.
  const char *program;
  const char *name;
  /// After the program; "$DIR" is the scratch folder.
  std::vector<std::string> args;
};

void PrintTo(const LoggingRun &c, std::ostream *os) { *os << c.name; }

// Checks for each program that logging leaves files in the folder it is given and nowhere else.
class ToolLoggingTest : public ::testing::TestWithParam<LoggingRun> {
protected:
  void SetUp() override {
    // osprey tunes the profile that harrier records here.
    ProgramResult r = runProgram(
        {TARQ_HARRIER, "-m", digitsModel(), "-dump-profile=" + profile(),
         "-input-dataset=input,rawbin,file," + digitsDir() +
             "/tensors/rawbin.lst," + digitsDir() + "/tensors/rawbin"},
        dir_);
    // A fatal failure in SetUp keeps the test body from running, so osprey is not started without
    // its profile.
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // The osprey row spells the same file as "$DIR/digits.yaml", so the two names have to change
  // together.
  std::string profile() const { return dir_.path("digits.yaml"); }

  /// Runs the case's program with TMPDIR and TEST_TMPDIR (where glog puts
  /// its files first) naming empty folders of their own and TMP unset.
  SpawnedRun run(const std::vector<std::string> &extra) {
    const LoggingRun &c = GetParam();
    std::vector<std::string> argv = {c.program};
    for (std::string arg : c.args) {
      // 4 is the length of "$DIR". The copy is edited, not the row, because the parameter is
      // constant and is used for three runs.
      for (size_t at; (at = arg.find("$DIR")) != std::string::npos;) {
        arg.replace(at, 4, dir_.path("x").substr(0, dir_.path("x").size() - 2));
      }
      argv.push_back(arg);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // "." keeps the working directory of the test process, so only the variables differ from an
    // ordinary run.
    return runIn(argv, dir_, ".",
                 {"TMPDIR=" + tmp_, "TEST_TMPDIR=" + testTmp_, "TMP"});
  }

  /// The files of glog that the process \p pid left in /tmp.
  std::vector<std::string> logsInTmp(pid_t pid) const {
    std::vector<std::string> logs;
    // glog names a file <program>.<host>.<user>.log.<severity>.<time>.<pid>. Matching both ends
    // ignores files of other programs and runs, and the dot before the id keeps 123 from matching
    // 4123.
    const std::string prefix = std::string(GetParam().name) + ".";
    const std::string suffix = "." + std::to_string(pid);
    for (const std::string &name : namesIn("/tmp")) {
      if (llvm::StringRef(name).startswith(prefix) &&
          llvm::StringRef(name).endswith(suffix)) {
        logs.push_back(name);
      }
    }
    return logs;
  }

  // Must be declared before tmp_ and testTmp_: members are initialised in order of declaration,
  // and both of those use it.
  ScratchDir dir_;
  const std::string tmp_ = makeFolder(dir_.path("tmp"));
  const std::string testTmp_ = makeFolder(dir_.path("test-tmp"));
};

// Three runs of one program: without a log folder nothing may be written to the places glog falls
// back to, with one the log must be there, and with a folder that does not exist the program must
// refuse.
TEST_P(ToolLoggingTest, WritesNoFileUnlessToldWhere) {
  const std::string name = GetParam().name;
  const SpawnedRun quiet = run({});
  ASSERT_EQ(quiet.result.exitCode, 0) << quiet.result.err;
  EXPECT_EQ(quiet.result.err, "");
  EXPECT_EQ(namesIn(tmp_), std::vector<std::string>{});
  EXPECT_EQ(namesIn(testTmp_), std::vector<std::string>{});
  // /tmp is shared with other processes, so it cannot be required to be empty. The process id
  // narrows the search to this run.
  EXPECT_EQ(logsInTmp(quiet.pid), std::vector<std::string>{});

  const std::string logs = makeFolder(dir_.path("logs"));
  const SpawnedRun logged = run({"-log_dir=" + logs});
  ASSERT_EQ(logged.result.exitCode, 0) << logged.result.err;
  // Standard error stays empty here too, so -log_dir must not make messages appear on the
  // terminal.
  EXPECT_EQ(logged.result.err, "");
  const std::vector<std::string> files = namesIn(logs);
  EXPECT_NE(std::find(files.begin(), files.end(), name + ".INFO"), files.end())
      << "no " << name << ".INFO among " << files.size() << " files";
  // <program>.INFO is glog's link to its newest file of that severity. The header line shows that
  // it leads to a real log.
  const std::string info = readBytes(logs + "/" + name + ".INFO");
  EXPECT_NE(info.find("Log file created at"), std::string::npos) << info;
  EXPECT_EQ(namesIn(tmp_), std::vector<std::string>{});
  EXPECT_EQ(namesIn(testTmp_), std::vector<std::string>{});

  // Nothing creates this folder, and the exact message below shows that the program reports it
  // instead of falling back to another place.
  const std::string missing = dir_.path("missing");
  const SpawnedRun refused = run({"-log_dir=" + missing});
  EXPECT_EQ(refused.result.exitCode, 1);
  EXPECT_EQ(refused.result.err, "ERROR: " + name +
                                    ": for the --log_dir option: '" +
                                    missing + "' is not a folder\n");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ToolLoggingTest,
    ::testing::Values(
        LoggingRun{TARQ_KESTREL,
                   "kestrel",
                   {"-m", std::string(TARQ_EXAMPLES_DIR) + "/digits/digits.onnx",
                    "-model-input=input", "-image-mode=0to1",
                    std::string(TARQ_EXAMPLES_DIR) +
                        "/digits/images/img_00.png"}},
        LoggingRun{TARQ_HARRIER,
                   "harrier",
                   {"-m", std::string(TARQ_EXAMPLES_DIR) + "/digits/digits.onnx",
                    "-dump-profile=$DIR/again.yaml",
                    "-input-dataset=input,rawbin,file," +
                        std::string(TARQ_EXAMPLES_DIR) +
                        "/digits/tensors/rawbin.lst," +
                        std::string(TARQ_EXAMPLES_DIR) +
                        "/digits/tensors/rawbin"}},
        LoggingRun{TARQ_OSPREY,
                   "osprey",
                   {"-m", std::string(TARQ_EXAMPLES_DIR) + "/digits/digits.onnx",
                    "-load-profile=$DIR/digits.yaml", "-image-mode=0to1",
                    "-dataset-file=" + std::string(TARQ_EXAMPLES_DIR) +
                        "/digits/dataset.txt",
                    "-dataset-path=" + std::string(TARQ_EXAMPLES_DIR) +
                        "/digits/images",
                    "-dump-tuned-profile=$DIR/tuned.yaml"}}),
    [](const auto &info) { return std::string(info.param.name); });

//===----------------------------------------------------------------------===//
// Labels of equal probability
//===----------------------------------------------------------------------===//

TEST(KestrelTopKTest, EqualValuesListTheSmallerLabelFirstForEveryK) {
  ScratchDir dir;
  // Relu leaves values of zero and more unchanged, so the scores are exactly the numbers in the
  // file and labels 0 and 1 tie at 0.5.
  const std::string model = writeReluModel(dir, "row.onnx", {1, 1, 1, 3});
  const std::string row = dir.write(
      "row.npy", npyFile("<f4", "(1, 1, 1, 3)",
                         bytesOf(std::vector<float>{0.5f, 0.5f, 0.f})));
  // Label, probability: the order of the whole row.
  const char *const ranked[] = {"0 (probability: 0.5000)",
                                "1 (probability: 0.5000)",
                                "2 (probability: 0.0000)"};
  // Going through every k shows that the choice among equal values does not depend on how many
  // labels are asked for: k = 1 must give label 0, not 1.
  for (unsigned k = 1; k <= 3; k++) {
    ProgramResult r =
        runProgram({TARQ_KESTREL, "-m", model, "-model-input=x",
                    "-topk=" + std::to_string(k), row},
                   dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first label shares the line of the file name, and each further one has a line of its own
    // after six tabs. For k = 2 the expected list therefore has two lines.
    std::vector<std::string> expected = {" File: " + row +
                                         "\tLabel-K1: " + ranked[0]};
    for (unsigned i = 1; i < k; i++) {
      expected.push_back("\t\t\t\t\t\tLabel-K" + std::to_string(i + 1) +
                         ": " + ranked[i]);
    }
    // linesFrom returns everything to the end of the output, so a label too many or any text after
    // the labels fails the comparison as well.
    EXPECT_EQ(linesFrom(r.out, " File: "), expected) << "-topk=" << k;
  }
}

//===----------------------------------------------------------------------===//
// HiFi bundles
//===----------------------------------------------------------------------===//

TEST(KestrelHiFiTest, ABundleSaysWhichTargetItIsFor) {
  // Builds the digit bundle without and with the HiFi options. A warning is expected exactly where
  // one of them is given, and the bundle has to be built in every case.
  ScratchDir dir;
  const struct {
    std::vector<std::string> options;
    /// The whole of standard error; "$HOST" is any target triple.
    std::string err;
  } cases[] = {
      {{}, ""},
      {{"-use-hifi", "-target=x86_64-pc-linux-gnu"},
       "WARNING: LLVM has no target for the HiFi DSP: the -use-hifi bundle "
       "is built for x86_64-pc-linux-gnu and links only with a HiFi NN "
       "library built for it\n"},
      {{"-use-fusion", "-target=x86_64-pc-linux-gnu"},
       "WARNING: LLVM has no target for the HiFi DSP: the -use-fusion "
       "bundle is built for x86_64-pc-linux-gnu and links only with a HiFi "
       "NN library built for it\n"},
      {{"-use-hifi"},
       "WARNING: LLVM has no target for the HiFi DSP: the -use-hifi bundle "
       "is built for $HOST and links only with a HiFi NN library built for "
       "it\n"},
  };
  for (const auto &c : cases) {
    const std::string out = dir.path("bundle");
    llvm::sys::fs::remove_directories(out);
    std::vector<std::string> argv = {TARQ_KESTREL, "-m", digitsModel(),
                                     "-backend=CPU", "-emit-bundle=" + out};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ProgramResult r = runProgram(argv, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(llvm::sys::fs::exists(out + "/digits.o"));
    // Without the placeholder the message is known in full and compared whole; this covers the
    // empty one too.
    const size_t host = c.err.find("$HOST");
    if (host == std::string::npos) {
      EXPECT_EQ(r.err, c.err);
      continue;
    }
    // With the placeholder the text is checked in three pieces: what stands before it, what stands
    // after it, and the triple in between, which depends on the machine. 5 is the length of
    // "$HOST".
    const std::string before = c.err.substr(0, host);
    const std::string after = c.err.substr(host + 5);
    EXPECT_EQ(r.err.substr(0, before.size()), before) << r.err;
    // Requires at least one character for the triple. It also keeps the subtractions below from
    // wrapping around and the two fixed parts from overlapping. Fatal for that reason.
    ASSERT_GT(r.err.size(), before.size() + after.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - after.size()), after) << r.err;
    const std::string triple = r.err.substr(
        before.size(), r.err.size() - before.size() - after.size());
    // A triple is one word, so a blank would mean that extra text had slipped in between the fixed
    // parts.
    EXPECT_EQ(triple.find(' '), std::string::npos) << triple;
  }
}

//===----------------------------------------------------------------------===//
// The commands of the digit classifier's README
//===----------------------------------------------------------------------===//

/// The commands of the code blocks of \p markdown (lines indented by four
/// blanks; a trailing backslash continues a command on the next line), as
/// their words.
std::vector<std::vector<std::string>>
codeBlockCommands(const std::string &markdown) {
  std::vector<std::vector<std::string>> commands;
  // Collects a command that runs over several lines. It is empty whenever no continuation is open.
  std::string pending;
  for (const std::string &line : linesOf(markdown)) {
    llvm::StringRef text(line);
    // Strips the indentation while testing for it. A line outside a block drops an unfinished
    // command, so a dangling backslash does not join two blocks.
    if (!text.consume_front("    ")) {
      pending.clear();
      continue;
    }
    // The added blank separates the joined lines. "    kestrel -m a \" followed by "    b" gives
    // the words kestrel, -m, a and b.
    pending += " " + text.str();
    if (llvm::StringRef(pending).endswith("\\")) {
      pending.pop_back();
      continue;
    }
    llvm::SmallVector<llvm::StringRef, 16> words;
    // -1 sets no limit on the number of pieces and false drops empty ones, so runs of blanks do no
    // harm. Quotes and variables are not interpreted as a shell would.
    llvm::StringRef(pending).split(words, ' ', -1, false);
    // Copies the words into strings. They point into pending, so this has to happen before pending
    // is cleared.
    commands.emplace_back(words.begin(), words.end());
    pending.clear();
  }
  return commands;
}

/// \p word, or the names it matches as the shell would expand it (sorted)
/// when it holds a '*', relative to \p cwd.
std::vector<std::string> expandGlob(const std::string &word,
                                    const std::string &cwd) {
  if (word.find('*') == std::string::npos) {
    return {word};
  }
  // The folder part is taken literally and only the last component is matched, so a '*' works in
  // the file name and nowhere else in the word.
  const llvm::StringRef folder = llvm::sys::path::parent_path(word);
  auto pattern =
      llvm::GlobPattern::create(llvm::sys::path::filename(word));
  EXPECT_TRUE(bool(pattern)) << word;
  std::vector<std::string> names;
  if (!pattern) {
    // An Expected that holds an error must have it consumed before it is destroyed, or LLVM aborts
    // in builds that check for this. The failure has been recorded above.
    llvm::consumeError(pattern.takeError());
    return names;
  }
  for (const std::string &name : namesIn(cwd + "/" + folder.str())) {
    if (pattern->match(name)) {
      // The folder is put back in front without cwd, so the words stay relative, as a shell
      // started in cwd would pass them.
      names.push_back(folder.str() + "/" + name);
    }
  }
  // A shell would hand an unmatched pattern on unchanged. Here it is a failure, since it means
  // that the README names files that do not exist.
  EXPECT_FALSE(names.empty()) << word << " matches nothing";
  return names;
}

// Reads the commands from the README itself, so that an edit of the document is tested without
// touching this code. They run in the order they appear, so one may use files that an earlier one
// wrote.
TEST(DigitsReadmeTest, EveryCommandRunsAsWrittenFromTheRepositoryRoot) {
  ScratchDir dir;
  // A folder laid out as the repository root after scripts/build.sh: the
  // README's relative paths hold in it, and what the commands write stays
  // in the scratch folder.
  const std::string root = dir.path("root");
  const std::string programs = makeFolder(root + "/build/tools/loader");
  // The folder of the programs is made first, which creates root as its parent; the link could not
  // be placed in it otherwise.
  ASSERT_FALSE(
      llvm::sys::fs::create_link(TARQ_EXAMPLES_DIR, root + "/examples"));
  // The programs linked into the folder. A target that the README passes to scripts/build.sh has
  // to be among them.
  std::set<std::string> built;
  for (const char *program : {TARQ_KESTREL, TARQ_HARRIER, TARQ_OSPREY}) {
    const std::string name = llvm::sys::path::filename(program).str();
    ASSERT_FALSE(
        llvm::sys::fs::create_link(program, programs + "/" + name));
    built.insert(name);
  }
  const std::string readme = readBytes(digitsDir() + "/README.md");
  // The programs the README tells how to build: scripts/run.sh builds
  // kestrel, scripts/build.sh the targets it names.
  std::set<std::string> buildable;
  // Depends on the exact wording of the README. If the sentence changes, kestrel counts as
  // buildable only when a scripts/build.sh command names it.
  if (readme.find("`scripts/run.sh` builds `kestrel`") != std::string::npos) {
    buildable.insert("kestrel");
  }
  std::set<std::string> run;
  size_t commands = 0;
  for (const std::vector<std::string> &words : codeBlockCommands(readme)) {
    // The build command is not executed, just read: "scripts/build.sh build kestrel osprey" adds
    // kestrel and osprey. Testing the size first makes begin() + 2 valid.
    if (words.size() >= 2 && words[0] == "scripts/build.sh" &&
        words[1] == "build") {
      buildable.insert(words.begin() + 2, words.end());
      for (auto it = words.begin() + 2; it != words.end(); ++it) {
        EXPECT_TRUE(built.count(*it)) << *it << " is no program of the build";
      }
      continue;
    }
    // Commands other than the linked programs are passed over and do not add to the count checked
    // at the end.
    if (!llvm::StringRef(words[0]).startswith("build/tools/loader/")) {
      continue;
    }
    std::vector<std::string> argv;
    for (const std::string &word : words) {
      for (const std::string &expanded : expandGlob(word, root)) {
        argv.push_back(expanded);
      }
    }
    const std::string program = llvm::sys::path::filename(words[0]).str();
    run.insert(program);
    // root is the working directory, which is where the relative program path and the relative
    // file names of the README resolve.
    const SpawnedRun r = runIn(argv, dir, root);
    std::string shown;
    for (const std::string &word : words) {
      shown += word + " ";
    }
    EXPECT_EQ(r.result.signal, 0) << shown;
    EXPECT_EQ(r.result.exitCode, 0) << shown << "\n" << r.result.err;
    commands++;
  }
  // Guards against a test that passes because it ran nothing, for instance after the README's code
  // blocks changed their indentation.
  EXPECT_GE(commands, 6u);
  for (const std::string &program : run) {
    EXPECT_TRUE(buildable.count(program))
        << "the README runs " << program << " without saying how to build it";
  }
}

} // namespace

//===----------------------------------------------------------------------===//
// Threads the user may not start
//===----------------------------------------------------------------------===//

namespace {

/// As runProgram, as a user of its own who may run at most \p processes
/// processes and threads (as under "ulimit -u" for an unprivileged user).
ProgramResult runWithProcesses(const std::vector<std::string> &argv,
                               const ScratchDir &dir, rlim_t processes) {
  const std::string outPath = dir.path(".stdout");
  const std::string errPath = dir.path(".stderr");
  // Built before the fork: between fork and exec the child should not allocate, as another thread
  // may have held the allocator's lock when the process was copied.
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  // The limit on processes counts everything a user runs, and it does not bind root. With a user
  // that nobody else uses, the count is kestrel's own processes and threads.
  const uid_t uid = userOfItsOwn();
  ProgramResult result;
  pid_t pid = fork();
  EXPECT_GE(pid, 0) << "cannot fork for " << argv[0];
  if (pid < 0) {
    return result;
  }
  if (pid == 0) {
    // Only calls that are safe between fork and exec; the files are opened
    // before the child gives up root.
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The descriptors are duplicated before the user changes, and the limit comes last, since the
    // opened files stay usable by the new user while their paths may not.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || !becomeUserWithProcesses(uid, processes)) {
      // _exit skips the handlers and buffers copied from the test process, which would otherwise
      // run or be written twice. The test recognises 126 as a failed setup and not as a result of
      // kestrel.
      _exit(126);
    }
    // Returns only when the program could not be started, so the next line is reached in that case
    // alone and reports 127, as a shell does.
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  return finishProgram(pid, outPath, errPath);
}

struct ProcessLimit {
  // The backend also goes into the test's name and, through processLimits, into the expected
  // message about the device's threads.
  const char *backend;
  /// The processes and threads the user may have.
  rlim_t processes;
  /// The first line of standard error; empty when the run works.
  std::string firstLine;
};

void PrintTo(const ProcessLimit &c, std::ostream *os) {
  *os << c.backend << " with " << c.processes << " processes";
}

class KestrelProcessLimitTest : public ::testing::TestWithParam<ProcessLimit> {
};

/// kestrel's threads are its workers, the host manager's, one per device,
/// and those that compile: whichever the system refuses, the run ends with
/// one error line and status 1, or, when the threads that compile fall back
/// to the calling one, it works; it never ends with an uncaught exception.
TEST_P(KestrelProcessLimitTest, EndsWithAnErrorLineOrWorks) {
  // Gives the reason as text, or an empty string when the limit can be set, so the skip message
  // says what the environment lacks.
  const std::string why = cannotLimitProcesses();
  if (!why.empty()) {
    GTEST_SKIP() << "Cannot limit the processes of a child: " << why;
  }
  // The child no longer runs as the test's user, so the model, the image and the program have to
  // be readable to others. Otherwise the run would fail for a reason that has nothing to do with
  // threads.
  const std::string closed =
      unreachableForAUserOfItsOwn({digitsModel(), digitImage(0)}, TARQ_KESTREL);
  if (!closed.empty()) {
    GTEST_SKIP() << "A user of its own cannot reach " << closed
                 << " (a folder above it is closed to other users)";
  }
  const ProcessLimit &c = GetParam();
  ScratchDir dir;
  const ProgramResult r = runWithProcesses(
      {TARQ_KESTREL, "-backend=" + std::string(c.backend), "-m", digitsModel(),
       "-model-input=input", "-image-mode=0to1", digitImage(0)},
      dir, c.processes);
  // An uncaught std::system_error from a thread that cannot start would end the process with
  // SIGABRT, so the signal is looked at before anything else.
  ASSERT_EQ(r.signal, 0) << r.err;
  // Tells a child that failed before exec from a kestrel run that ended with an error.
  ASSERT_NE(r.exitCode, 126) << "the child could not become a user of its own";
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  // An empty first line marks the limits under which the run has to succeed. The label is checked
  // too, so a run that fell back to fewer threads still has to compute the right result.
  if (c.firstLine.empty()) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Label-K1: 2 (probability: 0.9989)"),
              std::string::npos)
        << r.out;
    return;
  }
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::vector<std::string> lines = linesOf(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], c.firstLine) << r.err;
}

/// The threads in the order they start: kestrel's worker, the host's one
/// that starts the devices, the device's, the executor's three; then the
/// compile runs on the thread that asks for it, and the CPU backend's JIT
/// compiles its parts on as many threads as it can start.
std::vector<ProcessLimit> processLimits() {
  // The limit includes the main thread, so a limit of n leaves n - 1 for others: 1 stops the
  // worker, 2 the host's thread, 3 the device's, and 4 to 6 leave 0, 1 or 2 of the executor's
  // three. 7 is the first limit that is enough.
  std::vector<ProcessLimit> cases;
  for (const char *backend : {"Interpreter", "CPU"}) {
    // Both backends use the same table. Just the device's name and the name of its thread pool
    // differ in the messages.
    const std::string device = std::string("device_0 (") + backend + ")";
    const std::string pool =
        backend == std::string("CPU") ? "CPU device" : "Interpreter device";
    // The part of the message after "Cannot start 3 of the 3", shared by the rows in which the
    // executor gets too few threads.
    const std::string executor =
        " threads of the thread pool \"HostManager\": " + noThread;
    const std::pair<rlim_t, std::string> table[] = {
        {1, "ERROR: Cannot start worker thread 1 of 1: " + noThread},
        {2, "ERROR: Cannot start 1 of the 1 threads of a thread pool: " +
                noThread},
        {3, "ERROR: No worker thread for " + device +
                ": Cannot start 1 of the 1 threads of the thread pool \"" +
                pool + "\": " + noThread},
        {4, "ERROR: Cannot start 3 of the 3" + executor},
        {5, "ERROR: Cannot start 2 of the 3" + executor},
        {6, "ERROR: Cannot start 1 of the 3" + executor},
        // No thread left to compile on, nor for the JIT's parts.
        {7, ""},
        // Some of the JIT's threads.
        {9, ""}};
    for (const auto &entry : table) {
      // Every limit is paired with every backend: eight rows for each, sixteen cases in all.
      cases.push_back({backend, entry.first, entry.second});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KestrelProcessLimitTest, ::testing::ValuesIn(processLimits()),
    [](const ::testing::TestParamInfo<ProcessLimit> &info) {
      // Gives names such as CPUWith7Processes, unique because a backend and a limit occur together
      // once.
      return std::string(info.param.backend) + "With" +
             std::to_string(info.param.processes) + "Processes";
    });

} // namespace

//===----------------------------------------------------------------------===//
// Many devices in a limited address space
//===----------------------------------------------------------------------===//

namespace {

struct ManyDevices {
  // Used as the test's name without conversion, so it may hold letters, digits and underscores
  // only.
  const char *what;
  std::vector<std::string> options;
};

void PrintTo(const ManyDevices &c, std::ostream *os) { *os << c.what; }

class KestrelManyDevicesTest : public ::testing::TestWithParam<ManyDevices> {};

/// The stacks of 128 device threads take most of 1.5 GB of address space:
/// what is left may not hold the compile (of the kernel library, the
/// module and its parts). The run works or ends with one error line and
/// status 1, never with LLVM's "out of memory" abort or an uncaught
/// std::bad_alloc, and never hangs. Each case runs a few times: where
/// memory runs out differs from run to run.
TEST_P(KestrelManyDevicesTest, WorksOrEndsWithAnError) {
  // The shadow memory alone exceeds the limit, so the program could not even start.
  if (builtWithAddressSanitizer || builtWithThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space "
                    "than the limited run has";
  }
  const ManyDevices &c = GetParam();
  ScratchDir dir;
  std::vector<std::string> argv = {TARQ_KESTREL};
  // The options come first and the common model, input and image after them, with the image last
  // as the positional argument.
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  for (const std::string &arg :
       {std::string("-m"), digitsModel(), std::string("-model-input=input"),
        std::string("-image-mode=0to1"), digitImage(0)}) {
    argv.push_back(arg);
  }
  // A failure in one round carries its number through the trace. The fatal checks end the test at
  // the first bad round.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ProgramResult r = runProgram(argv, dir, "", limitedAddressSpace);
    // LLVM's out-of-memory abort and an uncaught exception both end in a signal, so this catches
    // them even if their text were missing.
    ASSERT_EQ(r.signal, 0) << r.err;
    for (const char *crash :
         {"LLVM ERROR", "terminate called", "Stack dump", "Check failed"}) {
      EXPECT_EQ(r.err.find(crash), std::string::npos) << r.err;
    }
    // Both outcomes are right, depending on where memory ran out. A run that reports success still
    // has to print the right label, so a result computed from incomplete state does not pass.
    if (r.exitCode == 0) {
      EXPECT_NE(r.out.find("Label-K1: 2 (probability: 0.9989)"),
                std::string::npos)
          << r.out;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::vector<std::string> lines = linesOf(r.err);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 can match at the very start only, so this tests for a prefix without
    // searching the line. The rest of the message is left open, since it depends on which
    // allocation failed.
    EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << r.err;
  }
}

// With stacks of 8 MiB, the usual Linux default, 112 devices reserve 896 MiB and 128 reserve 1024
// MiB of about 1465 MiB, so the rows leave different amounts for the compile.
INSTANTIATE_TEST_SUITE_P(
    Table, KestrelManyDevicesTest,
    ::testing::Values(
        ManyDevices{"OneHundredAndTwelveDevices",
                    {"-backend=CPU", "-num-devices=112"}},
        ManyDevices{"OneHundredAndTwentyEightDevices",
                    {"-backend=CPU", "-num-devices=128"}},
        // The module compiled whole, on the calling thread.
        ManyDevices{
            "OneHundredAndTwentyEightDevicesOneCompileThread",
            {"-backend=CPU", "-num-devices=128", "-jit-compile-threads=1"}},
        // A worker, and so a compile, per device.
        ManyDevices{"OneHundredAndTwentyEightDevicesEachCompiling",
                    {"-backend=CPU", "-num-devices=128",
                     "-run-all-inputs-on-all-devices"}}),
    [](const ::testing::TestParamInfo<ManyDevices> &info) {
      return std::string(info.param.what);
    });

//===----------------------------------------------------------------------===//
// Output paths that are FIFOs or links
//===----------------------------------------------------------------------===//

struct OutputPathCase {
  // Turned into the test's name by caseName. The output path after it has to be the same file that
  // args and the error message spell with "$DIR".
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

// Each row is used by two tests: one puts a FIFO at the output path, the other a symbolic link.
class KestrelOutputPathTest : public ::testing::TestWithParam<OutputPathCase> {
protected:
  void SetUp() override {
    // The bundle's folder has to exist before kestrel runs, since the tests place the FIFO or the
    // link inside it. Rows without a bundle simply leave it empty.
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
    // Opening a FIFO for writing blocks until a reader appears, so a program that opened it could
    // hang for good. The deadline turns that into a failure.
    return runProgram(withDeadline(argv, 60), dir_);
  }

  ScratchDir dir_;
};

TEST_P(KestrelOutputPathTest, AFifoIsRefusedPromptlyWithoutBeingOpened) {
  const OutputPathCase &c = GetParam();
  // Created before the run and kept until the checks below have asked it whether anyone opened it.
  WatchedFifo fifo(dir_.path(c.output));
  ProgramResult r = run();
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 1) << "(137: still running after a minute)\n"
                           << r.err;
  // Comparing the list of lines requires exactly one line, so a follow-up error caused by the
  // first would show.
  EXPECT_EQ(linesOf(r.err), std::vector<std::string>{expand(c.fifoError)});
  // A correct message is not enough: a program could open the FIFO, notice and then complain. It
  // has to look at the kind of file first.
  EXPECT_FALSE(fifo.wasOpened());
  EXPECT_TRUE(fifo.isStillAFifo());
  // No file of a bundle is left beside it.
  for (const auto &entry : folderEntries(dir_.path("b"))) {
    // In a bundle row the FIFO is the one entry allowed. Any regular file means that part of the
    // bundle was written before the refusal.
    EXPECT_EQ(entry.second, "fifo") << "left behind: " << entry.first;
  }
}

TEST_P(KestrelOutputPathTest, ALinkIsReplacedAndItsTargetLeftAlone) {
  const OutputPathCase &c = GetParam();
  // The target lives in a directory of its own, so nothing that kestrel writes beside its output
  // can touch it.
  ScratchDir elsewhere;
  const std::string target = elsewhere.write("target", "keep");
  ASSERT_FALSE(llvm::sys::fs::create_link(target, dir_.path(c.output)));
  ProgramResult r = run();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Writing through the link would have replaced this content, so it shows that the target was
  // left alone.
  EXPECT_EQ(readBytes(target), "keep");
  // Reading follows a link if one is still there, so the content is compared with "keep" to prove
  // that it is new output.
  const std::string written = readBytes(dir_.path(c.output));
  EXPECT_FALSE(written.empty());
  EXPECT_NE(written, "keep");
  llvm::sys::fs::file_status status;
  // Without following, the status is that of the path itself. A link that survived would be
  // reported as a symlink and fail the check below, even if its target is a regular file.
  ASSERT_FALSE(llvm::sys::fs::status(dir_.path(c.output), status,
                                     /*Follow=*/false));
  EXPECT_EQ(status.type(), llvm::sys::fs::file_type::regular_file);
}

// Builds an ordinary run of one image. The extra options go before the image, which stays last as
// the positional argument.
const std::vector<std::string> runArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"-m", "$DIGITS/digits.onnx",
                                   "-model-input=input", "-image-mode=0to1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("$DIGITS/images/img_00.png");
  return args;
}

// Writes into the folder that SetUp creates. Two rows use it, for two different files of the same
// bundle.
const std::vector<std::string> bundleArgs = {
    "-m", "$DIGITS/digits.onnx", "-backend=CPU", "-emit-bundle=$DIR/b"};

// The object and weights files take one form of message and the paths given by an option another,
// which names the option. Each row has to match its own form.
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
    [](const auto &info) { return caseName(info.param.what); });

} // namespace

//===----------------------------------------------------------------------===//
// One error line, its prefix once
//===----------------------------------------------------------------------===//

namespace {

// One row of the table. Unlike the bad command lines, err is everything the run writes, closing
// newline included.
struct ErrorLine {
  const char *what;
  /// After the program; "$DIR" is the scratch directory, "$DIGITS" the
  /// example digit classifier's directory.
  std::vector<std::string> args;
  /// The whole of standard error.
  std::string err;
  /// How often the command runs: workers that fail at once race to write,
  /// and a run shows a mixed line only now and then.
  unsigned runs;
};

void PrintTo(const ErrorLine &c, std::ostream *os) { *os << c.what; }

class KestrelErrorLineTest : public ::testing::TestWithParam<ErrorLine> {};

/// Standard error holds one line, "ERROR: " and the message, whatever
/// number of workers fail at once and whatever error the message quotes.
TEST_P(KestrelErrorLineTest, IsOneLineWithThePrefixOnce) {
  const ErrorLine &c = GetParam();
  ScratchDir dir;
  // The first bytes of a PNG file: its signature and header read, its
  // image data does not.
  dir.write("broken.png", readBytes(digitImage(0)).substr(0, 100));
  // A local function, since this fixture has no members: the scratch directory belongs to the test
  // body.
  auto expand = [&](std::string text) {
    const std::pair<const char *, std::string> names[] = {
        {"$DIR", dir.path("x").substr(0, dir.path("x").size() - 2)},
        {"$DIGITS", digitsDir()}};
    for (const auto &name : names) {
      for (size_t at; (at = text.find(name.first)) != std::string::npos;) {
        text.replace(at, std::strlen(name.first), name.second);
      }
    }
    return text;
  };
  std::vector<std::string> argv = {TARQ_KESTREL};
  for (const std::string &arg : c.args) {
    argv.push_back(expand(arg));
  }
  // Expanded once, because the directory is the same for all runs of the row.
  const std::string expected = expand(c.err);
  for (unsigned run = 0; run < c.runs; ++run) {
    const ProgramResult r = runProgram(argv, dir);
    ASSERT_EQ(r.exitCode, 1) << "run " << run << "\n" << r.err;
    // Equality of the whole text fails on a second line from another worker, on two messages mixed
    // into one and on a repeated "ERROR: ". The first bad run ends the test and gives its number.
    ASSERT_EQ(r.err, expected) << "run " << run;
  }
}

// With 16 devices that each run the image, up to 16 workers fail together, and 50 runs give the
// race a chance to show. The shape row is deterministic and runs once: each 4000000000 fits 32
// unsigned bits, but the stride of dimension 0 is 4000000000 * 4000000000 = 1.6e19, which does
// not.
INSTANTIATE_TEST_SUITE_P(
    Table, KestrelErrorLineTest,
    ::testing::Values(
        // Every worker reads the image, and fails on it, at about the same
        // time.
        ErrorLine{"EveryWorkerOfTheInterpreterFailsOnTheImage",
                  {"-num-devices=16", "-run-all-inputs-on-all-devices", "-m",
                   "$DIGITS/digits.onnx", "-model-input=input",
                   "-image-mode=0to1", "$DIR/broken.png"},
                  "ERROR: Error reading input image from file: "
                  "$DIR/broken.png: Read Error\n",
                  50},
        ErrorLine{"EveryWorkerOfTheCPUBackendFailsOnTheImage",
                  {"-backend=CPU", "-num-devices=16",
                   "-run-all-inputs-on-all-devices", "-m",
                   "$DIGITS/digits.onnx", "-model-input=input",
                   "-image-mode=0to1", "$DIR/broken.png"},
                  "ERROR: Error reading input image from file: "
                  "$DIR/broken.png: Read Error\n",
                  50},
        // The error quoted is its message, not its whole text with a
        // header of its own.
        ErrorLine{"AShapeThatIsNoTensor",
                  {"-m", "$DIGITS/digits.onnx",
                   "-model-input=input,float,[4000000000,4000000000,"
                   "4000000000]",
                   "-image-mode=0to1", "$DIGITS/images/img_00.png"},
                  "ERROR: in -model-input=input,float,[4000000000,4000000000,"
                  "4000000000]: Model input shape not supported: Unsupported "
                  "tensor shape <4000000000 x 4000000000 x 4000000000>: the "
                  "stride of dimension 0 does not fit 32 bits\n",
                  1}),
    [](const ::testing::TestParamInfo<ErrorLine> &info) {
      return std::string(info.param.what);
    });

} // namespace

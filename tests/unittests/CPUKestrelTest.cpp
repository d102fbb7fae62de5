// kestrel with -backend=CPU on the example digit classifier: the same lines
// as on the interpreter (labels and the printed probabilities), in every
// mini-batch mode; and a profile recorded on the CPU backend.

#include "KestrelTestSupport.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/Support/Host.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace tarq::testing_support;

namespace {

const std::string digits = std::string(TARQ_EXAMPLES_DIR) + "/digits";

/// kestrel's output for the ten digit images on \p backend.
ProgramResult classify(const std::string &backend,
                       const std::vector<std::string> &options) {
  ScratchDir dir;
  std::vector<std::string> argv = {TARQ_KESTREL,          "-m",
                                   digits + "/digits.onnx",
                                   "-model-input=input",  "-image-mode=0to1",
                                   "-topk=3",             "-backend=" + backend};
  argv.insert(argv.end(), options.begin(), options.end());
  for (int i = 0; i < 10; ++i) {
    argv.push_back(digits + "/images/img_0" + std::to_string(i) + ".png");
  }
  return runProgram(argv, dir);
}

class CPUKestrelDigits
    : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CPUKestrelDigits, PrintWhatTheInterpreterPrints) {
  const ProgramResult interp = classify("Interpreter", GetParam());
  const ProgramResult cpu = classify("CPU", GetParam());
  ASSERT_EQ(interp.exitCode, 0) << interp.err;
  ASSERT_EQ(cpu.exitCode, 0) << cpu.err;
  // Every label and probability to the printed places; worker threads may
  // print their batches in another order, so the lines are compared sorted.
  auto sortedLines = [](const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sortedLines(cpu.out), sortedLines(interp.out));
  EXPECT_NE(cpu.out.find("Label-K1: "), std::string::npos) << cpu.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CPUKestrelDigits,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"-minibatch=5"},
                      std::vector<std::string>{"-minibatch=2",
                                               "-minibatch-threads=3"}));

TEST(CPUKestrelProfile, RecordsAProfileThatQuantizesTheClassifier) {
  ScratchDir dir;
  const std::string profile = dir.path("profile.yaml");
  std::vector<std::string> record = {
      TARQ_KESTREL,       "-m", digits + "/digits.onnx", "-model-input=input",
      "-image-mode=0to1", "-dump-profile=" + profile};
  for (int i = 0; i < 10; ++i) {
    record.push_back(digits + "/images/img_0" + std::to_string(i) + ".png");
  }
  const ProgramResult r = runProgram(record, dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(profile);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Histogram:"), std::string::npos) << text;
  // The profile quantizes the classifier, which still labels every image
  // as expected (the exit code counts the mismatches).
  std::vector<std::string> quantized = {
      TARQ_KESTREL,       "-m", digits + "/digits.onnx", "-model-input=input",
      "-image-mode=0to1", "-topk=1", "-load-profile=" + profile,
      "-expected-labels=2,0,4,9,1,6,7,8,5,3"};
  for (int i = 0; i < 10; ++i) {
    quantized.push_back(digits + "/images/img_0" + std::to_string(i) + ".png");
  }
  const ProgramResult q = runProgram(quantized, dir);
  EXPECT_EQ(q.exitCode, 0) << q.out << q.err;
}

TEST(CPUKestrelProfile, RecordingAProfileWritesItsRecords) {
  ScratchDir dir;
  const ProgramResult r = runProgram(
      {TARQ_KESTREL, "-m", digits + "/digits.onnx", "-model-input=input",
       "-image-mode=0to1", "-dump-profile=" + dir.path("profile.yaml"),
       digits + "/images/img_00.png"},
      dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string profile = readBytes(dir.path("profile.yaml"));
  EXPECT_NE(profile.find("GraphPreLowerHash:"), std::string::npos);
  EXPECT_NE(profile.find("NodeOutputName:  'input:0'"), std::string::npos)
      << profile;
}

//===----------------------------------------------------------------------===//
// Target options that the CPU backend cannot honour
//===----------------------------------------------------------------------===//

/// A CPU feature that code generation may use and this machine lacks ("" when
/// it has all of these).
std::string aFeatureThisMachineLacks() {
  llvm::StringMap<bool> features;
  if (!llvm::sys::getHostCPUFeatures(features)) {
    return "";
  }
  for (const char *f : {"avx512f", "avx512fp16", "avxvnni", "avx512bf16",
                        "avx512vp2intersect"}) {
    auto it = features.find(f);
    if (it != features.end() && !it->getValue()) {
      return f;
    }
  }
  return "";
}

/// The start of the one line that says that, without a target, the code is
/// built for this machine and "mcpu" and "mattr" are ignored.
const std::string hostWarning = "WARNING: without -target the code is built "
                                "for this machine (";

struct RefusedRun {
  const char *what;
  std::vector<std::string> options;
  /// The parts of the one error line.
  std::vector<std::string> message;
  /// Whether the host warning comes before the error line.
  bool warnsOfTheHost = false;
  /// Writes the model to run into the folder and gives its path; the digit
  /// classifier when not set.
  std::function<std::string(const ScratchDir &)> model = nullptr;
};

/// A model of the digit images' shape whose i8 sum of the input, quantized
/// with \p inScale, is rescaled to \p outScale before it is dequantized:
/// the graph optimizer gives the sum the rescaled type, so the CPU backend
/// rescales by inScale / outScale where it adds.
std::function<std::string(const ScratchDir &)>
quantizedSumModel(float inScale, float outScale) {
  return [=](const ScratchDir &dir) {
    onnx::ModelProto m;
    m.set_ir_version(7);
    m.add_opset_import()->set_version(13);
    onnx::GraphProto *g = m.mutable_graph();
    g->set_name("sum");
    addFloatValue(g->mutable_input(), "input", {1, 1, 8, 8});
    addFloatValue(g->mutable_output(), "out", {1, 64});
    auto node = [&](const char *type, std::vector<std::string> inputs,
                    const char *output) {
      onnx::NodeProto *n = g->add_node();
      n->set_op_type(type);
      n->set_name(output);
      for (const std::string &in : inputs) {
        n->add_input(in);
      }
      n->add_output(output);
      return n;
    };
    auto attr = [](onnx::NodeProto *n, const char *name) {
      onnx::AttributeProto *a = n->add_attribute();
      a->set_name(name);
      return a;
    };
    onnx::NodeProto *q = node("Quantize", {"input"}, "q");
    attr(q, "scale")->set_f(inScale);
    attr(q, "offset")->set_i(0);
    attr(q, "elem_kind")->set_s("i8");
    node("Add", {"q", "q"}, "sum");
    onnx::NodeProto *r = node("RescaleQuantized", {"sum"}, "r");
    attr(r, "scale")->set_f(outScale);
    attr(r, "offset")->set_i(0);
    node("Relu", {"r"}, "relu");
    node("Dequantize", {"relu"}, "d");
    attr(node("Flatten", {"d"}, "out"), "axis")->set_i(1);
    return dir.write("sum.onnx", m.SerializeAsString());
  };
}

void PrintTo(const RefusedRun &c, std::ostream *os) { *os << c.what; }

class CPUKestrelRefuses : public ::testing::TestWithParam<RefusedRun> {};

TEST_P(CPUKestrelRefuses, WithOneErrorLineAndExitCodeOne) {
  const RefusedRun &c = GetParam();
  ScratchDir dir;
  std::vector<std::string> argv = {
      TARQ_KESTREL,         "-m",
      c.model ? c.model(dir) : digits + "/digits.onnx",
      "-model-input=input", "-image-mode=0to1",
      "-backend=CPU"};
  for (const std::string &option : c.options) {
    // Bundles go to the scratch folder.
    argv.push_back(option == "-emit-bundle" ? "-emit-bundle=" + dir.path("")
                                            : option);
  }
  argv.push_back(digits + "/images/img_00.png");
  const ProgramResult r = runProgram(argv, dir);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::vector<std::string> lines = linesOf(r.err);
  if (c.warnsOfTheHost) {
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines[0].rfind(hostWarning, 0), 0u) << lines[0];
    lines.erase(lines.begin());
  }
  ASSERT_EQ(lines.size(), 1u) << r.err;
  for (const std::string &part : c.message) {
    EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
  }
  EXPECT_EQ(r.out.find("Label-K1"), std::string::npos) << r.out;
}

std::vector<RefusedRun> refusedRuns() {
  std::vector<RefusedRun> runs = {
      {"code for a 64-bit Arm machine",
       {"-target=aarch64-linux-gnu"},
       {"Cannot run code for the target aarch64", "-emit-bundle"}},
      {"code for a 32-bit x86 machine",
       {"-target=i386-pc-linux-gnu"},
       {"Cannot run code for the target i386", "-emit-bundle"}},
      {"code for Windows",
       {"-target=x86_64-pc-windows-msvc"},
       {"Cannot run code for the target x86_64-pc-windows-msvc"}},
      {"HiFi code",
       {"-use-hifi"},
       {"HiFi code runs only in a bundle for the HiFi DSP"}},
      {"Fusion HiFi code",
       {"-use-fusion"},
       {"HiFi code runs only in a bundle for the HiFi DSP"}},
      {"an instrumentation request without a kind",
       {"-llvm-code-debug-trace-instrumentation=foo"},
       {"\"foo\"", "names no kind"}},
      {"an instrumentation pattern that is no regular expression",
       {"-llvm-code-debug-trace-instrumentation=f(:body"},
       {"\"f(\"", "no regular expression"}},
      {"a negative device memory",
       {"-cpu-memory=-5"},
       {"-cpu-memory", "'-5' is negative"}},
      {"a device memory the network does not fit",
       {"-cpu-memory=1"},
       {"Load balance partition error", "does not fit in the given device "
        "memory: it needs ", "have 1024 bytes"}},
      {"a processor LLVM does not know",
       {"-target=thumbv7em-none-eabihf", "-mcpu=cortex-m99", "-emit-bundle"},
       {"The CPU \"cortex-m99\" (-mcpu) is not a processor of the target "
        "thumbv7em"}},
      {"a feature LLVM does not know",
       {"-target=x86_64-pc-linux-gnu", "-mattr=+bogusfeature"},
       {"The feature \"bogusfeature\" (-mattr) is not a feature of the "
        "target x86_64-pc-linux-gnu"}},
      {"a feature of another target",
       {"-target=thumbv7em-none-eabihf", "-mcpu=cortex-m7", "-mattr=+dsp,+avx2",
        "-emit-bundle"},
       {"The feature \"avx2\" (-mattr) is not a feature of the target "
        "thumbv7em"}},
      {"Cortex-M kernels for a processor without their object",
       {"-target=thumbv7em-none-eabihf", "-mcpu=cortex-m55", "-use-cmsis",
        "-emit-bundle"},
       {"no prebuilt object for the processor \"cortex-m55\""}},
      {"Cortex-M kernels for an application processor",
       {"-target=thumbv7em-none-eabihf", "-mcpu=cortex-a53", "-use-cmsis",
        "-emit-bundle"},
       {"no prebuilt object for the processor \"cortex-a53\""}},
      {"a bundle named after a standard header",
       {"-network-name=stdint", "-emit-bundle"},
       {"Cannot use \"stdint\" as the name of a bundle", "<stdint.h>"}},
      {"a bundle named after a predefined macro",
       {"-network-name=linux", "-emit-bundle"},
       {"Cannot use \"linux\" as the name of a bundle entry function",
        "predefine"}},
      {"Cortex-M kernels in a bundle without the processor's target",
       {"-mcpu=cortex-m7", "-use-cmsis", "-emit-bundle"},
       {"Cannot use -use-cmsis for the processor \"cortex-m7\" (-mcpu)",
        "without -target it is built for this machine", "-target="},
       true},
      {"Cortex-M kernels in process without the processor's target",
       {"-mcpu=cortex-m4", "-use-cmsis"},
       {"Cannot use -use-cmsis for the processor \"cortex-m4\" (-mcpu)"},
       true},
      // The interpreter runs these; the CPU backend's kernels rescale with
      // 32-bit multipliers.
      {"a quantized sum whose rescale needs more than 32 bits",
       {},
       {"ERROR: The rescaling factor 1e+10 does not fit a 32-bit multiplier "
        "(while generating code for instruction '",
        "' of kind elementadd)"},
       false,
       quantizedSumModel(1e5f, 1e-5f)},
      {"a quantized sum rescaled by an infinite factor",
       {},
       {"ERROR: A rescaling factor must be positive and finite, not inf "
        "(while generating code for instruction '",
        "' of kind elementadd)"},
       false,
       quantizedSumModel(1e30f, 1e-30f)},
  };
  const std::string missing = aFeatureThisMachineLacks();
  if (!missing.empty()) {
    runs.push_back({"a feature this machine lacks",
                    {"-target=x86_64-pc-linux-gnu", "-mattr=+" + missing},
                    {"which this machine does not have", missing}});
  }
  // The VNNI builds of the int8 kernels, which a target with the
  // instruction gets, never run on a machine without it.
  llvm::StringMap<bool> host;
  if (llvm::sys::getHostCPUFeatures(host)) {
    if (!host.lookup("avxvnni")) {
      runs.push_back({"the 256-bit VNNI kernels on a machine without them",
                      {"-target=x86_64-pc-linux-gnu", "-mcpu=x86-64-v3",
                       "-mattr=+avxvnni"},
                      {"which this machine does not have", "avxvnni"}});
    }
    if (!host.lookup("avx512vnni")) {
      runs.push_back({"the 512-bit VNNI kernels on a machine without them",
                      {"-target=x86_64-pc-linux-gnu", "-mcpu=icelake-server"},
                      {"which this machine does not have", "avx512"}});
    }
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CPUKestrelRefuses, ::testing::ValuesIn(refusedRuns()),
    [](const ::testing::TestParamInfo<RefusedRun> &info) {
      std::string name;
      for (char ch : std::string(info.param.what)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

// A named x86-64 target of this machine, with its own CPU and features,
// still runs in process.
TEST(CPUKestrelTarget, TheHostNamedAsATargetStillRuns) {
  for (std::vector<std::string> options :
       {std::vector<std::string>{"-target=x86_64-pc-linux-gnu"},
        std::vector<std::string>{"-target=x86_64-unknown-linux-gnu",
                                 "-mcpu=" + llvm::sys::getHostCPUName().str()}}) {
    SCOPED_TRACE(options.back());
    const ProgramResult r = classify("CPU", options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Label-K1: 2"), std::string::npos) << r.out;
  }
}

// Without a target the code is built for this machine: "mcpu" and "mattr"
// are ignored, with one warning line however many backends the run makes.
TEST(CPUKestrelTarget, WithoutATargetTheProcessorAndFeaturesAreIgnored) {
  struct Case {
    std::vector<std::string> options;
    bool warns;
  };
  const Case cases[] = {
      {{"-mcpu=cortex-m7"}, true},
      {{"-mattr=+bogusfeature"}, true},
      {{"-mcpu=cortex-m7", "-target-feature=+dsp", "-num-devices=3",
        "-minibatch=2", "-minibatch-threads=3"},
       true},
      {{"-use-cmsis"}, false},
      {{"-target=x86_64-pc-linux-gnu",
        "-mcpu=" + llvm::sys::getHostCPUName().str()},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options.front());
    const ProgramResult r = classify("CPU", c.options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Label-K1: 2"), std::string::npos) << r.out;
    const std::vector<std::string> lines = linesOf(r.err);
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_EQ(lines[0].rfind(hostWarning, 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("-mcpu and -mattr are ignored"),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_EQ(lines.size(), 0u) << r.err;
    }
  }
}

} // namespace

// Bundles of committed networks run by C programs: each network is written
// as a bundle with the static and with the dynamic API, a small C program
// is compiled against its header by the system C compiler (strict C99),
// linked with its object file, given the weights (compiled in from the text
// file, or read from the binary file through the configuration record) and
// the committed inputs, and its outputs are compared with the interpreter's
// and with the CPU backend's in-process code.
//
// Bounds. The bundle is the code the CPU backend compiles in process, for
// the same machine: its outputs are that code's bit for bit. Against the
// interpreter they hold the CPU backend's bounds: float outputs within
// 1e-4 * max(|interp|, 1e-2) (the kernel library reassociates and fuses
// sums); quantized networks within one stored unit (2/127 in dequantized
// float outputs), as the interpreter requantizes through a float multiplier
// and the kernels through a fixed-point one. The external LLVM tools (opt -O3 and llc
// for the default CPU of the triple) vectorize differently: their object
// gives the in-process object's integer outputs bit for bit and its float
// outputs within the float bound.

#include "tarq/LLVMIRCodeGen/BundleSaver.h"
#include "tarq/LLVMIRCodeGen/CommandLine.h"

#include "BundleTestSupport.h"
#include "LLVMTestSupport.h"
#include "NetworkLoaders.h"

#include "llvm/ADT/StringExtras.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::bundle_test;
using namespace tarq::test_networks;
using tarq::llvm_test::ScopedOption;
using tarq::llvm_test::sameValues;

namespace {

/// How the object file is made.
enum class ObjectPath { InProcess, ExternalTools };

struct BundleCase {
  std::string name;
  Loader load;
  /// Quantized to int8 with the profile of the small CNN.
  bool quantize{false};
  BundleApiType api{BundleApiType::Static};
  ObjectPath path{ObjectPath::InProcess};
};

void PrintTo(const BundleCase &c, std::ostream *os) { *os << c.name; }

/// A placeholder the C program fills from a file or writes to one.
struct Port {
  /// The placeholder's name, as the bundle's symbols know it.
  std::string name;
  size_t elements;
  size_t bytes;
};

/// One entry function of a bundle and the placeholders it reads and
/// writes.
struct Entry {
  std::string name;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
};

/// A C program that runs the \p entries of the bundle \p bundle one after
/// the other over one set of memory areas. Its arguments: the binary
/// weights (dynamic API only), one file per input, one per output, in the
/// order of \p entries. Exit codes: 2 wrong arguments, 3 a file of another
/// size or unreadable, 4 an entry failed, 5 a placeholder missing from the
/// symbol table or of another size.
std::string cProgram(const std::string &bundle,
                     const std::vector<Entry> &entries, BundleApiType api) {
  const std::string upper = llvm::StringRef(bundle).upper();
  std::string text = "#include \"" + bundle + ".h\"\n" + R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int readInto(const char *path, uint8_t *dest, size_t bytes) {
  FILE *f = fopen(path, "rb");
  size_t got;
  int extra;
  if (!f) {
    return 1;
  }
  got = fread(dest, 1, bytes, f);
  extra = fgetc(f);
  fclose(f);
  return got != bytes || extra != EOF;
}

static int writeFrom(const char *path, const uint8_t *src, size_t bytes) {
  FILE *f = fopen(path, "wb");
  size_t put;
  if (!f) {
    return 1;
  }
  put = fwrite(src, 1, bytes, f);
  return fclose(f) != 0 || put != bytes;
}
)";
  unsigned numArgs = 1;
  std::string body;
  if (api == BundleApiType::Static) {
    text += "\nTARQ_MEM_ALIGN(" + upper + "_MEM_ALIGN)\n"
            "static uint8_t constantWeight[" + upper +
            "_CONSTANT_MEM_SIZE + 1] = {\n"
            "#include \"" + bundle + ".weights.txt\"\n"
            "  0};\n"
            "TARQ_MEM_ALIGN(" + upper + "_MEM_ALIGN)\n"
            "static uint8_t mutableWeight[" + upper + "_MUTABLE_MEM_SIZE + 1];\n"
            "TARQ_MEM_ALIGN(" + upper + "_MEM_ALIGN)\n"
            "static uint8_t activations[" + upper +
            "_ACTIVATIONS_MEM_SIZE + 1];\n";
  } else {
    text += R"(
/* An area of size bytes at an address that is a multiple of alignment. */
static uint8_t *area(uint64_t size, uint64_t alignment) {
  uint8_t *block = (uint8_t *)malloc(size + alignment);
  uintptr_t address = (uintptr_t)block;
  if (!block) {
    exit(3);
  }
  return block + (alignment - address % alignment) % alignment;
}

/* The offset of a placeholder of the given element count, or exits. */
static uint64_t offsetOf(const char *name, uint64_t elements) {
  uint64_t i;
)";
    text += "  const BundleConfig *config = &" + bundle + "_config;\n";
    text += R"(  for (i = 0; i < config->numSymbols; ++i) {
    const SymbolTableEntry *entry = &config->symbolTable[i];
    if (strcmp(entry->name, name) == 0) {
      if (entry->size != elements || entry->kind != 1) {
        exit(5);
      }
      return entry->offset;
    }
  }
  exit(5);
}
)";
    body += "  const BundleConfig *config = &" + bundle + "_config;\n";
    body += "  uint8_t *constantWeight = area(config->constantWeightVarsMemSize, "
            "config->alignment);\n"
            "  uint8_t *mutableWeight = area(config->mutableWeightVarsMemSize, "
            "config->alignment);\n"
            "  uint8_t *activations = area(config->activationsMemSize, "
            "config->alignment);\n"
            "  if (config->alignment != 64) {\n"
            "    return 5;\n"
            "  }\n"
            "  if (readInto(argv[1], constantWeight, "
            "config->constantWeightVarsMemSize)) {\n"
            "    return 3;\n"
            "  }\n";
    numArgs = 2;
  }
  const auto address = [&](const Port &port) {
    if (api == BundleApiType::Static) {
      return "TARQ_GET_ADDR(mutableWeight, " + upper + "_" + port.name + ")";
    }
    return "mutableWeight + offsetOf(\"" + port.name + "\", " +
           std::to_string(port.elements) + ")";
  };
  const auto transfer = [&](const char *how, const Port &port) {
    return "  if (" + std::string(how) + "(argv[" + std::to_string(numArgs++) +
           "], " + address(port) + ", " + std::to_string(port.bytes) +
           ")) {\n    return 3;\n  }\n";
  };
  for (const Entry &entry : entries) {
    for (const Port &port : entry.inputs) {
      body += transfer("readInto", port);
    }
    body += "  if (" + entry.name +
            "(constantWeight, mutableWeight, activations) != TARQ_SUCCESS) {\n"
            "    return 4;\n"
            "  }\n";
    for (const Port &port : entry.outputs) {
      body += transfer("writeFrom", port);
    }
  }
  text += "\nint main(int argc, char **argv) {\n";
  text += "  if (argc != " + std::to_string(numArgs) + ") {\n    return 2;\n  }\n";
  text += body + "  return 0;\n}\n";
  return text;
}

/// The int8 quantization of the small CNN's profile, or nothing.
CompilationContext contextFor(bool quantize, LoweredInfoMap &lowered) {
  CompilationContext cctx(nullptr, &lowered);
  if (quantize) {
    PrecisionConfiguration &prec = cctx.precisionConfiguration;
    prec.quantizationMode = PrecisionConfiguration::QuantizationMode::Quantize;
    prec.quantizationConfiguration.infos = smallCNNProfile();
    prec.quantizationConfiguration.precision = ElemKind::Int8QTy;
  }
  return cctx;
}

/// \p net's outputs after one run on \p backendName.
Expected<std::vector<Tensor>> runOnBackend(LoadedNetwork &net, bool quantize,
                                           const std::string &backendName) {
  std::unique_ptr<Backend> B(createBackend(backendName));
  LoweredInfoMap lowered;
  CompilationContext cctx = contextFor(quantize, lowered);
  cctx.bindings = &net.bindings;
  return compileAndRun(*B, net, cctx);
}

Port portOf(const Placeholder *PH) {
  return {PH->getName().str(), PH->getType(0)->size(),
          PH->getType(0)->getSizeInBytes()};
}

std::string bytesOf(const Tensor &T) {
  return std::string(T.getUnsafePtr(), T.getSizeInBytes());
}

/// The bundle of \p net as entry \p entry: its inputs (every placeholder
/// the loader bound that is not an output) and outputs.
Expected<Entry> writeBundle(LoadedNetwork &net, bool quantize,
                            const std::string &dir, const std::string &name) {
  std::unique_ptr<Backend> B(createBackend("CPU"));
  LoweredInfoMap lowered;
  CompilationContext cctx = contextFor(quantize, lowered);
  RETURN_IF_ERR(optimizeFunction(net.F, *B, cctx));
  RETURN_IF_ERR(B->save(net.F, dir, name, name));
  Entry entry{name, {}, {}};
  for (Placeholder *PH : net.F->findPlaceholders()) {
    const bool output =
        std::find(net.outputs.begin(), net.outputs.end(), PH) !=
        net.outputs.end();
    (output ? entry.outputs : entry.inputs).push_back(portOf(PH));
  }
  return entry;
}

/// Runs the bundle program \p program over \p net's bound inputs; the
/// outputs it wrote, as tensors of \p net's output types.
Expected<std::vector<Tensor>>
runBundleProgram(const ScratchDir &dir, const std::string &program,
                 const std::string &weights, LoadedNetwork &net,
                 const Entry &entry) {
  std::vector<std::string> argv{program};
  if (!weights.empty()) {
    argv.push_back(weights);
  }
  for (const Port &port : entry.inputs) {
    Placeholder *PH = net.M.getPlaceholderByNameSlow(port.name);
    RETURN_ERR_IF_NOT(PH, "no placeholder " + port.name);
    Tensor *T = net.bindings.get(PH);
    RETURN_ERR_IF_NOT(T, "input " + port.name + " is not bound");
    argv.push_back(dir.write("in." + port.name, bytesOf(*T)));
  }
  for (const Port &port : entry.outputs) {
    argv.push_back(dir.path("out." + port.name));
  }
  ProgramResult r = testing_support::runProgram(argv, dir);
  RETURN_ERR_IF_NOT(r.exitCode == 0, "the bundle program ended with " +
                                         std::to_string(r.exitCode) +
                                         " (signal " +
                                         std::to_string(r.signal) + ")");
  std::vector<Tensor> results;
  for (Placeholder *PH : net.outputs) {
    const std::string bytes =
        testing_support::readBytes(dir.path("out." + PH->getName().str()));
    Tensor T(*PH->getType(0));
    RETURN_ERR_IF_NOT(bytes.size() == T.getSizeInBytes(),
                      "output " + PH->getName().str() + " has another size");
    std::memcpy(T.getUnsafePtr(), bytes.data(), bytes.size());
    results.push_back(std::move(T));
  }
  return results;
}

/// Writes the bundle of \p c, builds its program and runs it.
Expected<std::vector<Tensor>> runBundle(const BundleCase &c,
                                        const ScratchDir &dir) {
  const std::string bundle = "net";
  LoadedNetwork net;
  RETURN_IF_ERR(c.load(net));
  Entry entry;
  {
    ScopedOption api("bundle-api", c.api == BundleApiType::Static ? "static"
                                                                 : "dynamic");
    std::unique_ptr<ScopedOption> compiler, opt;
    if (c.path == ObjectPath::ExternalTools) {
      compiler = std::make_unique<ScopedOption>("llvm-compiler", "llc-14");
      opt = std::make_unique<ScopedOption>("llvm-opt", "opt-14");
    }
    ASSIGN_VALUE_OR_RETURN_ERR(
        entry, writeBundle(net, c.quantize, dir.path(""), bundle));
  }
  const std::string source = dir.write("main.c", cProgram(bundle, {entry}, c.api));
  const std::string program = dir.path("run");
  if (!buildProgram(dir, source, dir.path(""), {dir.path(bundle + ".o")},
                    program)) {
    return MAKE_ERR("the bundle program does not build: " +
                    testing_support::readBytes(dir.path(".stderr")));
  }
  return runBundleProgram(
      dir, program,
      c.api == BundleApiType::Dynamic ? dir.path(bundle + ".weights.bin") : "",
      net, entry);
}

/// The CPU backend's float bound against the interpreter.
double floatBound(double b) { return 1e-4 * std::max(std::fabs(b), 1e-2); }
double exactly(double) { return 0.0; }
/// The CPU backend's bound of int8 networks against the interpreter, whose
/// requantization rounds differently: a stored unit, in float outputs 2/127.
double int8Bound(double) { return 2.0 / 127.0; }

class BundleRuns : public ::testing::TestWithParam<BundleCase> {};

TEST_P(BundleRuns, GiveTheInterpretersAndTheJITsResults) {
  const BundleCase &c = GetParam();
  ScratchDir dir;
  auto bundle = runBundle(c, dir);
  ASSERT_TRUE(bool(bundle)) << ERR_TO_STRING(bundle.takeError(), false);

  LoadedNetwork forInterpreter, forJIT;
  ASSERT_FALSE(ERR_TO_BOOL(c.load(forInterpreter)));
  ASSERT_FALSE(ERR_TO_BOOL(c.load(forJIT)));
  auto interp = runOnBackend(forInterpreter, c.quantize, "Interpreter");
  ASSERT_TRUE(bool(interp)) << ERR_TO_STRING(interp.takeError(), false);
  auto jit = runOnBackend(forJIT, c.quantize, "CPU");
  ASSERT_TRUE(bool(jit)) << ERR_TO_STRING(jit.takeError(), false);
  ASSERT_EQ(bundle->size(), interp->size());
  ASSERT_EQ(bundle->size(), jit->size());

  for (size_t o = 0; o < bundle->size(); ++o) {
    const Tensor &got = (*bundle)[o];
    const Tensor &want = (*interp)[o];
    const bool floatOutput = want.getElementType() == ElemKind::FloatTy;
    // Quantized networks within the CPU backend's quantized bounds (one
    // stored unit, 2/127 dequantized), float ones within the float bound.
    const bool quantized =
        c.quantize || isQuantizedElemKind(want.getElementType());
    EXPECT_TRUE(sameValues(got, want, quantized ? 1.0 : 0.0,
                           quantized ? int8Bound
                           : floatOutput ? floatBound
                                         : exactly))
        << "output " << o << " against the interpreter";
    if (c.path == ObjectPath::InProcess) {
      EXPECT_EQ(bytesOf(got), bytesOf((*jit)[o]))
          << "output " << o << " differs from the in-process code";
    } else {
      EXPECT_TRUE(sameValues(got, (*jit)[o], 0.0,
                             floatOutput ? floatBound : exactly))
          << "output " << o << " against the in-process code";
    }
  }
}

std::vector<BundleCase> allCases() {
  struct Network {
    const char *name;
    Loader load;
    bool quantize;
  };
  const std::vector<Network> networks = {
      {"digits", digitsModel(), false},
      {"mlp", floatInputModel("mlp.onnx", "mlp.input.bin", {2, 1, 28, 28}),
       false},
      {"small_cnn",
       floatInputModel("small_cnn.onnx", "small_cnn.input.bin", {1, 3, 32, 32}),
       false},
      {"small_cnn_int8",
       floatInputModel("small_cnn.onnx", "small_cnn.batch4.input.bin",
                       {4, 3, 32, 32}),
       true},
      {"conv_tensorwise_quantized",
       operatorModel("conv_tensorwise_quantized", false), false},
  };
  std::vector<BundleCase> cases;
  for (const Network &n : networks) {
    for (BundleApiType api : {BundleApiType::Static, BundleApiType::Dynamic}) {
      cases.push_back({std::string(n.name) +
                           (api == BundleApiType::Static ? "_static"
                                                         : "_dynamic"),
                       n.load, n.quantize, api, ObjectPath::InProcess});
    }
  }
  // llc and opt from Debian's LLVM 14.
  for (const Network &n : networks) {
    if (std::string(n.name) == "small_cnn" ||
        std::string(n.name) == "small_cnn_int8") {
      cases.push_back({std::string(n.name) + "_external_tools", n.load,
                       n.quantize, BundleApiType::Dynamic,
                       ObjectPath::ExternalTools});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Networks, BundleRuns, ::testing::ValuesIn(allCases()),
    [](const ::testing::TestParamInfo<BundleCase> &info) {
      return info.param.name;
    });

//===----------------------------------------------------------------------===//
// Two networks in one bundle
//===----------------------------------------------------------------------===//

class BundlePair : public ::testing::TestWithParam<BundleApiType> {};

TEST_P(BundlePair, RunsBothNetworksOverOneSetOfAreas) {
  ScopedOption api("bundle-api", GetParam() == BundleApiType::Static
                                     ? "static"
                                     : "dynamic");
  ScratchDir dir;
  // The digit classifier and the MLP in one module, each with its inputs.
  LoadedNetwork net;
  ASSERT_FALSE(ERR_TO_BOOL(digitsModel()(net)));
  Function *digits = net.F;
  Placeholder *digitsOut = net.outputs[0];
  // Both models name their placeholders "input" and "output": the digit
  // classifier's take names of their own before the MLP loads.
  for (Placeholder *PH : digits->findPlaceholders()) {
    NameTable &names = net.M.getStorageNames();
    names.names.erase(PH->getName());
    PH->setName("digits_" + PH->getName().str());
    names.names.insert(PH->getName());
  }
  Function *mlp = net.M.createFunction("mlp");
  const char *names[] = {"input"};
  TypeRef types[] = {net.M.uniqueType(ElemKind::FloatTy, {2, 1, 28, 28})};
  Error err = Error::empty();
  ONNXModelLoader loader(modelsDir + "/mlp.onnx", names, types, *mlp, &err);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  Placeholder *mlpIn = *loader.getInputByName("input");
  Placeholder *mlpOut = *loader.getOutputByName("output");
  allocateAll(net);
  Tensor *bound = net.bindings.get(mlpIn);
  const std::string input = readBytes(modelsDir + "/mlp.input.bin");
  ASSERT_EQ(input.size(), bound->getSizeInBytes());
  std::memcpy(bound->getUnsafePtr(), input.data(), input.size());

  std::unique_ptr<Backend> B(createBackend("CPU"));
  for (Function *F : {digits, mlp}) {
    CompilationContext cctx;
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
  }
  ASSERT_FALSE(ERR_TO_BOOL(B->saveFunctions({{"digits", digits}, {"mlp", mlp}},
                                            dir.path(""), "pair")));
  std::vector<Entry> entries;
  for (Function *F : {digits, mlp}) {
    Entry entry{F == digits ? "digits" : "mlp", {}, {}};
    for (Placeholder *PH : F->findPlaceholders()) {
      const bool output = PH == digitsOut || PH == mlpOut;
      (output ? entry.outputs : entry.inputs).push_back(portOf(PH));
    }
    entries.push_back(entry);
  }
  const std::string source =
      dir.write("main.c", cProgram("pair", entries, GetParam()));
  ASSERT_TRUE(buildProgram(dir, source, dir.path(""), {dir.path("pair.o")},
                           dir.path("run")));
  std::vector<std::string> argv{dir.path("run")};
  if (GetParam() == BundleApiType::Dynamic) {
    argv.push_back(dir.path("pair.weights.bin"));
  }
  for (const Entry &entry : entries) {
    for (const Port &port : entry.inputs) {
      argv.push_back(dir.write(
          "in." + port.name,
          bytesOf(*net.bindings.get(net.M.getPlaceholderByNameSlow(port.name)))));
    }
    for (const Port &port : entry.outputs) {
      argv.push_back(dir.path("out." + port.name));
    }
  }
  ProgramResult r = testing_support::runProgram(argv, dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // Each network alone on the interpreter.
  struct Alone {
    Loader load;
    Placeholder *inPair;
  };
  for (const Alone &alone :
       {Alone{digitsModel(), digitsOut},
        Alone{floatInputModel("mlp.onnx", "mlp.input.bin", {2, 1, 28, 28}),
              mlpOut}}) {
    LoadedNetwork single;
    ASSERT_FALSE(ERR_TO_BOOL(alone.load(single)));
    auto want = runOnBackend(single, false, "Interpreter");
    ASSERT_TRUE(bool(want)) << ERR_TO_STRING(want.takeError(), false);
    const std::string bytes = testing_support::readBytes(
        dir.path("out." + alone.inPair->getName().str()));
    Tensor got(*alone.inPair->getType(0));
    ASSERT_EQ(bytes.size(), got.getSizeInBytes());
    std::memcpy(got.getUnsafePtr(), bytes.data(), bytes.size());
    EXPECT_TRUE(sameValues(got, (*want)[0], 0.0, floatBound))
        << alone.inPair->getName().str();
  }
}

INSTANTIATE_TEST_SUITE_P(BothAPIs, BundlePair,
                         ::testing::Values(BundleApiType::Static,
                                           BundleApiType::Dynamic),
                         apiCaseName);

//===----------------------------------------------------------------------===//
// The example program and kestrel
//===----------------------------------------------------------------------===//

const std::string digitsDir = std::string(TARQ_EXAMPLES_DIR) + "/digits";

std::vector<std::string> digitImages() {
  std::vector<std::string> images;
  for (int i = 0; i < 10; ++i) {
    images.push_back(digitsDir + "/images/img_0" + std::to_string(i) + ".png");
  }
  return images;
}

/// The lines of \p text that begin with " File: ".
std::vector<std::string> fileLines(const std::string &text) {
  std::vector<std::string> lines;
  for (llvm::StringRef line : llvm::split(text, '\n')) {
    if (line.startswith(" File: ")) {
      lines.push_back(line.str());
    }
  }
  return lines;
}

TEST(BundleExample, ClassifiesTheDigitsAsKestrelDoes) {
  ScratchDir dir;
  const std::string bundleDir = dir.path("digits-bundle");
  ProgramResult emit = testing_support::runProgram(
      {TARQ_KESTREL, "-backend=CPU", "-m", digitsDir + "/digits.onnx",
       "-model-input=input", "-image-mode=0to1", "-emit-bundle=" + bundleDir,
       digitImages()[0]},
      dir);
  ASSERT_EQ(emit.exitCode, 0) << emit.out << emit.err;
  ProgramResult build = runTool(
      "cc",
      {"-std=c99", "-O2", "-no-pie", "-I" + bundleDir,
       std::string(TARQ_EXAMPLES_DIR) + "/bundle/main.c",
       bundleDir + "/digits.o", "-lpng", "-lm", "-o", bundleDir + "/digits"},
      dir);
  ASSERT_EQ(build.exitCode, 0) << build.err;

  std::vector<std::string> run{bundleDir + "/digits"};
  std::vector<std::string> classify{TARQ_KESTREL,         "-m",
                                    digitsDir + "/digits.onnx",
                                    "-model-input=input", "-image-mode=0to1",
                                    "-topk=1"};
  for (const std::string &image : digitImages()) {
    run.push_back(image);
    classify.push_back(image);
  }
  ProgramResult bundle = testing_support::runProgram(run, dir);
  ProgramResult kestrel = testing_support::runProgram(classify, dir);
  ASSERT_EQ(bundle.exitCode, 0) << bundle.err;
  ASSERT_EQ(kestrel.exitCode, 0) << kestrel.err;
  // The interpreter's labels and probabilities to the printed places.
  EXPECT_EQ(fileLines(bundle.out), fileLines(kestrel.out));
  EXPECT_EQ(fileLines(bundle.out).size(), 10u);
}

TEST(BundleExample, KestrelNamesTheBackendThatWritesBundles) {
  ScratchDir dir;
  ProgramResult r = testing_support::runProgram(
      {TARQ_KESTREL, "-m", digitsDir + "/digits.onnx", "-model-input=input",
       "-image-mode=0to1", "-emit-bundle=" + dir.path("b"), digitImages()[0]},
      dir);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Cannot emit a bundle with the Interpreter backend: "
                       "bundles are written by the CPU (LLVM) backend "
                       "(-backend=CPU)"),
            std::string::npos)
      << r.err;
}

TEST(BundleExample, KestrelReportsABundleItCannotWrite) {
  ScratchDir dir;
  const std::string file = dir.write("file", "");
  ProgramResult r = testing_support::runProgram(
      {TARQ_KESTREL, "-backend=CPU", "-m", digitsDir + "/digits.onnx",
       "-model-input=input", "-image-mode=0to1",
       "-emit-bundle=" + file + "/sub", digitImages()[0]},
      dir);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Could not open the object file of the bundle: " +
                       file + "/sub/digits.o"),
            std::string::npos)
      << r.err;
}

} // namespace

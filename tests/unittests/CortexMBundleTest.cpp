// A Cortex-M7 bundle of the int8 digit classifier, quantized with a profile
// recorded on the CPU backend from the example images, linked into a
// bare-metal program with newlib and run under qemu-system-arm: its outputs
// against the same bundle built for the host, the interpreter's int8
// outputs and the float labels; and the same network with a 1x1
// convolution too large for the first tightly coupled memory, which is cut
// into bands and gives the same outputs.
//
// Bounds. The host bundle runs the same kernels (their host build) on the
// same int8 data: the Cortex-M7 outputs equal its outputs bit for bit.
// Against the interpreter, every int8 result of the Cortex-M kernels may
// differ by one stored unit (they round float(acc) * scale half away from
// zero and then add the offset; the interpreter rounds after adding the
// offset, and brings an i8 bias onto the accumulator scale with another
// rounding). A unit more or less in the logits moves a probability p by up
// to p(1 - p) times the logit scale: on the uncertain image 7 (0.72 / 0.28)
// the CPU backend's own int8 kernels already differ from the interpreter by
// 0.036. The bound is 0.05 in probability; against the CPU backend's own
// int8 kernels the outputs are within one stored unit (1/255).

#include "BundleTestSupport.h"
#include "LLVMTestSupport.h"
#include "NetworkLoaders.h"

#include "tarq/Backends/CPU/LibjitBitcode.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::bundle_test;
using namespace tarq::test_networks;
using tarq::llvm_test::ScopedOption;
using tarq::test::messageOf;

namespace {

constexpr int kImages = 10;
constexpr int kDigits = 10;
constexpr float kInt8Bound = 0.05f;
/// One stored unit of the int8 probabilities (scale 1/255).
constexpr float kOutputUnit = 1.0f / 255 + 1e-6f;

/// The ten example images, as one batch and as single inputs.
struct Images {
  Tensor batch;
  std::vector<Tensor> single;
};

const Images &images() {
  static Images im = [] {
    Images r;
    const std::string dir = std::string(TARQ_EXAMPLES_DIR) + "/digits/";
    std::vector<std::string> files;
    for (int i = 0; i < kImages; ++i) {
      files.push_back(dir + "images/img_0" + std::to_string(i) + ".png");
    }
    initImageCmdArgVars();
    EXPECT_FALSE(ERR_TO_BOOL(loadImagesAndPreprocess(
        {files}, {&r.batch}, {ImageNormalizationMode::k0to1})));
    initImageCmdArgVars();
    const size_t n = r.batch.size() / kImages;
    for (int i = 0; i < kImages; ++i) {
      Tensor T(ElemKind::FloatTy, {1, 1, 8, 8});
      std::memcpy(T.getUnsafePtr(),
                  r.batch.getUnsafePtr() + i * n * sizeof(float),
                  n * sizeof(float));
      r.single.push_back(std::move(T));
    }
    return r;
  }();
  return im;
}

/// The digit classifier for \p batch images; with \p adapter an identity
/// 1x1 convolution over the input image comes first (a convolution the
/// TCM split can cut).
Error loadDigits(LoadedNetwork &net, dim_t batch, bool adapter) {
  const std::string path =
      std::string(TARQ_EXAMPLES_DIR) + "/digits/digits.onnx";
  net.F = net.M.createFunction("main");
  const char *names[] = {"input"};
  TypeRef types[] = {net.M.uniqueType(ElemKind::FloatTy, {batch, 1, 8, 8})};
  Error err = Error::empty();
  ONNXModelLoader loader(path, names, types, *net.F, &err);
  RETURN_IF_ERR(std::move(err));
  Placeholder *in = *loader.getInputByName("input");
  net.outputs.push_back(*loader.getOutputByName("output"));
  if (adapter) {
    Function *F = net.F;
    auto *w = net.M.createConstant(ElemKind::FloatTy, {1, 1, 1, 1}, "adapt_w");
    auto *b = net.M.createConstant(ElemKind::FloatTy, {1}, "adapt_b");
    w->getPayloadMutable().getHandle<float>().raw(0) = 1.0f;
    b->getPayloadMutable().zero();
    auto *toNHWC = F->createTranspose("adapt_in", in, {0, 2, 3, 1});
    auto *conv = F->createConv(
        "adapt", toNHWC, w, b,
        net.M.uniqueType(ElemKind::FloatTy, {batch, 8, 8, 1}), {1, 1}, {1, 1},
        {0, 0, 0, 0}, 1, {1, 1}, NHWC);
    auto *toNCHW = F->createTranspose("adapt_out", conv, {0, 3, 1, 2});
    in->getOutput().replaceAllUsesOfWith(toNCHW->getResult(), F, toNHWC);
  }
  allocateAll(net);
  return Error::success();
}

/// The network's profile over the ten images, recorded on the CPU backend.
std::vector<NodeProfilingInfo> digitsProfile(bool adapter) {
  LoadedNetwork net;
  EXPECT_FALSE(ERR_TO_BOOL(loadDigits(net, kImages, adapter)));
  Placeholder *in = net.M.getPlaceholderByNameSlow("input");
  EXPECT_FALSE(ERR_TO_BOOL(bindInput(net, in, images().batch)));
  return recordProfile("CPU", net);
}

CompilationContext int8Context(const std::vector<NodeProfilingInfo> &profile,
                               LoweredInfoMap &lowered) {
  CompilationContext cctx(nullptr, &lowered);
  PrecisionConfiguration &prec = cctx.precisionConfiguration;
  prec.quantizationMode = PrecisionConfiguration::QuantizationMode::Quantize;
  prec.quantizationConfiguration.infos = profile;
  prec.quantizationConfiguration.precision = ElemKind::Int8QTy;
  return cctx;
}

using Outputs = std::vector<std::vector<float>>;

/// The outputs of the network for each image on \p backendName (int8 with
/// \p profile, float without).
Outputs runOn(const std::string &backendName, bool adapter,
              const std::vector<NodeProfilingInfo> *profile) {
  std::unique_ptr<Backend> B(createBackend(backendName));
  LoadedNetwork net;
  EXPECT_FALSE(ERR_TO_BOOL(loadDigits(net, 1, adapter)));
  LoweredInfoMap lowered;
  CompilationContext cctx =
      profile ? int8Context(*profile, lowered) : CompilationContext();
  EXPECT_FALSE(ERR_TO_BOOL(optimizeFunction(net.F, *B, cctx)));
  auto compiled = B->compile(net.F, cctx.backendOptions);
  EXPECT_TRUE(bool(compiled));
  Outputs out;
  if (!compiled) {
    return out;
  }
  Placeholder *in = net.M.getPlaceholderByNameSlow("input");
  for (int i = 0; i < kImages; ++i) {
    EXPECT_FALSE(ERR_TO_BOOL(bindInput(net, in, images().single[size_t(i)])));
    EXPECT_FALSE(ERR_TO_BOOL(llvm_test::runOnce(**compiled, net.bindings)));
    auto H = net.bindings.get(net.outputs[0])->getHandle<float>();
    out.emplace_back(H.begin(), H.end());
  }
  return out;
}

int argmax(const std::vector<float> &v) {
  return int(std::max_element(v.begin(), v.end()) - v.begin());
}

/// inputs.h of bundle_main.c: the images as float bits.
std::string inputsHeader() {
  std::ostringstream os;
  os << "#define NUM_INPUTS " << kImages << "\n#define NUM_OUTPUTS "
     << kDigits << "\nstatic const uint32_t inputBits[" << kImages
     << "][64] = {\n";
  for (const Tensor &T : images().single) {
    os << "  {";
    const uint32_t *bits = reinterpret_cast<const uint32_t *>(T.getUnsafePtr());
    for (size_t k = 0; k < 64; ++k) {
      os << "0x" << std::hex << bits[k] << std::dec << "u,";
    }
    os << "},\n";
  }
  os << "};\n";
  return os.str();
}

/// What a bundle program printed: the outputs, and the SysTick ticks of
/// each run (Cortex-M only).
struct BundleRun {
  Outputs outputs;
  std::vector<uint64_t> ticks;
  size_t codeBytes{0};
  size_t weightBytes{0};
};

BundleRun parseRun(const std::string &text, int outputs = kDigits) {
  BundleRun run;
  std::istringstream is(text);
  std::string word;
  while (is >> word) {
    if (word == "ticks") {
      uint64_t t = 0;
      is >> t;
      run.ticks.push_back(t);
    } else if (word == "out") {
      std::vector<float> row(static_cast<size_t>(outputs), 0.0f);
      for (int k = 0; k < outputs; ++k) {
        std::string hex;
        is >> hex;
        const uint32_t bits = uint32_t(std::stoul(hex, nullptr, 16));
        std::memcpy(&row[size_t(k)], &bits, 4);
      }
      run.outputs.push_back(row);
    }
  }
  return run;
}

/// Writes the int8 bundle of the network, for the host or (with \p arm)
/// for the Cortex-M7, with \p tcmSize bytes of the first TCM (0: none);
/// how many Cortex-M nodes and Cortex-M 1x1 convolutions it computes.
struct CortexMNodes {
  unsigned all{0};
  unsigned oneByOne{0};
};
Expected<CortexMNodes> writeBundle(const std::string &dir, bool arm, bool adapter,
                  const std::vector<NodeProfilingInfo> &profile,
                  unsigned tcmSize) {
  ScopedOption cmsis("use-cmsis", "true");
  ScopedOption api("bundle-api", "static");
  std::unique_ptr<ScopedOption> target, cpu, tcm;
  if (arm) {
    target = std::make_unique<ScopedOption>("target", "thumbv7em-none-eabihf");
    cpu = std::make_unique<ScopedOption>("mcpu", "cortex-m7");
  }
  if (tcmSize) {
    tcm = std::make_unique<ScopedOption>("tcm-size", std::to_string(tcmSize));
  }
  std::unique_ptr<Backend> B(createBackend("CPU"));
  LoadedNetwork net;
  RETURN_IF_ERR(loadDigits(net, 1, adapter));
  LoweredInfoMap lowered;
  CompilationContext cctx = int8Context(profile, lowered);
  RETURN_IF_ERR(optimizeFunction(net.F, *B, cctx));
  CortexMNodes nodes;
  for (const Node &N : net.F->getNodes()) {
    nodes.all += llvm::isa<ARMCMConvolutionNode>(&N) ||
                 llvm::isa<ARMCMFullyConnectedNode>(&N) ||
                 llvm::isa<ARMCMMaxPoolNode>(&N);
    if (auto *C = llvm::dyn_cast<ARMCMConvolutionNode>(&N)) {
      nodes.oneByOne += C->getKernelName() == "arm_cm_conv2d_1x1_i8";
    }
  }
  RETURN_IF_ERR(B->save(net.F, dir, "net", "net"));
  return nodes;
}

/// Builds bundle_main.c against the bundle in \p dir and runs it over the
/// inputs of \p inputs (inputs.h, the digit images by default), reading
/// \p outputs words of each output.
BundleRun runBundle(const ScratchDir &dir, bool arm, unsigned tcmSize,
                    const std::string &inputs = inputsHeader(),
                    int outputs = kDigits) {
  const std::string cortexm = TARQ_CORTEXM_SOURCES;
  dir.write("inputs.h", inputs);
  const std::string tcmFlag =
      "-DTEST_TCM_BYTES=" + std::to_string(tcmSize ? tcmSize : 8);
  const std::string program = dir.path(arm ? "net.elf" : "net.run");
  ProgramResult built;
  if (arm) {
    built = testing_support::runProgram(
        {TARQ_ARM_GCC, "-mcpu=cortex-m7", "-mthumb", "-mfloat-abi=hard",
         "-mfpu=fpv5-d16", "-O2", "--specs=rdimon.specs", "-T",
         cortexm + "/cortexm.ld", "-I" + dir.path(""), tcmFlag,
         cortexm + "/startup.c", cortexm + "/bundle_main.c", dir.path("net.o"),
         "-lm", "-Wl,--no-enum-size-warning", "-o", program},
        dir);
  } else {
    built = runTool("cc", {"-std=c99", "-O1", "-I" + dir.path(""), tcmFlag,
                           cortexm + "/bundle_main.c", dir.path("net.o"),
                           "-no-pie", "-lm", "-o", program},
                    dir);
  }
  EXPECT_EQ(built.exitCode, 0) << built.out << built.err;
  ProgramResult r =
      arm ? testing_support::runProgram(
                {TARQ_QEMU_ARM, "-M", "mps2-an500", "-nographic",
                 "-semihosting", "-icount", "shift=0", "-kernel", program},
                dir)
          : testing_support::runProgram({program}, dir);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  BundleRun run = parseRun(r.out, outputs);
  return run;
}

bool haveArmToolchain() {
  const std::string gcc = TARQ_ARM_GCC, qemu = TARQ_QEMU_ARM;
  return !gcc.empty() && !qemu.empty() && !tarq::getLibjitArmBitcode().empty();
}

/// Element-wise |a - b| <= bound over every image.
::testing::AssertionResult within(const Outputs &got, const Outputs &want,
                                  float bound) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << got.size() << " outputs, wanted " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].size() != want[i].size()) {
      return ::testing::AssertionFailure() << "image " << i << ": size";
    }
    for (size_t k = 0; k < got[i].size(); ++k) {
      if (!(std::fabs(got[i][k] - want[i][k]) <= bound)) {
        return ::testing::AssertionFailure()
               << "image " << i << ", digit " << k << ": " << got[i][k]
               << ", wanted " << want[i][k] << " within " << bound;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class CortexMBundle : public ::testing::Test {
protected:
  void SetUp() override {
    if (!haveArmToolchain()) {
      GTEST_SKIP() << "the Arm toolchain or qemu-system-arm is not installed";
    }
  }
};

TEST_F(CortexMBundle, TheDigitClassifierRunsOnTheEmulatedCortexM7) {
  const std::vector<NodeProfilingInfo> profile = digitsProfile(false);
  const Outputs floats = runOn("Interpreter", false, nullptr);
  const Outputs int8 = runOn("Interpreter", false, &profile);
  ScratchDir hostDir, armDir;
  for (bool arm : {false, true}) {
    auto written = writeBundle((arm ? armDir : hostDir).path(""), arm, false,
                               profile, 0);
    ASSERT_TRUE(bool(written)) << messageOf(written.takeError());
    // Both convolutions, both fully-connected layers and both max pools.
    EXPECT_EQ(written->all, 6u);
  }
  // The Cortex-M kernels come from the prebuilt object in the bundle's
  // archive.
  const std::string archive = testing_support::readBytes(armDir.path("net.o"));
  EXPECT_TRUE(llvm::StringRef(archive).startswith("!<arch>\n"));
  EXPECT_NE(archive.find("arm_cm7.o"), std::string::npos);
  const BundleRun host = runBundle(hostDir, false, 0);
  const BundleRun arm = runBundle(armDir, true, 0);
  ASSERT_EQ(arm.outputs.size(), size_t(kImages));
  EXPECT_EQ(arm.outputs, host.outputs);
  EXPECT_TRUE(within(arm.outputs, int8, kInt8Bound));
  // The CPU backend's generic int8 kernels (fixed-point requantization)
  // on the host: within one stored unit of the quantized probabilities.
  const Outputs generic = runOn("CPU", false, &profile);
  EXPECT_TRUE(within(arm.outputs, generic, kOutputUnit));
  for (int i = 0; i < kImages; ++i) {
    EXPECT_EQ(argmax(arm.outputs[size_t(i)]), argmax(floats[size_t(i)]))
        << "image " << i;
  }
  // The emulated cost, one instruction per nanosecond of virtual time and
  // 40 ns per tick of the 25 MHz SysTick.
  uint64_t ticks = 0;
  for (uint64_t t : arm.ticks) {
    ticks += t;
  }
  RecordProperty("instructions_per_image",
                 std::to_string(ticks * 40 / std::max<size_t>(1, arm.ticks.size())));
  std::printf("Cortex-M7 digit classifier: about %llu instructions per image\n",
              static_cast<unsigned long long>(
                  ticks * 40 / std::max<size_t>(1, arm.ticks.size())));
}

TEST_F(CortexMBundle, AOneByOneConvolutionCutForTheFirstTCMGivesTheSameOutputs) {
  const std::vector<NodeProfilingInfo> profile = digitsProfile(true);
  const Outputs int8 = runOn("Interpreter", true, &profile);
  // 8 x 1 bytes per input row: 32 bytes of TCM hold four of the eight.
  ScratchDir wholeDir, splitDir;
  auto whole1x1 = writeBundle(wholeDir.path(""), true, true, profile, 0);
  auto split1x1 = writeBundle(splitDir.path(""), true, true, profile, 32);
  ASSERT_TRUE(bool(whole1x1)) << messageOf(whole1x1.takeError());
  ASSERT_TRUE(bool(split1x1)) << messageOf(split1x1.takeError());
  // Two bands of four rows, each its own Cortex-M 1x1 convolution.
  EXPECT_EQ(whole1x1->oneByOne, 1u);
  EXPECT_EQ(split1x1->oneByOne, 2u);
  const BundleRun whole = runBundle(wholeDir, true, 0);
  const BundleRun split = runBundle(splitDir, true, 32);
  ASSERT_EQ(split.outputs.size(), size_t(kImages));
  EXPECT_EQ(split.outputs, whole.outputs);
  EXPECT_TRUE(within(split.outputs, int8, kInt8Bound));
}

TEST_F(CortexMBundle, BuffersCopiedIntoTheTCMGiveTheSameOutputs) {
  // With 4 KB of TCM both convolutions copy their filter and bias there and
  // keep their scratch there; the first one's bias follows its 72-byte
  // filter and 36-byte scratch at offset 108, a multiple of 4 but not of 8,
  // which the kernels' word, double-word and float loads take.
  const std::vector<NodeProfilingInfo> profile = digitsProfile(false);
  ScratchDir plainDir, tcmDir;
  auto plain = writeBundle(plainDir.path(""), true, false, profile, 0);
  auto inTCM = writeBundle(tcmDir.path(""), true, false, profile, 4096);
  ASSERT_TRUE(bool(plain)) << messageOf(plain.takeError());
  ASSERT_TRUE(bool(inTCM)) << messageOf(inTCM.takeError());
  const BundleRun without = runBundle(plainDir, true, 0);
  const BundleRun with = runBundle(tcmDir, true, 4096);
  ASSERT_EQ(with.outputs.size(), size_t(kImages));
  EXPECT_EQ(with.outputs, without.outputs);
}

/// Float values that a multiply by the float reciprocal of \p scale
/// quantizes one unit away from the division (nearbyint, halves to even):
/// the value -6.07499981 (-121.49999 by division of 0.05, -121.5 by
/// reciprocal), then values a few units of the last place from the halves
/// k + 0.5 of the int8 range, at most 64.
std::vector<float> reciprocalSensitiveValues(float scale) {
  volatile float s = scale;
  volatile float reciprocal = 1.0f / s;
  auto differs = [&](float x) {
    return std::nearbyint(x / s) != std::nearbyint(x * reciprocal);
  };
  std::vector<float> values = {-6.07499981f};
  for (int k = -128; k < 127 && values.size() < 64; ++k) {
    float x = (float(k) + 0.5f) * scale;
    for (int u = 0; u < 8; ++u) {
      x = std::nextafter(x, -INFINITY);
    }
    for (int u = 0; u < 16; ++u, x = std::nextafter(x, INFINITY)) {
      if (differs(x) && x != values[0]) {
        values.push_back(x);
        break;
      }
    }
  }
  return values;
}

// The quantize kernel of the Cortex-M library divides by the scale, as the
// interpreter does, also where a reciprocal multiply would round across a
// half: the int8 results of a Quantize bundle under emulation, and of the
// same bundle for the host, equal nearbyint(x / scale) bit for bit.
TEST_F(CortexMBundle, QuantizeDividesByTheScaleOnTheEmulatedCortexM7) {
  constexpr float scale = 0.05f;
  std::vector<float> values = reciprocalSensitiveValues(scale);
  ASSERT_GE(values.size(), 16u);
  ASSERT_EQ(std::nearbyint(values[0] / scale), -121.0f);
  // The rest are halves, which go to the even neighbour.
  for (int k = -60; values.size() < 64; k += 3) {
    values.push_back((float(k) + 0.5f) * scale);
  }
  std::vector<int8_t> want;
  for (float x : values) {
    want.push_back(int8_t(std::nearbyint(x / scale)));
  }
  std::ostringstream inputs;
  inputs << "#define NUM_INPUTS 1\n#define NUM_OUTPUTS 16\n"
         << "static const uint32_t inputBits[1][64] = {{";
  for (float x : values) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    inputs << "0x" << std::hex << bits << std::dec << "u,";
  }
  inputs << "}};\n";
  for (bool arm : {false, true}) {
    SCOPED_TRACE(arm ? "Cortex-M7" : "host");
    ScopedOption api("bundle-api", "static");
    std::unique_ptr<ScopedOption> target, cpu;
    if (arm) {
      target = std::make_unique<ScopedOption>("target", "thumbv7em-none-eabihf");
      cpu = std::make_unique<ScopedOption>("mcpu", "cortex-m7");
    }
    std::unique_ptr<Backend> B(createBackend("CPU"));
    Module M;
    Function *F = M.createFunction("main");
    auto *in = M.createPlaceholder(ElemKind::FloatTy, {64}, "input", false);
    auto *q = F->createQuantize(
        "q", in, M.uniqueType(ElemKind::Int8QTy, {64}, scale, 0));
    F->createSave("save", q,
                  M.createPlaceholder(q->getResult().getType(), "output",
                                      false));
    CompilationContext cctx;
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
    ScratchDir dir;
    ASSERT_FALSE(ERR_TO_BOOL(B->save(F, dir.path(""), "net", "net")));
    const BundleRun run = runBundle(dir, arm, 0, inputs.str(), 16);
    ASSERT_EQ(run.outputs.size(), 1u);
    std::vector<int8_t> got(64);
    std::memcpy(got.data(), run.outputs[0].data(), 64);
    for (size_t i = 0; i < 64; ++i) {
      EXPECT_EQ(int(got[i]), int(want[i]))
          << "value " << i << ": " << values[i];
    }
  }
}

} // namespace

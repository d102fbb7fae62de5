// HiFi bundles written for the host and linked by a C program with a
// stand-in for the HiFi NN library written in C: under "use-hifi" or
// "use-fusion" the bundle's entry asks the library for its version before
// any kernel, returns -2 without running a kernel when the version is
// another, and otherwise runs the network (its HiFi nodes through the
// library's kernels) on the bundle's own memory areas; and the bitcode the
// bundle writer hands an external compiler is such a module.

#include "BundleTestSupport.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/SourceMgr.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tarq;
using tarq::llvm_test::ScopedOption;
using namespace tarq::bundle_test;

namespace {

constexpr size_t numElements = 16;

/// The C program: the library's version query and the two kernels the
/// network uses (each prints its name and element count when called), and a
/// main that fills the input with (i - 8) / 4, runs the entry and prints
/// its status and the outputs.
std::string cProgram(int32_t version) {
  return "#include \"hifinet.h\"\n"
         "#include <math.h>\n"
         "#include <stdio.h>\n"
         "#include <string.h>\n"
         "int32_t xa_nn_get_version(void) {\n"
         "  printf(\"call xa_nn_get_version\\n\");\n"
         "  return " +
         std::to_string(version) +
         ";\n"
         "}\n" +
         R"(
int32_t xa_nn_vec_sigmoid_f32_f32(float *y, float *x, int32_t n) {
  int32_t i;
  printf("call xa_nn_vec_sigmoid_f32_f32 %d\n", (int)n);
  for (i = 0; i < n; ++i) {
    y[i] = 1.0f / (1.0f + expf(-x[i]));
  }
  return 0;
}
int32_t xa_nn_elm_add_f32xf32_f32(float *z, float *x, float *y, int32_t n) {
  int32_t i;
  printf("call xa_nn_elm_add_f32xf32_f32 %d\n", (int)n);
  for (i = 0; i < n; ++i) {
    z[i] = x[i] + y[i];
  }
  return 0;
}
TARQ_MEM_ALIGN(HIFINET_MEM_ALIGN)
static uint8_t constantWeight[HIFINET_CONSTANT_MEM_SIZE + 1];
TARQ_MEM_ALIGN(HIFINET_MEM_ALIGN)
static uint8_t mutableWeight[HIFINET_MUTABLE_MEM_SIZE + 1];
TARQ_MEM_ALIGN(HIFINET_MEM_ALIGN)
static uint8_t activations[HIFINET_ACTIVATIONS_MEM_SIZE + 1];
int main(void) {
  float *x = (float *)(mutableWeight + HIFINET_x);
  float *out = (float *)(mutableWeight + HIFINET_out);
  int i, status;
  for (i = 0; i < 16; ++i) {
    x[i] = (float)(i - 8) / 4.0f;
    out[i] = -100.0f;
  }
  status = hifinet(constantWeight, mutableWeight, activations);
  printf("status %d\n", status);
  for (i = 0; i < 16; ++i) {
    printf("%.9g\n", out[i]);
  }
  return 0;
}
)";
}

/// out = sigmoid(x) + x over float [16]: both become HiFi nodes.
void buildNet(Module &M, Function *&F) {
  F = M.createFunction("hifinet");
  Placeholder *x =
      M.createPlaceholder(ElemKind::FloatTy, {numElements}, "x", false);
  auto *sig = F->createSigmoid("sig", x);
  auto *add = F->createAdd("add", sig, x);
  F->createSave("out", add);
}

/// Writes the bundle "hifinet" into the folder \p folder of \p dir with the
/// option \p option ("use-hifi" or "use-fusion") set; with \p llc, through
/// the bitcode file and that external compiler.
::testing::AssertionResult writeBundle(const ScratchDir &dir,
                                       const std::string &folder,
                                       const char *option,
                                       const std::string &llc) {
  ScopedOption hifi(option, "true");
  std::unique_ptr<ScopedOption> compiler;
  if (!llc.empty()) {
    compiler = std::make_unique<ScopedOption>("llvm-compiler", llc);
  }
  Module M;
  Function *F = nullptr;
  buildNet(M, F);
  CPUBackend backend;
  CompilationContext cctx;
  if (Error err = optimizeFunction(F, backend, cctx)) {
    return ::testing::AssertionFailure()
           << "optimize: " << ERR_TO_STRING(std::move(err), false);
  }
  if (std::error_code ec = llvm::sys::fs::create_directory(dir.path(folder))) {
    return ::testing::AssertionFailure() << ec.message();
  }
  if (Error err = backend.save(F, dir.path(folder), "hifinet", "hifinet")) {
    return ::testing::AssertionFailure()
           << "save: " << ERR_TO_STRING(std::move(err), false);
  }
  return ::testing::AssertionSuccess();
}

struct BundleRun {
  std::vector<std::string> calls;
  int status{1};
  std::vector<double> outputs;
};

/// Links the bundle in \p folder of \p dir with the library answering
/// \p version and runs the program.
::testing::AssertionResult runBundle(const ScratchDir &dir,
                                     const std::string &folder, int32_t version,
                                     BundleRun &run) {
  const std::string name = folder + "-" + std::to_string(version);
  const std::string source = dir.write(name + ".c", cProgram(version));
  const std::string program = dir.path(name);
  ::testing::AssertionResult built =
      buildProgram(dir, source, dir.path(folder),
                   {dir.path(folder + "/hifinet.o")}, program);
  if (!built) {
    return built;
  }
  ProgramResult r = testing_support::runProgram({program}, dir);
  if (r.exitCode != 0) {
    return ::testing::AssertionFailure()
           << "the program failed: " << r.out << r.err;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    llvm::StringRef text(line);
    if (text.consume_front("call ")) {
      run.calls.push_back(text.str());
    } else if (text.consume_front("status ")) {
      run.status = std::stoi(text.str());
    } else {
      run.outputs.push_back(std::stod(line));
    }
  }
  return ::testing::AssertionSuccess();
}

struct Config {
  const char *folder;
  const char *option;
  /// Made through the bitcode file and llc.
  bool external;
  /// The library kernels the network runs with the right version.
  std::vector<std::string> kernels;
};

void PrintTo(const Config &c, std::ostream *os) { *os << c.folder; }

// With "use-fusion" alone the float kernels stay the host's.
const Config configs[] = {
    {"hifi",
     "use-hifi",
     false,
     {"xa_nn_vec_sigmoid_f32_f32 16", "xa_nn_elm_add_f32xf32_f32 16"}},
    {"hifi_bitcode",
     "use-hifi",
     true,
     {"xa_nn_vec_sigmoid_f32_f32 16", "xa_nn_elm_add_f32xf32_f32 16"}},
    {"fusion", "use-fusion", false, {}},
};

class HiFiBundle : public ::testing::TestWithParam<Config> {};

TEST_P(HiFiBundle, TheEntryChecksTheLibraryVersionBeforeAnyKernel) {
  const Config &config = GetParam();
  std::string llc;
  if (config.external) {
    llc = findTool("llc");
    ASSERT_FALSE(llc.empty()) << "llc is not on the search path";
  }
  ScratchDir dir;
  ASSERT_TRUE(writeBundle(dir, config.folder, config.option, llc));
  if (config.external) {
    // The module a DSP toolchain would compile: it verifies, and the
    // library's functions in it are the target's to link.
    llvm::LLVMContext ctx;
    llvm::SMDiagnostic diag;
    std::unique_ptr<llvm::Module> M = llvm::parseIRFile(
        dir.path(std::string(config.folder) + "/hifinet.bc"), diag, ctx);
    ASSERT_TRUE(M) << diag.getMessage().str();
    EXPECT_FALSE(llvm::verifyModule(*M, &llvm::errs()));
    for (const char *name : {"xa_nn_get_version", "xa_nn_vec_sigmoid_f32_f32",
                             "xa_nn_elm_add_f32xf32_f32"}) {
      const llvm::Function *fn = M->getFunction(name);
      ASSERT_NE(fn, nullptr) << name;
      EXPECT_TRUE(fn->isDeclaration()) << name;
    }
  }
  for (int32_t version : {66562, 66561, 66563, 0}) {
    SCOPED_TRACE(version);
    BundleRun run;
    ASSERT_TRUE(runBundle(dir, config.folder, version, run));
    ASSERT_EQ(run.outputs.size(), numElements);
    if (version != 66562) {
      // Nothing ran after the version query: the output is as it was set.
      EXPECT_EQ(run.status, -2);
      EXPECT_EQ(run.calls, std::vector<std::string>({"xa_nn_get_version"}));
      for (double v : run.outputs) {
        EXPECT_EQ(v, -100.0);
      }
      continue;
    }
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> calls{"xa_nn_get_version"};
    calls.insert(calls.end(), config.kernels.begin(), config.kernels.end());
    EXPECT_EQ(run.calls, calls);
    // The float sigmoid (the program's or the host kernel's) against one
    // in double: within a few float steps of values below 3.
    for (size_t i = 0; i < numElements; ++i) {
      const double x = (double(i) - 8.0) / 4.0;
      EXPECT_NEAR(run.outputs[i], 1.0 / (1.0 + std::exp(-x)) + x, 1e-6) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HiFiBundles, HiFiBundle, ::testing::ValuesIn(configs),
                         [](const ::testing::TestParamInfo<Config> &info) {
                           return std::string(info.param.folder);
                         });

} // namespace

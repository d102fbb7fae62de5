// A Modulo's divisor must be a value of its element kind: a larger one
// would give remainders of the divisor's sign that the kind cannot hold
// (wrapped back, -7 modulo 2^32 stays -7 in index32). The verifier refuses
// it, naming the node and the divisor, so every backend refuses the
// function; the largest divisor the kind holds still computes the remainder
// of the divisor's sign on each backend.

#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Graph/VerifierHelper.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();

struct DivisorCase {
  const char *why;
  ElemKind kind;
  int64_t divisor;
  /// The largest value of the kind, in the refusal; 0 when accepted.
  int64_t refusedAbove;
};

const DivisorCase divisorCases[] = {
    {"the largest index32", ElemKind::Int32ITy, kMax32, 0},
    {"one past the largest index32", ElemKind::Int32ITy, kMax32 + 1, kMax32},
    {"2^32 for index32", ElemKind::Int32ITy, int64_t(1) << 32, kMax32},
    {"2^32 for index64", ElemKind::Int64ITy, int64_t(1) << 32, 0},
    {"the largest index64", ElemKind::Int64ITy,
     std::numeric_limits<int64_t>::max(), 0},
    {"the largest uindex8", ElemKind::UInt8ITy, 255, 0},
    {"one past the largest uindex8", ElemKind::UInt8ITy, 256, 255},
};

TEST(ModuloDivisor, MustFitTheElementKind) {
  for (const DivisorCase &c : divisorCases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("main");
    Placeholder *in = M.createPlaceholder(c.kind, {2, 3}, "in", false);
    F->createSave("out", F->createModulo("mod", in, c.divisor, true));
    VerifyReportScope silent(nullptr);
    std::unique_ptr<ErrorValue> err = takeErrorValue(F->verifyOrError());
    if (!c.refusedAbove) {
      EXPECT_FALSE(err) << err->getMessage();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->getMessage(),
              "Function verification failed.\nnode 'mod' (Modulo) of "
              "function 'main': Modulo's Divisor must fit the element kind "
              "of its Input (expected LHS LessEqual RHS; LHS: " +
                  std::to_string(c.divisor) +
                  ", RHS: " + std::to_string(c.refusedAbove) + ")");
  }
}

class ModuloOnBackends : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override {
    backend_ = GetParam();
    if (backend_ == "CPU512") {
      if (!test::hostRunsX86_64V4()) {
        GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this "
                        "host lacks";
      }
      target_ = std::make_unique<llvm_test::ScopedOption>(
          "target", "x86_64-pc-linux-gnu");
      cpu_ = std::make_unique<llvm_test::ScopedOption>("mcpu", "x86-64-v4");
      backend_ = "CPU";
    }
  }

  /// Runs Modulo of \p x by \p divisor, the sign following the divisor, on
  /// index32 values.
  llvm_test::BackendOutcome run(int64_t divisor,
                                const std::vector<int32_t> &x) {
    Module M;
    Function *F = M.createFunction("main");
    Placeholder *in = M.createPlaceholder(
        ElemKind::Int32ITy, {dim_t(x.size())}, "in", false);
    SaveNode *save =
        F->createSave("out", F->createModulo("mod", in, divisor, true));
    PlaceholderBindings inputs;
    auto H = inputs.allocate(in)->getHandle<int32_t>();
    for (size_t i = 0; i < x.size(); ++i) {
      H.raw(i) = x[i];
    }
    VerifyReportScope silent(nullptr);
    return llvm_test::runOnBackend(backend_.c_str(), F, inputs,
                                   {save->getPlaceholder()});
  }

  std::string backend_;
  std::unique_ptr<llvm_test::ScopedOption> target_, cpu_;
};

TEST_P(ModuloOnBackends, RefuseADivisorBeyondIndex32) {
  llvm_test::BackendOutcome r = run(int64_t(1) << 32, {-7, 7});
  EXPECT_NE(r.error.find("node 'mod' (Modulo)"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("LHS: 4294967296"), std::string::npos) << r.error;
}

TEST_P(ModuloOnBackends, TakeTheSignOfTheLargestIndex32Divisor) {
  const std::vector<int32_t> x = {-7, 7, std::numeric_limits<int32_t>::min(),
                                  int32_t(kMax32), 0, -int32_t(kMax32)};
  llvm_test::BackendOutcome r = run(kMax32, x);
  ASSERT_EQ(r.error, "");
  auto got = r.outputs[0].getHandle<int32_t>();
  for (size_t i = 0; i < x.size(); ++i) {
    // The truncated remainder, moved into [0, divisor) when negative.
    int64_t want = int64_t(x[i]) % kMax32;
    want += want < 0 ? kMax32 : 0;
    EXPECT_EQ(got.raw(i), want) << "of " << x[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ModuloOnBackends,
                         ::testing::Values("Interpreter", "CPU", "CPU512"));

} // namespace

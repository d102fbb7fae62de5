// Rows of NaN and of infinities through the reductions and arg-max/min,
// average-pool windows that lie wholly in the pads and the sigmoid's
// subnormal tail, on the interpreter and
// on the CPU backend at both of its vector widths (the 512-bit programs
// skip on a host without AVX-512). Expected values are NumPy's (fmax and
// fmin reductions, argmax and argmin) worked out by hand.

#include "BackendTargets.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

using EK = ElemKind;

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();
const float big = std::numeric_limits<float>::max();

using test::nameOf;
using test::Target;

class OnEveryBackend : public test::OnTargets {};

template <class E> void setValues(Tensor *T, const std::vector<E> &values) {
  auto H = T->getHandle<E>();
  ASSERT_EQ(H.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
}

::testing::AssertionResult sameFloats(const Tensor &T,
                                      const std::vector<float> &want) {
  auto H = T.getHandle<float>();
  if (H.size() != want.size()) {
    return ::testing::AssertionFailure() << H.size() << " elements";
  }
  for (size_t i = 0; i < want.size(); ++i) {
    const float got = H.raw(i);
    if (std::isnan(want[i]) ? !std::isnan(got) : got != want[i]) {
      return ::testing::AssertionFailure()
             << "element " << i << " is " << got << ", expected " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// A group holding a number gives the extreme of its numbers; one holding
// only NaN gives NaN.
TEST_P(OnEveryBackend, GroupsOfNaNAloneReduceToNaN) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(EK::FloatTy, {6, 2}, "x", false);
  auto *mx = F->createSave("mx", F->createBatchedReduceMax("max", x, {1}));
  auto *mn = F->createSave("mn", F->createBatchedReduceMin("min", x, {1}));
  auto *all = F->createSave("all", F->createBatchedReduceMax("all", x, {0, 1}));
  auto *y = M.createPlaceholder(EK::FloatTy, {2, 3}, "y", false);
  auto *cols = F->createSave("cols", F->createBatchedReduceMin("cols", y, {0}));
  PlaceholderBindings bindings;
  setValues<float>(bindings.allocate(x),
                   {nan, nan, nan, 1, 2, nan, -inf, nan, nan, inf, 3, -4});
  setValues<float>(bindings.allocate(y), {nan, nan, nan, nan, -7, nan});
  for (SaveNode *S : {mx, mn, all, cols}) {
    bindings.allocate(S->getPlaceholder());
  }
  run(F, bindings);
  EXPECT_TRUE(sameFloats(*bindings.get(mx->getPlaceholder()),
                         {nan, 1, 2, -inf, inf, 3}));
  EXPECT_TRUE(sameFloats(*bindings.get(mn->getPlaceholder()),
                         {nan, 1, 2, -inf, inf, -4}));
  EXPECT_TRUE(sameFloats(*bindings.get(all->getPlaceholder()), {inf}));
  EXPECT_TRUE(
      sameFloats(*bindings.get(cols->getPlaceholder()), {nan, -7, nan}));
}

// The first position of the extreme value, which may be the extreme finite
// value beside infinities; a row of infinities or of NaN gives 0.
TEST_P(OnEveryBackend, ArgExtremesFindTheExtremeFiniteValue) {
  struct Case {
    const char *what;
    std::vector<float> row;
    int64_t argMax, argMin;
  };
  std::vector<Case> cases = {
      {"lowest finite among -inf", {-inf, -big, -inf, -inf}, 1, 0},
      {"largest finite among +inf", {inf, big, inf, 5}, 0, 3},
      {"largest finite beside +inf", {inf, big, inf}, 0, 1},
      {"only -inf", {-inf, -inf}, 0, 0},
      {"only +inf", {inf, inf, inf}, 0, 0},
      {"only NaN", {nan, nan, nan, nan}, 0, 0},
      {"NaN passed over", {nan, 2, nan, 5}, 3, 1},
      {"1 and +inf", {1, inf}, 1, 0},
  };
  {
    std::vector<float> lo(37, -inf), hi(37, inf);
    lo[30] = -std::numeric_limits<float>::max();
    hi[30] = std::numeric_limits<float>::max();
    cases.push_back({"37 of -inf, the lowest float at 30", lo, 30, 0});
    cases.push_back({"37 of +inf, the largest float at 30", hi, 0, 30});
  }
  for (const Case &c : cases) {
    for (EK index : {EK::Int64ITy, EK::Int32ITy}) {
      SCOPED_TRACE(std::string(c.what) +
                   (index == EK::Int32ITy ? ", index32" : ", index64"));
      // The row along the middle axis of [2, n, 3].
      const dim_t n = dim_t(c.row.size());
      Module M;
      Function *F = M.createFunction("f");
      auto *x = M.createPlaceholder(EK::FloatTy, {2, n, 3}, "x", false);
      auto *amax =
          F->createSave("amax", F->createArgMax("amax", x, 1, false, index));
      auto *amin =
          F->createSave("amin", F->createArgMin("amin", x, 1, true, index));
      PlaceholderBindings bindings;
      auto X = bindings.allocate(x)->getHandle<float>();
      for (dim_t o = 0; o < 2; ++o) {
        for (dim_t a = 0; a < n; ++a) {
          for (dim_t i = 0; i < 3; ++i) {
            X.at({o, a, i}) = c.row[a];
          }
        }
      }
      bindings.allocate(amax->getPlaceholder());
      bindings.allocate(amin->getPlaceholder());
      run(F, bindings);
      for (auto [save, want] :
           {std::make_pair(amax, c.argMax), std::make_pair(amin, c.argMin)}) {
        const Tensor *T = bindings.get(save->getPlaceholder());
        ASSERT_EQ(T->size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
          const int64_t got = index == EK::Int32ITy
                                  ? T->getHandle<int32_t>().raw(i)
                                  : T->getHandle<int64_t>().raw(i);
          EXPECT_EQ(got, want) << save->getName().str() << " element " << i;
        }
      }
    }
  }
}

// A window wholly in the pads, the pads not counted, has no element to
// average: it gives real zero (the offset's code for int8), as every
// window of a zero divisor does.
TEST_P(OnEveryBackend, WindowsWhollyInThePadsGiveZero) {
  for (EK kind : {EK::FloatTy, EK::Int8QTy}) {
    SCOPED_TRACE(Type::getElementName(kind).str());
    Module M;
    Function *F = M.createFunction("f");
    const bool q = kind == EK::Int8QTy;
    TypeRef inTy = q ? M.uniqueType(kind, {1, 2, 2, 1}, 0.5f, 3)
                     : M.uniqueType(kind, {1, 2, 2, 1});
    // Stride 2 and pads of 2 around a 2 x 2 input: of the 3 x 3 windows
    // only the middle one reads the input.
    TypeRef outTy = q ? M.uniqueType(kind, {1, 3, 3, 1}, 0.25f, -5)
                      : M.uniqueType(kind, {1, 3, 3, 1});
    auto *x = M.createPlaceholder(inTy, "x", false);
    auto *pool = F->createAvgPool("pool", x, outTy, {2, 2}, {2, 2},
                                  {2, 2, 2, 2}, NHWC, false);
    auto *save = F->createSave("out", pool);
    PlaceholderBindings bindings;
    Tensor *X = bindings.allocate(x);
    if (q) {
      setValues<int8_t>(X, {5, 7, 9, 11});
    } else {
      setValues<float>(X, {1, 2, 3, 4});
    }
    bindings.allocate(save->getPlaceholder());
    run(F, bindings);
    const Tensor *out = bindings.get(save->getPlaceholder());
    for (size_t i = 0; i < 9; ++i) {
      SCOPED_TRACE(i);
      if (q) {
        // The middle window: ((5 + 7 + 9 + 11) / 4 - 3) * 0.5 / 0.25 = 10,
        // stored as 10 - 5.
        EXPECT_EQ(out->getHandle<int8_t>().raw(i), i == 4 ? 5 : -5);
      } else {
        const float v = out->getHandle<float>().raw(i);
        EXPECT_EQ(v, i == 4 ? 2.5f : 0.0f);
        EXPECT_FALSE(std::signbit(v));
      }
    }
  }
}

// The sigmoid's far tail, where e^-x overflows and the result e^x / (1 +
// e^x) runs through the subnormals down to 0: each backend within two
// units in the last place of float (of the smallest subnormal below the
// normal range) of the double-precision function, -inf giving 0 and +inf 1.
// The interpreter gave 0 from -88.8 down.
TEST_P(OnEveryBackend, SigmoidReachesTheSubnormals) {
  const std::vector<float> xs = {-80.0f,  -87.0f,  -88.7f, -88.8f, -89.0f,
                                 -90.0f,  -95.5f,  -100.0f, -103.0f,
                                 -103.9f, -104.0f, -110.0f, -inf,   inf,
                                 0.0f,    17.0f,   -16.7f};
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(EK::FloatTy, {dim_t(xs.size())}, "x", false);
  auto *save = F->createSave("out", F->createSigmoid("sigmoid", x));
  PlaceholderBindings bindings;
  setValues<float>(bindings.allocate(x), xs);
  bindings.allocate(save->getPlaceholder());
  run(F, bindings);
  auto got = bindings.get(save->getPlaceholder())->getHandle<float>();
  for (size_t i = 0; i < xs.size(); ++i) {
    const double e = std::exp(double(xs[i]));
    const double want = std::isinf(e) ? 1.0 : e / (1.0 + e);
    int exp2 = 0;
    std::frexp(want, &exp2);
    // A unit in the last place of float at want, 2^-149 below 2^-126.
    const double ulp = std::ldexp(1.0, std::max(exp2 - 1, -126) - 23);
    EXPECT_LE(std::fabs(double(got.raw(i)) - want), 2 * ulp)
        << "sigmoid(" << xs[i] << ") = " << got.raw(i) << ", expected "
        << want;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, OnEveryBackend,
                         ::testing::Values(Target::Interpreter, Target::CPU,
                                           Target::CPU512),
                         [](const ::testing::TestParamInfo<Target> &info) {
                           return std::string(nameOf(info.param));
                         });

} // namespace

// Max pools over windows of NaN, infinities and zeros of both signs, and
// sums and means of -0, on the interpreter and on the CPU backend at both
// of its vector widths (the 512-bit programs skip on a host without
// AVX-512). Expected values come from the definitions, written out in the
// test: the maximum of a window's numbers (NaN passed over, the last of
// equal maxima taken, NaN where the window holds no number, as NumPy's fmax
// reduction gives it; 0 at position 0 for a window wholly in the pads, as
// the int8 form and the average pools give), IEEE sums, whose zero is -0
// only when every term is -0 (-0 is the identity of the addition), and
// average pools, whose sums start from +0 as ONNX Runtime's do, so that no
// mean of zeros is -0.

#include "BackendTargets.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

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

using test::nameOf;
using test::Target;

class MaxPoolAndSums : public test::OnTargets {};

/// The same value, NaN for NaN, with the same sign of zero.
::testing::AssertionResult sameValue(float got, float want) {
  if (std::isnan(want)
          ? std::isnan(got)
          : got == want && std::signbit(got) == std::signbit(want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " for " << want;
}

/// The maximum of a window from its definition and where it lies: the
/// largest number, the last of equal ones (+0 counting above -0 only when
/// later); a window without a number gives its last NaN.
struct WindowMax {
  float value;
  size_t at;
};
WindowMax maxOf(const std::vector<float> &v) {
  WindowMax m{nan, 0};
  bool number = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) {
      if (!number) {
        m = {v[i], i};
      }
      continue;
    }
    if (!number || v[i] >= m.value) {
      m = {v[i], i};
    }
    number = true;
  }
  return m;
}

// Windows of four along W, one window of pads before the first and after
// the last, with and without the argmax; 1, 9 and 17 channels, so that both
// vector widths of the CPU kernel take whole vectors and a tail. A window
// of pads gave NaN for float (the int8 form gave 0), with an argmax of 0.
TEST_P(MaxPoolAndSums, MaxPoolPassesOverNaNAndGivesNaNForNoNumber) {
  const std::vector<std::vector<float>> windows = {
      {nan, 5, 3, 1},         {5, nan, 3, nan},     {nan, nan, nan, nan},
      {nan, -inf, -7, nan},   {-inf, -inf, -inf, -inf},
      {nan, nan, nan, -inf},  {nan, 2, 2, nan},     {-0.0f, 0.0f, -1, -2},
      {0.0f, -0.0f, nan, -1}, {nan, -0.0f, nan, nan}, {1, 2, 3, nan},
      {-3, -3, nan, -3},      {nan, nan, 6, nan},
  };
  const dim_t k = 4, count = dim_t(windows.size());
  for (dim_t C : {dim_t(1), dim_t(9), dim_t(17)}) {
    for (bool saveArgmax : {false, true}) {
      SCOPED_TRACE(std::to_string(C) + " channels" +
                   (saveArgmax ? ", with argmax" : ""));
      Module M;
      Function *F = M.createFunction("f");
      Placeholder *x =
          M.createPlaceholder(EK::FloatTy, {1, 1, count * k, C}, "x", false);
      MaxPoolNode *pool = F->createMaxPool("pool", x, {1, k}, {1, k},
                                           {0, k, 0, k}, EK::Int64ITy, NHWC);
      SaveNode *max = F->createSave("max", pool->getResult());
      SaveNode *argmax =
          saveArgmax ? F->createSave("argmax", pool->getArgmax()) : nullptr;
      PlaceholderBindings bindings;
      auto X = bindings.allocate(x)->getHandle<float>();
      // Channel c of window w holds window (w + c) of the list.
      auto windowOf = [&](dim_t w, dim_t c) -> const std::vector<float> & {
        return windows[(w + c) % count];
      };
      for (dim_t w = 0; w < count; ++w) {
        for (dim_t i = 0; i < k; ++i) {
          for (dim_t c = 0; c < C; ++c) {
            X.raw((w * k + i) * C + c) = windowOf(w, c)[i];
          }
        }
      }
      bindings.allocate(max->getPlaceholder());
      if (argmax) {
        bindings.allocate(argmax->getPlaceholder());
      }
      run(F, bindings);
      auto got = bindings.get(max->getPlaceholder())->getHandle<float>();
      for (dim_t c = 0; c < C; ++c) {
        for (dim_t o : {dim_t(0), count + 1}) {
          EXPECT_TRUE(sameValue(got.raw(o * C + c), 0.0f))
              << "window of pads " << o << ", channel " << c;
          if (argmax) {
            EXPECT_EQ(bindings.get(argmax->getPlaceholder())
                          ->getHandle<int64_t>()
                          .raw(o * C + c),
                      0);
          }
        }
      }
      for (dim_t w = 0; w < count; ++w) {
        for (dim_t c = 0; c < C; ++c) {
          const std::vector<float> &v = windowOf(w, c);
          SCOPED_TRACE("window " + ::testing::PrintToString(v));
          const WindowMax want = maxOf(v);
          const size_t o = size_t(w + 1) * C + c;
          EXPECT_TRUE(sameValue(got.raw(o), want.value));
          if (argmax) {
            EXPECT_EQ(bindings.get(argmax->getPlaceholder())
                          ->getHandle<int64_t>()
                          .raw(o),
                      int64_t((w * k + want.at) * C + c));
          }
        }
      }
    }
  }
}

/// The columns of a [rows, columns] batch: each a group of a reduction over
/// axis 0, and its expected sum.
struct Column {
  std::vector<float> values;
  float sum;
};

// ReduceSum and ReduceMean over groups of zeros and of numbers that cancel:
// a group of -0 alone sums to -0 (it gave +0, the start of the sum), any
// other zero sum is +0. Twenty columns: whole vectors and a tail at both
// CPU widths; the sums along the rows (axis 1) take the same groups one
// element after another; float16 and bfloat16 on the interpreter too. The
// sums are multiples of the count, so that every mean is exact.
TEST_P(MaxPoolAndSums, SumsOfNegativeZeroAreNegativeZero) {
  const float z = -0.0f;
  const std::vector<Column> groups = {
      {{z, z, z}, z},  {{z, 0, z}, 0},   {{0, 0, 0}, 0},  {{z, 1, -1}, 0},
      {{1, z, -1}, 0}, {{z, z, 3}, 3},   {{-3, z, z}, -3}, {{z, 6, z}, 6},
  };
  const dim_t rows = 3, columns = 20;
  std::vector<EK> elementKinds = {EK::FloatTy};
  if (GetParam() == Target::Interpreter) {
    elementKinds.push_back(EK::Float16Ty);
    elementKinds.push_back(EK::BFloat16Ty);
  }
  for (EK kind : elementKinds) {
    SCOPED_TRACE(Type::getElementName(kind).str());
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(kind, {rows, columns}, "x", false);
    Placeholder *xt = M.createPlaceholder(kind, {columns, rows}, "xt", false);
    SaveNode *sum0 =
        F->createSave("sum0", F->createBatchedReduceAdd("s0", x, {0}));
    SaveNode *mean0 =
        F->createSave("mean0", F->createBatchedReduceMean("m0", x, {0}));
    SaveNode *sum1 =
        F->createSave("sum1", F->createBatchedReduceAdd("s1", xt, {1}));
    SaveNode *mean1 =
        F->createSave("mean1", F->createBatchedReduceMean("m1", xt, {1}));
    // Both axes at once: a group of every element.
    SaveNode *all =
        F->createSave("all", F->createBatchedReduceAdd("all", x, {0, 1}));
    PlaceholderBindings bindings;
    Tensor *X = bindings.allocate(x), *XT = bindings.allocate(xt);
    auto set = [&](Tensor *T, size_t i, float v) {
      if (kind == EK::FloatTy) {
        T->getHandle<float>().raw(i) = v;
      } else if (kind == EK::Float16Ty) {
        T->getHandle<float16>().raw(i) = float16(v);
      } else {
        T->getHandle<bfloat16>().raw(i) = bfloat16(v);
      }
    };
    auto get = [&](SaveNode *S, size_t i) {
      const Tensor *T = bindings.get(S->getPlaceholder());
      if (kind == EK::FloatTy) {
        return T->getHandle<float>().raw(i);
      }
      if (kind == EK::Float16Ty) {
        return float(T->getHandle<float16>().raw(i));
      }
      return float(T->getHandle<bfloat16>().raw(i));
    };
    for (dim_t c = 0; c < columns; ++c) {
      const Column &col = groups[c % groups.size()];
      for (dim_t r = 0; r < rows; ++r) {
        set(X, r * columns + c, col.values[r]);
        set(XT, c * rows + r, col.values[r]);
      }
    }
    for (SaveNode *S : {sum0, mean0, sum1, mean1, all}) {
      bindings.allocate(S->getPlaceholder());
    }
    run(F, bindings);
    for (dim_t c = 0; c < columns; ++c) {
      const Column &col = groups[c % groups.size()];
      SCOPED_TRACE("column " + ::testing::PrintToString(col.values));
      EXPECT_TRUE(sameValue(get(sum0, c), col.sum));
      EXPECT_TRUE(sameValue(get(sum1, c), col.sum));
      EXPECT_TRUE(sameValue(get(mean0, c), col.sum / float(rows)));
      EXPECT_TRUE(sameValue(get(mean1, c), col.sum / float(rows)));
    }
    float total = 0;
    for (dim_t c = 0; c < columns; ++c) {
      const Column &col = groups[c % groups.size()];
      total += col.sum;
    }
    EXPECT_TRUE(sameValue(get(all, 0), total));
  }
}

// A batch of -0 alone, summed over each axis and over both: -0 everywhere.
TEST_P(MaxPoolAndSums, ReductionsOfABatchOfNegativeZero) {
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *x = M.createPlaceholder(EK::FloatTy, {2, 3, 17}, "x", false);
  std::vector<SaveNode *> saves = {
      F->createSave("a", F->createBatchedReduceAdd("a", x, {0})),
      F->createSave("b", F->createBatchedReduceAdd("b", x, {1})),
      F->createSave("c", F->createBatchedReduceAdd("c", x, {2})),
      F->createSave("d", F->createBatchedReduceAdd("d", x, {0, 1, 2})),
      F->createSave("e", F->createBatchedReduceMean("e", x, {1, 2})),
      F->createSave("f", F->createBatchedReduceMean("f", x, {0, 1, 2}))};
  PlaceholderBindings bindings;
  auto X = bindings.allocate(x)->getHandle<float>();
  for (size_t i = 0; i < X.size(); ++i) {
    X.raw(i) = -0.0f;
  }
  for (SaveNode *S : saves) {
    bindings.allocate(S->getPlaceholder());
  }
  run(F, bindings);
  for (SaveNode *S : saves) {
    auto H = bindings.get(S->getPlaceholder())->getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      EXPECT_TRUE(sameValue(H.raw(i), -0.0f))
          << S->getName().str() << " element " << i;
    }
  }
}

// Average pools of -0 and of zeros that cancel: each mean is the IEEE sum
// from +0 divided by the count, so a window of -0 alone gives +0 (the CPU
// kernels gave -0 on some channels, +0 on others of one node). Windows of
// four along W, with pads counted and not, a window of the whole row (the
// form a global average pool takes) and the adaptive pool; 1, 8, 9 and 17
// channels, so that both vector widths take whole vectors and tails.
TEST_P(MaxPoolAndSums, AveragePoolsOfNegativeZeroArePositiveZero) {
  const float z = -0.0f;
  const std::vector<std::vector<float>> windows = {
      {z, z, z, z}, {z, 0, z, z}, {1, z, -1, z}, {z, z, 2, z}, {z, -4, z, z},
  };
  const dim_t k = 4, count = dim_t(windows.size());
  auto mean = [](const std::vector<float> &v, size_t from, size_t to,
                 float divisor) {
    float sum = 0.0f;
    for (size_t i = from; i < to; ++i) {
      sum += v[i];
    }
    return sum / divisor;
  };
  for (dim_t C : {dim_t(1), dim_t(8), dim_t(9), dim_t(17)}) {
    SCOPED_TRACE(std::to_string(C) + " channels");
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x =
        M.createPlaceholder(EK::FloatTy, {1, 1, count * k, C}, "x", false);
    // Windows of four, and two of them cut in half by the pads.
    SaveNode *counted = F->createSave(
        "counted", F->createAvgPool("counted", x, {1, k}, {1, k},
                                    {0, 2, 0, 2}, NHWC, true));
    SaveNode *inside = F->createSave(
        "inside", F->createAvgPool("inside", x, {1, k}, {1, k}, {0, 2, 0, 2},
                                   NHWC, false));
    SaveNode *whole = F->createSave(
        "whole", F->createAvgPool("whole", x, {1, count * k}, {1, 1},
                                  {0, 0, 0, 0}, NHWC, true));
    SaveNode *adaptive = F->createSave(
        "adaptive",
        F->createAdaptiveAvgPool("adaptive", x,
                                 M.uniqueType(EK::FloatTy, {1, 1, count, C})));
    PlaceholderBindings bindings;
    auto X = bindings.allocate(x)->getHandle<float>();
    // Channel c holds the windows from window c on, in turn: row element j
    // of channel c is rows[c][j].
    std::vector<std::vector<float>> rows(C);
    for (dim_t c = 0; c < C; ++c) {
      for (dim_t w = 0; w < count; ++w) {
        const std::vector<float> &v = windows[(w + c) % count];
        rows[c].insert(rows[c].end(), v.begin(), v.end());
      }
      for (dim_t j = 0; j < count * k; ++j) {
        X.raw(j * C + c) = rows[c][j];
      }
    }
    for (SaveNode *S : {counted, inside, whole, adaptive}) {
      bindings.allocate(S->getPlaceholder());
    }
    run(F, bindings);
    auto out = [&](SaveNode *S) {
      return bindings.get(S->getPlaceholder())->getHandle<float>();
    };
    const dim_t n = count * k;
    for (dim_t c = 0; c < C; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      const std::vector<float> &r = rows[c];
      // The windows at -2, 2, 6, ...: the first and the last half in the
      // pads.
      for (dim_t o = 0; o <= count; ++o) {
        const size_t from = o == 0 ? 0 : size_t(o * k - 2);
        const size_t to = std::min<size_t>(n, size_t(o * k + 2));
        EXPECT_TRUE(sameValue(out(counted).raw(o * C + c),
                              mean(r, from, to, float(k))))
            << "counted, window " << o;
        EXPECT_TRUE(sameValue(out(inside).raw(o * C + c),
                              mean(r, from, to, float(to - from))))
            << "inside, window " << o;
      }
      EXPECT_TRUE(sameValue(out(whole).raw(c), mean(r, 0, n, float(n))));
      for (dim_t o = 0; o < count; ++o) {
        EXPECT_TRUE(sameValue(out(adaptive).raw(o * C + c),
                              mean(r, o * k, (o + 1) * k, float(k))))
            << "adaptive, window " << o;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MaxPoolAndSums,
                         ::testing::Values(Target::Interpreter, Target::CPU,
                                           Target::CPU512),
                         [](const ::testing::TestParamInfo<Target> &info) {
                           return std::string(nameOf(info.param));
                         });

} // namespace

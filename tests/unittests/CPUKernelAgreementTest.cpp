// Nodes whose CPU kernels computed other values than the interpreter, each
// against the arithmetic written out in the test on both backends: what
// the kernels do not take is refused by the CPU backend at compile time,
// the rest agrees with the interpreter and the definition.

#include "EveryTarget.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Quantization/Quantization.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;
using tarq::test::everyTarget;
using tarq::test::Target;

namespace {

using EK = ElemKind;

const char *const bothBackends[] = {"CPU", "Interpreter"};

using BackendRun = BackendOutcome;

BackendRun runOn(const char *backend, Function *F,
                 const PlaceholderBindings &inputs,
                 const std::vector<Placeholder *> &outputs) {
  BackendRun run = runOnBackend(backend, F, inputs, outputs);
  EXPECT_NE(run.error, "no backend");
  return run;
}

template <class E> void setValues(Tensor *T, const std::vector<E> &values) {
  auto H = T->getHandle<E>();
  ASSERT_EQ(H.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
}

template <class E> std::vector<double> valuesOf(const Tensor &T) {
  auto H = T.getHandle<E>();
  std::vector<double> v;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    v.push_back(double(H.raw(i)));
  }
  return v;
}

//===----------------------------------------------------------------------===//
// Pools the CPU kernels do not take
//===----------------------------------------------------------------------===//

// The CPU pooling kernels read four NHWC dimensions: a 3-D (NTHWC) average
// pool and a channels-first pool are refused at compile time, naming the
// node, where they were pooled over the wrong axes (the mean of 1..8 over
// a 2x2x2 window came out as 4; it is 4.5, as the interpreter gives).
TEST(CPUKernelAgreement, PoolsTheKernelsDoNotTakeAreRefused) {
  struct Case {
    const char *name;
    EK kind;
    std::vector<dim_t> dims;
    std::vector<unsigned> kernels, strides, pads;
    unsigned layout;
    bool max;
    /// The interpreter's result for the input 1, 2, ..., n, in stored
    /// values (scale 1, offset 0 for i8).
    std::vector<double> want;
  } cases[] = {
      {"float NTHWC average of 1..8", EK::FloatTy, {1, 2, 2, 2, 1}, {2, 2, 2},
       {1, 1, 1}, {0, 0, 0, 0, 0, 0}, NTHWC, false, {4.5}},
      // 4.5 rounded away from zero, as the 2-D pools round.
      {"int8 NTHWC average of 1..8", EK::Int8QTy, {1, 2, 2, 2, 1}, {2, 2, 2},
       {1, 1, 1}, {0, 0, 0, 0, 0, 0}, NTHWC, false, {5}},
      {"float NCHW average, two channels", EK::FloatTy, {1, 2, 2, 2}, {2, 2},
       {1, 1}, {0, 0, 0, 0}, NCHW, false, {2.5, 6.5}},
      {"float NCHW maximum, two channels", EK::FloatTy, {1, 2, 2, 2}, {2, 2},
       {1, 1}, {0, 0, 0, 0}, NCHW, true, {4, 8}},
      {"int8 NCHW maximum, two channels", EK::Int8QTy, {1, 2, 2, 2}, {2, 2},
       {1, 1}, {0, 0, 0, 0}, NCHW, true, {4, 8}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Module M;
    Function *F = M.createFunction("f");
    TypeRef ty = c.kind == EK::FloatTy ? M.uniqueType(c.kind, c.dims)
                                       : M.uniqueType(c.kind, c.dims, 1.0f, 0);
    Placeholder *x = M.createPlaceholder(ty, "x", false);
    // One window over the spatial axes of every channel.
    std::vector<dim_t> outDims(c.dims.size(), 1);
    outDims[c.layout == NCHW ? 1 : c.dims.size() - 1] =
        c.dims[c.layout == NCHW ? 1 : c.dims.size() - 1];
    TypeRef outTy = c.kind == EK::FloatTy
                        ? M.uniqueType(c.kind, outDims)
                        : M.uniqueType(c.kind, outDims, 1.0f, 0);
    Node *pool =
        c.max ? F->addNode(new MaxPoolNode(
                    "pool", outTy, M.uniqueType(EK::Int64ITy, outDims), x,
                    c.kernels, c.strides, c.pads, c.layout))
              : static_cast<Node *>(F->createAvgPool(
                    "pool", x, outTy, c.kernels, c.strides, c.pads,
                    ConvolutionLayout(c.layout), false));
    auto *save = F->createSave("out", pool->getNthResult(0));
    ASSERT_TRUE(F->verify());
    PlaceholderBindings inputs;
    Tensor *X = inputs.allocate(x);
    for (size_t i = 0; i < X->size(); ++i) {
      if (c.kind == EK::FloatTy) {
        X->getHandle<float>().raw(i) = float(i + 1);
      } else {
        X->getHandle<int8_t>().raw(i) = int8_t(i + 1);
      }
    }
    testing::internal::CaptureStderr();
    BackendRun cpu = runOn("CPU", F, inputs, {save->getPlaceholder()});
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(cpu.error.find("Unsupported node"), std::string::npos)
        << (cpu.error.empty() ? "the CPU backend runs it" : cpu.error);
    // The node is named, in the error or in the report before it.
    EXPECT_TRUE(cpu.error.find("'pool'") != std::string::npos ||
                report.find("Name : pool") != std::string::npos)
        << cpu.error << report;
    BackendRun interpreter = runOn("Interpreter", F, inputs, {save->getPlaceholder()});
    ASSERT_EQ(interpreter.error, "");
    EXPECT_EQ(c.kind == EK::FloatTy
                  ? valuesOf<float>(interpreter.outputs[0])
                  : valuesOf<int8_t>(interpreter.outputs[0]),
              c.want);
  }
}

//===----------------------------------------------------------------------===//
// Non-maximum suppression of equal scores
//===----------------------------------------------------------------------===//

/// The boxes one class keeps: candidates (scores above \p minScore) by
/// falling score, equal scores by box, each kept unless a kept box overlaps
/// it by more than \p iou of their union, at most \p K.
std::vector<int64_t> keptBoxes(const std::vector<std::array<float, 4>> &boxes,
                               const std::vector<float> &scores, size_t K,
                               float iou, float minScore) {
  std::vector<size_t> order;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > minScore) {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  auto span = [](float a, float b) {
    return std::make_pair(std::min(a, b), std::max(a, b));
  };
  auto overlaps = [&](size_t a, size_t b) {
    const auto ya = span(boxes[a][0], boxes[a][2]),
               xa = span(boxes[a][1], boxes[a][3]);
    const auto yb = span(boxes[b][0], boxes[b][2]),
               xb = span(boxes[b][1], boxes[b][3]);
    const float h = std::max(0.0f, std::min(ya.second, yb.second) -
                                       std::max(ya.first, yb.first));
    const float w = std::max(0.0f, std::min(xa.second, xb.second) -
                                       std::max(xa.first, xb.first));
    const float inter = h * w;
    const float areaA = (ya.second - ya.first) * (xa.second - xa.first);
    const float areaB = (yb.second - yb.first) * (xb.second - xb.first);
    return inter > 0 && inter / (areaA + areaB - inter) > iou;
  };
  std::vector<int64_t> kept;
  for (size_t i : order) {
    if (kept.size() == K) {
      break;
    }
    if (std::none_of(kept.begin(), kept.end(),
                     [&](int64_t k) { return overlaps(size_t(k), i); })) {
      kept.push_back(int64_t(i));
    }
  }
  return kept;
}

// Candidates of equal score are taken by box, on both backends, so that a
// network selects the same boxes on each: six boxes scoring 0.5 in three
// clusters kept 0, 3, 5 on the CPU backend and 0, 5, 4 on the interpreter,
// which took equal scores in the order of its heap.
TEST(CPUKernelAgreement, NonMaxSuppressionTakesEqualScoresByBox) {
  using Box = std::array<float, 4>;
  // Boxes 0 to 2 overlap by nine tenths, 3 and 4 too, 5 stands apart.
  const std::vector<Box> clusters = {{0, 0, 2, 2},           {0, 0.1f, 2, 2.1f},
                                     {0.1f, 0, 2.1f, 2},     {10, 10, 12, 12},
                                     {10, 10.1f, 12, 12.1f}, {20, 20, 22, 22}};
  std::vector<Box> apart;
  for (int i = 0; i < 7; ++i) {
    const float o = 10.0f * float(i);
    apart.push_back({o, o, o + 1, o + 1});
  }
  struct Case {
    const char *name;
    std::vector<Box> boxes;
    std::vector<float> scores;
    size_t K;
  } cases[] = {
      {"six equal scores in three clusters",
       clusters,
       {0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
       6},
      {"equal scores apart, fewer kept than candidates",
       apart,
       {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
       4},
      {"ties among several scores",
       apart,
       {0.9f, 0.5f, 0.9f, 0.5f, 0.7f, 0.5f, 0.9f},
       7},
      {"ties in clusters under higher scores",
       clusters,
       {0.5f, 0.8f, 0.8f, 0.5f, 0.5f, 0.8f},
       6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const dim_t N = dim_t(c.scores.size());
    const std::vector<int64_t> want =
        keptBoxes(c.boxes, c.scores, c.K, 0.5f, 0.0f);
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *boxes =
        M.createPlaceholder(EK::FloatTy, {N, 4}, "boxes", false);
    Placeholder *scores =
        M.createPlaceholder(EK::FloatTy, {N}, "scores", false);
    auto *nms = F->createNonMaxSuppressionV4("nms", boxes, scores, 0,
                                             int64_t(c.K), 0.5f, 0.0f);
    auto *indices = F->createSave("indices", nms->getIndices());
    auto *counts = F->createSave("counts", nms->getNumberOfSelectedIndices());
    PlaceholderBindings inputs;
    std::vector<float> flat;
    for (const Box &b : c.boxes) {
      flat.insert(flat.end(), b.begin(), b.end());
    }
    setValues(inputs.allocate(boxes), flat);
    setValues(inputs.allocate(scores), c.scores);
    std::vector<std::vector<double>> outputs;
    for (const char *backend : bothBackends) {
      SCOPED_TRACE(backend);
      BackendRun run =
          runOn(backend, F, inputs,
                {indices->getPlaceholder(), counts->getPlaceholder()});
      ASSERT_EQ(run.error, "");
      const std::vector<double> got = valuesOf<int64_t>(run.outputs[0]);
      ASSERT_EQ(valuesOf<int64_t>(run.outputs[1])[0], double(want.size()));
      EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + want.size()),
                std::vector<double>(want.begin(), want.end()));
      outputs.push_back(got);
    }
    // The padding rows agree too.
    EXPECT_EQ(outputs[0], outputs[1]);
  }
}

//===----------------------------------------------------------------------===//
// Softmax of rank other than 2
//===----------------------------------------------------------------------===//

// A softmax normalises the rows of an [N, C] tensor: of any other rank it
// is refused at verification, on every backend. The CPU backend ran a 3-D
// one over the wrong extents, leaving most of its output unwritten, where
// the interpreter refused it only at run time.
TEST(CPUKernelAgreement, SoftMaxOfRankOtherThanTwoIsRefused) {
  const std::vector<std::vector<dim_t>> shapes = {
      {6}, {2, 3, 4}, {2, 1, 3, 4}, {1, 2, 1, 2, 1, 3}, {3, 4}};
  for (const std::vector<dim_t> &dims : shapes) {
    SCOPED_TRACE(::testing::PrintToString(dims));
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(EK::FloatTy, dims, "x", false);
    std::vector<dim_t> selDims = dims;
    selDims.back() = 1;
    Placeholder *sel = M.createPlaceholder(EK::Int64ITy, selDims, "sel", false);
    auto *save = F->createSave("out", F->createSoftMax("sm", x, sel));
    const bool twoD = dims.size() == 2;
    testing::internal::CaptureStderr();
    const bool verifies = F->verify();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(verifies, twoD);
    if (!twoD) {
      EXPECT_NE(report.find("Input must be a 2D tensor"), std::string::npos)
          << report;
    }
    PlaceholderBindings inputs;
    Tensor *X = inputs.allocate(x);
    auto H = X->getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      H.raw(i) = float(int(i % 5) - 2);
    }
    inputs.allocate(sel)->zero();
    for (const char *backend : bothBackends) {
      SCOPED_TRACE(backend);
      testing::internal::CaptureStderr();
      BackendRun run = runOn(backend, F, inputs, {save->getPlaceholder()});
      testing::internal::GetCapturedStderr();
      if (!twoD) {
        EXPECT_NE(run.error, "") << "the function compiles and runs";
        continue;
      }
      ASSERT_EQ(run.error, "");
      // Each row of 4: e^x / sum of e^x, in double.
      auto got = run.outputs[0].getHandle<float>();
      for (size_t r = 0; r < 3; ++r) {
        double sum = 0;
        for (size_t i = 0; i < 4; ++i) {
          sum += std::exp(double(H.raw(r * 4 + i)));
        }
        for (size_t i = 0; i < 4; ++i) {
          EXPECT_NEAR(got.raw(r * 4 + i),
                      std::exp(double(H.raw(r * 4 + i))) / sum, 1e-6);
        }
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Rescales of 16- and 32-bit data
//===----------------------------------------------------------------------===//

/// (q - inOffset) * inScale / outScale, each float operation rounded as
/// the interpreter rounds it, to nearest with ties to even, then the exact
/// + outOffset (as QuantizeLinear adds it), saturated to [lo, hi].
double rescaled(double q, float inScale, int32_t inOffset, float outScale,
                int32_t outOffset, double lo, double hi) {
  float x = float(int64_t(q) - int64_t(inOffset)) * inScale;
  x = x / outScale;
  const double r = double(std::nearbyint(x)) + double(outOffset);
  return std::min(hi, std::max(lo, r));
}

// A rescale keeps one step of its own at every width. With a nine-bit
// fixed-point factor the CPU backend gave 26137 where 26116 is right, and
// 109468 for 109382; at 8 bits, the digit classifier's rescale after its
// first max pool (a factor of 1.588 held as 407 / 256) gave -29 for 28,
// whose real value -29.549 is -30, and -21 for 33 (-21.61), -56 for 11,
// -2 for 45 and -83 for -6.
TEST(CPUKernelAgreement, RescaleKeepsOneStep) {
  struct Case {
    EK kind;
    float inScale;
    int32_t inOffset;
    float outScale;
    int32_t outOffset;
    std::vector<double> values;
    double lo, hi;
  } cases[] = {
      {EK::Int16QTy, 0.0031f, 3, 0.003085f, -2,
       {25992, 26000, -31000, 32767, -32768, 0, 3, 12345}, -32768, 32767},
      {EK::Int16QTy, 1.0f, 0, 0.5f, 0, {1000, 20000, -20000, 5, 7, -5}, -32768,
       32767},
      {EK::Int32QTy, 0.0041f, 11, 0.004086f, 3,
       {109000, 108997, -2000000000, 2147483647, -2147483648.0, 0, 77},
       -2147483648.0, 2147483647.0},
      {EK::Int8QTy, 0.023698663f, -34, 0.014924418f, -128,
       {28, 33, 11, 45, -6, 57, -34, -35, 127, -128}, -128, 127},
      // A factor below one; the ties 2.5 and -1.5 go to even (2, -2),
      // where the fixed-point form took them up (3, -1); 3.5 goes to 4.
      {EK::Int8QTy, 0.0084844595f, 8, 0.023698663f, -34,
       {127, -128, 50, -77, 9, 0}, -128, 127},
      {EK::Int8QTy, 1.0f, 0, 2.0f, 0, {5, -3, 7, 127, -128}, -128, 127},
      // A factor beyond float: every value but the offset saturates.
      {EK::Int8QTy, 1e30f, 0, 1e-30f, 0, {1, -1, 0, 127, -128}, -128, 127},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Type::getElementName(c.kind).str() + " " +
                 std::to_string(c.inScale) + " to " +
                 std::to_string(c.outScale));
    Module M;
    Function *F = M.createFunction("f");
    const dim_t n = dim_t(c.values.size());
    Placeholder *x = M.createPlaceholder(
        M.uniqueType(c.kind, {n}, c.inScale, c.inOffset), "x", false);
    auto *save = F->createSave(
        "out", F->createRescaleQuantized(
                   "rq", x, M.uniqueType(c.kind, {n}, c.outScale, c.outOffset)));
    PlaceholderBindings inputs;
    Tensor *X = inputs.allocate(x);
    for (dim_t i = 0; i < n; ++i) {
      if (c.kind == EK::Int8QTy) {
        X->getHandle<int8_t>().raw(i) = int8_t(c.values[i]);
      } else if (c.kind == EK::Int16QTy) {
        X->getHandle<int16_t>().raw(i) = int16_t(c.values[i]);
      } else {
        X->getHandle<int32_t>().raw(i) = int32_t(c.values[i]);
      }
    }
    for (const char *backend : bothBackends) {
      SCOPED_TRACE(backend);
      BackendRun run = runOn(backend, F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(run.error, "");
      const std::vector<double> got =
          c.kind == EK::Int8QTy    ? valuesOf<int8_t>(run.outputs[0])
          : c.kind == EK::Int16QTy ? valuesOf<int16_t>(run.outputs[0])
                                   : valuesOf<int32_t>(run.outputs[0]);
      for (dim_t i = 0; i < n; ++i) {
        EXPECT_EQ(got[i], rescaled(c.values[i], c.inScale, c.inOffset,
                                   c.outScale, c.outOffset, c.lo, c.hi))
            << c.values[i];
      }
    }
  }
}

// A 16-bit quantized HardSwish on the CPU backend (a table of the function
// over every input value) is the function of the real value, requantized:
// within one step of round(hardswish(x) / scale) + offset. It was up to 12
// steps off.
TEST(CPUKernelAgreement, Int16HardSwishFollowsTheRealValue) {
  Module M;
  Function *F = M.createFunction("f");
  const float inScale = 0.0004f, outScale = 0.00025f;
  const int32_t inOffset = -40, outOffset = 1200;
  std::vector<int16_t> values;
  for (int v = -32768; v <= 32767; v += 97) {
    values.push_back(int16_t(v));
  }
  values.push_back(32767);
  const dim_t n = dim_t(values.size());
  Placeholder *x = M.createPlaceholder(
      M.uniqueType(EK::Int16QTy, {n}, inScale, inOffset), "x", false);
  auto *save = F->createSave(
      "out", F->createHardSwish(
                 "hs", M.uniqueType(EK::Int16QTy, {n}, outScale, outOffset), x));
  PlaceholderBindings inputs;
  setValues(inputs.allocate(x), values);
  BackendRun run = runOn("CPU", F, inputs, {save->getPlaceholder()});
  ASSERT_EQ(run.error, "");
  auto got = run.outputs[0].getHandle<int16_t>();
  unsigned far = 0;
  for (dim_t i = 0; i < n; ++i) {
    const double real = (double(values[i]) - inOffset) * inScale;
    const double hs = real * std::min(6.0, std::max(0.0, real + 3)) / 6;
    const double want = std::min(
        32767.0, std::max(-32768.0, std::round(hs / outScale) + outOffset));
    if (std::fabs(double(got.raw(i)) - want) > 1 && far++ < 3) {
      ADD_FAILURE() << values[i] << " gives " << got.raw(i) << ", not " << want;
    }
  }
  EXPECT_EQ(far, 0u);
}

//===----------------------------------------------------------------------===//
// LengthsRangeFill past the lengths
//===----------------------------------------------------------------------===//

// The elements past the sum of the lengths are 0, whatever the output
// held before: the CPU backend left them as they were.
TEST(CPUKernelAgreement, LengthsRangeFillWritesZeroPastTheLengths) {
  struct Case {
    std::vector<int32_t> lengths;
    unsigned size;
    std::vector<int32_t> want;
  } cases[] = {
      {{2, 0, 1}, 7, {0, 1, 0, 0, 0, 0, 0}},
      {{3}, 4, {0, 1, 2, 0}},
      {{0, 0}, 3, {0, 0, 0}},
      {{1, 2, 3}, 6, {0, 0, 1, 0, 1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lengths));
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *lengths = M.createPlaceholder(
        EK::Int32ITy, {dim_t(c.lengths.size())}, "lengths", false);
    auto *save = F->createSave(
        "out", F->createLengthsRangeFill("fill", lengths, c.size));
    PlaceholderBindings inputs;
    setValues(inputs.allocate(lengths), c.lengths);
    // What the output held before the run.
    Tensor *out = inputs.allocate(save->getPlaceholder());
    for (size_t i = 0; i < out->size(); ++i) {
      out->getHandle<int32_t>().raw(i) = 77;
    }
    for (const char *backend : bothBackends) {
      SCOPED_TRACE(backend);
      BackendRun run = runOn(backend, F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(run.error, "");
      std::vector<double> want(c.want.begin(), c.want.end());
      EXPECT_EQ(valuesOf<int32_t>(run.outputs[0]), want);
    }
  }
}

//===----------------------------------------------------------------------===//
// Top-k with NaN
//===----------------------------------------------------------------------===//

/// The k largest of \p row, descending, equal values by ascending
/// position, every number before every NaN: the positions.
std::vector<size_t> topPositions(const std::vector<float> &row, size_t k) {
  std::vector<size_t> pos(row.size());
  std::iota(pos.begin(), pos.end(), 0);
  std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) {
    const bool an = std::isnan(row[a]), bn = std::isnan(row[b]);
    if (an || bn) {
      return !an && bn;
    }
    return row[a] > row[b];
  });
  pos.resize(k);
  return pos;
}

// A NaN never wins while a number is left, for every k, on both backends:
// on the row (NaN, 1, 2, NaN, 0) the CPU backend gave NaN first for k = 1
// and 2 first for k = 2.
TEST(CPUKernelAgreement, TopKRanksNaNBelowEveryNumber) {
  const float nan = NAN, inf = INFINITY;
  const std::vector<std::vector<float>> rows = {
      {nan, 1, 2, nan, 0},       {nan, nan, nan, nan, nan},
      {3, nan, -inf, 3, nan},    {-inf, nan, nan, -inf, -1},
      {nan, 0.0f, -0.0f, 5, 5},  {1, 2, 3, 4, nan},
  };
  const dim_t n = 5;
  for (EK indexKind : {EK::Int64ITy, EK::Int32ITy}) {
    for (unsigned k = 1; k <= n; ++k) {
      SCOPED_TRACE("k " + std::to_string(k) + " " +
                   Type::getElementName(indexKind).str());
      Module M;
      Function *F = M.createFunction("f");
      Placeholder *x = M.createPlaceholder(
          EK::FloatTy, {dim_t(rows.size()), n}, "x", false);
      auto *T = F->createTopK("topk", x, k, indexKind);
      auto *values = F->createSave("values", T->getValues());
      auto *indices = F->createSave("indices", T->getIndices());
      PlaceholderBindings inputs;
      std::vector<float> flat;
      for (const auto &r : rows) {
        flat.insert(flat.end(), r.begin(), r.end());
      }
      setValues(inputs.allocate(x), flat);
      for (const char *backend : bothBackends) {
        SCOPED_TRACE(backend);
        BackendRun run = runOn(backend, F, inputs,
                        {values->getPlaceholder(), indices->getPlaceholder()});
        if (indexKind == EK::Int32ITy && std::string(backend) == "Interpreter") {
          // The interpreter's indices are 64-bit only.
          continue;
        }
        ASSERT_EQ(run.error, "");
        auto got = run.outputs[0].getHandle<float>();
        const std::vector<double> at =
            indexKind == EK::Int64ITy ? valuesOf<int64_t>(run.outputs[1])
                                      : valuesOf<int32_t>(run.outputs[1]);
        for (size_t r = 0; r < rows.size(); ++r) {
          const std::vector<size_t> want = topPositions(rows[r], k);
          for (size_t i = 0; i < k; ++i) {
            EXPECT_EQ(at[r * k + i], double(want[i]))
                << "row " << r << " place " << i;
            const float v = got.raw(r * k + i), w = rows[r][want[i]];
            EXPECT_TRUE(std::isnan(w) ? std::isnan(v) : v == w)
                << "row " << r << " place " << i << ": " << v;
          }
        }
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Rounding of quantized kernels
//===----------------------------------------------------------------------===//

/// x rounded to nearest, halves away from zero.
double roundAway(double x) { return std::round(x); }

double clip8(double x) { return std::min(127.0, std::max(-128.0, x)); }

/// One int8 node, its inputs' stored values and what the arithmetic of
/// its definition gives, the rounding of halves included.
struct RoundingCase {
  std::string name;
  std::function<NodeValue(Module &, Function *, std::vector<Placeholder *> &)>
      build;
  std::vector<std::vector<int8_t>> inputs;
  std::vector<double> want;
};

/// Each case built, run on every target and compared with its codes.
void expectOnEveryTarget(const std::vector<RoundingCase> &cases) {
  for (const RoundingCase &c : cases) {
    SCOPED_TRACE(c.name);
    Module M;
    Function *F = M.createFunction("f");
    std::vector<Placeholder *> in;
    NodeValue result = c.build(M, F, in);
    auto *save = F->createSave("out", result);
    ASSERT_TRUE(F->verify());
    PlaceholderBindings inputs;
    for (size_t i = 0; i < in.size(); ++i) {
      setValues(inputs.allocate(in[i]), c.inputs[i]);
    }
    for (const Target &t : everyTarget) {
      SCOPED_TRACE(t.name);
      if (!t.runsHere()) {
        continue;
      }
      BackendRun run =
          tarq::test::runOnTarget(t, F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(run.error, "");
      EXPECT_EQ(valuesOf<int8_t>(run.outputs[0]), c.want);
    }
  }
}

/// Stored values at halves of a step once halved: -2.5, -0.5, 2.5, 0.5,
/// -1.5, 1.5, then -3.5 and 3.5.
const std::vector<int8_t> halvesTwice = {-5, -1, 5, 1, -3, 3, -7, 7};

/// What \p real (in steps of the result) stores with the result's offset
/// \p offset: rounded to nearest with halves away from zero, then the
/// offset added.
std::vector<double> storedAway(const std::vector<double> &real, int offset) {
  std::vector<double> codes;
  for (double x : real) {
    codes.push_back(clip8(roundAway(x) + offset));
  }
  return codes;
}

/// The int8 arithmetic whose halves the CPU backend rounded up, each with
/// its definition: Add, Sub, Select, Mul, MatMul and FullyConnected, each
/// rounded once with the offset added after (the two sides of a sum added
/// before it; the fully-connected bias term too rounds). The CPU backend
/// computes a MatMul as a fully-connected layer.
void addArithmeticCases(std::vector<RoundingCase> &cases) {
  const size_t n = halvesTwice.size();
  auto vector = [n](Module &M, const char *name, float scale, int32_t offset) {
    return M.createPlaceholder(
        M.uniqueType(EK::Int8QTy, {dim_t(n)}, scale, offset), name, false);
  };
  // The other operand: 0 but where both sides are halves, whose sum is
  // whole (0.5 + 0.5 = 1, -0.5 - 0.5 = -1; summed after two roundings
  // they gave 2 and -1).
  const std::vector<int8_t> other = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<int8_t> lhs2 = {1, -1, 3, -3, 1, 5, -7, 0};
  const std::vector<int8_t> rhs2 = {1, -1, -2, 2, 0, 0, 0, 7};
  for (int offset : {0, 2, -3}) {
    for (bool sub : {false, true}) {
      for (bool pairs : {false, true}) {
        const std::vector<int8_t> &l = pairs ? lhs2 : halvesTwice;
        const std::vector<int8_t> &r = pairs ? rhs2 : other;
        std::vector<double> real;
        for (size_t i = 0; i < n; ++i) {
          real.push_back(0.5 * l[i] + (sub ? -0.5 : 0.5) * r[i]);
        }
        // The right-hand side's offset 4 is taken off before the sum.
        std::vector<int8_t> rStored;
        for (int8_t v : r) {
          rStored.push_back(int8_t(v + 4));
        }
        cases.push_back(
            {std::string(sub ? "sub" : "add") + ", offset " +
                 std::to_string(offset) +
                 (pairs ? ", both sides halves" : ", one side halves"),
             [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
               in.push_back(vector(M, "l", 0.5f, 0));
               in.push_back(vector(M, "r", 0.5f, 4));
               TypeRef out =
                   M.uniqueType(EK::Int8QTy, {dim_t(n)}, 1.0f, offset);
               return sub ? NodeValue(F->createSub("s", out, in[0], in[1]))
                          : NodeValue(F->createAdd("a", out, in[0], in[1]));
             },
             {l, rStored},
             storedAway(real, offset)});
      }
    }
    // x * 1 * 0.5: the product halved.
    std::vector<double> halves;
    for (int8_t v : halvesTwice) {
      halves.push_back(0.5 * v);
    }
    cases.push_back(
        {"mul, the offset after the rounding, offset " + std::to_string(offset),
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(vector(M, "l", 0.5f, 0));
           in.push_back(vector(M, "r", 1.0f, -1));
           TypeRef out = M.uniqueType(EK::Int8QTy, {dim_t(n)}, 1.0f, offset);
           return NodeValue(F->createMul("m", out, in[0], in[1]));
         },
         {halvesTwice, std::vector<int8_t>(n, 0)},
         storedAway(halves, offset)});
    // Cond picks the left side at even positions; both sides halved.
    cases.push_back(
        {"select, offset " + std::to_string(offset),
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(vector(M, "l", 0.5f, 0));
           in.push_back(vector(M, "r", 0.5f, 0));
           Constant *cond = M.createConstant(EK::BoolTy, {dim_t(n)}, "cond");
           auto C = cond->getPayloadMutable().getHandle<bool>();
           for (size_t i = 0; i < n; ++i) {
             C.raw(i) = i % 2 == 0;
           }
           TypeRef out = M.uniqueType(EK::Int8QTy, {dim_t(n)}, 1.0f, offset);
           return NodeValue(F->createSelect("sel", out, cond, in[0], in[1]));
         },
         {halvesTwice, std::vector<int8_t>(n, 100)},
         [&] {
           std::vector<double> real;
           for (size_t i = 0; i < n; ++i) {
             real.push_back(i % 2 == 0 ? 0.5 * halvesTwice[i] : 50.0);
           }
           return storedAway(real, offset);
         }()});
    // [n, 1] x [1, 1] of weight 1, into twice the step.
    cases.push_back(
        {"matmul, the offset after the rounding, offset " +
             std::to_string(offset),
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(M.createPlaceholder(
               M.uniqueType(EK::Int8QTy, {dim_t(n), 1}, 1.0f, 0), "l", false));
           Constant *w =
               M.createConstant(M.uniqueType(EK::Int8QTy, {1, 1}, 1, 0), "w");
           setValues<int8_t>(&w->getPayloadMutable(), {1});
           return NodeValue(F->createMatMul(
               "mm", M.uniqueType(EK::Int8QTy, {dim_t(n), 1}, 2.0f, offset),
               in[0], w));
         },
         {halvesTwice},
         storedAway(halves, offset)});
  }
  // A fully-connected layer of one input column into 2 or 32 outputs (the
  // CPU's tiled form takes vectors of columns and a tail one by one):
  // weights 1 of scale 2, biases 0 and odd ones of scale 1, halved into
  // the product's scale (-3 * 0.5 = -1.5, -2), then the total halved into
  // the result's step of 4, with the offset.
  for (dim_t m : {dim_t(2), dim_t(32)}) {
    for (int offset : {0, 3}) {
      std::vector<int32_t> bias;
      for (dim_t j = 0; j < m; ++j) {
        bias.push_back(j % 2 ? (j % 4 == 1 ? -3 : 3) : 0);
      }
      std::vector<double> want;
      for (int8_t x : halvesTwice) {
        for (dim_t j = 0; j < m; ++j) {
          const double total = double(x) + roundAway(bias[j] * 0.5);
          want.push_back(clip8(roundAway(total * 0.5) + offset));
        }
      }
      cases.push_back(
          {std::string(m == 2 ? "fully-connected, the offset after the "
                                "rounding"
                              : "fully-connected of 32 outputs") +
               ", offset " + std::to_string(offset),
           [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
             in.push_back(M.createPlaceholder(
                 M.uniqueType(EK::Int8QTy, {dim_t(n), 1}, 1.0f, 0), "x",
                 false));
             Constant *w = M.createConstant(
                 M.uniqueType(EK::Int8QTy, {1, m}, 2.0f, 0), "w");
             setValues<int8_t>(&w->getPayloadMutable(),
                               std::vector<int8_t>(m, 1));
             Constant *b = M.createConstant(
                 M.uniqueType(EK::Int32QTy, {m}, 1.0f, 0), "b");
             setValues<int32_t>(&b->getPayloadMutable(), bias);
             return NodeValue(F->createFullyConnected(
                 "fc", in[0], w, b,
                 M.uniqueType(EK::Int8QTy, {dim_t(n), m}, 4.0f, offset)));
           },
           {halvesTwice},
           want});
    }
  }
}

/// A tensor-wide int8 convolution (2-D NHWC, or 3-D NTHWC where kT is set)
/// of small values, whose every odd sum is an exact half once halved.
struct HalvesConv {
  const char *form;
  dim_t T, H, W, C, OC, kT, kH, kW, pad, group;
  /// The filter is an input of the function rather than a constant (which
  /// the CPU backend packs at compile time).
  bool filterIsInput;
};

/// Values in [-3, 3] of a seed, stored with \p offset.
std::vector<int8_t> smallCodes(size_t n, uint32_t seed, int32_t offset) {
  std::vector<int8_t> v(n);
  for (int8_t &c : v) {
    seed = seed * 1664525u + 1013904223u;
    c = int8_t(int32_t((seed >> 16) % 7) - 3 + offset);
  }
  return v;
}

/// The tensor-wide convolutions of every form the CPU backend computes them
/// in: the tiles over a packed filter (3 x 3, 1 x 1, groups), over a filter
/// of the run, the depthwise form (channels past two vectors at both
/// widths), the straight loops (more filter rows than the tiles take), and
/// a 3-D convolution (one 2-D convolution of its time steps). Inputs of
/// scale 1 and offset 2, weights of scale 1 and offset -1, biases of scale
/// 1/2 (odd ones halves of the product's step), results of scale 2: each
/// output is round((sum + round(bias / 2)) / 2) + offset, both halves away
/// from zero and the offset after the rounding (-3 puts a half that the
/// offset inside would round the other way).
void addTensorWideConvolutionCases(std::vector<RoundingCase> &cases) {
  const HalvesConv convs[] = {
      {"3x3", 0, 5, 5, 4, 16, 0, 3, 3, 1, 1, false},
      {"3x3, the filter an input", 0, 5, 5, 4, 16, 0, 3, 3, 1, 1, true},
      {"1x1", 0, 4, 4, 8, 16, 0, 1, 1, 0, 1, false},
      {"grouped", 0, 5, 5, 8, 16, 0, 3, 3, 1, 2, false},
      {"depthwise", 0, 5, 5, 32, 32, 0, 3, 3, 1, 32, false},
      {"17x1, straight loops", 0, 17, 3, 2, 4, 0, 17, 1, 0, 1, false},
      {"3-D 2x3x3", 3, 4, 4, 2, 4, 2, 3, 3, 0, 1, false},
  };
  constexpr int32_t inOffset = 2, filterOffset = -1;
  for (const HalvesConv &k : convs) {
    for (int32_t offset : {0, -3}) {
      const bool is3D = k.kT != 0;
      const dim_t T = is3D ? k.T : 1, kT = is3D ? k.kT : 1;
      const dim_t OT = T - kT + 1, OH = k.H + 2 * k.pad - k.kH + 1,
                  OW = k.W + 2 * k.pad - k.kW + 1;
      const dim_t Cg = k.C / k.group, OCg = k.OC / k.group;
      const std::vector<int8_t> x =
          smallCodes(T * k.H * k.W * k.C, 7, inOffset);
      const std::vector<int8_t> w =
          smallCodes(k.OC * kT * k.kH * k.kW * Cg, 11, filterOffset);
      std::vector<int32_t> bias;
      for (dim_t d = 0; d < k.OC; ++d) {
        bias.push_back(int32_t(d % 5) * 3 - 7);
      }
      std::vector<double> want;
      for (dim_t t = 0; t < OT; ++t) {
        for (dim_t i = 0; i < OH; ++i) {
          for (dim_t j = 0; j < OW; ++j) {
            for (dim_t d = 0; d < k.OC; ++d) {
              int64_t sum = 0;
              const dim_t g = d / OCg;
              for (dim_t ft = 0; ft < kT; ++ft) {
                for (dim_t fx = 0; fx < k.kH; ++fx) {
                  for (dim_t fy = 0; fy < k.kW; ++fy) {
                    const int64_t ix = int64_t(i + fx) - int64_t(k.pad);
                    const int64_t iy = int64_t(j + fy) - int64_t(k.pad);
                    if (ix < 0 || iy < 0 || ix >= int64_t(k.H) ||
                        iy >= int64_t(k.W)) {
                      continue;
                    }
                    for (dim_t c = 0; c < Cg; ++c) {
                      const int64_t xv =
                          x[(((t + ft) * k.H + dim_t(ix)) * k.W + dim_t(iy)) *
                                k.C +
                            g * Cg + c] -
                          inOffset;
                      const int64_t wv =
                          w[(((d * kT + ft) * k.kH + fx) * k.kW + fy) * Cg +
                            c] -
                          filterOffset;
                      sum += xv * wv;
                    }
                  }
                }
              }
              const double total = double(sum) + roundAway(0.5 * bias[d]);
              want.push_back(clip8(roundAway(0.5 * total) + offset));
            }
          }
        }
      }
      std::vector<std::vector<int8_t>> inputs = {x};
      if (k.filterIsInput) {
        inputs.push_back(w);
      }
      cases.push_back(
          {std::string("tensor-wide convolution, ") + k.form + ", offset " +
               std::to_string(offset),
           [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
             std::vector<dim_t> xDims = {1, k.H, k.W, k.C},
                                wDims = {k.OC, k.kH, k.kW, Cg},
                                outDims = {1, OH, OW, k.OC};
             if (is3D) {
               xDims = {1, T, k.H, k.W, k.C};
               wDims = {k.OC, kT, k.kH, k.kW, Cg};
               outDims = {1, OT, OH, OW, k.OC};
             }
             in.push_back(M.createPlaceholder(
                 M.uniqueType(EK::Int8QTy, xDims, 1.0f, inOffset), "x", false));
             TypeRef wTy = M.uniqueType(EK::Int8QTy, wDims, 1.0f, filterOffset);
             NodeValue filter;
             if (k.filterIsInput) {
               in.push_back(M.createPlaceholder(wTy, "w", false));
               filter = in.back();
             } else {
               Constant *c = M.createConstant(wTy, "w");
               setValues<int8_t>(&c->getPayloadMutable(), w);
               filter = c;
             }
             Constant *b = M.createConstant(
                 M.uniqueType(EK::Int32QTy, {k.OC}, 0.5f, 0), "b");
             setValues<int32_t>(&b->getPayloadMutable(), bias);
             TypeRef outTy = M.uniqueType(EK::Int8QTy, outDims, 2.0f, offset);
             const unsigned p = unsigned(k.pad);
             if (is3D) {
               return NodeValue(F->createConv3D(
                   "conv", in[0], filter, b, outTy,
                   {unsigned(kT), unsigned(k.kH), unsigned(k.kW)}, {1, 1, 1},
                   {0, 0, 0, 0, 0, 0}, unsigned(k.group)));
             }
             return NodeValue(F->createConv("conv", in[0], filter, b, outTy,
                                            {unsigned(k.kH), unsigned(k.kW)},
                                            {1, 1}, {p, p, p, p},
                                            unsigned(k.group), {1, 1}, NHWC));
           },
           inputs, want});
    }
  }
}

// Exact halves of the int8 kernels round away from zero, on both backends,
// where the CPU backend rounded them up (-3.5 to -3, -2.5 to -2): the sum
// of a BatchedReduceAdd (rounded before its offset is added), the mean of
// an average pool, a channelwise convolution and a row-wise fully-connected
// layer (rounded before the offset, so that 2.5 - 3 gives 0, not -1),
// the tensor-wide convolutions of every form (which gave -2 0 3 1 -1 2 -3 4
// for -3 -1 3 1 -2 2 -4 4), bias terms too, and the arithmetic of
// addArithmeticCases.
TEST(CPUKernelAgreement, Int8KernelsRoundHalvesAwayFromZero) {
  std::vector<RoundingCase> cases;
  addArithmeticCases(cases);
  addTensorWideConvolutionCases(cases);
  // Sums of pairs halved: scale 0.5 into scale 1.
  cases.push_back(
      {"reduce add, offset 0",
       [](Module &M, Function *F, std::vector<Placeholder *> &in) {
         in.push_back(M.createPlaceholder(
             M.uniqueType(EK::Int8QTy, {5, 2}, 0.5f, 0), "x", false));
         return NodeValue(F->createBatchedReduceAdd(
             "r", M.uniqueType(EK::Int8QTy, {5}, 1.0f, 0), in[0], {1}));
       },
       {{-3, -4, -6, -7, 3, 4, -2, -3, -100, -101}},
       {-4, -7, 4, -3, -101}});
  cases.push_back(
      {"reduce add, offset 5 added after the rounding",
       [](Module &M, Function *F, std::vector<Placeholder *> &in) {
         in.push_back(M.createPlaceholder(
             M.uniqueType(EK::Int8QTy, {3, 2}, 0.5f, 0), "x", false));
         return NodeValue(F->createBatchedReduceAdd(
             "r", M.uniqueType(EK::Int8QTy, {3}, 1.0f, 5), in[0], {1}));
       },
       {{-1, 0, 1, 0, -3, 0}},
       {4, 6, 3}});
  // 2x2 windows of sums -10, 10, 6 and -6 over the kernel's 4 cells.
  for (int32_t offset : {0, -3}) {
    std::vector<double> want;
    for (double sum : {-10.0, 10.0, 6.0, -6.0}) {
      want.push_back(clip8(roundAway(sum / 4) + offset));
    }
    cases.push_back(
        {offset ? "average pool, offset -3 after the rounding"
                : "average pool, pads counted",
         [offset](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(M.createPlaceholder(
               M.uniqueType(EK::Int8QTy, {1, 2, 8, 1}, 1.0f, 0), "x", false));
           return NodeValue(F->createAvgPool(
               "p", in[0], M.uniqueType(EK::Int8QTy, {1, 1, 4, 1}, 1.0f, offset),
               {2, 2}, {2, 2}, {0, 0, 0, 0}, NHWC, true));
         },
         // Columns (0, 1), (2, 3), ... of the two rows form the windows.
         {{-2, -3, 3, 2, 1, 2, -1, -2, -2, -3, 2, 3, 1, 2, -1, -2}},
         want});
  }
  // A window cut by the pads divides by its own area: 2 cells.
  cases.push_back(
      {"average pool, pads not counted",
       [](Module &M, Function *F, std::vector<Placeholder *> &in) {
         in.push_back(M.createPlaceholder(
             M.uniqueType(EK::Int8QTy, {1, 1, 5, 1}, 1.0f, 0), "x", false));
         return NodeValue(F->createAvgPool(
             "p", in[0], M.uniqueType(EK::Int8QTy, {1, 1, 3, 1}, 1.0f, -3),
             {1, 3}, {1, 2}, {0, 1, 0, 1}, NHWC, false));
       },
       {{5, 0, -5, 2, -7}},
       // (5 + 0) / 2 = 2.5, (0 - 5 + 2) / 3 = -1, (2 - 7) / 2 = -2.5,
       // rounded, then the offset -3.
       {0, -4, -6}});
  // A 1x1 channelwise convolution of factor 0.5 per channel: the input
  // times its filter element 1, halved.
  cases.push_back(
      {"channelwise convolution",
       [](Module &M, Function *F, std::vector<Placeholder *> &in) {
         in.push_back(M.createPlaceholder(
             M.uniqueType(EK::Int8QTy, {1, 1, 6, 2}, 1.0f, 0), "x", false));
         Constant *filter =
             M.createConstant(M.uniqueType(EK::Int8QTy, {2, 1, 1, 2}, 1, 0), "w");
         setValues<int8_t>(&filter->getPayloadMutable(), {1, 0, 0, 1});
         Constant *bias =
             M.createConstant(M.uniqueType(EK::Int32QTy, {2}, 1, 0), "b");
         bias->getPayloadMutable().zero();
         Constant *scales = M.createConstant(EK::FloatTy, {2}, "s");
         setValues<float>(&scales->getPayloadMutable(), {1, 1});
         Constant *offsets = M.createConstant(EK::Int32ITy, {2}, "o");
         offsets->getPayloadMutable().zero();
         Constant *bScales = M.createConstant(EK::FloatTy, {2}, "bs");
         setValues<float>(&bScales->getPayloadMutable(), {1, 1});
         Constant *bOffsets = M.createConstant(EK::Int32ITy, {2}, "bo");
         bOffsets->getPayloadMutable().zero();
         return NodeValue(F->addNode(new ChannelwiseQuantizedConvolutionNode(
             "c", M.uniqueType(EK::Int8QTy, {1, 1, 6, 2}, 2.0f, 0), in[0],
             filter, bias, scales, offsets, bScales, bOffsets, {1, 1}, {1, 1},
             {0, 0, 0, 0}, 1, {1, 1}, FusedActivation::NONE, {})));
       },
       {{-5, 5, -3, 3, -7, 7, -1, 1, 9, -9, 100, -100}},
       {-3, 3, -2, 2, -4, 4, -1, 1, 5, -5, 50, -50}});
  // A row-wise fully-connected layer of one input column, weights 1, row
  // scales 1, into scale 2 with the offset -3 after the rounding.
  cases.push_back(
      {"row-wise fully-connected",
       [](Module &M, Function *F, std::vector<Placeholder *> &in) {
         in.push_back(M.createPlaceholder(
             M.uniqueType(EK::Int8QTy, {6, 1}, 1.0f, 0), "x", false));
         Constant *weights =
             M.createConstant(M.uniqueType(EK::Int8QTy, {1, 1}, 1, 0), "w");
         setValues<int8_t>(&weights->getPayloadMutable(), {1});
         Constant *scales = M.createConstant(EK::FloatTy, {1}, "s");
         setValues<float>(&scales->getPayloadMutable(), {1});
         Constant *offsets = M.createConstant(EK::Int32ITy, {1}, "o");
         offsets->getPayloadMutable().zero();
         Constant *bias =
             M.createConstant(M.uniqueType(EK::Int32QTy, {1}, 1, 0), "b");
         bias->getPayloadMutable().zero();
         return NodeValue(F->createRowwiseQuantizedFullyConnected(
             "fc", in[0], weights, scales, offsets, bias,
             M.uniqueType(EK::Int8QTy, {6, 1}, 2.0f, -3)));
       },
       {{-5, 5, 1, -1, 7, 6}},
       // x / 2: -2.5, 2.5, 0.5, -0.5, 3.5, 3, rounded, then the offset -3.
       {-6, 0, -2, -4, 1, 0}});

  expectOnEveryTarget(cases);
}

//===----------------------------------------------------------------------===//
// Sums of int8 products beyond int32
//===----------------------------------------------------------------------===//

/// The code of a sum \p sum of products of step 1 into a result of step
/// 2^25 and offset 0: the exact sum requantized, only the code saturated.
double codeOfSum(int64_t sum) {
  return clip8(roundAway(double(sum) / 33554432.0));
}

// A sum of int8 products that leaves int32 is requantized exactly, on both
// backends and at both widths, in every int8 layer: 140,000 products of
// -128 and -128 (+-127) sum to 2,293,760,000 (-2,275,840,000), code 68
// (-68), which came out wrapped to -2,001,207,296 (2,019,127,296), -60
// (60), and then saturated to int32, 64 (-64). A 7x7 convolution of 1,024
// channels with the asymmetric extremes (255 * -255 a product) saturated
// on the CPU backend and wrapped on the interpreter (31 for -97).
TEST(CPUKernelAgreement, Int8SumsBeyondInt32RequantizeExactly) {
  constexpr dim_t K = 140000;
  const float step = 33554432.0f;
  std::vector<RoundingCase> cases;
  for (int8_t w : {int8_t(-128), int8_t(127)}) {
    const int64_t sum = int64_t(K) * -128 * w;
    const std::string sign = w < 0 ? "up" : "down";
    const std::vector<int8_t> x(K, -128);
    const std::vector<double> want = {codeOfSum(sum)};
    auto weights = [w](Module &M, std::vector<dim_t> dims) {
      Constant *c =
          M.createConstant(M.uniqueType(EK::Int8QTy, dims, 1.0f, 0), "w");
      c->getPayloadMutable().getHandle<int8_t>().clear(w);
      return c;
    };
    auto bias = [](Module &M, dim_t n) {
      Constant *b =
          M.createConstant(M.uniqueType(EK::Int32QTy, {n}, 1.0f, 0), "b");
      b->getPayloadMutable().zero();
      return b;
    };
    cases.push_back(
        {"fully-connected, " + sign,
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(M.createPlaceholder(
               M.uniqueType(EK::Int8QTy, {1, K}, 1.0f, 0), "x", false));
           return NodeValue(F->createFullyConnected(
               "fc", in[0], weights(M, {K, 1}), bias(M, 1),
               M.uniqueType(EK::Int8QTy, {1, 1}, step, 0)));
         },
         {x},
         want});
    cases.push_back(
        {"matmul, " + sign,
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(M.createPlaceholder(
               M.uniqueType(EK::Int8QTy, {1, K}, 1.0f, 0), "x", false));
           return NodeValue(
               F->createMatMul("mm", M.uniqueType(EK::Int8QTy, {1, 1}, step, 0),
                               in[0], weights(M, {K, 1})));
         },
         {x},
         want});
    cases.push_back(
        {"row-wise fully-connected, " + sign,
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(M.createPlaceholder(
               M.uniqueType(EK::Int8QTy, {1, K}, 1.0f, 0), "x", false));
           Constant *scales = M.createConstant(EK::FloatTy, {1}, "s");
           setValues<float>(&scales->getPayloadMutable(), {1});
           Constant *offsets = M.createConstant(EK::Int32ITy, {1}, "o");
           offsets->getPayloadMutable().zero();
           return NodeValue(F->createRowwiseQuantizedFullyConnected(
               "fc", in[0], weights(M, {1, K}), scales, offsets, bias(M, 1),
               M.uniqueType(EK::Int8QTy, {1, 1}, step, 0)));
         },
         {x},
         want});
    cases.push_back(
        {"1x1 convolution, " + sign,
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(M.createPlaceholder(
               M.uniqueType(EK::Int8QTy, {1, 1, 1, K}, 1.0f, 0), "x", false));
           return NodeValue(F->createConv(
               "conv", in[0], weights(M, {1, 1, 1, K}), bias(M, 1),
               M.uniqueType(EK::Int8QTy, {1, 1, 1, 1}, step, 0), {1, 1}, {1, 1},
               {0, 0, 0, 0}, 1, {1, 1}, NHWC));
         },
         {x},
         want});
    cases.push_back(
        {"1x1x1 3-D convolution, " + sign,
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(M.createPlaceholder(
               M.uniqueType(EK::Int8QTy, {1, 1, 1, 1, K}, 1.0f, 0), "x",
               false));
           return NodeValue(F->createConv3D(
               "conv", in[0], weights(M, {1, 1, 1, 1, K}), bias(M, 1),
               M.uniqueType(EK::Int8QTy, {1, 1, 1, 1, 1}, step, 0), {1, 1, 1},
               {1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1));
         },
         {x},
         want});
    cases.push_back(
        {"channelwise 1x1 convolution, " + sign,
         [=](Module &M, Function *F, std::vector<Placeholder *> &in) {
           in.push_back(M.createPlaceholder(
               M.uniqueType(EK::Int8QTy, {1, 1, 1, K}, 1.0f, 0), "x", false));
           Constant *scales = M.createConstant(EK::FloatTy, {1}, "s");
           setValues<float>(&scales->getPayloadMutable(), {1});
           Constant *offsets = M.createConstant(EK::Int32ITy, {1}, "o");
           offsets->getPayloadMutable().zero();
           Constant *bScales = M.createConstant(EK::FloatTy, {1}, "bs");
           setValues<float>(&bScales->getPayloadMutable(), {1});
           Constant *bOffsets = M.createConstant(EK::Int32ITy, {1}, "bo");
           bOffsets->getPayloadMutable().zero();
           return NodeValue(F->addNode(new ChannelwiseQuantizedConvolutionNode(
               "c", M.uniqueType(EK::Int8QTy, {1, 1, 1, 1}, step, 0), in[0],
               weights(M, {1, 1, 1, K}), bias(M, 1), scales, offsets, bScales,
               bOffsets, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1},
               FusedActivation::NONE, {})));
         },
         {x},
         want});
  }
  // Inputs 127 of offset -128 and weights -128 of offset 127: 50,176
  // products of 255 * -255.
  cases.push_back(
      {"7x7 convolution of 1024 channels, asymmetric",
       [](Module &M, Function *F, std::vector<Placeholder *> &in) {
         in.push_back(M.createPlaceholder(
             M.uniqueType(EK::Int8QTy, {1, 7, 7, 1024}, 1.0f, -128), "x",
             false));
         Constant *w = M.createConstant(
             M.uniqueType(EK::Int8QTy, {1, 7, 7, 1024}, 1.0f, 127), "w");
         w->getPayloadMutable().getHandle<int8_t>().clear(-128);
         Constant *b =
             M.createConstant(M.uniqueType(EK::Int32QTy, {1}, 1.0f, 0), "b");
         b->getPayloadMutable().zero();
         return NodeValue(F->createConv(
             "conv", in[0], w, b,
             M.uniqueType(EK::Int8QTy, {1, 1, 1, 1}, 33554432.0f, 0), {7, 7},
             {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC));
       },
       {std::vector<int8_t>(7 * 7 * 1024, 127)},
       {codeOfSum(int64_t(7 * 7 * 1024) * 255 * -255)}});
  expectOnEveryTarget(cases);
}

//===----------------------------------------------------------------------===//
// Int16 networks on the CPU backend
//===----------------------------------------------------------------------===//

// Quantized to int16, a function keeps the nodes that the backend has no
// 16-bit kernel for in float (on the CPU backend most of a network), and
// one WARNING line says how many and why; where the backend runs them all
// (at int8, or a Tanh as a table and a Reshape at int16) nothing is said.
TEST(CPUKernelAgreement, Int16QuantizationSaysWhichNodesKeepFloat) {
  struct Case {
    EK precision;
    const char *backend;
    /// Whether the graph has the Relu and the Add beside the Tanh.
    bool withAdd;
    std::string want;
  } cases[] = {
      {EK::Int16QTy, "CPU", true,
       "WARNING: quantization to i16 keeps 2 of 4 nodes of 'f' in float: the "
       "CPU backend has no i16 kernels for them (Add 1, Relu 1)\n"},
      {EK::Int8QTy, "CPU", true, ""},
      {EK::Int16QTy, "CPU", false, ""},
      {EK::Int16QTy, "Interpreter", true,
       "WARNING: quantization to i16 keeps 2 of 4 nodes of 'f' in float: the "
       "Interpreter backend has no i16 kernels for them (Add 1, Relu 1)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Type::getElementName(c.precision).str() + " on " +
                 c.backend + (c.withAdd ? "" : ", Tanh and Reshape"));
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(EK::FloatTy, {4}, "x", false);
    Placeholder *y = M.createPlaceholder(EK::FloatTy, {4}, "y", false);
    NodeValue v = F->createTanh("t", x);
    if (c.withAdd) {
      v = F->createAdd("add", v, F->createRelu("relu", y));
    }
    F->createSave("out", F->createReshape("r", v, {2, 2}));
    quantization::QuantizationConfiguration config(
        {{"x:0", {-1.0f, 1.0f}},
         {"y:0", {-1.0f, 1.0f}},
         {"t:0", {-1.0f, 1.0f}},
         {"relu:0", {0.0f, 1.0f}},
         {"add:0", {-2.0f, 2.0f}},
         {"r:0", {-2.0f, 2.0f}}});
    config.precision = c.precision;
    config.checkGraphPreLowerHash = false;
    std::unique_ptr<Backend> B(createBackend(c.backend));
    testing::internal::CaptureStderr();
    Error err = quantization::quantizeFunction(F, config, *B);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ERR_TO_BOOL(std::move(err), false));
    EXPECT_EQ(said, c.want);
  }
}

} // namespace

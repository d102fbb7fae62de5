// Quantized nodes built directly, with ordinary and extreme scales and
// offsets, run on the interpreter and on the CPU backend: each stored
// integer is compared with the arithmetic written out in the test, and the
// two backends with each other.

#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using llvm_test::runOnce;

const char *const backends[] = {"Interpreter", "CPU"};

/// Optimizes a copy of \p F for \p backend, runs it once over \p inputs and
/// returns the tensors of \p outputs.
std::vector<Tensor> runOn(const char *backend, Function *F,
                          const PlaceholderBindings &inputs,
                          const std::vector<Placeholder *> &outputs) {
  std::unique_ptr<Backend> B(createBackend(backend));
  EXPECT_TRUE(B);
  Function *copy = F->clone(F->getName().str() + "_" + backend);
  CompilationContext cctx;
  Error err = optimizeFunction(copy, *B, cctx);
  EXPECT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
  auto compiled = B->compile(copy, cctx.backendOptions);
  if (!compiled) {
    ADD_FAILURE() << ERR_TO_STRING(compiled.takeError(), false);
    return {};
  }
  PlaceholderBindings bindings = inputs.clone();
  for (Placeholder *PH : outputs) {
    if (!bindings.get(PH)) {
      bindings.allocate(PH);
    }
  }
  Error ran = runOnce(**compiled, bindings);
  EXPECT_FALSE(bool(ran)) << ERR_TO_STRING(std::move(ran), false);
  std::vector<Tensor> results;
  for (Placeholder *PH : outputs) {
    results.push_back(bindings.get(PH)->clone());
  }
  return results;
}

template <class E>
void bindValues(PlaceholderBindings &bindings, Placeholder *PH,
                const std::vector<int> &values) {
  auto H = bindings.allocate(PH)->getHandle<E>();
  ASSERT_EQ(H.size(), values.size()) << PH->getName().str();
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = E(values[i]);
  }
}

template <class E> std::vector<int> storedValues(const Tensor &T) {
  auto H = T.getHandle<E>();
  std::vector<int> v;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    v.push_back(int(H.raw(i)));
  }
  return v;
}

/// Runs \p F on each backend and expects each stored int8 value of \p out
/// within \p steps of \p want.
void expectStoredOnBothBackends(Function *F, const PlaceholderBindings &inputs,
                                Placeholder *out, const std::vector<int> &want,
                                int steps) {
  for (const char *backend : backends) {
    SCOPED_TRACE(backend);
    auto results = runOn(backend, F, inputs, {out});
    ASSERT_EQ(results.size(), 1u);
    const std::vector<int> got = storedValues<int8_t>(results[0]);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_LE(std::abs(got[i] - want[i]), steps)
          << "output " << i << ": " << got[i] << ", wanted " << want[i];
    }
  }
}

/// Whole numbers in [lo, hi] from a fixed sequence.
struct Sequence {
  uint32_t seed;
  int next(int lo, int hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + int((seed >> 8) % uint32_t(hi - lo + 1));
  }
};

//===----------------------------------------------------------------------===//
// Convolutions and fully-connected layers at extreme parameters
//===----------------------------------------------------------------------===//

/// The parameters keep every bias term and sum inside the 32-bit
/// accumulator, or saturate the result: a term beyond the accumulator with
/// a result inside the range is not one that valid parameters give.
struct LayerCase {
  const char *why;
  /// "depthwise" (8 channels, 3x3, padded), "conv" (3 into 8 channels,
  /// 3x3, padded) or "fc" (12 into 8).
  const char *shape;
  float inScale;
  int32_t inOffset;
  float filterScale;
  int32_t filterOffset;
  float biasScale;
  float outScale;
  int32_t outOffset;
};

const LayerCase layerCases[] = {
    {"bias factor 1.2e7: the bias term leaves the 32-bit accumulator",
     "depthwise", 1.714324f, -24, 3.00439e-4f, -98, 6220.213f, 2.410511e-4f,
     8},
    {"output factor 7.5e5: accumulator times multiplier leaves 32 bits",
     "depthwise", 7.324303e-2f, -7, 17.71973f, 7, 6.322268f, 1.738871e-6f,
     37},
    {"output factor 2.3e4 with offsets near the ends", "depthwise",
     2.722679f, -47, 1.061818f, 114, 1.7155e-2f, 1.238952e-4f, 31},
    {"bias factor 1.6e8 with an ordinary output factor", "depthwise",
     8.701048e-3f, -72, 6.93292e-4f, 45, 941.6874f, 6.694038e-4f, 38},
    {"output factor 5.4e5 over three input channels", "conv", 0.5141402f, -52,
     1.34492f, 45, 0.6914772f, 1.269528e-6f, 126},
    {"bias factor 4.5e6 and output factor 1.7e-6: saturates", "conv",
     8.403783e-4f, -26, 1.789632e-2f, 15, 68.40819f, 8.930345f, 115},
    {"output factor 4.6e5 with offset -28 and -73", "conv", 2.666542f, -28,
     4.671174f, -73, 1731.738f, 2.727847e-5f, 85},
    {"ordinary factors: bias at the product scale", "depthwise", 0.05f, 3,
     0.02f, -5, 0.001f, 0.1f, -10},
    {"output factor 3.1e3 and bias factor 2.8e4", "fc", 0.1900336f, 109,
     7.960042e-2f, 21, 420.537f, 4.815171e-6f, 12},
    {"bias factor 3.9e5, output factor 4", "fc", 1.222733e-4f, 85, 35.66855f,
     63, 1717.065f, 1.097441e-3f, -41},
    {"ordinary fully-connected factors", "fc", 0.05f, -3, 0.01f, 7, 5e-4f,
     0.02f, 4},
};

/// The layer of \p c over fixed data; its output placeholder, and the
/// stored outputs that the real arithmetic gives (double products, rounded
/// to nearest and saturated).
Placeholder *buildLayer(const LayerCase &c, Module &M, Function *F,
                        PlaceholderBindings &inputs, std::vector<int> &want) {
  const std::string shape = c.shape;
  const bool fc = shape == "fc";
  const dim_t C = shape == "depthwise" ? 8 : shape == "conv" ? 3 : 12;
  const dim_t D = 8, H = 5, W = 5;
  const dim_t group = shape == "depthwise" ? C : 1;
  const dim_t Cg = C / group;
  Sequence seq{uint32_t(c.inOffset * 31 + c.outOffset + 1000)};
  auto *x = fc ? M.createPlaceholder(ElemKind::Int8QTy, {2, C}, c.inScale,
                                     c.inOffset, "x", false)
               : M.createPlaceholder(ElemKind::Int8QTy, {1, H, W, C},
                                     c.inScale, c.inOffset, "x", false);
  auto *w = fc ? M.createConstant(ElemKind::Int8QTy, {C, D}, c.filterScale,
                                  c.filterOffset, "w")
               : M.createConstant(ElemKind::Int8QTy, {D, 3, 3, Cg},
                                  c.filterScale, c.filterOffset, "w");
  auto *b = M.createConstant(ElemKind::Int32QTy, {D}, c.biasScale, 0, "b");
  auto X = inputs.allocate(x)->getHandle<int8_t>();
  auto Wt = w->getPayloadMutable().getHandle<int8_t>();
  auto B = b->getPayloadMutable().getHandle<int32_t>();
  for (size_t i = 0; i < X.size(); ++i) {
    X.raw(i) = int8_t(seq.next(-128, 127));
  }
  for (size_t i = 0; i < Wt.size(); ++i) {
    Wt.raw(i) = int8_t(seq.next(-128, 127));
  }
  for (size_t i = 0; i < B.size(); ++i) {
    B.raw(i) = seq.next(-1000, 1000);
  }
  auto real = [](float scale, int32_t offset, int q) {
    return double(scale) * double(q - offset);
  };
  auto stored = [&](double v) {
    const double q = std::nearbyint(v / double(c.outScale)) + c.outOffset;
    return int(std::min(127.0, std::max(-128.0, q)));
  };
  NodeValue out;
  if (fc) {
    TypeRef outTy =
        M.uniqueType(ElemKind::Int8QTy, {2, D}, c.outScale, c.outOffset);
    out = F->createFullyConnected("fc", x, w, b, outTy)->getResult();
    for (dim_t i = 0; i < 2; ++i) {
      for (dim_t j = 0; j < D; ++j) {
        double v = real(c.biasScale, 0, B.raw(j));
        for (dim_t k = 0; k < C; ++k) {
          v += real(c.inScale, c.inOffset, X.at({i, k})) *
               real(c.filterScale, c.filterOffset, Wt.at({k, j}));
        }
        want.push_back(stored(v));
      }
    }
  } else {
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, H, W, D}, c.outScale,
                                 c.outOffset);
    out = F->createConv("conv", x, w, b, outTy, {3, 3}, {1, 1}, {1, 1, 1, 1},
                        unsigned(group), {1, 1}, NHWC)
              ->getResult();
    for (dim_t y = 0; y < H; ++y) {
      for (dim_t z = 0; z < W; ++z) {
        for (dim_t d = 0; d < D; ++d) {
          double v = real(c.biasScale, 0, B.raw(d));
          const dim_t g = d / (D / group);
          for (dim_t fy = 0; fy < 3; ++fy) {
            for (dim_t fz = 0; fz < 3; ++fz) {
              const int64_t iy = int64_t(y + fy) - 1, iz = int64_t(z + fz) - 1;
              if (iy < 0 || iz < 0 || iy >= int64_t(H) || iz >= int64_t(W)) {
                continue;
              }
              for (dim_t k = 0; k < Cg; ++k) {
                v += real(c.inScale, c.inOffset,
                          X.at({0, dim_t(iy), dim_t(iz), g * Cg + k})) *
                     real(c.filterScale, c.filterOffset,
                          Wt.at({d, fy, fz, k}));
              }
            }
          }
          want.push_back(stored(v));
        }
      }
    }
  }
  return F->createSave("out", out)->getPlaceholder();
}

TEST(QuantizedLayersAtExtremeParameters, SaturateAsTheRealResultDoes) {
  for (const LayerCase &c : layerCases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    PlaceholderBindings inputs;
    std::vector<int> want;
    Placeholder *out = buildLayer(c, M, F, inputs, want);
    std::vector<std::vector<int>> got;
    for (const char *backend : backends) {
      SCOPED_TRACE(backend);
      auto results = runOn(backend, F, inputs, {out});
      ASSERT_EQ(results.size(), 1u);
      got.push_back(storedValues<int8_t>(results[0]));
      ASSERT_EQ(got.back().size(), want.size());
      // One step for the rounding of each backend's rescale (a float
      // factor on the interpreter, a 9-bit multiplier on the CPU); a
      // saturated result is exact.
      for (size_t i = 0; i < want.size(); ++i) {
        const bool saturated = want[i] == 127 || want[i] == -128;
        EXPECT_LE(std::abs(got.back()[i] - want[i]), saturated ? 0 : 1)
            << "output " << i << ": " << got.back()[i] << ", wanted "
            << want[i];
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Clips and divisions whose bounds or quotients lie between the codes
//===----------------------------------------------------------------------===//

struct QParams {
  float scale;
  int32_t offset;
};

struct ElementCase {
  const char *why;
  /// "clip" (to [-1, 2]) or "div".
  const char *op;
  QParams lhs, rhs, out;
};

const ElementCase elementCases[] = {
    {"clip bounds inside one source step", "clip", {5.34924f, 105},
     {1, 0}, {0.0146259f, -122}},
    {"clip lower bound below the result's range", "clip", {0.941632f, -117},
     {1, 0}, {2.24713e-4f, -22}},
    {"clip lower bound between two source codes", "clip", {3.417f, -37},
     {1, 0}, {0.0135131f, -98}},
    {"clip with ordinary scales", "clip", {0.02f, 3}, {1, 0}, {0.015f, -20}},
    {"quotients below the operands' own steps", "div", {7.27912f, -17},
     {7.60042e-3f, 25}, {1.97585f, 101}},
    {"quotients of a coarse left side", "div", {0.571073f, -57},
     {1.4716f, 99}, {1.12021e-3f, -112}},
    {"division with ordinary scales", "div", {0.05f, 2}, {0.04f, -3},
     {0.02f, 5}},
};

TEST(QuantizedElementwise, ClipAndDivideTheRealValues) {
  for (const ElementCase &c : elementCases) {
    SCOPED_TRACE(c.why);
    const std::string op = c.op;
    Module M;
    Function *F = M.createFunction("f");
    const dim_t n = 256;
    auto *a = M.createPlaceholder(ElemKind::Int8QTy, {n}, c.lhs.scale,
                                  c.lhs.offset, "a", false);
    auto *b = M.createPlaceholder(ElemKind::Int8QTy, {n}, c.rhs.scale,
                                  c.rhs.offset, "b", false);
    TypeRef outTy =
        M.uniqueType(ElemKind::Int8QTy, {n}, c.out.scale, c.out.offset);
    NodeValue v = op == "clip"
                      ? F->createClip("clip", a, outTy, -1.0f, 2.0f)->getResult()
                      : F->createDiv("div", outTy, a, b)->getResult();
    Placeholder *out = F->createSave("out", v)->getPlaceholder();
    // Every code on the left; on the right a sequence that skips the code
    // of 0, whose quotient has no value.
    std::vector<int> as, bs;
    Sequence seq{7u};
    for (int i = 0; i < int(n); ++i) {
      as.push_back(i - 128);
      int r = seq.next(-128, 127);
      bs.push_back(r == c.rhs.offset ? r + 1 : r);
    }
    PlaceholderBindings inputs;
    bindValues<int8_t>(inputs, a, as);
    bindValues<int8_t>(inputs, b, bs);
    std::vector<int> want;
    for (size_t i = 0; i < n; ++i) {
      const double x = double(c.lhs.scale) * (as[i] - c.lhs.offset);
      const double y = double(c.rhs.scale) * (bs[i] - c.rhs.offset);
      const double r = op == "clip" ? std::min(std::max(x, -1.0), 2.0) : x / y;
      const double q = std::nearbyint(r / double(c.out.scale)) + c.out.offset;
      want.push_back(int(std::min(127.0, std::max(-128.0, q))));
    }
    for (const char *backend : backends) {
      SCOPED_TRACE(backend);
      auto results = runOn(backend, F, inputs, {out});
      ASSERT_EQ(results.size(), 1u);
      const std::vector<int> got = storedValues<int8_t>(results[0]);
      // One step for each backend's rescale and rounding.
      for (size_t i = 0; i < n; ++i) {
        EXPECT_LE(std::abs(got[i] - want[i]), 1)
            << as[i] << " and " << bs[i] << ": " << got[i] << ", wanted "
            << want[i];
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Floor division of quantized values
//===----------------------------------------------------------------------===//

/// A rational number p / q, q > 0, wide enough for the products below.
struct Ratio {
  __int128 p, q;
};

/// The value of the float \p s, which every float is: an integer times a
/// power of two.
Ratio ratioOf(float s) {
  int e = 0;
  const double m = std::ldexp(double(std::frexp(s, &e)), 24);
  const int k = e - 24;
  if (k >= 0) {
    return {__int128(m) * (__int128(1) << k), 1};
  }
  return {__int128(m), __int128(1) << -k};
}

/// p / q rounded down, q > 0.
__int128 floorOf(__int128 p, __int128 q) {
  return p >= 0 ? p / q : -((-p + q - 1) / q);
}

/// The stored result of FloorDiv for the stored operands x and y, in exact
/// rational arithmetic on the real values: the quotient rounded down (or
/// toward zero), then placed on Result's grid to the nearest step, ties to
/// even, shifted by Result's offset and saturated, as a Quantize stores it. A zero divisor saturates by the dividend's sign, and
/// 0 / 0 is 0.
int floorDivided(int x, int y, QParams l, QParams r, QParams d,
                 bool truncate) {
  auto clip = [](__int128 v) {
    return v > 127 ? 127 : v < -128 ? -128 : int(v);
  };
  const __int128 a = x - l.offset, b = y - r.offset;
  if (b == 0) {
    return a > 0 ? 127 : a < 0 ? -128 : clip(d.offset);
  }
  const Ratio sl = ratioOf(l.scale), sr = ratioOf(r.scale),
              sd = ratioOf(d.scale);
  // (a sl) / (b sr), with a positive denominator.
  __int128 p = a * sl.p * sr.q, q = b * sr.p * sl.q;
  if (q < 0) {
    p = -p;
    q = -q;
  }
  __int128 f = floorOf(p, q);
  if (truncate && f < 0 && f * q != p) {
    ++f;
  }
  // f / sd = f sd.q / sd.p, rounded; the offset comes after.
  const __int128 u = f * sd.q;
  __int128 v = floorOf(u, sd.p);
  const __int128 twice = 2 * (u - v * sd.p);
  if (twice > sd.p || (twice == sd.p && v % 2 != 0)) {
    ++v;
  }
  return clip(v + d.offset);
}

struct FloorDivCase {
  const char *why;
  QParams lhs, rhs, out;
};

const FloorDivCase floorDivCases[] = {
    // -124 / 1 and -124 / 2 are integers: through float they were a little
    // below and floored one too low.
    {"equal scales, so that the quotient is one of the integers",
     {0.1f, 0},
     {0.1f, 0},
     {1.0f, 0}},
    {"scales in the ratio 3, with offsets of their own",
     {0.75f, 3},
     {0.25f, -5},
     {0.5f, 1}},
    {"scales of no simple ratio", {0.3f, -10}, {0.07f, 20}, {0.37f, -4}},
    {"a coarse result grid with an odd offset: halves go to even",
     {1.0f, 0},
     {1.0f, 0},
     {2.0f, 1}},
    {"a fine result grid that saturates", {1.0f, 7}, {0.5f, 0},
     {0.03125f, 0}},
    {"a result scale of no power of two", {0.1f, 0}, {0.1f, 0}, {0.4f, 0}},
};

// Every pair of stored operands, against exact rational arithmetic: each
// result is one value, so the comparison is exact.
TEST(QuantizedFloorDivision, EveryPairGivesTheExactResultOnBothBackends) {
  constexpr dim_t n = 256 * 256;
  std::vector<int> xs, ys;
  for (int x = -128; x < 128; ++x) {
    for (int y = -128; y < 128; ++y) {
      xs.push_back(x);
      ys.push_back(y);
    }
  }
  for (const FloorDivCase &c : floorDivCases) {
    for (bool truncate : {false, true}) {
      SCOPED_TRACE(std::string(c.why) +
                   (truncate ? ", cut toward zero" : ", floored"));
      Module M;
      Function *F = M.createFunction("f");
      auto *a = M.createPlaceholder(ElemKind::Int8QTy, {n}, c.lhs.scale,
                                    c.lhs.offset, "a", false);
      auto *b = M.createPlaceholder(ElemKind::Int8QTy, {n}, c.rhs.scale,
                                    c.rhs.offset, "b", false);
      TypeRef outTy =
          M.uniqueType(ElemKind::Int8QTy, {n}, c.out.scale, c.out.offset);
      auto *save =
          F->createSave("out", F->createFloorDiv("fd", outTy, a, b, truncate));
      PlaceholderBindings inputs;
      bindValues<int8_t>(inputs, a, xs);
      bindValues<int8_t>(inputs, b, ys);
      std::vector<int> want;
      for (dim_t i = 0; i < n; ++i) {
        want.push_back(
            floorDivided(xs[i], ys[i], c.lhs, c.rhs, c.out, truncate));
      }
      for (const char *backend : backends) {
        SCOPED_TRACE(backend);
        auto out = runOn(backend, F, inputs, {save->getPlaceholder()});
        ASSERT_EQ(out.size(), 1u);
        const std::vector<int> got = storedValues<int8_t>(out[0]);
        ASSERT_EQ(got.size(), want.size());
        size_t wrong = 0;
        for (dim_t i = 0; i < n; ++i) {
          if (got[i] != want[i] && ++wrong <= 5) {
            ADD_FAILURE() << xs[i] << " / " << ys[i] << ": " << got[i]
                          << ", wanted " << want[i];
          }
        }
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

// The cases of the report, one by one.
TEST(QuantizedFloorDivision, IntegerQuotientsStayIntegers) {
  struct Case {
    int x, y;
    bool truncate;
    int want;
  };
  const Case cases[] = {
      {-124, 1, false, -124}, {-124, 2, false, -62}, {-117, 3, true, -39},
      {-117, 3, false, -39},  {-31, 10, false, -4},  {-31, 10, true, -3},
      {7, 2, false, 3},       {-7, 2, false, -4},    {-7, 2, true, -3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " / " + std::to_string(c.y) +
                 (c.truncate ? " cut toward zero" : " floored"));
    EXPECT_EQ(floorDivided(c.x, c.y, {0.1f, 0}, {0.1f, 0}, {1.0f, 0},
                           c.truncate),
              c.want);
    Module M;
    Function *F = M.createFunction("f");
    auto *a = M.createPlaceholder(ElemKind::Int8QTy, {1}, 0.1f, 0, "a", false);
    auto *b = M.createPlaceholder(ElemKind::Int8QTy, {1}, 0.1f, 0, "b", false);
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1}, 1.0f, 0);
    auto *save = F->createSave(
        "out", F->createFloorDiv("fd", outTy, a, b, c.truncate));
    PlaceholderBindings inputs;
    bindValues<int8_t>(inputs, a, {c.x});
    bindValues<int8_t>(inputs, b, {c.y});
    for (const char *backend : backends) {
      SCOPED_TRACE(backend);
      auto out = runOn(backend, F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(storedValues<int8_t>(out[0]), std::vector<int>({c.want}));
    }
  }
}

//===----------------------------------------------------------------------===//
// Rescales before the nodes that read them
//===----------------------------------------------------------------------===//

struct RescaleReaderCase {
  const char *why;
  /// "mul" (by a splat of 10), "add" (of 0.3), "dequantize", "fc" (weight
  /// 2), "conv" (1x1, weight 2) or "relu".
  const char *reader;
  /// The rescale's result; its input is i8 of scale 0.01 and offset 0.
  QParams rescaled;
  /// The reader's result (not read by "dequantize").
  QParams out;
};

const RescaleReaderCase rescaleReaderCases[] = {
    {"onto a coarser grid, read by a product", "mul", {0.5f, 0}, {0.1f, 0}},
    {"onto a coarser grid, read by a sum", "add", {0.5f, 0}, {0.1f, 0}},
    {"onto a coarser grid, dequantized", "dequantize", {0.5f, 0}, {1, 0}},
    {"onto a coarser grid, read by a fully-connected layer", "fc",
     {0.5f, 0}, {0.1f, 0}},
    {"onto a coarser grid, read by a convolution", "conv", {0.5f, 0},
     {0.1f, 0}},
    {"onto a coarser grid, read by a relu", "relu", {0.5f, 0}, {0.1f, 0}},
    {"onto a grid three times coarser with an offset", "add", {0.03f, 5},
     {0.01f, -3}},
    {"onto a finer grid that saturates at 0.64", "mul", {0.005f, 0},
     {0.05f, 0}},
    {"onto a finer grid that saturates, dequantized", "dequantize",
     {0.005f, 0}, {1, 0}},
};

// A rescale rounds its values onto its own grid and saturates them to its
// range: a reader sees the values so rounded and cut, whichever backend
// runs it and whatever the pipeline makes of the pair.
TEST(RescaleBeforeAReader, ReadsTheRoundedAndSaturatedValues) {
  const std::vector<int> xs = {20, 24, 26, 49, 51, 74, 100, -20, 127, -128};
  const dim_t n = xs.size();
  for (const RescaleReaderCase &c : rescaleReaderCases) {
    SCOPED_TRACE(c.why);
    const std::string reader = c.reader;
    Module M;
    Function *F = M.createFunction("f");
    const bool layer = reader == "fc" || reader == "conv";
    std::vector<dim_t> dims = reader == "fc"     ? std::vector<dim_t>{n, 1}
                              : reader == "conv" ? std::vector<dim_t>{1, 1, n, 1}
                                                 : std::vector<dim_t>{n};
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, dims, 0.01f, 0, "x",
                                  false);
    TypeRef rTy = M.uniqueType(ElemKind::Int8QTy, dims, c.rescaled.scale,
                               c.rescaled.offset);
    TypeRef outTy =
        M.uniqueType(ElemKind::Int8QTy, dims, c.out.scale, c.out.offset);
    NodeValue r = F->createRescaleQuantized("rescale", x, rTy)->getResult();
    // A weight of 2 at scale 1/32 and a zero bias at the product's scale.
    auto weight = [&](llvm::ArrayRef<dim_t> wDims) {
      Constant *w =
          M.createConstant(ElemKind::Int8QTy, wDims, 1.0f / 32, 0, "w");
      w->getPayloadMutable().getHandle<int8_t>().raw(0) = 64;
      return w;
    };
    auto bias = [&]() {
      Constant *b = M.createConstant(ElemKind::Int32QTy, {1},
                                     c.rescaled.scale / 32, 0, "b");
      b->getPayloadMutable().zero();
      return b;
    };
    // The splats hold 10 and 0.3 exactly.
    TypeRef splatTy = M.uniqueType(ElemKind::Int8QTy, dims, 0.1f, 0);
    NodeValue v;
    if (reader == "mul") {
      v = F->createMul("mul", outTy, r, F->createSplat("ten", splatTy, 10.0f))
              ->getResult();
    } else if (reader == "add") {
      v = F->createAdd("add", outTy, r, F->createSplat("b", splatTy, 0.3f))
              ->getResult();
    } else if (reader == "dequantize") {
      v = F->createDequantize("dq", r, ElemKind::FloatTy)->getResult();
    } else if (reader == "fc") {
      v = F->createFullyConnected("fc", r, weight({1, 1}), bias(), outTy)
              ->getResult();
    } else if (reader == "conv") {
      v = F->createConv("conv", r, weight({1, 1, 1, 1}), bias(), outTy, {1, 1},
                        {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC)
              ->getResult();
    } else {
      v = F->createRELU("relu", r, outTy)->getResult();
    }
    Placeholder *out = F->createSave("out", v)->getPlaceholder();
    PlaceholderBindings inputs;
    bindValues<int8_t>(inputs, x, xs);
    // The rescale, then the reader, in real numbers.
    std::vector<double> want;
    for (int q : xs) {
      double y = std::nearbyint(q * 0.01 / double(c.rescaled.scale)) +
                 c.rescaled.offset;
      y = std::min(127.0, std::max(-128.0, y));
      const double real = double(c.rescaled.scale) * (y - c.rescaled.offset);
      const double read = reader == "mul"   ? real * 10
                          : reader == "add" ? real + 0.3
                          : layer           ? real * 2
                          : reader == "relu" ? std::max(real, 0.0)
                                             : real;
      want.push_back(read);
    }
    for (const char *backend : backends) {
      SCOPED_TRACE(backend);
      auto results = runOn(backend, F, inputs, {out});
      ASSERT_EQ(results.size(), 1u);
      const Tensor &T = results[0];
      ASSERT_EQ(T.size(), n);
      for (dim_t i = 0; i < n; ++i) {
        if (reader == "dequantize") {
          // The rescaled values dequantized: exact in float.
          EXPECT_EQ(T.getHandle<float>().raw(i), float(want[i]))
              << "code " << xs[i];
          continue;
        }
        // Each wanted value lies on the result's grid: the stored code is
        // exact.
        const double q =
            std::min(127.0, std::max(-128.0, std::nearbyint(
                                                 want[i] / double(c.out.scale)) +
                                                 c.out.offset));
        EXPECT_EQ(int(T.getHandle<int8_t>().raw(i)), int(q))
            << "code " << xs[i] << " read as " << want[i];
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// A squeeze-excite block: a global average, a saturating rescale, a 1x1
// convolution
//===----------------------------------------------------------------------===//

struct SqueezeCase {
  const char *why;
  /// The activations (and the average, which keeps their parameters), the
  /// narrower range they are rescaled into, and the convolution's result.
  QParams in, rescaled, out;
  /// The filter's parameters.
  QParams filter;
};

const SqueezeCase squeezeCases[] = {
    {"asymmetric: offsets of their own", {0.019f, -128}, {0.0052f, -128},
     {0.0167f, -11}, {0.0064f, -44}},
    {"symmetric: every offset 0", {0.038f, 0}, {0.0105f, 0}, {0.0167f, 0},
     {0.0064f, 0}},
};

// The block of a text-direction classifier that the backends were seen to
// part on: the averages above the rescaled range saturate, the rest are
// put on a finer grid, and the convolution reads them.
TEST(SqueezeExciteBlock, BothBackendsGiveTheRealResultWithinAStep) {
  const dim_t H = 4, W = 6, C = 8, D = 4;
  for (const SqueezeCase &c : squeezeCases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, H, W, C}, c.in.scale,
                                  c.in.offset, "x", false);
    TypeRef poolTy =
        M.uniqueType(ElemKind::Int8QTy, {1, 1, 1, C}, c.in.scale, c.in.offset);
    TypeRef rTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, 1, C},
                               c.rescaled.scale, c.rescaled.offset);
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, 1, D}, c.out.scale,
                                 c.out.offset);
    auto *pool = F->createAvgPool("gap", x, poolTy, {unsigned(H), unsigned(W)},
                                  {1, 1}, {0, 0, 0, 0}, NHWC, false);
    auto *r = F->createRescaleQuantized("rescale", pool, rTy);
    auto *w = M.createConstant(ElemKind::Int8QTy, {D, 1, 1, C},
                               c.filter.scale, c.filter.offset, "w");
    auto *b = M.createConstant(ElemKind::Int32QTy, {D},
                               c.rescaled.scale * c.filter.scale, 0, "b");
    auto conv = F->createConv("conv", r, w, b, outTy, {1, 1}, {1, 1},
                              {0, 0, 0, 0}, 1, {1, 1}, NHWC);
    Placeholder *out = F->createSave("out", conv)->getPlaceholder();
    Sequence seq{11u};
    auto Wt = w->getPayloadMutable().getHandle<int8_t>();
    for (size_t i = 0; i < Wt.size(); ++i) {
      Wt.raw(i) = int8_t(seq.next(-128, 127));
    }
    auto B = b->getPayloadMutable().getHandle<int32_t>();
    for (size_t i = 0; i < B.size(); ++i) {
      B.raw(i) = seq.next(-2000, 2000);
    }
    // Channels of small, middling and large values: the large averages
    // pass the rescaled range. No average lies half-way between two codes.
    std::vector<int> xs(H * W * C);
    for (dim_t k = 0; k < C; ++k) {
      int sum;
      do {
        sum = 0;
        const int lo = -128 + int(k) * 20, hi = std::min(127, lo + 120);
        for (dim_t p = 0; p < H * W; ++p) {
          xs[p * C + k] = seq.next(lo, hi);
          sum += xs[p * C + k] - c.in.offset;
        }
      } while (std::abs(sum) % int(H * W) == int(H * W) / 2);
    }
    PlaceholderBindings inputs;
    bindValues<int8_t>(inputs, x, xs);
    auto code = [](double v, QParams p) {
      return std::min(127.0, std::max(-128.0, std::nearbyint(v / p.scale) +
                                                  p.offset));
    };
    std::vector<double> rescaled(C);
    bool saturates = false;
    for (dim_t k = 0; k < C; ++k) {
      double sum = 0;
      for (dim_t p = 0; p < H * W; ++p) {
        sum += xs[p * C + k] - c.in.offset;
      }
      const double avg = code(c.in.scale * sum / double(H * W), c.in);
      const double real = c.in.scale * (avg - c.in.offset);
      saturates |= real > c.rescaled.scale * (127 - c.rescaled.offset);
      rescaled[k] =
          c.rescaled.scale * (code(real, c.rescaled) - c.rescaled.offset);
    }
    ASSERT_TRUE(saturates) << "some average passes the rescaled range";
    std::vector<int> want;
    for (dim_t d = 0; d < D; ++d) {
      double v = double(b->getOutput().getType()->getScale()) * B.raw(d);
      for (dim_t k = 0; k < C; ++k) {
        v += rescaled[k] * c.filter.scale * (Wt.at({d, 0, 0, k}) -
                                             c.filter.offset);
      }
      want.push_back(int(code(v, c.out)));
    }
    expectStoredOnBothBackends(F, inputs, out, want, 1);
  }
}

//===----------------------------------------------------------------------===//
// Padding into other quantization parameters
//===----------------------------------------------------------------------===//

struct PadCase {
  const char *why;
  QParams in, out;
  /// The constant written in the pads.
  float value;
  /// Before and after each of the two dimensions (negative: cropped).
  std::vector<int> pads;
};

const PadCase padCases[] = {
    {"onto a finer grid with another offset", {0.1f, 3}, {0.05f, -10}, 1.5f,
     {1, 2, 0, 1}},
    {"onto a coarser grid that saturates", {0.02f, -20}, {0.01f, 100}, -0.3f,
     {0, 1, 2, 1}},
    {"cropped on one side, padded on the other", {0.1f, 0}, {0.3f, 7}, 0.6f,
     {-1, 1, 2, -1}},
};

// The input's values placed among the pad value, each in the result's
// parameters: rounded to its grid and saturated to its range.
TEST(QuantizedPad, RequantizesTheInputIntoTheResultsParameters) {
  const dim_t H = 3, W = 4;
  for (const PadCase &c : padCases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {H, W}, c.in.scale,
                                  c.in.offset, "x", false);
    const dim_t OH = dim_t(int(H) + c.pads[0] + c.pads[2]),
                OW = dim_t(int(W) + c.pads[1] + c.pads[3]);
    TypeRef outTy =
        M.uniqueType(ElemKind::Int8QTy, {OH, OW}, c.out.scale, c.out.offset);
    auto *pad = F->createPad("pad", x, outTy, 0, c.pads, c.value);
    Placeholder *out = F->createSave("out", pad)->getPlaceholder();
    std::vector<int> xs;
    for (dim_t i = 0; i < H * W; ++i) {
      xs.push_back(int(i) * 23 % 256 - 128);
    }
    PlaceholderBindings inputs;
    bindValues<int8_t>(inputs, x, xs);
    auto code = [&](double v) {
      return int(std::min(
          127.0, std::max(-128.0, std::nearbyint(v / double(c.out.scale)) +
                                      c.out.offset)));
    };
    std::vector<int> want;
    for (int i = 0; i < int(OH); ++i) {
      for (int j = 0; j < int(OW); ++j) {
        const int si = i - c.pads[0], sj = j - c.pads[1];
        const bool inside = si >= 0 && sj >= 0 && si < int(H) && sj < int(W);
        want.push_back(inside ? code(double(c.in.scale) *
                                     (xs[si * W + sj] - c.in.offset))
                              : code(c.value));
      }
    }
    expectStoredOnBothBackends(F, inputs, out, want, 0);
  }
}

//===----------------------------------------------------------------------===//
// Quantized activations that no table computes
//===----------------------------------------------------------------------===//

// A quantized Sigmoid becomes a lookup table, which the backends have for i8
// and i16 only: a uint8 Sigmoid or Swish is refused naming the node, where
// its table was built with an int32 mapping and failed verification
// ("Mapping and result type must be the same").
TEST(QuantizedActivationTables, UInt8IsRefusedByName) {
  const struct {
    const char *node;
    const char *refusal;
  } cases[] = {{"sigmoid", "Sigmoid node sigmoid of type ui8"},
               {"swish", "Sigmoid node swish_sig of type ui8"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.node);
    for (const char *backend : backends) {
      SCOPED_TRACE(backend);
      Module M;
      Function *F = M.createFunction("f");
      auto *x =
          M.createPlaceholder(ElemKind::UInt8QTy, {8}, 0.05f, 128, "x", false);
      TypeRef outTy = M.uniqueType(ElemKind::UInt8QTy, {8}, 1.0f / 255, 0);
      NodeValue v = std::string(c.node) == "sigmoid"
                        ? F->createSigmoid("sigmoid", outTy, x)->getResult()
                        : F->createSwish("swish", x, outTy)->getResult();
      F->createSave("out", v);
      std::unique_ptr<Backend> B(createBackend(backend));
      CompilationContext cctx;
      cctx.verboseCompilation = false;
      Error err = optimizeFunction(F, *B, cctx);
      ASSERT_TRUE(bool(err));
      const std::string message = ERR_TO_STRING(std::move(err), false);
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      EXPECT_EQ(message.find("Mapping"), std::string::npos) << message;
    }
  }
}

// A relu or clip computed in its input's parameters and then rescaled, as
// the quantizer leaves them, read by a convolution: the convolution sees
// the rescaled values, onto a grid finer by no whole factor, a coarser one
// or one that saturates, whichever backend runs the pipeline.
TEST(RescaleBeforeAReader, AfterAnActivationReadsTheRescaledValues) {
  const struct {
    const char *why;
    /// "relu" or "clip" (to [0, 1]).
    const char *op;
    QParams rescaled;
  } cases[] = {
      {"a relu onto a grid finer by 10/7", "relu", {0.007f, -128}},
      {"a relu onto a coarser grid", "relu", {0.03f, -128}},
      {"a relu into a range that cuts its top", "relu", {0.0041f, -128}},
      {"a clip onto a grid finer by 10/7", "clip", {0.007f, -128}},
      {"a clip onto a coarser grid", "clip", {0.03f, -100}},
  };
  const QParams in = {0.01f, -10};
  std::vector<int> xs;
  for (int q = -128; q < 128; ++q) {
    xs.push_back(q);
  }
  const dim_t n = xs.size();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const bool relu = std::string(c.op) == "relu";
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 1, n, 1}, in.scale,
                                  in.offset, "x", false);
    TypeRef inTy = x->getOutput().getType();
    NodeValue a =
        relu ? F->createRELU("relu", x, inTy)->getResult()
             : F->createClip("clip", x, inTy, 0.0f, 1.0f)->getResult();
    TypeRef rTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1},
                               c.rescaled.scale, c.rescaled.offset);
    NodeValue r = F->createRescaleQuantized("rescale", a, rTy)->getResult();
    // Twice the rescaled value, on a grid of twice its step: exact codes.
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1},
                                 2 * c.rescaled.scale, c.rescaled.offset);
    Constant *w =
        M.createConstant(ElemKind::Int8QTy, {1, 1, 1, 1}, 1.0f / 32, 0, "w");
    w->getPayloadMutable().getHandle<int8_t>().raw(0) = 64;
    Constant *b = M.createConstant(ElemKind::Int32QTy, {1},
                                   c.rescaled.scale / 32, 0, "b");
    b->getPayloadMutable().zero();
    NodeValue v = F->createConv("conv", r, w, b, outTy, {1, 1}, {1, 1},
                                {0, 0, 0, 0}, 1, {1, 1}, NHWC)
                      ->getResult();
    Placeholder *out = F->createSave("out", v)->getPlaceholder();
    PlaceholderBindings inputs;
    bindValues<int8_t>(inputs, x, xs);
    std::vector<int> want;
    for (int q : xs) {
      double real = double(in.scale) * (q - in.offset);
      real = relu ? std::max(real, 0.0) : std::min(std::max(real, 0.0), 1.0);
      // The rescaled code, which the doubled result keeps.
      want.push_back(int(std::min(
          127.0,
          std::max(-128.0, std::nearbyint(real / double(c.rescaled.scale)) +
                               c.rescaled.offset))));
    }
    // Output i is that of code i - 128.
    expectStoredOnBothBackends(F, inputs, out, want, 0);
  }
}

//===----------------------------------------------------------------------===//
// Results at exact halves in graphs built through the API: halves away from
// zero, then the offset, whichever backend runs them and however the graph
// is rewritten on the way
//===----------------------------------------------------------------------===//

/// round(n / d) with halves away from zero, in integers.
int64_t quotientRoundAway(int64_t n, int64_t d) {
  const int64_t a = n < 0 ? -n : n;
  const int64_t q = (2 * a + d) / (2 * d);
  return n < 0 ? -q : q;
}

// gamma 0.5 over odd codes puts every result on a half.
TEST(QuantizedHalves, BatchNormalizationRoundsThemAwayFromZero) {
  const std::vector<int> xs = {1, 3, 5, -1, -3, -5, 127, -128};
  Module M;
  Function *F = M.createFunction("f");
  const dim_t n = xs.size();
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 1, n, 1}, 1.0f, 0,
                                "x", false);
  auto param = [&](const char *name, float v) {
    Constant *C = M.createConstant(ElemKind::FloatTy, {1}, name);
    C->getPayloadMutable().getHandle<float>().raw(0) = v;
    return C;
  };
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1}, 1.0f, 0);
  auto *bn = F->createBatchNormalization(
      "bn", outTy, x, param("beta", 0.0f), param("gamma", 0.5f),
      param("mean", 0.0f), param("var", 1.0f), 3, 0.0f, 0.9f);
  Placeholder *out = F->createSave("out", bn)->getPlaceholder();
  PlaceholderBindings inputs;
  bindValues<int8_t>(inputs, x, xs);
  std::vector<int> want;
  for (int q : xs) {
    want.push_back(int(quotientRoundAway(q, 2)));
  }
  EXPECT_EQ(want, (std::vector<int>{1, 2, 3, -1, -2, -3, 64, -64}));
  expectStoredOnBothBackends(F, inputs, out, want, 0);
}

// A rescale after a Relu re-expresses codes, ties to even, as a dequantize
// and a quantize do; merged into the Relu it would round them away. Every
// code of the input, at scales of powers of two whose ratio is 8: code 4
// lands on 0.5 of the coarser grid, 12 on 1.5.
TEST(QuantizedHalves, ARescaleAfterAReluKeepsItsRounding) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {256}, 1.0f / 32, 0, "x",
                                false);
  auto *relu = F->createRELU("relu", x);
  TypeRef rTy = M.uniqueType(ElemKind::Int8QTy, {256}, 0.25f, 0);
  auto *r = F->createRescaleQuantized("rescale", relu, rTy);
  Placeholder *out = F->createSave("out", r)->getPlaceholder();
  PlaceholderBindings inputs;
  std::vector<int> xs, want;
  for (int q = -128; q < 128; ++q) {
    xs.push_back(q);
    const double y = std::max(q, 0) / 8.0;
    want.push_back(int(std::nearbyint(y)));
  }
  bindValues<int8_t>(inputs, x, xs);
  EXPECT_EQ(want[128 + 4], 0);
  EXPECT_EQ(want[128 + 12], 2);
  expectStoredOnBothBackends(F, inputs, out, want, 0);
}

// A mean rounds once, from the exact sum: a sum first rounded onto a grid
// of its own moves a result that lies off a half (the mean of 53 codes
// over 3 at 0.05, 4.417 steps of 0.2) to the next code, and a mean at a
// half goes either way.
TEST(QuantizedHalves, ABatchedMeanRoundsOnce) {
  struct MeanCase {
    const char *why;
    dim_t rows;
    QParams in, out;
    /// The sums of the columns' codes.
    std::vector<int> sums;
  } cases[] = {
      {"powers of two: sum / 8 steps", 4, {0.25f, 0}, {0.5f, 1},
       {4, -4, 12, -12, 20, 28, -36, 10, 6, -6, 3, 100, -100, 0, 7, 9, 60}},
      // Off the halves, which float scales of thirds need not hit.
      {"thirds: sum / 12 steps", 3, {0.05f, 0}, {0.2f, 1},
       {53, -53, 1, 11, 13, -25, 40, 70, 91, -89, 0, 5, 31, 77, 101, -7, 2}},
  };
  for (const MeanCase &c : cases) {
    SCOPED_TRACE(c.why);
    const dim_t cols = c.sums.size();
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {c.rows, cols},
                                  c.in.scale, c.in.offset, "x", false);
    TypeRef outTy =
        M.uniqueType(ElemKind::Int8QTy, {cols}, c.out.scale, c.out.offset);
    auto *mean = F->createBatchedReduceMean("mean", outTy, x, {0});
    Placeholder *out = F->createSave("out", mean)->getPlaceholder();
    // Each column's codes: its sum split over the rows.
    std::vector<int> xs(c.rows * cols);
    for (dim_t j = 0; j < cols; ++j) {
      int left = c.sums[j];
      for (dim_t i = 0; i < c.rows; ++i) {
        const int part = int(left / int(c.rows - i));
        xs[i * cols + j] = part;
        left -= part;
      }
    }
    PlaceholderBindings inputs;
    bindValues<int8_t>(inputs, x, xs);
    // sum * in / rows / out steps, as a fraction of integers.
    const int64_t den = int64_t(std::lround(c.rows * c.out.scale / c.in.scale));
    std::vector<int> want;
    for (int s : c.sums) {
      want.push_back(int(quotientRoundAway(s, den)) + c.out.offset);
    }
    expectStoredOnBothBackends(F, inputs, out, want, 0);
  }
}

// A LeakyRelu multiplies by its slope as it stands: 0.2, not the 0.1992
// of a splat quantized on a grid of its own, and rounds the product once.
// Every code; 0.2 q is never within 0.1 of a half.
TEST(QuantizedHalves, LeakyReluKeepsItsSlope) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {256}, 0.05f, 0, "x",
                                false);
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {256}, 0.05f, 0);
  auto *leaky = F->createLeakyRELU("leaky", outTy, x, 0.2f);
  Placeholder *out = F->createSave("out", leaky)->getPlaceholder();
  PlaceholderBindings inputs;
  std::vector<int> xs, want;
  for (int q = -128; q < 128; ++q) {
    xs.push_back(q);
    want.push_back(q >= 0 ? q : int(std::lround(0.2 * q)));
  }
  bindValues<int8_t>(inputs, x, xs);
  expectStoredOnBothBackends(F, inputs, out, want, 0);
}

// 1,042 products of 127 sum to 2^24 + 1, which a float sum holds as 2^24:
// with a bias of -2^24 the result is 1, code 2 at a scale of 1/2.
TEST(QuantizedHalves, AChannelwiseConvolutionAddsItsBiasToTheExactSum) {
  const dim_t C = 1042;
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 1, 1, C}, 1.0f, 0,
                                "x", false);
  auto *w = M.createConstant(ElemKind::Int8QTy, {1, 1, 1, C}, 1.0f, 0, "w");
  auto *b = M.createConstant(ElemKind::Int32QTy, {1}, 1.0f, 0, "b");
  auto *fs = M.createConstant(ElemKind::FloatTy, {1}, "fs");
  auto *fo = M.createConstant(ElemKind::Int32ITy, {1}, "fo");
  auto *bs = M.createConstant(ElemKind::FloatTy, {1}, "bs");
  auto *bo = M.createConstant(ElemKind::Int32ITy, {1}, "bo");
  fs->getPayloadMutable().getHandle<float>().raw(0) = 1.0f;
  bs->getPayloadMutable().getHandle<float>().raw(0) = 1.0f;
  fo->getPayloadMutable().zero();
  bo->getPayloadMutable().zero();
  b->getPayloadMutable().getHandle<int32_t>().raw(0) = -16777216;
  std::vector<int> xs(C, 127);
  auto Wt = w->getPayloadMutable().getHandle<int8_t>();
  for (dim_t c = 0; c < C; ++c) {
    Wt.raw(c) = 127;
  }
  // 1,040 * 127 * 127 + 127 * 24 + 3 * 3 = 2^24 + 1.
  Wt.raw(C - 2) = 24;
  xs[C - 1] = 3;
  Wt.raw(C - 1) = 3;
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, 1, 1}, 0.5f, 0);
  auto *conv = F->createChannelwiseQuantizedConv(
      "conv", x, w, b, fs, fo, bs, bo, outTy, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1,
      {1, 1}, false, false, quantization::Schema::Asymmetric,
      ElemKind::Int8QTy, ElemKind::Int32QTy);
  Placeholder *out = F->createSave("out", conv)->getPlaceholder();
  PlaceholderBindings inputs;
  bindValues<int8_t>(inputs, x, xs);
  expectStoredOnBothBackends(F, inputs, out, {2}, 0);
}

} // namespace

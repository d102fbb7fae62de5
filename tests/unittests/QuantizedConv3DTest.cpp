// Quantized 3-D convolutions on the interpreter, which runs them whole, and
// on the CPU backend, which runs them lowered to one 2-D convolution whose
// images are the output time steps. Each stored integer is compared bit for
// bit with the arithmetic of the quantized 3-D convolution written out in
// the test, on both backends.
//
// The CPU's 2-D kernel requantizes with a fixed-point multiplier of 9 bits,
// the interpreter with a float factor, both rounding halves away from zero.
// The scales here make both factors powers of two (1 for the bias, 1/8 for
// the output), which both compute exactly; every input lies an even
// distance from its offset and every bias is odd, so every exact sum is odd
// and never half way between two outputs. The two backends then agree
// wherever the whole sum is rounded once.

#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Optimizer/Lower/Lower.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using llvm_test::runOnce;

/// How the values of a case are drawn.
enum class Draw {
  /// Small values of either sign.
  Mixed,
  /// Large inputs of one sign, and filter time steps whose weights cancel
  /// (+1, -1 for two steps, +1, +1, -2 for three): the share of one time
  /// step, or of the first few with the bias, lies far outside the output's
  /// range while the whole sum lies inside.
  Cancelling,
};

struct Conv3DCase {
  std::string name;
  /// Why the case matters.
  std::string why;
  Draw draw;
  ElemKind data;
  ElemKind bias;
  /// Input {N, T, H, W, C}; filter {F, KT, KH, KW, C / group}.
  std::vector<dim_t> input;
  dim_t filters;
  std::vector<unsigned> kernels;
  std::vector<unsigned> strides;
  /// {near, far, top, bottom, left, right}.
  std::vector<unsigned> pads;
  unsigned group;
};

void PrintTo(const Conv3DCase &c, std::ostream *os) { *os << c.name; }

/// The quantization parameters of the operands: a bias factor of 1 and an
/// output factor of 1/8.
constexpr float inScale = 0.5f, filterScale = 0.25f, biasScale = 0.125f,
                outScale = 1.0f;
constexpr int32_t inOffset = 3, filterOffset = -2, outOffset = -5;

/// Whole numbers in [lo, hi] from a fixed sequence.
struct Sequence {
  uint32_t seed;
  int next(int lo, int hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + int((seed >> 8) % uint32_t(hi - lo + 1));
  }
};

std::vector<int> drawn(size_t n, int lo, int hi, uint32_t seed) {
  Sequence s{seed};
  std::vector<int> v(n);
  for (int &x : v) {
    x = s.next(lo, hi);
  }
  return v;
}

dim_t outExtent(dim_t in, unsigned kernel, unsigned stride, unsigned before,
                unsigned after) {
  return (in + before + after - kernel) / stride + 1;
}

std::vector<dim_t> outDims(const Conv3DCase &c) {
  return {
      c.input[0],
      outExtent(c.input[1], c.kernels[0], c.strides[0], c.pads[0], c.pads[1]),
      outExtent(c.input[2], c.kernels[1], c.strides[1], c.pads[2], c.pads[3]),
      outExtent(c.input[3], c.kernels[2], c.strides[2], c.pads[4], c.pads[5]),
      c.filters};
}

/// The stored integers of the input, the filter and the bias.
struct Operands {
  std::vector<int> src, filter, bias;
};

Operands drawOperands(const Conv3DCase &c) {
  const bool wide = c.data == ElemKind::Int16QTy;
  const dim_t KT = c.kernels[0];
  const dim_t tapSize = c.kernels[1] * c.kernels[2] * (c.input[4] / c.group);
  size_t inSize = 1;
  for (dim_t d : c.input) {
    inSize *= d;
  }
  const size_t filterSize = c.filters * KT * tapSize;
  // Inputs lie 2k from their offset, k in [kLo, kHi]; a filter value lies
  // at most spread from its offset plus its time step's weight.
  const bool cancelling = c.draw == Draw::Cancelling;
  struct Ranges {
    int kLo, kHi, spread;
  };
  const Ranges r = cancelling ? Ranges{20, 24, 1}
                   : wide     ? Ranges{-150, 150, 40}
                              : Ranges{-6, 6, 8};
  Operands ops;
  for (int k : drawn(inSize, r.kLo, r.kHi, 11)) {
    ops.src.push_back(inOffset + 2 * k);
  }
  std::vector<int> noise = drawn(filterSize, -r.spread, r.spread, 23);
  for (size_t i = 0; i < filterSize; ++i) {
    const dim_t a = (i / tapSize) % KT;
    const int weight = !cancelling ? 0 : a + 1 < KT ? 6 : -6 * int(KT - 1);
    ops.filter.push_back(filterOffset + weight + noise[i]);
  }
  // Odd biases.
  const int biasHalf = c.bias == ElemKind::Int8QTy ? 50 : 200;
  for (int k : drawn(c.filters, -biasHalf, biasHalf - 1, 5)) {
    ops.bias.push_back(2 * k + 1);
  }
  return ops;
}

/// The quantized 3-D convolution written out from its rule.
struct Reference {
  /// The stored integers, element by element in NTHWC order: integer sums
  /// of offset-corrected products, the bias brought to the product scale,
  /// requantized in float with halves rounded away from zero and clipped to
  /// the data type.
  std::vector<int> out;
  /// The elements inside the range whose sum has a part outside it: the
  /// share of one time step, or the bias with the shares of the first time
  /// steps that meet the input.
  size_t partsOutside = 0;
};

Reference naiveConv3D(const Conv3DCase &c, const Operands &ops) {
  const dim_t N = c.input[0], T = c.input[1], H = c.input[2], W = c.input[3],
              C = c.input[4];
  const std::vector<dim_t> od = outDims(c);
  const dim_t OT = od[1], OH = od[2], OW = od[3];
  const dim_t F = c.filters, Cg = C / c.group, Fg = F / c.group;
  const dim_t KT = c.kernels[0], KH = c.kernels[1], KW = c.kernels[2];
  const bool wide = c.data == ElemKind::Int16QTy;
  const int64_t lo = wide ? -32768 : -128, hi = wide ? 32767 : 127;
  const float p = inScale * filterScale;
  const float mb = biasScale / p, mout = p / outScale;
  auto requantized = [&](int64_t t) {
    return int64_t(std::round(float(t) * mout + float(outOffset)));
  };
  auto outside = [&](int64_t v) { return v < lo || v > hi; };
  Reference ref;
  ref.out.resize(N * OT * OH * OW * F);
  std::vector<int64_t> shares(KT);
  for (dim_t n = 0; n < N; ++n) {
    for (dim_t d = 0; d < F; ++d) {
      const dim_t g = d / Fg;
      for (dim_t z = 0; z < OT; ++z) {
        for (dim_t y = 0; y < OH; ++y) {
          for (dim_t x = 0; x < OW; ++x) {
            std::fill(shares.begin(), shares.end(), 0);
            std::vector<bool> meets(KT, false);
            for (dim_t a = 0; a < KT; ++a) {
              const int64_t u = int64_t(z * c.strides[0] + a) - c.pads[0];
              if (u < 0 || u >= int64_t(T)) {
                continue;
              }
              meets[a] = true;
              for (dim_t i = 0; i < KH; ++i) {
                for (dim_t j = 0; j < KW; ++j) {
                  const int64_t r = int64_t(y * c.strides[1] + i) - c.pads[2];
                  const int64_t s = int64_t(x * c.strides[2] + j) - c.pads[4];
                  if (r < 0 || s < 0 || r >= int64_t(H) || s >= int64_t(W)) {
                    continue;
                  }
                  for (dim_t k = 0; k < Cg; ++k) {
                    const int64_t fv =
                        ops.filter[(((d * KT + a) * KH + i) * KW + j) * Cg + k];
                    const int64_t sv =
                        ops.src[(((n * T + u) * H + r) * W + s) * C + g * Cg +
                                k];
                    shares[a] += (fv - filterOffset) * (sv - inOffset);
                  }
                }
              }
            }
            const int64_t qb = int64_t(std::round(float(ops.bias[d]) * mb));
            int64_t sum = qb;
            bool partOutside = false;
            for (dim_t a = 0; a < KT; ++a) {
              if (meets[a]) {
                sum += shares[a];
                partOutside |= outside(requantized(shares[a])) ||
                               outside(requantized(sum));
              }
            }
            const int64_t v = requantized(sum);
            ref.partsOutside += partOutside && !outside(v);
            ref.out[(((n * OT + z) * OH + y) * OW + x) * F + d] =
                int(std::min(hi, std::max(lo, v)));
          }
        }
      }
    }
  }
  return ref;
}

template <class E> void store(Tensor &T, const std::vector<int> &values) {
  auto H = T.getHandle<E>();
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = E(values[i]);
  }
}

template <class E> std::vector<int> stored(const Tensor &T) {
  auto H = T.getHandle<E>();
  std::vector<int> v;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    v.push_back(int(H.raw(i)));
  }
  return v;
}

/// The stored output integers of a run, or the error that stopped it.
struct RunResult {
  std::vector<int> out;
  std::string error;
};

/// The convolution of \p c over the placeholder "input" in \p F, saved.
SaveNode *buildConv3D(Module &M, Function *F, const Conv3DCase &c,
                      const Operands &ops) {
  const dim_t C = c.input[4];
  std::vector<dim_t> filterDims = {c.filters, c.kernels[0], c.kernels[1],
                                   c.kernels[2], C / c.group};
  Placeholder *in = M.createPlaceholder(
      M.uniqueType(c.data, c.input, inScale, inOffset), "input", false);
  Constant *w = M.createConstant(
      M.uniqueType(c.data, filterDims, filterScale, filterOffset), "filter");
  Constant *b =
      M.createConstant(M.uniqueType(c.bias, {c.filters}, biasScale, 0), "bias");
  const bool wide = c.data == ElemKind::Int16QTy;
  if (wide) {
    store<int16_t>(w->getPayloadMutable(), ops.filter);
  } else {
    store<int8_t>(w->getPayloadMutable(), ops.filter);
  }
  switch (c.bias) {
  case ElemKind::Int8QTy:
    store<int8_t>(b->getPayloadMutable(), ops.bias);
    break;
  case ElemKind::Int16QTy:
    store<int16_t>(b->getPayloadMutable(), ops.bias);
    break;
  default:
    store<int32_t>(b->getPayloadMutable(), ops.bias);
    break;
  }
  auto *conv = F->createConv3D(
      "conv3d", in, w, b, M.uniqueType(c.data, outDims(c), outScale, outOffset),
      c.kernels, c.strides, c.pads, c.group);
  return F->createSave("save", conv);
}

/// Builds the convolution of \p c, optimizes, compiles and runs it on
/// \p backend.
RunResult runConv3D(const char *backend, const Conv3DCase &c,
                    const Operands &ops) {
  Module M;
  Function *F = M.createFunction("main");
  SaveNode *save = buildConv3D(M, F, c, ops);
  Placeholder *in = M.getPlaceholderByNameSlow("input");
  const bool wide = c.data == ElemKind::Int16QTy;
  std::unique_ptr<Backend> B(createBackend(backend));
  EXPECT_TRUE(B);
  CompilationContext cctx;
  RunResult result;
  if (Error err = optimizeFunction(F, *B, cctx)) {
    result.error = ERR_TO_STRING(std::move(err), false);
    return result;
  }
  auto compiled = B->compile(F, cctx.backendOptions);
  if (!compiled) {
    result.error = ERR_TO_STRING(compiled.takeError(), false);
    return result;
  }
  PlaceholderBindings bindings;
  Tensor *inT = bindings.allocate(in);
  if (wide) {
    store<int16_t>(*inT, ops.src);
  } else {
    store<int8_t>(*inT, ops.src);
  }
  bindings.allocate(save->getPlaceholder());
  Error ran = runOnce(**compiled, bindings);
  if (ran) {
    result.error = ERR_TO_STRING(std::move(ran), false);
    return result;
  }
  const Tensor &outT = *bindings.get(save->getPlaceholder());
  result.out = wide ? stored<int16_t>(outT) : stored<int8_t>(outT);
  return result;
}

const Conv3DCase mixedCases[] = {
    {"ThreeTapsPaddedInt32Bias",
     "three filter time steps over an input padded in time and space",
     Draw::Mixed,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 4, 3, 3, 2},
     3,
     {3, 2, 2},
     {1, 1, 1},
     {1, 1, 1, 0, 0, 1},
     1},
    {"TwoTapsStridedInt8Bias",
     "two filter time steps, strides in every dimension, an 8-bit bias",
     Draw::Mixed,
     ElemKind::Int8QTy,
     ElemKind::Int8QTy,
     {2, 5, 4, 4, 3},
     2,
     {2, 3, 3},
     {2, 1, 2},
     {0, 0, 1, 1, 1, 1},
     1},
    {"GroupsOfTwoChannels",
     "two groups: each group's time slices stay next to each other",
     Draw::Mixed,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 3, 3, 3, 4},
     4,
     {2, 2, 2},
     {1, 1, 1},
     {1, 0, 0, 0, 0, 0},
     2},
    {"ThreeTapsThreeGroupsStrided",
     "three groups, a time stride of 2 and both time pads",
     Draw::Mixed,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 7, 3, 3, 6},
     6,
     {3, 2, 2},
     {2, 1, 1},
     {2, 1, 0, 1, 1, 0},
     3},
    {"DepthwiseThreeTaps",
     "one channel per group, padded in space only: the input is read whole",
     Draw::Mixed,
     ElemKind::Int8QTy,
     ElemKind::Int8QTy,
     {1, 4, 3, 3, 4},
     4,
     {3, 3, 3},
     {1, 1, 1},
     {0, 0, 1, 1, 1, 1},
     4},
    {"OneTapStridedPadded",
     "one filter time step, a time stride of 2 and time pads on both sides",
     Draw::Mixed,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 5, 3, 3, 2},
     3,
     {1, 3, 3},
     {2, 1, 1},
     {1, 2, 1, 1, 1, 1},
     1},
    {"StepsThatMeetNoInput",
     "pads wider than the filter: the outer steps hold the bias alone",
     Draw::Mixed,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 1, 2, 2, 1},
     2,
     {1, 1, 1},
     {1, 1, 1},
     {1, 1, 0, 0, 0, 0},
     1},
    {"LongSequence",
     "64 time steps: every time slice is shared by the steps that read it",
     Draw::Mixed,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 64, 2, 2, 2},
     2,
     {3, 2, 2},
     {1, 1, 1},
     {1, 1, 0, 0, 0, 0},
     1},
};

const Conv3DCase cancellingCases[] = {
    {"TwoTapsPadded",
     "one time step's share saturates, the sum of two does not",
     Draw::Cancelling,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 4, 2, 2, 2},
     2,
     {2, 2, 2},
     {1, 1, 1},
     {1, 1, 0, 0, 0, 0},
     1},
    {"ThreeTapsStrided",
     "the first two shares saturate, the third brings the sum back",
     Draw::Cancelling,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 7, 2, 2, 2},
     2,
     {3, 2, 2},
     {2, 1, 1},
     {1, 0, 1, 1, 1, 1},
     1},
    {"ThreeTapsGroupsFarPad",
     "two groups and a far time pad",
     Draw::Cancelling,
     ElemKind::Int8QTy,
     ElemKind::Int32QTy,
     {1, 5, 2, 2, 4},
     4,
     {3, 2, 2},
     {1, 1, 1},
     {0, 2, 0, 0, 0, 0},
     2},
    {"TwoTapsGroupsStridedInt8Bias",
     "two batches, two groups, a time stride of 2, an 8-bit bias",
     Draw::Cancelling,
     ElemKind::Int8QTy,
     ElemKind::Int8QTy,
     {2, 6, 3, 3, 4},
     2,
     {2, 2, 2},
     {2, 1, 1},
     {1, 1, 0, 0, 0, 0},
     2},
};

class QuantizedConv3D : public ::testing::TestWithParam<Conv3DCase> {};

TEST_P(QuantizedConv3D, BothBackendsStoreTheArithmeticBitForBit) {
  const Conv3DCase &c = GetParam();
  SCOPED_TRACE(c.why);
  const Operands ops = drawOperands(c);
  const Reference ref = naiveConv3D(c, ops);
  if (c.draw == Draw::Cancelling) {
    // Rounding or clipping any part of a sum at the output's scale would
    // show in these elements.
    ASSERT_GT(ref.partsOutside, 0u);
  }

  RunResult interp = runConv3D("Interpreter", c, ops);
  ASSERT_EQ(interp.error, "");
  EXPECT_EQ(interp.out, ref.out);

  RunResult cpu = runConv3D("CPU", c, ops);
  ASSERT_EQ(cpu.error, "");
  EXPECT_EQ(cpu.out, ref.out);
}

auto caseName = [](const ::testing::TestParamInfo<Conv3DCase> &info) {
  return info.param.name;
};

INSTANTIATE_TEST_SUITE_P(Mixed, QuantizedConv3D,
                         ::testing::ValuesIn(mixedCases), caseName);
INSTANTIATE_TEST_SUITE_P(PartsOutsideTheRange, QuantizedConv3D,
                         ::testing::ValuesIn(cancellingCases), caseName);

class QuantizedConv3DLowering : public ::testing::TestWithParam<Conv3DCase> {};

TEST_P(QuantizedConv3DLowering, OneConvolutionCarriesTheBiasOnce) {
  // The node's sum is rounded once: one 2-D convolution, whose images are
  // the output time steps, reads all filter time steps at once, with the
  // bias, and nothing sums its results. The lowered form does not grow
  // with the number of time steps.
  const Conv3DCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("main");
  buildConv3D(M, F, c, drawOperands(c));
  std::unique_ptr<Backend> B(createBackend("CPU"));
  CompilationContext cctx;
  lower(F, cctx, B.get());
  ASSERT_TRUE(F->verify());

  const dim_t oT = outDims(c)[1], KT = c.kernels[0];
  const dim_t taps = KT * (c.input[4] / c.group);
  unsigned convs = 0, adds = 0;
  for (const Node &N : F->getNodes()) {
    adds += llvm::isa<AddNode>(&N);
    auto *conv = llvm::dyn_cast<ConvolutionNode>(&N);
    if (!conv) {
      continue;
    }
    ++convs;
    EXPECT_EQ(conv->getBias().getNode()->getName(), "bias");
    EXPECT_EQ(conv->getFilter().dims().back(), taps);
    EXPECT_EQ(conv->getInput().dims()[0], c.input[0] * oT);
    EXPECT_EQ(conv->getInput().dims().back(), taps * c.group);
    EXPECT_EQ(conv->getGroup(), c.group);
  }
  EXPECT_EQ(convs, 1u);
  EXPECT_EQ(adds, 0u);
  // A slice and a view for each filter time step, and a fixed number of
  // others.
  EXPECT_LE(F->getNodes().size(), 2 * KT + 12);
}

INSTANTIATE_TEST_SUITE_P(Mixed, QuantizedConv3DLowering,
                         ::testing::ValuesIn(mixedCases), caseName);

TEST(QuantizedConv3DOnCPU, SixteenBitDataIsRefusedWholeBeforeLowering) {
  // The kernel library has no 16-bit convolution: the 3-D convolution is
  // kept whole and refused under its own name, not as the slices, 2-D
  // convolutions and sums of its lowered form. The interpreter runs it.
  const Conv3DCase c{"Int16",
                     "",
                     Draw::Mixed,
                     ElemKind::Int16QTy,
                     ElemKind::Int32QTy,
                     {1, 4, 3, 3, 2},
                     3,
                     {3, 2, 2},
                     {1, 1, 1},
                     {1, 1, 1, 0, 0, 1},
                     1};
  const Operands ops = drawOperands(c);
  Module M;
  Function *F = M.createFunction("main");
  buildConv3D(M, F, c, ops);
  std::unique_ptr<Backend> B(createBackend("CPU"));
  CompilationContext cctx;
  Error err = optimizeFunction(F, *B, cctx);
  ASSERT_TRUE(bool(err));
  EXPECT_NE(ERR_TO_STRING(std::move(err), false)
                .find("Unsupported node(s) found after optimizing Function "
                      "main for backend CPU"),
            std::string::npos);
  unsigned conv3D = 0, conv2D = 0;
  for (const Node &N : F->getNodes()) {
    conv3D += llvm::isa<Convolution3DNode>(&N) && N.getName() == "conv3d";
    conv2D += llvm::isa<ConvolutionNode>(&N);
  }
  EXPECT_EQ(conv3D, 1u);
  EXPECT_EQ(conv2D, 0u);

  RunResult interp = runConv3D("Interpreter", c, ops);
  ASSERT_EQ(interp.error, "");
  EXPECT_EQ(interp.out, naiveConv3D(c, ops).out);
}

} // namespace

// Quantized 3-D convolutions on the interpreter, which runs them whole, and
// on the CPU backend, which runs them lowered to sums of 2-D convolutions
// over time steps. Each stored integer is compared with the arithmetic of
// the quantized 3-D convolution written out in the test: bit for bit on the
// interpreter; on the CPU backend within the roundings that the lowered form
// adds (each partial convolution and each sum of two of them is rounded to
// the output's scale, so at most one unit for every partial convolution of
// a step and one for every sum).

#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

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

struct Conv3DCase {
  std::string name;
  /// Why the case matters.
  std::string why;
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

/// The quantization parameters of the operands.
constexpr float inScale = 0.05f, filterScale = 0.02f, biasScale = 0.001f,
                outScale = 0.25f;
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

/// The stored integers of the quantized 3-D convolution, element by element
/// in NTHWC order: integer sums of offset-corrected products, the bias
/// brought to the product scale, requantized in float with halves rounded
/// away from zero and clipped to the data type.
std::vector<int> naiveConv3D(const Conv3DCase &c, const std::vector<int> &src,
                             const std::vector<int> &filter,
                             const std::vector<int> &bias) {
  const dim_t N = c.input[0], T = c.input[1], H = c.input[2], W = c.input[3],
              C = c.input[4];
  const dim_t OT = outExtent(T, c.kernels[0], c.strides[0], c.pads[0], c.pads[1]);
  const dim_t OH = outExtent(H, c.kernels[1], c.strides[1], c.pads[2], c.pads[3]);
  const dim_t OW = outExtent(W, c.kernels[2], c.strides[2], c.pads[4], c.pads[5]);
  const dim_t F = c.filters, Cg = C / c.group, Fg = F / c.group;
  const dim_t KT = c.kernels[0], KH = c.kernels[1], KW = c.kernels[2];
  const bool wide = c.data == ElemKind::Int16QTy;
  const int64_t lo = wide ? -32768 : -128, hi = wide ? 32767 : 127;
  const float p = inScale * filterScale;
  const float mb = biasScale / p, mout = p / outScale;
  std::vector<int> out(N * OT * OH * OW * F);
  for (dim_t n = 0; n < N; ++n) {
    for (dim_t d = 0; d < F; ++d) {
      const dim_t g = d / Fg;
      for (dim_t z = 0; z < OT; ++z) {
        for (dim_t y = 0; y < OH; ++y) {
          for (dim_t x = 0; x < OW; ++x) {
            int64_t sum = 0;
            for (dim_t a = 0; a < KT; ++a) {
              for (dim_t i = 0; i < KH; ++i) {
                for (dim_t j = 0; j < KW; ++j) {
                  const int64_t u = int64_t(z * c.strides[0] + a) - c.pads[0];
                  const int64_t r = int64_t(y * c.strides[1] + i) - c.pads[2];
                  const int64_t s = int64_t(x * c.strides[2] + j) - c.pads[4];
                  if (u < 0 || r < 0 || s < 0 || u >= int64_t(T) ||
                      r >= int64_t(H) || s >= int64_t(W)) {
                    continue;
                  }
                  for (dim_t k = 0; k < Cg; ++k) {
                    const int64_t fv =
                        filter[(((d * KT + a) * KH + i) * KW + j) * Cg + k];
                    const int64_t sv =
                        src[(((n * T + u) * H + r) * W + s) * C + g * Cg + k];
                    sum += (fv - filterOffset) * (sv - inOffset);
                  }
                }
              }
            }
            const int32_t b = bias[d];
            const int64_t qb = int64_t(std::round(float(b) * mb));
            const float t = float(sum + qb);
            int64_t v = int64_t(std::round(t * mout + float(outOffset)));
            v = std::min(hi, std::max(lo, v));
            out[(((n * OT + z) * OH + y) * OW + x) * F + d] = int(v);
          }
        }
      }
    }
  }
  return out;
}

template <class E>
void store(Tensor &T, const std::vector<int> &values) {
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
                      const std::vector<int> &filter,
                      const std::vector<int> &bias) {
  const dim_t C = c.input[4];
  std::vector<dim_t> filterDims = {c.filters, c.kernels[0], c.kernels[1],
                                   c.kernels[2], C / c.group};
  std::vector<dim_t> outDims = {
      c.input[0],
      outExtent(c.input[1], c.kernels[0], c.strides[0], c.pads[0], c.pads[1]),
      outExtent(c.input[2], c.kernels[1], c.strides[1], c.pads[2], c.pads[3]),
      outExtent(c.input[3], c.kernels[2], c.strides[2], c.pads[4], c.pads[5]),
      c.filters};
  Placeholder *in = M.createPlaceholder(
      M.uniqueType(c.data, c.input, inScale, inOffset), "input", false);
  Constant *w = M.createConstant(
      M.uniqueType(c.data, filterDims, filterScale, filterOffset), "filter");
  Constant *b =
      M.createConstant(M.uniqueType(c.bias, {c.filters}, biasScale, 0), "bias");
  const bool wide = c.data == ElemKind::Int16QTy;
  if (wide) {
    store<int16_t>(w->getPayloadMutable(), filter);
  } else {
    store<int8_t>(w->getPayloadMutable(), filter);
  }
  switch (c.bias) {
  case ElemKind::Int8QTy:
    store<int8_t>(b->getPayloadMutable(), bias);
    break;
  case ElemKind::Int16QTy:
    store<int16_t>(b->getPayloadMutable(), bias);
    break;
  default:
    store<int32_t>(b->getPayloadMutable(), bias);
    break;
  }
  auto *conv = F->createConv3D("conv3d", in, w, b,
                               M.uniqueType(c.data, outDims, outScale, outOffset),
                               c.kernels, c.strides, c.pads, c.group);
  return F->createSave("save", conv);
}

/// Builds the convolution of \p c, optimizes, compiles and runs it on
/// \p backend over \p src.
RunResult runConv3D(const char *backend, const Conv3DCase &c,
                    const std::vector<int> &src,
                    const std::vector<int> &filter,
                    const std::vector<int> &bias) {
  Module M;
  Function *F = M.createFunction("main");
  SaveNode *save = buildConv3D(M, F, c, filter, bias);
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
    store<int16_t>(*inT, src);
  } else {
    store<int8_t>(*inT, src);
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

const Conv3DCase conv3DCases[] = {
    {"ThreeTapsPaddedInt32Bias",
     "three filter time steps over a padded input: the steps after the "
     "first add partial convolutions without the bias",
     ElemKind::Int8QTy, ElemKind::Int32QTy, {1, 4, 3, 3, 2}, 3, {3, 2, 2},
     {1, 1, 1}, {1, 1, 1, 0, 0, 1}, 1},
    {"TwoTapsStridedInt8Bias",
     "two filter time steps, strides in every dimension, an 8-bit bias",
     ElemKind::Int8QTy, ElemKind::Int8QTy, {2, 5, 4, 4, 3}, 2, {2, 3, 3},
     {2, 1, 2}, {0, 0, 1, 1, 1, 1}, 1},
    {"GroupsOfTwoChannels",
     "two groups, each output channel reading its group's input channels",
     ElemKind::Int8QTy, ElemKind::Int32QTy, {1, 3, 3, 3, 4}, 4, {2, 2, 2},
     {1, 1, 1}, {1, 0, 0, 0, 0, 0}, 2},
    {"StepsThatMeetNoInput",
     "pads wider than the filter: the outer steps hold the bias alone",
     ElemKind::Int8QTy, ElemKind::Int32QTy, {1, 1, 2, 2, 1}, 2, {1, 1, 1},
     {1, 1, 1}, {1, 1, 0, 0, 0, 0}, 1},
};

class QuantizedConv3D : public ::testing::TestWithParam<Conv3DCase> {};

TEST_P(QuantizedConv3D, RunsOnBothBackendsAsTheArithmeticSays) {
  const Conv3DCase &c = GetParam();
  SCOPED_TRACE(c.why);
  const bool wide = c.data == ElemKind::Int16QTy;
  const int lo = wide ? -300 : -60, hi = wide ? 300 : 60;
  size_t inSize = 1;
  for (dim_t d : c.input) {
    inSize *= d;
  }
  const size_t filterSize = c.filters * c.kernels[0] * c.kernels[1] *
                            c.kernels[2] * (c.input[4] / c.group);
  std::vector<int> src = drawn(inSize, lo, hi, 11);
  std::vector<int> filter = drawn(filterSize, -40, 40, 23);
  std::vector<int> bias = drawn(c.filters, c.bias == ElemKind::Int8QTy ? -100 : -2000,
                                c.bias == ElemKind::Int8QTy ? 100 : 2000, 5);
  std::vector<int> want = naiveConv3D(c, src, filter, bias);
  // The values stay inside the data type so that no partial convolution
  // of the lowered form saturates.
  for (int v : want) {
    ASSERT_GT(v, wide ? -32768 : -128);
    ASSERT_LT(v, wide ? 32767 : 127);
  }

  RunResult interp = runConv3D("Interpreter", c, src, filter, bias);
  ASSERT_EQ(interp.error, "");
  EXPECT_EQ(interp.out, want);

  RunResult cpu = runConv3D("CPU", c, src, filter, bias);
  ASSERT_EQ(cpu.error, "");
  ASSERT_EQ(cpu.out.size(), want.size());
  // One rounding for each of the KT partial convolutions and KT - 1 sums.
  const int tolerance = int(2 * c.kernels[0] - 1);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_LE(std::abs(cpu.out[i] - want[i]), tolerance) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuantizedConv3D, ::testing::ValuesIn(conv3DCases),
    [](const ::testing::TestParamInfo<Conv3DCase> &info) {
      return info.param.name;
    });

TEST(QuantizedConv3DOnCPU, SixteenBitDataIsRefusedWholeBeforeLowering) {
  // The kernel library has no 16-bit convolution: the 3-D convolution is
  // kept whole and refused under its own name, not as the slices, 2-D
  // convolutions and sums of its lowered form. The interpreter runs it.
  const Conv3DCase c{"Int16",
                     "",
                     ElemKind::Int16QTy,
                     ElemKind::Int32QTy,
                     {1, 4, 3, 3, 2},
                     3,
                     {3, 2, 2},
                     {1, 1, 1},
                     {1, 1, 1, 0, 0, 1},
                     1};
  std::vector<int> filter = drawn(3 * 3 * 2 * 2 * 2, -40, 40, 23);
  std::vector<int> bias = drawn(3, -2000, 2000, 5);
  Module M;
  Function *F = M.createFunction("main");
  buildConv3D(M, F, c, filter, bias);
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

  std::vector<int> src = drawn(4 * 3 * 3 * 2, -300, 300, 11);
  RunResult interp = runConv3D("Interpreter", c, src, filter, bias);
  ASSERT_EQ(interp.error, "");
  EXPECT_EQ(interp.out, naiveConv3D(c, src, filter, bias));
}

} // namespace

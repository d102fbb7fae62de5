// The int8 3 x 3 convolutions of stride 1 that the CPU backend computes in
// Winograd's F(2 x 2, 3 x 3) (and one whose sums are too large for it,
// which keeps the direct form), on every target against the sums written
// out here, bit for bit: each output the exact sum of
// (input - its offset) * (weight - its offset) over the taps inside the
// image, plus the bias less its offset, rescaled by a power of two with
// halves away from zero, the output offset added, clipped to int8 and,
// with a Relu, raised to the offset.

#include "EveryTarget.h"
#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace tarq;
using tarq::test::everyTarget;
using tarq::test::Target;

namespace {

using EK = ElemKind;

struct Layer {
  const char *name;
  dim_t N, H, W, C, OC;
  unsigned pT, pL, pB, pR;
  int32_t inOffset, filterOffset;
  /// Channel d's weight offset is filterOffset + d % 5 - 2.
  bool channelwise;
  /// A bias of int8 codes of offset 3 (else int32 of offset 0).
  bool int8Bias;
  bool relu;
  int32_t outOffset;
  /// Every input the code -128 and every weight 127: sums as large as the
  /// offsets allow.
  bool extreme;
  /// Whether the CPU backend takes the Winograd form (on an x86 host).
  bool winograd;
};

/// Codes of a seed, a tenth of them -128 and a tenth 127.
std::vector<int8_t> codes(size_t n, uint32_t seed) {
  std::vector<int8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525u + 1013904223u;
    const uint32_t r = seed >> 8;
    v[i] = r % 10 == 0 ? -128 : r % 10 == 1 ? 127 : int8_t(int(r % 256) - 128);
  }
  return v;
}

int32_t weightOffset(const Layer &l, dim_t d) {
  return l.channelwise ? l.filterOffset + int32_t(d % 5) - 2 : l.filterOffset;
}

template <class E> void setValues(Tensor &T, const std::vector<E> &values) {
  auto H = T.getHandle<E>();
  ASSERT_EQ(H.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
}

class ThreeByThreeInt8 : public testing::TestWithParam<Layer> {};

TEST_P(ThreeByThreeInt8, MatchesTheExactSums) {
  const Layer &l = GetParam();
  const dim_t OH = l.H + l.pT + l.pB - 2, OW = l.W + l.pL + l.pR - 2;
  std::vector<int8_t> x = codes(l.N * l.H * l.W * l.C, 7);
  std::vector<int8_t> w = codes(l.OC * 9 * l.C, 19);
  if (l.extreme) {
    std::fill(x.begin(), x.end(), int8_t(-128));
    std::fill(w.begin(), w.end(), int8_t(127));
  }
  std::vector<int8_t> b8 = codes(l.OC, 29);
  std::vector<int32_t> b32(l.OC);
  for (dim_t d = 0; d < l.OC; d++) {
    b32[d] = int32_t(d % 7) * 40001 - 120000;
  }
  // The exact sums with the bias term.
  std::vector<int64_t> sums;
  int64_t largest = 1;
  for (dim_t n = 0; n < l.N; n++) {
    for (dim_t oy = 0; oy < OH; oy++) {
      for (dim_t ox = 0; ox < OW; ox++) {
        for (dim_t d = 0; d < l.OC; d++) {
          int64_t s = l.int8Bias ? int64_t(b8[d]) - 3 : int64_t(b32[d]);
          for (dim_t fy = 0; fy < 3; fy++) {
            for (dim_t fx = 0; fx < 3; fx++) {
              const long iy = long(oy + fy) - long(l.pT);
              const long ix = long(ox + fx) - long(l.pL);
              if (iy < 0 || ix < 0 || iy >= long(l.H) || ix >= long(l.W)) {
                continue;
              }
              for (dim_t c = 0; c < l.C; c++) {
                s += (int64_t(x[((n * l.H + iy) * l.W + ix) * l.C + c]) -
                      l.inOffset) *
                     (int64_t(w[((d * 3 + fy) * 3 + fx) * l.C + c]) -
                      weightOffset(l, d));
              }
            }
          }
          sums.push_back(s);
          largest = std::max<int64_t>(largest, std::llabs(s));
        }
      }
    }
  }
  // A power of two that takes the largest sum to at most 100 codes.
  int shift = 0;
  while ((largest >> shift) > 100) {
    shift++;
  }
  const float outScale = std::ldexp(1.0f, shift);
  std::vector<double> want;
  for (int64_t s : sums) {
    double v = std::round(std::ldexp(double(s), -shift)) + l.outOffset;
    v = std::min(127.0, std::max(-128.0, v));
    want.push_back(l.relu ? std::max<double>(v, l.outOffset) : v);
  }

  // The layer built anew for each target: a constant filter that two
  // functions read is one the CPU backend may not re-lay out.
  auto build = [&](Module &M, Function *F, Placeholder *&in) {
    in = M.createPlaceholder(
        M.uniqueType(EK::Int8QTy, {l.N, l.H, l.W, l.C}, 1.0f, l.inOffset), "x",
        false);
    TypeRef outTy =
        M.uniqueType(EK::Int8QTy, {l.N, OH, OW, l.OC}, outScale, l.outOffset);
    Constant *bias =
        l.int8Bias
            ? M.createConstant(M.uniqueType(EK::Int8QTy, {l.OC}, 1.0f, 3), "b")
            : M.createConstant(M.uniqueType(EK::Int32QTy, {l.OC}, 1.0f, 0),
                               "b");
    if (l.int8Bias) {
      setValues<int8_t>(bias->getPayloadMutable(), b8);
    } else {
      setValues<int32_t>(bias->getPayloadMutable(), b32);
    }
    const std::vector<unsigned> pads = {l.pT, l.pL, l.pB, l.pR};
    NodeValue conv;
    if (l.channelwise) {
      Constant *filter = M.createConstant(
          M.uniqueType(EK::Int8QTy, {l.OC, 3, 3, l.C}, 1.0f, 0), "w");
      setValues<int8_t>(filter->getPayloadMutable(), w);
      Constant *scales = M.createConstant(EK::FloatTy, {l.OC}, "s");
      Constant *offsets = M.createConstant(EK::Int32ITy, {l.OC}, "o");
      Constant *bScales = M.createConstant(EK::FloatTy, {l.OC}, "bs");
      Constant *bOffsets = M.createConstant(EK::Int32ITy, {l.OC}, "bo");
      std::vector<int32_t> fOffs;
      for (dim_t d = 0; d < l.OC; d++) {
        fOffs.push_back(weightOffset(l, d));
      }
      setValues<float>(scales->getPayloadMutable(),
                       std::vector<float>(l.OC, 1.0f));
      setValues<int32_t>(offsets->getPayloadMutable(), fOffs);
      setValues<float>(bScales->getPayloadMutable(),
                       std::vector<float>(l.OC, 1.0f));
      setValues<int32_t>(bOffsets->getPayloadMutable(),
                         std::vector<int32_t>(l.OC, l.int8Bias ? 3 : 0));
      conv = F->addNode(new ChannelwiseQuantizedConvolutionNode(
          "conv", outTy, in, filter, bias, scales, offsets, bScales, bOffsets,
          {3, 3}, {1, 1}, pads, 1, {1, 1}, FusedActivation::NONE, {}));
    } else {
      Constant *filter = M.createConstant(
          M.uniqueType(EK::Int8QTy, {l.OC, 3, 3, l.C}, 1.0f, l.filterOffset),
          "w");
      setValues<int8_t>(filter->getPayloadMutable(), w);
      conv = F->createConv("conv", in, filter, bias, outTy, {3, 3}, {1, 1},
                           pads, 1, {1, 1}, NHWC);
    }
    if (l.relu) {
      conv = F->createRELU("relu", conv, outTy);
    }
    return F->createSave("out", conv)->getPlaceholder();
  };
  for (const Target &t : everyTarget) {
    SCOPED_TRACE(t.name);
    if (!t.runsHere()) {
      continue;
    }
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *in = nullptr;
    Placeholder *out = build(M, F, in);
    ASSERT_TRUE(F->verify());
    PlaceholderBindings inputs;
    setValues<int8_t>(*inputs.allocate(in), x);
    // The CPU backend's convolution (with a Relu, through a table) over
    // its filter packed for the form: the Winograd form's 16 positions, or
    // the direct form's rows.
    bool winograd = false;
    size_t packed = 0;
    auto form = [&](const Function &G) {
      for (const Node &N : G.getNodes()) {
        NodeValue filter;
        if (auto *Q = llvm::dyn_cast<CPUQConvNode>(&N)) {
          filter = Q->getFilter();
        } else if (auto *Q = llvm::dyn_cast<CPUQConvLookupNode>(&N)) {
          filter = Q->getFilter();
        } else {
          continue;
        }
        packed++;
        winograd = filter.dims().size() == 6 && filter.dims()[2] == 16;
      }
    };
    tarq::test::TargetScope scope(t);
    llvm_test::BackendOutcome run =
        llvm_test::runOnBackend(t.backend, F, inputs, {out},
                                /*inPlace=*/true, form);
    ASSERT_EQ(run.error, "");
    if (std::string(t.backend) == "CPU" && tarq::test::hostRunsAVX2()) {
      EXPECT_EQ(packed, 1u) << "a convolution over a packed filter";
      EXPECT_EQ(winograd, l.winograd) << "the Winograd form";
    }
    auto H = run.outputs[0].getHandle<int8_t>();
    ASSERT_EQ(H.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(double(H.raw(i)), want[i]) << "at " << i;
    }
  }
}

const Layer kLayers[] = {
    // name, N, H, W, C, OC, pads (top, left, bottom, right), input and
    // weight offsets, channelwise, int8 bias, Relu, output offset, extreme,
    // Winograd
    {"EvenOutputs", 1, 8, 8, 16, 16, 1, 1, 1, 1, 3, -5, false, false, false,
     0, false, true},
    {"OddOutputsNoPads", 1, 9, 12, 32, 24, 0, 0, 0, 0, 127, 0, false, true,
     true, -20, false, true},
    {"AsymmetricPadsTwoImages", 2, 7, 10, 19, 40, 2, 0, 1, 2, -128, 7, true,
     false, false, 9, false, true},
    {"OddChannelsPartialVector", 1, 11, 9, 21, 5, 1, 1, 1, 1, -1, 126, true,
     false, true, -128, false, true},
    {"ManyTiles", 1, 30, 29, 48, 72, 1, 1, 1, 1, 11, -128, false, false,
     false, 4, false, true},
    {"StripsOfManyChannelsByChannel", 1, 9, 7, 520, 20, 1, 1, 1, 1, -128, 0,
     true, true, true, 0, false, true},
    // 9 * 1024 products of -255 * 255: four times past int32 (the direct
    // form), then one of 512 channels (four times within).
    {"SumsTooLargeForFourTimes", 1, 4, 4, 1024, 16, 1, 1, 1, 1, 127, -128,
     false, false, false, 0, true, false},
    {"LargestSumsFourTimesWithin", 1, 4, 4, 512, 16, 1, 1, 1, 1, 127, -128,
     false, false, false, 0, true, true},
};

INSTANTIATE_TEST_SUITE_P(Layers, ThreeByThreeInt8, testing::ValuesIn(kLayers),
                         [](const testing::TestParamInfo<Layer> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

// A zero Pad in front of a convolution or a pool, through the whole
// pipeline (which folds such a Pad into the node's own pads where that
// computes the same) on the interpreter and on the CPU backend at both of
// its vector widths (the 512-bit programs skip on a host without AVX-512).
// Pads that crop (negative amounts) are the cases that matter: a crop of one
// row followed by a pad of one is not the uncropped input, and folding the
// two into a pad of zero read the row the crop removed. The expected values
// come from naive loops here: the Pad applied as written (crop, then zeros),
// then the window over what it gives.

#include "BackendTargets.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using EK = ElemKind;

enum class Window { Conv, MaxPool, AvgPool };

const char *nameOf(Window w) {
  switch (w) {
  case Window::Conv:
    return "convolution";
  case Window::MaxPool:
    return "max pool";
  case Window::AvgPool:
    return "average pool";
  }
  return "";
}

struct PadCase {
  const char *why;
  dim_t H, W, C;
  /// The Pad's amounts, NHWC: before N, H, W, C, then after them.
  std::vector<int> pads;
  /// The 3 x 3 window's own pads [top, left, bottom, right].
  std::vector<unsigned> windowPads;
};

const PadCase padCases[] = {
    {"a crop of the top row, then a pad of one", 4, 4, 1,
     {0, -1, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1}},
    {"crops of the first and the last column", 4, 5, 3,
     {0, 0, -1, 0, 0, 0, -1, 0}, {1, 1, 1, 1}},
    {"a crop of two bottom rows, then a pad of two", 5, 4, 3,
     {0, 0, 0, 0, 0, -2, 0, 0}, {2, 2, 2, 2}},
    {"a crop at the top and a zero row at the bottom", 4, 4, 3,
     {0, -1, 0, 0, 0, 1, 0, 0}, {1, 1, 1, 1}},
    {"a crop beyond the window's pad", 6, 4, 3,
     {0, -2, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1}},
    {"zeros only, which fold", 3, 4, 3, {0, 1, 2, 0, 0, 0, 1, 0},
     {1, 0, 1, 1}},
};

/// The element (h, w, c) of the input: distinct and positive, so that the
/// Relu in front of the Pad keeps it (a max pool considers folding a zero
/// Pad only behind one).
float inputAt(const PadCase &pc, dim_t h, dim_t w, dim_t c) {
  return float(1 + (h * pc.W + w) * pc.C + c);
}

/// The filter tap (kh, kw, c) of the convolution's one output channel.
float filterAt(dim_t kh, dim_t kw, dim_t c) {
  return float(1 + ((kh * 3 + kw) * 3 + c) % 5);
}

/// The Pad's result as written: rows and columns of the input shifted by
/// the amounts before, zeros where no input element lands.
std::vector<float> padded(const PadCase &pc, dim_t &Hp, dim_t &Wp) {
  const int top = pc.pads[1], left = pc.pads[2];
  Hp = dim_t(int(pc.H) + top + pc.pads[5]);
  Wp = dim_t(int(pc.W) + left + pc.pads[6]);
  std::vector<float> p(Hp * Wp * pc.C, 0.0f);
  for (dim_t h = 0; h < Hp; ++h) {
    for (dim_t w = 0; w < Wp; ++w) {
      const int ih = int(h) - top, iw = int(w) - left;
      if (ih < 0 || iw < 0 || ih >= int(pc.H) || iw >= int(pc.W)) {
        continue;
      }
      for (dim_t c = 0; c < pc.C; ++c) {
        p[(h * Wp + w) * pc.C + c] = inputAt(pc, dim_t(ih), dim_t(iw), c);
      }
    }
  }
  return p;
}

/// The 3 x 3 window of unit stride over the Pad's result, with the window's
/// own pads: the convolution's sum over every channel, or per channel the
/// maximum of the taps inside (its pads are never read) or the mean of the
/// nine taps (its pads counted as zeros).
std::vector<float> expected(const PadCase &pc, Window kind, dim_t &OH,
                            dim_t &OW) {
  dim_t Hp, Wp;
  const std::vector<float> p = padded(pc, Hp, Wp);
  const std::vector<unsigned> &wp = pc.windowPads;
  OH = Hp + wp[0] + wp[2] - 2;
  OW = Wp + wp[1] + wp[3] - 2;
  const dim_t outC = kind == Window::Conv ? 1 : pc.C;
  std::vector<float> out(OH * OW * outC);
  for (dim_t oh = 0; oh < OH; ++oh) {
    for (dim_t ow = 0; ow < OW; ++ow) {
      for (dim_t oc = 0; oc < outC; ++oc) {
        double sum = 0;
        float best = 0;
        bool any = false;
        for (dim_t kh = 0; kh < 3; ++kh) {
          for (dim_t kw = 0; kw < 3; ++kw) {
            const int h = int(oh + kh) - int(wp[0]);
            const int w = int(ow + kw) - int(wp[1]);
            if (h < 0 || w < 0 || h >= int(Hp) || w >= int(Wp)) {
              continue;
            }
            const float *px = &p[(dim_t(h) * Wp + dim_t(w)) * pc.C];
            if (kind == Window::Conv) {
              for (dim_t c = 0; c < pc.C; ++c) {
                sum += double(px[c]) * filterAt(kh, kw, c);
              }
            } else {
              sum += px[oc];
              best = any ? std::max(best, px[oc]) : px[oc];
              any = true;
            }
          }
        }
        const size_t o = (oh * OW + ow) * outC + oc;
        out[o] = kind == Window::MaxPool ? best
                 : kind == Window::AvgPool ? float(sum / 9.0)
                                           : float(sum);
      }
    }
  }
  return out;
}

class PadMerges : public test::OnTargets {};

TEST_P(PadMerges, ACroppingPadIsAppliedBeforeTheWindow) {
  for (const PadCase &pc : padCases) {
    for (Window kind : {Window::Conv, Window::MaxPool, Window::AvgPool}) {
      SCOPED_TRACE(std::string(nameOf(kind)) + " after " + pc.why);
      dim_t OH, OW;
      const std::vector<float> want = expected(pc, kind, OH, OW);
      dim_t Hp, Wp;
      padded(pc, Hp, Wp);

      Module M;
      Function *F = M.createFunction("f");
      Placeholder *x =
          M.createPlaceholder(EK::FloatTy, {1, pc.H, pc.W, pc.C}, "x", false);
      NodeValue relu = F->createRELU("relu", x)->getResult();
      PadNode *pad = F->createPad(
          "pad", relu, M.uniqueType(EK::FloatTy, {1, Hp, Wp, pc.C}), 0,
          pc.pads, 0.0f);
      NodeValue result;
      if (kind == Window::Conv) {
        Constant *filter =
            M.createConstant(EK::FloatTy, {1, 3, 3, pc.C}, "filter");
        auto FH = filter->getPayloadMutable().getHandle<float>();
        for (dim_t kh = 0; kh < 3; ++kh) {
          for (dim_t kw = 0; kw < 3; ++kw) {
            for (dim_t c = 0; c < pc.C; ++c) {
              FH.at({0, kh, kw, c}) = filterAt(kh, kw, c);
            }
          }
        }
        Constant *bias = M.createConstant(EK::FloatTy, {1}, "bias");
        bias->getPayloadMutable().zero();
        result = F->createConv("conv", pad, filter, bias,
                               M.uniqueType(EK::FloatTy, {1, OH, OW, 1}),
                               {3, 3}, {1, 1}, pc.windowPads, 1, {1, 1}, NHWC)
                     ->getResult();
      } else if (kind == Window::MaxPool) {
        result = F->createMaxPool("pool", pad, {3, 3}, {1, 1}, pc.windowPads,
                                  EK::Int64ITy, NHWC)
                     ->getResult();
      } else {
        result = F->createAvgPool("pool", pad, {3, 3}, {1, 1}, pc.windowPads,
                                  NHWC, /*countIncludePads=*/true)
                     ->getResult();
      }
      ASSERT_EQ(result.dims(),
                llvm::ArrayRef<dim_t>(
                    {1, OH, OW, kind == Window::Conv ? dim_t(1) : pc.C}));
      SaveNode *save = F->createSave("out", result);

      PlaceholderBindings bindings;
      auto X = bindings.allocate(x)->getHandle<float>();
      for (dim_t h = 0; h < pc.H; ++h) {
        for (dim_t w = 0; w < pc.W; ++w) {
          for (dim_t c = 0; c < pc.C; ++c) {
            X.at({0, h, w, c}) = inputAt(pc, h, w, c);
          }
        }
      }
      bindings.allocate(save->getPlaceholder());
      run(F, bindings);
      auto got = bindings.get(save->getPlaceholder())->getHandle<float>();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // The sums are of small integers, exact in float; the mean of nine
        // is one division, within a unit of the last place.
        EXPECT_NEAR(got.raw(i), want[i], kind == Window::AvgPool ? 1e-5 : 0)
            << "element " << i;
      }
    }
  }
}

// The first row of the one-channel case with a filter of ones, as the
// definitions give it by hand: the rows 5..8 and 9..12 of 1..16 under the
// first window, not the rows 1..4 and 5..8 that folding the crop into the
// convolution's pad read (33 54 63 45).
TEST_P(PadMerges, ACropOfOneRowBeforeAConvolutionOfOnes) {
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *x = M.createPlaceholder(EK::FloatTy, {1, 4, 4, 1}, "x", false);
  PadNode *pad = F->createPad("pad", x, M.uniqueType(EK::FloatTy, {1, 3, 4, 1}),
                              0, {0, -1, 0, 0, 0, 0, 0, 0}, 0.0f);
  Constant *filter = M.createConstant(EK::FloatTy, {1, 3, 3, 1}, "filter");
  filter->getPayloadMutable().getHandle<float>().clear(1.0f);
  Constant *bias = M.createConstant(EK::FloatTy, {1}, "bias");
  bias->getPayloadMutable().zero();
  SaveNode *save = F->createSave(
      "out", F->createConv("conv", pad, filter, bias,
                           M.uniqueType(EK::FloatTy, {1, 3, 4, 1}), {3, 3},
                           {1, 1}, {1, 1, 1, 1}, 1, {1, 1}, NHWC));
  PlaceholderBindings bindings;
  auto X = bindings.allocate(x)->getHandle<float>();
  for (size_t i = 0; i < 16; ++i) {
    X.raw(i) = float(i + 1);
  }
  bindings.allocate(save->getPlaceholder());
  run(F, bindings);
  auto got = bindings.get(save->getPlaceholder())->getHandle<float>();
  const float firstRow[] = {30, 48, 54, 38};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got.raw(i), firstRow[i]) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PadMerges,
                         ::testing::Values(test::Target::Interpreter,
                                           test::Target::CPU,
                                           test::Target::CPU512),
                         [](const ::testing::TestParamInfo<test::Target> &info) {
                           return std::string(test::nameOf(info.param));
                         });

} // namespace

// The rewrites that follow the conversion of a function to quantized
// arithmetic: convolutions with per-channel filter and bias parameters, and
// weighted sparse-lengths sums over fused row-wise quantized tables.

#include "tarq/Quantization/Quantization.h"

#include "QuantizationTestUtils.h"

#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

using namespace tarq;
using namespace tarq::quantization;
using Kind = Kinded::Kind;

namespace {

//===----------------------------------------------------------------------===//
// Parameters worked out step by step
//===----------------------------------------------------------------------===//

struct Params {
  // Real value = `scale` * (code - `offset`). The helpers below work in double and narrow to this
  // pair at the end, so tests compare against float scales and 32-bit zero points.
  float scale;
  int32_t offset;
};

/// The parameters of the range [lo, hi] as \p kind (i8, i16 or i32) under
/// \p schema, without calibration: widen to hold 0, make symmetric schemas
/// proportional to the integer range, then place the zero point.
Params chooseNaively(float lo, float hi, Schema schema, ElemKind kind) {
  // The i32 range used here is -2^29 to 2^29 - 1, narrower than the full int32 range. It affects
  // the scale and offset chosen for a bias, while the clamp on bias codes in the test uses
  // INT32_MIN and INT32_MAX.
  const double qmin = kind == ElemKind::Int8QTy    ? -128.0
                      : kind == ElemKind::Int16QTy ? -32768.0
                                                   : -536870912.0;
  const double qmax = kind == ElemKind::Int8QTy    ? 127.0
                      : kind == ElemKind::Int16QTy ? 32767.0
                                                   : 536870911.0;
  // Widening to hold 0 means a one-value range such as [0.3, 0.3] becomes [0, 0.3] and still gets
  // a usable scale. The bias check relies on this when it passes the same value for both ends.
  float mn = std::min(lo, 0.0f);
  float mx = std::max(hi, 0.0f);
  // SymmetricWithUint8 falls back to Symmetric as soon as the range dips below 0. A non-negative
  // range keeps the schema, skips the branch below and spends all codes on [0, mx]: [0, 1.75] in
  // i8 gives scale 1.75 / 255 = 0.00686 and offset -128.
  if (schema == SymmetricWithUint8 && mn < 0) {
    schema = Symmetric;
  }
  if (schema == Symmetric || schema == SymmetricWithPower2Scale) {
    const double a = double(mn) / qmin;
    const double b = double(mx) / qmax;
    // The side that needs the larger step wins and the other end is stretched to match it. For
    // [-0.45, 0.25] in i8, a = 0.45 / 128 = 0.003516 beats b = 0.25 / 127 = 0.001969, so mx grows
    // to about 0.4465, the scale is 0.003516 and the offset comes out as 0.
    if (a > b) {
      mx = float(a * qmax);
    } else {
      mn = float(b * qmin);
    }
  }
  double scale = (double(mx) - double(mn)) / (qmax - qmin);
  // Reached when both ends are 0, where a zero scale would make the divisions below meaningless.
  // The result is scale 0.1 with offset 0.
  if (scale == 0.0) {
    scale = 0.1;
  }
  double zero = 0.0;
  // When the ends cancel out the zero point stays exactly 0. Otherwise it is computed from both
  // ends and the one with the smaller magnitude of terms, hence less rounding error, is kept. For
  // [-1, 2] in i8 the scale is 3 / 255, errMin is 128 + 85 = 213 against errMax 127 + 170 = 297,
  // so the offset is -128 + 85 = -43.
  if (std::fabs(mx + mn) > FLT_EPSILON) {
    const double fromMin = qmin - mn / scale;
    const double errMin = std::fabs(qmin) + std::fabs(mn / scale);
    const double fromMax = qmax - mx / scale;
    const double errMax = qmax + std::fabs(mx / scale);
    zero = errMin < errMax ? fromMin : fromMax;
  }
  const int32_t offset = zero < qmin   ? int32_t(qmin)
                         : zero > qmax ? int32_t(qmax)
                                       : int32_t(std::round(zero));
  // Rounding up to a power of two comes after the offset is fixed, and can only coarsen the step,
  // so the range still fits. A scale of 0.01378 becomes 2^-6 = 0.015625, and 0.003516 becomes 2^-8
  // = 0.00390625.
  if (schema == SymmetricWithPower2Scale) {
    scale = std::exp2(std::ceil(std::log2(scale)));
  }
  return {float(scale), offset};
}

/// x / scale + offset in float, rounded half to even and limited to
/// [lo, hi].
int64_t quantizeNaively(float x, Params p, double lo, double hi) {
  // nearbyint follows the current rounding mode, which by default sends ties to the even
  // neighbour: 2.5 gives 2 and 3.5 gives 4. The sum is kept in float on purpose of matching float
  // arithmetic, but the clamp is in double because INT32_MAX has no exact float value.
  const float v = std::nearbyint(x / p.scale + float(p.offset));
  return int64_t(std::min(std::max(double(v), lo), hi));
}

QuantizationConfiguration configOf(std::vector<NodeProfilingInfo> infos,
                                   Schema schema) {
  // Takes `infos` by value and moves it on, so callers can pass a temporary profile. Switches such
  // as `enableChannelwise` or `precision` are set by the caller on the returned object.
  QuantizationConfiguration config(std::move(infos));
  config.schema = schema;
  return config;
}

std::unique_ptr<Backend> interpreter() {
  // The registry hands back a raw pointer and the unique_ptr takes ownership. The tests check it
  // with ASSERT_TRUE before dereferencing it.
  return std::unique_ptr<Backend>(
      FactoryRegistry<std::string, Backend>::get("Interpreter"));
}

size_t countKind(const Function &F, Kind kind) {
  size_t n = 0;
  // Counts nodes listed in the function whether or not anything reads them, so a dead node left
  // behind by a rewrite is still counted.
  for (const Node &N : F.getNodes()) {
    n += N.getKind() == kind;
  }
  return n;
}

template <typename T> std::vector<T> valuesOf(const Tensor &T_) {
  // Copies the elements in flat storage order. `T` has to be the tensor's element type; the
  // parameter is spelled `T_` because `T` is taken by the template.
  auto H = T_.getHandle<T>();
  std::vector<T> out;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    out.push_back(H.raw(i));
  }
  return out;
}

KindSet kindSetOf(const std::vector<Kind> &kinds) {
  KindSet set;
  for (Kind k : kinds) {
    set.insert(k);
  }
  return set;
}

Constant *constantOf(NodeValue v) {
  // Gives null both for an empty NodeValue and for a node that is not a Constant, so one
  // ASSERT_TRUE covers both cases.
  return llvm::dyn_cast_or_null<Constant>(v.getNode());
}

//===----------------------------------------------------------------------===//
// Channelwise convolutions
//===----------------------------------------------------------------------===//

/// in [1, 3, 3, 2] -> Convolution (2 output channels, kernel 2, NHWC) ->
/// Save. The two filter channels have very different ranges, one of them
/// non-negative, so that per-channel parameters differ from the tensor's.
struct ConvNet {
  // With kernel 2, stride 1 and no padding, an input side of 3 gives an output side of 3 - 2 + 1 =
  // 2, which is `OH`. Changing one of these values means changing the others.
  static constexpr dim_t OC = 2, K = 2, IC = 2, H = 3, OH = 2;
  // Has to be declared before the members below: their initializers run in declaration order and
  // create objects in this module.
  Module mod;
  Function *F = mod.createFunction("main");
  Placeholder *in =
      mod.createPlaceholder(ElemKind::FloatTy, {1, H, H, IC}, "in", false);
  Constant *filter =
      mod.createConstant(ElemKind::FloatTy, {OC, K, K, IC}, "filter");
  Constant *bias = mod.createConstant(ElemKind::FloatTy, {OC}, "bias");
  ConvolutionNode *conv = nullptr;
  SaveNode *save = nullptr;

  // `k` runs from 0 to 7 over one channel's kernel positions. Channel 0 spans -0.45 to 0.25 and
  // channel 1 spans 0 to 1.75, which together give the "filter:0" range in `profile`. The
  // non-negative channel 1 is what makes SymmetricWithUint8 pick a non-zero offset.
  static float filterValue(dim_t c, dim_t k) {
    return c == 0 ? 0.1f * float(k) - 0.45f : 0.25f * float(k);
  }
  static float biasValue(dim_t c) { return c == 0 ? 0.3f : -0.2f; }
  // The input has 1 * 3 * 3 * 2 = 18 elements, so `i` goes from 0 to 17 and the values rise evenly
  // from -1 to 2, the exact "in:0" range of `profile`.
  static float inputValue(size_t i) { return -1.0f + 3.0f * float(i) / 17.0f; }

  /// \p filterInput and \p biasInput replace the constants when given.
  explicit ConvNet(NodeValue filterInput = NodeValue(),
                   NodeValue biasInput = NodeValue()) {
    auto FH = filter->getPayloadMutable().getHandle<float>();
    for (dim_t c = 0; c < OC; ++c) {
      for (dim_t k = 0; k < K * K * IC; ++k) {
        // The output channel is the outermost filter dimension, so each channel occupies a
        // contiguous run of 8 values. The test reads the quantized codes back with the same
        // indexing.
        FH.raw(c * K * K * IC + k) = filterValue(c, k);
      }
    }
    auto BH = bias->getPayloadMutable().getHandle<float>();
    for (dim_t c = 0; c < OC; ++c) {
      BH.raw(c) = biasValue(c);
    }
    TypeRef outTy = mod.uniqueType(ElemKind::FloatTy, {1, OH, OH, OC});
    conv = F->createConv(
        "conv", in, filterInput.getNode() ? filterInput : filter->getOutput(),
        biasInput.getNode() ? biasInput : bias->getOutput(), outTy, {K, K},
        {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
    save = F->createSave("save", conv);
  }

  /// The float convolution of inputValue, by the definition; index
  /// [oh][ow][c] flattened.
  static std::vector<float> reference() {
    std::vector<float> out;
    for (dim_t oh = 0; oh < OH; ++oh) {
      for (dim_t ow = 0; ow < OH; ++ow) {
        for (dim_t c = 0; c < OC; ++c) {
          float sum = biasValue(c);
          for (dim_t kh = 0; kh < K; ++kh) {
            for (dim_t kw = 0; kw < K; ++kw) {
              for (dim_t ic = 0; ic < IC; ++ic) {
                // The input index flattens [row][column][channel]. For oh = 1, ow = 0, kh = 1, kw
                // = 1, ic = 1 it is ((1 + 1) * 3 + 0 + 1) * 2 + 1 = 15.
                sum += inputValue(((oh + kh) * H + ow + kw) * IC + ic) *
                       filterValue(c, (kh * K + kw) * IC + ic);
              }
            }
          }
          out.push_back(sum);
        }
      }
    }
    return out;
  }

  /// A profile as observed on inputValue: the output's range is that of
  /// the reference, widened a little.
  static std::vector<NodeProfilingInfo> profile() {
    std::vector<float> ref = reference();
    const float lo = *std::min_element(ref.begin(), ref.end());
    const float hi = *std::max_element(ref.begin(), ref.end());
    // Keys are a node name and a result number, so they must follow the names given in the
    // constructor. The reference spans about 0.36 to 10.8, and 5% of that width on each side makes
    // "conv:0" about [-0.16, 11.32], which keeps the outputs from saturating.
    return {{"in:0", {-1.0f, 2.0f}},
            {"filter:0", {-0.45f, 1.75f}},
            {"bias:0", {-0.2f, 0.3f}},
            {"conv:0", {lo - 0.05f * (hi - lo), hi + 0.05f * (hi - lo)}}};
  }
};

struct SchemaCase {
  const char *name;
  Schema configured;
  /// The schema of the per-channel filter parameters.
  Schema filter;
};

// The Asymmetric row is the one where the two schemas differ: activations may have an offset, but
// the filter is expected to use Symmetric parameters, with offset 0.
const SchemaCase schemaCases[] = {
    {"Asymmetric", Asymmetric, Symmetric},
    {"Symmetric", Symmetric, Symmetric},
    {"SymmetricWithUint8", SymmetricWithUint8, SymmetricWithUint8},
    {"SymmetricWithPower2Scale", SymmetricWithPower2Scale,
     SymmetricWithPower2Scale},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const SchemaCase &c, std::ostream *os) { *os << c.name; }

/// The stored integers of a tensor of 8-bit or 16-bit codes.
std::vector<int64_t> codesOf(const Tensor &T) {
  // Widened to int64_t so that codes of either width compare directly with the result of
  // `quantizeNaively`. Element types other than Int16QTy are read as int8_t.
  std::vector<int64_t> out;
  if (T.getElementType() == ElemKind::Int16QTy) {
    for (int16_t v : valuesOf<int16_t>(T)) {
      out.push_back(v);
    }
  } else {
    for (int8_t v : valuesOf<int8_t>(T)) {
      out.push_back(v);
    }
  }
  return out;
}

/// A schema and the precision the function is quantized to.
class ChannelwiseRewrite
    : public ::testing::TestWithParam<std::tuple<SchemaCase, ElemKind>> {};

TEST_P(ChannelwiseRewrite, QuantizesTheFilterAndBiasPerChannel) {
  const SchemaCase &sc = std::get<0>(GetParam());
  const ElemKind precision = std::get<1>(GetParam());
  const double qmin = precision == ElemKind::Int16QTy ? -32768 : -128;
  const double qmax = precision == ElemKind::Int16QTy ? 32767 : 127;
  ConvNet net;
  // Set before quantization to check that the rewrite carries the activation and its arguments
  // over to the new node. The network is not run in this test, so the clipping does not disturb
  // any numbers.
  net.conv->setFusedActivation(FusedActivation::CLIP);
  net.conv->setFusedActivationArgs({-1.0f, 4.0f});
  auto B = interpreter();
  ASSERT_TRUE(B);
  auto config = configOf(ConvNet::profile(), sc.configured);
  config.enableChannelwise = true;
  config.precision = precision;
  // ERR_TO_BOOL yields true on an error, hence ASSERT_FALSE means the call succeeded. The ASSERT
  // stops the test here, since the later checks make sense only on a converted function.
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(net.F, config, *B)));
  EXPECT_FALSE(ERR_TO_BOOL(net.F->verifyOrError()));

  // The Save still reads float, through a Dequantize of the new node; the
  // old convolution is left without users.
  auto *D = llvm::dyn_cast<DequantizeNode>(net.save->getInput().getNode());
  ASSERT_TRUE(D);
  auto *CQC = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(
      D->getInput().getNode());
  ASSERT_TRUE(CQC);
  EXPECT_EQ(CQC->getName(), "ChannelwiseQuantizedConv");
  EXPECT_FALSE(net.conv->hasUsers());
  EXPECT_EQ(countKind(*net.F, Kind::ChannelwiseQuantizedConvolutionNodeKind),
            1u);
  // These comparisons read `net.conv` after the conversion. They depend on the old convolution
  // having been given its quantized result type and input in place, and on its still being in the
  // function although nothing uses it.
  EXPECT_EQ(CQC->getResult().getType(), net.conv->getResult().getType());
  EXPECT_TRUE(CQC->getResult().getType()->isQuantizedType());
  EXPECT_EQ(CQC->getInput(), net.conv->getInput());
  EXPECT_EQ(CQC->getInput().getNode()->getKind(), Kind::QuantizeNodeKind);
  EXPECT_EQ(CQC->getKernels(), net.conv->getKernels());
  EXPECT_EQ(CQC->getStrides(), net.conv->getStrides());
  EXPECT_EQ(CQC->getPads(), net.conv->getPads());
  EXPECT_EQ(CQC->getGroup(), net.conv->getGroup());
  EXPECT_EQ(CQC->getDilation(), net.conv->getDilation());
  EXPECT_EQ(CQC->getFusedActivation(), FusedActivation::CLIP);
  EXPECT_EQ(CQC->getFusedActivationArgs().vec(),
            std::vector<float>({-1.0f, 4.0f}));

  Constant *filterC = constantOf(CQC->getFilter());
  Constant *biasC = constantOf(CQC->getBias());
  Constant *fScales = constantOf(CQC->getFilterScales());
  Constant *fOffsets = constantOf(CQC->getFilterOffsets());
  Constant *bScales = constantOf(CQC->getBiasScales());
  Constant *bOffsets = constantOf(CQC->getBiasOffsets());
  ASSERT_TRUE(filterC && biasC && fScales && fOffsets && bScales && bOffsets);
  // The types are dereferenced to compare by value. The tensors carry a neutral scale 1 and offset
  // 0, because the real parameters are per channel and live in the separate scale and offset
  // constants.
  EXPECT_EQ(*filterC->getOutput().getType(),
            Type(precision, {2, 2, 2, 2}, 1.0f, 0));
  EXPECT_EQ(*biasC->getOutput().getType(),
            Type(ElemKind::Int32QTy, {2}, 1.0f, 0));

  // Per channel: the filter's range under the filter schema, then the bias
  // scale is the input scale times the filter scale (the bias is tiny in
  // i32 steps, so the filter never gives way).
  const float inScale = CQC->getInput().getType()->getScale();
  auto FS = valuesOf<float>(fScales->getPayload());
  auto FO = valuesOf<int32_t>(fOffsets->getPayload());
  auto BS = valuesOf<float>(bScales->getPayload());
  auto BO = valuesOf<int32_t>(bOffsets->getPayload());
  auto codes = codesOf(filterC->getPayload());
  auto biasCodes = valuesOf<int32_t>(biasC->getPayload());
  ASSERT_EQ(FS.size(), 2u);
  ASSERT_EQ(BS.size(), 2u);
  const dim_t perChannel = ConvNet::K * ConvNet::K * ConvNet::IC;
  for (dim_t c = 0; c < ConvNet::OC; ++c) {
    // Starting from the extreme values lets the first element set both ends. Widening to hold 0 is
    // left to `chooseNaively`.
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (dim_t k = 0; k < perChannel; ++k) {
      lo = std::min(lo, ConvNet::filterValue(c, k));
      hi = std::max(hi, ConvNet::filterValue(c, k));
    }
    const Params w = chooseNaively(lo, hi, sc.filter, precision);
    EXPECT_FLOAT_EQ(FS[c], w.scale) << c;
    EXPECT_EQ(FO[c], w.offset) << c;
    for (dim_t k = 0; k < perChannel; ++k) {
      // The expected codes are built from the stored scale and offset rather than from `w`.
      // EXPECT_FLOAT_EQ above tolerates a few units in the last place, and such a difference
      // should not be able to flip a rounding here.
      EXPECT_EQ(codes[c * perChannel + k],
                quantizeNaively(ConvNet::filterValue(c, k), {FS[c], FO[c]},
                                qmin, qmax))
          << c << " " << k;
    }
    const float b = ConvNet::biasValue(c);
    Params bp = chooseNaively(b, b, sc.filter, ElemKind::Int32QTy);
    // Precondition for the exact bias scale checked next, and tight in i16. For channel 0 under
    // Asymmetric, the bias 0.3 alone needs 0.3 / 536870911 = 5.59e-10, against 3 / 65535 * 0.45 /
    // 32768 = 6.29e-10 for the product. A larger bias or a smaller filter range could reverse
    // this.
    ASSERT_LE(bp.scale, inScale * w.scale) << c;
    EXPECT_EQ(BS[c], inScale * FS[c]) << c;
    EXPECT_EQ(BO[c], 0) << c;
    // For channel 0 in i8 under Asymmetric, the bias scale is 3 / 255 * 0.45 / 128 = 4.136e-5, so
    // 0.3 is stored as 7253 (7253.3 before rounding).
    EXPECT_EQ(biasCodes[c],
              quantizeNaively(b, {BS[c], 0}, INT32_MIN, INT32_MAX))
        << c;
  }
  // The filter scale of the narrow channel is finer than one scale for
  // the whole filter would be.
  EXPECT_LT(FS[0], chooseNaively(-0.45f, 1.75f, sc.filter, precision).scale);
}

/// The largest error that quantizing the input, the filter and the output
/// can add to each output of ConvNet: half a step of each operand in every
/// product, half an output step and a bias step.
std::vector<float> convErrorBounds(float inScale, const std::vector<float> &FS,
                                   float outScale) {
  std::vector<float> bounds;
  for (dim_t oh = 0; oh < ConvNet::OH; ++oh) {
    for (dim_t ow = 0; ow < ConvNet::OH; ++ow) {
      for (dim_t c = 0; c < ConvNet::OC; ++c) {
        // Rounding the bias costs at most half of its step `inScale * FS[c]`; counting a whole
        // step leaves some slack.
        float bound = outScale / 2 + inScale * FS[c];
        for (dim_t kh = 0; kh < ConvNet::K; ++kh) {
          for (dim_t kw = 0; kw < ConvNet::K; ++kw) {
            for (dim_t ic = 0; ic < ConvNet::IC; ++ic) {
              const float x = ConvNet::inputValue(
                  ((oh + kh) * ConvNet::H + ow + kw) * ConvNet::IC + ic);
              const float w = ConvNet::filterValue(
                  c, (kh * ConvNet::K + kw) * ConvNet::IC + ic);
              // If x is off by dx and w by dw, the product is off by x * dw + w * dx + dx * dw.
              // With |dx| <= inScale / 2 and |dw| <= FS[c] / 2 this gives the two terms here. It
              // holds only while nothing saturates, which the ranges in `profile` provide for.
              bound += std::fabs(x) * FS[c] / 2 +
                       (std::fabs(w) + FS[c] / 2) * inScale / 2;
            }
          }
        }
        // The small constant covers ordinary float rounding. Bounds are pushed in [oh][ow][c]
        // order to line up with `reference` and the saved output.
        bounds.push_back(bound + 1e-5f);
      }
    }
  }
  return bounds;
}

/// Runs \p F of \p net on inputValue and returns the saved outputs.
std::vector<float> runConvNet(ConvNet &net) {
  PlaceholderBindings bindings;
  // Allocates storage for the Save's output placeholder as well as for the input; the result is
  // read back from it after the run.
  for (Placeholder *PH : net.mod.getPlaceholders()) {
    bindings.allocate(PH);
  }
  auto inH = bindings.get(net.in)->getHandle<float>();
  for (size_t i = 0; i < inH.size(); ++i) {
    inH.raw(i) = ConvNet::inputValue(i);
  }
  runOnInterpreter(net.F, bindings);
  return valuesOf<float>(*bindings.get(net.save->getPlaceholder()));
}

TEST_P(ChannelwiseRewrite, NumbersMatchTheFloatConvolution) {
  const SchemaCase &sc = std::get<0>(GetParam());
  auto B = interpreter();
  ASSERT_TRUE(B);
  const std::vector<float> ref = ConvNet::reference();

  // The unquantized network is checked against the hand-written reference first, so a failure in
  // the second half points to quantization and not to the reference. A separate ConvNet is needed
  // because `quantizeFunction` changes the function in place.
  ConvNet floatNet;
  std::vector<float> floatOut = runConvNet(floatNet);
  ASSERT_EQ(floatOut.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    EXPECT_NEAR(floatOut[i], ref[i], 1e-5f) << i;
  }

  ConvNet quantNet;
  auto config = configOf(ConvNet::profile(), sc.configured);
  config.enableChannelwise = true;
  config.precision = std::get<1>(GetParam());
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(quantNet.F, config, *B)));
  auto *D = llvm::dyn_cast<DequantizeNode>(quantNet.save->getInput().getNode());
  ASSERT_TRUE(D);
  auto *CQC = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(
      D->getInput().getNode());
  ASSERT_TRUE(CQC);
  const float inScale = CQC->getInput().getType()->getScale();
  const float outScale = CQC->getResult().getType()->getScale();
  const auto FS =
      valuesOf<float>(constantOf(CQC->getFilterScales())->getPayload());
  // Bounds use the scales found in the converted graph, so a coarser schema such as
  // SymmetricWithPower2Scale is automatically allowed a larger error.
  const std::vector<float> bounds = convErrorBounds(inScale, FS, outScale);

  std::vector<float> quantOut = runConvNet(quantNet);
  ASSERT_EQ(quantOut.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    EXPECT_NEAR(quantOut[i], ref[i], bounds[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, ChannelwiseRewrite,
    ::testing::Combine(::testing::ValuesIn(schemaCases),
                       ::testing::Values(ElemKind::Int8QTy,
                                         ElemKind::Int16QTy)),
    [](const ::testing::TestParamInfo<std::tuple<SchemaCase, ElemKind>> &info) {
      // Parameterized test names must be unique and may not contain spaces or punctuation, so the
      // schema name is joined directly to the element type name.
      return std::string(std::get<0>(info.param).name) +
             Type::getElementName(std::get<1>(info.param)).str();
    });

/// Functions that the channelwise rewrite leaves alone; the convolution is
/// still there, quantized or float as the conversion left it.
struct ChannelwiseMiss {
  const char *name;
  bool enable;
  /// Builds the function into the module and returns the convolution.
  std::function<Node *(Module &, Function *)> build;
  // Node kinds passed to `quantizeFunction` as the ones it must leave unquantized; empty for cases
  // that fail another condition.
  std::vector<Kind> keepFloat;
  // Whether the surviving convolution is expected to have a quantized result. It tells a
  // convolution that was converted but not rewritten from one that was not converted.
  bool convQuantized;
};

/// A 2-D convolution with a [2, 2, 2, 2] filter and a bias of 2, each a
/// constant or a placeholder, over [1, 3, 3, 2] channels last or
/// [1, 2, 4, 4] channels first. Channels first, the last result dimension
/// is a width (3), not the channel count (2).
Node *smallConv(Module &mod, Function *F, bool filterConstant,
                bool biasConstant, ConvolutionLayout layout = NHWC,
                ElemKind kind = ElemKind::FloatTy) {
  // Builds one operand in either form. Constants are zeroed through the type-independent `zero`,
  // since `kind` may be Float16Ty; these functions are checked but not run, so the values do not
  // matter.
  auto storage = [&](bool constant, llvm::ArrayRef<dim_t> dims,
                     const char *name) -> NodeValue {
    if (!constant) {
      return mod.createPlaceholder(kind, dims, name, false)->getOutput();
    }
    Constant *C = mod.createConstant(kind, dims, name);
    C->getPayloadMutable().zero();
    return C->getOutput();
  };
  const bool last = layout == NHWC;
  NodeValue W = storage(filterConstant, {2, 2, 2, 2}, "filter");
  NodeValue bias = storage(biasConstant, {2}, "bias");
  Placeholder *in = mod.createPlaceholder(kind,
                                          last ? std::vector<dim_t>{1, 3, 3, 2}
                                               : std::vector<dim_t>{1, 2, 4, 4},
                                          "in", false);
  // Both shapes follow from kernel 2, stride 1 and no padding: sides of 3 give 2 channels last,
  // and sides of 4 give 3 channels first. The filter shape is the same in both layouts because all
  // its dimensions are 2.
  auto *C =
      F->createConv("conv", in, W, bias,
                    mod.uniqueType(kind, last ? std::vector<dim_t>{1, 2, 2, 2}
                                              : std::vector<dim_t>{1, 2, 3, 3}),
                    {2, 2}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, layout);
  F->createSave("save", C);
  return C;
}

Node *constantConv(Module &mod, Function *F) {
  return smallConv(mod, F, true, true);
}

Node *conv3D(Module &mod, Function *F) {
  Constant *W =
      mod.createConstant(ElemKind::FloatTy, {2, 2, 2, 2, 2}, "filter");
  // `clear` with an argument fills the tensor with that value. Both 0.5 here and 0.1 for the bias
  // lie inside the ranges that the test's profile gives for "filter:0" and "bias:0".
  W->getPayloadMutable().getHandle<float>().clear(0.5f);
  Constant *bias = mod.createConstant(ElemKind::FloatTy, {2}, "bias");
  bias->getPayloadMutable().getHandle<float>().clear(0.1f);
  Placeholder *in =
      mod.createPlaceholder(ElemKind::FloatTy, {1, 3, 3, 3, 2}, "in", false);
  auto *C = F->createConv3D("conv", in, W, bias,
                            mod.uniqueType(ElemKind::FloatTy, {1, 2, 2, 2, 2}),
                            2, 1, 0, 1);
  F->createSave("save", C);
  return C;
}

// Each row departs in one respect from a function that would be rewritten: an NHWC 2-D float
// convolution with constant filter and bias and the switch on. Keep it that way when adding rows,
// or a pass will not show which condition held the rewrite back.
const ChannelwiseMiss channelwiseMisses[] = {
    {"SwitchOff", false, constantConv, {}, true},
    {"FilterNotAConstant",
     true,
     [](Module &m, Function *F) { return smallConv(m, F, false, true); },
     {},
     true},
    {"BiasNotAConstant",
     true,
     [](Module &m, Function *F) { return smallConv(m, F, true, false); },
     {},
     true},
    {"ConvolutionKeptFloat",
     true,
     constantConv,
     {Kind::ConvolutionNodeKind},
     false},
    {"ChannelsFirst",
     true,
     [](Module &m, Function *F) { return smallConv(m, F, true, true, NCHW); },
     {},
     true},
    {"Convolution3D", true, conv3D, {}, true},
    {"Float16",
     true,
     [](Module &m, Function *F) {
       // No kind is kept float here, yet the convolution is expected to stay unquantized: the
       // conversion itself does not touch Float16Ty operands.
       return smallConv(m, F, true, true, NHWC, ElemKind::Float16Ty);
     },
     {},
     false},
};

void PrintTo(const ChannelwiseMiss &m, std::ostream *os) { *os << m.name; }

class ChannelwiseLeftAlone : public ::testing::TestWithParam<ChannelwiseMiss> {
};

TEST_P(ChannelwiseLeftAlone, KeepsTheConvolution) {
  const ChannelwiseMiss &miss = GetParam();
  Module mod;
  Function *F = mod.createFunction("main");
  Node *C = miss.build(mod, F);
  // Recorded before the conversion so that the same count works for the 2-D and the 3-D
  // convolution.
  const Kind convKind = C->getKind();
  auto B = interpreter();
  ASSERT_TRUE(B);
  // One profile serves all the builders, which is why they name their nodes "in", "filter", "bias"
  // and "conv".
  auto config = configOf({{"in:0", {-1.0f, 2.0f}},
                          {"filter:0", {-0.5f, 0.5f}},
                          {"bias:0", {-0.2f, 0.3f}},
                          {"conv:0", {-4.0f, 6.0f}}},
                         Asymmetric);
  config.enableChannelwise = miss.enable;
  ASSERT_FALSE(ERR_TO_BOOL(
      quantizeFunction(F, config, *B, {}, kindSetOf(miss.keepFloat))));
  EXPECT_FALSE(ERR_TO_BOOL(F->verifyOrError()));
  EXPECT_EQ(countKind(*F, Kind::ChannelwiseQuantizedConvolutionNodeKind), 0u);
  // Fatal on purpose: it establishes that a convolution is still in the function before `C` is
  // dereferenced again below.
  ASSERT_EQ(countKind(*F, convKind), 1u);
  EXPECT_TRUE(C->hasUsers());
  EXPECT_EQ(C->getNthResult(0).getType()->isQuantizedType(),
            miss.convQuantized);
}

INSTANTIATE_TEST_SUITE_P(
    Misses, ChannelwiseLeftAlone, ::testing::ValuesIn(channelwiseMisses),
    [](const ::testing::TestParamInfo<ChannelwiseMiss> &info) {
      return std::string(info.param.name);
    });

//===----------------------------------------------------------------------===//
// Fused row-wise weighted sparse-lengths sums
//===----------------------------------------------------------------------===//

/// A table of 4 rows of 3 and two bags over it, weighted:
/// table, weights, indices, lengths -> SparseLengthsWeightedSum -> Save.
struct SumNet {
  // `R` rows, `C` columns and `N` picks. The two entries of `lengthValues` must add up to `N`, and
  // each index must be below `R`.
  static constexpr dim_t R = 4, C = 3, N = 5;
  static constexpr float tableValues[R][C] = {
      {-1.0f, 0.5f, 2.0f},
      {3.0f, 3.0f, 3.0f}, // one value: scale 1, all codes 0
      {0.0f, 1.0f, 2.7f},
      {-0.3f, 0.7f, 0.1f}};
  static constexpr float weightValues[N] = {0.5f, -1.0f, 2.0f, 0.25f, 1.0f};
  // The first bag takes rows 0, 2 and 3, the second rows 1 and 3. Row 3 is picked twice with
  // different weights, and the one-value row 1 contributes to the second bag.
  static constexpr int64_t indexValues[N] = {0, 2, 3, 1, 3};
  static constexpr int32_t lengthValues[2] = {3, 2};

  /// With \p threeD the table is [R, C, 1]: the fused table is still 2-D
  /// and its sums are reshaped back.
  const bool threeD;
  // `threeD` and `mod` have to stay ahead of the members below, as the initializer of `table`
  // reads both.
  Module mod;
  Function *F = mod.createFunction("main");
  Constant *table =
      threeD ? mod.createConstant(ElemKind::FloatTy, {R, C, 1}, "table")
             : mod.createConstant(ElemKind::FloatTy, {R, C}, "table");
  Placeholder *weights =
      mod.createPlaceholder(ElemKind::FloatTy, {N}, "weights", false);
  Placeholder *indices =
      mod.createPlaceholder(ElemKind::Int64ITy, {N}, "indices", false);
  Placeholder *lengths =
      mod.createPlaceholder(ElemKind::Int32ITy, {2}, "lengths", false);
  SparseLengthsWeightedSumNode *sum = nullptr;
  SaveNode *save = nullptr;

  explicit SumNet(bool threeD = false) : threeD(threeD) {
    auto TH = table->getPayloadMutable().getHandle<float>();
    for (dim_t r = 0; r < R; ++r) {
      for (dim_t c = 0; c < C; ++c) {
        // The flat index is valid for both shapes, because the trailing dimension of 1 in [R, C,
        // 1] adds no elements.
        TH.raw(r * C + c) = tableValues[r][c];
      }
    }
    sum = F->createSparseLengthsWeightedSum(
        "slws", table, weights, indices, lengths, LengthsMode::Variable, 2.5f);
    save = F->createSave("save", sum);
  }

  static std::vector<NodeProfilingInfo> profile() {
    // The table and weight ranges are the exact extremes of the arrays above. The sums range from
    // -1.5 to 1.45, well inside [-4, 8].
    return {{"table:0", {-1.0f, 3.0f}},
            {"weights:0", {-1.0f, 2.0f}},
            {"slws:0", {-4.0f, 8.0f}}};
  }

  /// The weighted sums by the definition, [bag][column] flattened.
  static std::vector<float> reference() {
    std::vector<float> out;
    // `n` is not reset between bags: it walks through weights and indices as one list, while `i`
    // counts within a bag. The first column of the first bag is 0.5 * -1 - 1 * 0 + 2 * -0.3 =
    // -1.1.
    size_t n = 0;
    for (int32_t len : lengthValues) {
      float acc[C] = {0, 0, 0};
      for (int32_t i = 0; i < len; ++i, ++n) {
        for (dim_t c = 0; c < C; ++c) {
          acc[c] += weightValues[n] * tableValues[indexValues[n]][c];
        }
      }
      out.insert(out.end(), acc, acc + C);
    }
    return out;
  }

  /// The step of each fused row, from its range over 255 codes.
  static float rowScale(dim_t r) {
    const float *row = tableValues[r];
    const float mn = *std::min_element(row, row + C);
    const float mx = *std::max_element(row, row + C);
    // A row whose values are equal has no range to divide, so its step is 1 and the codes are 0.
    // Otherwise the subtraction is done in double before narrowing; row 2 gives 2.7 / 255 =
    // 0.01059.
    return mx - mn < 1e-10f ? 1.0f : float((double(mx) - double(mn)) / 255.0);
  }

  /// Row \p r in the "ui8fused" format: one code per value, then the
  /// row's scale and minimum as little-endian float32.
  static std::vector<uint8_t> fusedRow(dim_t r) {
    const float *row = tableValues[r];
    float mn = row[0], mx = row[0];
    for (dim_t c = 1; c < C; ++c) {
      if (row[c] > mx) {
        mx = row[c];
      } else if (row[c] < mn) {
        mn = row[c];
      }
    }
    const float scale = rowScale(r);
    std::vector<uint8_t> bytes;
    for (dim_t c = 0; c < C; ++c) {
      // std::round sends ties away from zero, unlike the half-to-even rounding in
      // `quantizeNaively`. Row 2, {0, 1, 2.7}, becomes the codes 0, 94 (94.4 before rounding) and
      // 255.
      bytes.push_back(uint8_t(int32_t(std::round((row[c] - mn) / scale))));
    }
    // The scale comes first and the minimum second; swapping them would still give 8 bytes but
    // would decode wrongly. Shifting the bit pattern out from the low byte gives little-endian
    // order on any host.
    for (float f : {scale, mn}) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int b = 0; b < 4; ++b) {
        bytes.push_back(uint8_t(bits >> (8 * b)));
      }
    }
    return bytes;
  }

  void bind(PlaceholderBindings &bindings) const {
    for (Placeholder *PH : mod.getPlaceholders()) {
      bindings.allocate(PH);
    }
    auto WH = bindings.get(weights)->getHandle<float>();
    auto IH = bindings.get(indices)->getHandle<int64_t>();
    for (dim_t i = 0; i < N; ++i) {
      WH.raw(i) = weightValues[i];
      IH.raw(i) = indexValues[i];
    }
    auto LH = bindings.get(lengths)->getHandle<int32_t>();
    LH.raw(0) = lengthValues[0];
    LH.raw(1) = lengthValues[1];
  }
};

// Before C++17 a static constexpr data member that is odr-used, as these arrays are when indexed
// at run time, needs a definition outside the class or linking fails.
constexpr float SumNet::tableValues[SumNet::R][SumNet::C];
constexpr float SumNet::weightValues[SumNet::N];
constexpr int64_t SumNet::indexValues[SumNet::N];
constexpr int32_t SumNet::lengthValues[2];

QuantizationConfiguration rowwiseConfig() {
  auto config = configOf(SumNet::profile(), Asymmetric);
  config.enableRowwise = true;
  return config;
}

class RowwiseSparseLengthsSumRewrite : public ::testing::TestWithParam<bool> {};

TEST_P(RowwiseSparseLengthsSumRewrite, SumsOverAFusedTable) {
  SumNet net(GetParam());
  auto B = interpreter();
  ASSERT_TRUE(B);
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(net.F, rowwiseConfig(), *B)));
  EXPECT_FALSE(ERR_TO_BOOL(net.F->verifyOrError()));

  // Save <- Reshape "reshape" <- the fused sum, which reads the float
  // weights as they are.
  auto *R = llvm::dyn_cast<ReshapeNode>(net.save->getInput().getNode());
  ASSERT_TRUE(R);
  EXPECT_EQ(R->getName(), "reshape");
  // The Reshape is expected for both table shapes, also when the fused sum is already 2-D. Its
  // result keeps the shape of the original sum, so the Save sees no change.
  EXPECT_EQ(R->getResult().dims(), net.sum->getResult().dims());
  EXPECT_EQ(R->getResult().getElementType(), ElemKind::FloatTy);
  auto *S = llvm::dyn_cast<FusedRowwiseQuantizedSparseLengthsWeightedSumNode>(
      R->getInput().getNode());
  ASSERT_TRUE(S);
  EXPECT_TRUE(S->getName().startswith("slws")) << S->getName().str();
  // Comparing with the placeholder's own output shows that no Quantize node sits in between.
  EXPECT_EQ(S->getWeights(), net.weights->getOutput());
  EXPECT_EQ(S->getIndices(), net.indices->getOutput());
  EXPECT_EQ(S->getLengths(), net.lengths->getOutput());
  EXPECT_EQ(S->getLengthsMode(), LengthsMode::Variable);
  EXPECT_EQ(S->getAvgLength(), 2.5f);
  EXPECT_FALSE(S->getUseFP16Accumulation());
  EXPECT_EQ(S->getResult().getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(
      countKind(*net.F,
                Kind::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind),
      1u);
  // The quantized weighted sum is no longer read (its Dequantize is dead).
  for (const Node &N : net.F->getNodes()) {
    if (N.getKind() == Kind::DequantizeNodeKind) {
      EXPECT_FALSE(N.hasUsers()) << N.getName().str();
    }
  }

  Constant *data = constantOf(S->getData());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->getOutput().getElementType(), ElemKind::UInt8FusedQTy);
  // Each row holds 3 one-byte codes, 4 bytes of scale and 4 bytes of minimum, 11 bytes in all.
  ASSERT_EQ(data->getOutput().dims(),
            llvm::ArrayRef<dim_t>({SumNet::R, SumNet::C + 8}));
  auto DH = data->getPayload().getHandle<uint8_t>();
  for (dim_t r = 0; r < SumNet::R; ++r) {
    std::vector<uint8_t> row;
    for (dim_t b = 0; b < SumNet::C + 8; ++b) {
      row.push_back(DH.at({r, b}));
    }
    EXPECT_EQ(row, SumNet::fusedRow(r)) << "row " << r;
  }
  // The float table is left as it was.
  EXPECT_EQ(net.table->getOutput().getElementType(), ElemKind::FloatTy);
  // Flat element 8 is row 2, column 2. Finding 2.7 there shows that the fused data went into a
  // different constant and did not overwrite this one.
  EXPECT_EQ(net.table->getPayload().getHandle<float>().raw(8), 2.7f);
}

TEST_P(RowwiseSparseLengthsSumRewrite, NumbersMatchTheFloatSum) {
  // Codes round to the nearest of 256 steps: every picked value is off by
  // at most half its row's step, times its weight; a row of one value
  // decodes exactly. The weights and the sums stay float.
  const std::vector<float> ref = SumNet::reference();
  std::vector<float> bounds;
  size_t n = 0;
  for (int32_t len : SumNet::lengthValues) {
    float bound = 1e-5f;
    for (int32_t i = 0; i < len; ++i, ++n) {
      const dim_t r = dim_t(SumNet::indexValues[n]);
      const float *row = SumNet::tableValues[r];
      const bool flat = *std::max_element(row, row + SumNet::C) ==
                        *std::min_element(row, row + SumNet::C);
      // The first bag allows 0.5 * 0.01176 / 2 + 1 * 0.01059 / 2 + 2 * 0.00392 / 2 = 0.0122. In
      // the second, row 1 adds nothing and row 3 adds 0.00196.
      bound +=
          flat ? 0.0f
               : std::fabs(SumNet::weightValues[n]) * SumNet::rowScale(r) / 2;
    }
    // The step belongs to a row, so all columns of a bag share one bound. It is repeated `C` times
    // to match the flattened output.
    bounds.insert(bounds.end(), SumNet::C, bound);
  }
  auto B = interpreter();
  ASSERT_TRUE(B);
  // The float pass checks the reference itself against a tight tolerance. The network is rebuilt
  // in each pass because quantizing alters it.
  for (bool quantize : {false, true}) {
    SumNet net(GetParam());
    if (quantize) {
      ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(net.F, rowwiseConfig(), *B)));
    }
    PlaceholderBindings bindings;
    net.bind(bindings);
    runOnInterpreter(net.F, bindings);
    auto out = valuesOf<float>(*bindings.get(net.save->getPlaceholder()));
    ASSERT_EQ(out.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      EXPECT_NEAR(out[i], ref[i], quantize ? bounds[i] : 1e-5f)
          << (quantize ? "fused " : "float ") << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, RowwiseSparseLengthsSumRewrite,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "ThreeD" : "TwoD");
                         });

/// Functions that the row-wise rewrite leaves alone; the sum is still
/// there, quantized or float as the conversion left it.
struct RowwiseMiss {
  const char *name;
  bool enable;
  std::function<Node *(Module &, Function *)> build;
  std::vector<Kind> keepFloat;
  bool sumQuantized;
};

/// A weighted sum of \p kind over \p table, or an unweighted one when
/// \p weighted is false.
Node *buildSum(Module &mod, Function *F, Storage *table, bool weighted) {
  // The weights take the element type of the table, so the Float16 case is Float16 in both
  // operands.
  const ElemKind kind = table->getOutput().getElementType();
  Placeholder *weights = mod.createPlaceholder(kind, {5}, "weights", false);
  Placeholder *indices =
      mod.createPlaceholder(ElemKind::Int64ITy, {5}, "indices", false);
  Placeholder *lengths =
      mod.createPlaceholder(ElemKind::Int32ITy, {2}, "lengths", false);
  // The two creators return pointers to different node classes, and the conditional operator needs
  // a common type, hence the casts to the base class. Both variants are called "slws" so that the
  // profile entry "slws:0" applies to either.
  Node *S =
      weighted
          ? static_cast<Node *>(F->createSparseLengthsWeightedSum(
                "slws", table, weights, indices, lengths, LengthsMode::Variable,
                2.5f))
          : static_cast<Node *>(F->createSparseLengthsSum(
                "slws", table, indices, lengths, LengthsMode::Variable, 2.5f));
  F->createSave("save", S->getNthResult(0));
  return S;
}

Node *constantTableSum(Module &mod, Function *F) {
  Constant *T = mod.createConstant(ElemKind::FloatTy, {4, 3}, "table");
  T->getPayloadMutable().getHandle<float>().clear(0.5f);
  return buildSum(mod, F, T, true);
}

Node *placeholderTableSum(Module &mod, Function *F) {
  return buildSum(
      mod, F, mod.createPlaceholder(ElemKind::FloatTy, {4, 3}, "table", false),
      true);
}

Node *unweightedSum(Module &mod, Function *F) {
  Constant *T = mod.createConstant(ElemKind::FloatTy, {4, 3}, "table");
  T->getPayloadMutable().getHandle<float>().clear(0.5f);
  return buildSum(mod, F, T, false);
}

Node *float16TableSum(Module &mod, Function *F) {
  Constant *T = mod.createConstant(ElemKind::Float16Ty, {4, 3}, "table");
  T->getPayloadMutable().zero();
  return buildSum(mod, F, T, true);
}

// As with the convolutions, each row breaks one condition of the rewrite: the switch, a constant
// table, a quantized sum, the weighted form, or a FloatTy table.
const RowwiseMiss rowwiseMisses[] = {
    {"SwitchOff", false, constantTableSum, {}, true},
    {"TableNotAConstant", true, placeholderTableSum, {}, true},
    {"SumKeptFloat",
     true,
     constantTableSum,
     {Kind::SparseLengthsWeightedSumNodeKind},
     false},
    {"Unweighted", true, unweightedSum, {}, true},
    {"Float16", true, float16TableSum, {}, false},
};

void PrintTo(const RowwiseMiss &m, std::ostream *os) { *os << m.name; }

class RowwiseLeftAlone : public ::testing::TestWithParam<RowwiseMiss> {};

TEST_P(RowwiseLeftAlone, KeepsTheSum) {
  const RowwiseMiss &miss = GetParam();
  Module mod;
  Function *F = mod.createFunction("main");
  Node *S = miss.build(mod, F);
  // For the "Unweighted" case this is a different node kind, so the count below has to use the
  // kind taken from the built node.
  const Kind sumKind = S->getKind();
  auto B = interpreter();
  ASSERT_TRUE(B);
  // The profile of `SumNet` can be reused because `buildSum` and the table builders give their
  // nodes the same names.
  auto config = configOf(SumNet::profile(), Asymmetric);
  config.enableRowwise = miss.enable;
  ASSERT_FALSE(ERR_TO_BOOL(
      quantizeFunction(F, config, *B, {}, kindSetOf(miss.keepFloat))));
  EXPECT_FALSE(ERR_TO_BOOL(F->verifyOrError()));
  EXPECT_EQ(
      countKind(*F,
                Kind::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind),
      0u);
  // Must hold before `S` is read again: it confirms that a sum of the original kind is still in
  // the function.
  ASSERT_EQ(countKind(*F, sumKind), 1u);
  EXPECT_TRUE(S->hasUsers());
  EXPECT_EQ(S->getNthResult(0).getType()->isQuantizedType(), miss.sumQuantized);
}

INSTANTIATE_TEST_SUITE_P(Misses, RowwiseLeftAlone,
                         ::testing::ValuesIn(rowwiseMisses),
                         [](const ::testing::TestParamInfo<RowwiseMiss> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

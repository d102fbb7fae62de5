// Values both backends must give alike where an operand is not finite or
// lies at the end of its range: a convolution whose filter holds a NaN or
// an infinity where its window meets the pads (a tap in the pads is a tap
// of value zero, as ONNX Runtime has it: w * 0 is NaN for such a weight),
// bilinear resizing of integer kinds (computed in single precision, cut
// toward zero and saturated, as ONNX Runtime does for int32), and the sums
// of fused row-wise rows whose weight is infinite (each element is
// dequantized and rounded before the weight multiplies it). The expected
// values are ONNX Runtime's (tests/models/kernels/ort_pads.json, written
// by make_ort_pads_fixtures.js beside it) or naive loops written here from
// those rules. Graphs are built from placeholders, filters and biases as
// constants so that the CPU backend's rewrites (DKKC8, the Winograd form)
// apply as they do in a network.

#include "KernelFixtures.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "llvm/Support/JSON.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

const char *const kBothBackends[] = {"Interpreter", "CPU"};

//===----------------------------------------------------------------------===//
// Running a function
//===----------------------------------------------------------------------===//

/// The outputs of one run or the error that ended it, and the kind of the
/// node that computes a convolution after the backend's rewrites.
struct Outcome : llvm_test::BackendOutcome {
  std::string convolutionKernel;
};

/// What computes the convolution of \p F: "dkkc8", "winograd" (DKKC8 over
/// the transformed filter), "depthwise" or "generic".
std::string convolutionKernelOf(const Function &F) {
  for (const Node &N : F.getNodes()) {
    if (const auto *D = llvm::dyn_cast<CPUConvDKKC8Node>(&N)) {
      // The Winograd form lays a 3x3 filter out as 4x4.
      return D->getFilter().dims()[1] == 4 && D->getKernels()[0] == 3
                 ? "winograd"
                 : "dkkc8";
    }
    if (const auto *C = llvm::dyn_cast<ConvolutionNode>(&N)) {
      const dim_t channels = C->getInput().dims()[3];
      return C->getGroup() == channels && C->getFilter().dims()[3] == 1
                 ? "depthwise"
                 : "generic";
    }
  }
  return "none";
}

/// Optimizes \p F (a copy of it unless \p inPlace) for \p backend,
/// compiles it and runs it once over \p inputs. The CPU backend rewrites a
/// convolution to DKKC8 only where its filter has no other user, which a
/// copy is.
Outcome runOn(const char *backend, Function *F,
              const PlaceholderBindings &inputs,
              const std::vector<Placeholder *> &outputs, bool inPlace = false) {
  Outcome run;
  static_cast<llvm_test::BackendOutcome &>(run) = llvm_test::runOnBackend(
      backend, F, inputs, outputs, inPlace, [&](const Function &optimized) {
        run.convolutionKernel = convolutionKernelOf(optimized);
      });
  return run;
}

template <class E> std::vector<E> valuesOf(const Tensor &T) {
  auto H = T.getHandle<E>();
  std::vector<E> v;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    v.push_back(H.raw(i));
  }
  return v;
}

/// \p got within \p tol of \p want: NaN for NaN, infinities and zeros
/// exactly.
std::string differenceOf(float got, double want, double tol) {
  bool same;
  if (std::isnan(want)) {
    same = std::isnan(got);
  } else if (std::isinf(want)) {
    same = double(got) == want;
  } else {
    same = std::fabs(double(got) - want) <= tol;
  }
  if (same) {
    return "";
  }
  return std::to_string(got) + " for " + std::to_string(want);
}

//===----------------------------------------------------------------------===//
// The ONNX Runtime fixtures
//===----------------------------------------------------------------------===//

std::vector<const llvm::json::Object *> cases(llvm::StringRef group) {
  return testing_support::kernelFixtureCases("ort_pads.json", group);
}

double numberOf(const llvm::json::Value &v) {
  return testing_support::fixtureNumber(v);
}

std::vector<double> numbers(const llvm::json::Object &o, llvm::StringRef key) {
  std::vector<double> out;
  if (const llvm::json::Array *a = o.getArray(key)) {
    for (const llvm::json::Value &v : *a) {
      out.push_back(numberOf(v));
    }
  }
  return out;
}

template <class T>
std::vector<T> integers(const llvm::json::Object &o, llvm::StringRef key) {
  std::vector<T> out;
  if (const llvm::json::Array *a = o.getArray(key)) {
    for (const llvm::json::Value &v : *a) {
      out.push_back(T(v.getAsInteger().getValueOr(0)));
    }
  }
  return out;
}

//===----------------------------------------------------------------------===//
// Convolutions whose filter is not finite
//===----------------------------------------------------------------------===//

/// An NHWC convolution; pads are top, left, bottom, right.
struct ConvShape {
  std::string name;
  std::vector<dim_t> input;
  dim_t outChannels;
  std::vector<unsigned> kernels, strides, pads;
  unsigned group;
  std::vector<unsigned> dilation;
  /// What computes it on the CPU backend (see convolutionKernelOf).
  const char *kernel;

  dim_t channelsPerGroup() const { return input[3] / group; }
  dim_t filterSize() const {
    return outChannels * kernels[0] * kernels[1] * channelsPerGroup();
  }
  dim_t outExtent(int axis) const {
    const unsigned k = (kernels[axis] - 1) * dilation[axis] + 1;
    return (input[1 + axis] + pads[axis] + pads[axis + 2] - k) / strides[axis] +
           1;
  }
  std::vector<dim_t> outDims() const {
    return {input[0], outExtent(0), outExtent(1), outChannels};
  }
};

// The data of make_ort_pads_fixtures.js: source element i (NHWC) is 0.25 *
// ((7 i) % 11 - 5), filter element j ([OC, KH, KW, C / group]) 0.125 *
// ((5 j) % 9 - 4), bias d 0.1 * (d % 3 - 1).
std::vector<float> sourceOf(const ConvShape &c) {
  std::vector<float> v(c.input[0] * c.input[1] * c.input[2] * c.input[3]);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = 0.25f * float(int((7 * i) % 11) - 5);
  }
  return v;
}
std::vector<float> filterOf(const ConvShape &c, size_t at, float bad) {
  std::vector<float> v(c.filterSize());
  for (size_t j = 0; j < v.size(); ++j) {
    v[j] = 0.125f * float(int((5 * j) % 9) - 4);
  }
  v[at] = bad;
  return v;
}
std::vector<float> biasOf(const ConvShape &c) {
  std::vector<float> v(c.outChannels);
  for (size_t d = 0; d < v.size(); ++d) {
    // As the script computes it: the double product, then to float.
    v[d] = float(0.1 * double(int(d % 3) - 1));
  }
  return v;
}

/// The convolution in double, every tap counted and one in the pads read
/// as zero, so that w * 0 is NaN for a NaN or infinite weight.
std::vector<double> naiveConvolution(const ConvShape &c,
                                     const std::vector<float> &src,
                                     const std::vector<float> &filter,
                                     const std::vector<float> &bias) {
  const std::vector<dim_t> out = c.outDims();
  const dim_t H = c.input[1], W = c.input[2], C = c.input[3];
  const dim_t cg = c.channelsPerGroup(), ocg = c.outChannels / c.group;
  std::vector<double> result;
  for (dim_t n = 0; n < out[0]; ++n) {
    for (dim_t oy = 0; oy < out[1]; ++oy) {
      for (dim_t ox = 0; ox < out[2]; ++ox) {
        for (dim_t d = 0; d < c.outChannels; ++d) {
          const dim_t g = d / ocg;
          double sum = bias[d];
          for (dim_t ky = 0; ky < c.kernels[0]; ++ky) {
            for (dim_t kx = 0; kx < c.kernels[1]; ++kx) {
              const int64_t y =
                  int64_t(oy * c.strides[0] + ky * c.dilation[0]) - c.pads[0];
              const int64_t x =
                  int64_t(ox * c.strides[1] + kx * c.dilation[1]) - c.pads[1];
              const bool inside =
                  y >= 0 && x >= 0 && y < int64_t(H) && x < int64_t(W);
              for (dim_t k = 0; k < cg; ++k) {
                const double w =
                    filter[((d * c.kernels[0] + ky) * c.kernels[1] + kx) * cg +
                           k];
                const double v =
                    inside ? src[((n * H + dim_t(y)) * W + dim_t(x)) * C +
                                 g * cg + k]
                           : 0.0;
                sum += w * v;
              }
            }
          }
          result.push_back(sum);
        }
      }
    }
  }
  return result;
}

/// The convolution \p c over the fixture's data, its filter element \p at
/// \p bad, on each backend: each output checked against \p want (NaN and
/// infinities exactly, finite values within 1e-5 of the largest). The
/// filter is a constant, and the CPU backend's kernel checked to be
/// \p c.kernel, or with \p filterAsInput an input, which the CPU backend
/// reads at run time.
void checkConvolution(const ConvShape &c, size_t at, float bad,
                      const std::vector<double> &want,
                      bool filterAsInput = false) {
  double largest = 0;
  for (double v : want) {
    if (std::isfinite(v)) {
      largest = std::max(largest, std::fabs(v));
    }
  }
  const double tol = 1e-5 * std::max(largest, 1.0);
  for (const char *backend : kBothBackends) {
    SCOPED_TRACE(backend);
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x =
        M.createPlaceholder(ElemKind::FloatTy, c.input, "x", false);
    const std::vector<dim_t> filterDims = {c.outChannels, c.kernels[0],
                                           c.kernels[1], c.channelsPerGroup()};
    Storage *filter =
        filterAsInput
            ? static_cast<Storage *>(M.createPlaceholder(
                  ElemKind::FloatTy, filterDims, "filter", false))
            : M.createConstant(ElemKind::FloatTy, filterDims, "filter");
    Constant *bias =
        M.createConstant(ElemKind::FloatTy, {c.outChannels}, "bias");
    const std::vector<float> w = filterOf(c, at, bad), b = biasOf(c);
    std::memcpy(bias->getPayloadMutable().getUnsafePtr(), b.data(),
                b.size() * sizeof(float));
    auto *conv = F->createConv(
        "conv", x, filter, bias, M.uniqueType(ElemKind::FloatTy, c.outDims()),
        c.kernels, c.strides, c.pads, c.group, c.dilation, NHWC);
    auto *save = F->createSave("out", conv);
    PlaceholderBindings inputs;
    const std::vector<float> src = sourceOf(c);
    std::memcpy(inputs.allocate(x)->getUnsafePtr(), src.data(),
                src.size() * sizeof(float));
    auto *filterPH = llvm::dyn_cast<Placeholder>(filter);
    std::memcpy(
        filterPH
            ? inputs.allocate(filterPH)->getUnsafePtr()
            : llvm::cast<Constant>(filter)->getPayloadMutable().getUnsafePtr(),
        w.data(), w.size() * sizeof(float));
    Outcome r = runOn(backend, F, inputs, {save->getPlaceholder()},
                      /*inPlace=*/true);
    ASSERT_EQ(r.error, "");
    if (std::string(backend) == "CPU" && !filterAsInput) {
      // The Winograd form does not give back a NaN or infinite tap, so
      // such a filter keeps the direct form.
      const bool finite = std::isfinite(bad);
      const std::string kernel = c.kernel;
      EXPECT_EQ(r.convolutionKernel,
                kernel == "winograd" && !finite ? "dkkc8" : kernel);
    }
    const std::vector<float> got = valuesOf<float>(r.outputs[0]);
    ASSERT_EQ(got.size(), want.size());
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string why = differenceOf(got[i], want[i], tol);
      if (!why.empty() && wrong++ < 4) {
        ADD_FAILURE() << "output " << i << ": " << why;
      }
    }
    EXPECT_EQ(wrong, 0u) << "outputs that differ";
  }
}

/// The shapes of the fixtures (make_ort_pads_fixtures.js), each reaching
/// one kernel of the CPU backend.
const ConvShape convShapes[] = {
    {"few_channels_3x3_p1",
     {1, 5, 5, 2},
     3,
     {3, 3},
     {1, 1},
     {1, 1, 1, 1},
     1,
     {1, 1},
     "dkkc8"},
    {"dkkc8_3x3_s2_p1",
     {1, 6, 6, 8},
     16,
     {3, 3},
     {2, 2},
     {1, 1, 1, 1},
     1,
     {1, 1},
     "dkkc8"},
    {"winograd_16_channels",
     {1, 6, 6, 16},
     8,
     {3, 3},
     {1, 1},
     {1, 1, 1, 1},
     1,
     {1, 1},
     "winograd"},
    {"depthwise_16",
     {1, 6, 6, 16},
     16,
     {3, 3},
     {1, 1},
     {1, 1, 1, 1},
     16,
     {1, 1},
     "depthwise"},
    {"depthwise_9_s2",
     {1, 7, 7, 9},
     9,
     {3, 3},
     {2, 2},
     {1, 1, 1, 1},
     9,
     {1, 1},
     "depthwise"},
    {"dilated_p2",
     {1, 7, 7, 3},
     2,
     {3, 3},
     {1, 1},
     {2, 2, 2, 2},
     1,
     {2, 2},
     "generic"},
    {"pointwise_p1",
     {1, 3, 3, 4},
     5,
     {1, 1},
     {1, 1},
     {1, 1, 1, 1},
     1,
     {1, 1},
     "dkkc8"},
    {"asymmetric_pads",
     {1, 4, 6, 3},
     4,
     {2, 3},
     {1, 2},
     {0, 1, 1, 0},
     1,
     {1, 1},
     "dkkc8"},
    {"grouped_p1",
     {1, 5, 5, 4},
     6,
     {3, 3},
     {1, 1},
     {1, 1, 1, 1},
     2,
     {1, 1},
     "generic"},
    {"pads_beyond_kernel",
     {1, 2, 2, 2},
     3,
     {2, 2},
     {2, 2},
     {2, 2, 2, 2},
     1,
     {1, 1},
     "dkkc8"},
};

const ConvShape *shapeNamed(llvm::StringRef name) {
  for (const ConvShape &c : convShapes) {
    if (name.startswith(c.name + "_")) {
      return &c;
    }
  }
  return nullptr;
}

// ONNX Runtime's outputs of every shape with a NaN or +inf as the first
// filter element and -inf as the last: where the window of an output lies
// partly in the pads, the element's tap there makes the output NaN. The
// interpreter skipped such taps and gave finite values and infinities; the
// fixture's shapes reach each of the CPU backend's float kernels.
TEST(ConvolutionPads, NonFiniteFilterGivesOnnxRuntimesValues) {
  for (const llvm::json::Object *o : cases("conv_pads")) {
    const std::string name = o->getString("name").getValueOr("").str();
    SCOPED_TRACE(name);
    const ConvShape *c = shapeNamed(name);
    ASSERT_NE(c, nullptr) << "a fixture of no shape of the table";
    ASSERT_EQ(integers<dim_t>(*o, "input"), c->input);
    ASSERT_EQ(integers<dim_t>(*o, "output"), c->outDims());
    ASSERT_EQ(integers<unsigned>(*o, "pads"), c->pads);
    const llvm::StringRef bad = o->getString("bad").getValueOr("");
    const float value = bad == "nan" ? kNaN : bad == "inf" ? kInf : -kInf;
    const size_t at = size_t(o->getInteger("at").getValueOr(0));
    checkConvolution(*c, at, value, numbers(*o, "expected"));
  }
}

/// The flat filter index of element (d, ky, kx, k) of \p c.
size_t filterIndex(const ConvShape &c, dim_t d, dim_t ky, dim_t kx, dim_t k) {
  return ((d * c.kernels[0] + ky) * c.kernels[1] + kx) * c.channelsPerGroup() +
         k;
}

// Every shape, with a NaN, +inf or -inf at a corner tap (whose windows meet
// the pads on two sides), the centre tap and the last tap of the last
// output channel, against the naive loop that counts the taps in the pads
// as zeros. The infinite elements give NaN where a window meets them in the
// pads or on a zero input, an infinity of their sign times the input's
// elsewhere. The filter is a constant, which the CPU backend reads when it
// compiles, and an input, which its generic and depthwise kernels read at
// run time.
TEST(ConvolutionPads, EveryTapInThePadsCountsAsZero) {
  for (const ConvShape &c : convShapes) {
    const dim_t last = c.outChannels - 1;
    const dim_t kh = c.kernels[0] - 1, kw = c.kernels[1] - 1;
    const struct {
      const char *name;
      size_t at;
    } places[] = {
        {"corner", filterIndex(c, 0, 0, 0, 0)},
        {"centre", filterIndex(c, c.outChannels / 2, kh / 2, kw / 2, 0)},
        {"last", filterIndex(c, last, kh, kw, c.channelsPerGroup() - 1)},
    };
    for (const auto &p : places) {
      for (float bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(c.name + " " + p.name + " " + std::to_string(bad));
        const std::vector<double> want =
            naiveConvolution(c, sourceOf(c), filterOf(c, p.at, bad), biasOf(c));
        for (bool filterAsInput : {false, true}) {
          SCOPED_TRACE(filterAsInput ? "filter as an input"
                                     : "constant filter");
          checkConvolution(c, p.at, bad, want, filterAsInput);
        }
      }
    }
  }
}

// The outputs that such a weight makes NaN are set after the CPU backend's
// kernels, which stay as they were: the call is made where a constant
// filter holds such a weight in a padded convolution, or where the filter
// is computed, and nowhere else, so that a network's convolutions cost what
// they did.
TEST(ConvolutionPads, OnlyFiltersThatMayBeNonFiniteCostACall) {
  const ConvShape &padded = convShapes[2], &dkkc8 = convShapes[1];
  ConvShape unpadded = padded;
  unpadded.pads = {0, 0, 0, 0};
  const struct {
    const char *name;
    const ConvShape &shape;
    float value;
    bool filterAsInput;
    bool called;
  } rows[] = {
      {"finite_winograd", padded, 0.5f, false, false},
      {"finite_dkkc8", dkkc8, 0.5f, false, false},
      {"finite_generic", convShapes[5], 0.5f, false, false},
      {"nan_winograd", padded, kNaN, false, true},
      {"inf_dkkc8", dkkc8, kInf, false, true},
      {"nan_without_pads", unpadded, kNaN, false, false},
      {"finite_input_filter", padded, 0.5f, true, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Module M;
    Function *F = M.createFunction("f");
    const ConvShape &c = r.shape;
    Placeholder *x =
        M.createPlaceholder(ElemKind::FloatTy, c.input, "x", false);
    const std::vector<dim_t> filterDims = {c.outChannels, c.kernels[0],
                                           c.kernels[1], c.channelsPerGroup()};
    NodeValue filter;
    if (r.filterAsInput) {
      filter =
          M.createPlaceholder(ElemKind::FloatTy, filterDims, "filter", false);
    } else {
      Constant *w = M.createConstant(ElemKind::FloatTy, filterDims, "filter");
      const std::vector<float> v = filterOf(c, 0, r.value);
      std::memcpy(w->getPayloadMutable().getUnsafePtr(), v.data(),
                  v.size() * sizeof(float));
      filter = w;
    }
    Constant *bias =
        M.createConstant(ElemKind::FloatTy, {c.outChannels}, "bias");
    bias->getPayloadMutable().zero();
    F->createSave("out",
                  F->createConv("conv", x, filter, bias,
                                M.uniqueType(ElemKind::FloatTy, c.outDims()),
                                c.kernels, c.strides, c.pads, c.group,
                                c.dilation, NHWC));
    llvm_test::InspectingCPUBackend B;
    auto compiled = llvm_test::compileFunction(B, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    EXPECT_EQ(B.record->beforeOptimization.find(
                  "call void @libjit_conv_nonfinite_pads_f") !=
                  std::string::npos,
              r.called);
  }
}

//===----------------------------------------------------------------------===//
// Bilinear resizing of integer kinds
//===----------------------------------------------------------------------===//

/// Resizes the [1, 1, W, 1] row \p row of \p kind by \p scale along W on
/// each backend; the results as int64.
std::vector<std::vector<int64_t>>
resizeRow(ElemKind kind, const std::vector<int64_t> &row, float scale) {
  Module M;
  Function *F = M.createFunction("f");
  const std::vector<dim_t> dims = {1, 1, dim_t(row.size()), 1};
  TypeRef ty = isQuantizedElemKind(kind) ? M.uniqueType(kind, dims, 0.5f, 0)
                                         : M.uniqueType(kind, dims);
  Placeholder *x = M.createPlaceholder(ty, "x", false);
  auto *save = F->createSave(
      "out", F->createResizeBilinear("resize", x, {1, 1, scale, 1}));
  PlaceholderBindings inputs;
  Tensor *T = inputs.allocate(x);
  for (size_t i = 0; i < row.size(); ++i) {
    if (kind == ElemKind::Int64ITy) {
      T->getHandle<int64_t>().raw(i) = row[i];
    } else {
      T->getHandle<int32_t>().raw(i) = int32_t(row[i]);
    }
  }
  std::vector<std::vector<int64_t>> results;
  for (const char *backend : kBothBackends) {
    Outcome r = runOn(backend, F, inputs, {save->getPlaceholder()});
    EXPECT_EQ(r.error, "") << backend;
    std::vector<int64_t> got;
    if (r.error.empty()) {
      const Tensor &out = r.outputs[0];
      for (size_t i = 0; i < out.size(); ++i) {
        got.push_back(kind == ElemKind::Int64ITy
                          ? out.getHandle<int64_t>().raw(i)
                          : int64_t(out.getHandle<int32_t>().raw(i)));
      }
    }
    results.push_back(got);
  }
  return results;
}

// ONNX Runtime resizes int32 in single precision and cuts toward zero:
// sums of .5 and .75 go to the integer nearer zero, and values beyond 2^24
// come out as single precision rounds them. Both backends give its values,
// for the int32 kinds the CPU backend resizes (quantized and index).
TEST(ResizeBilinearIntegers, Int32GivesOnnxRuntimesValues) {
  for (const llvm::json::Object *o : cases("resize_int32")) {
    SCOPED_TRACE(o->getString("why").getValueOr("").str());
    const std::vector<int64_t> row = integers<int64_t>(*o, "input");
    const std::vector<int64_t> want = integers<int64_t>(*o, "expected");
    const float scale = float(o->getNumber("scale").getValueOr(0));
    for (ElemKind kind : {ElemKind::Int32QTy, ElemKind::Int32ITy}) {
      SCOPED_TRACE(Type::getElementName(kind).str());
      const auto got = resizeRow(kind, row, scale);
      EXPECT_EQ(got[0], want) << "Interpreter";
      EXPECT_EQ(got[1], want) << "CPU";
    }
  }
}

// The ends of the range, where ONNX Runtime converts an out-of-range float
// (undefined in C++) and has no int64 kernel: the weighted sum in single
// precision, cut toward zero and saturated. Each end interpolated with
// itself is itself (INT32_MAX's float is 2^31, which saturates back), the
// ends of opposite signs meet at 0, and the quarter points stay inside the
// range (an overflowing kernel gave -4.6e18 for -9.2e18).
TEST(ResizeBilinearIntegers, EndsOfTheRangeSaturate) {
  const int64_t i32min = std::numeric_limits<int32_t>::min();
  const int64_t i32max = std::numeric_limits<int32_t>::max();
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const struct {
    ElemKind kind;
    std::vector<int64_t> row;
    float scale;
    std::vector<int64_t> want;
  } rows[] = {
      {ElemKind::Int32ITy,
       {i32min, i32max, i32min},
       2,
       {i32min, 0, i32max, 0, i32min, i32min}},
      {ElemKind::Int32QTy,
       {i32max, i32max},
       2,
       {i32max, i32max, i32max, i32max}},
      {ElemKind::Int32ITy,
       {i32min, i32max},
       4,
       {i32min, -1073741824, 0, 1073741824, i32max, i32max, i32max, i32max}},
      {ElemKind::Int64ITy,
       {i64min, i64max, i64min},
       2,
       {i64min, 0, i64max, 0, i64min, i64min}},
      {ElemKind::Int64ITy,
       {i64min, i64min},
       2,
       {i64min, i64min, i64min, i64min}},
      {ElemKind::Int64ITy,
       {i64min, i64max},
       4,
       {i64min, -4611686018427387904, 0, 4611686018427387904, i64max, i64max,
        i64max, i64max}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(Type::getElementName(r.kind).str() + " by " +
                 std::to_string(r.scale));
    const auto got = resizeRow(r.kind, r.row, r.scale);
    EXPECT_EQ(got[0], r.want) << "Interpreter";
    EXPECT_EQ(got[1], r.want) << "CPU";
  }
}

//===----------------------------------------------------------------------===//
// Fused row-wise sums with non-finite weights
//===----------------------------------------------------------------------===//

/// A row of fused 8-bit codes with its float scale and offset.
struct FusedRow {
  std::vector<uint8_t> codes;
  float scale, offset;
};

/// The element of \p r at \p k as both backends dequantize it: the code
/// times the scale, then plus the offset, each rounded to float.
float dequantized(const FusedRow &r, size_t k) {
  const float scaled = float(r.codes[k]) * r.scale;
  return scaled + r.offset;
}

// Rows whose elements round to exactly 0 (0.1 * 10 - 1: the exact
// product is 1.0000000149, which a fused multiply-add keeps), to 0 with a
// code of 0, and to values on both sides of it; the weights of the lookups
// include +inf, -inf, NaN and 0. The sum of segment s, element k, is
// sum over its lookups of dequantized * weight, in their order: inf * 0 is
// NaN, as the interpreter had it, where the CPU backend multiplied the
// weight into the scale and the offset apart and kept the remainder (inf).
TEST(FusedRowwiseSums, InfiniteWeightTimesAZeroElementIsNaN) {
  const std::vector<FusedRow> table = {
      {{10, 0, 20, 9, 11}, 0.1f, -1.0f},
      {{0, 3, 255, 1, 2}, 0.5f, 0.0f},
      {{30, 10, 0, 40, 5}, 0.0333333f, -1.0f},
  };
  const dim_t columns = 5, rows = dim_t(table.size());
  const struct {
    const char *name;
    std::vector<int32_t> indices;
    std::vector<float> weights;
    std::vector<int32_t> lengths;
  } cases[] = {
      {"inf_times_rounded_zero", {0}, {kInf}, {1}},
      {"minus_inf_times_rounded_zero", {0, 2}, {-kInf, 1.0f}, {1, 1}},
      {"inf_times_code_zero", {1, 1}, {kInf, 2.0f}, {2}},
      {"nan_weight", {2, 0}, {kNaN, 0.5f}, {1, 1}},
      {"zero_weight", {0, 1, 2}, {0.0f, 3.0f, -2.0f}, {3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const dim_t segments = dim_t(c.lengths.size());
    // The expected sums, lookup by lookup, each step rounded to float.
    std::vector<float> want(segments * columns, 0.0f);
    std::vector<int32_t> offsets;
    size_t cursor = 0;
    for (dim_t s = 0; s < segments; ++s) {
      offsets.push_back(int32_t(cursor));
      for (int32_t j = 0; j < c.lengths[s]; ++j, ++cursor) {
        const FusedRow &r = table[size_t(c.indices[cursor])];
        for (dim_t k = 0; k < columns; ++k) {
          const float term = dequantized(r, k) * c.weights[cursor];
          want[s * columns + k] = want[s * columns + k] + term;
        }
      }
    }
    offsets.push_back(int32_t(cursor));
    for (bool bag : {false, true}) {
      SCOPED_TRACE(bag ? "EmbeddingBagByteRowwiseOffsets"
                       : "FusedRowwiseQuantizedSparseLengthsWeightedSum");
      Module M;
      Function *F = M.createFunction("f");
      Placeholder *data = M.createPlaceholder(
          M.uniqueType(ElemKind::UInt8FusedQTy, {rows, columns + 8}, 1, 0),
          "data", false);
      const dim_t n = dim_t(c.indices.size());
      Placeholder *weights =
          M.createPlaceholder(ElemKind::FloatTy, {n}, "weights", false);
      Placeholder *indices =
          M.createPlaceholder(ElemKind::Int32ITy, {n}, "indices", false);
      Placeholder *lengths = M.createPlaceholder(
          ElemKind::Int32ITy, {bag ? segments + 1 : segments}, "lengths",
          false);
      Node *sum =
          bag ? static_cast<Node *>(F->createEmbeddingBagByteRowwiseOffsets(
                    "bag", data, weights, indices, lengths, false, true,
                    LengthsMode::Variable, 0.0f, false))
              : F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
                    "sum", data, weights, indices, lengths, false,
                    LengthsMode::Variable, 0.0f);
      auto *save = F->createSave("out", sum->getNthResult(0));
      PlaceholderBindings inputs;
      auto *bytes =
          reinterpret_cast<uint8_t *>(inputs.allocate(data)->getUnsafePtr());
      for (dim_t r = 0; r < rows; ++r) {
        uint8_t *row = bytes + r * (columns + 8);
        std::memcpy(row, table[r].codes.data(), columns);
        std::memcpy(row + columns, &table[r].scale, 4);
        std::memcpy(row + columns + 4, &table[r].offset, 4);
      }
      std::memcpy(inputs.allocate(weights)->getUnsafePtr(), c.weights.data(),
                  n * sizeof(float));
      std::memcpy(inputs.allocate(indices)->getUnsafePtr(), c.indices.data(),
                  n * sizeof(int32_t));
      const std::vector<int32_t> &counts = bag ? offsets : c.lengths;
      std::memcpy(inputs.allocate(lengths)->getUnsafePtr(), counts.data(),
                  counts.size() * sizeof(int32_t));
      for (const char *backend : kBothBackends) {
        SCOPED_TRACE(backend);
        Outcome r = runOn(backend, F, inputs, {save->getPlaceholder()});
        ASSERT_EQ(r.error, "");
        const std::vector<float> got = valuesOf<float>(r.outputs[0]);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          // The same operations in the same order: the same bits.
          EXPECT_EQ(differenceOf(got[i], double(want[i]), 0.0), "")
              << "element " << i;
        }
      }
    }
  }
}

} // namespace

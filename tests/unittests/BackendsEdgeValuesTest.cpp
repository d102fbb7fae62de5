// Edge values of kernels, on each backend that runs the kernel, built as
// graphs from placeholders (so that nothing folds) and compared with ONNX
// Runtime's outputs (tests/models/kernels/ort_edges.json, written by
// make_ort_edge_fixtures.py beside it) or with the operator's definition
// written out in the test: bilinear resizing of far-apart, infinite and
// bool neighbours, QuantizeLinear's ties, integer remainders, Sign, Abs and
// Neg at the ends of their ranges, the region-of-interest alignment of
// regions without area and a sparse label split without elements.

#include "KernelFixtures.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/Support/JSON.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarq;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

//===----------------------------------------------------------------------===//
// Running a function
//===----------------------------------------------------------------------===//

using Outcome = llvm_test::BackendOutcome;

Outcome runOn(const char *backend, Function *F,
              const PlaceholderBindings &inputs,
              const std::vector<Placeholder *> &outputs) {
  return llvm_test::runOnBackend(backend, F, inputs, outputs);
}

const char *const kBothBackends[] = {"Interpreter", "CPU"};

template <class E>
void fill(PlaceholderBindings &bindings, Placeholder *PH,
          const std::vector<E> &values) {
  Tensor *T = bindings.allocate(PH);
  auto H = T->getHandle<E>();
  ASSERT_EQ(H.size(), values.size()) << PH->getName().str();
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
}

template <class E> std::vector<E> valuesOf(const Tensor &T) {
  auto H = T.getHandle<E>();
  std::vector<E> v;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    v.push_back(H.raw(i));
  }
  return v;
}

uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

//===----------------------------------------------------------------------===//
// The ONNX Runtime fixtures
//===----------------------------------------------------------------------===//

std::vector<const llvm::json::Object *> cases(llvm::StringRef group) {
  return testing_support::kernelFixtureCases("ort_edges.json", group);
}

double numberOf(const llvm::json::Value &v) {
  return testing_support::fixtureNumber(v);
}

std::vector<double> numbers(const llvm::json::Array *a) {
  std::vector<double> out;
  for (const llvm::json::Value &v : a ? *a : llvm::json::Array()) {
    out.push_back(numberOf(v));
  }
  return out;
}
std::vector<double> numbers(const llvm::json::Object &o, llvm::StringRef key) {
  return numbers(o.getArray(key));
}
/// The data of the fixture's feed \p i.
std::vector<double> feed(const llvm::json::Object &o, size_t i) {
  const llvm::json::Array *feeds = o.getArray("feeds");
  if (!feeds || i >= feeds->size()) {
    ADD_FAILURE() << "the fixture has no feed " << i;
    return {};
  }
  return numbers((*feeds)[i].getAsObject()->getArray("data"));
}
std::vector<dim_t> dimsOf(const llvm::json::Object &o, llvm::StringRef key) {
  std::vector<dim_t> out;
  for (double d : numbers(o, key)) {
    out.push_back(dim_t(d));
  }
  return out;
}
std::string whyOf(const llvm::json::Object &o) {
  for (const char *key : {"why", "op", "mode"}) {
    if (auto s = o.getString(key)) {
      return s->str();
    }
  }
  return "";
}

template <class E> std::vector<E> as(const std::vector<double> &v) {
  return std::vector<E>(v.begin(), v.end());
}

//===----------------------------------------------------------------------===//
// Bilinear resizing
//===----------------------------------------------------------------------===//

/// \p got within \p tol of \p want (exact for infinities and zero; any
/// NaN for a NaN).
void expectClose(float got, double want, double tol, const std::string &what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got << ", want NaN";
  } else if (std::isinf(want) || want == 0) {
    EXPECT_EQ(double(got), want) << what;
  } else {
    EXPECT_NEAR(double(got), want, tol) << what;
  }
}

/// The largest finite magnitude of \p v.
double largestFinite(const std::vector<double> &v) {
  double m = 0;
  for (double x : v) {
    if (std::isfinite(x)) {
      m = std::max(m, std::fabs(x));
    }
  }
  return m;
}

// The weights multiply the neighbours, each output the sum of its four
// neighbours times the products of their weights, instead of adding a
// weighted difference, a + w (b - a): a difference of far-apart neighbours
// overflowed ([3e38, -3e38] gave NaN and -inf on the interpreter, an
// infinity on the CPU backend), and one of an infinity and a finite value
// was NaN everywhere ([1, inf] gave four NaN). Within 2^-20 of the largest
// input of ONNX Runtime's values; infinities, NaN and zeros exactly; and
// both backends bit for bit.
TEST(ResizeBilinearEdges, FarApartAndInfiniteNeighboursGiveOnnxRuntimesValues) {
  for (const llvm::json::Object *c : cases("resize")) {
    SCOPED_TRACE(whyOf(*c));
    const std::vector<dim_t> in = dimsOf(*c, "in"), outDims = dimsOf(*c, "out");
    const std::vector<double> scale = numbers(*c, "scale");
    const std::vector<double> want = numbers(*c, "ort");
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, in, "x", false);
    std::vector<float> s(scale.begin(), scale.end());
    auto *resize = F->createResizeBilinear("resize", x, s);
    ASSERT_EQ(resize->getResult().dims(), llvm::ArrayRef<dim_t>(outDims));
    auto *save = F->createSave("out", resize);
    PlaceholderBindings inputs;
    fill(inputs, x, as<float>(feed(*c, 0)));
    const double tol = 0x1p-20 * largestFinite(feed(*c, 0));
    std::vector<std::vector<float>> got;
    for (const char *backend : kBothBackends) {
      SCOPED_TRACE(backend);
      Outcome r = runOn(backend, F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(r.error, "");
      got.push_back(valuesOf<float>(r.outputs[0]));
      ASSERT_EQ(got.back().size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        expectClose(got.back()[i], want[i], tol,
                    "element " + std::to_string(i));
      }
    }
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(bitsOf(got[0][i]) == bitsOf(got[1][i]) ||
                  (std::isnan(got[0][i]) && std::isnan(got[1][i])))
          << "element " << i << ": " << got[0][i] << " and " << got[1][i];
    }
  }
}

/// Random stored values of \p kind, spread over most of its range (float:
/// magnitudes up to 1e30, so that the neighbours are far apart too).
std::vector<double> randomValues(ElemKind kind, size_t n, std::mt19937 &gen) {
  std::vector<double> v(n);
  for (double &x : v) {
    switch (kind) {
    case ElemKind::Int8QTy:
      x = double(int(gen() % 256) - 128);
      break;
    case ElemKind::Int32QTy:
    case ElemKind::Int32ITy:
      x = double(int32_t(gen()));
      break;
    case ElemKind::Int64ITy:
      x = double(int64_t(uint64_t(gen()) << 32 | gen()) >> 4);
      break;
    case ElemKind::BoolTy:
      x = double(gen() % 2);
      break;
    default: {
      const double m = double(gen()) / 4294967296.0 - 0.5;
      x = m * std::pow(10.0, double(gen() % 31));
      break;
    }
    }
  }
  return v;
}

void fillKind(PlaceholderBindings &b, Placeholder *PH,
              const std::vector<double> &v) {
  switch (PH->getOutput().getElementType()) {
  case ElemKind::Int8QTy:
    return fill(b, PH, as<int8_t>(v));
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return fill(b, PH, as<int32_t>(v));
  case ElemKind::Int64ITy:
    return fill(b, PH, as<int64_t>(v));
  case ElemKind::BoolTy:
    return fill(b, PH, as<bool>(v));
  default:
    return fill(b, PH, as<float>(v));
  }
}

/// The stored bits of element \p i, whatever the kind.
uint64_t storedBits(const Tensor &T, size_t i) {
  const size_t e = T.getType().getElementSize();
  uint64_t bits = 0;
  std::memcpy(&bits, T.getUnsafePtr() + i * e, e);
  return bits;
}

TypeRef typeOf(Module &M, ElemKind kind, llvm::ArrayRef<dim_t> dims) {
  return isQuantizedElemKind(kind) ? M.uniqueType(kind, dims, 0.25f, 3)
                                   : M.uniqueType(kind, dims);
}

// Every kind both backends resize, over scales up, down and fractional,
// with channels and batches: the two backends compute the same products
// and sums and agree to the last bit (the CPU kernel was built with the
// float relaxations and contracted them).
TEST(ResizeBilinearEdges, BothBackendsAgreeToTheBit) {
  struct Case {
    std::vector<dim_t> in;
    std::vector<float> scale;
  } shapes[] = {{{1, 3, 4, 2}, {1, 2.5f, 1.25f, 1}},
                {{2, 4, 3, 3}, {1, 0.5f, 7.0f / 3, 1}},
                {{1, 5, 5, 1}, {1, 1.7f, 0.6f, 1}}};
  std::mt19937 gen(91);
  for (ElemKind kind :
       {ElemKind::FloatTy, ElemKind::Int8QTy, ElemKind::Int32QTy,
        ElemKind::Int32ITy, ElemKind::Int64ITy, ElemKind::BoolTy}) {
    for (const Case &c : shapes) {
      SCOPED_TRACE(Type::getElementName(kind).str() + " by " +
                   std::to_string(c.scale[1]) + " x " +
                   std::to_string(c.scale[2]));
      Module M;
      Function *F = M.createFunction("f");
      Placeholder *x = M.createPlaceholder(typeOf(M, kind, c.in), "x", false);
      auto *save =
          F->createSave("out", F->createResizeBilinear("resize", x, c.scale));
      PlaceholderBindings inputs;
      size_t n = 1;
      for (dim_t d : c.in) {
        n *= d;
      }
      fillKind(inputs, x, randomValues(kind, n, gen));
      Outcome interp =
          runOn("Interpreter", F, inputs, {save->getPlaceholder()});
      Outcome cpu = runOn("CPU", F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(interp.error, "");
      ASSERT_EQ(cpu.error, "");
      const Tensor &a = interp.outputs[0], &b = cpu.outputs[0];
      ASSERT_EQ(a.size(), b.size());
      size_t wrong = 0;
      for (size_t i = 0; i < a.size() && wrong < 5; ++i) {
        if (storedBits(a, i) != storedBits(b, i)) {
          ++wrong;
          ADD_FAILURE() << "element " << i << ": " << storedBits(a, i)
                        << " against " << storedBits(b, i);
        }
      }
    }
  }
}

// A bool result is true where a neighbour of non-zero weight is true: the
// interpolation of 0 and 1 is 0 only where every weighted neighbour is
// false. Written out here as that rule, on both backends, which refused
// bool before.
TEST(ResizeBilinearEdges, BoolIsTrueWhereANeighbourOfWeightIs) {
  struct Case {
    dim_t h, w;
    float sh, sw;
  } shapes[] = {
      {2, 3, 2, 2}, {3, 3, 1.5f, 2.5f}, {4, 5, 0.5f, 0.75f}, {1, 4, 1, 3}};
  std::mt19937 gen(5);
  for (const Case &c : shapes) {
    SCOPED_TRACE(std::to_string(c.sh) + " x " + std::to_string(c.sw));
    std::vector<bool> src(c.h * c.w);
    for (size_t i = 0; i < src.size(); ++i) {
      src[i] = gen() % 3 == 0;
    }
    const dim_t oh = dim_t(std::floor(float(c.h) * c.sh));
    const dim_t ow = dim_t(std::floor(float(c.w) * c.sw));
    std::vector<bool> want;
    for (dim_t y = 0; y < oh; ++y) {
      for (dim_t x = 0; x < ow; ++x) {
        // Output (y, x) reads rows y / sh and columns x / sw; the second
        // neighbour has the fraction as its weight, the first the rest.
        const float fy = float(y) / c.sh, fx = float(x) / c.sw;
        const dim_t iy = dim_t(fy), ix = dim_t(fx);
        bool any = false;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const dim_t r = std::min<dim_t>(iy + dy, c.h - 1);
            const dim_t k = std::min<dim_t>(ix + dx, c.w - 1);
            const float wy = dy ? fy - float(iy) : 1 - (fy - float(iy));
            const float wx = dx ? fx - float(ix) : 1 - (fx - float(ix));
            const bool sameRow = dy && r == std::min<dim_t>(iy, c.h - 1);
            const bool sameCol = dx && k == std::min<dim_t>(ix, c.w - 1);
            if (!sameRow && !sameCol && wy != 0 && wx != 0) {
              any = any || src[r * c.w + k];
            }
          }
        }
        want.push_back(any);
      }
    }
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x =
        M.createPlaceholder(ElemKind::BoolTy, {1, c.h, c.w, 1}, "x", false);
    auto *save = F->createSave(
        "out", F->createResizeBilinear("resize", x, {1, c.sh, c.sw, 1}));
    PlaceholderBindings inputs;
    fill(inputs, x, std::vector<bool>(src.begin(), src.end()));
    for (const char *backend : kBothBackends) {
      SCOPED_TRACE(backend);
      Outcome r = runOn(backend, F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(valuesOf<bool>(r.outputs[0]), want);
    }
  }
}

//===----------------------------------------------------------------------===//
// Quantizing floats
//===----------------------------------------------------------------------===//

// x / scale is rounded (ties to even), then the zero point added, then the
// sum saturated, as ONNX's QuantizeLinear does: nearbyint(x / scale + zp)
// put every tie on the other side when zp is odd (int8, zp -3, scale 0.5:
// 0.25, 0.5 and 0.75 gave -2, -2, -2 for -3, -2, -1). Exactly ONNX
// Runtime's codes, on the interpreter, on the CPU backend where it
// quantizes to the kind, and in the tensor quantizer that converts
// constants.
TEST(QuantizeLinearEdges, TiesRoundBeforeTheZeroPointIsAdded) {
  for (const llvm::json::Object *c : cases("quantize")) {
    SCOPED_TRACE(whyOf(*c));
    const bool isUnsigned = c->getString("kind") == llvm::StringRef("uint8");
    const ElemKind kind = isUnsigned ? ElemKind::UInt8QTy : ElemKind::Int8QTy;
    const float scale = float(c->getNumber("scale").getValueOr(0));
    const int32_t offset = int32_t(c->getInteger("offset").getValueOr(0));
    const std::vector<float> x = as<float>(feed(*c, 0));
    const std::vector<int64_t> want = as<int64_t>(numbers(*c, "ort"));
    const dim_t n = x.size();
    auto codes = [&](const Tensor &T) {
      std::vector<int64_t> v;
      for (size_t i = 0; i < T.size(); ++i) {
        v.push_back(isUnsigned ? int64_t(T.getHandle<uint8_t>().raw(i))
                               : int64_t(T.getHandle<int8_t>().raw(i)));
      }
      return v;
    };
    Tensor xs(ElemKind::FloatTy, {n});
    for (size_t i = 0; i < x.size(); ++i) {
      xs.getHandle<float>().raw(i) = x[i];
    }
    EXPECT_EQ(codes(quantization::quantizeTensor(xs, {scale, offset}, kind)),
              want)
        << "the tensor quantizer";
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *in = M.createPlaceholder(ElemKind::FloatTy, {n}, "x", false);
    auto *q =
        F->createQuantize("q", in, M.uniqueType(kind, {n}, scale, offset));
    auto *save = F->createSave("out", q);
    PlaceholderBindings inputs;
    fill(inputs, in, x);
    for (const char *backend : kBothBackends) {
      SCOPED_TRACE(backend);
      std::unique_ptr<Backend> B(createBackend(backend));
      if (!B->isOpSupported(NodeInfo(*q))) {
        // The CPU backend has no kernel that quantizes to ui8.
        EXPECT_TRUE(isUnsigned && std::string(backend) == "CPU");
        continue;
      }
      Outcome r = runOn(backend, F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(codes(r.outputs[0]), want);
    }
  }
}

// A splat of a quantized kind holds the code its value quantizes to, by the
// rule of QuantizeLinear: a Quantize of a float splat folds into such a
// splat, so the two must agree (scale 0.5, offsets -3 and 1; the ties
// x / scale = k + 0.5). A NaN splat stays the lowest code. Both backends;
// each splat goes through a concatenation with a placeholder, so that it
// runs as code and is not folded.
TEST(QuantizeLinearEdges, QuantizedSplatsHoldTheQuantizedCode) {
  const float values[] = {0.25f, 0.75f,  1.25f, -0.25f, -0.75f, -1.25f,
                          2.25f, 63.75f, 65.0f, -64.5f, kNaN};
  for (int32_t offset : {-3, 1}) {
    for (float v : values) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " value " +
                   std::to_string(v));
      int64_t want = -128;
      if (!std::isnan(v)) {
        want = int64_t(std::nearbyint(double(v) / 0.5)) + offset;
        want = std::min<int64_t>(127, std::max<int64_t>(-128, want));
      }
      Module M;
      Function *F = M.createFunction("f");
      TypeRef one = M.uniqueType(ElemKind::Int8QTy, {1}, 0.5f, offset);
      TypeRef many = M.uniqueType(ElemKind::Int8QTy, {8}, 0.5f, offset);
      Placeholder *first = M.createPlaceholder(one, "first", false);
      auto *splat = F->createSplat("splat", many, v);
      auto *save =
          F->createSave("out", F->createConcat("cat", {first, splat}, 0));
      PlaceholderBindings inputs;
      inputs.allocate(first)->zero();
      for (const char *backend : kBothBackends) {
        SCOPED_TRACE(backend);
        Outcome r = runOn(backend, F, inputs, {save->getPlaceholder()});
        ASSERT_EQ(r.error, "");
        const std::vector<int8_t> got = valuesOf<int8_t>(r.outputs[0]);
        for (size_t i = 1; i < got.size(); ++i) {
          ASSERT_EQ(int64_t(got[i]), want) << "element " << i;
        }
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Integer remainders
//===----------------------------------------------------------------------===//

/// The remainder of integers with the dividend's sign, as C's % has it
/// (lowest % -1 is 0, which % itself would trap on).
template <class T> T remainderOf(T x, T y) {
  return y == T(-1) ? T(0) : T(x % y);
}

template <class T> ElemKind indexKind() {
  return sizeof(T) == 4 ? ElemKind::Int32ITy : ElemKind::Int64ITy;
}

template <class T>
Outcome runFmod(const char *backend, const std::vector<T> &x,
                const std::vector<T> &y) {
  Module M;
  Function *F = M.createFunction("f");
  const dim_t n = x.size();
  Placeholder *a = M.createPlaceholder(indexKind<T>(), {n}, "a", false);
  Placeholder *b = M.createPlaceholder(indexKind<T>(), {n}, "b", false);
  auto *save = F->createSave("out", F->createFmod("fmod", a, b));
  PlaceholderBindings inputs;
  fill(inputs, a, x);
  fill(inputs, b, y);
  return runOn(backend, F, inputs, {save->getPlaceholder()});
}

template <class T> void expectIntegerRemainders() {
  using L = std::numeric_limits<T>;
  // Dividends beyond 2^24 lost their low bits through float (16777217
  // fmod 2 gave 0, 2147483647 fmod 10 gave 8).
  const std::vector<T> x = {7,        -7,           7,        -7,
                            16777217, L::max(),     L::min(), L::min(),
                            L::max(), T(-16777219), 0,        5};
  const std::vector<T> y = {3, 3, -3, -3, 2, 10, -1, 7, -7, 4, 9, L::max()};
  std::vector<T> want;
  for (size_t i = 0; i < x.size(); ++i) {
    want.push_back(remainderOf(x[i], y[i]));
  }
  Outcome r = runFmod<T>("Interpreter", x, y);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(valuesOf<T>(r.outputs[0]), want);
}

TEST(IntegerFmod, ComputesInIntegersWithTheDividendsSign) {
  {
    SCOPED_TRACE("index32");
    expectIntegerRemainders<int32_t>();
  }
  {
    SCOPED_TRACE("index64");
    expectIntegerRemainders<int64_t>();
  }
}

// A zero divisor has no remainder: the run ends with an error naming the
// instruction and the pair, as integer Div's does (7 fmod 0 gave INT32_MIN
// or INT64_MIN without a word).
TEST(IntegerFmod, ZeroDivisorEndsTheRun) {
  struct Case {
    const char *why;
    std::function<Outcome()> run;
  } table[] = {
      {"index32",
       [] {
         return runFmod<int32_t>("Interpreter", {4, 7}, {3, 0});
       }},
      {"index64",
       [] {
         return runFmod<int64_t>("Interpreter", {4, 7}, {3, 0});
       }},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.why);
    Outcome r = c.run();
    EXPECT_NE(r.error.find("integer remainder 7 fmod 0 has no result"),
              std::string::npos)
        << r.error;
    EXPECT_NE(r.error.find("fmod"), std::string::npos) << r.error;
  }
}

//===----------------------------------------------------------------------===//
// Sign, Abs and Neg
//===----------------------------------------------------------------------===//

// ONNX Runtime's values of Sign over float and of Abs and Neg over int8
// (plain integers: scale 1, offset 0), which wrap at -128 as every integer
// negation does. Sign(NaN) is NaN (it was +0 on the interpreter), and -128
// stays -128 (the interpreter saturated it to 127). On each backend that
// runs the node (the interpreter: the CPU backend refuses the three).
TEST(UnaryEdges, SignAbsAndNegGiveOnnxRuntimesValues) {
  for (const llvm::json::Object *c : cases("unary")) {
    const std::string op = whyOf(*c);
    SCOPED_TRACE(op);
    const std::vector<double> x = feed(*c, 0), want = numbers(*c, "ort");
    const dim_t n = x.size();
    const bool isFloat = op == "Sign";
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *in =
        isFloat
            ? M.createPlaceholder(ElemKind::FloatTy, {n}, "x", false)
            : M.createPlaceholder(ElemKind::Int8QTy, {n}, 1.0f, 0, "x", false);
    Node *node = op == "Sign"  ? static_cast<Node *>(F->createSign("op", in))
                 : op == "Abs" ? static_cast<Node *>(F->createAbs("op", in))
                               : static_cast<Node *>(F->createNeg("op", in));
    auto *save = F->createSave("out", node);
    PlaceholderBindings inputs;
    if (isFloat) {
      fill(inputs, in, as<float>(x));
    } else {
      fill(inputs, in, as<int8_t>(x));
    }
    for (const char *backend : kBothBackends) {
      SCOPED_TRACE(backend);
      std::unique_ptr<Backend> B(createBackend(backend));
      if (!B->isOpSupported(NodeInfo(*node))) {
        // The CPU backend has none of these kernels.
        EXPECT_STREQ(backend, "CPU");
        continue;
      }
      Outcome r = runOn(backend, F, inputs, {save->getPlaceholder()});
      ASSERT_EQ(r.error, "");
      for (size_t i = 0; i < n; ++i) {
        const double got =
            isFloat ? double(r.outputs[0].getHandle<float>().raw(i))
                    : double(r.outputs[0].getHandle<int8_t>().raw(i));
        if (std::isnan(want[i])) {
          EXPECT_TRUE(std::isnan(got)) << "element " << i;
        } else {
          EXPECT_EQ(got, want[i]) << "element " << i << " of " << x[i];
        }
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Region-of-interest alignment
//===----------------------------------------------------------------------===//

// A region without height or width has no samples when the sampling ratio
// is 0; its bins are 0, as in ONNX Runtime (the average divided 0 by 0 and
// the maximum of no sample was NaN). The interpreter runs the node; the
// region with area checks the rest against ONNX Runtime's average (its
// maximum mode takes the largest weighted corner, which ours does not).
TEST(ROIAlignEdges, RegionsWithoutAreaGiveZero) {
  for (const llvm::json::Object *c : cases("roialign")) {
    const std::string mode = whyOf(*c);
    SCOPED_TRACE(mode);
    const std::vector<double> map = feed(*c, 0), boxes = feed(*c, 1);
    const std::vector<double> want = numbers(*c, "ort");
    const dim_t R = boxes.size() / 4;
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x =
        M.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 1}, "x", false);
    Placeholder *rois =
        M.createPlaceholder(ElemKind::FloatTy, {R, 4}, "rois", false);
    Placeholder *batch =
        M.createPlaceholder(ElemKind::Int64ITy, {R}, "batch", false);
    auto *roi = F->createROIAlign(
        "roi", x, rois, batch, 2, 2, /*samplingRatio=*/0, /*spatialScale=*/1,
        /*aligned=*/true, /*rotated=*/false,
        mode == "avg" ? PoolingMode::AVG : PoolingMode::MAX);
    auto *save = F->createSave("out", roi);
    PlaceholderBindings inputs;
    fill(inputs, x, as<float>(map));
    fill(inputs, rois, as<float>(boxes));
    fill(inputs, batch, std::vector<int64_t>(R, 0));
    Outcome r = runOn("Interpreter", F, inputs, {save->getPlaceholder()});
    ASSERT_EQ(r.error, "");
    const std::vector<float> got = valuesOf<float>(r.outputs[0]);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t box = i / 4;
      const bool empty = boxes[box * 4] == boxes[box * 4 + 2] ||
                         boxes[box * 4 + 1] == boxes[box * 4 + 3];
      if (empty) {
        EXPECT_EQ(bitsOf(got[i]), bitsOf(0.0f)) << "element " << i;
      } else if (mode == "avg") {
        EXPECT_NEAR(got[i], want[i], 1e-5) << "element " << i;
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Sparse label split
//===----------------------------------------------------------------------===//

// A split without label ids would make results of no element, which no
// tensor holds here: it is refused naming the node and the empty input,
// where the refusal said only "Unsupported node(s)". The interpreter runs
// the node; the CPU backend refuses it by kind.
TEST(SparseLabelSplitEdges, ASplitWithoutElementsIsRefusedByName) {
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *len =
      M.createPlaceholder(ElemKind::Int32ITy, {3}, "lengths", false);
  Placeholder *idx =
      M.createPlaceholder(ElemKind::Int64ITy, {0}, "indices", false);
  Placeholder *val =
      M.createPlaceholder(ElemKind::FloatTy, {0}, "values", false);
  auto *split = F->createSparseLabelSplit("split", len, idx, val, 2);
  auto *s0 = F->createSave("labels", split->getLabelValues());
  PlaceholderBindings inputs;
  fill(inputs, len, std::vector<int32_t>{0, 0, 0});
  Outcome r = runOn("Interpreter", F, inputs, {s0->getPlaceholder()});
  EXPECT_NE(r.error.find("node 'split' (SparseLabelSplit)"), std::string::npos)
      << r.error;
  EXPECT_NE(r.error.find("0 volume input"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("Unsupported node"), std::string::npos) << r.error;
}

} // namespace

// float16 and bfloat16 graphs on the interpreter, lowered as it lowers them:
// every kind that sums or multiplies computes in float and rounds its result
// once. The expected values are the exact (float64, NumPy) results of the
// definitions rounded once to the element kind, compared exactly; inputs
// are chosen so that
// a product or a partial sum rounded to the element kind gives another
// answer (an overflow to infinity, a lost low bit, a sum that stops
// growing).

#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "gtest/gtest.h"

#include "llvm/ADT/ScopeExit.h"

#include <cctype>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tarq;

namespace {

using EK = ElemKind;

/// The placeholders of a case with the values they are given.
struct Inputs {
  Module &M;
  EK kind;
  std::vector<std::pair<Placeholder *, std::vector<double>>> values;

  NodeValue operator()(std::vector<dim_t> dims, std::vector<double> v) {
    Placeholder *PH = M.createPlaceholder(
        kind, dims, "in" + std::to_string(values.size()), false);
    values.emplace_back(PH, std::move(v));
    return PH->getOutput();
  }
  TypeRef type(std::vector<dim_t> dims) { return M.uniqueType(kind, dims); }
};

using BuildFn = std::function<NodeValue(Function &, Inputs &)>;

struct HalfCase {
  std::string name;
  EK kind;
  BuildFn build;
  std::vector<double> want;
  /// The graph runs as the node's own kernel, not lowered.
  bool unlowered{false};
};

void PrintTo(const HalfCase &c, std::ostream *os) { *os << c.name; }

std::vector<double> ones(size_t n) { return std::vector<double>(n, 1.0); }

/// The running sums 1, 2, ..., n of ones, each rounded once to a format
/// whose integers are exact up to \p exact and even up to 2 * exact (ties
/// to even).
std::vector<double> roundedCounts(size_t n, double exact) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double s = double(i + 1);
    v[i] = s <= exact ? s : 2 * std::nearbyint(s / 2);
  }
  return v;
}

/// 1 + 2^-10 times 1 - 2^-11, less 1 (float16) and 1 + 2^-7 times
/// 1 - 2^-8, less 1 (bfloat16): the product rounds to 1 in either kind.
const double f16Dot = 0.0004878044128417969; // 2^-11 - 2^-21
const double bf16Dot = 0.003875732421875;    // 2^-8 - 2^-15

/// A 1 x 2 row and a 2 x 1 column whose product is f16Dot or bf16Dot.
std::pair<std::vector<double>, std::vector<double>> dotOperands(EK kind) {
  if (kind == EK::Float16Ty) {
    return {{1 + std::ldexp(1.0, -10), -1}, {1 - std::ldexp(1.0, -11), 1}};
  }
  return {{1 + std::ldexp(1.0, -7), -1}, {1 - std::ldexp(1.0, -8), 1}};
}

NodeValue layerNorm(Function &F, Inputs &in, std::vector<double> x) {
  NodeValue v = in({1, 4}, std::move(x));
  return F
      .createLayerNormalization("ln", v.getType(), v, in({4}, {1, 1, 1, 1}),
                                in({4}, {0, 0, 0, 0}), 1e-5f)
      ->getResult();
}

std::vector<HalfCase> halfCases() {
  std::vector<HalfCase> c;
  for (EK k : {EK::Float16Ty, EK::BFloat16Ty}) {
    const bool f16 = k == EK::Float16Ty;
    // Ones beyond the last integer a running sum of the kind can step on.
    const size_t n = f16 ? 4096 : 300;
    const double dot = f16 ? f16Dot : bf16Dot;
    const std::string kn = f16 ? "float16 " : "bfloat16 ";
    auto name = [kn](const char *what) { return kn + what; };
    c.push_back(
        {name("reduce-add of ones"),
         k,
         [n](Function &F, Inputs &in) {
           return F.createBatchedReduceAdd("r", in({dim_t(n)}, ones(n)), {0})
               ->getResult();
         },
         {double(n)}});
    c.push_back(
        {name("reduce-mean of ones"),
         k,
         [n](Function &F, Inputs &in) {
           return F.createBatchedReduceMean("r", in({dim_t(n)}, ones(n)), {0})
               ->getResult();
         },
         {1}});
    c.push_back({name("reduce-sum-square of ones"),
                 k,
                 [n](Function &F, Inputs &in) {
                   return F
                       .createBatchedReduceSumSquare(
                           "r", in({dim_t(n)}, ones(n)), {0})
                       ->getResult();
                 },
                 {double(n)}});
    c.push_back(
        {name("cumulative sum of ones"), k,
         [n](Function &F, Inputs &in) {
           return F.createCumSum("r", in({dim_t(n)}, ones(n)), 0, false, false)
               ->getResult();
         },
         roundedCounts(n, f16 ? 2048 : 256)});
    // 300 * 300 - 300 * 299 (float16), 300 * 300 - 300 * 298 (bfloat16,
    // which has no 299): each product alone leaves float16's range and
    // rounds to a multiple of 512 in bfloat16.
    const double w = f16 ? -299 : -298;
    c.push_back({name("convolution"),
                 k,
                 [w](Function &F, Inputs &in) {
                   return F
                       .createConv("conv", in({1, 1, 1, 2}, {300, 300}),
                                   in({1, 1, 1, 2}, {300, w}), in({1}, {0}),
                                   in.type({1, 1, 1, 1}), {1, 1}, {1, 1},
                                   {0, 0, 0, 0}, 1, {1, 1}, NHWC)
                       ->getResult();
                 },
                 {300 * (300 + w)}});
    c.push_back({name("3-D convolution"),
                 k,
                 [w](Function &F, Inputs &in) {
                   return F
                       .createConv3D("conv", in({1, 1, 1, 1, 2}, {300, 300}),
                                     in({1, 1, 1, 1, 2}, {300, w}),
                                     in({1}, {0}), in.type({1, 1, 1, 1, 1}),
                                     {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0},
                                     1)
                       ->getResult();
                 },
                 {300 * (300 + w)}});
    c.push_back({name("matrix product"),
                 k,
                 [k](Function &F, Inputs &in) {
                   auto ops = dotOperands(k);
                   return F
                       .createMatMul("mm", in({1, 2}, ops.first),
                                     in({2, 1}, ops.second))
                       ->getResult();
                 },
                 {dot}});
    for (bool unlowered : {false, true}) {
      c.push_back({name(unlowered ? "batched matrix product, not lowered"
                                  : "batched matrix product"),
                   k,
                   [k](Function &F, Inputs &in) {
                     auto ops = dotOperands(k);
                     std::vector<double> l = ops.first, r = ops.second;
                     l.insert(l.end(), ops.first.begin(), ops.first.end());
                     r.insert(r.end(), ops.second.begin(), ops.second.end());
                     return F
                         .createBatchMatMul("bmm", in({2, 1, 2}, l),
                                            in({2, 2, 1}, r))
                         ->getResult();
                   },
                   {dot, dot},
                   unlowered});
    }
    c.push_back({name("fully-connected layer"),
                 k,
                 [k](Function &F, Inputs &in) {
                   auto ops = dotOperands(k);
                   return F
                       .createFullyConnected("fc", in({1, 2}, ops.first),
                                             in({2, 1}, ops.second),
                                             in({1}, {0}))
                       ->getResult();
                 },
                 {dot}});
    // (1 + e) + e with e half a unit of 1: rounded in between, 1 + e is a
    // tie that goes to 1.
    {
      const double e = std::ldexp(1.0, f16 ? -11 : -8);
      c.push_back({name("Gemm with a matrix C"),
                   k,
                   [e](Function &F, Inputs &in) {
                     return F
                         .createGemm("gemm", in({1, 2}, {1, e}),
                                     in({2, 1}, {1, 1}), in({1, 1}, {e}), 1.0f,
                                     1.0f, false, false)
                         ->getResult();
                   },
                   {1 + 2 * e}});
    }
    for (bool unlowered : {false, true}) {
      // Far from zero the mean and the deviations need more bits than the
      // kind has; near its largest value their squares leave its range.
      c.push_back(
          {name(unlowered ? "layer normalization, not lowered"
                          : "layer normalization"),
           k,
           [f16](Function &F, Inputs &in) {
             return layerNorm(F, in,
                              f16 ? std::vector<double>{300, 301, 302, 303}
                                  : std::vector<double>{256, 258, 260, 262});
           },
           f16 ? std::vector<double>{-1.341796875, -0.447265625, 0.447265625,
                                     1.341796875}
               : std::vector<double>{-1.34375, -0.447265625, 0.447265625,
                                     1.34375},
           unlowered});
    }
    // The slope 0.01 rounded to the kind before it multiplies makes a
    // second rounding: bfloat16 -7.78125 gave -0.078125.
    c.push_back({name("leaky relu"), k,
                 [f16](Function &F, Inputs &in) {
                   return F
                       .createLeakyRELU(
                           "lrelu",
                           in({4}, f16 ? std::vector<double>{-4.0078125,
                                                             -4.0234375,
                                                             -4.03515625, 3.5}
                                       : std::vector<double>{-4.0625, -4.28125,
                                                             -7.78125, 2.5}),
                           0.01f)
                       ->getResult();
                 },
                 f16 ? std::vector<double>{-0.040069580078125,
                                           -0.04022216796875,
                                           -0.04034423828125, 3.5}
                     : std::vector<double>{-0.04052734375, -0.042724609375,
                                           -0.07763671875, 2.5}});
    // clip(0.2 x + 0.5, 0, 1) (ONNX's default slope and shift): with the
    // product and the sum each rounded to the kind, bfloat16 -2.484375 gave
    // 0.001953125 for 0.0031280...
    c.push_back(
        {name("hard sigmoid"), k,
         [f16](Function &F, Inputs &in) {
           return F
               .createHardSigmoid(
                   "hsig",
                   in({4}, f16 ? std::vector<double>{-2.498046875,
                                                     -2.494140625, -2.4921875,
                                                     0.300048828125}
                               : std::vector<double>{-2.484375, -2.46875, -1,
                                                     0.30078125}),
                   0.2f, 0.5f)
               ->getResult();
         },
         f16 ? std::vector<double>{0.0003905296325683594,
                                   0.0011720657348632812,
                                   0.0015621185302734375, 0.56005859375}
             : std::vector<double>{0.0031280517578125, 0.006256103515625,
                                   0.30078125, 0.55859375}});
    c.push_back(
        {name("instance normalization"), k,
         [f16](Function &F, Inputs &in) {
           return F
               .createInstanceNormalization(
                   "in",
                   in({1, 1, 4}, f16 ? std::vector<double>{300, 301, 302, 303}
                                     : std::vector<double>{256, 258, 260, 262}),
                   in({1}, {0}), in({1}, {1}), 1, 1e-5f)
               ->getResult();
         },
         f16 ? std::vector<double>{-1.341796875, -0.447265625, 0.447265625,
                                   1.341796875}
             : std::vector<double>{-1.34375, -0.447265625, 0.447265625,
                                   1.34375}});
  }

  // Cases whose inputs only float16 needs: its range ends at 65504.
  const EK h = EK::Float16Ty;
  c.push_back({"float16 reduce-mean whose sum leaves the range",
               h,
               [](Function &F, Inputs &in) {
                 return F
                     .createBatchedReduceMean("r", in({2}, {60000, 60000}), {0})
                     ->getResult();
               },
               {60000}});
  c.push_back({"float16 reduce-product through a partial product beyond the "
               "range",
               h,
               [](Function &F, Inputs &in) {
                 return F
                     .createBatchedReduceProd(
                         "r", in({3}, {256, 256, 0.00390625}), {0})
                     ->getResult();
               },
               {256}});
  c.push_back(
      {"float16 vector norm of squares beyond the range",
       h,
       [](Function &F, Inputs &in) {
         return F.createVectorNorm("n", in({2}, {300, 400}), 0, 2)->getResult();
       },
       {500}});
  c.push_back({"float16 average pool of a sum beyond the range",
               h,
               [](Function &F, Inputs &in) {
                 return F
                     .createAvgPool("p", in({1, 1, 2, 1}, {60000, 60000}),
                                    {1, 2}, {1, 1}, {0, 0, 0, 0}, NHWC, false)
                     ->getResult();
               },
               {60000}});
  for (bool unlowered : {false, true}) {
    c.push_back({unlowered ? "float16 layer normalization near the largest "
                             "value, not lowered"
                           : "float16 layer normalization near the largest "
                             "value",
                 h,
                 [](Function &F, Inputs &in) {
                   return layerNorm(F, in, {60000, 60000, -60000, 60000});
                 },
                 {0.5771484375, 0.5771484375, -1.732421875, 0.5771484375},
                 unlowered});
  }
  // Rounded before the division, the small exponentials lose a bit.
  c.push_back(
      {"float16 softmax",
       h,
       [](Function &F, Inputs &in) {
         Placeholder *selected =
             in.M.createPlaceholder(EK::Int64ITy, {1, 1}, "selected", false);
         return F
             .createSoftMax("sm", in({1, 3}, {4.5, -4.75, -3.625}), selected)
             ->getResult();
       },
       {0.99951171875, 9.608268737792969e-05, 0.00029587745666503906}});
  // Rounded step by step, the sum of the exponentials loses the bits that
  // make the largest element's log-probability.
  c.push_back({"float16 log-softmax",
               h,
               [](Function &F, Inputs &in) {
                 Placeholder *selected = in.M.createPlaceholder(
                     EK::Int64ITy, {1, 1}, "selected", false);
                 return F
                     .createLogSoftMax("lsm", in({1, 3}, {8.5, 15.25, -23.875}),
                                       selected)
                     ->getResult();
               },
               {-6.75, -0.0011701583862304688, -39.125}});
  for (EK k : {EK::Float16Ty, EK::BFloat16Ty}) {
    c.push_back({k == EK::Float16Ty
                     ? "float16 max pool passes over a NaN after a number"
                     : "bfloat16 max pool passes over a NaN after a number",
                 k,
                 [](Function &F, Inputs &in) {
                   return F
                       .createMaxPool("p", in({1, 1, 3, 1}, {5, NAN, 3}),
                                      {1, 3}, {1, 1}, {0, 0, 0, 0},
                                      EK::Int64ITy, NHWC)
                       ->getResult();
                 },
                 {5}});
  }
  return c;
}

class HalfArithmetic : public ::testing::TestWithParam<HalfCase> {};

TEST_P(HalfArithmetic, RoundsOnceToTheElementKind) {
  const HalfCase &c = GetParam();
  const bool lowerBMM = interpreter::flags::LowerBatchMatMul;
  const bool lowerLN = interpreter::flags::LowerLayerNormalization;
  auto restore = llvm::make_scope_exit([&] {
    interpreter::flags::LowerBatchMatMul = lowerBMM;
    interpreter::flags::LowerLayerNormalization = lowerLN;
  });
  if (c.unlowered) {
    interpreter::flags::LowerBatchMatMul = false;
    interpreter::flags::LowerLayerNormalization = false;
  }

  Module M;
  Function *F = M.createFunction("f");
  Inputs in{M, c.kind, {}};
  NodeValue result = c.build(*F, in);
  ASSERT_EQ(result.getElementType(), c.kind);
  Placeholder *out = F->createSave("out", result)->getPlaceholder();
  ASSERT_TRUE(F->verify());

  std::unique_ptr<Backend> B(createBackend("Interpreter"));
  ASSERT_TRUE(B);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
  auto compiled = B->compile(F, cctx.backendOptions);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);

  auto bindings = std::make_unique<PlaceholderBindings>();
  for (Placeholder *PH : M.getPlaceholders()) {
    bindings->allocate(PH)->zero();
  }
  for (auto &entry : in.values) {
    Tensor *T = bindings->get(entry.first);
    ASSERT_EQ(T->size(), entry.second.size());
    for (size_t i = 0; i < T->size(); ++i) {
      const float v = float(entry.second[i]);
      if (c.kind == EK::Float16Ty) {
        T->getHandle<float16>().raw(i) = float16(v);
      } else {
        T->getHandle<bfloat16>().raw(i) = bfloat16(v);
      }
    }
  }
  ExecutionContext context(std::move(bindings));
  ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));

  const Tensor *T = context.getPlaceholderBindings()->get(out);
  ASSERT_EQ(T->size(), c.want.size());
  for (size_t i = 0; i < c.want.size(); ++i) {
    const double got = c.kind == EK::Float16Ty
                           ? double(float(T->getHandle<float16>().raw(i)))
                           : double(float(T->getHandle<bfloat16>().raw(i)));
    // Exact: none of these float results lies near a rounding boundary of
    // the kind (checked against a float32 evaluation of each definition).
    EXPECT_EQ(got, c.want[i]) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HalfArithmetic,
                         ::testing::ValuesIn(halfCases()),
                         [](const ::testing::TestParamInfo<HalfCase> &info) {
                           std::string s;
                           for (char ch : info.param.name) {
                             s += std::isalnum(static_cast<unsigned char>(ch))
                                      ? ch
                                      : '_';
                           }
                           return s;
                         });

// A float function converted to a 16-bit kind with clipping: each edge
// clips to the finite range of the 16-bit kind, into it and back out of it.
// Into bfloat16 the clip to the largest float did nothing (that float
// rounds to +inf there), and back out of it the clip was float16's: 2e5
// came back as 65536 where bfloat16 holds 199680. The node in between,
// x + (-0), keeps every value (-0 and the infinities included).
TEST(HalfConversion, ClipsToTheRangeOfTheKindConvertedTo) {
  const float inf = INFINITY, fltMax = 3.4028234663852886e38f;
  const float bf16Max = 3.3895313892515355e38f; // 0x7F7F
  const std::vector<float> in = {2e5f,   1.7e38f, fltMax, inf,  -inf,
                                 -2e5f,  65504,   0.3f,   -0.0f};
  struct {
    PrecisionConfiguration::Float16Format format;
    std::vector<float> want;
  } cases[] = {
      {PrecisionConfiguration::Float16Format::FP16,
       {65504, 65504, 65504, 65504, -65504, -65504, 65504,
        float(float16(0.3f)), -0.0f}},
      {PrecisionConfiguration::Float16Format::BFloat16,
       {199680, float(bfloat16(1.7e38f)), bf16Max, bf16Max, -bf16Max, -199680,
        65536, float(bfloat16(0.3f)), -0.0f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.format));
    Module M;
    Function *F = M.createFunction("f");
    const dim_t n = dim_t(in.size());
    Placeholder *x = M.createPlaceholder(EK::FloatTy, {n}, "x", false);
    Placeholder *z = M.createPlaceholder(EK::FloatTy, {n}, "z", false);
    Placeholder *out =
        F->createSave("out", F->createAdd("add", x, z))->getPlaceholder();

    std::unique_ptr<Backend> B(createBackend("Interpreter"));
    ASSERT_TRUE(B);
    CompilationContext cctx;
    cctx.precisionConfiguration.convertToFP16 = true;
    cctx.precisionConfiguration.float16Format = c.format;
    cctx.precisionConfiguration.clipFP16 = true;
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
    auto compiled = B->compile(F, cctx.backendOptions);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);

    auto bindings = std::make_unique<PlaceholderBindings>();
    auto X = bindings->allocate(x)->getHandle<float>();
    auto Z = bindings->allocate(z)->getHandle<float>();
    for (dim_t i = 0; i < n; ++i) {
      X.raw(i) = in[i];
      Z.raw(i) = -0.0f;
    }
    bindings->allocate(out)->zero();
    ExecutionContext context(std::move(bindings));
    ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
    auto got = context.getPlaceholderBindings()->get(out)->getHandle<float>();
    for (dim_t i = 0; i < n; ++i) {
      EXPECT_EQ(got.raw(i), c.want[i]) << in[i];
      EXPECT_EQ(std::signbit(got.raw(i)), std::signbit(c.want[i])) << in[i];
    }
  }
}

} // namespace

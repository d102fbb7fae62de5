// Models whose every value both backends must give as the arithmetic
// written out in the test gives it: ONNX models loaded as the tools load
// them, and nodes built directly, each optimized for and run on the CPU
// backend and on the interpreter. Integer results are compared exactly;
// float results are sums of small integers, exact in float whatever the
// order of the additions, and are compared bit for bit too.

#include "LLVMTestSupport.h"
#include "ONNXTestModel.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;

namespace {

using llvm_test::runOnce;
using importer_test::intAttr;
using importer_test::intsAttr;

constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

/// What a run on one backend hands its check: the backend's name, the
/// function as optimized for it, and the tensors of the outputs.
struct BackendRun {
  std::string backend;
  const Function *optimized;
  std::vector<Tensor> outputs;
};

/// Optimizes a copy of \p F for each backend, runs it once over \p inputs
/// and hands the tensors of \p outputs to \p check.
void onBothBackends(Function *F, const PlaceholderBindings &inputs,
                    const std::vector<Placeholder *> &outputs,
                    const std::function<void(const BackendRun &)> &check) {
  for (const char *name : {"CPU", "Interpreter"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Backend> B(createBackend(name));
    ASSERT_TRUE(B);
    Function *copy = F->clone(F->getName().str() + "_" + name);
    CompilationContext cctx;
    Error err = optimizeFunction(copy, *B, cctx);
    ASSERT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
    auto compiled = B->compile(copy, cctx.backendOptions);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    PlaceholderBindings bindings = inputs.clone();
    for (Placeholder *PH : outputs) {
      if (!bindings.get(PH)) {
        bindings.allocate(PH);
      }
    }
    Error ran = runOnce(**compiled, bindings);
    ASSERT_FALSE(bool(ran)) << ERR_TO_STRING(std::move(ran), false);
    BackendRun run{name, copy, {}};
    for (Placeholder *PH : outputs) {
      run.outputs.push_back(bindings.get(PH)->clone());
    }
    check(run);
  }
}

template <class T> std::vector<T> valuesOf(const Tensor &T_) {
  auto H = T_.getHandle<T>();
  std::vector<T> v;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    v.push_back(H.raw(i));
  }
  return v;
}

template <class E>
Tensor *bindValues(PlaceholderBindings &bindings, Placeholder *PH,
             const std::vector<E> &values) {
  Tensor *T = bindings.allocate(PH);
  auto H = T->getHandle<E>();
  EXPECT_EQ(H.size(), values.size()) << PH->getName().str();
  for (size_t i = 0; i < values.size() && i < H.size(); ++i) {
    H.raw(i) = values[i];
  }
  return T;
}

/// Loads \p m and binds each input of \p values (by name) to its values.
template <class E>
void loadAndBind(TestModel &m, PlaceholderBindings &bindings,
                 const std::vector<std::pair<std::string, std::vector<E>>>
                     &values) {
  Error err = m.load();
  ASSERT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
  for (const auto &v : values) {
    Placeholder *PH = m.mod.getPlaceholderByNameSlow(v.first);
    ASSERT_TRUE(PH) << v.first;
    bindValues(bindings, PH, v.second);
  }
}

Placeholder *outputOf(TestModel &m, const std::string &name) {
  auto out = m.loader->getOutputByName(name);
  EXPECT_TRUE(bool(out)) << name;
  return out ? *out : nullptr;
}

//===----------------------------------------------------------------------===//
// A transposed convolution read by a graph output and by a sum.
//===----------------------------------------------------------------------===//

// y1 = ConvTranspose(x, w) is an output and y2 = y1 + c adds a constant per
// channel: the constant folded into the bias reached y1 as well.
TEST(BackendsExactValues, TransposedConvolutionReadTwiceKeepsBothValues) {
  const int64_t N = 1, Ci = 2, H = 3, W = 3, Co = 3, K = 2;
  const int64_t OH = H + K - 1, OW = W + K - 1;
  std::vector<float> x, w, c = {1, -2, 4};
  for (int64_t i = 0; i < N * Ci * H * W; ++i) {
    x.push_back(float(i % 5) - 2);
  }
  for (int64_t i = 0; i < Ci * Co * K * K; ++i) {
    w.push_back(float(i % 3) - 1);
  }
  TestModel m;
  m.input("x", {N, Ci, H, W});
  m.weight("w", {Ci, Co, K, K}, w);
  m.weight("c", {1, Co, 1, 1}, c);
  m.node(makeOp("ConvTranspose", {"x", "w"}, {"y1"}, "ct",
                {intsAttr("kernel_shape", {K, K})}));
  m.node(makeOp("Add", {"y1", "c"}, {"y2"}, "add"));
  m.output("y1");
  m.output("y2");
  PlaceholderBindings inputs;
  loadAndBind<float>(m, inputs, {{"x", x}});
  Placeholder *y1 = outputOf(m, "y1"), *y2 = outputOf(m, "y2");
  ASSERT_TRUE(y1 && y2);

  // Every input position adds its products into the outputs its window
  // covers.
  std::vector<float> want1(size_t(N * Co * OH * OW), 0.0f);
  for (int64_t ci = 0; ci < Ci; ++ci) {
    for (int64_t ih = 0; ih < H; ++ih) {
      for (int64_t iw = 0; iw < W; ++iw) {
        for (int64_t co = 0; co < Co; ++co) {
          for (int64_t kh = 0; kh < K; ++kh) {
            for (int64_t kw = 0; kw < K; ++kw) {
              want1[size_t((co * OH + ih + kh) * OW + iw + kw)] +=
                  x[size_t((ci * H + ih) * W + iw)] *
                  w[size_t(((ci * Co + co) * K + kh) * K + kw)];
            }
          }
        }
      }
    }
  }
  std::vector<float> want2 = want1;
  for (size_t i = 0; i < want2.size(); ++i) {
    want2[i] += c[i / size_t(OH * OW)];
  }
  onBothBackends(m.F, inputs, {y1, y2}, [&](const BackendRun &r) {
    EXPECT_EQ(valuesOf<float>(r.outputs[0]), want1);
    EXPECT_EQ(valuesOf<float>(r.outputs[1]), want2);
  });
}

//===----------------------------------------------------------------------===//
// 64-bit integer arithmetic.
//===----------------------------------------------------------------------===//

/// Two's-complement arithmetic, as both backends wrap.
int64_t wrapped(uint64_t v) { return int64_t(v); }

/// One ONNX operator over index64 inputs x and y and its result, written
/// out.
struct Int64Case {
  const char *name;
  std::vector<int64_t> dims;
  std::vector<int64_t> x, y;
  /// The operator; reads "x" (and "y"), writes "z".
  std::function<onnx::NodeProto()> op;
  /// The result's element type in ONNX and its values (bools as 0 and 1).
  int32_t resultType;
  std::vector<int64_t> want;
};

std::vector<Int64Case> int64Cases() {
  const int64_t p40 = int64_t(1) << 40, p31 = int64_t(1) << 31;
  const std::vector<int64_t> a = {p40, -p40 + 5, p31, 7};
  const std::vector<int64_t> b = {3000000000, -p31 - 1, int64Max, int64Min};
  auto binary = [](const char *type) {
    return [type] { return makeOp(type, {"x", "y"}, {"z"}, "op"); };
  };
  auto self = [](const char *type) {
    return [type] { return makeOp(type, {"x", "x"}, {"z"}, "op"); };
  };
  const int32_t I64 = onnx::TensorProto::INT64, BOOL = onnx::TensorProto::BOOL;
  return {
      // Narrowed to 32 bits these gave [0, 10, 0, 14].
      {"AddOfItself", {4}, a, {}, self("Add"), I64,
       {2 * p40, -2 * p40 + 10, 2 * p31, 14}},
      // -494665728 in 32 bits.
      {"MulOfItself", {4}, {3000000000, -3000000000, p31, -7}, {}, self("Mul"),
       I64, {9000000000000000000, 9000000000000000000, p31 * p31, 49}},
      {"MulWraps", {2}, {int64Max, p40}, {2, p40}, binary("Mul"), I64,
       {wrapped(uint64_t(int64Max) * 2), wrapped(uint64_t(p40) * uint64_t(p40))}},
      {"Sub", {4}, a, b, binary("Sub"), I64,
       {p40 - 3000000000, -p40 + 5 + p31 + 1, wrapped(uint64_t(p31) - uint64_t(int64Max)),
        wrapped(uint64_t(7) - uint64_t(int64Min))}},
      {"Min", {4}, a, b, binary("Min"), I64, {3000000000, -p40 + 5, p31, int64Min}},
      {"Max", {4}, a, b, binary("Max"), I64, {p40, -p31 - 1, int64Max, 7}},
      {"Less", {4}, a, b, binary("Less"), BOOL, {0, 1, 1, 0}},
      {"LessOfSwapped", {4}, a, b,
       [] { return makeOp("Less", {"y", "x"}, {"z"}, "op"); }, BOOL,
       {1, 0, 0, 1}},
      // Equal only in 32 bits: 2^32 + 1 and 1.
      {"Equal", {3}, {(int64_t(1) << 32) + 1, p40, -1}, {1, 0, -1},
       binary("Equal"), BOOL, {0, 0, 1}},
      // [0, 0] in 32 bits.
      {"ReduceMax", {2, 2}, {int64Min, int64Min, int64_t(1) << 62, int64Max},
       {},
       [] {
         return makeOp("ReduceMax", {"x"}, {"z"}, "op",
                       {intsAttr("axes", {0}), intAttr("keepdims", 0)});
       },
       I64, {int64_t(1) << 62, int64Max}},
  };
}

class Int64Arithmetic : public ::testing::TestWithParam<Int64Case> {};

TEST_P(Int64Arithmetic, IsExactOnBothBackends) {
  const Int64Case &c = GetParam();
  TestModel m;
  m.input("x", c.dims, onnx::TensorProto::INT64);
  std::vector<std::pair<std::string, std::vector<int64_t>>> values = {
      {"x", c.x}};
  if (!c.y.empty()) {
    m.input("y", c.dims, onnx::TensorProto::INT64);
    values.push_back({"y", c.y});
  }
  m.node(c.op());
  m.output("z");
  PlaceholderBindings inputs;
  loadAndBind<int64_t>(m, inputs, values);
  Placeholder *z = outputOf(m, "z");
  ASSERT_TRUE(z);
  onBothBackends(m.F, inputs, {z}, [&](const BackendRun &r) {
    const Tensor &out = r.outputs[0];
    std::vector<int64_t> got;
    if (c.resultType == onnx::TensorProto::BOOL) {
      for (bool v : valuesOf<bool>(out)) {
        got.push_back(v);
      }
    } else {
      ASSERT_EQ(out.getElementType(), ElemKind::Int64ITy);
      got = valuesOf<int64_t>(out);
    }
    EXPECT_EQ(got, c.want);
  });
}

INSTANTIATE_TEST_SUITE_P(
    BackendsExactValues, Int64Arithmetic, ::testing::ValuesIn(int64Cases()),
    [](const ::testing::TestParamInfo<Int64Case> &info) {
      return std::string(info.param.name);
    });

// The indices of a gather are narrowed on the CPU backend, which gathers
// index32 data by index32 indices only; the data keeps its kind.
TEST(BackendsExactValues, GatherIndicesAreNarrowedAndDataKept) {
  struct Case {
    const char *name;
    int32_t dataType;
  } cases[] = {{"int32 data", onnx::TensorProto::INT32},
               {"int64 data", onnx::TensorProto::INT64}};
  const int64_t p40 = int64_t(1) << 40;
  const std::vector<int64_t> data = {p40 + 1, -5, 7, int64Max, 2, -p40};
  const std::vector<int64_t> indices = {2, 0, 1, 2};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool wide = c.dataType == onnx::TensorProto::INT64;
    TestModel m;
    m.input("data", {3, 2}, c.dataType);
    m.input("idx", {4}, onnx::TensorProto::INT64);
    m.node(makeOp("Gather", {"data", "idx"}, {"z"}, "gather",
                  {intAttr("axis", 0)}));
    m.output("z");
    Error err = m.load();
    ASSERT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
    PlaceholderBindings inputs;
    Placeholder *dataPH = m.mod.getPlaceholderByNameSlow("data");
    ASSERT_TRUE(dataPH);
    std::vector<int64_t> stored = data;
    if (wide) {
      bindValues(inputs, dataPH, data);
    } else {
      std::vector<int32_t> narrow;
      for (int64_t v : data) {
        narrow.push_back(int32_t(uint32_t(uint64_t(v))));
        stored[narrow.size() - 1] = narrow.back();
      }
      bindValues(inputs, dataPH, narrow);
    }
    bindValues(inputs, m.mod.getPlaceholderByNameSlow("idx"), indices);
    Placeholder *z = outputOf(m, "z");
    ASSERT_TRUE(z);
    std::vector<int64_t> want;
    for (int64_t i : indices) {
      want.push_back(stored[size_t(2 * i)]);
      want.push_back(stored[size_t(2 * i + 1)]);
    }
    onBothBackends(m.F, inputs, {z}, [&](const BackendRun &r) {
      std::vector<int64_t> got;
      if (wide) {
        got = valuesOf<int64_t>(r.outputs[0]);
      } else {
        for (int32_t v : valuesOf<int32_t>(r.outputs[0])) {
          got.push_back(v);
        }
      }
      EXPECT_EQ(got, want);
      if (r.backend != "CPU") {
        return;
      }
      for (const Node &N : r.optimized->getNodes()) {
        if (auto *G = llvm::dyn_cast<GatherNode>(&N)) {
          EXPECT_EQ(G->getIndices().getElementType(), ElemKind::Int32ITy);
          EXPECT_EQ(G->getData().getElementType(),
                    wide ? ElemKind::Int64ITy : ElemKind::Int32ITy);
        }
      }
    });
  }
}

//===----------------------------------------------------------------------===//
// Integer floor division.
//===----------------------------------------------------------------------===//

/// a / b rounded toward negative infinity, or toward zero with
/// \p truncate, in exact integer arithmetic.
int64_t dividedInteger(int64_t a, int64_t b, bool truncate) {
  const int64_t q = a / b, r = a % b;
  return !truncate && r != 0 && ((r < 0) != (b < 0)) ? q - 1 : q;
}

// Integers divide as integers: through float, 33554435 / 2 gave 16777218
// and -9007199254740993 / 1 gave -9007199254740992. A zero divisor and the
// most negative value by -1 have no quotient and are left out: the
// interpreter stops the run with an error there, the CPU backend gives 0
// and the wrapped quotient.
TEST(BackendsExactValues, IntegerFloorDivisionIsExact) {
  struct Operands {
    int64_t a, b;
  };
  const std::vector<Operands> small = {
      {7, 2},         {-7, 2},         {7, -2},        {-7, -2},
      {6, 3},         {-6, 3},         {6, -3},        {0, 5},
      {0, -5},        {1, 2},          {-1, 2},        {1, -2},
      {33554435, 2},  {-33554435, 2},  {16777217, -1}, {2147483647, 2},
      {-2147483647 - 1, 3},            {-2147483647 - 1, 2147483647},
      {2147483647, -2147483647 - 1},
  };
  std::vector<Operands> large = small;
  for (Operands o : std::vector<Operands>{
           {-9007199254740993, 1},
           {9007199254740993, 2},
           {-9007199254740993, 2},
           {int64Max, 3},
           {int64Min, 3},
           {int64Min + 1, -2},
           {int64Max, int64Min},
           {int64Min, int64Max},
           {3000000000, -7},
       }) {
    large.push_back(o);
  }
  for (ElemKind kind : {ElemKind::Int32ITy, ElemKind::Int64ITy}) {
    const std::vector<Operands> &ops =
        kind == ElemKind::Int32ITy ? small : large;
    for (bool truncate : {false, true}) {
      SCOPED_TRACE(Type::getElementName(kind).str() +
                   (truncate ? " cut toward zero" : " floored"));
      Module M;
      Function *F = M.createFunction("f");
      const dim_t n = dim_t(ops.size());
      Placeholder *a = M.createPlaceholder(kind, {n}, "a", false);
      Placeholder *b = M.createPlaceholder(kind, {n}, "b", false);
      auto *save =
          F->createSave("out", F->createFloorDiv("fd", a, b, truncate));
      PlaceholderBindings inputs;
      std::vector<int64_t> want;
      std::vector<int64_t> as, bs;
      for (Operands o : ops) {
        as.push_back(o.a);
        bs.push_back(o.b);
        want.push_back(dividedInteger(o.a, o.b, truncate));
      }
      if (kind == ElemKind::Int32ITy) {
        bindValues(inputs, a, std::vector<int32_t>(as.begin(), as.end()));
        bindValues(inputs, b, std::vector<int32_t>(bs.begin(), bs.end()));
      } else {
        bindValues(inputs, a, as);
        bindValues(inputs, b, bs);
      }
      onBothBackends(F, inputs, {save->getPlaceholder()}, [&](const BackendRun &r) {
        std::vector<int64_t> got;
        if (kind == ElemKind::Int32ITy) {
          for (int32_t v : valuesOf<int32_t>(r.outputs[0])) {
            got.push_back(v);
          }
        } else {
          got = valuesOf<int64_t>(r.outputs[0]);
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got[i], want[i]) << ops[i].a << " / " << ops[i].b;
        }
      });
    }
  }
}

// Float operands divide once in float and the quotient is floored or cut
// toward zero; both modes run on both backends.
TEST(BackendsExactValues, FloatFloorDivisionInBothModes) {
  const std::vector<float> as = {7.0f, -7.0f, 7.0f,  -7.0f, 0.5f, -0.5f,
                                 9.0f, -9.0f, 1e30f, -2.5f, 0.0f, 3.0f};
  const std::vector<float> bs = {2.0f, 2.0f, -2.0f, -2.0f, 4.0f,  4.0f,
                                 3.0f, 3.0f, 7.0f,  0.5f,  -1.0f, 0.1f};
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "cut toward zero" : "floored");
    Module M;
    Function *F = M.createFunction("f");
    const dim_t n = dim_t(as.size());
    Placeholder *a = M.createPlaceholder(ElemKind::FloatTy, {n}, "a", false);
    Placeholder *b = M.createPlaceholder(ElemKind::FloatTy, {n}, "b", false);
    auto *save = F->createSave("out", F->createFloorDiv("fd", a, b, truncate));
    PlaceholderBindings inputs;
    bindValues(inputs, a, as);
    bindValues(inputs, b, bs);
    onBothBackends(
        F, inputs, {save->getPlaceholder()}, [&](const BackendRun &r) {
          const std::vector<float> got = valuesOf<float>(r.outputs[0]);
          ASSERT_EQ(got.size(), as.size());
          for (size_t i = 0; i < as.size(); ++i) {
            const float q = as[i] / bs[i];
            EXPECT_EQ(got[i], truncate ? std::trunc(q) : std::floor(q))
                << as[i] << " / " << bs[i];
          }
        });
  }
}

//===----------------------------------------------------------------------===//
// Sums of squares over several axes.
//===----------------------------------------------------------------------===//

// Every element is squared once, over whichever axes are reduced.
TEST(BackendsExactValues, ReduceSumSquareOverSeveralAxes) {
  struct Case {
    std::vector<int64_t> axes;
    bool keepDims;
  } cases[] = {{{0, 2}, false}, {{0, 2}, true}, {{0, 1, 2}, false},
               {{1, 2}, true}};
  const int64_t D0 = 2, D1 = 3, D2 = 2;
  std::vector<float> x;
  for (int64_t i = 0; i < D0 * D1 * D2; ++i) {
    x.push_back(float(i % 7) - 3);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.axes) +
                 (c.keepDims ? " kept" : ""));
    TestModel m;
    m.input("x", {D0, D1, D2});
    m.node(makeOp("ReduceSumSquare", {"x"}, {"z"}, "op",
                  {intsAttr("axes", c.axes),
                   intAttr("keepdims", c.keepDims ? 1 : 0)}));
    m.output("z");
    PlaceholderBindings inputs;
    loadAndBind<float>(m, inputs, {{"x", x}});
    Placeholder *z = outputOf(m, "z");
    ASSERT_TRUE(z);
    // The result is row-major over the axes kept, whether or not the
    // reduced ones stay as 1.
    bool reduced[3] = {false, false, false};
    for (int64_t a : c.axes) {
      reduced[a] = true;
    }
    const int64_t e1 = reduced[1] ? 1 : D1, e2 = reduced[2] ? 1 : D2;
    std::vector<float> want(size_t((reduced[0] ? 1 : D0) * e1 * e2), 0.0f);
    for (int64_t i0 = 0; i0 < D0; ++i0) {
      for (int64_t i1 = 0; i1 < D1; ++i1) {
        for (int64_t i2 = 0; i2 < D2; ++i2) {
          const float v = x[size_t((i0 * D1 + i1) * D2 + i2)];
          const int64_t o0 = reduced[0] ? 0 : i0, o1 = reduced[1] ? 0 : i1,
                        o2 = reduced[2] ? 0 : i2;
          want[size_t((o0 * e1 + o1) * e2 + o2)] += v * v;
        }
      }
    }
    onBothBackends(m.F, inputs, {z}, [&](const BackendRun &r) {
      EXPECT_EQ(valuesOf<float>(r.outputs[0]), want);
    });
  }
}

//===----------------------------------------------------------------------===//
// Segment sums over run-time lengths.
//===----------------------------------------------------------------------===//

using RunResult = llvm_test::BackendOutcome;
using llvm_test::runOnBackend;

enum class Segments {
  Plain,
  Weighted,
  Rowwise,
  Fused,
  Lengths,
  ToRanges,
  RangeFill
};

/// The node of \p kind over the table, weights, indices and lengths.
NodeValue segmentNode(Function *F, Segments kind, Constant *table,
                      Placeholder *w, Placeholder *idx, Placeholder *len) {
  switch (kind) {
  case Segments::Plain:
    return F->createSparseLengthsSum("sum", table, idx, len,
                                     LengthsMode::Variable, 0.0f);
  case Segments::Weighted:
    return F->createSparseLengthsWeightedSum("sum", table, w, idx, len,
                                             LengthsMode::Variable, 0.0f);
  case Segments::Rowwise:
    return F->createRowwiseQuantizedSparseLengthsWeightedSum(
        "sum", table->getPayload(), w, idx, len, quantization::Schema(0),
        ElemKind::FloatTy, false, LengthsMode::Variable, 0.0f);
  case Segments::Fused:
    return F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
        "sum", table->getPayload(), w, idx, len, ElemKind::UInt8FusedQTy, false,
        LengthsMode::Variable, 0.0f);
  case Segments::Lengths:
    return F->createLengthsSum("sum", table, len);
  case Segments::ToRanges:
    return F->createLengthsToRanges("sum", len);
  case Segments::RangeFill:
    return F->createLengthsRangeFill("sum", len, 8);
  }
  return NodeValue();
}

struct SegmentCase {
  const char *name;
  Segments kind;
};
const SegmentCase segmentCases[] = {
    {"SparseLengthsSum", Segments::Plain},
    {"SparseLengthsWeightedSum", Segments::Weighted},
    {"RowwiseQuantizedSparseLengthsWeightedSum", Segments::Rowwise},
    {"FusedRowwiseQuantizedSparseLengthsWeightedSum", Segments::Fused},
    {"LengthsSum", Segments::Lengths},
    {"LengthsToRanges", Segments::ToRanges},
    {"LengthsRangeFill", Segments::RangeFill}};

// Every row holds 0 and 255, so that row-wise quantization with one byte a
// value decodes each element exactly (scale 1, offset 0).
const dim_t segmentRows = 5, segmentWidth = 3;
const std::vector<float> segmentTable = {0, 255, 7,   255, 0, 100, 0,  255,
                                         1, 50,  255, 0,   9, 0,   255};

/// Runs the node of \p c over \p lengths on \p backend.
RunResult runSegments(const char *backend, const SegmentCase &c,
                      const std::vector<int32_t> &lengths,
                      const std::vector<int64_t> &indices,
                      const std::vector<float> &weights) {
  Module M;
  Function *F = M.createFunction("f");
  Tensor data(ElemKind::FloatTy, {segmentRows, segmentWidth});
  for (size_t i = 0; i < segmentTable.size(); ++i) {
    data.getHandle<float>().raw(i) = segmentTable[i];
  }
  Placeholder *len = M.createPlaceholder(
      ElemKind::Int32ITy, {dim_t(lengths.size())}, "lengths", false);
  Placeholder *idx = M.createPlaceholder(
      ElemKind::Int64ITy, {dim_t(indices.size())}, "indices", false);
  Placeholder *w = M.createPlaceholder(
      ElemKind::FloatTy, {dim_t(weights.size())}, "weights", false);
  Constant *table = M.createConstant("table", std::move(data));
  auto *save = F->createSave("out", segmentNode(F, c.kind, table, w, idx, len));
  PlaceholderBindings inputs;
  bindValues(inputs, len, lengths);
  bindValues(inputs, idx, indices);
  bindValues(inputs, w, weights);
  return runOnBackend(backend, F, inputs, {save->getPlaceholder()});
}

// A zero length is an empty segment that takes no entry (no data row for a
// lengths sum, no position of a range fill); written out here from the
// definitions, on both backends.
TEST(BackendsExactValues, ZeroLengthsAreEmptySegments) {
  const std::vector<int32_t> lengths = {2, 0, 0, 1, 0, 2};
  const std::vector<int64_t> indices = {3, 1, 2, 0, 2};
  const std::vector<float> weights = {1, 2, -1, 3, 2};
  for (const SegmentCase &c : segmentCases) {
    SCOPED_TRACE(c.name);
    const bool weighted = c.kind == Segments::Weighted ||
                          c.kind == Segments::Rowwise ||
                          c.kind == Segments::Fused;
    std::vector<float> want;
    std::vector<int32_t> wantIndex;
    size_t cursor = 0;
    if (c.kind == Segments::ToRanges) {
      for (int32_t n : lengths) {
        wantIndex.push_back(int32_t(cursor));
        wantIndex.push_back(n);
        cursor += size_t(n);
      }
    } else if (c.kind == Segments::RangeFill) {
      for (int32_t n : lengths) {
        for (int32_t k = 0; k < n; ++k) {
          wantIndex.push_back(k);
        }
      }
    } else {
      want.assign(lengths.size() * segmentWidth, 0.0f);
      for (size_t i = 0; i < lengths.size(); ++i) {
        for (int32_t k = 0; k < lengths[i]; ++k, ++cursor) {
          const size_t r =
              c.kind == Segments::Lengths ? cursor : size_t(indices[cursor]);
          for (size_t e = 0; e < segmentWidth; ++e) {
            want[i * segmentWidth + e] += (weighted ? weights[cursor] : 1.0f) *
                                          segmentTable[r * segmentWidth + e];
          }
        }
      }
    }
    for (const char *backend : {"CPU", "Interpreter"}) {
      SCOPED_TRACE(backend);
      RunResult r = runSegments(backend, c, lengths, indices, weights);
      ASSERT_EQ(r.error, "");
      if (c.kind == Segments::RangeFill) {
        std::vector<int32_t> got = valuesOf<int32_t>(r.outputs[0]);
        got.resize(wantIndex.size());
        EXPECT_EQ(got, wantIndex);
      } else if (c.kind == Segments::ToRanges) {
        EXPECT_EQ(valuesOf<int32_t>(r.outputs[0]), wantIndex);
      } else {
        EXPECT_EQ(valuesOf<float>(r.outputs[0]), want);
      }
    }
  }
}

// A negative length is refused at run time, with an error that names the
// instruction, as BatchOneHot and SparseLabelSplit refuse one: both
// backends took it as an empty segment (and the interpreter's range list
// moved the later offsets back by it).
TEST(BackendsExactValues, NegativeLengthsEndTheRun) {
  const std::vector<int32_t> lengths = {2, -3, 0, 1, -1, 2};
  const std::vector<int64_t> indices = {3, 1, 2, 0, 2};
  const std::vector<float> weights = {1, 2, -1, 3, 2};
  for (const SegmentCase &c : segmentCases) {
    SCOPED_TRACE(c.name);
    for (const char *backend : {"CPU", "Interpreter"}) {
      SCOPED_TRACE(backend);
      RunResult r = runSegments(backend, c, lengths, indices, weights);
      EXPECT_NE(r.error.find("sum"), std::string::npos) << r.error;
      const char *why = std::string(backend) == "CPU"
                            ? "negative or outside its operand"
                            : "length -3 of segment 1 is negative";
      EXPECT_NE(r.error.find(why), std::string::npos) << r.error;
    }
  }
}

//===----------------------------------------------------------------------===//
// NaN, zeros of either sign and infinities through Max, Min, Relu and Clip.
//===----------------------------------------------------------------------===//

const float qNaN = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

/// The rules of the element-wise maximum and minimum, written out: a NaN of
/// either operand is the result, and of equal operands (+0 and -0 among
/// them) the second is.
float maxRule(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) {
    return qNaN;
  }
  return a > b ? a : b;
}
float minRule(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) {
    return qNaN;
  }
  return a < b ? a : b;
}
/// x limited to [lo, hi]: a NaN and x itself (its zero's sign too) stay
/// unless x lies outside.
float clipRule(float x, float lo, float hi) {
  if (std::isnan(x)) {
    return x;
  }
  return x < lo ? lo : (x > hi ? hi : x);
}

/// Whether \p got is \p want bit for bit, any NaN matching any NaN.
bool sameFloat(float got, float want) {
  if (std::isnan(want)) {
    return std::isnan(got);
  }
  uint32_t g, w;
  std::memcpy(&g, &got, 4);
  std::memcpy(&w, &want, 4);
  return g == w;
}

void expectSameFloats(const std::vector<float> &got,
                      const std::vector<float> &want,
                      const std::vector<float> &a,
                      const std::vector<float> &b) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(sameFloat(got[i], want[i]))
        << "element " << i << " of a " << a[i]
        << (b.empty() ? std::string() : " and b " + std::to_string(b[i]))
        << ": " << got[i] << " (sign " << std::signbit(got[i])
        << "), want " << want[i] << " (sign " << std::signbit(want[i]) << ")";
  }
}

/// Compares int8 results with the rule's, naming the operands of the first
/// ten elements that differ by \p operands(i).
void expectSameInt8s(const std::vector<int8_t> &got,
                     const std::vector<int8_t> &want,
                     const std::function<std::string(size_t)> &operands) {
  ASSERT_EQ(got.size(), want.size());
  size_t wrong = 0;
  for (size_t i = 0; i < want.size() && wrong < 10; ++i) {
    if (got[i] != want[i]) {
      ++wrong;
      ADD_FAILURE() << operands(i) << ": " << int(got[i]) << ", want "
                    << int(want[i]);
    }
  }
}

/// The operands a and b of the table: the six pairs that show the rules
/// first, then the other special values against each other, repeated past
/// a few vectors of 16 floats so that the vector loops and their tails
/// both see them.
void edgeOperands(std::vector<float> &a, std::vector<float> &b) {
  a = {qNaN, 1, 0, -0.0f, -5, 2};
  b = {1, qNaN, -0.0f, 0, -1, qNaN};
  const float special[] = {qNaN, inf,   -inf, 0.0f, -0.0f, 1e-40f, -1e-40f,
                           1.0f, -1.0f, 0.5f, -3.0f, 6.0f, 7.0f,
                           std::numeric_limits<float>::max(),
                           -std::numeric_limits<float>::max()};
  const size_t n = sizeof(special) / sizeof(special[0]);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      a.push_back(special[i]);
      b.push_back(special[j]);
    }
  }
}

struct EdgeCase {
  const char *name;
  /// The node of the case over placeholders a and b.
  std::function<NodeValue(Function *, NodeValue a, NodeValue b)> build;
  /// Its element i, written out from the rules.
  std::function<float(float a, float b)> rule;
};

NodeValue splatLike(Function *F, NodeValue like, float v) {
  return F->createSplat("splat", like.getType(), v)->getResult();
}

std::vector<EdgeCase> edgeCases() {
  return {
      {"Max", [](Function *F, NodeValue a, NodeValue b) {
         return F->createMax("max", a, b)->getResult();
       }, maxRule},
      {"Min", [](Function *F, NodeValue a, NodeValue b) {
         return F->createMin("min", a, b)->getResult();
       }, minRule},
      {"Relu", [](Function *F, NodeValue a, NodeValue) {
         return F->createRelu("relu", a)->getResult();
       }, [](float a, float) { return clipRule(a, 0, inf); }},
      {"Clip(-1, 1)", [](Function *F, NodeValue a, NodeValue) {
         return F->createClip("clip", a, -1, 1)->getResult();
       }, [](float a, float) { return clipRule(a, -1, 1); }},
      {"Clip(0, 6)", [](Function *F, NodeValue a, NodeValue) {
         return F->createClip("clip", a, 0, 6)->getResult();
       }, [](float a, float) { return clipRule(a, 0, 6); }},
      {"Clip(-0, 1)", [](Function *F, NodeValue a, NodeValue) {
         return F->createClip("clip", a, -0.0f, 1)->getResult();
       }, [](float a, float) { return clipRule(a, -0.0f, 1); }},
      {"Clip(-1, -0)", [](Function *F, NodeValue a, NodeValue) {
         return F->createClip("clip", a, -1, -0.0f)->getResult();
       }, [](float a, float) { return clipRule(a, -1, -0.0f); }},
      {"Max(a, splat 0)", [](Function *F, NodeValue a, NodeValue) {
         return F->createMax("max", a, splatLike(F, a, 0))->getResult();
       }, [](float a, float) { return maxRule(a, 0); }},
      {"Max(splat 0, a)", [](Function *F, NodeValue a, NodeValue) {
         return F->createMax("max", splatLike(F, a, 0), a)->getResult();
       }, [](float a, float) { return maxRule(0, a); }},
      {"Max(splat -0, a)", [](Function *F, NodeValue a, NodeValue) {
         return F->createMax("max", splatLike(F, a, -0.0f), a)->getResult();
       }, [](float a, float) { return maxRule(-0.0f, a); }},
      {"Max(a, splat -1)", [](Function *F, NodeValue a, NodeValue) {
         return F->createMax("max", a, splatLike(F, a, -1))->getResult();
       }, [](float a, float) { return maxRule(a, -1); }},
      {"Min(splat 0, a)", [](Function *F, NodeValue a, NodeValue) {
         return F->createMin("min", splatLike(F, a, 0), a)->getResult();
       }, [](float a, float) { return minRule(0, a); }},
      {"Min(Max(a, splat 0), splat 6)", [](Function *F, NodeValue a, NodeValue) {
         auto *m = F->createMax("max", a, splatLike(F, a, 0));
         return F->createMin("min", m, splatLike(F, a, 6))->getResult();
       }, [](float a, float) { return minRule(maxRule(a, 0), 6); }},
      {"Min(Max(a, splat -1), splat 1)", [](Function *F, NodeValue a, NodeValue) {
         auto *m = F->createMax("max", a, splatLike(F, a, -1));
         return F->createMin("min", m, splatLike(F, a, 1))->getResult();
       }, [](float a, float) { return minRule(maxRule(a, -1), 1); }},
      {"Max(Min(a, splat 0), splat -2)", [](Function *F, NodeValue a, NodeValue) {
         auto *m = F->createMin("min", a, splatLike(F, a, 0));
         return F->createMax("max", m, splatLike(F, a, -2))->getResult();
       }, [](float a, float) { return maxRule(minRule(a, 0), -2); }},
      {"Max(a, a * -0.5)", [](Function *F, NodeValue a, NodeValue) {
         auto *m = F->createMul("mul", a, splatLike(F, a, -0.5f));
         return F->createMax("max", a, m)->getResult();
       }, [](float a, float) { return maxRule(a, a * -0.5f); }},
      {"Max(a * 0.25, a)", [](Function *F, NodeValue a, NodeValue) {
         auto *m = F->createMul("mul", a, splatLike(F, a, 0.25f));
         return F->createMax("max", m, a)->getResult();
       }, [](float a, float) { return maxRule(a * 0.25f, a); }},
  };
}

// The six pairs that lead the operands, with the results ONNX Runtime gives
// (Max, Min, Relu and Clip(-1, 1)): the rules above reproduce them.
TEST(BackendsExactValues, EdgeValueRulesGiveOnnxRuntimeResults) {
  std::vector<float> a, b;
  edgeOperands(a, b);
  const std::vector<float> max = {qNaN, qNaN, -0.0f, 0, -1, qNaN};
  const std::vector<float> min = {qNaN, qNaN, -0.0f, 0, -5, qNaN};
  const std::vector<float> relu = {qNaN, 1, 0, -0.0f, 0, 2};
  const std::vector<float> clip = {qNaN, 1, 0, -0.0f, -1, 1};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(sameFloat(maxRule(a[i], b[i]), max[i])) << i;
    EXPECT_TRUE(sameFloat(minRule(a[i], b[i]), min[i])) << i;
    EXPECT_TRUE(sameFloat(clipRule(a[i], 0, inf), relu[i])) << i;
    EXPECT_TRUE(sameFloat(clipRule(a[i], -1, 1), clip[i])) << i;
  }
}

// A NaN of either operand reaches the result of Max and Min on both
// backends, and Relu and Clip keep a NaN and the sign of a zero in range:
// the CPU backend made a NaN 0 through Relu and the lower bound through
// Clip, and the two backends dropped a NaN of Max and Min on opposite
// sides. Compared bit for bit (any NaN for a NaN).
TEST(BackendsExactValues, NaNAndSignedZerosThroughMaxMinReluClip) {
  std::vector<float> a, b;
  edgeOperands(a, b);
  for (const EdgeCase &c : edgeCases()) {
    SCOPED_TRACE(c.name);
    Module M;
    Function *F = M.createFunction("f");
    const dim_t n = dim_t(a.size());
    Placeholder *pa = M.createPlaceholder(ElemKind::FloatTy, {n}, "a", false);
    Placeholder *pb = M.createPlaceholder(ElemKind::FloatTy, {n}, "b", false);
    auto *save = F->createSave("out", c.build(F, pa, pb));
    PlaceholderBindings inputs;
    bindValues(inputs, pa, a);
    bindValues(inputs, pb, b);
    std::vector<float> want;
    for (size_t i = 0; i < a.size(); ++i) {
      want.push_back(c.rule(a[i], b[i]));
    }
    const bool twoOperands = std::string(c.name) == "Max" ||
                             std::string(c.name) == "Min";
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const BackendRun &r) {
                     expectSameFloats(valuesOf<float>(r.outputs[0]), want, a,
                                      twoOperands ? b : std::vector<float>());
                   });
  }
}

// The activation fused into a convolution keeps a NaN of its sums, in the
// vector kernels of the CPU backend too: a NaN input pixel reaches every
// output whose window covers it, through Relu and Clip alike. The sums are
// of small integers, exact in any order; zeros of a sum carry no sign the
// test can rely on and are compared as zeros.
TEST(BackendsExactValues, NaNThroughFusedConvolutionActivations) {
  const dim_t H = 5, W = 6, C = 4, OC = 16, K = 3;
  std::vector<float> x(H * W * C), w(OC * K * K * C), bias(OC);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = float(int(i % 7) - 3);
  }
  x[(2 * W + 3) * C + 1] = qNaN;
  x[(0 * W + 0) * C + 2] = qNaN;
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = float(int(i % 5) - 2);
  }
  for (size_t i = 0; i < bias.size(); ++i) {
    bias[i] = float(int(i % 3) - 1);
  }
  struct Act {
    const char *name;
    float lo, hi;
    bool relu;
  } acts[] = {{"Relu", 0, inf, true}, {"Clip(-4, 5)", -4, 5, false},
              {"Clip(0, 6)", 0, 6, false}};
  for (const Act &act : acts) {
    SCOPED_TRACE(act.name);
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *in =
        M.createPlaceholder(ElemKind::FloatTy, {1, H, W, C}, "in", false);
    Constant *filter = M.createConstant(ElemKind::FloatTy, {OC, K, K, C}, "w");
    Constant *b = M.createConstant(ElemKind::FloatTy, {OC}, "bias");
    for (size_t i = 0; i < w.size(); ++i) {
      filter->getPayloadMutable().getHandle<float>().raw(i) = w[i];
    }
    for (size_t i = 0; i < bias.size(); ++i) {
      b->getPayloadMutable().getHandle<float>().raw(i) = bias[i];
    }
    auto *conv = F->createConv("conv", in, filter, b,
                               M.uniqueType(ElemKind::FloatTy, {1, H, W, OC}),
                               {K, K}, {1, 1}, {1, 1, 1, 1}, 1, {1, 1}, NHWC);
    NodeValue y = act.relu ? F->createRelu("act", conv)->getResult()
                           : F->createClip("act", conv, act.lo, act.hi)
                                 ->getResult();
    auto *save = F->createSave("out", y);
    PlaceholderBindings inputs;
    bindValues(inputs, in, x);
    std::vector<float> want;
    for (dim_t oh = 0; oh < H; ++oh) {
      for (dim_t ow = 0; ow < W; ++ow) {
        for (dim_t oc = 0; oc < OC; ++oc) {
          float sum = bias[oc];
          for (dim_t kh = 0; kh < K; ++kh) {
            for (dim_t kw = 0; kw < K; ++kw) {
              const int64_t ih = int64_t(oh + kh) - 1, iw = int64_t(ow + kw) - 1;
              if (ih < 0 || iw < 0 || ih >= int64_t(H) || iw >= int64_t(W)) {
                continue;
              }
              for (dim_t c = 0; c < C; ++c) {
                sum += x[(size_t(ih) * W + size_t(iw)) * C + c] *
                       w[((oc * K + kh) * K + kw) * C + c];
              }
            }
          }
          want.push_back(clipRule(sum, act.lo, act.hi) + 0.0f);
        }
      }
    }
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const BackendRun &r) {
                     std::vector<float> got = valuesOf<float>(r.outputs[0]);
                     for (float &v : got) {
                       v += 0.0f;
                     }
                     ASSERT_EQ(got.size(), want.size());
                     size_t nans = 0;
                     for (size_t i = 0; i < want.size(); ++i) {
                       nans += std::isnan(want[i]);
                       EXPECT_TRUE(sameFloat(got[i], want[i]))
                           << "element " << i << ": " << got[i] << ", want "
                           << want[i];
                     }
                     EXPECT_GT(nans, 0u);
                   });
  }
}

//===----------------------------------------------------------------------===//
// Splats of integer kinds.
//===----------------------------------------------------------------------===//

// A splat converts its float to the element kind as the interpreter's rule
// says: "not equal to 0" for bool (a NaN is true), cut toward zero and
// saturated for indices (a NaN is 0), divided by the scale, rounded to
// nearest even, offset and saturated for the quantized kinds (a NaN is the
// lowest). The CPU backend made bool
// 0.5 and NaN false and wrapped index32 3e9 and NaN to -2^31. Each splat
// goes through a concatenation with a placeholder, so that it runs as code
// and is not folded.
TEST(BackendsExactValues, SplatConvertsEveryIntegerKindAsOneRule) {
  struct Kind {
    ElemKind kind;
    float scale;
    int32_t offset;
  } kinds[] = {{ElemKind::BoolTy, 1, 0},     {ElemKind::Int32ITy, 1, 0},
               {ElemKind::Int64ITy, 1, 0},   {ElemKind::Int8QTy, 1, 0},
               {ElemKind::Int8QTy, 0.5f, -3}};
  const float values[] = {qNaN,     inf,     -inf,     0.0f,   -0.0f,
                          0.5f,     -0.5f,   1.5f,     -2.7f,  3.9f,
                          2.25f,    1.75f,   300.0f,   -300.0f, 40000.0f,
                          -40000.0f, 2147483520.0f, 3e9f,  -3e9f,  -2147483648.0f,
                          1e19f,    -1e19f,  9.2233715e18f};
  for (const Kind &k : kinds) {
    for (float v : values) {
      SCOPED_TRACE(Type::getElementName(k.kind).str() + " scale " +
                   std::to_string(k.scale) + " value " + std::to_string(v));
      int64_t want = 0;
      if (k.kind == ElemKind::BoolTy) {
        want = v != 0.0f;
      } else if (k.kind == ElemKind::Int32ITy || k.kind == ElemKind::Int64ITy) {
        const bool narrow = k.kind == ElemKind::Int32ITy;
        const double lo = narrow ? -2147483648.0 : -9223372036854775808.0;
        const double t = std::trunc(double(v));
        if (std::isnan(t)) {
          want = 0;
        } else if (t <= lo) {
          want = narrow ? INT32_MIN : int64Min;
        } else if (t >= -lo) {
          want = narrow ? INT32_MAX : int64Max;
        } else {
          want = int64_t(t);
        }
      } else {
        // The quotient rounded, then the offset added, as a float is
        // quantized.
        const double lo = -128, hi = 127;
        const double q = std::nearbyint(double(v / k.scale)) + double(k.offset);
        want = std::isnan(q) || q <= lo ? int64_t(lo)
               : q >= hi                ? int64_t(hi)
                                        : int64_t(q);
      }
      Module M;
      Function *F = M.createFunction("f");
      const bool quantized = isQuantizedElemKind(k.kind);
      TypeRef one = quantized ? M.uniqueType(k.kind, {1}, k.scale, k.offset)
                              : M.uniqueType(k.kind, {1});
      TypeRef many = quantized ? M.uniqueType(k.kind, {20}, k.scale, k.offset)
                               : M.uniqueType(k.kind, {20});
      Placeholder *first = M.createPlaceholder(one, "first", false);
      auto *splat = F->createSplat("splat", many, v);
      auto *save = F->createSave(
          "out", F->createConcat("cat", {first, splat}, 0));
      PlaceholderBindings inputs;
      inputs.allocate(first)->zero();
      onBothBackends(F, inputs, {save->getPlaceholder()},
                     [&](const BackendRun &r) {
                       const Tensor &T = r.outputs[0];
                       ASSERT_EQ(T.size(), 21u);
                       for (size_t i = 1; i < 21; ++i) {
                         int64_t got = 0;
                         switch (k.kind) {
                         case ElemKind::BoolTy:
                           got = T.getHandle<bool>().raw(i);
                           break;
                         case ElemKind::Int32ITy:
                           got = T.getHandle<int32_t>().raw(i);
                           break;
                         case ElemKind::Int64ITy:
                           got = T.getHandle<int64_t>().raw(i);
                           break;
                         default:
                           got = T.getHandle<int8_t>().raw(i);
                           break;
                         }
                         ASSERT_EQ(got, want) << "element " << i;
                       }
                     });
    }
  }
}

//===----------------------------------------------------------------------===//
// Int8 maximum and minimum.
//===----------------------------------------------------------------------===//

/// q re-expressed in the destination's scale and offset as the rule says:
/// ((q - o) * s) / dS in float, one rounding a step, then to a whole number
/// with halves away from zero, + dO, saturated to int8.
int32_t requantizedRule(int32_t q, float s, int32_t o, float dS, int32_t dO) {
  float x = float(q - o) * s;
  x = x / dS;
  const double r = std::round(double(x)) + dO;
  return r <= -128 ? -128 : r >= 127 ? 127 : int32_t(r);
}

// Both operands of an int8 Max or Min are requantized to the result's scale
// and offset as every int8 result is (halves away from zero, then the
// offset), then compared, on both backends: every pair of stored values
// over scales with halves (LHS scale 0.5 against result scale 1: 1 is 0.5,
// which the CPU backend once made 1 and the interpreter 0, and is 1) and
// scales without exact ratios.
TEST(BackendsExactValues, Int8MaxMinRequantizeHalvesAwayFromZero) {
  struct Scales {
    float sL;
    int32_t oL;
    float sR;
    int32_t oR;
    float sD;
    int32_t oD;
  } cases[] = {{0.5f, 0, 2, 0, 1, 0},         {0.5f, 3, 1.5f, -7, 1, -2},
               {0.1f, 3, 0.07f, -5, 0.13f, 2}, {0.25f, -128, 0.75f, 127, 0.5f, 0},
               {1, 0, 1, 0, 1, 0},            {0.3f, 1, 0.3f, 1, 0.9f, -11}};
  std::vector<int8_t> l, r;
  for (int i = -128; i < 128; ++i) {
    for (int j = -128; j < 128; j += 5) {
      l.push_back(int8_t(i));
      r.push_back(int8_t(j));
    }
  }
  const dim_t n = dim_t(l.size());
  for (const Scales &c : cases) {
    for (bool isMax : {true, false}) {
      SCOPED_TRACE(std::string(isMax ? "Max" : "Min") + " scales " +
                   std::to_string(c.sL) + " " + std::to_string(c.sR) + " " +
                   std::to_string(c.sD));
      Module M;
      Function *F = M.createFunction("f");
      Placeholder *pl = M.createPlaceholder(
          M.uniqueType(ElemKind::Int8QTy, {n}, c.sL, c.oL), "l", false);
      Placeholder *pr = M.createPlaceholder(
          M.uniqueType(ElemKind::Int8QTy, {n}, c.sR, c.oR), "r", false);
      TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {n}, c.sD, c.oD);
      NodeValue y = isMax ? F->createMax("max", outTy, pl, pr)->getResult()
                          : F->createMin("min", outTy, pl, pr)->getResult();
      auto *save = F->createSave("out", y);
      PlaceholderBindings inputs;
      bindValues(inputs, pl, l);
      bindValues(inputs, pr, r);
      std::vector<int8_t> want;
      for (size_t i = 0; i < l.size(); ++i) {
        const int32_t a = requantizedRule(l[i], c.sL, c.oL, c.sD, c.oD);
        const int32_t b = requantizedRule(r[i], c.sR, c.oR, c.sD, c.oD);
        want.push_back(int8_t(isMax ? std::max(a, b) : std::min(a, b)));
      }
      onBothBackends(F, inputs, {save->getPlaceholder()},
                     [&](const BackendRun &run) {
                       expectSameInt8s(valuesOf<int8_t>(run.outputs[0]), want,
                                       [&](size_t i) {
                                         return std::to_string(l[i]) + ", " +
                                                std::to_string(r[i]);
                                       });
                     });
    }
  }
}

//===----------------------------------------------------------------------===//
// Relu and Clip over each other.
//===----------------------------------------------------------------------===//

/// One activation of a chain: a Relu, or a Clip to [lo, hi].
struct Activation {
  bool relu;
  float lo, hi;
};
const Activation reluStage = {true, 0, inf};
Activation clipStage(float lo, float hi) { return {false, lo, hi}; }

std::string describe(const Activation &a, const std::string &of) {
  if (a.relu) {
    return "Relu(" + of + ")";
  }
  auto bound = [](float v) {
    return (std::signbit(v) && v == 0 ? std::string("-0")
                                      : std::to_string(v));
  };
  return "Clip(" + of + ", " + bound(a.lo) + ", " + bound(a.hi) + ")";
}

NodeValue activate(Function *F, const Activation &a, NodeValue x,
                   TypeRef ty = nullptr) {
  if (a.relu) {
    return (ty ? F->createRELU("relu", x, ty) : F->createRELU("relu", x))
        ->getResult();
  }
  return (ty ? F->createClip("clip", x, ty, a.lo, a.hi)
             : F->createClip("clip", x, a.lo, a.hi))
      ->getResult();
}

/// outer(inner(x)) as the graph states it. Relu is x limited to
/// [0, inf): a NaN stays, and so does -0.
const std::pair<Activation, Activation> activationChains[] = {
    // Bounds below 0: Relu(Clip) is 0 (or NaN) throughout, and a Clip
    // over Relu cuts every value to its upper bound.
    {clipStage(-5, -1), reluStage},
    {clipStage(-1, -0.0f), reluStage},
    {clipStage(-1, 0), reluStage},
    {reluStage, clipStage(-5, -1)},
    {reluStage, clipStage(-1, -0.0f)},
    // Bounds across 0, with either zero as the lower one.
    {clipStage(-1, 6), reluStage},
    {clipStage(-0.0f, 6), reluStage},
    {clipStage(0, 6), reluStage},
    {reluStage, clipStage(-1, 6)},
    {reluStage, clipStage(-0.0f, 6)},
    {reluStage, clipStage(0, 6)},
    {clipStage(-0.0f, 2), clipStage(0, 1)},
    {clipStage(0, 2), clipStage(-0.0f, 1)},
    {clipStage(-1, 6), clipStage(-2, 3)},
    {clipStage(-1, -0.0f), clipStage(0, 6)},
    // Bounds above 0.
    {clipStage(2, 6), reluStage},
    {reluStage, clipStage(2, 6)},
    {clipStage(1, 7), clipStage(2, 6)},
};

// Each chain, optimized for each backend, gives what the two activations
// give one after the other: the rewrites that move a Relu below a Clip or
// merge the two into one Clip fire only where they keep every value, NaN
// and the sign of a zero included. Relu(Clip(x, -5, -1)) became a Clip of
// [0, -1], which no backend can run, and Relu(Clip(x, -0, 6)) gave +0 for
// the -0 of negative x.
TEST(BackendsExactValues, ReluAndClipOverEachOtherKeepTheirValues) {
  std::vector<float> a, b;
  edgeOperands(a, b);
  const dim_t n = dim_t(a.size());
  for (const auto &chain : activationChains) {
    const Activation &inner = chain.first, &outer = chain.second;
    SCOPED_TRACE(describe(outer, describe(inner, "x")));
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {n}, "x", false);
    auto *save =
        F->createSave("out", activate(F, outer, activate(F, inner, x)));
    PlaceholderBindings inputs;
    bindValues(inputs, x, a);
    std::vector<float> want;
    for (float v : a) {
      want.push_back(clipRule(clipRule(v, inner.lo, inner.hi), outer.lo,
                              outer.hi));
    }
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const BackendRun &r) {
                     expectSameFloats(valuesOf<float>(r.outputs[0]), want, a,
                                      {});
                   });
  }
}

/// The scale and offset of an int8 type.
struct Grid {
  float scale;
  int32_t offset;
};

/// The real value of the stored q.
float realOf(int32_t q, Grid g) { return float(q - g.offset) * g.scale; }
/// The real v stored on \p g: to the nearest step, halves away from zero,
/// then the offset, saturated.
int32_t storedOf(float v, Grid g) {
  const double r = std::round(double(v / g.scale)) + g.offset;
  return r <= -128 ? -128 : r >= 127 ? 127 : int32_t(r);
}

struct QuantizedChain {
  const char *why;
  Grid in;
  Activation inner;
  Grid mid;
  Activation outer;
  Grid out;
};

const QuantizedChain quantizedChains[] = {
    {"the Clip's coarse grid rounds 0.3 to 0 before the Relu",
     {0.1f, 0}, clipStage(-1, 6), {1, 0}, reluStage, {0.1f, 0}},
    {"the Clip rounds its bound 5.3 onto the input's grid",
     {1, 0}, clipStage(-1, 5.3f), {1, 0}, reluStage, {0.1f, 0}},
    {"the Relu's coarse grid rounds 0.3 to 0 before the Clip",
     {0.1f, 0}, reluStage, {1, 0}, clipStage(-1, 6), {0.1f, 0}},
    {"the inner Clip rounds its bound 0.4 onto a grid of step 1",
     {1, 0}, clipStage(0.4f, 100), {1, 0}, clipStage(-1, 12), {0.1f, 0}},
    {"a Relu on the input's grid, then a Clip to a grid of its own",
     {0.1f, 3}, reluStage, {0.1f, 3}, clipStage(-1, 6), {0.05f, -20}},
    {"one grid throughout", {0.1f, 3}, clipStage(-2, 5), {0.1f, 3}, reluStage,
     {0.1f, 3}},
    {"one grid throughout, two Clips", {0.25f, -7}, clipStage(-3, 20),
     {0.25f, -7}, clipStage(-1, 4), {0.25f, -7}},
};

// The same rewrites over int8 values: each activation rounds onto its own
// result's grid, so a rewrite that drops the middle grid changes values
// and is left out; on one grid they still fire, and keep every value.
// Every stored input, both backends, against the two roundings in turn.
TEST(BackendsExactValues, QuantizedReluAndClipOverEachOtherKeepTheirValues) {
  std::vector<int8_t> codes;
  for (int q = -128; q < 128; ++q) {
    codes.push_back(int8_t(q));
  }
  const dim_t n = dim_t(codes.size());
  for (const QuantizedChain &c : quantizedChains) {
    SCOPED_TRACE(c.why);
    SCOPED_TRACE(describe(c.outer, describe(c.inner, "x")));
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(
        M.uniqueType(ElemKind::Int8QTy, {n}, c.in.scale, c.in.offset), "x",
        false);
    TypeRef midTy =
        M.uniqueType(ElemKind::Int8QTy, {n}, c.mid.scale, c.mid.offset);
    TypeRef outTy =
        M.uniqueType(ElemKind::Int8QTy, {n}, c.out.scale, c.out.offset);
    auto *save = F->createSave(
        "out", activate(F, c.outer, activate(F, c.inner, x, midTy), outTy));
    PlaceholderBindings inputs;
    bindValues(inputs, x, codes);
    std::vector<int8_t> want;
    for (int8_t q : codes) {
      const int32_t m = storedOf(
          clipRule(realOf(q, c.in), c.inner.lo, c.inner.hi), c.mid);
      want.push_back(int8_t(storedOf(
          clipRule(realOf(m, c.mid), c.outer.lo, c.outer.hi), c.out)));
    }
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const BackendRun &r) {
                     expectSameInt8s(
                         valuesOf<int8_t>(r.outputs[0]), want,
                         [&](size_t i) { return std::to_string(codes[i]); });
                   });
  }
}

//===----------------------------------------------------------------------===//
// Division by zero.
//===----------------------------------------------------------------------===//

struct DivisionGrids {
  const char *why;
  Grid lhs, rhs, out;
};

const DivisionGrids divisionGrids[] = {
    {"unit scales", {1, 0}, {1, 0}, {1, 0}},
    {"a result offset of 2", {0.5f, 3}, {0.25f, -7}, {0.1f, 2}},
    {"offsets at the ends of the range", {0.1f, -128}, {0.07f, 127},
     {0.3f, -128}},
    {"a result offset at the top", {0.3f, 127}, {2, -128}, {0.05f, 127}},
    {"scales of no simple ratio", {0.37f, -20}, {0.011f, 33}, {0.7f, -61}},
    // LHS scale / (RHS scale * result scale) is below 2^-32, a rescale
    // multiplier of 0.
    {"a quotient below every step", {1e-6f, 5}, {100, 9}, {100, -3}},
};

// Every int8 dividend divided by the divisor's code of 0, on both
// backends: a dividend above its offset saturates to 127 and one below to
// -128, and 0 / 0 is the result's offset (the real 0), the rule of the
// quantized FloorDiv. The interpreter made 0 / 0 a NaN and stored -128;
// the CPU backend stored the offset for every dividend once the rescale
// multiplier was 0.
TEST(BackendsExactValues, Int8DivisionByZeroSaturatesByTheDividendsSign) {
  std::vector<int8_t> dividends;
  for (int q = -128; q < 128; ++q) {
    dividends.push_back(int8_t(q));
  }
  const dim_t n = dim_t(dividends.size());
  for (const DivisionGrids &c : divisionGrids) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *l = M.createPlaceholder(
        M.uniqueType(ElemKind::Int8QTy, {n}, c.lhs.scale, c.lhs.offset), "l",
        false);
    Placeholder *r = M.createPlaceholder(
        M.uniqueType(ElemKind::Int8QTy, {n}, c.rhs.scale, c.rhs.offset), "r",
        false);
    TypeRef outTy =
        M.uniqueType(ElemKind::Int8QTy, {n}, c.out.scale, c.out.offset);
    auto *save = F->createSave("out", F->createDiv("div", outTy, l, r));
    PlaceholderBindings inputs;
    bindValues(inputs, l, dividends);
    bindValues(inputs, r, std::vector<int8_t>(n, int8_t(c.rhs.offset)));
    std::vector<int8_t> want;
    const int8_t zero = int8_t(std::min(127, std::max(-128, c.out.offset)));
    for (int8_t x : dividends) {
      const int32_t a = x - c.lhs.offset;
      want.push_back(a > 0 ? 127 : a < 0 ? -128 : zero);
    }
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const BackendRun &run) {
                     expectSameInt8s(valuesOf<int8_t>(run.outputs[0]), want,
                                     [&](size_t i) {
                                       return std::to_string(dividends[i]) +
                                              " / 0";
                                     });
                   });
  }
}

// Float division by zeros of either sign and by infinities, on both
// backends, bit for bit (any NaN for a NaN): a non-zero dividend over a
// zero is the infinity of the two signs, 0 / 0 and inf / inf are NaN. Each
// operand comes as a tensor, and as a splat of either zero on one side.
TEST(BackendsExactValues, FloatDivisionByZeroIsIEEE) {
  const float specials[] = {qNaN,  inf,    -inf,    0.0f,  -0.0f,
                            1e-40f, -1e-40f, 1.0f, -1.0f, 7.0f,
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max()};
  const float divisors[] = {0.0f, -0.0f, inf, -inf};
  std::vector<float> a, b;
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (float x : specials) {
      for (float y : divisors) {
        a.push_back(x);
        b.push_back(y);
      }
    }
  }
  const dim_t n = dim_t(a.size());
  enum class Splat { None, Dividend, Divisor };
  struct Operands {
    const char *name;
    Splat splat;
    float value;
  } cases[] = {{"two tensors", Splat::None, 0},
               {"a divisor splat of 0", Splat::Divisor, 0.0f},
               {"a divisor splat of -0", Splat::Divisor, -0.0f},
               // The divisors are then every special value.
               {"a dividend splat of 0", Splat::Dividend, 0.0f},
               {"a dividend splat of -0", Splat::Dividend, -0.0f}};
  for (const Operands &c : cases) {
    SCOPED_TRACE(c.name);
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *pa = M.createPlaceholder(ElemKind::FloatTy, {n}, "a", false);
    Placeholder *pb = M.createPlaceholder(ElemKind::FloatTy, {n}, "b", false);
    NodeValue lhs = pa, rhs = pb;
    std::vector<float> x = a, y = b;
    if (c.splat == Splat::Divisor) {
      rhs = splatLike(F, pa, c.value);
      y.assign(n, c.value);
    } else if (c.splat == Splat::Dividend) {
      lhs = splatLike(F, pa, c.value);
      rhs = pa;
      x.assign(n, c.value);
      y = a;
    }
    auto *save = F->createSave("out", F->createDiv("div", lhs, rhs));
    PlaceholderBindings inputs;
    bindValues(inputs, pa, a);
    bindValues(inputs, pb, b);
    std::vector<float> want;
    for (size_t i = 0; i < x.size(); ++i) {
      want.push_back(x[i] / y[i]);
    }
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const BackendRun &r) {
                     expectSameFloats(valuesOf<float>(r.outputs[0]), want, x,
                                      y);
                   });
  }
}

//===----------------------------------------------------------------------===//
// ONNX operators loaded as the tools load them.
//===----------------------------------------------------------------------===//

// Sqrt is the square root, not a power of 0.5, which gave +inf for -inf and
// +0 for -0. A square root is correctly rounded, so std::sqrt gives every
// bit; the values repeat past a few vectors so that the vector loops and
// their tails both see them.
TEST(BackendsExactValues, OnnxSqrtIsTheSquareRoot) {
  const float special[] = {-inf,   -1.0f,  -0.0f, 0.0f, 1e-45f, 1e-40f,
                           0.25f,  2.0f,   3.0f,  inf,  qNaN,   -1e-40f,
                           1e-38f, std::numeric_limits<float>::max()};
  std::vector<float> x;
  for (size_t r = 0; r < 5; ++r) {
    x.insert(x.end(), std::begin(special), std::end(special));
  }
  TestModel m;
  m.input("x", {int64_t(x.size())});
  m.node(makeOp("Sqrt", {"x"}, {"y"}, "sqrt"));
  m.output("y");
  PlaceholderBindings inputs;
  loadAndBind<float>(m, inputs, {{"x", x}});
  Placeholder *y = outputOf(m, "y");
  ASSERT_TRUE(y);
  std::vector<float> want;
  for (float v : x) {
    want.push_back(std::sqrt(v));
  }
  onBothBackends(m.F, inputs, {y}, [&](const BackendRun &r) {
    expectSameFloats(valuesOf<float>(r.outputs[0]), want, x, {});
  });
}

// A computed negative index of Gather counts from the end of its axis, once:
// both backends stopped the run with "index -1 is out of range".
TEST(BackendsExactValues, OnnxGatherCountsComputedNegativeIndicesFromTheEnd) {
  struct Case {
    const char *name;
    int32_t indexType;
    int64_t axis;
    std::vector<int64_t> dims, indices;
  };
  const Case cases[] = {
      {"index64 rows", onnx::TensorProto::INT64, 0, {4}, {-1, 0, -4, 2}},
      {"index32 columns", onnx::TensorProto::INT32, 1, {2, 2},
       {-3, 2, -1, 0}},
      {"index64 columns, axis counted from the end", onnx::TensorProto::INT64,
       -1, {3}, {-2, -3, 1}},
  };
  const int64_t rows = 4, cols = 3;
  std::vector<float> data;
  for (int64_t i = 0; i < rows * cols; ++i) {
    data.push_back(float(i) - 5.0f);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestModel m;
    m.input("data", {rows, cols});
    m.input("idx", c.dims, c.indexType);
    m.node(makeOp("Gather", {"data", "idx"}, {"y"}, "gather",
                  {intAttr("axis", c.axis)}));
    m.output("y");
    PlaceholderBindings inputs;
    loadAndBind<float>(m, inputs, {{"data", data}});
    Placeholder *idx = m.mod.getPlaceholderByNameSlow("idx");
    ASSERT_TRUE(idx);
    if (c.indexType == onnx::TensorProto::INT64) {
      bindValues(inputs, idx, c.indices);
    } else {
      bindValues(inputs, idx,
                 std::vector<int32_t>(c.indices.begin(), c.indices.end()));
    }
    Placeholder *y = outputOf(m, "y");
    ASSERT_TRUE(y);
    // Row-major: along axis 0 each index picks a row, along axis 1 a column
    // of every row.
    const bool byRows = c.axis == 0;
    const int64_t extent = byRows ? rows : cols;
    std::vector<float> want;
    if (byRows) {
      for (int64_t k : c.indices) {
        const int64_t r = k < 0 ? k + extent : k;
        want.insert(want.end(), data.begin() + r * cols,
                    data.begin() + (r + 1) * cols);
      }
    } else {
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t k : c.indices) {
          want.push_back(data[size_t(r * cols + (k < 0 ? k + extent : k))]);
        }
      }
    }
    onBothBackends(m.F, inputs, {y}, [&](const BackendRun &r) {
      EXPECT_EQ(valuesOf<float>(r.outputs[0]), want);
    });
  }
}

} // namespace

// Run-time indices, ranges, offsets and lengths on the CPU backend: one
// compiled function per case runs first with a bad value, which must end
// the run with an error naming the instruction and its kernel, and then
// with good values on the same compiled function, which must run and give
// the interpreter's results (bit for bit: the cases move or sum few values
// exactly representable in float).

#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "gtest/gtest.h"

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// The values of one run: per placeholder name, the raw elements.
using Values = std::map<std::string, std::vector<int64_t>>;

struct CheckCase {
  const char *name;
  /// Builds the function; its placeholders are named as the values are.
  std::function<void(Module &, Function *)> build;
  Values bad, good;
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

/// Binds \p values to the placeholders they name; every other placeholder
/// keeps small whole numbers in float (exact sums).
void fill(Module &M, PlaceholderBindings &bindings, const Values &values) {
  for (Placeholder *PH : M.getPlaceholders()) {
    Tensor *T = bindings.get(PH);
    if (!T) {
      T = bindings.allocate(PH);
    }
    auto it = values.find(PH->getName().str());
    for (size_t i = 0, e = T->size(); i < e; ++i) {
      const int64_t v = it != values.end() ? it->second.at(i)
                                           : int64_t((i * 7) % 11) - 3;
      switch (T->getElementType()) {
      case ElemKind::FloatTy:
        T->getHandle<float>().raw(i) = float(v);
        break;
      case ElemKind::Int32ITy:
        T->getHandle<int32_t>().raw(i) = int32_t(v);
        break;
      case ElemKind::Int64ITy:
        T->getHandle<int64_t>().raw(i) = v;
        break;
      case ElemKind::Int8QTy:
        T->getHandle<int8_t>().raw(i) = int8_t(v);
        break;
      default:
        FAIL() << "no fill for " << T->getType().toString();
      }
    }
  }
}

/// The function of \p c compiled for \p backend, with its module.
struct Compiled {
  Module M;
  Function *F{nullptr};
  std::unique_ptr<Backend> B;
  std::unique_ptr<CompiledFunction> fn;
};

std::unique_ptr<Compiled> compile(const CheckCase &c,
                                  const std::string &backend) {
  auto out = std::make_unique<Compiled>();
  out->F = out->M.createFunction("main");
  c.build(out->M, out->F);
  out->B = createBackend(backend);
  CompilationContext cctx;
  EXPECT_FALSE(ERR_TO_BOOL(optimizeFunction(out->F, *out->B, cctx)));
  auto fn = out->B->compile(out->F, cctx.backendOptions);
  EXPECT_TRUE(bool(fn)) << ERR_TO_STRING(fn.takeError(), false);
  if (fn) {
    out->fn = std::move(*fn);
  }
  return out;
}

/// Runs \p fn over \p values; the saved outputs, or the run's error.
Expected<std::vector<Tensor>> run(Compiled &C, const Values &values) {
  auto bindings = std::make_unique<PlaceholderBindings>();
  fill(C.M, *bindings, values);
  ExecutionContext context(std::move(bindings));
  RETURN_IF_ERR(C.fn->execute(&context));
  std::vector<Tensor> outputs;
  for (const Node &N : C.F->getNodes()) {
    if (auto *S = llvm::dyn_cast<SaveNode>(&N)) {
      outputs.push_back(
          context.getPlaceholderBindings()->get(S->getPlaceholder())->clone());
    }
  }
  return outputs;
}

class CPURunTimeChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CPURunTimeChecks, BadValueIsAnErrorAndTheNextRunSucceeds) {
  const CheckCase &c = GetParam();
  auto cpu = compile(c, "CPU");
  ASSERT_TRUE(cpu->fn);
  auto bad = run(*cpu, c.bad);
  ASSERT_FALSE(bool(bad)) << "the bad value ran";
  const std::string message = ERR_TO_STRING(bad.takeError(), false);
  EXPECT_NE(message.find("Run-time check failed in the kernel libjit_"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("of instruction '"), std::string::npos) << message;
  EXPECT_NE(message.find("RUNTIME_ERROR"), std::string::npos) << message;

  auto good = run(*cpu, c.good);
  ASSERT_TRUE(bool(good)) << ERR_TO_STRING(good.takeError(), false);
  auto interp = compile(c, "Interpreter");
  ASSERT_TRUE(interp->fn);
  auto want = run(*interp, c.good);
  ASSERT_TRUE(bool(want)) << ERR_TO_STRING(want.takeError(), false);
  ASSERT_EQ(good->size(), want->size());
  for (size_t i = 0; i < want->size(); ++i) {
    EXPECT_TRUE((*good)[i].isEqual((*want)[i], 0.0f)) << "output " << i;
  }
}

Placeholder *input(Module &M, ElemKind kind, llvm::ArrayRef<dim_t> dims,
                   const char *name) {
  return M.createPlaceholder(kind, dims, name, false);
}

/// A fused row-wise table of \p rows rows of 4 values (8-byte trailers).
Constant *fusedTable(Module &M, dim_t rows) {
  Constant *C = M.createConstant(ElemKind::UInt8FusedQTy, {rows, 12}, 1.0f, 0,
                                 "table");
  auto H = C->getPayloadMutable().getHandle<uint8_t>();
  for (dim_t r = 0; r < rows; ++r) {
    for (dim_t k = 0; k < 4; ++k) {
      H.at({r, k}) = uint8_t(r * 4 + k);
    }
    const float scale = 0.5f, offset = float(r);
    std::memcpy(&H.at({r, 4}), &scale, 4);
    std::memcpy(&H.at({r, 8}), &offset, 4);
  }
  return C;
}

/// \p n elements f(i): long enough for a vector loop and its tail.
std::vector<int64_t> series(size_t n, const std::function<int64_t(size_t)> &f) {
  std::vector<int64_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = f(i);
  }
  return v;
}

/// The remainder of a / b as the ONNX importer builds an integer Mod: a - q
/// * b with q the quotient rounded toward zero (\p truncate) or down.
void buildMod(Module &M, Function *F, ElemKind kind, bool truncate) {
  const dim_t n = 37;
  auto *a = M.createPlaceholder(kind, {n}, "a", false);
  auto *b = M.createPlaceholder(kind, {n}, "b", false);
  auto *q = F->createFloorDiv("mod.quotient", a, b, truncate);
  auto *qb = F->createMul("mod.product", q, b);
  F->createSave("out", F->createSub("mod", a, qb));
}

/// Dividends of both signs and divisors that are never 0, but at \p zero.
Values divisionValues(size_t zero) {
  const size_t n = 37;
  return {{"a", series(n, [](size_t i) { return int64_t(i * 13 % 29) - 14; })},
          {"b", series(n, [=](size_t i) {
             return i == zero ? 0 : int64_t(i % 5) - 2 + (i % 5 >= 2 ? 1 : 0);
           })}};
}

std::vector<CheckCase> checkCases() {
  const auto F32 = ElemKind::FloatTy, I32 = ElemKind::Int32ITy,
             I64 = ElemKind::Int64ITy;
  const size_t noZero = ~size_t(0);
  return {
      // An integer division or remainder by 0 has no result: the CPU
      // backend gave the dividend as the remainder and 0 as the quotient.
      {"IntegerDivisionByZeroInTheTail",
       [=](Module &M, Function *F) {
         F->createSave("out", F->createDiv("div", input(M, I32, {37}, "a"),
                                           input(M, I32, {37}, "b")));
       },
       divisionValues(36), divisionValues(noZero)},
      {"IndexDivisionByZero",
       [=](Module &M, Function *F) {
         F->createSave("out", F->createDiv("div", input(M, I64, {37}, "a"),
                                           input(M, I64, {37}, "b")));
       },
       divisionValues(3), divisionValues(noZero)},
      // The quotient may take the buffer of a divisor that dies with it: the
      // check reads the operands before the quotient is stored (0 = 1 / 2
      // in place of the 2 was taken for a zero divisor).
      {"IndexDivisionIntoItsDivisorsBuffer",
       [=](Module &M, Function *F) {
         auto *s = F->createAdd("sum", input(M, I64, {4}, "b"),
                                input(M, I64, {4}, "c"));
         auto *q = F->createDiv("div", input(M, I64, {4}, "a"), s);
         F->createSave("out", F->createMul("twice", q, input(M, I64, {4}, "d")));
       },
       {{"a", {1, 3, -1, 5}}, {"b", {2, 0, 3, 7}}, {"c", {0, 0, 0, 0}},
        {"d", {2, 2, 2, 2}}},
       {{"a", {1, 3, -1, 15}}, {"b", {2, 4, 3, 7}}, {"c", {0, 0, 0, 0}},
        {"d", {2, 2, 2, 2}}}},
      {"IndexDivisionOfTheLowestByMinusOne",
       [=](Module &M, Function *F) {
         F->createSave("out", F->createDiv("div", input(M, I64, {2}, "a"),
                                           input(M, I64, {2}, "b")));
       },
       {{"a", {7, std::numeric_limits<int64_t>::min()}}, {"b", {2, -1}}},
       {{"a", {7, std::numeric_limits<int64_t>::min()}}, {"b", {2, -2}}}},
      {"IntegerDivisionOfTheLowestByMinusOne",
       [=](Module &M, Function *F) {
         F->createSave("out", F->createDiv("div", input(M, I32, {2}, "a"),
                                           input(M, I32, {2}, "b")));
       },
       {{"a", {std::numeric_limits<int32_t>::min(), 7}}, {"b", {-1, 2}}},
       {{"a", {std::numeric_limits<int32_t>::min(), 7}}, {"b", {1, 2}}}},
      // The division in one loop with the product, the difference and the
      // comparisons of the rounding.
      {"IntegerModByZero",
       [=](Module &M, Function *F) { buildMod(M, F, I32, false); },
       divisionValues(20), divisionValues(noZero)},
      {"IndexFmodByZero",
       [=](Module &M, Function *F) { buildMod(M, F, I64, true); },
       divisionValues(0), divisionValues(noZero)},
      {"GatherIndexPastTheRows",
       [=](Module &M, Function *F) {
         auto *G = F->createGather("gather", input(M, F32, {5, 3}, "data"),
                                   input(M, I64, {4}, "indices"), 0);
         F->createSave("out", G);
       },
       {{"indices", {0, 1, 5, 2}}},
       {{"indices", {4, 0, 4, 1}}}},
      // Indices narrowed to index32 on the CPU: a value past index32 must
      // stay out of range rather than wrap onto a row that exists.
      {"GatherIndexPastIndex32",
       [=](Module &M, Function *F) {
         auto *G = F->createGather("gather", input(M, F32, {5, 3}, "data"),
                                   input(M, I64, {4}, "indices"), 0);
         F->createSave("out", G);
       },
       {{"indices", {0, (int64_t(1) << 32) + 3, 1, 2}}},
       {{"indices", {4, 0, 3, 1}}}},
      {"GatherIndexBelowIndex32",
       [=](Module &M, Function *F) {
         auto *G = F->createGather("gather", input(M, F32, {5, 3}, "data"),
                                   input(M, I64, {4}, "indices"), 0);
         F->createSave("out", G);
       },
       {{"indices", {0, -(int64_t(1) << 32) + 2, 1, 2}}},
       {{"indices", {4, 0, 3, 1}}}},
      {"SegmentIndexPastIndex32",
       [=](Module &M, Function *F) {
         auto *S = F->createSparseLengthsSum(
             "sls", input(M, F32, {4, 3}, "data"), input(M, I64, {5}, "indices"),
             input(M, I32, {2}, "lengths"), LengthsMode::Variable, 1.0f);
         F->createSave("out", S);
       },
       {{"indices", {0, 1, (int64_t(1) << 33) + 1, 3, 2}}, {"lengths", {2, 3}}},
       {{"indices", {0, 1, 2, 3, 3}}, {"lengths", {2, 3}}}},
      {"EmbeddingIndexPastIndex32",
       [=](Module &M, Function *F) {
         auto *E = F->createEmbedding("emb", input(M, F32, {3, 2}, "table"),
                                      input(M, I64, {2, 2}, "indices"), -1,
                                      false, false);
         F->createSave("out", E);
       },
       {{"indices", {0, 1, (int64_t(1) << 31), 2}}},
       {{"indices", {0, 1, 2, 2}}}},
      // A negative index counts from the end: [-6, 6) names the columns.
      {"GatherIndexBelowMinusTheColumns",
       [=](Module &M, Function *F) {
         auto *G = F->createGather("gather", input(M, F32, {2, 6}, "data"),
                                   input(M, I32, {3}, "indices"), 1);
         F->createSave("out", G);
       },
       {{"indices", {0, -7, 2}}},
       {{"indices", {5, -1, -6}}}},
      {"GatherNDCoordinatePastItsDimension",
       [=](Module &M, Function *F) {
         auto *G = F->createGatherND("gnd", input(M, F32, {3, 4, 2}, "data"),
                                     input(M, I64, {2, 2}, "indices"), 0);
         F->createSave("out", G);
       },
       {{"indices", {1, 4, 0, 0}}},
       {{"indices", {2, 3, -3, -4}}}},
      {"GatherNDCoordinateBeforeItsDimension",
       [=](Module &M, Function *F) {
         auto *G = F->createGatherND("gnd", input(M, F32, {3, 4, 2}, "data"),
                                     input(M, I64, {2, 2}, "indices"), 0);
         F->createSave("out", G);
       },
       {{"indices", {1, -5, 0, 0}}},
       {{"indices", {-1, -1, 0, 1}}}},
      {"RangePastTheData",
       [=](Module &M, Function *F) {
         auto *G = F->createGatherRanges(
             "ranges", input(M, F32, {6}, "data"),
             input(M, I32, {2, 1, 2}, "ranges"), 4);
         F->createSave("out", G->getOutput());
         F->createSave("lengths", G->getLengths());
       },
       {{"ranges", {0, 2, 5, 2}}},
       {{"ranges", {0, 2, 4, 2}}}},
      {"ScatterIndexPastTheData",
       [=](Module &M, Function *F) {
         auto *S = F->createScatterData(
             "scatter", input(M, F32, {4, 2}, "data"),
             input(M, I32, {2, 1}, "indices"), input(M, F32, {2, 2}, "slices"),
             true);
         F->createSave("out", S);
       },
       {{"indices", {1, 4}}},
       {{"indices", {3, 3}}}},
      {"SegmentIndexPastTheTable",
       [=](Module &M, Function *F) {
         auto *S = F->createSparseLengthsSum(
             "sls", input(M, F32, {4, 3}, "data"), input(M, I64, {5}, "indices"),
             input(M, I32, {2}, "lengths"), LengthsMode::Variable, 1.0f);
         F->createSave("out", S);
       },
       {{"indices", {0, 1, 2, 3, 4}}, {"lengths", {2, 3}}},
       {{"indices", {0, 1, 2, 3, 3}}, {"lengths", {2, 3}}}},
      {"SegmentsPastTheIndices",
       [=](Module &M, Function *F) {
         auto *S = F->createSparseLengthsWeightedSum(
             "slws", input(M, F32, {4, 3}, "data"),
             input(M, F32, {3}, "weights"), input(M, I32, {3}, "indices"),
             input(M, I32, {2}, "lengths"), LengthsMode::Variable, 1.0f);
         F->createSave("out", S);
       },
       {{"indices", {0, 1, 2}}, {"lengths", {2, 2}}},
       {{"indices", {0, 1, 2}}, {"lengths", {1, 2}}}},
      {"FusedSegmentIndexNegative",
       [=](Module &M, Function *F) {
         auto *S = F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
             "fused", fusedTable(M, 3), input(M, F32, {3}, "weights"),
             input(M, I32, {3}, "indices"), input(M, I32, {2}, "lengths"),
             false, LengthsMode::Variable, 1.0f);
         F->createSave("out", S);
       },
       {{"indices", {0, -2, 1}}, {"lengths", {1, 2}}},
       {{"indices", {0, 2, 1}}, {"lengths", {1, 2}}}},
      {"EmbeddingIndexPastTheTable",
       [=](Module &M, Function *F) {
         auto *E = F->createEmbedding("emb", input(M, F32, {3, 2}, "table"),
                                      input(M, I64, {2, 2}, "indices"), -1,
                                      false, false);
         F->createSave("out", E);
       },
       {{"indices", {0, 1, 3, 2}}},
       {{"indices", {0, 1, 2, 2}}}},
      {"BagOffsetsThatDecrease",
       [=](Module &M, Function *F) {
         auto *E = F->createEmbeddingBag(
             "bag", input(M, F32, {4, 2}, "data"),
             input(M, F32, {4}, "weights"), input(M, I32, {4}, "indices"),
             input(M, I32, {3}, "offsets"), true, LengthsMode::Variable, 1.0f);
         F->createSave("out", E);
       },
       {{"indices", {0, 1, 2, 3}}, {"offsets", {0, 3, 2}}},
       {{"indices", {0, 1, 2, 3}}, {"offsets", {0, 1, 4}}}},
      {"ByteBagIndexPastTheTable",
       [=](Module &M, Function *F) {
         auto *E = F->createEmbeddingBagByteRowwiseOffsets(
             "bytebag", fusedTable(M, 3), input(M, F32, {4}, "weights"),
             input(M, I32, {4}, "indices"), input(M, I32, {2}, "offsets"),
             false, false, LengthsMode::Variable, 1.0f, false);
         F->createSave("out", E);
       },
       {{"indices", {0, 1, 3, 2}}, {"offsets", {0, 2}}},
       {{"indices", {0, 1, 2, 2}}, {"offsets", {0, 2}}}},
      {"LengthsSumPastTheData",
       [=](Module &M, Function *F) {
         auto *S = F->createLengthsSum("lsum", input(M, F32, {5, 2}, "data"),
                                       input(M, I32, {3}, "lengths"));
         F->createSave("out", S);
       },
       {{"lengths", {2, 2, 2}}},
       {{"lengths", {2, 0, 3}}}},
      {"RangeFillPastTheOutput",
       [=](Module &M, Function *F) {
         auto *R = F->createLengthsRangeFill(
             "fill", input(M, I32, {2}, "lengths"), 5);
         F->createSave("out", R);
       },
       {{"lengths", {3, 3}}},
       {{"lengths", {2, 3}}}},
  };
}

// 5 mod 0 has one outcome on both backends: the run ends with an error that
// says why (the CPU backend gave 5 and exit 0).
TEST(CPURunTimeChecksDivision, ModByZeroIsAnErrorOnBothBackends) {
  CheckCase c{"mod",
              [](Module &M, Function *F) {
                buildMod(M, F, ElemKind::Int64ITy, false);
              },
              divisionValues(9), {}};
  c.bad["a"][9] = 5;
  for (const char *backend : {"CPU", "Interpreter"}) {
    SCOPED_TRACE(backend);
    auto compiled = compile(c, backend);
    ASSERT_TRUE(compiled->fn);
    auto bad = run(*compiled, c.bad);
    ASSERT_FALSE(bool(bad)) << "5 mod 0 ran";
    const std::string message = ERR_TO_STRING(bad.takeError(), false);
    EXPECT_NE(message.find(std::string(backend) == "CPU"
                               ? "an integer division has no result"
                               : "integer division 5 / 0 has no result"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("RUNTIME_ERROR"), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, CPURunTimeChecks, ::testing::ValuesIn(checkCases()),
    [](const ::testing::TestParamInfo<CheckCase> &info) {
      return std::string(info.param.name);
    });

} // namespace

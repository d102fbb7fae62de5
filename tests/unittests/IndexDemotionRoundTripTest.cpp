// Functions whose index64 indices the CPU backend narrows to index32 are
// optimized for it, written by the ONNX writer in custom-operator mode,
// read back and optimized and compiled for it again: the second compile
// takes the clamps of the first, and the results are the rows that a loop
// written here picks, bit for bit.

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "gtest/gtest.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// A function's inputs by placeholder name, its output's name and what a
/// naive loop computes for it.
struct Built {
  std::map<std::string, Tensor> inputs;
  std::string output;
  Tensor expected;
};

/// A float tensor of \p dims holding 1, 2, 3, ... in storage order.
Tensor counting(llvm::ArrayRef<dim_t> dims) {
  Tensor T(ElemKind::FloatTy, dims);
  auto H = T.getHandle<float>();
  for (size_t i = 0; i < T.size(); ++i) {
    H.raw(i) = float(i + 1);
  }
  return T;
}

Tensor indices(llvm::ArrayRef<dim_t> dims, llvm::ArrayRef<int64_t> values) {
  Tensor T(ElemKind::Int64ITy, dims);
  auto H = T.getHandle<int64_t>();
  EXPECT_EQ(T.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
  return T;
}

/// Placeholders of the inputs of \p built, created in \p M.
Placeholder *input(Module &M, Built &built, const std::string &name,
                   Tensor T) {
  Placeholder *PH =
      M.createPlaceholder(&T.getType(), name, /* isTrainable */ false);
  built.inputs.emplace(name, std::move(T));
  return PH;
}

/// Rows of \p rowSize floats of \p data, row \p idx[i] into row i of \p out;
/// an index that names no row leaves its row of \p out as it is.
void pickRows(const Tensor &data, llvm::ArrayRef<int64_t> idx, size_t rowSize,
              Tensor &out) {
  auto D = data.getHandle<float>();
  auto O = out.getHandle<float>();
  const int64_t rows = int64_t(data.size() / rowSize);
  for (size_t i = 0; i < idx.size(); ++i) {
    if (idx[i] < 0 || idx[i] >= rows) {
      continue;
    }
    for (size_t j = 0; j < rowSize; ++j) {
      O.raw(i * rowSize + j) = D.raw(size_t(idx[i]) * rowSize + j);
    }
  }
}

/// Gather of rows [3] of a [5, 3] table; \p idx is shaped \p idxDims.
Built gatherRows(Module &M, Function &F, llvm::ArrayRef<dim_t> idxDims,
                 std::vector<int64_t> idx) {
  Built b;
  Placeholder *data = input(M, b, "data", counting({5, 3}));
  Placeholder *ids = input(M, b, "ids", indices(idxDims, idx));
  std::vector<dim_t> outDims(idxDims.begin(), idxDims.end());
  outDims.push_back(3);
  b.expected = Tensor(ElemKind::FloatTy, outDims);
  pickRows(b.inputs.at("data"), idx, 3, b.expected);
  F.createSave("out", F.createGather("gather", data, ids, 0));
  b.output = "out";
  return b;
}

/// GatherND of rows [4] of a [2, 3, 4] data, each picked by a pair.
Built gatherND(Module &M, Function &F) {
  Built b;
  Placeholder *data = input(M, b, "data", counting({2, 3, 4}));
  const std::vector<int64_t> pairs = {1, 2, 0, 0, 1, 0};
  Placeholder *ids = input(M, b, "ids", indices({3, 2}, pairs));
  std::vector<int64_t> rows;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    rows.push_back(pairs[i] * 3 + pairs[i + 1]);
  }
  b.expected = Tensor(ElemKind::FloatTy, {3, 4});
  pickRows(b.inputs.at("data"), rows, 4, b.expected);
  F.createSave("out", F.createGatherND("gathernd", data, ids, 0));
  b.output = "out";
  return b;
}

/// Rows of [2, 3] slices written (or added) into a [5, 3] data at rows
/// \p idx.
Built scatterRows(Module &M, Function &F, std::vector<int64_t> idx,
                  bool cumulative) {
  Built b;
  Placeholder *data = input(M, b, "data", counting({5, 3}));
  Tensor slices(ElemKind::FloatTy, {dim_t(idx.size()), 3});
  auto S = slices.getHandle<float>();
  for (size_t i = 0; i < slices.size(); ++i) {
    S.raw(i) = 100.0f * float(i + 1);
  }
  b.expected = b.inputs.at("data").clone();
  auto E = b.expected.getHandle<float>();
  for (size_t i = 0; i < idx.size(); ++i) {
    for (size_t j = 0; j < 3; ++j) {
      float &dst = E.raw(size_t(idx[i]) * 3 + j);
      dst = cumulative ? dst + S.raw(i * 3 + j) : S.raw(i * 3 + j);
    }
  }
  Placeholder *ids =
      input(M, b, "ids", indices({dim_t(idx.size()), 1}, idx));
  Placeholder *upd = input(M, b, "slices", std::move(slices));
  F.createSave("out",
               F.createScatterData("scatter", data, ids, upd, cumulative));
  b.output = "out";
  return b;
}

/// Embedding of rows [3] of a [5, 3] table, without padding or scaling.
Built embedding(Module &M, Function &F) {
  Built b;
  Placeholder *table = input(M, b, "table", counting({5, 3}));
  const std::vector<int64_t> idx = {2, 4, 0, 2};
  Placeholder *ids = input(M, b, "ids", indices({4}, idx));
  b.expected = Tensor(ElemKind::FloatTy, {4, 3});
  pickRows(b.inputs.at("table"), idx, 3, b.expected);
  F.createSave("out", F.createEmbedding("embedding", table, ids,
                                        /* padIdx */ -1, /* scale */ false,
                                        /* sparse */ false));
  b.output = "out";
  return b;
}

struct Case {
  const char *name;
  std::function<Built(Module &, Function &)> build;
  /// Whether the CPU backend narrows the node's indices (its embedding
  /// kernel reads index64 only).
  bool narrowed;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case cases[] = {
    {"GatherOfAVector",
     [](Module &M, Function &F) {
       return gatherRows(M, F, {4}, {4, 0, 2, 2});
     },
     true},
    {"GatherOfAMatrix",
     [](Module &M, Function &F) {
       return gatherRows(M, F, {2, 3}, {1, 3, 0, 4, 4, 2});
     },
     true},
    {"GatherOfTheLastRow",
     [](Module &M, Function &F) { return gatherRows(M, F, {1}, {4}); },
     true},
    {"GatherND", gatherND, true},
    {"ScatterWrites",
     [](Module &M, Function &F) { return scatterRows(M, F, {3, 0}, false); },
     true},
    {"ScatterAdds",
     [](Module &M, Function &F) {
       return scatterRows(M, F, {1, 4, 1}, true);
     },
     true},
    {"Embedding", embedding, false},
};

/// The bindings of every placeholder of \p M, inputs filled from \p built.
void bindAll(Module &M, const Built &built, PlaceholderBindings &bindings) {
  for (Placeholder *PH : M.getPlaceholders()) {
    Tensor *T = bindings.allocate(PH);
    auto it = built.inputs.find(PH->getName().str());
    if (it != built.inputs.end()) {
      ASSERT_EQ(T->getSizeInBytes(), it->second.getSizeInBytes())
          << PH->getName().str();
      std::memcpy(T->getUnsafePtr(), it->second.getUnsafePtr(),
                  T->getSizeInBytes());
    }
  }
}

/// Whether \p F converts index64 values to index32.
bool narrowsIndices(const Function &F) {
  for (const Node &N : F.getNodes()) {
    const auto *C = llvm::dyn_cast<ConvertToNode>(&N);
    if (C && C->getInput().getElementType() == ElemKind::Int64ITy &&
        C->getResult().getElementType() == ElemKind::Int32ITy) {
      return true;
    }
  }
  return false;
}

class CPUIndexDemotion : public ::testing::TestWithParam<Case> {};

/// Optimizes \p built's function \p F for \p B, writes it in
/// custom-operator mode, reads it back into \p M2 and runs it there on
/// \p B (optimized and compiled again) with \p built's inputs in
/// \p bindings; the run's error.
Error roundTripAndRun(Backend &B, Function *F, const Built &built,
                      bool expectNarrowed, Module &M2,
                      PlaceholderBindings &bindings) {
  CompilationContext cctx;
  RETURN_IF_ERR(optimizeFunction(F, B, cctx));
  EXPECT_EQ(narrowsIndices(*F), expectNarrowed) << F->toString();

  std::string written;
  Error werr = Error::empty();
  ONNXModelWriter writer("", *F, 7, 13, &werr, false, false,
                         /* useTarqCustomOps */ true, true, {},
                         ConstantFoldingRecordMap(), {}, &written);
  RETURN_IF_ERR(std::move(werr));

  Function *G = M2.createFunction("main");
  Error rerr = Error::empty();
  ONNXModelLoader reader("written.onnx", {}, {}, *G, &rerr, false, nullptr,
                         /* disableConstFoldInLoader */ true, false, nullptr,
                         &written);
  RETURN_IF_ERR(std::move(rerr));
  bindAll(M2, built, bindings);
  CompilationContext again;
  return executeConstantFunction(B, *G, bindings, again);
}

TEST_P(CPUIndexDemotion, AWrittenOptimizedFunctionCompilesAgain) {
  const Case &c = GetParam();
  std::unique_ptr<Backend> B(createBackend("CPU"));
  ASSERT_TRUE(B);
  Module M, M2;
  Function *F = M.createFunction("main");
  Built built = c.build(M, *F);
  PlaceholderBindings bindings;
  ASSERT_FALSE(
      ERR_TO_BOOL(roundTripAndRun(*B, F, built, c.narrowed, M2, bindings)));
  Placeholder *out = M2.getPlaceholderByNameSlow(built.output);
  ASSERT_TRUE(out);
  const Tensor *result = bindings.get(out);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->isBitwiseEqualImpl(built.expected, true));
}

/// The clamp keeps an index that index32 cannot hold from wrapping onto a
/// row that exists (2^32 + 1 onto 1) after the round trip too: the run
/// refuses it.
TEST(CPUIndexDemotionBounds, AnIndexBeyondIndex32IsRefusedAfterTheRoundTrip) {
  for (int64_t bad : {(int64_t(1) << 32) + 1, -(int64_t(1) << 32) + 2,
                      (int64_t(1) << 31)}) {
    SCOPED_TRACE(bad);
    std::unique_ptr<Backend> B(createBackend("CPU"));
    ASSERT_TRUE(B);
    Module M, M2;
    Function *F = M.createFunction("main");
    Built built = gatherRows(M, *F, {2}, {0, bad});
    PlaceholderBindings bindings;
    std::unique_ptr<ErrorValue> err =
        takeErrorValue(roundTripAndRun(*B, F, built, true, M2, bindings));
    ASSERT_TRUE(err);
    // The index32 kernel checked it.
    EXPECT_EQ(err->getMessage(),
              "Run-time check failed in the kernel libjit_gather32_f of "
              "instruction 'gather' (gather): an index, length or label is "
              "negative or outside its operand");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CPUIndexDemotion, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

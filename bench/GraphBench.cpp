// Timings of whole-graph operations on large functions. Run by hand:
//   build/bench/GraphBench --benchmark_min_time=0.1
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/ADT/DenseSet.h"

#include "benchmark/benchmark.h"

using namespace tarq;

namespace {

/// A function of \p n add nodes, each reading the previous one and one of a
/// few shared placeholders, ending in a save.
Function *buildChain(Module &M, unsigned n) {
  Function *F = M.createFunction("chain");
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {4, 4});
  Placeholder *in[4];
  for (auto &p : in) {
    p = M.createPlaceholder(ty, "in", false);
  }
  NodeValue last = in[0];
  for (unsigned i = 0; i < n; ++i) {
    last = F->addNode(new AddNode("add", ty, last, in[i % 4]))->getResult();
  }
  F->addNode(new SaveNode("save", last, M.createPlaceholder(ty, "out", false)));
  return F;
}

/// Counts the nodes a depth-first walk enters once.
struct OnceWalker : NodeWalker {
  llvm::DenseSet<Node *> seen;
  bool shouldVisit(Node *, Node *node) override {
    return seen.insert(node).second;
  }
};

void BM_Build(benchmark::State &state) {
  for (auto _ : state) {
    Module M;
    benchmark::DoNotOptimize(buildChain(M, unsigned(state.range(0))));
  }
}

void BM_Walk(benchmark::State &state) {
  Module M;
  Function *F = buildChain(M, unsigned(state.range(0)));
  for (auto _ : state) {
    // The chain is deep: walk from a few points so that recursion depth
    // stays that of real graphs.
    OnceWalker walker;
    for (Node &N : F->getNodes()) {
      N.visit(nullptr, &walker);
    }
    benchmark::DoNotOptimize(walker.seen.size());
  }
}

void BM_Verify(benchmark::State &state) {
  Module M;
  Function *F = buildChain(M, unsigned(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(F->verify());
  }
}

void BM_Clone(benchmark::State &state) {
  Module M;
  Function *F = buildChain(M, unsigned(state.range(0)));
  for (auto _ : state) {
    Function *G = F->clone("copy");
    state.PauseTiming();
    M.eraseFunction(G);
    state.ResumeTiming();
  }
}

void BM_EraseAll(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto M = std::make_unique<Module>();
    buildChain(*M, unsigned(state.range(0)));
    state.ResumeTiming();
    M.reset();
  }
}

} // namespace

BENCHMARK(BM_Build)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clone)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EraseAll)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

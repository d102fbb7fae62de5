// The interpreter's element-wise, data-movement and reduction kernels on
// one thread, each as a one-instruction program over 2^20 elements (top-k
// over rows of 1000): elements per second of one whole run.

#include "InterpreterTestUtils.h"

#include <benchmark/benchmark.h>

#include <functional>

using namespace tarq;

namespace {

// Their product, 1,048,576, is the item count runProgram reports for each run, so a program of
// other shapes must still cover that many elements for its rate to compare.
constexpr dim_t kRows = 1024, kCols = 1024;

using Build = std::function<void(IRProgram &)>;

// Calls build once to fill the program, runs it once untimed to catch a failure, then times
// repeated runs on the same variables, so what one run writes is there for the next.
void runProgram(benchmark::State &state, const Build &build) {
  IRProgram P;
  build(P);
  if (ERR_TO_BOOL(P.run())) {
    state.SkipWithError("the program fails");
    return;
  }
  for (auto _ : state) {
    Error err = P.run();
    benchmark::DoNotOptimize(ERR_TO_BOOL(std::move(err)));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows * kCols);
}

void BM_AddFloat(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {kRows, kCols});
    auto *b = P.var("b", ElemKind::FloatTy, {kRows, kCols});
    // The destination is also the left operand, so each run adds b to the previous run's result.
    P.builder().createElementAddInst("add", a, a, b);
  });
}

void BM_AddInt8(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    // The three scales and offsets differ, so operands must be rescaled before they are added.
    // With real = scale * (q - offset), a = 5 is 1.0 and b = 2 is 1.0; their sum 2.0 is 2.0 / 0.75
    // + 1, about 3.67, stored as 4.
    auto *a = P.var("a", ElemKind::Int8QTy, {kRows, kCols}, 0.5, 3);
    auto *b = P.var("b", ElemKind::Int8QTy, {kRows, kCols}, 0.25, -2);
    auto *d = P.var("d", ElemKind::Int8QTy, {kRows, kCols}, 0.75, 1);
    P.builder().createElementAddInst("add", d, a, b);
  });
}

void BM_CmpLTFloat16(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::Float16Ty, {kRows, kCols});
    auto *b = P.var("b", ElemKind::Float16Ty, {kRows, kCols});
    auto *d = P.var("d", ElemKind::BoolTy, {kRows, kCols});
    P.builder().createElementCmpLTInst("lt", d, a, b);
  });
}

void BM_ExpFloat(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {kRows, kCols});
    auto *d = P.var("d", ElemKind::FloatTy, {kRows, kCols});
    P.builder().createElementExpInst("exp", d, a);
  });
}

/// Values spread over [-8, 8), so that the activations meet both tails.
void fillRamp(Handle<float> h) {
  for (size_t k = 0; k < h.size(); ++k) {
    // The ramp restarts every 1600 elements: k = 0 gives -8, k = 800 gives 0 and k = 1599 gives
    // 7.99.
    h.raw(k) = float(k % 1600) / 100.0f - 8.0f;
  }
}

void BM_SigmoidFloat(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {kRows, kCols});
    auto *d = P.var("d", ElemKind::FloatTy, {kRows, kCols});
    fillRamp(P.handle<float>(a));
    P.builder().createSigmoidInst("sigmoid", d, a);
  });
}

void BM_ClipFloat(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {kRows, kCols});
    auto *d = P.var("d", ElemKind::FloatTy, {kRows, kCols});
    fillRamp(P.handle<float>(a));
    // Of each 1600 ramp values, 800 lie below 0, 199 above 6 and 601 pass through, so both bounds
    // and the middle are exercised.
    P.builder().createClipInst("relu6", d, a, 0.0f, 6.0f);
  });
}

void BM_MaxFloat(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {kRows, kCols});
    auto *b = P.var("b", ElemKind::FloatTy, {kRows, kCols});
    fillRamp(P.handle<float>(a));
    // Writes over the right operand. Taking the maximum with b again changes nothing, so a keeps
    // its values after the first run.
    P.builder().createElementMaxInst("max", a, b, a);
  });
}

/// A [32, 1] column tiled 32768 times along the innermost axis, the
/// broadcast of a squeeze-excitation scale.
void BM_TileInnermostFloat(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *col = P.var("col", ElemKind::FloatTy, {32, 1});
    auto *d = P.var("d", ElemKind::FloatTy, {32, kRows * kCols / 32});
    P.builder().createInsertTensorInst("tile", d, col, {0, 0},
                                       unsigned(kRows * kCols / 32), 1);
  });
}

/// NHWC [1, 32, 32, 1024] to NCHW.
void BM_TransposeNHWCToNCHW(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {1, 32, 32, 1024});
    auto *d = P.var("d", ElemKind::FloatTy, {1, 1024, 32, 32});
    // Output axis i takes input axis shuffle[i], so d[n][c][h][w] is a[n][h][w][c].
    P.builder().createTransposeInst("t", d, a, {0, 3, 1, 2});
  });
}

void BM_TransposeFloat(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {kRows, kCols});
    auto *d = P.var("d", ElemKind::FloatTy, {kCols, kRows});
    P.builder().createTransposeInst("t", d, a, {1, 0});
  });
}

void BM_ReduceAddRows(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {kRows, kCols});
    auto *d = P.var("d", ElemKind::FloatTy, {kRows});
    // Reduces axis 1, giving one sum per row; the reported rate still counts the 2^20 inputs, not
    // the 1024 sums.
    P.builder().createBatchedReduceAddInst("sum", d, a, 1);
  });
}

void BM_TopK(benchmark::State &state) {
  runProgram(state, [](IRProgram &P) {
    auto *a = P.var("a", ElemKind::FloatTy, {kRows, kCols});
    auto *v = P.var("v", ElemKind::FloatTy, {kRows, 5});
    auto *i = P.var("i", ElemKind::Int64ITy, {kRows, 5});
    auto h = P.handle<float>(a);
    for (size_t k = 0; k < h.size(); ++k) {
      // 7919 shares no factor with 1000, so any 1000 consecutive k give each value from 0 to 999
      // once, in scattered order: 0, 919, 838, 757. A row of 1024 therefore has 24 repeated
      // values. The product passes 32 bits near the end, which the 64-bit size_t holds.
      h.raw(k) = float((k * 7919) % 1000);
    }
    P.builder().createTopKInst("topk", v, i, a, 5);
  });
}

BENCHMARK(BM_AddFloat);
BENCHMARK(BM_AddInt8);
BENCHMARK(BM_CmpLTFloat16);
BENCHMARK(BM_ExpFloat);
BENCHMARK(BM_SigmoidFloat);
BENCHMARK(BM_ClipFloat);
BENCHMARK(BM_MaxFloat);
BENCHMARK(BM_TileInnermostFloat);
BENCHMARK(BM_TransposeNHWCToNCHW);
BENCHMARK(BM_TransposeFloat);
BENCHMARK(BM_ReduceAddRows);
BENCHMARK(BM_TopK);

} // namespace

BENCHMARK_MAIN();

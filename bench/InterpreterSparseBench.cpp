// The interpreter's embedding-bag, detection and audio kernels on one
// thread, each as a one-instruction program: table lookups gather 8192
// rows of 64 values from a table of 65536 rows (values per second), the
// detection kernels work on 1000 boxes, the spectrogram on one second of
// 16 kHz audio.

#include "InterpreterTestUtils.h"

#include "tarq/Base/Float16.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <random>

using namespace tarq;

namespace {

// Each benchmark passes runProgram a builder that declares the tensors, fills the inputs that
// steer the work and appends one instruction. The table sizes are shared so that the embedding
// kernels can be compared: 8192 lookups over 256 bags give 32 rows a bag, and one run gathers 8192
// * 64 = 524288 values. kLookups must stay a multiple of kBags, since the lengths and offsets
// below come from an integer division.
constexpr dim_t kRows = 65536, kWidth = 64, kLookups = 8192, kBags = 256;

using Build = std::function<void(IRProgram &)>;

// The program is built once, outside the timed loop, so neither allocation nor index generation is
// in the figure. items is the work of a single run, not of the whole benchmark.
void runProgram(benchmark::State &state, const Build &build, int64_t items) {
  IRProgram P;
  build(P);
  // An untimed first run finds a program that can't execute before the loop starts, and touches
  // the tensors once ahead of the measurement.
  if (ERR_TO_BOOL(P.run())) {
    state.SkipWithError("the program fails");
    return;
  }
  for (auto _ : state) {
    Error err = P.run();
    benchmark::DoNotOptimize(ERR_TO_BOOL(std::move(err)));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * items);
}

/// Random rows, one length per bag, or bag offsets, over kLookups entries.
template <class T>
void fillIndices(Tensor &T_, uint64_t bound, uint32_t seed) {
  // A fixed seed gives the same rows on every run, so that two measurements see the same memory
  // access pattern.
  std::mt19937 gen(seed);
  // T must be the element type the tensor was declared with: the cast reinterprets the raw bytes,
  // and size() counts elements.
  T *p = reinterpret_cast<T *>(T_.getUnsafePtr());
  for (size_t i = 0; i < T_.size(); ++i) {
    // The remainder keeps every index in [0, bound), inside the table.
    p[i] = T(gen() % bound);
  }
}

// The lengths have to add up to the number of indices: 256 bags of 32 make 8192.
void fillLengths(Tensor &T) {
  auto *p = reinterpret_cast<int32_t *>(T.getUnsafePtr());
  for (size_t i = 0; i < T.size(); ++i) {
    p[i] = int32_t(kLookups / kBags);
  }
}

void fillOffsets(Tensor &T) {
  auto *p = reinterpret_cast<int32_t *>(T.getUnsafePtr());
  for (size_t i = 0; i < T.size(); ++i) {
    // Entry i is where bag i starts. With 256 entries the last is 255 * 32 = 8160; with 257 there
    // is also an end entry, 256 * 32 = 8192.
    p[i] = int32_t(i * (kLookups / kBags));
  }
}

// kind sets the table, the weights and the result together, so a run stays in one precision.
void BM_SparseLengthsWeightedSum(benchmark::State &state, ElemKind kind) {
  runProgram(
      state,
      [kind](IRProgram &P) {
        auto *data = P.var("data", kind, {kRows, kWidth});
        auto *weights = P.var("weights", kind, {kLookups});
        auto *indices = P.var("indices", ElemKind::Int64ITy, {kLookups});
        auto *lengths = P.var("lengths", ElemKind::Int32ITy, {kBags});
        auto *dest = P.var("dest", kind, {kBags, kWidth});
        fillIndices<int64_t>(P.tensor(indices), kRows, 1);
        fillLengths(P.tensor(lengths));
        P.builder().createSparseLengthsWeightedSumInst(
            "sum", dest, data, weights, indices, lengths,
            LengthsMode::Variable, 0.0f);
      },
      int64_t(kLookups) * kWidth);
}

void BM_FusedRowwiseSum(benchmark::State &state, ElemKind dataKind) {
  runProgram(
      state,
      [dataKind](IRProgram &P) {
        const bool four = dataKind == ElemKind::UInt4FusedFP16QTy;
        // Two 4-bit values share a byte, so a row of 64 values takes 32 bytes, or 64 in the 8-bit
        // form. The 4 bytes of per-row parameters make that 36 or 68. dest is still kWidth wide,
        // as it holds the unpacked values.
        const dim_t bytes = (four ? kWidth / 2 : kWidth) + 4;
        auto *data = P.var("data", dataKind, {kRows, bytes}, 1.0f, 0);
        auto *weights = P.var("weights", ElemKind::Float16Ty, {kLookups});
        auto *indices = P.var("indices", ElemKind::Int32ITy, {kLookups});
        auto *lengths = P.var("lengths", ElemKind::Int32ITy, {kBags});
        auto *dest = P.var("dest", ElemKind::Float16Ty, {kBags, kWidth});
        fillIndices<int32_t>(P.tensor(indices), kRows, 2);
        fillLengths(P.tensor(lengths));
        P.builder().createFusedRowwiseQuantizedSparseLengthsWeightedSumInst(
            "sum", dest, data, weights, indices, lengths, true,
            LengthsMode::Variable, 0.0f);
      },
      int64_t(kLookups) * kWidth);
}

void BM_EmbeddingBagByteRowwiseOffsets(benchmark::State &state) {
  runProgram(
      state,
      [](IRProgram &P) {
        auto *data =
            P.var("data", ElemKind::UInt8FusedQTy, {kRows, kWidth + 8}, 1, 0);
        auto *weights = P.var("weights", ElemKind::FloatTy, {kLookups});
        auto *indices = P.var("indices", ElemKind::Int32ITy, {kLookups});
        // There is no end entry here: the last bag starts at 8160 and takes the 32 indices that
        // remain.
        auto *offsets = P.var("offsets", ElemKind::Int32ITy, {kBags});
        auto *dest = P.var("dest", ElemKind::FloatTy, {kBags, kWidth});
        fillIndices<int32_t>(P.tensor(indices), kRows, 3);
        fillOffsets(P.tensor(offsets));
        P.builder().createEmbeddingBagByteRowwiseOffsetsInst(
            "bag", dest, data, weights, indices, offsets, false, false,
            LengthsMode::Variable, 0.0f);
      },
      int64_t(kLookups) * kWidth);
}

void BM_SplitEmbeddingBagsInt4(benchmark::State &state) {
  runProgram(
      state,
      [](IRProgram &P) {
        // One table of 4-bit rows: 4 + 32 bytes, 48 with the alignment.
        auto *dev = P.var("dev", ElemKind::UInt8ITy, {kRows * 48});
        auto *uvm = P.var("uvm", ElemKind::UInt8ITy, {1});
        auto *place = P.var("place", ElemKind::Int32ITy, {1});
        auto *wOffsets = P.var("wOffsets", ElemKind::Int32ITy, {1});
        auto *tys = P.var("tys", ElemKind::UInt8ITy, {1});
        auto *dims = P.var("dims", ElemKind::Int32ITy, {2});
        auto *indices = P.var("indices", ElemKind::Int32ITy, {kLookups});
        // One entry more than there are bags, so that bag i ends where entry i + 1 begins, the
        // last one at 8192.
        auto *offsets = P.var("offsets", ElemKind::Int32ITy, {kBags + 1});
        auto *dest = P.var("dest", ElemKind::Float16Ty, {kBags, kWidth});
        P.handle<int32_t>(place).raw(0) = 3;
        P.handle<uint8_t>(tys).raw(0) = 3;
        P.handle<int32_t>(dims).raw(1) = int32_t(kWidth);
        fillIndices<int32_t>(P.tensor(indices), kRows, 4);
        fillOffsets(P.tensor(offsets));
        P.builder().createIntNBitSplitEmbeddingBagsInst(
            "split", dest, dev, uvm, place, wOffsets, tys, dims, indices,
            offsets, kWidth, SplitEmbeddingPoolingMode(0),
            SplitEmbeddingSparseType(1));
      },
      int64_t(kLookups) * kWidth);
}

void BM_NonMaxSuppression(benchmark::State &state) {
  // Being constexpr, these can be used in the lambda without a capture.
  constexpr dim_t boxes = 1000, keep = 100;
  runProgram(
      state,
      [](IRProgram &P) {
        auto *b = P.var("boxes", ElemKind::FloatTy, {1, boxes, 4});
        auto *s = P.var("scores", ElemKind::FloatTy, {1, 1, boxes});
        auto *indices = P.var("indices", ElemKind::Int64ITy, {keep, 3});
        auto *count = P.var("count", ElemKind::Int64ITy, {keep});
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> u(0.0f, 100.0f);
        auto B = P.handle<float>(b);
        auto S = P.handle<float>(s);
        for (dim_t i = 0; i < boxes; ++i) {
          // The generator is drawn in the order y, x, score; changing that order changes every box
          // and so the amount of suppression.
          const float y = u(gen), x = u(gen);
          B.raw(4 * i) = y;
          B.raw(4 * i + 1) = x;
          // Each box is 5 x 5, given by two opposite corners. Against the 0.5 overlap threshold,
          // two boxes 1 apart in x share 20 of 30 (0.67) and one is dropped, while 2 apart they
          // share 15 of 35 (0.43) and both can stay.
          B.raw(4 * i + 2) = y + 5;
          B.raw(4 * i + 3) = x + 5;
          // Scores fall between 0 and 1, so the 0.1 score threshold removes roughly a tenth of the
          // boxes.
          S.raw(i) = u(gen) / 100.0f;
        }
        P.builder().createNonMaxSuppressionInst("nms", indices, count, b, s, 0,
                                                keep, 0.5f, 0.1f, false);
      },
      boxes);
}

void BM_AudioSpectrogram(benchmark::State &state) {
  constexpr dim_t samples = 16000, window = 400, stride = 160;
  // Only whole windows count: 15600 / 160 is 97 after truncation, plus the first makes 98, the
  // last ending at sample 15920. The 257 bins are those of a real FFT of 512 points, the power of
  // two above 400: 512 / 2 + 1.
  constexpr dim_t windows = (samples - window) / stride + 1, bins = 257;
  runProgram(
      state,
      [](IRProgram &P) {
        auto *in = P.var("input", ElemKind::FloatTy, {samples});
        auto *win = P.var("window", ElemKind::FloatTy, {window});
        auto *unused = P.var("unused", ElemKind::FloatTy, {1});
        auto *reverse = P.var("reverse", ElemKind::Int32ITy, {1});
        auto *spec = P.var("spec", ElemKind::FloatTy, {windows, bins});
        auto I = P.handle<float>(in);
        for (dim_t i = 0; i < samples; ++i) {
          // A step of 0.05 radians a sample is a tone of about 127 Hz at 16 kHz.
          I.raw(i) = std::sin(float(i) * 0.05f);
        }
        // A window of ones leaves the samples unweighted; the multiplication by it costs the same
        // whatever its values.
        P.handle<float>(win).clear(1.0f);
        P.builder().createAudioSpectrogramInst("spectrogram", spec, in, win,
                                               unused, reverse, unused, window,
                                               stride, true);
      },
      int64_t(windows) * bins);
}

// The second argument becomes the suffix of the benchmark's name, as in
// BM_SparseLengthsWeightedSum/float, which is what a filter matches.
BENCHMARK_CAPTURE(BM_SparseLengthsWeightedSum, float, ElemKind::FloatTy);
BENCHMARK_CAPTURE(BM_SparseLengthsWeightedSum, float16, ElemKind::Float16Ty);
BENCHMARK_CAPTURE(BM_FusedRowwiseSum, ui8fusedfp16,
                  ElemKind::UInt8FusedFP16QTy);
BENCHMARK_CAPTURE(BM_FusedRowwiseSum, ui4fusedfp16,
                  ElemKind::UInt4FusedFP16QTy);
BENCHMARK(BM_EmbeddingBagByteRowwiseOffsets);
BENCHMARK(BM_SplitEmbeddingBagsInt4);
BENCHMARK(BM_NonMaxSuppression);
BENCHMARK(BM_AudioSpectrogram);

} // namespace

BENCHMARK_MAIN();

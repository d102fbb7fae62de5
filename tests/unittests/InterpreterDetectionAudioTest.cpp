// The interpreter's detection, audio and sparse-feature kernels. Non-
// maximum suppression, region-of-interest alignment, the spectrogram and
// MFCC are compared with NumPy's float64 computation of the usual operator
// definitions (tests/models/kernels/make_detection_audio_fixtures.py, its
// outputs committed); the other results are worked out by hand from the
// documented behaviour.

#include "KernelFixtures.h"
#include "SparseTestHelpers.h"

#include "llvm/Support/JSON.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

using namespace tarq;
using namespace tarq::sparsetest;

namespace {

// Builds small programs around a single instruction, runs them through the interpreter and
// compares the output buffers, or the text of the run's error, with expected numbers. Helpers
// create the input and output variables and fill them first; a builder call then adds the
// instruction, the program runs, and the results are read back as doubles, or as raw bits where a
// double would hide a difference. Outputs normally start at -7, so a written zero can be told from
// an element the kernel left alone. Programs are local to the function that runs them, so cases
// share no state. The bad-input cases near the end run one program twice, failing first and
// succeeding once its inputs are mended.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// An input with its kind, shape and contents.
WeightVar *input(IRProgram &P, llvm::StringRef name, ElemKind kind,
                 std::vector<dim_t> dims, std::vector<double> values) {
  // The variable has to exist in the program before its tensor can be filled, so creation comes
  // first here and in output. The number of values must match the product of the dimensions; an
  // empty dims list means a scalar with one value.
  WeightVar *w = P.var(name, kind, dims);
  put(P.tensor(w), values);
  return w;
}
WeightVar *vec(IRProgram &P, llvm::StringRef name, ElemKind kind,
               std::vector<double> values) {
  // The size is taken before the call because the order in which arguments are evaluated is
  // unspecified: reading values.size() beside std::move(values) could see an already emptied
  // vector and give the variable length 0.
  const dim_t n = values.size();
  return input(P, name, kind, {n}, std::move(values));
}
/// An output, filled with \p fill so that untouched elements show.
WeightVar *output(IRProgram &P, llvm::StringRef name, ElemKind kind,
                  std::vector<dim_t> dims, double fill = -7) {
  // The fill value is stored in the element type, so -7 works for the integer outputs as well as
  // the floating ones. Expectations further down contain -7 where a kernel must not write, so
  // changing the default means changing those lists too.
  WeightVar *w = P.var(name, kind, dims);
  put(P.tensor(w), std::vector<double>(P.tensor(w).size(), fill));
  return w;
}

/// Every element within \p tol of \p expected (NaN matches NaN).
void expectNear(const std::vector<double> &got,
                const std::vector<double> &expected, double tol,
                const std::string &what) {
  // A wrong length stops the comparison here, since the loop indexes both vectors by the same i.
  // The assertion leaves this helper but not the calling test, which goes on with its next check.
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN compares unequal to everything, including itself, so a tolerance check could not accept
    // an expected NaN and it needs its own branch.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " element " << i;
    } else {
      EXPECT_NEAR(got[i], expected[i], tol) << what << " element " << i;
    }
  }
}

void expectEq(const std::vector<double> &got,
              const std::vector<double> &expected, const std::string &what) {
  // With a tolerance of 0 the values must be equal, yet -0.0 still matches 0.0 because their
  // difference is 0. Tests that care about the sign of a zero compare bits instead.
  expectNear(got, expected, 0.0, what);
}

//===----------------------------------------------------------------------===//
// The NumPy fixtures
//===----------------------------------------------------------------------===//

std::vector<const llvm::json::Object *> cases(llvm::StringRef kernel) {
  return testing_support::kernelFixtureCases("detection_audio.json", kernel);
}

// Flattens one level of nesting in row order, so [[1, 2], [3, 4]] and [1, 2, 3, 4] both give 1, 2,
// 3, 4; the shape travels separately under its own key. A key that is absent, or is not an array,
// gives an empty vector. Elements must be numbers or rows of numbers.
std::vector<double> numbers(const llvm::json::Object &o, llvm::StringRef key) {
  std::vector<double> out;
  if (const llvm::json::Array *a = o.getArray(key)) {
    for (const llvm::json::Value &v : *a) {
      if (const llvm::json::Array *row = v.getAsArray()) {
        for (const llvm::json::Value &e : *row) {
          out.push_back(*e.getAsNumber());
        }
      } else {
        out.push_back(*v.getAsNumber());
      }
    }
  }
  return out;
}

// Dimensions pass through double, which holds integers exactly up to 2^53, so no size is rounded
// on the way.
std::vector<dim_t> dimsOf(const llvm::json::Object &o, llvm::StringRef key) {
  std::vector<dim_t> out;
  for (double d : numbers(o, key)) {
    out.push_back(dim_t(d));
  }
  return out;
}

// The name is used to label failures; a case without one gets an empty label rather than stopping
// the test.
std::string nameOf(const llvm::json::Object &o) {
  return o.getString("name").getValueOr("").str();
}

TEST(NonMaxSuppressionFixtureTest, SelectsTheBoxesNumPySelects) {
  for (const llvm::json::Object *c : cases("nms")) {
    const bool v4 = *c->getBoolean("v4");
    const int64_t K = *c->getInteger("maxPerClass");
    const std::vector<dim_t> scoreDims = dimsOf(*c, "scoresDims");
    // In the v4 form the scores are a flat list over the boxes, as runV4 also builds them, so
    // there is no batch or class dimension to read and both counts are fixed at 1.
    const dim_t B = v4 ? 1 : scoreDims[0], C = v4 ? 1 : scoreDims[1];
    const std::vector<double> selected = numbers(*c, "selected");
    const std::vector<double> counts = numbers(*c, "counts");
    // The instruction is run with 32-bit and 64-bit outputs against the same expectations, in a
    // fresh program each time so that nothing carries over from the first kind.
    for (ElemKind kind : {ElemKind::Int32ITy, ElemKind::Int64ITy}) {
      IRProgram P;
      WeightVar *boxes = input(P, "boxes", ElemKind::FloatTy,
                               dimsOf(*c, "boxesDims"), numbers(*c, "boxes"));
      WeightVar *scores = input(P, "scores", ElemKind::FloatTy, scoreDims,
                                numbers(*c, "scores"));
      // Output rows reserved for one batch. The general form needs room for K boxes in every
      // class, for example 3 classes with K = 2 reserve 6 rows; the v4 form has K single-column
      // entries.
      const dim_t P_ = v4 ? dim_t(K) : C * dim_t(K);
      WeightVar *indices =
          v4 ? output(P, "indices", kind, {dim_t(K)})
             : output(P, "indices", kind, {B * P_, 3});
      // The count output has K entries per batch, and the loop below expects the batch's count
      // repeated in all of them rather than stored once.
      WeightVar *count = output(P, "count", kind, {B * dim_t(K)});
      P.builder().createNonMaxSuppressionInst(
          "nms", indices, count, boxes, scores,
          *c->getBoolean("centre") ? 1 : 0, K, float(*c->getNumber("iou")),
          float(*c->getNumber("score")), v4);
      ASSERT_FALSE(ERR_TO_BOOL(P.run())) << nameOf(*c);
      const std::vector<double> got = get(P.tensor(indices));
      const std::vector<double> gotCount = get(P.tensor(count));
      const size_t columns = v4 ? 1 : 3;
      // Walks the fixture's selected rows, which are packed without padding, while the kernel's
      // rows start at a fixed place for each batch. With 4 reserved rows and one box kept in batch
      // 0, the first row of batch 1 is row 4 of the output but row 1 of the fixture. It must
      // therefore keep its value from one batch to the next.
      size_t next = 0;
      for (dim_t b = 0; b < B; ++b) {
        for (dim_t j = 0; j < dim_t(K); ++j) {
          EXPECT_EQ(gotCount[b * K + j], counts[b]) << nameOf(*c);
        }
        // Looks at kept rows only; whatever follows them in a batch is padding, and that is pinned
        // by the hand-worked tests below.
        for (size_t r = 0; r < size_t(counts[b]); ++r, ++next) {
          for (size_t k = 0; k < columns; ++k) {
            EXPECT_EQ(got[(b * P_ + r) * columns + k],
                      selected[next * columns + k])
                << nameOf(*c) << " batch " << b << " row " << r;
          }
        }
      }
    }
  }
}

TEST(ROIAlignFixtureTest, PoolsAsNumPyPools) {
  for (const llvm::json::Object *c : cases("roialign")) {
    const std::vector<dim_t> resultDims = dimsOf(*c, "resultDims");
    const std::vector<double> expected = numbers(*c, "result");
    // float16 rounds the map, the boxes and every step.
    for (ElemKind kind : {ElemKind::FloatTy, ElemKind::Float16Ty}) {
      IRProgram P;
      // The map, the boxes and the result share one element kind, while the batch indices stay
      // integers, so moving to float16 affects the arithmetic and not the choice of image.
      WeightVar *map = input(P, "map", kind, dimsOf(*c, "featureDims"),
                             numbers(*c, "feature"));
      WeightVar *boxes = input(P, "boxes", kind, dimsOf(*c, "boxesDims"),
                               numbers(*c, "boxes"));
      WeightVar *batch =
          vec(P, "batch", ElemKind::Int64ITy, numbers(*c, "batch"));
      WeightVar *result = output(P, "result", kind, resultDims);
      P.builder().createROIAlignInst(
          "roialign", result, map, boxes, batch, unsigned(*c->getInteger("mode")),
          resultDims[1], resultDims[2], unsigned(*c->getInteger("ratio")),
          float(*c->getNumber("scale")), *c->getBoolean("aligned"),
          *c->getBoolean("rotated"));
      ASSERT_FALSE(ERR_TO_BOOL(P.run())) << nameOf(*c);
      // The tolerance is absolute. Half precision gets 3e-2 in place of 2e-5 because rounding at
      // the successive steps adds up, and the fixture's expected values were computed in double
      // precision.
      expectNear(get(P.tensor(result)), expected,
                 kind == ElemKind::FloatTy ? 2e-5 : 3e-2,
                 nameOf(*c) + " in " + Type::getElementName(kind).str());
    }
  }
}

/// The largest magnitude of \p v: the scale of the tolerance.
double largest(const std::vector<double> &v) {
  // Starting from 0 makes an empty or all-zero list give 0, and a tolerance scaled by it then
  // demands exact equality. A NaN does not replace the running maximum, because std::max keeps its
  // first argument when the comparison is false.
  double m = 0;
  for (double x : v) {
    m = std::max(m, std::fabs(x));
  }
  return m;
}

TEST(AudioSpectrogramFixtureTest, MatchesTheFourierTransform) {
  for (const llvm::json::Object *c : cases("spectrogram")) {
    const std::vector<double> samples = numbers(*c, "input");
    const std::vector<double> window = numbers(*c, "window");
    const std::vector<dim_t> resultDims = dimsOf(*c, "resultDims");
    const std::vector<double> expected = numbers(*c, "result");
    IRProgram P;
    WeightVar *in = vec(P, "input", ElemKind::FloatTy, samples);
    WeightVar *win = vec(P, "window", ElemKind::FloatTy, window);
    // The twiddle, bit-reversal and weight operands each hold a single zero. The expected spectrum
    // is still required, so this test would fail if the kernel drew its factors from these buffers
    // instead of working them out itself.
    WeightVar *twiddles = vec(P, "twiddles", ElemKind::FloatTy, {0});
    WeightVar *reverse = vec(P, "reverse", ElemKind::Int32ITy, {0});
    WeightVar *weights = vec(P, "weights", ElemKind::FloatTy, {0});
    WeightVar *spec = output(P, "spec", ElemKind::FloatTy, resultDims);
    P.builder().createAudioSpectrogramInst(
        "spectrogram", spec, in, win, twiddles, reverse, weights,
        *c->getInteger("windowSize"), *c->getInteger("windowStride"),
        *c->getBoolean("squared"));
    ASSERT_FALSE(ERR_TO_BOOL(P.run())) << nameOf(*c);
    // The error allowed in any bin is relative to the largest bin, not to the bin itself: small
    // bins come from large terms cancelling, so a bound relative to each of them would be too
    // strict for float arithmetic.
    expectNear(get(P.tensor(spec)), expected, 1e-5 * largest(expected),
               nameOf(*c));
  }
}

TEST(MFCCFixtureTest, MatchesTheFilterBankLogAndDCT) {
  for (const llvm::json::Object *c : cases("mfcc")) {
    const std::vector<dim_t> resultDims = dimsOf(*c, "resultDims");
    const std::vector<double> expected = numbers(*c, "result");
    IRProgram P;
    WeightVar *spec = input(P, "spec", ElemKind::FloatTy,
                            dimsOf(*c, "spectrogramDims"),
                            numbers(*c, "spectrogram"));
    // The filter weights, the bin ranges and the cosine matrix come from the fixture with the
    // spectrogram, so a mismatch points at how the kernel combines them and not at how such tables
    // are generated.
    WeightVar *melWeights =
        vec(P, "melWeights", ElemKind::FloatTy, numbers(*c, "melWeights"));
    WeightVar *melRanges =
        vec(P, "melRanges", ElemKind::Int32ITy, numbers(*c, "melRanges"));
    WeightVar *dct = input(P, "dct", ElemKind::FloatTy, dimsOf(*c, "dctDims"),
                           numbers(*c, "dct"));
    WeightVar *coef = output(P, "coef", ElemKind::FloatTy, resultDims);
    P.builder().createMFCCInst(
        "mfcc", coef, spec, melWeights, melRanges, dct,
        float(*c->getNumber("sampleRate")), float(*c->getNumber("lower")),
        float(*c->getNumber("upper")), *c->getInteger("filters"),
        *c->getInteger("coefficients"));
    ASSERT_FALSE(ERR_TO_BOOL(P.run())) << nameOf(*c);
    expectNear(get(P.tensor(coef)), expected, 1e-5 * largest(expected),
               nameOf(*c));
  }
}

//===----------------------------------------------------------------------===//
// Non-maximum suppression
//===----------------------------------------------------------------------===//

/// Boxes that never overlap: box i spans [10i, 10i + 1] on both axes.
std::vector<double> apartBoxes(size_t n) {
  // Four numbers per box, two corners. The gap of 9 between neighbouring boxes makes every
  // intersection empty, so tests using these boxes see the effects of score, order and K without
  // any suppression.
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    out.insert(out.end(), {10.0 * i, 10.0 * i, 10.0 * i + 1, 10.0 * i + 1});
  }
  return out;
}

// Both vectors have K entries: indices holds the kept boxes followed by padding, and counts holds
// the number kept, repeated. A caller needs the count to know where the padding begins.
struct NMSResult {
  std::vector<double> indices;
  std::vector<double> counts;
};

/// The TensorFlow form over N boxes and their scores.
NMSResult runV4(std::vector<double> boxes, std::vector<double> scores,
                int64_t K, float iou, float minScore, int64_t centre = 0) {
  IRProgram P;
  const dim_t N = scores.size();
  WeightVar *b = input(P, "boxes", ElemKind::FloatTy, {N, 4}, boxes);
  WeightVar *s = vec(P, "scores", ElemKind::FloatTy, scores);
  WeightVar *indices = output(P, "indices", ElemKind::Int64ITy, {dim_t(K)});
  WeightVar *count = output(P, "count", ElemKind::Int64ITy, {dim_t(K)});
  P.builder().createNonMaxSuppressionInst("nms", indices, count, b, s, centre,
                                          K, iou, minScore, true);
  // A non-fatal check is needed here because the fatal assertions can only be used in functions
  // that return void. After a failed run the outputs are still returned, and the caller's
  // comparisons then report as well.
  EXPECT_FALSE(ERR_TO_BOOL(P.run()));
  return {get(P.tensor(indices)), get(P.tensor(count))};
}

TEST(NonMaxSuppressionTest, PadsWithTheLowestKeptBoxBelowBoxZero) {
  // No kept score is below box 0's, so the padding names box 0.
  NMSResult r = runV4(apartBoxes(3), {0.1, 0.9, 0.8}, 5, 0.5f, 0.5f);
  EXPECT_EQ(r.indices, (std::vector<double>{1, 2, 0, 0, 0}));
  EXPECT_EQ(r.counts, (std::vector<double>{2, 2, 2, 2, 2}));
  // Now all three boxes pass, and the lowest kept score, 0.6 of box 1, is below box 0's 0.9. The
  // two spare entries therefore name box 1, where the call above padded with 0.
  r = runV4(apartBoxes(3), {0.9, 0.6, 0.7}, 5, 0.5f, 0.5f);
  EXPECT_EQ(r.indices, (std::vector<double>{0, 2, 1, 1, 1}));
}

// In the first call box 0 scores exactly the threshold of 0.5 and is passed over, so box 1 is the
// only box kept. The 0 after it is padding, chosen because box 1's 0.7 is not below box 0's 0.5.
TEST(NonMaxSuppressionTest, CandidatesAndSuppression) {
  // A score equal to the threshold is no candidate.
  EXPECT_EQ(runV4(apartBoxes(2), {0.5, 0.7}, 2, 0.5f, 0.5f).indices,
            (std::vector<double>{1, 0}));
  // Equal scores are taken by box, as the CPU backend takes them (they came
  // off a heap in the order 0, 2, 1, 3).
  EXPECT_EQ(runV4(apartBoxes(4), {0.5, 0.5, 0.5, 0.5}, 4, 0.5f, 0.0f).indices,
            (std::vector<double>{0, 1, 2, 3}));
  // Identical boxes overlap by exactly 1: a threshold of 1 keeps both.
  const std::vector<double> same = {0, 0, 2, 2, 0, 0, 2, 2};
  // Suppression needs an overlap strictly greater than the threshold: 4 / 4 = 1 does not exceed 1,
  // so both stay. The next line lowers the threshold to 0.99 and loses the second box, which shows
  // that the overlap really was computed as 1.
  EXPECT_EQ(runV4(same, {0.9, 0.8}, 2, 1.0f, 0.0f).counts[0], 2);
  EXPECT_EQ(runV4(same, {0.9, 0.8}, 2, 0.99f, 0.0f).counts[0], 1);
  // Threshold 0: boxes sharing an edge or a corner do not suppress, any
  // overlap of area does.
  const std::vector<double> touching = {0, 0, 1, 1, 1, 0, 2, 1, 1, 1, 2, 2};
  // The intersections are 1 x 0 or 0 x 0, so the overlap is 0 and does not exceed the threshold of
  // 0. A comparison that accepted equality would keep one box here.
  EXPECT_EQ(runV4(touching, {0.9, 0.8, 0.7}, 3, 0.0f, 0.0f).counts[0], 3);
  const std::vector<double> overlapping = {0, 0, 1, 1, 0.5, 0.5, 2, 2};
  // The shared square is 0.5 x 0.5 = 0.25 and the union is 1 + 2.25 - 0.25 = 3, so the overlap is
  // 1/12, which is above 0 and removes the second box.
  EXPECT_EQ(runV4(overlapping, {0.9, 0.8}, 2, 0.0f, 0.0f).counts[0], 1);
  // Corners in either order describe one box.
  const std::vector<double> flipped = {0, 0, 2, 2, 2, 2, 0.5, 0.5};
  // The second box, put in order, spans 0.5 to 2 on both axes: area 2.25 inside an area of 4, an
  // overlap of 0.5625 against the threshold of 0.5. Without ordering the corners its sides would
  // be negative and the intersection would come out empty.
  EXPECT_EQ(runV4(flipped, {0.9, 0.8}, 2, 0.5f, 0.0f).counts[0], 1);
  // Centre form: two boxes of size 2 whose centres lie 1 apart overlap by
  // a third.
  const std::vector<double> centres = {0, 0, 2, 2, 1, 0, 2, 2};
  // The boxes span -1 to 1 and 0 to 2 on the first axis and coincide on the second, so they share
  // 2 of a union of 6. The two thresholds bracket that third. Read as corners, the same rows would
  // overlap by one half and both calls would keep one box.
  EXPECT_EQ(runV4(centres, {0.9, 0.8}, 2, 0.3f, 0.0f, 1).counts[0], 1);
  EXPECT_EQ(runV4(centres, {0.9, 0.8}, 2, 0.34f, 0.0f, 1).counts[0], 2);
  // Once K boxes are kept the rest of the class is dropped.
  EXPECT_EQ(runV4(apartBoxes(4), {0.9, 0.8, 0.7, 0.6}, 2, 0.5f, 0.0f).indices,
            (std::vector<double>{0, 1}));
}

TEST(NonMaxSuppressionTest, BatchesOwnTheirRows) {
  // Two batches, one class, three boxes, K = 2: batch 1's rows start at
  // row 2 whatever batch 0 kept; batch 0 keeps nothing.
  for (ElemKind kind : {ElemKind::Int32ITy, ElemKind::Int64ITy}) {
    IRProgram P;
    std::vector<double> boxes = apartBoxes(3);
    boxes.insert(boxes.end(), boxes.begin(), boxes.end());
    // Boxes are shaped batch, box, coordinate, and scores batch, class, box. The two batches hold
    // equal boxes, so differences between them in the result come from the scores alone.
    WeightVar *b = input(P, "boxes", ElemKind::FloatTy, {2, 3, 4}, boxes);
    // With a threshold of 0.35 batch 0 has no candidate, while batch 1 has three. Its box 0, at
    // 0.4, is then dropped because K = 2 is already filled by the boxes scoring 0.9 and 0.8.
    WeightVar *s = input(P, "scores", ElemKind::FloatTy, {2, 1, 3},
                         {0.1, 0.2, 0.3, 0.4, 0.9, 0.8});
    WeightVar *indices = output(P, "indices", kind, {4, 3});
    WeightVar *count = output(P, "count", kind, {4});
    P.builder().createNonMaxSuppressionInst("nms", indices, count, b, s, 0, 2,
                                            0.5f, 0.35f, false);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    // A row is batch, class, box. The first two rows are batch 0's reserve and must read 0
    // although the buffer started at -7, so the kernel has to write its padding and not just skip
    // the rows. The last two name boxes 1 and 2 of batch 1.
    EXPECT_EQ(get(P.tensor(indices)),
              (std::vector<double>{0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 2}));
    EXPECT_EQ(get(P.tensor(count)), (std::vector<double>{0, 0, 2, 2}));
  }
}

//===----------------------------------------------------------------------===//
// TFLite detection post-processing
//===----------------------------------------------------------------------===//

struct Detection {
  unsigned numClasses{1}, maxDetections{1}, maxClassesPerDetection{1},
      maxDetectionsPerClass{1};
  float iou{0.5f}, minScore{0.1f};
  bool regular{true};
  // Encodings may be left short or empty, since runDetection pads them with zeros, and a zero
  // encoding decodes to the anchor itself. Scores and anchors are used as given.
  std::vector<double> encodings, scores, anchors;
  // Columns per anchor, including a leading background column: the default of 2 is the background
  // plus one class. Tests that raise numClasses raise this with it, because the difference between
  // the two is the label offset the kernel applies.
  dim_t scoreColumns{2};
};

// The four outputs, plus the encodings input read back after the run, which lets a test check that
// decoding did not happen in place.
struct DetectionResult {
  std::vector<double> boxes, classes, scores, count, boxesAfter;
};

/// Anchors of size 1 centred at (10a + 0.5, 0.5): decoded with zero
/// encodings they never overlap.
std::vector<double> apartAnchors(size_t n) {
  std::vector<double> out;
  for (size_t a = 0; a < n; ++a) {
    // An anchor is centre y, centre x, height, width, so anchor a decodes to the box from (10a, 0)
    // to (10a + 1, 1), and neighbours are 9 apart.
    out.insert(out.end(), {10.0 * a + 0.5, 0.5, 1, 1});
  }
  return out;
}

DetectionResult runDetection(const Detection &d) {
  IRProgram P;
  const dim_t A = d.anchors.size() / 4;
  // The per-class path can return several detections from one anchor, so its outputs are sized by
  // maxDetections alone. The fast path's outputs are limited by the number of anchors as well: 3
  // detections over 1 anchor give outputs of one row.
  const dim_t D = d.regular ? d.maxDetections
                            : std::min<dim_t>(d.maxDetections, A);
  std::vector<double> encodings = d.encodings;
  encodings.resize(A * 4, 0.0);
  WeightVar *boxes = input(P, "boxes", ElemKind::FloatTy, {1, A, 4}, encodings);
  WeightVar *scores =
      input(P, "scores", ElemKind::FloatTy, {1, A, d.scoreColumns}, d.scores);
  WeightVar *anchors = input(P, "anchors", ElemKind::FloatTy, {A, 4}, d.anchors);
  WeightVar *outBoxes = output(P, "outBoxes", ElemKind::FloatTy, {D, 4});
  WeightVar *outClasses = output(P, "outClasses", ElemKind::Int32ITy, {D});
  WeightVar *outScores = output(P, "outScores", ElemKind::FloatTy, {D});
  WeightVar *num = output(P, "num", ElemKind::Int32ITy, {1});
  // The last four numbers before the flag divide the encodings: 10 for y and x, 5 for height and
  // width. The encoding of 5 used in the first test below thus means half an anchor height for y
  // but a factor of e for the height.
  P.builder().createTFLiteDetectionPostProcessInst(
      "detect", outBoxes, outClasses, outScores, num, boxes, scores, anchors,
      d.numClasses, d.maxDetections, d.maxClassesPerDetection,
      d.maxDetectionsPerClass, d.iou, d.minScore, 10.0f, 10.0f, 5.0f, 5.0f,
      d.regular);
  EXPECT_FALSE(ERR_TO_BOOL(P.run()));
  return {get(P.tensor(outBoxes)), get(P.tensor(outClasses)),
          get(P.tensor(outScores)), get(P.tensor(num)), get(P.tensor(boxes))};
}

TEST(TFLiteDetectionTest, DecodesAgainstTheAnchorsAndKeepsTheInput) {
  Detection d;
  d.anchors = {0.5, 0.5, 1, 1, 3, 4, 2, 2};
  // Encodings scaled by 10, 10, 5, 5: anchor 1 moves by (0.5 h, 0.5 w) and
  // grows by e^1 and e^0.5.
  d.encodings = {0, 0, 0, 0, 5, 5, 5, 2.5};
  d.scores = {0, 0.9, 0, 0.8};
  d.maxDetections = 2;
  d.maxDetectionsPerClass = 2;
  const DetectionResult r = runDetection(d);
  // The expected corners are worked in float, one operation at a time, because they are compared
  // exactly; simplifying the expression or using double could change the last bit. The centre
  // comes to (4, 5), with half sizes of about 2.718 and 1.649.
  const float cy = 2.0f * (5.0f * (1.0f / 10.0f)) + 3.0f;
  const float cx = 2.0f * (5.0f * (1.0f / 10.0f)) + 4.0f;
  const float hh = 2.0f * (0.5f * std::exp(5.0f * (1.0f / 5.0f)));
  const float hw = 2.0f * (0.5f * std::exp(2.5f * (1.0f / 5.0f)));
  expectEq(r.boxes, {0, 0, 1, 1, cy - hh, cx - hw, cy + hh, cx + hw}, "boxes");
  expectEq(r.classes, {0, 0}, "classes");
  // The literals are doubles while the kernel stores floats, and 0.9 differs from its float by
  // about 2.4e-8. A tolerance of 1e-7 absorbs that and nothing much larger.
  expectNear(r.scores, {0.9, 0.8}, 1e-7, "scores");
  expectEq(r.count, {2}, "count");
  // The encodings are read, not overwritten.
  expectEq(r.boxesAfter, {0, 0, 0, 0, 5, 5, 5, 2.5}, "the boxes input");
}

TEST(TFLiteDetectionTest, RegularSuppressionPerClass) {
  Detection d;
  // Column 0 is the background; two real classes.
  d.numClasses = 2;
  d.scoreColumns = 3;
  d.anchors = apartAnchors(3);
  // One row per anchor. Class 0 sees 0.8, 0.3, 0.2 and class 1 sees 0.1, 0.7, 0.6; the 0.95 is
  // background and must not be reported. With one detection allowed per class, anchor 0 is taken
  // for class 0 and anchor 1 for class 1.
  d.scores = {0.95, 0.8, 0.1, 0, 0.3, 0.7, 0, 0.2, 0.6};
  d.maxDetections = 3;
  d.minScore = 0.25f;
  const DetectionResult r = runDetection(d);
  // One detection per class, best first across the classes; the third
  // output entry keeps its earlier contents.
  expectEq(r.classes, {0, 1, -7}, "classes");
  expectNear(r.scores, {0.8, 0.7, -7}, 1e-7, "scores");
  expectEq(r.count, {2}, "count");
  // Only the first two boxes are compared, since the count is 2 and the third row is not part of
  // the result. They are the boxes of anchors 0 and 1, in the same order as the scores.
  expectEq(std::vector<double>(r.boxes.begin(), r.boxes.begin() + 8),
           {0, 0, 1, 1, 10, 0, 11, 1}, "boxes");
}

TEST(TFLiteDetectionTest, ClassesCountAfterTheLabelOffset) {
  Detection d;
  d.numClasses = 3;
  d.scoreColumns = 4;
  d.anchors = apartAnchors(1);
  // The background scores highest at 0.9, and 0.6 sits in column 3. The reported class is 2, the
  // column less the one background column.
  d.scores = {0.9, 0, 0, 0.6};
  EXPECT_EQ(runDetection(d).classes, (std::vector<double>{2}));
}

TEST(TFLiteDetectionTest, ThresholdsAreInclusiveForScoresNotForOverlap) {
  Detection d;
  d.anchors = apartAnchors(2);
  // The second score is the largest float below 0.5. It survives the trip through double
  // unchanged, so the two anchors sit exactly on the threshold and one step under it, and just the
  // first is detected.
  d.scores = {0, 0.5, 0, std::nextafter(0.5f, 0.0f)};
  d.minScore = 0.5f;
  d.maxDetections = 2;
  d.maxDetectionsPerClass = 2;
  EXPECT_EQ(runDetection(d).count, (std::vector<double>{1}));
  // Boxes [0, 0, 1, 2] and [0, 1, 1, 3] overlap by exactly a third.
  d.anchors = {0.5, 1, 1, 2, 0.5, 2, 1, 2};
  d.scores = {0, 0.9, 0, 0.8};
  d.minScore = 0.1f;
  // The intersection is 1 and the union 2 + 2 - 1 = 3. At a threshold of a third the second box
  // stays, so suppression needs a strictly larger overlap; at 0.3 below it goes.
  d.iou = 1.0f / 3.0f;
  EXPECT_EQ(runDetection(d).count, (std::vector<double>{2}));
  d.iou = 0.3f;
  EXPECT_EQ(runDetection(d).count, (std::vector<double>{1}));
  // A box without area neither suppresses nor is suppressed.
  d.anchors = {0.5, 1, 0, 2, 0.5, 1, 1, 2};
  // The first anchor now has height 0 and lies inside the second. Both are counted under the
  // threshold of 0.3 left from the case above, and the empty box is the one with the higher score,
  // so it is considered first.
  EXPECT_EQ(runDetection(d).count, (std::vector<double>{2}));
}

TEST(TFLiteDetectionTest, FastPathReportsTheBestClassesOfEachAnchor) {
  Detection d;
  // Selects the path that suppresses boxes once for all classes, using each anchor's best score,
  // instead of once per class.
  d.regular = false;
  d.numClasses = 3;
  d.scoreColumns = 4;
  d.anchors = apartAnchors(5);
  // Anchors 3 and 4 score below the threshold.
  d.scores = {0, 0.2, 0.9, 0.5, 0, 0.8, 0.1, 0.3, 0, 0.4, 0.7, 0.6,
              0, 0.05, 0.01, 0.0, 0, 0.0, 0.02, 0.03};
  d.maxDetections = 5;
  d.minScore = 0.25f;
  d.maxClassesPerDetection = 1;
  DetectionResult r = runDetection(d);
  expectEq(r.count, {3}, "one class each");
  // The best columns of anchors 0, 1 and 2 are 2, 1 and 2, which are classes 1, 0 and 1 after the
  // background column is taken off. The last two entries stay at -7 because the other anchors fall
  // below 0.25.
  expectEq(r.classes, {1, 0, 1, -7, -7}, "best classes");
  expectNear(r.scores, {0.9, 0.8, 0.7, -7, -7}, 1e-7, "best scores");
  // Two classes each: entries stop once the position passes the count.
  d.maxClassesPerDetection = 2;
  r = runDetection(d);
  expectEq(r.count, {3}, "two classes each");
  // The count still gives kept anchors, 3, though entries now come in pairs. Anchor 0 fills
  // positions 0 and 1 with classes 1 and 2, anchor 1 fills 2 and 3 with classes 0 and 2. Anchor 2
  // would start at 4, beyond the count, so its pair is left out.
  expectEq(r.classes, {1, 2, 0, 2, -7}, "two best classes");
  expectNear(r.scores, {0.9, 0.5, 0.8, 0.3, -7}, 1e-7, "two best scores");
}

TEST(TFLiteDetectionTest, MoreDetectionsThanAnchorsStayInBounds) {
  // Eight candidates over two anchors, six kept: more than a working area
  // sized by the anchors holds.
  Detection d;
  d.numClasses = 4;
  d.scoreColumns = 5;
  d.anchors = apartAnchors(2);
  // Class by class the scores are 0.9 and 0.8, 0.7 and 0.6, 0.5 and 0.4, 0.3 and 0.2. They all
  // pass the default minimum of 0.1, so the limit of six is what drops the pair of class 3.
  d.scores = {0, 0.9, 0.7, 0.5, 0.3, 0, 0.8, 0.6, 0.4, 0.2};
  d.maxDetections = 6;
  d.maxDetectionsPerClass = 2;
  DetectionResult r = runDetection(d);
  expectEq(r.count, {6}, "count");
  expectEq(r.classes, {0, 0, 1, 1, 2, 2}, "classes");
  expectNear(r.scores, {0.9, 0.8, 0.7, 0.6, 0.5, 0.4}, 1e-7, "scores");
  // The fast path with more classes than anchors writes one entry, the
  // capacity of one anchor.
  d = Detection();
  d.regular = false;
  d.numClasses = 3;
  d.scoreColumns = 4;
  d.anchors = apartAnchors(1);
  d.scores = {0, 0.2, 0.9, 0.5};
  // runDetection sizes the outputs at min(3, 1) = 1 row. Two classes are asked for and both 0.9
  // and 0.5 would qualify, so a kernel that sized its writes by the request would go past the end
  // of the buffers.
  d.maxDetections = 3;
  d.maxClassesPerDetection = 2;
  r = runDetection(d);
  expectEq(r.count, {1}, "fast count");
  expectEq(r.classes, {1}, "fast classes");
}

TEST(TFLiteDetectionTest, NothingToDetect) {
  Detection d;
  d.anchors = apartAnchors(2);
  d.scores = {0, 0.01, 0, 0.02};
  DetectionResult r = runDetection(d);
  expectEq(r.count, {0}, "no candidate");
  // With no detection the count is set to 0 but the class entry keeps its -7; readers of the
  // outputs must go by the count.
  expectEq(r.classes, {-7}, "untouched");
  d.numClasses = 0;
  // With zero classes there is no column to score. The run must still succeed and report 0, since
  // runDetection checks for an error too.
  expectEq(runDetection(d).count, {0}, "no class");
}

//===----------------------------------------------------------------------===//
// Region-of-interest alignment
//===----------------------------------------------------------------------===//

/// A map of two images of 6 x 7 cells with one channel: F = 10y + x, plus
/// 100 in image 1. Bilinear samples of it are exact.
std::vector<double> linearMap() {
  std::vector<double> out;
  for (int b = 0; b < 2; ++b) {
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 7; ++x) {
        out.push_back(100.0 * b + 10.0 * y + x);
      }
    }
  }
  return out;
}

// One region sampled from linearMap, with the pooled result compared exactly in every kind it runs
// in.
struct RoiCase {
  const char *name;
  // The number of columns sets the layout. Four are x1, y1, x2, y2; five put the image number in
  // front; six with rotated set are the image number, centre x and y, width, height and an angle
  // in degrees. Six columns without rotated are read as in the four-column layout, with the image
  // taken from batch.
  std::vector<dim_t> boxDims;
  std::vector<double> boxes;
  std::vector<double> batch;
  // Rows and columns of bins the region is divided into, which are also the height and width of
  // the result.
  dim_t PH, PW;
  // Mode 0 averages the samples of a bin and mode 1 takes the largest. Ratio is the number of
  // samples along each axis of a bin; 0 lets the size of the region decide it.
  unsigned mode, ratio;
  bool aligned, rotated;
  std::vector<double> expected;
  /// Whether bfloat16's 8 bits hold every step exactly.
  bool exactInBFloat;
};

// Without aligned, a box of no size at (2, 2) grows to one cell and is sampled at its middle, 2.5,
// 2.5. The two-sample case reads positions 1 and 3 on both axes and expects the maximum, 33; their
// mean would be 22. A sample at y = -1 is moved to row 0 and gives 2.5, while 1/128 further out it
// counts as 0. An aligned box of width 0 with ratio 0 has no samples, and the average must be 0
// rather than 0 / 0. The half turn swaps 32.5 and 33.5.
const RoiCase kRoiCases[] = {
    {"ADegenerateBoxGrowsToOneCell", {1, 4}, {2, 2, 2, 2}, {0}, 1, 1, 0, 1,
     false, false, {27.5}, true},
    {"FiveColumnsCarryTheImage", {1, 5}, {1.7, 2, 2, 2, 2}, {0}, 1, 1, 0, 1,
     false, false, {127.5}, false},
    {"SixUprightColumnsUseTheBatchIndices", {1, 6}, {2, 2, 2, 2, 0, 0}, {1},
     1, 1, 0, 1, false, false, {127.5}, false},
    {"TwoSamplesEachWayAtTheQuarterPoints", {1, 4}, {0, 0, 4, 4}, {0}, 1, 1, 1,
     2, false, false, {33}, true},
    {"MinusOneIsInsideTheMap", {1, 4}, {2, -1.5, 3, -0.5}, {0}, 1, 1, 0, 1,
     false, false, {2.5}, true},
    {"BelowMinusOneIsOutside", {1, 4}, {2, -1.5078125, 3, -0.5078125}, {0}, 1,
     1, 0, 1, false, false, {0}, true},
    {"AtTheHeightTheLastRowWeighsOne", {1, 4}, {2, 5.5, 3, 6.5}, {0}, 1, 1, 0,
     1, false, false, {52.5}, true},
    {"NoSamplesAverageToZero", {1, 4}, {2, 2, 2, 4}, {0}, 1, 1, 0, 0, true,
     false, {0}, true},
    {"AHalfTurnMirrorsTheBins", {1, 6}, {0, 3, 3, 2, 2, 180}, {0}, 1, 2, 0, 1,
     false, true, {33.5, 32.5}, false},
};

class ROIAlignTest : public ::testing::TestWithParam<RoiCase> {};

TEST_P(ROIAlignTest, SamplesTheBins) {
  const RoiCase &c = GetParam();
  for (ElemKind kind :
       {ElemKind::FloatTy, ElemKind::Float16Ty, ElemKind::BFloat16Ty}) {
    // Results are compared exactly, so a case whose intermediate values do not fit bfloat16's 8
    // significant bits is run only in the two wider kinds.
    if (kind == ElemKind::BFloat16Ty && !c.exactInBFloat) {
      continue;
    }
    IRProgram P;
    WeightVar *map = input(P, "map", kind, {2, 6, 7, 1}, linearMap());
    WeightVar *boxes = input(P, "boxes", kind, c.boxDims, c.boxes);
    WeightVar *batch = vec(P, "batch", ElemKind::Int32ITy, c.batch);
    WeightVar *result = output(P, "result", kind, {1, c.PH, c.PW, 1});
    P.builder().createROIAlignInst("roialign", result, map, boxes, batch,
                                   c.mode, c.PH, c.PW, c.ratio, 1.0f,
                                   c.aligned, c.rotated);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectEq(get(P.tensor(result)), c.expected,
             std::string(c.name) + " in " + Type::getElementName(kind).str());
  }
}

// GoogleTest appends the returned name to the test's name, so the names in the table must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ROIAlignTest, ::testing::ValuesIn(kRoiCases),
                         [](const auto &info) { return info.param.name; });

TEST(ROIAlignTest, NoRegionsReadNothing) {
  IRProgram P;
  WeightVar *map = input(P, "map", ElemKind::FloatTy, {2, 6, 7, 1}, linearMap());
  // The empty variables are created without contents, as a dimension of 0 leaves nothing to fill.
  // The run must accept them, reading neither a box nor an image number.
  WeightVar *boxes = P.var("boxes", ElemKind::FloatTy, {0, 4});
  WeightVar *batch = P.var("batch", ElemKind::Int32ITy, {0});
  WeightVar *result = P.var("result", ElemKind::FloatTy, {0, 2, 2, 1});
  P.builder().createROIAlignInst("roialign", result, map, boxes, batch, 0, 2,
                                 2, 1, 1.0f, false, false);
  EXPECT_EQ(P.runError(), "");
}

//===----------------------------------------------------------------------===//
// Box transform and clipping
//===----------------------------------------------------------------------===//

struct BoxTransform {
  std::vector<double> rois;
  dim_t roiColumns{4};
  // Deltas left empty are padded with zeros by runBoxTransform. Zero deltas leave a box as it is,
  // so such cases show scaling and clipping on their own.
  std::vector<double> deltas;
  dim_t deltaColumns{4};
  // Rows of height, width and scale, one per image. The default scale of 2 means a box is divided
  // by 2 before clipping, and multiplied back when applyScale is set.
  std::vector<double> imInfo{100, 100, 2};
  bool applyScale{true}, rotated{false}, angleBoundOn{false}, legacy{false};
  // Angle limits in degrees. They apply only when angleBoundOn is set.
  int64_t lo{-90}, hi{90};
  // Largest tilt in degrees, inclusive, at which a rotated box is still clipped to the image.
  float clipAngle{1.0f};
  ElemKind kind{ElemKind::FloatTy};
};

struct BoxResult {
  std::vector<double> boxes, splits;
};

BoxResult runBoxTransform(const BoxTransform &t, std::string *error = nullptr) {
  IRProgram P;
  // Both row counts come from the vector lengths, so a test changes the number of regions or
  // images by changing the data. The splits output has an entry per image.
  const dim_t N = t.rois.size() / t.roiColumns;
  const dim_t B = t.imInfo.size() / 3;
  std::vector<double> deltas = t.deltas;
  deltas.resize(N * t.deltaColumns, 0.0);
  WeightVar *rois = input(P, "rois", t.kind, {N, t.roiColumns}, t.rois);
  WeightVar *d = input(P, "deltas", t.kind, {N, t.deltaColumns}, deltas);
  WeightVar *info = input(P, "imInfo", t.kind, {B, 3}, t.imInfo);
  WeightVar *out = output(P, "out", t.kind, {N, t.deltaColumns});
  WeightVar *splits = output(P, "splits", t.kind, {B});
  P.builder().createBBoxTransformInst(
      "bbox", out, splits, rois, d, info, {1, 1, 1, 1}, t.applyScale,
      t.rotated, t.angleBoundOn, t.lo, t.hi, t.clipAngle, t.legacy);
  const std::string text = P.runError();
  if (error) {
    *error = text;
  } else {
    // Without an error pointer the run is expected to succeed, so the tests can use the returned
    // boxes directly.
    EXPECT_EQ(text, "");
  }
  return {get(P.tensor(out)), get(P.tensor(splits))};
}

TEST(BBoxTransformTest, UprightBoxesAreScaledAndClipped) {
  BoxTransform t;
  t.rois = {0, 0, 10, 10};
  expectEq(runBoxTransform(t).boxes, {0, 0, 10, 10}, "scaled back");
  t.applyScale = false;
  expectEq(runBoxTransform(t).boxes, {0, 0, 5, 5}, "divided only");
  // Sizes that count both end pixels.
  t.applyScale = true;
  // With legacy sizes 0 to 9 is 10 wide, giving a centre of 5; the far corner is 5 + 5 - 1 = 9
  // again. Adding the 1 to the size without taking it off the corner would return 10.
  t.legacy = true;
  t.imInfo = {100, 100, 1};
  t.rois = {0, 0, 9, 9};
  expectEq(runBoxTransform(t).boxes, {0, 0, 9, 9}, "legacy sizes");
  // The image is 599 / 1.5 + 0.5 = 399 rows and 600.75 / 1.5 + 0.5 = 401
  // columns, the bounds scaled back by 1.5.
  t.legacy = false;
  t.imInfo = {599, 600.75, 1.5};
  t.rois = {0, 0, 1500, 1500};
  expectEq(runBoxTransform(t).boxes, {0, 0, 601.5, 598.5}, "image size");
  // A width of 0 with legacy sizes: every x coordinate becomes 0.
  t.legacy = true;
  t.imInfo = {100, 0, 1};
  t.rois = {3, 4, 5, 6};
  // The upper limit for x is 0 - 1 = -1, which lies below the lower limit of 0. The lower one must
  // win, so both x values become 0 and not -1; the y values fit the height of 100 and are
  // unchanged.
  expectEq(runBoxTransform(t).boxes, {0, 4, 0, 6}, "no width");
}

TEST(BBoxTransformTest, LogSizeDeltasAreCappedFromAbove) {
  BoxTransform t;
  // The image is made far larger than the grown box, so its right edge cannot hide a missing cap.
  t.imInfo = {100000, 100000, 1};
  t.rois = {0, 0, 10, 10, 0, 0, 10, 10};
  // The third delta of a row is the logarithm of the width's growth. Uncapped, 10 would multiply
  // the width by about 22026.
  t.deltas = {0, 0, 10, 0, 0, 0, -10, 0};
  const std::vector<double> got = runBoxTransform(t).boxes;
  // The cap is ln(1000 / 16) as a float: a width of 10 grows to about 625.
  const float limit = std::log(1000.0f / 16.0f);
  // Pins the constant's exact float bits, because the expected width below is derived from it and
  // compared without tolerance.
  EXPECT_EQ(floatBits(limit), 0x40845349u);
  const float grown = std::exp(limit) * 10.0f;
  EXPECT_EQ(got[2], (grown * 0.5f + 5.0f) - 0.0f);
  // The box reaches from 5 - 312.5 to 5 + 312.5. The left side is clipped at 0, which leaves 317.5
  // rather than the full 625.
  EXPECT_NEAR(got[2] - got[0], 317.5, 1e-3);
  // A large negative delta is not capped.
  const float shrunk = std::exp(-10.0f) * 10.0f;
  EXPECT_EQ(got[6], (shrunk * 0.5f + 5.0f) - 0.0f);
}

TEST(BBoxTransformTest, ImagesTakeTheirRowsInOrder) {
  BoxTransform t;
  t.roiColumns = 5;
  // Two rois of image 1 and none of image 0; the leftover delta columns
  // stay 0.
  t.rois = {1, 0, 0, 10, 10, 1, 2, 2, 4, 4};
  t.deltaColumns = 6;
  t.imInfo = {100, 100, 2, 50, 50, 1};
  const BoxResult r = runBoxTransform(t);
  // Both regions use the second image's scale of 1 and come back whole. The last two columns of a
  // row do not make up a full group of four deltas, and they must hold 0 and not the -7 the buffer
  // started with.
  expectEq(r.boxes, {0, 0, 10, 10, 0, 0, 2, 2, 4, 4, 0, 0}, "boxes");
  // The splits count regions per image, so an image without any still has its entry, 0.
  expectEq(r.splits, {0, 2}, "splits");
  t.roiColumns = 4;
  t.rois = {0, 0, 10, 10, 2, 2, 4, 4};
  t.deltaColumns = 4;
  t.imInfo = {100, 100, 1};
  // Without an image column the regions belong to the single image, which gets both.
  expectEq(runBoxTransform(t).splits, {2}, "one image");
}

TEST(BBoxTransformTest, ClipBoundsAreElementValues) {
  // With legacy sizes the bound is the width minus 1 in the element type:
  // 1023 rounds to 1024 in bfloat16, 2049 to 2048 in float16.
  BoxTransform t;
  t.legacy = true;
  t.imInfo = {5000, 1024, 1};
  t.rois = {0, 0, 3000, 10};
  t.kind = ElemKind::BFloat16Ty;
  EXPECT_EQ(runBoxTransform(t).boxes[2], 1024);
  // The width of 2050 gives a bound of 2049, halfway between 2048 and 2050 in float16, and the tie
  // goes to the even significand, 2048. The right corner at 3000 is what gets clipped to it.
  t.imInfo = {5000, 2050, 1};
  t.kind = ElemKind::Float16Ty;
  EXPECT_EQ(runBoxTransform(t).boxes[2], 2048);
}

TEST(BBoxTransformTest, RotatedAnglesAreBoundedOnce) {
  BoxTransform t;
  t.rotated = true;
  t.roiColumns = 5;
  t.deltaColumns = 5;
  t.angleBoundOn = true;
  t.imInfo = {100, 100, 1};
  // At a clip angle of 0 none of these tilted boxes is near enough to upright to be clipped, and
  // they lie well inside the image anyway, so the test watches only the angles.
  t.clipAngle = 0.0f;
  t.rois = {50, 50, 4, 4, 100, 50, 50, 4, 4, -100,
            50, 50, 4, 4, 90.9, 50, 50, 4, 4, 300};
  const std::vector<double> got = runBoxTransform(t).boxes;
  // An angle outside -90 to 90 is moved by 180: 100 becomes -80 and -100 becomes 80. The 90.9,
  // less than a whole degree over, is expected back as given, and 300 moves once to 120 and stays
  // there although that is still over the limit.
  EXPECT_EQ(got[4], -80);
  EXPECT_EQ(got[9], 80);
  EXPECT_NEAR(got[14], 90.9, 1e-5);
  EXPECT_EQ(got[19], 120);
}

TEST(BBoxTransformTest, NearlyUprightRotatedBoxesAreClipped) {
  BoxTransform t;
  t.rotated = true;
  t.roiColumns = 5;
  t.deltaColumns = 5;
  // A box 20 wide centred at x = 5 reaches 5 past the left edge.
  t.rois = {5, 50, 20, 4, 0.5, 5, 50, 20, 4, 1, 5, 50, 20, 4, 30};
  t.imInfo = {100, 100, 1};
  // The box runs from -5 to 15, so clipping leaves 0 to 15: centre 7.5, width 15. That happens at
  // 0.5 degrees and at exactly the limit of 1, while the box at 30 degrees keeps its part outside
  // the image.
  std::vector<double> got = runBoxTransform(t).boxes;
  expectEq(got, {7.5, 50, 15, 4, 0.5, 7.5, 50, 15, 4, 1, 5, 50, 20, 4, 30},
           "clipped within the threshold");
  // A box inside the image comes back whole, also with legacy sizes.
  t.legacy = true;
  t.rois = {20, 30, 10, 6, 0.25};
  got = runBoxTransform(t).boxes;
  expectEq(got, {20, 30, 10, 6, 0.25}, "inside");
  // The angle is never scaled; the centre and size are.
  t.legacy = false;
  t.rois = {20, 30, 10, 6, 45};
  t.imInfo = {100, 100, 2};
  expectEq(runBoxTransform(t).boxes, {20, 30, 10, 6, 45}, "scaled");
}

//===----------------------------------------------------------------------===//
// Region-proposal collection
//===----------------------------------------------------------------------===//

struct Level {
  std::vector<double> rois;  // rows of two values
  std::vector<double> probs; // one score per row, or rows of probsColumns
  dim_t probsColumns{0};
};

std::vector<double> collect(const std::vector<Level> &levels, unsigned topN,
                            ElemKind kind = ElemKind::FloatTy) {
  IRProgram P;
  WeightVar *result = output(P, "result", kind, {topN, 2});
  std::vector<WeightVar *> rois, probs;
  for (size_t l = 0; l < levels.size(); ++l) {
    const Level &lv = levels[l];
    const dim_t rows = lv.rois.size() / 2;
    // Variables are numbered by level so that each has its own name in the program.
    rois.push_back(input(P, "rois" + std::to_string(l), kind, {rows, 2},
                         lv.rois));
    std::vector<dim_t> pd = {rows};
    if (lv.probsColumns) {
      pd.push_back(lv.probsColumns);
    }
    probs.push_back(input(P, "probs" + std::to_string(l), kind, pd, lv.probs));
  }
  // The two numbers after the result are the highest and the lowest level, counted from 2: two
  // inputs give levels 3 and 2. Their difference has to agree with the number of region and score
  // operands added below.
  CollectRpnProposalsInst *I = P.builder().createCollectRpnProposalsInst(
      "collect", result, 2 + int64_t(levels.size()) - 1, 2, topN);
  // Operands go in as all the regions and then all the scores, in level order. Interleaving them
  // would pair regions with the wrong scores.
  for (WeightVar *w : rois) {
    I->pushOperand({w, OperandKind::In});
  }
  for (WeightVar *w : probs) {
    I->pushOperand({w, OperandKind::In});
  }
  EXPECT_FALSE(ERR_TO_BOOL(P.run()));
  return get(P.tensor(result));
}

TEST(CollectRpnProposalsTest, KeepsTheBestProposalsInOrder) {
  const Level a{{1, 1, 2, 2, 3, 3}, {0.2, 0.9, 0.5}};
  const Level b{{4, 4, 5, 5}, {0.7, 0.1}};
  // The scores over both levels are 0.2, 0.9, 0.5 and 0.7, 0.1, so the best three are rows 2, 4
  // and 3. Each region repeats its own number, which makes the chosen rows easy to recognise.
  expectEq(collect({a, b}, 3), {2, 2, 4, 4, 3, 3}, "more than topN");
  expectEq(collect({a, b}, 5), {2, 2, 4, 4, 3, 3, 1, 1, 5, 5}, "exactly");
  expectEq(collect({a, b}, 7), {2, 2, 4, 4, 3, 3, 1, 1, 5, 5, 0, 0, 0, 0},
           "fewer: zero rows follow");
  expectEq(collect({a}, 2), {2, 2, 3, 3}, "one level");
}

TEST(CollectRpnProposalsTest, TiesGoToTheEarlierPosition) {
  // Equal scores: the earlier level first, within a level the lower row.
  const Level a{{1, 1, 2, 2}, {0.5, 0.5}};
  // Region 4 leads with 0.9, and three regions tie at 0.5 for the two places left. The level
  // listed first supplies both, so region 3 is the one cut.
  const Level b{{3, 3, 4, 4}, {0.5, 0.9}};
  expectEq(collect({a, b}, 3), {4, 4, 1, 1, 2, 2}, "cut inside a tie");
  // Only column 0 of a wider probability input scores; an empty level
  // adds nothing; infinities take their places.
  const Level wide{{1, 1, 2, 2}, {0.1, 0.9, 0.8, 0.0}, 2};
  const Level empty{{}, {}};
  const Level inf{{5, 5, 6, 6}, {-kInf, kInf}};
  // Scores are 0.1 and 0.8 from column 0, then minus and plus infinity. The minus infinity is
  // still a proposal and takes the last place; it must not be mistaken for an unused slot and
  // replaced by zeros.
  expectEq(collect({wide, empty, inf}, 4), {6, 6, 2, 2, 1, 1, 5, 5}, "mixed");
}

TEST(CollectRpnProposalsTest, HalfRowsAreCopiedBitForBit) {
  const Level a{{0.1, 0.2, 0.3, 0.4}, {0.25, 0.75}};
  for (ElemKind kind : {ElemKind::Float16Ty, ElemKind::BFloat16Ty}) {
    std::vector<double> expected = {0.3, 0.4, 0.1, 0.2, 0, 0};
    // The expected values are rounded through the same half type that holds the regions, so
    // equality means the chosen rows came across without a further change. The third row is zero
    // padding.
    for (double &v : expected) {
      v = kind == ElemKind::Float16Ty ? double(float(float16(float(v))))
                                      : double(float(bfloat16(float(v))));
    }
    expectEq(collect({a}, 3, kind), expected, "half rows");
  }
}

//===----------------------------------------------------------------------===//
// Spectrogram and MFCC
//===----------------------------------------------------------------------===//

std::vector<double> spectrogram(const std::vector<double> &samples,
                                const std::vector<double> &window,
                                int64_t stride, bool squared, dim_t windows,
                                dim_t bins, std::string *error = nullptr) {
  // The caller states the result shape. Windows number (samples - size) / stride + 1, rounded
  // down, and bins are half the transform length plus 1, the length being the window size raised
  // to a power of two: a window of 10 transforms over 16 and has 9 bins.
  IRProgram P;
  WeightVar *in = vec(P, "input", ElemKind::FloatTy, samples);
  WeightVar *win = vec(P, "window", ElemKind::FloatTy, window);
  WeightVar *unused = vec(P, "unused", ElemKind::FloatTy, {0});
  WeightVar *reverse = vec(P, "reverse", ElemKind::Int32ITy, {0});
  WeightVar *spec = output(P, "spec", ElemKind::FloatTy, {windows, bins});
  P.builder().createAudioSpectrogramInst("spectrogram", spec, in, win, unused,
                                         reverse, unused, window.size(), stride,
                                         squared);
  const std::string text = P.runError();
  if (error) {
    *error = text;
  } else {
    EXPECT_EQ(text, "");
  }
  return get(P.tensor(spec));
}

TEST(AudioSpectrogramTest, SmallWindows) {
  // One sample a window: the transform is that sample.
  expectEq(spectrogram({3, -2}, {0.5}, 1, true, 2, 1), {2.25, 1}, "power");
  // The magnitude of the second sample is 1, not -1: it is the root of the power and loses the
  // sign.
  expectEq(spectrogram({3, -2}, {0.5}, 1, false, 2, 1), {1.5, 1}, "magnitude");
  // Three samples transform over four: 1 + 2 + 3, |1 - 2i - 3|, 1 - 2 + 3.
  expectEq(spectrogram({1, 2, 3, 9}, {1, 1, 1}, 5, true, 1, 3), {36, 8, 4},
           "padded");
  // With no signal the magnitude is the root of 0, which has to come out as 0 and not as NaN.
  expectEq(spectrogram({0, 0, 0, 0}, {1, 1}, 2, false, 2, 2), {0, 0, 0, 0},
           "zeros");
}

TEST(AudioSpectrogramTest, MagnitudeIsTheRootOfThePower) {
  std::vector<double> samples, window(10, 0.75);
  for (int i = 0; i < 40; ++i) {
    samples.push_back(std::sin(i * 0.9) + 0.1 * i);
  }
  const std::vector<double> power =
      spectrogram(samples, window, 7, true, 5, 9);
  const std::vector<double> magnitude =
      spectrogram(samples, window, 7, false, 5, 9);
  for (size_t i = 0; i < power.size(); ++i) {
    // The square root is correctly rounded, so equal inputs give equal bits and the comparison
    // needs no tolerance. It holds only if both forms compute the same power in float before the
    // root is taken.
    EXPECT_EQ(float(magnitude[i]), std::sqrt(float(power[i]))) << i;
  }
}

TEST(AudioSpectrogramTest, AnInputShorterThanAWindowIsAnError) {
  std::string error;
  spectrogram({1, 2, 3}, {1, 1, 1, 1, 1}, 4, true, 1, 5, &error);
  EXPECT_NE(error.find("fewer than a window of 5"), std::string::npos)
      << error;
}

// Runs the kernel on rows of power values. Ranges holds a first and a last bin per filter, both
// included; weights lists the filters' weights one after another; dct has a row per coefficient.
// The sample rate and the frequency limits are fixed in the call below, so the outcome of these
// tests rests on the tables passed in.
std::vector<double> mfcc(const std::vector<double> &spec, dim_t rows,
                         const std::vector<double> &weights,
                         const std::vector<double> &ranges,
                         const std::vector<double> &dct, int64_t F, int64_t C,
                         std::string *error = nullptr) {
  IRProgram P;
  const dim_t bins = spec.size() / rows;
  WeightVar *s = input(P, "spec", ElemKind::FloatTy, {rows, bins}, spec);
  WeightVar *w = vec(P, "weights", ElemKind::FloatTy, weights);
  WeightVar *r = vec(P, "ranges", ElemKind::Int32ITy, ranges);
  // The cosine matrix keeps at least one column even with no filters, which is why the test
  // without filters passes a single entry. With no coefficients it has no rows and its data are
  // empty.
  WeightVar *d = input(P, "dct", ElemKind::FloatTy,
                       {dim_t(C), dim_t(std::max<int64_t>(F, 1))}, dct);
  WeightVar *coef = output(P, "coef", ElemKind::FloatTy, {rows, dim_t(C)});
  P.builder().createMFCCInst("mfcc", coef, s, w, r, d, 16000, 20, 4000, F, C);
  const std::string text = P.runError();
  if (error) {
    *error = text;
  } else {
    EXPECT_EQ(text, "");
  }
  return get(P.tensor(coef));
}

TEST(MFCCTest, EmptyFiltersAndZeroEnergiesTakeTheLogOfTheSmallestNormal) {
  const float logZero = -87.33654785f;
  // Checks that the decimal constant is the intended float, since the result below is compared
  // exactly.
  EXPECT_EQ(floatBits(logZero), 0xC2AEAC50u);
  const std::vector<double> got =
      mfcc({0, 0, 0}, 1, {1, 1}, {0, 1, 2, 1}, {1, 2}, 2, 1);
  EXPECT_EQ(float(got[0]), (0.0f + 1.0f * logZero) + 2.0f * logZero);
}

TEST(MFCCTest, TheWeightIndexRunsAcrossFiltersAndRestartsEachRow) {
  // Square roots 0 to 5; filter 0 covers bins 1-3 with weights 1, 2, 4,
  // filter 1 bins 2-5 with weights 8, 16, 32, 64.
  const std::vector<double> row = {0, 1, 4, 9, 16, 25};
  // The same row is used twice. If the weight index ran on instead of restarting, the second row
  // would read past the seven weights.
  std::vector<double> spec = row;
  spec.insert(spec.end(), row.begin(), row.end());
  const std::vector<double> got =
      mfcc(spec, 2, {1, 2, 4, 8, 16, 32, 64}, {1, 3, 2, 5}, {1, 0, 0, 1}, 2, 2);
  // Filter 0 sums 1*1 + 2*2 + 3*4 = 17 and filter 1 sums 2*8 + 3*16 + 4*32 + 5*64 = 512. The
  // cosine matrix is the identity, so the coefficients are these logarithms themselves.
  const float e0 = std::log(17.0f), e1 = std::log(512.0f);
  expectEq(got, {e0, e1, e0, e1}, "coefficients");
}

TEST(MFCCTest, CountsWithoutFiltersOrCoefficients) {
  // With no filters the coefficient is an empty sum, 0; the 5 in the cosine matrix must not be
  // used.
  expectEq(mfcc({1, 4}, 1, {}, {}, {5}, 0, 1), {0}, "no filters");
  expectEq(mfcc({1, 4}, 1, {1}, {0, 0}, {}, 1, 0), {}, "no coefficients");
  // A negative value has no real root.
  const std::vector<double> got = mfcc({-1, 4}, 1, {1}, {0, 0}, {1}, 1, 1);
  EXPECT_TRUE(std::isnan(got[0]));
}

TEST(MFCCTest, RangesOutsideTheSpectrogramAreErrors) {
  std::string error;
  // The spectrogram has bins 0 and 1 and the filter asks for 0 to 2. The weights are short for
  // three bins as well, but the message about the range is the one expected.
  mfcc({1, 4}, 1, {1, 1}, {0, 2}, {1}, 1, 1, &error);
  EXPECT_NE(error.find("covers bins 0 to 2 of 2"), std::string::npos) << error;
  // The range now fits, but two bins need two weights and only one is given.
  mfcc({1, 4}, 1, {1}, {0, 1}, {1}, 1, 1, &error);
  EXPECT_NE(error.find("MelWeights holds 1 elements where 2"),
            std::string::npos)
      << error;
}

//===----------------------------------------------------------------------===//
// Gaussian fill and external calls
//===----------------------------------------------------------------------===//

/// The fill worked out from its description: 32-bit Mersenne Twister
/// draws, uniforms in [0, 1), polar pairs, the y variate first.
std::vector<uint16_t> expectedFill(size_t n, float mean, float scale,
                                   uint32_t seed) {
  // A second generator with the same seed reproduces the kernel's draws, so the two sequences
  // agree only while both consume the same number of values in the same order.
  std::mt19937 gen(seed);
  std::vector<uint16_t> out;
  const auto u = [&] {
    // Converting 32 bits to float rounds to 24 significant bits, so a draw close to 2^32 rounds up
    // and the quotient becomes exactly 1. The next line replaces that with the largest float below
    // 1.
    float v = float(gen()) / 4294967296.0f;
    return v >= 1.0f ? 0.99999994f : v;
  };
  while (out.size() < n) {
    float x, y, r;
    // Points outside the unit circle are drawn again, and so is the centre, where the logarithm
    // and the division by r have no finite value. A rejected pair still uses up two draws.
    do {
      // The draws are separate statements because their order matters: the first belongs to x and
      // the second to y.
      const float u1 = u();
      const float u2 = u();
      x = 2.0f * u1 - 1.0f;
      y = 2.0f * u2 - 1.0f;
      r = y * y + x * x;
    } while (r > 1.0f || r == 0.0f);
    const float m = std::sqrt(std::log(r) * -2.0f / r);
    for (float z : {y * m, x * m}) {
      // When n is odd the second variate of the last pair is dropped: 15 elements take eight
      // pairs.
      if (out.size() < n) {
        // Scaling and shifting are done in float, and the result is rounded to float16 once at the
        // end.
        out.push_back(float16(z * scale + mean).getBits());
      }
    }
  }
  return out;
}

// Returns the bit patterns so that comparisons are exact. The input variable serves for its shape
// alone and is left without contents; the seed is a float, as the instruction takes it.
std::vector<uint16_t> fill(std::vector<dim_t> dims, float mean, float scale,
                           float seed) {
  IRProgram P;
  WeightVar *in = P.var("in", ElemKind::FloatTy, dims);
  WeightVar *dest = P.var("dest", ElemKind::Float16Ty, dims);
  P.builder().createGaussianFillInst("fill", dest, in, mean, scale, seed);
  EXPECT_FALSE(ERR_TO_BOOL(P.run()));
  std::vector<uint16_t> out;
  for (size_t i = 0; i < P.tensor(dest).size(); ++i) {
    out.push_back(uint16_t(bitsAt(P.tensor(dest), i)));
  }
  return out;
}

TEST(GaussianFillTest, DrawsSeededNormalVariates) {
  // The generator is the standard one: its 10000th draw from the default
  // seed is fixed.
  std::mt19937 standard;
  standard.discard(9999);
  // If this fails, the library's generator is at fault and the expectations below, which are built
  // on it, mean nothing.
  EXPECT_EQ(standard(), 4123659995u);
  EXPECT_EQ(fill({3, 5}, 1.5f, 2.0f, 42.0f), expectedFill(15, 1.5f, 2.0f, 42));
  EXPECT_EQ(fill({1}, 0.0f, 1.0f, 7.0f), expectedFill(1, 0.0f, 1.0f, 7));
  // Seeds truncate toward zero, modulo 2^32.
  EXPECT_EQ(fill({4}, 0, 1, 5.9f), fill({4}, 0, 1, 5.0f));
  // Negative seeds wrap around: -1 is 2^32 - 1. In the same way 4294967296, which is 2^32, becomes
  // 0, and a NaN seed is expected to act as 0.
  EXPECT_EQ(fill({4}, 0, 1, -1.0f), expectedFill(4, 0, 1, 4294967295u));
  EXPECT_EQ(fill({4}, 0, 1, 4294967296.0f), fill({4}, 0, 1, 0.0f));
  EXPECT_EQ(fill({4}, 0, 1, kNaN), fill({4}, 0, 1, 0.0f));
  // A scale of 0 leaves the mean; no elements, no draws.
  EXPECT_EQ(fill({3}, 0.1f, 0.0f, 3.0f),
            std::vector<uint16_t>(3, float16(0.1f).getBits()));
  EXPECT_TRUE(fill({0, 3}, 0.1f, 1.0f, 3.0f).empty());
}

TEST(ExternalFunctionCallTest, EndsTheRunWithAnError) {
  IRProgram P;
  WeightVar *dest = P.var("dest", ElemKind::FloatTy, {1});
  P.builder().createExternalFunctionCallInst("call", dest, "f", "impl", "kind");
  // The program can be built, and the refusal comes when it is run; the message has to name the
  // instruction.
  EXPECT_NE(mustFail(P).find("ExternalFunctionCallInst is not supported yet"),
            std::string::npos);
}

//===----------------------------------------------------------------------===//
// Sparse-feature utilities
//===----------------------------------------------------------------------===//

struct ToDenseCase {
  const char *name;
  // The value, length and index kinds are set separately, so the table can mix 32-bit lengths with
  // 64-bit indices and the other way round.
  ElemKind kind, lengthsKind, indicesKind;
  std::vector<int64_t> lengths, indices;
  std::vector<double> values;
  unsigned denseLastDim;
  std::vector<double> expected;
};

// In the first case row 0 takes the pairs (3, 1.5) and (0, 2.5), row 1 takes none and is all
// default, and row 2 takes (1, 3.5). Pairs need not be sorted by column. A length of 0 with no
// columns at all is also accepted and produces nothing.
const ToDenseCase kToDenseCases[] = {
    {"PairsFillTheirRows", ElemKind::FloatTy, ElemKind::Int32ITy,
     ElemKind::Int32ITy, {2, 0, 1}, {3, 0, 1}, {1.5, 2.5, 3.5}, 4,
     {2.5, .5, .5, 1.5, .5, .5, .5, .5, .5, 3.5, .5, .5}},
    {"TheLaterPairWins", ElemKind::FloatTy, ElemKind::Int64ITy,
     ElemKind::Int32ITy, {2}, {1, 1}, {7, 8}, 2, {.5, 8}},
    {"RowsAreIndependent", ElemKind::Float16Ty, ElemKind::Int32ITy,
     ElemKind::Int64ITy, {1, 1}, {2, 2}, {7, 8}, 3, {.5, .5, 7, .5, .5, 8}},
    {"NoPairs", ElemKind::BFloat16Ty, ElemKind::Int64ITy, ElemKind::Int64ITy,
     {0, 0}, {}, {}, 2, {.5, .5, .5, .5}},
    {"NoColumns", ElemKind::FloatTy, ElemKind::Int32ITy, ElemKind::Int32ITy,
     {0}, {}, {}, 0, {}},
};

class BatchSparseToDenseTest : public ::testing::TestWithParam<ToDenseCase> {};

TEST_P(BatchSparseToDenseTest, ExpandsTheRows) {
  const ToDenseCase &c = GetParam();
  IRProgram P;
  WeightVar *lengths = vec(P, "lengths", c.lengthsKind, toDoubles(c.lengths));
  WeightVar *indices = vec(P, "indices", c.indicesKind, toDoubles(c.indices));
  WeightVar *values = vec(P, "values", c.kind, c.values);
  // The buffer starts at -7, so a default that was not written would show up as that.
  WeightVar *dest =
      output(P, "dest", c.kind, {dim_t(c.lengths.size()), c.denseLastDim});
  P.builder().createBatchSparseToDenseInst("dense", dest, lengths, indices,
                                           values, 0.5f, c.denseLastDim);
  ASSERT_FALSE(ERR_TO_BOOL(P.run()));
  expectEq(get(P.tensor(dest)), c.expected, c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchSparseToDenseTest,
                         ::testing::ValuesIn(kToDenseCases),
                         [](const auto &info) { return info.param.name; });

TEST(BatchSparseToDenseTest, DefaultsConvertOnceValuesMoveAsBits) {
  const struct {
    ElemKind kind;
    uint32_t defaultBits, negZero;
  } kinds[] = {{ElemKind::Float16Ty, 0x2E66, 0x8000},
               {ElemKind::BFloat16Ty, 0x3DCD, 0x8000}};
  // The stored value is -0.0, whose sign bit must survive; compared as numbers it would equal 0.0,
  // hence the check of bits. The default 0.1 must be rounded to the nearest half value: in
  // bfloat16 that is 0x3DCD, where cutting off the low bits would give 0x3DCC.
  for (const auto &k : kinds) {
    IRProgram P;
    WeightVar *lengths = vec(P, "lengths", ElemKind::Int32ITy, {1});
    WeightVar *indices = vec(P, "indices", ElemKind::Int32ITy, {0});
    WeightVar *values = vec(P, "values", k.kind, {-0.0});
    WeightVar *dest = output(P, "dest", k.kind, {1, 2});
    P.builder().createBatchSparseToDenseInst("dense", dest, lengths, indices,
                                             values, 0.1f, 2);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    EXPECT_EQ(bitsAt(P.tensor(dest), 0), k.negZero);
    EXPECT_EQ(bitsAt(P.tensor(dest), 1), k.defaultBits);
  }
}

TEST(FillExamplesWithIndicatorTest, SpreadsThePresentRows) {
  struct Case {
    ElemKind indicatorKind;
    std::vector<double> indicator;
    std::vector<double> expected;
  };
  // Rows [1, 2] and [3, 4] of an i8 table with offset 5: absent rows hold
  // the code of zero.
  const Case cases[] = {
      {ElemKind::Int32ITy, {1, 0, 1}, {1, 2, 5, 5, 3, 4}},
      {ElemKind::Int64ITy, {0, -3, 7}, {5, 5, 1, 2, 3, 4}},
      {ElemKind::BoolTy, {1, 1, 0}, {1, 2, 3, 4, 5, 5}},
  };
  for (const Case &c : cases) {
    IRProgram P;
    // Numbers are written and read as stored codes, not as the real values they stand for. With
    // offset 5 the code 5 means zero, so an absent row reads 5, 5.
    WeightVar *data = P.var("data", ElemKind::Int8QTy, {2, 2}, 1.0f, 5);
    put(P.tensor(data), {1, 2, 3, 4});
    WeightVar *indicator = vec(P, "indicator", c.indicatorKind, c.indicator);
    // The result has the same scale and offset as the data, so codes can be copied without
    // conversion.
    WeightVar *dest = P.var("dest", ElemKind::Int8QTy, {3, 2}, 1.0f, 5);
    P.builder().createFillExamplesWithIndicatorInst("fill", dest, data,
                                                    indicator);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectEq(get(P.tensor(dest)), c.expected, "fill");
  }
}

std::vector<double> toDenseMask(std::vector<dim_t> lengthsDims,
                                std::vector<int64_t> lengths,
                                std::vector<int64_t> indices,
                                std::vector<double> values,
                                std::vector<dim_t> slotDims,
                                std::vector<double> dflt,
                                std::vector<unsigned> mask,
                                ElemKind kind = ElemKind::FloatTy) {
  IRProgram P;
  WeightVar *ind = vec(P, "indices", ElemKind::Int64ITy, toDoubles(indices));
  std::vector<dim_t> valueDims = {dim_t(indices.size())};
  // Values have one slot per index, each shaped like the default; an empty slotDims makes a slot a
  // single number.
  valueDims.insert(valueDims.end(), slotDims.begin(), slotDims.end());
  WeightVar *val = input(P, "values", kind, valueDims, values);
  WeightVar *def = input(P, "default", kind, slotDims, dflt);
  WeightVar *len =
      input(P, "lengths", ElemKind::Int32ITy, lengthsDims, toDoubles(lengths));
  // The result is shaped as the lengths, then the mask, then the slot. With scalar lengths the
  // first part is missing: a mask of two ids gives a result of just two slots.
  std::vector<dim_t> destDims = lengthsDims;
  destDims.push_back(mask.size());
  destDims.insert(destDims.end(), slotDims.begin(), slotDims.end());
  WeightVar *dest = output(P, "dest", kind, destDims);
  P.builder().createSparseToDenseMaskInst("mask", dest, ind, val, def, len,
                                          mask);
  EXPECT_FALSE(ERR_TO_BOOL(P.run()));
  return get(P.tensor(dest));
}

// In the first call ids 3, 9 and 7 carry 1, 2 and 3, and the mask order 7, 3, 5 gives 3, 1 and the
// default. Were 9 skipped along with its value, id 7 would receive 2.
TEST(SparseToDenseMaskTest, PlacesValuesInTheSlotsOfTheirIds) {
  // Id 9 is not in the mask but still consumes its value.
  expectEq(toDenseMask({1}, {3}, {3, 9, 7}, {1, 2, 3}, {}, {-1}, {7, 3, 5}),
           {3, 1, -1}, "mask");
  expectEq(toDenseMask({1}, {2}, {3, 3}, {1, 2}, {}, {-1}, {3}), {2},
           "the later value wins");
  expectEq(toDenseMask({1}, {1}, {4}, {1}, {}, {-1}, {4, 4}), {-1, 1},
           "a repeated id keeps its last slot");
  // Cut to 32 bits, 4294967296 would become 0 and wrongly match the mask's only id. The slot
  // keeping its default of -1 shows that the full 64 bits are compared.
  expectEq(toDenseMask({1}, {2}, {-1, 4294967296}, {1, 2}, {}, {-1}, {0}),
           {-1}, "ids outside 32 bits never match");
  expectEq(toDenseMask({}, {2}, {5, 6}, {1, 2}, {}, {-1}, {6, 5}), {2, 1},
           "a scalar length");
  // Lengths 2, 0 and 1 divide the three values: row 0 gets both its ids in mask order, row 1 stays
  // at the default, and row 2 finds only id 1.
  expectEq(toDenseMask({3}, {2, 0, 1}, {1, 0, 1}, {1, 2, 3}, {}, {-1}, {0, 1}),
           {2, 1, -1, -1, -1, 3}, "rows");
  expectEq(toDenseMask({0}, {}, {1}, {1}, {}, {-1}, {1}), {}, "no rows");
  expectEq(toDenseMask({1}, {1}, {1}, {1}, {}, {-1}, {}), {}, "no slots");
  // A slot is a 2 x 3 block. Id 2 is missing, so its whole block is copied from the default,
  // including the 9 at the end, and id 1's block follows.
  expectEq(toDenseMask({1}, {1}, {1}, {1, 2, 3, 4, 5, 6}, {2, 3},
                       {0, 0, 0, 0, 0, 9}, {2, 1}),
           {0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6}, "slots of six");
  expectEq(toDenseMask({1}, {1}, {1}, {}, {2, 0}, {}, {1}), {},
           "empty slots");
  expectEq(toDenseMask({1}, {1}, {1}, {-3}, {}, {4}, {1, 2}, ElemKind::Int64ITy),
           {-3, 4}, "index64 slots");
}

// The three outputs and the error text. The text is returned rather than checked in the helper
// because some callers expect a failure.
struct LabelSplitResult {
  std::vector<double> values, examples, offsets;
  std::string error;
};

LabelSplitResult labelSplit(std::vector<int64_t> lengths,
                            std::vector<int64_t> indices, unsigned labels) {
  IRProgram P;
  const dim_t N = indices.size();
  // Labels must share the values evenly, so a row of the result holds N / labels of them. The test
  // for 0 avoids dividing by it.
  const dim_t perRow = labels ? N / labels : 0;
  std::vector<double> values;
  for (size_t i = 0; i < N; ++i) {
    // The value tells its position: 0.5 is pair 0 and 3.5 is pair 3, which lets the expected lists
    // be read as a reordering of the pairs.
    values.push_back(0.5 + double(i));
  }
  WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, toDoubles(lengths));
  WeightVar *ind = vec(P, "indices", ElemKind::Int64ITy, toDoubles(indices));
  WeightVar *val = vec(P, "values", ElemKind::FloatTy, values);
  WeightVar *lv = output(P, "labelValues", ElemKind::FloatTy, {labels, perRow});
  WeightVar *ex = output(P, "exampleIds", ElemKind::Int32ITy, {labels, perRow});
  WeightVar *go = output(P, "offsets", ElemKind::Int32ITy, {N});
  P.builder().createSparseLabelSplitInst("split", lv, ex, go, len, ind, val,
                                         labels);
  LabelSplitResult r;
  r.error = P.runError();
  r.values = get(P.tensor(lv));
  r.examples = get(P.tensor(ex));
  r.offsets = get(P.tensor(go));
  return r;
}

TEST(SparseLabelSplitTest, GroupsValuesByLabel) {
  // Values are 0.5, 1.5, ... in pair order.
  LabelSplitResult r = labelSplit({2, 2}, {0, 1, 1, 0}, 2);
  // Pairs 0 and 3 have label 0, and pairs 1 and 2 have label 1. Within a label the pair order is
  // kept.
  expectEq(r.values, {0.5, 3.5, 1.5, 2.5}, "values");
  expectEq(r.examples, {0, 1, 0, 1}, "examples");
  // One offset per pair, in pair order: its position inside its label's row. Pair 3 is the second
  // of label 0, so its offset is 1.
  expectEq(r.offsets, {0, 0, 1, 1}, "offsets");
  r = labelSplit({3, 1}, {0, 0, 1, 1}, 2);
  expectEq(r.values, {0.5, 1.5, 2.5, 3.5}, "values");
  expectEq(r.examples, {0, 0, 0, 1}, "examples");
  expectEq(r.offsets, {0, 1, 0, 1}, "offsets");
  r = labelSplit({1, 0, 2}, {0, 0, 0}, 1);
  expectEq(r.examples, {0, 2, 2}, "an empty example still counts");
  // No pairs at all still succeeds, with two labels of no values each.
  EXPECT_EQ(labelSplit({0, 0}, {}, 2).error, "");
}

TEST(SparseLabelSplitTest, CountsThatDoNotAddUpAreErrors) {
  EXPECT_NE(labelSplit({1, 2}, {0, 1, 0, 1}, 2)
                .error.find("the lengths add up to 3 but there are 4"),
            std::string::npos);
  // Four values over two labels means two apiece, but label 0 has three. The following case has
  // three values for two labels, where one apiece leaves a surplus at label 1.
  EXPECT_NE(labelSplit({4}, {0, 0, 0, 1}, 2)
                .error.find("Unexpected number of values at 0"),
            std::string::npos);
  EXPECT_NE(labelSplit({3}, {0, 1, 1}, 2)
                .error.find("Unexpected number of values at 1"),
            std::string::npos);
  EXPECT_NE(labelSplit({2}, {0, 2}, 2).error.find("label id 2 at position 1"),
            std::string::npos);
  // The lengths 1, -1 and 2 add up to 2, the actual number of pairs, so comparing the total would
  // not notice them; the sign has to be checked separately.
  EXPECT_NE(labelSplit({1, -1, 2}, {0, 1}, 2).error.find("is negative"),
            std::string::npos);
}

// A negative length is an error, before anything is written: it is no
// segment (the ranges took it as it was, moving the later offsets back).
TEST(LengthsToRangesTest, PairsOffsetsWithLengths) {
  // Each expected pair is a start and a length. In the third case the start after 2147483647 + 1
  // wraps to -2147483648 in 32 bits, and the run is still expected to succeed.
  const struct {
    std::vector<double> lengths, expected;
    const char *error;
  } cases[] = {
      {{2, 0, 3}, {0, 2, 2, 0, 2, 3}, ""},
      {{3, -1, 2}, {-7, -7, -7, -7, -7, -7}, "length -1 of segment 1 is negative"},
      {{2147483647, 1, 0},
       {0, 2147483647, 2147483647, 1, -2147483648.0, 0},
       ""},
      {{}, {}, ""},
  };
  for (const auto &c : cases) {
    IRProgram P;
    WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, c.lengths);
    WeightVar *dest =
        output(P, "dest", ElemKind::Int32ITy, {dim_t(c.lengths.size()), 2});
    P.builder().createLengthsToRangesInst("ranges", dest, len);
    const std::string error = P.runError();
    // An empty message is found in any text, so this check says nothing for the cases that should
    // succeed; the next line covers them by requiring the error to be empty exactly when the
    // expected one is.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.empty(), *c.error == 0) << error;
    expectEq(get(P.tensor(dest)), c.expected, "ranges");
  }
}

// Zero lengths fill nothing; a negative one is an error, before anything
// is written (it was skipped as a zero one).
TEST(LengthsRangeFillTest, ConcatenatesTheRuns) {
  // Each length n writes 0 to n - 1, one run after another: 2, 0 and 3 give 0, 1 and then 0, 1, 2.
  // The result may be longer than the runs, and its size is therefore given on its own.
  const struct {
    std::vector<double> lengths;
    dim_t size;
    std::vector<double> expected;
    const char *error;
  } cases[] = {
      // Past the runs the result is 0, not what the buffer held.
      {{2, 0, 3}, 6, {0, 1, 0, 1, 2, 0}, ""},
      {{-1, 2, 1}, 3, {-7, -7, -7}, "length -1 of segment 0 is negative"},
      {{0, 0}, 2, {0, 0}, ""},
  };
  for (const auto &c : cases) {
    IRProgram P;
    WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, c.lengths);
    WeightVar *dest = output(P, "dest", ElemKind::Int32ITy, {c.size});
    P.builder().createLengthsRangeFillInst("fill", dest, len);
    const std::string error = P.runError();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.empty(), *c.error == 0) << error;
    expectEq(get(P.tensor(dest)), c.expected, "fill");
  }
}

TEST(BucketizeTest, CountsTheBoundariesBelowEachValue) {
  // The result counts boundaries strictly below the value, so with 1, 3, 5 the value 3 gives 1 and
  // 4 gives 2. A repeated boundary counts twice. NaN compares false with each boundary and gives
  // 0. The smallest subnormal float must land above 0, which it would not if it were flushed to
  // zero.
  const struct {
    std::vector<float> boundaries;
    std::vector<double> values, expected;
  } cases[] = {
      {{1, 3, 5}, {0, 1, 2, 3, 4, 5, 6}, {0, 0, 1, 1, 2, 2, 3}},
      {{1, 3, 5}, {-kInf, kInf, kNaN}, {0, 3, 0}},
      {{1, 1, 2}, {1, 1.5, 2, 3}, {0, 2, 2, 3}},
      {{0}, {-0.0, 0.0, 0x1p-149}, {0, 0, 1}},
      {{}, {4, -4}, {0, 0}},
  };
  for (const auto &c : cases) {
    IRProgram P;
    WeightVar *src = vec(P, "src", ElemKind::FloatTy, c.values);
    WeightVar *dest =
        output(P, "dest", ElemKind::Int32ITy, {dim_t(c.values.size())});
    P.builder().createBucketizeInst("bucketize", dest, src, c.boundaries);
    ASSERT_FALSE(ERR_TO_BOOL(P.run()));
    expectEq(get(P.tensor(dest)), c.expected, "buckets");
  }
  // Shapes are kept; storage order is followed.
  IRProgram P;
  WeightVar *src = input(P, "src", ElemKind::FloatTy, {2, 3}, {6, 5, 4, 3, 2, 1});
  WeightVar *dest = output(P, "dest", ElemKind::Int32ITy, {2, 3});
  // Six values in two rows against two boundaries: 6 and 5 pass both, 4 and 3 pass one, 2 and 1
  // pass none.
  P.builder().createBucketizeInst("bucketize", dest, src, {2.5f, 4.5f});
  ASSERT_FALSE(ERR_TO_BOOL(P.run()));
  expectEq(get(P.tensor(dest)), {2, 2, 1, 1, 0, 0}, "2-D");
}

//===----------------------------------------------------------------------===//
// Bad run-time inputs
//===----------------------------------------------------------------------===//

/// A program whose inputs are bad, the text its run must report, and how
/// to mend the inputs so that the next run succeeds.
struct BadInput {
  const char *name;
  // Adds the instruction to the given program and returns a function that repairs the inputs, or
  // an empty function where nothing can be repaired by changing contents.
  std::function<std::function<void()>(IRProgram &)> build;
  const char *message;
};

std::function<void()> mendWith(IRProgram &P, WeightVar *w,
                               std::vector<double> values) {
  // The closure refers to the program and does not copy it, so it must be called while that
  // program is alive. The values are copied in, because the argument is gone by then.
  return [&P, w, values] { put(P.tensor(w), values); };
}

const BadInput kBadInputs[] = {
    {"ToDenseLengthsThatDoNotAddUp",
     [](IRProgram &P) {
       WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, {2, 2});
       WeightVar *ind = vec(P, "indices", ElemKind::Int32ITy, {0, 1, 0});
       WeightVar *val = vec(P, "values", ElemKind::FloatTy, {1, 2, 3});
       WeightVar *dest = output(P, "dest", ElemKind::FloatTy, {2, 2});
       P.builder().createBatchSparseToDenseInst("dense", dest, len, ind, val,
                                                0, 2);
       // The lengths promise four pairs and three exist. Shortening the second row to one makes
       // the total right.
       return mendWith(P, len, {2, 1});
     },
     "the lengths add up to 4 but there are 3 indices"},
    {"ToDenseIndexAtTheLastDimension",
     [](IRProgram &P) {
       WeightVar *len = vec(P, "lengths", ElemKind::Int64ITy, {1});
       WeightVar *ind = vec(P, "indices", ElemKind::Int64ITy, {2});
       WeightVar *val = vec(P, "values", ElemKind::FloatTy, {1});
       WeightVar *dest = output(P, "dest", ElemKind::FloatTy, {1, 2});
       P.builder().createBatchSparseToDenseInst("dense", dest, len, ind, val,
                                                0, 2);
       // With two columns the valid indices are 0 and 1, so 2 is the first one past the end.
       return mendWith(P, ind, {1});
     },
     "index 2 at position 0 is outside the 2 columns"},
    {"ToDenseNegativeIndex",
     [](IRProgram &P) {
       WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, {1});
       WeightVar *ind = vec(P, "indices", ElemKind::Int32ITy, {-1});
       WeightVar *val = vec(P, "values", ElemKind::FloatTy, {1});
       WeightVar *dest = output(P, "dest", ElemKind::FloatTy, {1, 2});
       P.builder().createBatchSparseToDenseInst("dense", dest, len, ind, val,
                                                0, 2);
       return mendWith(P, ind, {0});
     },
     "index -1 at position 0"},
    {"ToDenseNegativeLength",
     [](IRProgram &P) {
       // The two lengths add up to 2, which is the number of indices, so this input gets past a
       // check of the total and has to be caught by its sign.
       WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, {3, -1});
       WeightVar *ind = vec(P, "indices", ElemKind::Int32ITy, {0, 1});
       WeightVar *val = vec(P, "values", ElemKind::FloatTy, {1, 2});
       WeightVar *dest = output(P, "dest", ElemKind::FloatTy, {2, 2});
       P.builder().createBatchSparseToDenseInst("dense", dest, len, ind, val,
                                                0, 2);
       return mendWith(P, len, {1, 1});
     },
     "length -1 of row 1 is negative"},
    {"IndicatorAndDataDisagree",
     [](IRProgram &P) {
       WeightVar *data = input(P, "data", ElemKind::FloatTy, {2, 1}, {1, 2});
       WeightVar *ind = vec(P, "indicator", ElemKind::Int32ITy, {1, 1, 1});
       WeightVar *dest = output(P, "dest", ElemKind::FloatTy, {3, 1});
       P.builder().createFillExamplesWithIndicatorInst("fill", dest, data, ind);
       // Clearing the middle entry leaves two present examples for the two rows of data.
       return mendWith(P, ind, {1, 0, 1});
     },
     "the data have 2 rows for 3 present examples"},
    {"MaskLengthsPastTheIndices",
     [](IRProgram &P) {
       WeightVar *ind = vec(P, "indices", ElemKind::Int64ITy, {1, 2});
       WeightVar *val = vec(P, "values", ElemKind::FloatTy, {1, 2});
       WeightVar *def = input(P, "default", ElemKind::FloatTy, {}, {0});
       WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, {1, 2});
       WeightVar *dest = output(P, "dest", ElemKind::FloatTy, {2, 2});
       P.builder().createSparseToDenseMaskInst("mask", dest, ind, val, def,
                                               len, {1, 2});
       // Row 0 uses one index, which leaves one for row 1, whose length says 2. A length of 1 uses
       // up the rest exactly.
       return mendWith(P, len, {1, 1});
     },
     "length 2 of row 1 is negative or runs past the 2 indices"},
    {"LabelIdPastTheLabels",
     [](IRProgram &P) {
       WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, {2});
       WeightVar *ind = vec(P, "indices", ElemKind::Int64ITy, {0, 5});
       WeightVar *val = vec(P, "values", ElemKind::FloatTy, {1, 2});
       // Two values over two labels leave one column per label, so the repaired ids 0 and 1 fill
       // each row once.
       WeightVar *lv = output(P, "lv", ElemKind::FloatTy, {2, 1});
       WeightVar *ex = output(P, "ex", ElemKind::Int32ITy, {2, 1});
       WeightVar *go = output(P, "go", ElemKind::Int32ITy, {2});
       P.builder().createSparseLabelSplitInst("split", lv, ex, go, len, ind,
                                              val, 2);
       return mendWith(P, ind, {0, 1});
     },
     "label id 5 at position 1 is outside the 2 labels"},
    {"RangeFillPastTheResult",
     [](IRProgram &P) {
       WeightVar *len = vec(P, "lengths", ElemKind::Int32ITy, {2, 3});
       WeightVar *dest = output(P, "dest", ElemKind::Int32ITy, {4});
       P.builder().createLengthsRangeFillInst("fill", dest, len);
       // The runs would write 2 + 3 = 5 elements into 4; the repaired lengths fill the result
       // exactly.
       return mendWith(P, len, {2, 2});
     },
     "the lengths fill more than the 4 elements"},
    {"NonMaxSuppressionRowsTooFewForTheClasses",
     [](IRProgram &P) {
       // Shapes cannot be mended: the run fails again, then a new count of
       // boxes per class does not matter. Only the error is tested here.
       WeightVar *boxes = input(P, "boxes", ElemKind::FloatTy, {1, 1, 4},
                                {0, 0, 1, 1});
       WeightVar *scores = input(P, "scores", ElemKind::FloatTy, {1, 2, 1},
                                 {0.9, 0.8});
       // Two classes with one box each need two rows of three numbers, and the result has one.
       WeightVar *ind = output(P, "indices", ElemKind::Int64ITy, {1, 3});
       WeightVar *count = output(P, "count", ElemKind::Int64ITy, {1});
       P.builder().createNonMaxSuppressionInst("nms", ind, count, boxes,
                                               scores, 0, 1, 0.5f, 0.0f, false);
       return std::function<void()>();
     },
     "each batch has 1 output rows for 2 classes of up to 1 boxes"},
    {"ROIAlignImagePastTheBatch",
     [](IRProgram &P) {
       WeightVar *map = input(P, "map", ElemKind::FloatTy, {2, 6, 7, 1},
                              linearMap());
       WeightVar *boxes =
           input(P, "boxes", ElemKind::FloatTy, {1, 4}, {1, 1, 2, 2});
       // The map holds images 0 and 1, so 2 is one past the last.
       WeightVar *batch = vec(P, "batch", ElemKind::Int64ITy, {2});
       WeightVar *result = output(P, "result", ElemKind::FloatTy, {1, 1, 1, 1});
       P.builder().createROIAlignInst("roialign", result, map, boxes, batch, 0,
                                      1, 1, 1, 1.0f, false, false);
       return mendWith(P, batch, {1});
     },
     "region 0 names image 2 of 2"},
    {"ROIAlignNegativeImageColumn",
     [](IRProgram &P) {
       WeightVar *map = input(P, "map", ElemKind::FloatTy, {2, 6, 7, 1},
                              linearMap());
       WeightVar *boxes =
           input(P, "boxes", ElemKind::FloatTy, {1, 5}, {-1, 1, 1, 2, 2});
       // The boxes carry their own image number in five columns, so this 0, though valid, does not
       // rescue the -1 in the box row.
       WeightVar *batch = vec(P, "batch", ElemKind::Int64ITy, {0});
       WeightVar *result = output(P, "result", ElemKind::FloatTy, {1, 1, 1, 1});
       P.builder().createROIAlignInst("roialign", result, map, boxes, batch, 0,
                                      1, 1, 1, 1.0f, false, false);
       return mendWith(P, boxes, {0, 1, 1, 2, 2});
     },
     "region 0 names image -1 of 2"},
    {"ROIAlignNegativeHeight",
     [](IRProgram &P) {
       WeightVar *map = input(P, "map", ElemKind::FloatTy, {2, 6, 7, 1},
                              linearMap());
       WeightVar *boxes =
           input(P, "boxes", ElemKind::FloatTy, {1, 4}, {3, 3, 1, 1});
       WeightVar *batch = vec(P, "batch", ElemKind::Int64ITy, {0});
       WeightVar *result = output(P, "result", ElemKind::FloatTy, {1, 1, 1, 1});
       P.builder().createROIAlignInst("roialign", result, map, boxes, batch, 0,
                                      1, 1, 1, 1.0f, true, false);
       return mendWith(P, boxes, {1, 1, 3, 3});
     },
     "Roi height cannot be negative."},
    {"ROIAlignNegativeWidth",
     [](IRProgram &P) {
       WeightVar *map = input(P, "map", ElemKind::FloatTy, {2, 6, 7, 1},
                              linearMap());
       WeightVar *boxes =
           input(P, "boxes", ElemKind::FloatTy, {1, 4}, {3, 1, 1, 3});
       WeightVar *batch = vec(P, "batch", ElemKind::Int64ITy, {0});
       WeightVar *result = output(P, "result", ElemKind::FloatTy, {1, 1, 1, 1});
       P.builder().createROIAlignInst("roialign", result, map, boxes, batch, 0,
                                      1, 1, 1, 1.0f, true, false);
       return mendWith(P, boxes, {1, 1, 3, 3});
     },
     "Roi width cannot be negative."},
    {"ROIAlignTooManySamples",
     [](IRProgram &P) {
       WeightVar *map = input(P, "map", ElemKind::FloatTy, {2, 6, 7, 1},
                              linearMap());
       WeightVar *boxes =
           input(P, "boxes", ElemKind::FloatTy, {1, 4}, {0, 0, 1e30, 1e30});
       WeightVar *batch = vec(P, "batch", ElemKind::Int64ITy, {0});
       WeightVar *result = output(P, "result", ElemKind::FloatTy, {1, 1, 1, 1});
       P.builder().createROIAlignInst("roialign", result, map, boxes, batch, 0,
                                      1, 1, 0, 1.0f, false, false);
       return mendWith(P, boxes, {0, 0, 2, 2});
     },
     "samples per bin"},
    {"BoxTransformImagePastTheBatch",
     [](IRProgram &P) {
       WeightVar *rois =
           input(P, "rois", ElemKind::FloatTy, {1, 5}, {1, 0, 0, 4, 4});
       WeightVar *deltas =
           input(P, "deltas", ElemKind::FloatTy, {1, 4}, {0, 0, 0, 0});
       WeightVar *info =
           input(P, "imInfo", ElemKind::FloatTy, {1, 3}, {10, 10, 1});
       WeightVar *out = output(P, "out", ElemKind::FloatTy, {1, 4});
       WeightVar *splits = output(P, "splits", ElemKind::FloatTy, {1});
       P.builder().createBBoxTransformInst("bbox", out, splits, rois, deltas,
                                           info, {1, 1, 1, 1}, true, false,
                                           false, 0, 0, 0, false);
       // Only the image number in the first column changes, from 1 to 0, the single image
       // described by imInfo.
       return mendWith(P, rois, {0, 0, 0, 4, 4});
     },
     "region 0 names image 1 of 1"},
};

class DetectionBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(DetectionBadInputTest, EndsTheRunAndTheNextRunSucceeds) {
  const BadInput &c = GetParam();
  IRProgram P;
  // The program is declared before the repair function, which refers to it, and so outlives it.
  std::function<void()> mend = c.build(P);
  const std::string text = mustFail(P);
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  if (mend) {
    mend();
    // The same program is run again, not rebuilt. A failed run that left buffers or other state
    // half set up inside it would show here.
    EXPECT_EQ(P.runError(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectionBadInputTest,
                         ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return info.param.name; });

} // namespace

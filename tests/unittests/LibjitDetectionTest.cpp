// The detection kernels against naive forms of their definitions:
// non-maximum suppression (ONNX and single-class forms) and the TFLite
// detection post-processing (regular and fast). Scores in the random cases
// are distinct, so the selections do not depend on how ties are ordered.
// Scratch buffers are exactly as large as the instructions size them, so
// that an overrun shows under the address sanitizer.

#include "LibjitTestUtils.h"

#include <algorithm>
#include <cmath>
#include <numeric>

extern "C" {
// Each tensor comes as a pointer, its dims and its rank. The two output pointers lead, for
// selections and counts. The final bool is false for the ONNX form with (batch, class, box) rows
// and true for the single-class form, which returns box indices only. The list must match the
// kernel by hand, as C linkage does not check it.
void libjit_nms_u(uint64_t *, uint64_t *, const float *, const dim_t *, dim_t,
                  const float *, const dim_t *, dim_t, const dim_t *, dim_t,
                  unsigned, unsigned, float, float, bool, void *);
void libjit_nms_i32(int32_t *, int32_t *, const float *, const dim_t *, dim_t,
                    const float *, const dim_t *, dim_t, const dim_t *, dim_t,
                    unsigned, unsigned, float, float, bool, void *);
// Among the trailing floats, the overlap and score thresholds come first and then four scales,
// with x before y. The reference keeps its scales with y first, so the call below swaps the first
// two.
void libjit_tflite_detection_post_process_f(
    float *, float *, float *, float *, int32_t *, float *, int32_t *, int8_t *,
    int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, float, float, float,
    float, float, float, bool);
}

using namespace tarq::libjit_test;

namespace {

//===----------------------------------------------------------------------===//
// Non-maximum suppression
//===----------------------------------------------------------------------===//

/// The two 16-byte lists of the NMS scratch.
std::vector<uint8_t> nmsScratch(dim_t boxes) {
  // This comes to 32 bytes a box, for example 320 bytes for 10 boxes. It does not grow with
  // batches or classes, so the kernel has to reuse the lists from one class to the next.
  return std::vector<uint8_t>(2 * 16 * boxes);
}

// Doubles are used so that the reference adds little rounding of its own. x0 <= x1 and y0 <= y1
// hold for corner boxes by sorting, and for centre boxes as long as width and height are not
// negative.
struct Extent {
  double x0, x1, y0, y1;
};

// A centre box is (x, y, width, height): (1, 1, 2, 1) covers 0..2 by 0.5..1.5. A corner box may
// name its two corners in either order, which min and max undo.
Extent extentOf(const float *b, bool center) {
  if (center)
    return {b[0] - b[2] / 2.0, b[0] + b[2] / 2.0, b[1] - b[3] / 2.0,
            b[1] + b[3] / 2.0};
  return {std::min(b[0], b[2]), std::max(b[0], b[2]), std::min(b[1], b[3]),
          std::max(b[1], b[3])};
}

// The test multiplies by the union instead of dividing, so boxes without area cause no division by
// zero. Take 0..2 and 1..3 on one axis with the same unit side on the other: the intersection is 1
// and the union 3, so a threshold of 0.3 suppresses (1 > 0.9) and 0.5 does not.
bool overlaps(const float *a, const float *b, bool center, float iou) {
  Extent p = extentOf(a, center), q = extentOf(b, center);
  double w = std::max(0.0, std::min(p.x1, q.x1) - std::max(p.x0, q.x0));
  double h = std::max(0.0, std::min(p.y1, q.y1) - std::max(p.y0, q.y0));
  double inter = w * h;
  if (inter == 0)
    return false;
  double areaP = (p.x1 - p.x0) * (p.y1 - p.y0),
         areaQ = (q.x1 - q.x0) * (q.y1 - q.y0);
  return inter > iou * (areaP + areaQ - inter);
}

/// The ONNX form written out: rows of (batch, class, box), padded per batch
/// with the lowest-scoring last selection of a class.
std::vector<int64_t> refNMS(const std::vector<float> &boxes,
                            const std::vector<float> &scores, dim_t B,
                            dim_t C, dim_t N, unsigned perClass, dim_t rows,
                            bool center, float iou, float minScore,
                            std::vector<int64_t> &counts) {
  std::vector<int64_t> out;
  counts.clear();
  for (dim_t b = 0; b < B; b++) {
    const float *bb = &boxes[b * N * 4];
    dim_t detected = 0;
    // Padding starts out as (b, 0, 0) with the score of class 0, box 0, whether or not that box is
    // selected. It changes only when a class ends on a strictly lower score.
    float padScore = scores[b * C * N];
    int64_t padClass = 0, padBox = 0;
    for (dim_t c = 0; c < C; c++) {
      const float *s = &scores[(b * C + c) * N];
      std::vector<dim_t> cand;
      for (dim_t i = 0; i < N; i++)
        if (s[i] > minScore)
          cand.push_back(i);
      // Candidates go from best to worst, and equal scores keep the lower box index first.
      std::stable_sort(cand.begin(), cand.end(),
                       [&](dim_t x, dim_t y) { return s[x] > s[y]; });
      std::vector<dim_t> sel;
      // Starting from `padScore` means a class that selects nothing cannot pass the strict
      // comparison after the loop, so it leaves the padding alone.
      float last = padScore;
      int64_t lastBox = 0;
      for (dim_t i : cand) {
        if (sel.size() == perClass)
          break;
        // A candidate is checked only against boxes already selected. A suppressed box suppresses
        // nothing itself, so a box that overlaps only a suppressed one is still selected.
        bool gone = false;
        for (dim_t k : sel)
          gone = gone || overlaps(&bb[k * 4], &bb[i * 4], center, iou);
        if (gone)
          continue;
        sel.push_back(i);
        out.insert(out.end(), {int64_t(b), int64_t(c), int64_t(i)});
        detected++;
        last = s[i];
        lastBox = i;
      }
      // The selections of a class fall in score, so `last` is its lowest one, and over the classes
      // the lowest of these is kept.
      if (last < padScore) {
        padScore = last;
        padClass = c;
        padBox = lastBox;
      }
    }
    for (dim_t r = detected; r < rows; r++)
      out.insert(out.end(), {int64_t(b), padClass, padBox});
    // The batch's total over all classes, not a count per class, is written `perClass` times. Two
    // batches with 4 per class give 8 entries.
    for (unsigned k = 0; k < perClass; k++)
      counts.push_back(detected);
  }
  return out;
}

TEST(LibjitNMS, OnnxFormSelectsPerBatchAndClass) {
  struct Case {
    dim_t B, C, N;
    unsigned perClass;
    bool center;
    float iou, minScore;
  } cases[] = {
      {1, 1, 6, 3, false, 0.5f, 0.0f},
      {2, 3, 10, 4, false, 0.3f, 0.2f},
      {3, 2, 8, 8, true, 0.4f, -1.0f},
      {1, 2, 12, 2, true, 1.0f, 0.5f}, // nothing overlaps above the union
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.N);
    auto raw = randomFloats(c.B * c.N * 4, c.N, 0.0f, 4.0f);
    std::vector<float> boxes(raw);
    // In centre form, elements 2 and 3 of each box are width and height, so they are rebuilt from
    // the raw draws with 0.5 added instead of being used as a second corner.
    if (c.center)
      for (size_t i = 2; i < boxes.size(); i += 4) {
        boxes[i] = 0.5f + raw[i];
        boxes[i + 1] = 0.5f + raw[i + 1];
      }
    // Distinct scores in [-0.5, 1).
    std::vector<float> scores(c.B * c.C * c.N);
    // 7919 is a prime that divides none of the sizes used, so the remainders are a permutation and
    // no score repeats. For 6 scores they run 0, 5, 4, 3, 2, 1, which puts box 0 at -0.5 and box 1
    // at 0.75. A new case needs a size that is not a multiple of 7919.
    for (size_t i = 0; i < scores.size(); i++)
      scores[i] = float((i * 7919) % scores.size()) / scores.size() * 1.5f -
                  0.5f;
    // This is the most one batch can select, so the reference never has more detections than rows.
    const dim_t rows = c.C * c.perClass;
    const dim_t boxDims[3] = {c.B, c.N, 4}, scoreDims[3] = {c.B, c.C, c.N},
                resultDims[2] = {c.B * rows, 3};
    std::vector<int64_t> wantCounts;
    auto want = refNMS(boxes, scores, c.B, c.C, c.N, c.perClass, rows,
                       c.center, c.iou, c.minScore, wantCounts);
    std::vector<uint64_t> got(c.B * rows * 3), counts(c.B * c.perClass);
    std::vector<int32_t> got32(got.size()), counts32(counts.size());
    auto scratch = nmsScratch(c.N);
    libjit_nms_u(got.data(), counts.data(), boxes.data(), boxDims, 3,
                 scores.data(), scoreDims, 3, resultDims, 2, c.center,
                 c.perClass, c.iou, c.minScore, false, scratch.data());
    // The second call gets the scratch as the first one left it, so a kernel that relied on zeroed
    // scratch would show here.
    libjit_nms_i32(got32.data(), counts32.data(), boxes.data(), boxDims, 3,
                   scores.data(), scoreDims, 3, resultDims, 2, c.center,
                   c.perClass, c.iou, c.minScore, false, scratch.data());
    // Both index widths are converted to int64 so that one expected list serves the two kernels.
    EXPECT_EQ(std::vector<int64_t>(got.begin(), got.end()), want);
    EXPECT_EQ(std::vector<int64_t>(got32.begin(), got32.end()), want);
    EXPECT_EQ(std::vector<int64_t>(counts.begin(), counts.end()), wantCounts);
  }
}

// Each case has two boxes and room for two selections, so `selected` lists box indices, best
// first, with a padded entry where only one box was selected.
TEST(LibjitNMS, EdgeCasesOfTheOverlapTest) {
  struct Case {
    std::vector<float> boxes, scores;
    float iou, minScore;
    std::vector<int32_t> selected;
    const char *why;
  } cases[] = {
      {{0, 0, 1, 1, 0, 0, 1, 1}, {0.9f, 0.8f}, 0.5f, 0, {0, 0}, // padded
       "identical boxes: the second is suppressed"},
      {{0, 0, 1, 1, 0, 0, 1, 1}, {0.9f, 0.8f}, 1.0f, 0, {0, 1},
       "an IOU threshold of 1 suppresses nothing"},
      {{0, 0, 1, 1, 1, 0, 2, 1}, {0.9f, 0.8f}, 0.0f, 0, {0, 1},
       "boxes that only touch never suppress"},
      // The padding takes box 0 while no selection scores below box 0.
      {{1, 1, 0, 0, 0, 0, 1, 1}, {0.8f, 0.9f}, 0.5f, 0, {1, 0},
       "corners in either order are one box"},
      {{0, 0, 1, 1, 5, 5, 6, 6}, {0.5f, 0.7f}, 0.5f, 0.5f, {1, 0},
       "a score equal to the threshold is no candidate"},
      {{0, 0, 1, 1, 5, 5, 6, 6}, {0.9f, 0.7f}, 0.5f, 0, {0, 1},
       "both far-apart boxes are selected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const dim_t boxDims[2] = {2, 4}, scoreDims[1] = {2}, resultDims[1] = {2};
    // The outputs start at -1, which is no box index, so an entry the kernel leaves unwritten
    // fails the comparison.
    std::vector<int32_t> got(2, -1), counts(2, -1);
    auto scratch = nmsScratch(2);
    libjit_nms_i32(got.data(), counts.data(), c.boxes.data(), boxDims, 2,
                   c.scores.data(), scoreDims, 1, resultDims, 1, 0, 2, c.iou,
                   c.minScore, true, scratch.data());
    EXPECT_EQ(got, c.selected);
  }
  // A batch with no selection at all is padded with (b, 0, 0); the counts
  // repeat per class slot.
  const dim_t boxDims[3] = {2, 2, 4}, scoreDims[3] = {2, 1, 2},
              resultDims[2] = {4, 3};
  // With a threshold of 0.5, batch 0 (0.1 and 0.2) selects nothing and batch 1 selects only box 0
  // at 0.9. Its second row is padding, which equals the selected row because no selection scores
  // below box 0.
  std::vector<float> boxes(16, 0), scores = {0.1f, 0.2f, 0.9f, 0.1f};
  std::vector<uint64_t> got(12), counts(4);
  auto scratch = nmsScratch(2);
  libjit_nms_u(got.data(), counts.data(), boxes.data(), boxDims, 3,
               scores.data(), scoreDims, 3, resultDims, 2, 0, 2, 0.5f, 0.5f,
               false, scratch.data());
  EXPECT_EQ(got, std::vector<uint64_t>({0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0}));
  // There are two slots a batch: 0 and 0 for the first batch, 1 and 1 for the second.
  EXPECT_EQ(counts, std::vector<uint64_t>({0, 0, 1, 1}));
}

TEST(LibjitNMS, SelectionsNeverPassTheOutputRows) {
  // Five far-apart boxes all pass, but the result holds 3 rows: the
  // selections stop there instead of writing past them.
  const dim_t boxDims[2] = {5, 4}, scoreDims[1] = {5}, resultDims[1] = {3};
  std::vector<float> boxes;
  // Box i spans 10i to 10i + 1 on one axis, so no two boxes meet and only the row limit can stop
  // the selection.
  for (int i = 0; i < 5; i++)
    boxes.insert(boxes.end(), {10.0f * i, 0, 10.0f * i + 1, 1});
  std::vector<float> scores = {0.5f, 0.9f, 0.7f, 0.6f, 0.8f};
  std::vector<int32_t> got(3), counts(5, -1);
  auto scratch = nmsScratch(5);
  libjit_nms_i32(got.data(), counts.data(), boxes.data(), boxDims, 2,
                 scores.data(), scoreDims, 1, resultDims, 1, 0, 5, 0.5f, 0,
                 true, scratch.data());
  // The three best scores are 0.9, 0.8 and 0.7, at boxes 1, 4 and 2. The five count slots then all
  // hold 3, the number written and not the number that passed the threshold.
  EXPECT_EQ(got, std::vector<int32_t>({1, 4, 2}));
  EXPECT_EQ(counts, std::vector<int32_t>(5, 3));
}

//===----------------------------------------------------------------------===//
// TFLite detection post-processing
//===----------------------------------------------------------------------===//

struct Detection {
  // The order is (top, left, bottom, right), as `decode` writes it: y before x.
  float box[4];
  // Classes are numbered from the first column after the background ones.
  int32_t cls;
  float score;
};

// The anchor is (y centre, x centre, height, width). Centre offsets are scaled and multiplied by
// the anchor's size, while sizes go through exp, so an encoded size of 0 keeps the anchor's size.
// Half sizes are computed because the corners lie at centre plus and minus half. The sums stay in
// double until the final rounding.
void decode(const float *b, const float *a, float yi, float xi, float hi,
            float wi, float *out) {
  double yc = double(b[0]) * yi * a[2] + a[0];
  double xc = double(b[1]) * xi * a[3] + a[1];
  double hh = 0.5 * std::exp(double(b[2]) * hi) * a[2];
  double hw = 0.5 * std::exp(double(b[3]) * wi) * a[3];
  out[0] = float(yc - hh);
  out[1] = float(xc - hw);
  out[2] = float(yc + hh);
  out[3] = float(xc + hw);
}

// Returning 0 for a box without area keeps the division away from a zero union, and it means such
// a box never takes part in suppression for thresholds of 0 or more.
double iouOf(const float *a, const float *b) {
  double areaA = (double(a[2]) - a[0]) * (double(a[3]) - a[1]);
  double areaB = (double(b[2]) - b[0]) * (double(b[3]) - b[1]);
  if (areaA <= 0 || areaB <= 0)
    return 0;
  double h = std::max(0.0, std::min<double>(a[2], b[2]) - std::max(a[0], b[0]));
  double w = std::max(0.0, std::min<double>(a[3], b[3]) - std::max(a[1], b[1]));
  return h * w / (areaA + areaB - h * w);
}

/// Greedy suppression of one score per box, best first, at most `most`.
std::vector<dim_t> refSuppress(const std::vector<float> &decoded,
                               const std::vector<float> &s, float minScore,
                               float iou, size_t most) {
  // A score equal to the threshold is a candidate here, unlike in `refNMS`, where it has to be
  // greater.
  std::vector<dim_t> order;
  for (dim_t i = 0; i < s.size(); i++)
    if (s[i] >= minScore)
      order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](dim_t x, dim_t y) { return s[x] > s[y]; });
  std::vector<dim_t> sel;
  // `live` runs parallel to `order`, not to the box indices. A selected box clears only entries
  // after it, and an entry already cleared is skipped before it can clear others.
  std::vector<bool> live(order.size(), true);
  for (size_t i = 0; i < order.size() && sel.size() < most; i++) {
    if (!live[i])
      continue;
    sel.push_back(order[i]);
    for (size_t j = i + 1; j < order.size(); j++)
      if (live[j] &&
          iouOf(&decoded[order[i] * 4], &decoded[order[j] * 4]) > iou)
        live[j] = false;
  }
  return sel;
}

struct TFLiteCase {
  dim_t A;
  // `totalClasses` is the number of score columns for each box and `classes` the number that
  // count; the difference is the leading background columns. `perDetection` is used by the fast
  // path only and `perClass` by the regular path only.
  int32_t totalClasses, classes, maxDet, perDetection, perClass;
  float iou, minScore;
  bool regular;
};

// The sizes must stay equal to what the kernel uses. The first regular case needs 32 * 20 + 12 * 6
// + 4 * 4 = 728 bytes, and the fast case with the same numbers 4 * 20 * (3 + 5) = 640. The minimum
// caps the terms when the limits exceed the boxes or the detections.
uint64_t tfliteScratchBytes(const TFLiteCase &c) {
  uint64_t A = c.A;
  if (c.regular)
    return 32 * A + 12 * uint64_t(c.maxDet) +
           4 * std::min<uint64_t>(c.perClass, A);
  return 4 * A * (std::min<uint64_t>(c.classes, c.maxDet) + 5);
}

/// The detections written and, in \p reported, the count the kernel
/// reports: the detections of the regular path, the selected boxes of the
/// fast one.
std::vector<Detection> refTFLite(const TFLiteCase &c,
                                 const std::vector<float> &boxes,
                                 const std::vector<float> &scores,
                                 const std::vector<float> &anchors,
                                 const float inv[4], size_t &reported) {
  std::vector<float> decoded(c.A * 4);
  for (dim_t i = 0; i < c.A; i++)
    decode(&boxes[i * 4], &anchors[i * 4], inv[0], inv[1], inv[2], inv[3],
           &decoded[i * 4]);
  // `L` background columns lead each row of scores, and every score lookup below has to skip them.
  const int32_t L = c.totalClasses - c.classes;
  std::vector<Detection> out;
  auto detection = [&](dim_t box, int32_t cls) {
    Detection d;
    std::copy_n(&decoded[box * 4], 4, d.box);
    d.cls = cls;
    d.score = scores[box * c.totalClasses + L + cls];
    return d;
  };
  // The regular path suppresses each class on its own column, so one box can be reported under
  // several classes.
  if (c.regular) {
    for (int32_t k = 0; k < c.classes; k++) {
      std::vector<float> col(c.A);
      for (dim_t i = 0; i < c.A; i++)
        col[i] = scores[i * c.totalClasses + L + k];
      for (dim_t box : refSuppress(decoded, col, c.minScore, c.iou, c.perClass))
        out.push_back(detection(box, k));
      std::stable_sort(out.begin(), out.end(),
                       [](const Detection &x, const Detection &y) {
                         return x.score > y.score;
                       });
      // Cutting after each class gives the same result as cutting once at the end: a detection
      // with `maxDet` others ranked ahead of it cannot move back up when more are merged in.
      if (out.size() > size_t(c.maxDet))
        out.resize(c.maxDet);
    }
    reported = out.size();
    return out;
  }
  // A box cannot give more classes than there are, for instance 7 asked for with 2 classes gives
  // 2.
  const int32_t per = std::min(c.perDetection, c.classes);
  std::vector<float> best(c.A);
  std::vector<std::vector<int32_t>> ranked(c.A);
  // The fast path reduces each box to its best class score and remembers the whole ranking, so the
  // classes to report can be looked up once the boxes are chosen.
  for (dim_t i = 0; i < c.A; i++) {
    std::vector<int32_t> cls(c.classes);
    std::iota(cls.begin(), cls.end(), 0);
    const float *row = &scores[i * c.totalClasses + L];
    std::stable_sort(cls.begin(), cls.end(),
                     [&](int32_t x, int32_t y) { return row[x] > row[y]; });
    ranked[i] = cls;
    best[i] = row[cls[0]];
  }
  // Suppression runs once, on the best scores, so a box is kept or dropped with all its classes.
  auto sel = refSuppress(decoded, best, c.minScore, c.iou, c.maxDet);
  const size_t capacity = std::min<size_t>(c.maxDet, c.A);
  // Detections are written box by box, best class first, until there is one more than the selected
  // boxes or the output is full. With 3 boxes, 2 classes each and a capacity of 4, that is both
  // classes of the first two boxes, while `reported` stays 3.
  for (dim_t box : sel)
    for (int32_t col = 0; col < per; col++)
      if (out.size() <= sel.size() && out.size() < capacity)
        out.push_back(detection(box, ranked[box][col]));
  reported = sel.size();
  return out;
}

TEST(LibjitTFLiteDetection, RegularAndFastPathsMatchTheDefinition) {
  const TFLiteCase cases[] = {
      {20, 4, 3, 6, 1, 4, 0.5f, 0.2f, true},
      {20, 4, 3, 6, 1, 4, 0.5f, 0.2f, false},
      {30, 5, 5, 3, 2, 10, 0.3f, 0.1f, true}, // more per class than kept
      {30, 6, 4, 4, 3, 2, 0.4f, 0.0f, false}, // several classes a box
      {16, 3, 2, 5, 7, 3, 0.6f, 0.3f, false}, // classes a box > maxDet
      {8, 2, 1, 20, 1, 20, 0.5f, 0.0f, true}, // maxDet > boxes
      {1, 6, 5, 3, 3, 1, 0.5f, 0.0f, false},  // more classes than 4 x boxes
  };
  for (const TFLiteCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.A << " boxes, regular " << c.regular);
    auto boxes = randomFloats(c.A * 4, c.A + 1, -1, 1);
    auto anchors = randomFloats(c.A * 4, c.A + 2, 0.2f, 1.0f);
    std::vector<float> scores(c.A * c.totalClasses);
    // 104729 is prime and divides none of the sizes, so all scores in a case differ and lie in [0,
    // 1).
    for (size_t i = 0; i < scores.size(); i++)
      scores[i] = float((i * 104729) % scores.size()) / scores.size();
    const float inv[4] = {0.1f, 0.1f, 0.2f, 0.2f};
    const std::vector<float> boxesIn = boxes;
    size_t reported = 0;
    auto want = refTFLite(c, boxes, scores, anchors, inv, reported);
    // The regular path may fill `maxDet` entries even when there are fewer boxes, as with 20
    // detections over 8 boxes. The fast path is limited by the box count as well.
    const size_t capacity =
        c.regular ? size_t(c.maxDet) : std::min<size_t>(c.maxDet, c.A);
    // -7 is neither a class nor a score of these cases, so it marks entries the kernel has not
    // written.
    std::vector<float> outBoxes(capacity * 4, -7), outScores(capacity, -7);
    std::vector<int32_t> outClasses(capacity, -7);
    int32_t num = -1;
    std::vector<int8_t> scratch(tfliteScratchBytes(c));
    libjit_tflite_detection_post_process_f(
        boxes.data(), scores.data(), anchors.data(), outBoxes.data(),
        outClasses.data(), outScores.data(), &num, scratch.data(), int32_t(c.A),
        c.totalClasses, c.classes, c.maxDet, c.perDetection, c.perClass, c.iou,
        c.minScore, inv[1], inv[0], inv[2], inv[3], c.regular);
    EXPECT_EQ(boxes, boxesIn) << "the boxes input was written";
    EXPECT_EQ(num, int32_t(reported));
    // The loop below indexes the outputs up to want.size(), so this has to stop the test if that
    // is too long.
    ASSERT_LE(want.size(), capacity);
    for (size_t d = 0; d < want.size(); d++) {
      SCOPED_TRACE(d);
      EXPECT_EQ(outClasses[d], want[d].cls);
      // Scores are passed through unchanged and can be compared exactly, while the box corners are
      // computed and get a tolerance against the reference's double arithmetic.
      EXPECT_EQ(outScores[d], want[d].score);
      for (int k = 0; k < 4; k++)
        EXPECT_NEAR(outBoxes[d * 4 + k], want[d].box[k], 1e-5);
    }
    for (size_t d = want.size(); d < capacity; d++)
      EXPECT_EQ(outClasses[d], -7) << "past the detections";
  }
}

TEST(LibjitTFLiteDetection, DecodingAndDegenerateBoxes) {
  // An all-zero encoding is the anchor's own box, whatever the scales; the
  // classes written count from the first class after the background.
  {
    TFLiteCase c = {1, 3, 2, 1, 1, 1, 0.5f, 0.0f, true};
    std::vector<float> boxes(4, 0), anchors = {0.5f, 0.4f, 0.2f, 0.6f};
    // One of the three columns is background, so 0.99 must be ignored although it is the highest.
    // The 0.7 in column 2 is class 1.
    std::vector<float> scores = {0.99f, 0.1f, 0.7f}; // background 0.99
    std::vector<float> outBoxes(4), outScores(1);
    std::vector<int32_t> outClasses(1);
    int32_t num = 0;
    std::vector<int8_t> scratch(tfliteScratchBytes(c));
    libjit_tflite_detection_post_process_f(
        boxes.data(), scores.data(), anchors.data(), outBoxes.data(),
        outClasses.data(), outScores.data(), &num, scratch.data(), 1, 3, 2, 1,
        1, 1, 0.5f, 0.0f, 0.3f, 7.0f, 2.0f, 5.0f, true);
    ASSERT_EQ(num, 1);
    EXPECT_EQ(outClasses[0], 1);
    EXPECT_EQ(outScores[0], 0.7f);
    // Half the anchor's height of 0.2 is 0.1 and half its width of 0.6 is 0.3, so the corners are
    // 0.4, 0.1, 0.6 and 0.7.
    EXPECT_NEAR(outBoxes[0], 0.5f - 0.1f, 1e-6);
    EXPECT_NEAR(outBoxes[1], 0.4f - 0.3f, 1e-6);
    EXPECT_NEAR(outBoxes[2], 0.5f + 0.1f, 1e-6);
    EXPECT_NEAR(outBoxes[3], 0.4f + 0.3f, 1e-6);
  }
  // A box of zero area (anchor height 0) neither suppresses nor is
  // suppressed, even at the same place; a score equal to the threshold is
  // kept.
  {
    TFLiteCase c = {2, 1, 1, 2, 1, 2, 0.1f, 0.5f, false};
    std::vector<float> boxes(8, 0);
    // Both anchors are centred at (0.5, 0.5); the first has height 0 and the second is a unit
    // square.
    std::vector<float> anchors = {0.5f, 0.5f, 0.0f, 1.0f, 0.5f, 0.5f, 1.0f,
                                  1.0f};
    std::vector<float> scores = {0.9f, 0.5f};
    std::vector<float> outBoxes(8), outScores(2);
    std::vector<int32_t> outClasses(2);
    int32_t num = 0;
    std::vector<int8_t> scratch(tfliteScratchBytes(c));
    libjit_tflite_detection_post_process_f(
        boxes.data(), scores.data(), anchors.data(), outBoxes.data(),
        outClasses.data(), outScores.data(), &num, scratch.data(), 2, 1, 1, 2,
        1, 2, 0.1f, 0.5f, 1, 1, 1, 1, false);
    // The second box scores exactly the threshold of 0.5 and shares its centre with the first, so
    // a count of 2 needs both the inclusive comparison and the zero-area rule.
    EXPECT_EQ(num, 2);
    EXPECT_EQ(outScores, std::vector<float>({0.9f, 0.5f}));
  }
}

} // namespace

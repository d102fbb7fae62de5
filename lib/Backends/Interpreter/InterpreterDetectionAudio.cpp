// Interpreter kernels: detection, audio, bucketizing, sparse-to-dense
// utilities, Gaussian fill and external calls.

#include "InterpreterKernelSupport.h"
#include "SparseKernelSupport.h"

#include "llvm/ADT/DenseMap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tarq {

using namespace sparsekernels;

namespace {

/// The storage integer of an element of \p T's width: values that are only
/// moved are copied as these, bit for bit.
template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>;

/// \p v truncated toward zero and saturated to int64; 0 for a NaN.
int64_t truncSaturated(double v) {
  // This test has to come first: a NaN fails both range comparisons below, and converting it to an
  // integer is undefined.
  if (std::isnan(v)) {
    return 0;
  }
  // The literal is not representable as a double and rounds to 2^63, so the comparison catches
  // 2^63 itself. The next smaller double is 2^63 - 1024, which the final cast can represent.
  if (v >= 9223372036854775807.0) {
    return std::numeric_limits<int64_t>::max();
  }
  if (v <= -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return int64_t(v);
}

/// \p v truncated toward zero and saturated to int32; 0 for a NaN.
int32_t truncSaturated32(double v) {
  // The clamp happens in 64 bits, before the narrowing. For example 3e9 becomes 3000000000 and
  // then 2147483647, and -infinity goes through the int64 minimum to the int32 minimum.
  return int32_t(
      std::min<int64_t>(std::numeric_limits<int32_t>::max(),
                        std::max<int64_t>(std::numeric_limits<int32_t>::min(),
                                          truncSaturated(v))));
}

/// A dense-or-strided two-dimensional view of a tensor's elements.
template <class E> struct View2D {
  // The view borrows the tensor's buffer and owns nothing, so it must not outlive the tensor. The
  // strides count elements, not bytes.
  E *data;
  uint64_t rowStride;
  uint64_t colStride;

  static View2D of(const Tensor *T) {
    auto strides = T->getType().strides();
    // The const_cast lets one factory serve both View2D<const T> over inputs and View2D<T> over
    // outputs; constness then rests on the element type the caller picks. A one-dimensional tensor
    // gets column stride 1, and a tensor without dimensions gets row stride 0.
    return {const_cast<E *>(dataOf<E>(T)), strides.size() > 0 ? strides[0] : 0,
            strides.size() > 1 ? strides[1] : 1};
  }
  E &at(uint64_t r, uint64_t c) const {
    // There is no range check here, so the kernels compare the dimensions before they index. With
    // a row stride of 8, element (2, 3) is at 2 * 8 + 3 = 19.
    return data[r * rowStride + c * colStride];
  }
};

//===----------------------------------------------------------------------===//
// Non-maximum suppression
//===----------------------------------------------------------------------===//

struct Candidate {
  float score;
  // Index of the box within its batch, so it has to be combined with that batch's box pointer and
  // not with the start of the tensor.
  uint32_t box;
};

/// Whether \p a comes before \p b: the higher score first, of equal
/// scores the lower box, as the CPU backend orders them, so that one
/// network selects the same boxes on both.
bool comesFirst(const Candidate &a, const Candidate &b) {
  // The tie-break makes the result independent of the sort's stability: with boxes 5 and 2 both at
  // 0.9, box 2 comes first.
  if (a.score != b.score) {
    return a.score > b.score;
  }
  return a.box < b.box;
}

/// The extent of a box on its two axes: corners in either order, or a
/// centre and a size.
struct Extent {
  float lo0, hi0, lo1, hi1;

  Extent(const float *b, bool centre) {
    if (centre) {
      // A centre box {10, 20, 4, 6} has half sizes 2 and 3 and so spans 8 to 12 on the first axis
      // and 17 to 23 on the second, an area of 4 * 6 = 24.
      const float h0 = b[2] * 0.5f, h1 = b[3] * 0.5f;
      lo0 = b[0] - h0;
      hi0 = b[0] + h0;
      lo1 = b[1] - h1;
      hi1 = b[1] + h1;
    } else {
      // Ordering the corners keeps both extents from being negative: {4, 1, 0, 3} spans 0 to 4 and
      // 1 to 3.
      lo0 = std::min(b[0], b[2]);
      hi0 = std::max(b[0], b[2]);
      lo1 = std::min(b[1], b[3]);
      hi1 = std::max(b[1], b[3]);
    }
  }
  float area() const { return (hi0 - lo0) * (hi1 - lo1); }
};

/// Whether the kept box \p kept suppresses \p candidate: their intersection
/// over union exceeds \p threshold, tested without a division. Boxes that
/// only touch never suppress.
bool suppresses(const float *kept, const float *candidate, bool centre,
                float threshold) {
  const Extent a(kept, centre), b(candidate, centre);
  const float ov0 =
      std::max(0.0f, std::min(a.hi0, b.hi0) - std::max(a.lo0, b.lo0));
  const float ov1 =
      std::max(0.0f, std::min(a.hi1, b.hi1) - std::max(a.lo1, b.lo1));
  const float inter = ov0 * ov1;
  // Without this exit a negative threshold would let disjoint boxes suppress each other, since 0
  // exceeds a negative product.
  if (inter == 0.0f) {
    return false;
  }
  // Two 2 x 2 boxes shifted by 1 along one axis share 2 of a union of 4 + 4 - 2 = 6. Threshold 0.3
  // suppresses, as 2 > 1.8; threshold 0.5 does not, as 2 < 3. Multiplying by the union also avoids
  // dividing by zero for boxes without area.
  return inter > threshold * ((a.area() + b.area()) - inter);
}

// Runs greedy suppression per batch and class and writes the survivors in class order. The version
// 4 form has one batch and one class and writes bare box indices; the other form writes rows of
// batch, class and box. Each batch fills exactly P rows, its survivors first and padding after
// them, which is what keeps the running row counter aligned with the start of the next batch.
void nonMaxSuppression(const KernelCall &K, const NonMaxSuppressionInst *I) {
  Tensor *indicesT = K.tensor(0), *countT = K.tensor(1);
  const Tensor *boxesT = K.tensor(2), *scoresT = K.tensor(3);
  if (!K.isIndex(indicesT->getElementType(), "selected indices") ||
      !K.isIndex(countT->getElementType(), "selected counts") ||
      !K.check(boxesT->getElementType() == ElemKind::FloatTy &&
                   scoresT->getElementType() == ElemKind::FloatTy,
               "the boxes and scores are not float")) {
    return;
  }
  const bool v4 = I->getIsTFVersion4();
  const auto bd = boxesT->dims(), sd = scoresT->dims(), id = indicesT->dims();
  const size_t needBoxes = v4 ? 2 : 3, needScores = v4 ? 1 : 3,
               needIndices = v4 ? 1 : 2;
  if (!K.check(bd.size() >= needBoxes && sd.size() >= needScores &&
                   id.size() >= needIndices,
               "the boxes, scores or selected indices have too few "
               "dimensions") ||
      !K.check(bd.back() == 4, "a box does not have 4 coordinates") ||
      !K.check(v4 || id.back() == 3,
               "a selected index row does not have 3 columns")) {
    return;
  }
  const uint64_t N = bd[bd.size() - 2];
  const uint64_t B = v4 ? 1 : sd[sd.size() - 3];
  const uint64_t C = v4 ? 1 : sd[sd.size() - 2];
  // Leaving here keeps the division by B below defined; without batches there is nothing to write.
  if (B == 0) {
    return;
  }
  // Rows of output per batch: 60 index rows shared by 2 batches give 30 each.
  const uint64_t P = v4 ? id.back() : id[id.size() - 2] / B;
  const uint64_t maxPerClass = uint32_t(I->getMaxOutputBoxesPerClass());
  const uint64_t columns = v4 ? 1 : 3;
  // The requirement P >= C * maxPerClass is what bounds the writes below: a batch cannot keep more
  // boxes than it has rows, so the unchecked index into the selected indices stays within its
  // block.
  if (!K.check(sd.back() == N, "the scores and boxes differ in box count") ||
      !K.holds(boxesT, B * N * 4, "Boxes") ||
      !K.holds(scoresT, B * C * N, "Scores") ||
      !K.check(P >= C * maxPerClass,
               "each batch has " + std::to_string(P) + " output rows for " +
                   std::to_string(C) + " classes of up to " +
                   std::to_string(maxPerClass) + " boxes") ||
      !K.holds(indicesT, B * P * columns, "the selected indices") ||
      !K.holds(countT, B * maxPerClass, "the selected counts")) {
    return;
  }
  const bool centre = int32_t(I->getCenterPointBox()) != 0;
  const float iou = I->getIouThreshold(), minScore = I->getScoreThreshold();
  const float *boxes = dataOf<float>(boxesT);
  const float *scores = dataOf<float>(scoresT);
  const IndexWriter out(indicesT), counts(countT);
  std::vector<Candidate> candidates;
  candidates.reserve(N);
  std::vector<Candidate> kept;
  kept.reserve(N);
  uint64_t next = 0;
  for (uint64_t b = 0; b < B; ++b) {
    const float *batchBoxes = boxes + b * N * 4;
    int64_t batchKept = 0;
    uint64_t padBox = 0, padClass = 0;
    // Tracks the weakest score seen, starting from the batch's first score, to choose the box that
    // pads the unused rows. Until some class ends on a lower score, the padding is box 0 of class
    // 0.
    float lowest = (C > 0 && N > 0) ? scores[b * C * N] : 0.0f;
    for (uint64_t c = 0; c < C; ++c) {
      const float *classScores = scores + (b * C + c) * N;
      candidates.clear();
      for (uint64_t i = 0; i < N; ++i) {
        // The comparison is strict, so a score equal to the threshold is left out, and a NaN fails
        // it as well. The anchor selection of the TFLite kernel further down uses >= instead.
        if (classScores[i] > minScore) {
          candidates.push_back({classScores[i], uint32_t(i)});
        }
      }
      // Candidates are no NaN: the order is total.
      std::sort(candidates.begin(), candidates.end(), comesFirst);
      kept.clear();
      // Starting from the current lowest means that a class which keeps no box leaves the padding
      // choice as it was.
      float lastKept = lowest;
      uint64_t lastBox = 0;
      for (size_t k = 0; k < candidates.size() && kept.size() < maxPerClass;
           ++k) {
        const Candidate cand = candidates[k];
        // Candidates are compared with kept boxes only. If A suppresses B, then B no longer
        // counts, and a box C that overlaps B but not A is still kept.
        const bool gone =
            std::any_of(kept.begin(), kept.end(), [&](const Candidate &k) {
              return suppresses(batchBoxes + k.box * 4,
                                batchBoxes + cand.box * 4, centre, iou);
            });
        if (gone) {
          continue;
        }
        kept.push_back(cand);
        if (v4) {
          out.set(next, cand.box);
        } else {
          out.set(next * 3, int64_t(b));
          out.set(next * 3 + 1, int64_t(c));
          out.set(next * 3 + 2, cand.box);
        }
        // Candidates arrive in falling score, so after the loop this holds the weakest score kept
        // for the class.
        lastKept = cand.score;
        lastBox = cand.box;
        ++next;
        ++batchKept;
      }
      // With a first score of 0.95, class 0 keeping 0.9 and 0.6 and class 1 keeping 0.8 and 0.7,
      // the padding settles on the 0.6 box of class 0; class 1 ends on 0.7 and changes nothing.
      if (lowest > lastKept) {
        lowest = lastKept;
        padBox = lastBox;
        padClass = c;
      }
    }
    // Fills the rest of the batch's P rows by repeating the padding box. The row counter advances
    // here too, so the next batch starts at a multiple of P.
    for (uint64_t row = uint64_t(batchKept); row < P; ++row, ++next) {
      if (v4) {
        out.set(next, int64_t(padBox));
      } else {
        out.set(next * 3, int64_t(b));
        out.set(next * 3 + 1, int64_t(padClass));
        out.set(next * 3 + 2, int64_t(padBox));
      }
    }
    // The count written is the batch's total over its classes, repeated in each of its maxPerClass
    // slots; it is not a count per class, and padding rows are not included.
    for (uint64_t j = 0; j < maxPerClass; ++j) {
      counts.set(b * maxPerClass + j, batchKept);
    }
  }
}

//===----------------------------------------------------------------------===//
// TFLite detection post-processing
//===----------------------------------------------------------------------===//

/// Sorts \p keys (and \p order with them) in falling order far enough that
/// positions [0, last) hold the largest keys, each partition pivoting on
/// the range's last key. Pending ranges wait on a stack instead of in
/// recursion, which leaves the result unchanged: the ranges are disjoint.
void partialSortFalling(int64_t *order, float *keys, int64_t start, int64_t end,
                        int64_t last) {
  std::vector<std::pair<int64_t, int64_t>> pending{{start, end}};
  while (!pending.empty()) {
    int64_t lo = pending.back().first, hi = pending.back().second;
    pending.pop_back();
    while (lo < hi) {
      // Keys above the pivot are gathered at the front and the pivot is then placed right behind
      // them at q. Keys {0.2, 0.9, 0.5} have pivot 0.5: 0.9 moves to the front, the pivot is
      // swapped into position 1, and the result is {0.9, 0.5, 0.2}. Keys equal to the pivot stay
      // on its right, so equal keys need not keep their input order.
      const float pivot = keys[hi];
      int64_t i = lo - 1;
      for (int64_t j = lo; j < hi; ++j) {
        if (keys[j] > pivot) {
          ++i;
          std::swap(keys[i], keys[j]);
          std::swap(order[i], order[j]);
        }
      }
      const int64_t q = i + 1;
      std::swap(keys[q], keys[hi]);
      std::swap(order[q], order[hi]);
      // The left part is queued whatever its size: an empty one, with its end before its start,
      // falls straight through the inner loop when popped.
      pending.push_back({lo, q - 1});
      // Positions after q lie at or beyond last, so the right part can stay unsorted. Callers must
      // read no more than the first last entries in order.
      if (q >= last - 1) {
        break;
      }
      lo = q + 1;
    }
  }
}

/// The intersection over union of two corner boxes (ymin, xmin, ymax,
/// xmax); 0 when either has no area.
float cornerIoU(const float *a, const float *b) {
  const float areaA = (a[3] - a[1]) * (a[2] - a[0]);
  const float areaB = (b[3] - b[1]) * (b[2] - b[0]);
  // Besides giving degenerate boxes a zero, this keeps the denominator below positive. The corners
  // are not reordered here, unlike in Extent, so a box with one axis reversed has a negative area
  // and overlaps nothing.
  if (areaA <= 0.0f || areaB <= 0.0f) {
    return 0.0f;
  }
  const float h = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
  const float w = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const float inter = h * w;
  return inter / (areaA + areaB - inter);
}

/// Greedy suppression over one score per anchor: the anchors whose score
/// reaches \p minScore, best first, each dropping the later ones it
/// overlaps by more than \p iou, at most \p most of them.
std::vector<int64_t> selectAnchors(const std::vector<float> &boxes,
                                   const float *scores, uint64_t anchors,
                                   float minScore, float iou, int64_t most) {
  // candidates maps a position to an anchor and is not reordered; the sort permutes order and keys
  // together. With scores {0.2, 0.9, 0.6} and a minimum of 0.5, candidates is {1, 2}, keys {0.9,
  // 0.6} and order {0, 1}. A ranked position p therefore names anchor candidates[order[p]].
  std::vector<int64_t> candidates, order;
  std::vector<float> keys;
  for (uint64_t a = 0; a < anchors; ++a) {
    if (scores[a] >= minScore) {
      order.push_back(int64_t(candidates.size()));
      candidates.push_back(int64_t(a));
      keys.push_back(scores[a]);
    }
  }
  const int64_t m = int64_t(candidates.size());
  std::vector<int64_t> selected;
  if (m == 0) {
    return selected;
  }
  partialSortFalling(order.data(), keys.data(), 0, m - 1, m);
  // A zero or negative maximum makes the limit zero or negative, and the loop then selects
  // nothing.
  const int64_t limit = std::min(m, most);
  // Flags are indexed by rank, not by anchor, to match the loops below.
  std::vector<uint8_t> live(m, 1);
  for (int64_t p = 0; p < m && int64_t(selected.size()) < limit; ++p) {
    if (!live[p]) {
      continue;
    }
    const int64_t a = candidates[order[p]];
    selected.push_back(a);
    live[p] = 0;
    // Looking at later ranks is enough: the earlier ones have already been selected or dropped.
    for (int64_t r = p + 1; r < m; ++r) {
      if (live[r] &&
          cornerIoU(&boxes[a * 4], &boxes[candidates[order[r]] * 4]) > iou) {
        live[r] = 0;
      }
    }
  }
  return selected;
}

// Decodes the anchor-relative boxes to corners, then follows one of two paths. The regular path
// suppresses per class and merges the survivors class by class. The other path suppresses once, on
// each anchor's best class score, and then reports several classes per chosen anchor. In both,
// capacity limits how many detections are written to the box, class and score outputs.
void tfliteDetectionPostProcess(const KernelCall &K,
                                const TFLiteDetectionPostProcessInst *I) {
  Tensor *boxesOut = K.tensor(0), *classesOut = K.tensor(1),
         *scoresOut = K.tensor(2), *numOut = K.tensor(3);
  const Tensor *boxesT = K.tensor(4), *scoresT = K.tensor(5),
               *anchorsT = K.tensor(6);
  if (!K.check(boxesT->getElementType() == ElemKind::FloatTy &&
                   scoresT->getElementType() == ElemKind::FloatTy &&
                   anchorsT->getElementType() == ElemKind::FloatTy &&
                   boxesOut->getElementType() == ElemKind::FloatTy &&
                   scoresOut->getElementType() == ElemKind::FloatTy,
               "the boxes, scores and anchors are not float") ||
      !K.isIndex(classesOut->getElementType(), "detection classes") ||
      !K.isIndex(numOut->getElementType(), "detection counts") ||
      !K.check(boxesT->dims().size() == 3 && scoresT->dims().size() == 3,
               "the boxes or the scores are not 3-D") ||
      !K.holds(numOut, 1, "NumDetections")) {
    return;
  }
  const uint64_t A = boxesT->dims()[1], S = scoresT->dims()[2];
  const int64_t numClasses = int32_t(I->getNumClasses());
  const int64_t maxDetections = int32_t(I->getMaxDetections());
  const bool regular = I->getRegularNMS();
  // A negative maximum is clamped to 0 before the conversion, since it would otherwise turn into a
  // huge unsigned size. Without regular suppression an anchor count below the maximum lowers the
  // capacity.
  const uint64_t capacity = uint64_t(std::max<int64_t>(
      0,
      regular ? maxDetections : std::min<int64_t>(maxDetections, int64_t(A))));
  if (!K.holds(boxesT, A * 4, "Boxes") ||
      !K.holds(anchorsT, A * 4, "Anchors") ||
      !K.holds(scoresT, A * S, "Scores") ||
      !K.check(numClasses <= int64_t(S),
               std::to_string(numClasses) + " classes need more than the " +
                   std::to_string(S) + " score columns") ||
      !K.holds(boxesOut, capacity * 4, "DetectionBoxes") ||
      !K.holds(classesOut, capacity, "DetectionClasses") ||
      !K.holds(scoresOut, capacity, "DetectionScores")) {
    return;
  }
  const IndexWriter classes(classesOut), num(numOut);
  // Decoded into a buffer of our own: the boxes input stays as it came.
  std::vector<float> decoded(A * 4);
  {
    const float *enc = dataOf<float>(boxesT), *anc = dataOf<float>(anchorsT);
    const float invY = 1.0f / I->getYScale(), invX = 1.0f / I->getXScale();
    const float invH = 1.0f / I->getHScale(), invW = 1.0f / I->getWScale();
    for (uint64_t a = 0; a < A; ++a) {
      const float *e = enc + a * 4, *an = anc + a * 4;
      // Encoded values are ordered y, x, height, width, relative to an anchor of centre and size.
      // Anchor {0.5, 0.5, 0.2, 0.4} with encoding {1, 0, 0, 0} and a y scale of 10 gives cy = 0.2
      // * 0.1 + 0.5 = 0.52 and half sizes 0.1 and 0.2, so the box is {0.42, 0.3, 0.62, 0.7}. That
      // is the corner order cornerIoU reads.
      const float cy = an[2] * (e[0] * invY) + an[0];
      const float cx = an[3] * (e[1] * invX) + an[1];
      const float hh = an[2] * (0.5f * std::exp(e[2] * invH));
      const float hw = an[3] * (0.5f * std::exp(e[3] * invW));
      float *d = &decoded[a * 4];
      d[0] = cy - hh;
      d[1] = cx - hw;
      d[2] = cy + hh;
      d[3] = cx + hw;
    }
  }
  const float *scores = dataOf<float>(scoresT);
  // Score columns ahead of the classes are skipped: 91 columns for 90 classes give L = 1, so class
  // 0 is read from column 1. The earlier check that the classes do not exceed the columns keeps
  // this subtraction from wrapping.
  const uint64_t L = S - uint64_t(std::max<int64_t>(numClasses, 0));
  const float minScore = I->getScoreThreshold(), iou = I->getIouThreshold();
  float *outBoxes = dataOf<float>(boxesOut),
        *outScores = dataOf<float>(scoresOut);
  const auto emit = [&](uint64_t o, uint64_t anchor, uint64_t cls,
                        float score) {
    std::copy_n(&decoded[anchor * 4], 4, outBoxes + o * 4);
    classes.set(o, int64_t(cls));
    outScores[o] = score;
  };

  if (regular) {
    if (numClasses <= 0) {
      num.set(0, 0);
      return;
    }
    const int64_t perClass = int32_t(I->getMaxDetectionsPerClass());
    std::vector<uint64_t> mAnchor, mClass;
    std::vector<float> mScore, column(A), sortKeys;
    std::vector<int64_t> order;
    for (int64_t c = 0; c < numClasses; ++c) {
      for (uint64_t a = 0; a < A; ++a) {
        // The selection takes one contiguous score per anchor, so the class's column is copied out
        // of the anchor-major score matrix first.
        column[a] = scores[a * S + L + uint64_t(c)];
      }
      for (int64_t a :
           selectAnchors(decoded, column.data(), A, minScore, iou, perClass)) {
        mAnchor.push_back(uint64_t(a));
        mClass.push_back(uint64_t(c));
        mScore.push_back(column[a]);
      }
      const int64_t s = int64_t(mScore.size());
      // Trimming after each class bounds the merged lists to the maximum number of detections
      // before the next class is added. Nothing is lost by it: a detection already outranked by
      // that many others cannot return to the final set.
      const int64_t keep = std::max<int64_t>(0, std::min(s, maxDetections));
      order.resize(s);
      for (int64_t i = 0; i < s; ++i) {
        order[i] = i;
      }
      // The sort permutes its keys, so it works on a copy: order refers to positions in the three
      // merged lists, which must stay in step until the kept entries are gathered.
      sortKeys = mScore;
      partialSortFalling(order.data(), sortKeys.data(), 0, s - 1, keep);
      std::vector<uint64_t> anchors(keep), classIds(keep);
      std::vector<float> kept(keep);
      for (int64_t d = 0; d < keep; ++d) {
        anchors[d] = mAnchor[order[d]];
        classIds[d] = mClass[order[d]];
        kept[d] = mScore[order[d]];
      }
      mAnchor.swap(anchors);
      mClass.swap(classIds);
      mScore.swap(kept);
    }
    for (uint64_t d = 0; d < mScore.size(); ++d) {
      emit(d, mAnchor[d], mClass[d], mScore[d]);
    }
    num.set(0, int64_t(mScore.size()));
    return;
  }

  const int64_t perAnchor =
      std::min<int64_t>(int32_t(I->getMaxClassesPerDetection()), numClasses);
  if (perAnchor <= 0) {
    // No anchor has a best class.
    num.set(0, 0);
    return;
  }
  // Row a of classLists holds the anchor's perAnchor best classes, best first.
  std::vector<int64_t> classLists(A * uint64_t(perAnchor)), order(numClasses);
  std::vector<float> best(A), copy(numClasses);
  for (uint64_t a = 0; a < A; ++a) {
    const float *row = scores + a * S + L;
    for (int64_t c = 0; c < numClasses; ++c) {
      order[c] = c;
      copy[c] = row[c];
    }
    partialSortFalling(order.data(), copy.data(), 0, numClasses - 1, perAnchor);
    std::copy_n(order.begin(), perAnchor, &classLists[a * perAnchor]);
    // Read from the original row, since copy has been permuted by the sort. perAnchor is at least
    // 1 here, so order[0] is settled as the highest score.
    best[a] = row[order[0]];
  }
  // Thresholding and overlap look at the best class alone, so two anchors that overlap suppress
  // each other even when their best classes differ.
  const std::vector<int64_t> selected =
      selectAnchors(decoded, best.data(), A, minScore, iou, maxDetections);
  const uint64_t count = selected.size();
  uint64_t o = 0;
  for (int64_t a : selected) {
    for (int64_t col = 0; col < perAnchor && o <= count && o < capacity;
         ++col, ++o) {
      const uint64_t cls = uint64_t(classLists[a * perAnchor + col]);
      emit(o, uint64_t(a), cls, scores[a * S + L + cls]);
    }
  }
  num.set(0, int64_t(count));
}

//===----------------------------------------------------------------------===//
// Region-of-interest alignment
//===----------------------------------------------------------------------===//

/// One sample point of a bin: its four interpolation cells and the
/// products of their weights.
template <class T> struct BinSample {
  uint32_t yLow, xLow, yHigh, xHigh;
  // The first letter is the row and the second the column: wLH belongs to the low row and the high
  // column. A point outside the map keeps all four at zero.
  T wLL, wLH, wHL, wHH;
};

/// The most sample points one bin may have: more is an error, not an
/// unbounded allocation.
constexpr uint64_t kMaxSamplesPerBin = uint64_t(1) << 24;

/// Whether \p d fails the size check of an aligned region: negative, or
/// (except in float16, whose comparison lets it through) not a number.
template <class T> bool negativeSize(T d) {
  if (std::is_same<T, float16>::value) {
    return float(d) < 0.0f;
  }
  // Written as a negated >= so that a NaN, which fails every ordered comparison, counts as a
  // failure.
  return !(float(d) >= 0.0f);
}

/// The sample count of a bin along one axis: the sampling ratio, or the
/// region's extent over the bins rounded up; a negative or undefined count
/// is none.
uint64_t samplesAlong(unsigned ratio, float extent, uint64_t bins) {
  if (ratio) {
    return ratio;
  }
  // An extent of 15 over 7 bins is 2.14 samples, rounded up to 3.
  const float n = std::ceil(extent / float(bins));
  if (!(n > 0.0f)) {
    return 0;
  }
  // The cap keeps the conversion to an integer defined for huge or infinite extents; the caller
  // then rejects such a count against its limit per bin.
  return n >= 1e18f ? uint64_t(1e18) : uint64_t(n);
}

// Places a grid of sample points in each output bin, interpolates the feature map at them
// bilinearly and takes their average or maximum. Intermediate values are kept in T through addT,
// subT, mulT and divT, so with float16 the order of operations affects the rounding, and
// regrouping an expression can change the results.
template <class T> void roiAlign(const KernelCall &K, const ROIAlignInst *I) {
  Tensor *resultT = K.tensor(0);
  const Tensor *mapT = K.tensor(1), *boxesT = K.tensor(2);
  const ElemKind kind = mapT->getElementType();
  if (!K.check(resultT->getElementType() == kind &&
                   boxesT->getElementType() == kind,
               "the feature map, boxes and result differ in element kind") ||
      !K.check(resultT->dims().size() == 4 && mapT->dims().size() == 4 &&
                   boxesT->dims().size() == 2,
               "the result and feature map must be 4-D and the boxes 2-D")) {
    return;
  }
  const auto rd = resultT->dims(), md = mapT->dims();
  const uint64_t R = rd[0], PH = rd[1], PW = rd[2], C = rd[3];
  const uint64_t images = md[0], H = md[1], W = md[2];
  const uint64_t columns = boxesT->dims()[1];
  const bool rotated = I->getRotated();
  // The image index is in column 0 for rotated boxes and for upright ones with 5 columns;
  // otherwise it comes from the separate batch operand, which is read only in that case. The box's
  // own columns shift by one accordingly.
  const bool batchColumn = rotated || columns == 5;
  if (R == 0) {
    return;
  }
  if (!K.check(boxesT->dims()[0] >= R, "there are fewer boxes than regions") ||
      !K.check(columns >= (rotated ? 6 : 4),
               "a box row has " + std::to_string(columns) + " columns") ||
      !K.check(md[3] >= C, "the feature map has fewer channels than the "
                           "result") ||
      !K.check(H > 0 && W > 0, "the feature map is empty")) {
    return;
  }
  std::vector<int64_t> imageOf(R);
  const View2D<const T> boxes = View2D<const T>::of(boxesT);
  if (batchColumn) {
    for (uint64_t r = 0; r < R; ++r) {
      const float v = float(boxes.at(r, 0));
      // A NaN is mapped to -1 because truncSaturated would turn it into 0, a valid image; -1 fails
      // the range check in the region loop.
      imageOf[r] = std::isnan(v) ? -1 : truncSaturated(v);
    }
  } else {
    const Tensor *batchT = K.tensor(3);
    if (!K.isIndex(batchT->getElementType(), "batch indices") ||
        !K.holds(batchT, R, "BatchIndices")) {
      return;
    }
    const IndexView batch(batchT);
    for (uint64_t r = 0; r < R; ++r) {
      imageOf[r] = batch[r];
    }
  }
  const auto ms = mapT->getType().strides(), rs = resultT->getType().strides();
  const T *map = dataOf<T>(mapT);
  T *result = dataOf<T>(resultT);
  const T zero(0.0f), one(1.0f), half(0.5f);
  const T offset = I->getAligned() ? half : zero;
  const T scale(I->getSpatialScale());
  const T TH = T(float(H)), TW = T(float(W));
  const T maxY = T(float(H - 1)), maxX = T(float(W - 1));
  const bool average = I->getMode() == 0;
  std::vector<BinSample<T>> samples;
  for (uint64_t r = 0; r < R; ++r) {
    const int64_t b = imageOf[r];
    // Regions are checked as they are reached, so when one fails, the results of the regions
    // before it have already been written.
    if (!K.require(b >= 0 && uint64_t(b) < images, [&] {
          return std::string("region " + std::to_string(r) + " names image " +
                             std::to_string(b) + " of " +
                             std::to_string(images));
        })) {
      return;
    }
    const uint64_t c0 = batchColumn ? 1 : 0;
    T height, width, startRow, startCol, cy = zero, cx = zero;
    T sinA = zero, cosA = one;
    if (!rotated) {
      const T x1 = subT(mulT(boxes.at(r, c0), scale), offset);
      const T y1 = subT(mulT(boxes.at(r, c0 + 1), scale), offset);
      T x2 = subT(mulT(boxes.at(r, c0 + 2), scale), offset);
      T y2 = subT(mulT(boxes.at(r, c0 + 3), scale), offset);
      if (I->getAligned()) {
        if (!K.require(!negativeSize(subT(y2, y1)),
                       [&] {
                         return std::string("Roi height cannot be negative.");
                       }) ||
            !K.require(!negativeSize(subT(x2, x1)), [&] {
              return std::string("Roi width cannot be negative.");
            })) {
          return;
        }
      } else {
        // Without alignment a region is at least one pixel in each direction: x1 = 3 and x2 = 3.2
        // become 3 and 4. The aligned form keeps small regions as they are and rejects reversed
        // ones instead.
        if (float(addT(x1, one)) > float(x2)) {
          x2 = addT(x1, one);
        }
        if (float(addT(y1, one)) > float(y2)) {
          y2 = addT(y1, one);
        }
      }
      height = subT(y2, y1);
      width = subT(x2, x1);
      startRow = y1;
      startCol = x1;
    } else {
      // The half-pixel offset applies to the centre but not to the size, because a shift of both
      // edges cancels out in their difference.
      cx = subT(mulT(boxes.at(r, 1), scale), offset);
      cy = subT(mulT(boxes.at(r, 2), scale), offset);
      width = mulT(boxes.at(r, 3), scale);
      height = mulT(boxes.at(r, 4), scale);
      if (!I->getAligned()) {
        width = float(width) < 1.0f ? one : width;
        height = float(height) < 1.0f ? one : height;
      }
      // The grid of a rotated region is laid out around the origin, from minus half the size. Each
      // sample point is then turned and moved to the centre, so adding the centre here would apply
      // it twice.
      startRow = mulT(T(-float(height)), half);
      startCol = mulT(T(-float(width)), half);
      const T angle = divT(mulT(boxes.at(r, 5), T(3.1415927f)), T(180.0f));
      sinA = T(std::sin(float(angle)));
      cosA = T(std::cos(float(angle)));
    }
    // A result without bins still has its regions validated above, but must stop here because the
    // bin sizes are divided by PH and PW.
    if (PH == 0 || PW == 0) {
      continue;
    }
    const uint64_t gridH =
        samplesAlong(I->getSamplingRatio(), float(height), PH);
    const uint64_t gridW =
        samplesAlong(I->getSamplingRatio(), float(width), PW);
    // Each factor is tested before the product, so the multiplication is reached only with both at
    // most 2^24 and cannot overflow 64 bits.
    if (!K.require(gridH <= kMaxSamplesPerBin && gridW <= kMaxSamplesPerBin &&
                       gridH * gridW <= kMaxSamplesPerBin,
                   [&] {
                     return std::string("region " + std::to_string(r) +
                                        " needs " + std::to_string(gridH) +
                                        " x " + std::to_string(gridW) +
                                        " samples per bin");
                   })) {
      return;
    }
    const T binH = divT(height, T(float(PH))), binW = divT(width, T(float(PW)));
    // With a grid count of 0 this divides by zero, but the step is then not used, as the sample
    // loops do not run.
    const T rowStep = divT(binH, T(float(gridH)));
    const T colStep = divT(binW, T(float(gridW)));
    const T *image = map + uint64_t(b) * ms[0];
    for (uint64_t ph = 0; ph < PH; ++ph) {
      const T rowBase = addT(mulT(T(float(ph)), binH), startRow);
      for (uint64_t pw = 0; pw < PW; ++pw) {
        const T colBase = addT(mulT(T(float(pw)), binW), startCol);
        samples.clear();
        for (uint64_t iy = 0; iy < gridH; ++iy) {
          // Samples sit at the middle of their steps. A height of 8 in 2 bins with 2 samples each
          // has bins of 4 and steps of 2; if the region starts at row 3, bin 1 starts at 7 and
          // samples rows 8 and 10.
          const T y = addT(mulT(addT(T(float(iy)), half), rowStep), rowBase);
          for (uint64_t ix = 0; ix < gridW; ++ix) {
            const T x = addT(mulT(addT(T(float(ix)), half), colStep), colBase);
            T yy = y, xx = x;
            if (rotated) {
              yy = addT(subT(mulT(cosA, y), mulT(sinA, x)), cy);
              xx = addT(addT(mulT(x, cosA), mulT(sinA, y)), cx);
            }
            BinSample<T> s{0, 0, 0, 0, zero, zero, zero, zero};
            const float fy = float(yy), fx = float(xx);
            // Points more than one pixel before the map or past its height or width are stored
            // with zero weights instead of being skipped, so they still count in the divisor of
            // the average and still take part in the maximum. The NaN test also protects the
            // integer conversions below.
            if (fy < -1.0f || fy > float(TH) || fx < -1.0f || fx > float(TW) ||
                std::isnan(fy) || std::isnan(fx)) {
              samples.push_back(s);
              continue;
            }
            // Points just outside the map are pulled onto its edge: in a map of 4 rows, -0.5
            // becomes 0 and 3.6 becomes 3.
            T yc = 0.0f > fy ? zero : yy;
            yc = float(yc) > float(maxY) ? maxY : yc;
            T xc = 0.0f > fx ? zero : xx;
            xc = float(xc) > float(maxX) ? maxX : xc;
            // The cell indices stay inside the map even where H - 1 or
            // W - 1 rounds up in T.
            s.yLow = uint32_t(std::min<uint64_t>(uint64_t(float(yc)), H - 1));
            s.xLow = uint32_t(std::min<uint64_t>(uint64_t(float(xc)), W - 1));
            // On the last row the high cell repeats the low one instead of leaving the map.
            // Inside, a row of 2.25 uses rows 2 and 3 with weights 0.75 and 0.25.
            s.yHigh = uint32_t(std::min<uint64_t>(H - 1, s.yLow + 1));
            s.xHigh = uint32_t(std::min<uint64_t>(W - 1, s.xLow + 1));
            const T yHighW = subT(yc, T(float(s.yLow)));
            const T xHighW = subT(xc, T(float(s.xLow)));
            const T yLowW = subT(one, yHighW), xLowW = subT(one, xHighW);
            s.wLL = mulT(xLowW, yLowW);
            s.wLH = mulT(yLowW, xHighW);
            s.wHL = mulT(xLowW, yHighW);
            s.wHH = mulT(xHighW, yHighW);
            samples.push_back(s);
          }
        }
        // A bin without samples (a region without height or width, under
        // sampling ratio 0) is 0 in either mode: the sum of no samples
        // over at least one.
        const T count(float(std::max<size_t>(samples.size(), 1)));
        // The sample points do not depend on the channel, so the list built for the bin serves all
        // of them.
        for (uint64_t c = 0; c < C; ++c) {
          const T *plane = image + c * ms[3];
          const auto F = [&](uint32_t row, uint32_t col) {
            return plane[row * ms[1] + col * ms[2]];
          };
          T acc = zero;
          bool first = true;
          for (const BinSample<T> &s : samples) {
            const T v = addT(addT(addT(mulT(s.wLL, F(s.yLow, s.xLow)),
                                       mulT(s.wLH, F(s.yLow, s.xHigh))),
                                  mulT(s.wHL, F(s.yHigh, s.xLow))),
                             mulT(s.wHH, F(s.yHigh, s.xHigh)));
            if (average) {
              acc = addT(acc, v);
            } else if (first || float(v) > float(acc)) {
              acc = v;
            }
            first = false;
          }
          if (average) {
            acc = divT(acc, count);
          }
          result[r * rs[0] + ph * rs[1] + pw * rs[2] + c * rs[3]] = acc;
        }
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Box transform and clipping
//===----------------------------------------------------------------------===//

/// Clips the corner boxes in columns c .. c+3 of rows r0 .. r0+n-1 to the
/// image (x by width, y by height, each bound itself a T), then scales
/// them; with a mask of n flags only the flagged rows.
template <class T>
void clipBoxesUpright(const View2D<T> &boxes, uint64_t r0, uint64_t c,
                      uint64_t n, int32_t height, int32_t width, T scale,
                      bool legacy, const std::vector<uint32_t> &mask) {
  if (n == 0) {
    return;
  }
  const int64_t l = legacy ? 1 : 0;
  // In the legacy convention the last pixel is itself the bound, so a width of 100 clips x to 99.
  // The subtraction is done in 64 bits because the int32 minimum less 1 would overflow.
  const T xBound(float(int64_t(width) - l)), yBound(float(int64_t(height) - l));
  for (uint64_t j = 0; j < n; ++j) {
    // A mask whose size differs from n, such as the empty one, means that the rows are clipped
    // without exception. The early return for n = 0 keeps an empty range from being confused with
    // that case.
    if (mask.size() == n && mask[j] == 0) {
      continue;
    }
    for (uint64_t k = 0; k < 4; ++k) {
      T &v = boxes.at(r0 + j, c + k);
      // Even columns hold x and odd ones y. With a bound of 99 and a scale of 2, an x of 120
      // becomes 99 and then 198, and -5 becomes 0. A NaN passes both comparisons unchanged.
      const T bound = k % 2 ? yBound : xBound;
      T clipped = float(v) > float(bound) ? bound : v;
      clipped = float(clipped) < 0.0f ? T(0.0f) : clipped;
      v = mulT(clipped, scale);
    }
  }
}

/// Rotated boxes in columns c .. c+4 (centre, size, angle): those within
/// \p angleThreshold degrees of upright are clipped as corner boxes and
/// turned back; all are scaled, the angle excepted.
template <class T>
void clipBoxesRotated(const View2D<T> &boxes, uint64_t r0, uint64_t c,
                      uint64_t n, int32_t height, int32_t width, T scale,
                      float angleThreshold, bool legacy) {
  const T L(legacy ? 1.0f : 0.0f), half(0.5f);
  std::vector<uint32_t> mask(n, 0);
  for (uint64_t j = 0; j < n; ++j) {
    const auto at = [&](uint64_t k) -> T & { return boxes.at(r0 + j, c + k); };
    // The comparison is negated so that a NaN angle is left unclipped; a negative threshold
    // likewise excludes each box.
    if (!(angleThreshold >= std::fabs(float(at(4))))) {
      continue;
    }
    const T hw = mulT(subT(at(2), L), half), hh = mulT(subT(at(3), L), half);
    // The centre is read before the four columns are overwritten with corners. A centre of 50 and
    // width of 21 in the legacy convention give a half width of 10 and corners 40 and 60; turning
    // back gives (40 + 60) / 2 = 50 and 60 - 40 + 1 = 21.
    const T cx = at(0), cy = at(1);
    at(0) = subT(cx, hw);
    at(1) = subT(cy, hh);
    at(2) = addT(hw, cx);
    at(3) = addT(hh, cy);
    mask[j] = 1;
  }
  // Scaling is held back by passing 1: the legacy pixel added on the way back must be added in
  // unscaled units, and the loop below scales the clipped and unclipped rows alike, once.
  clipBoxesUpright(boxes, r0, c, n, height, width, T(1.0f), legacy, mask);
  for (uint64_t j = 0; j < n; ++j) {
    const auto at = [&](uint64_t k) -> T & { return boxes.at(r0 + j, c + k); };
    if (mask[j]) {
      const T x1 = at(0), y1 = at(1), x2 = at(2), y2 = at(3);
      at(0) = mulT(addT(x1, x2), half);
      at(1) = mulT(addT(y1, y2), half);
      at(2) = addT(subT(x2, x1), L);
      at(3) = addT(subT(y2, y1), L);
    }
    for (uint64_t k = 0; k < 4; ++k) {
      at(k) = mulT(at(k), scale);
    }
  }
}

// Applies each class's deltas to the regions, image by image, and clips the boxes to that image.
// Columns come in blocks of D per class, 4 for corner boxes and 5 for rotated ones, so class k
// starts at column k * D. Operands are validated before the output is cleared, so a rejected call
// leaves the boxes as they were.
template <class T>
void bboxTransform(const KernelCall &K, const BBoxTransformInst *I) {
  Tensor *boxOutT = K.tensor(0), *splitsT = K.tensor(1);
  const Tensor *roisT = K.tensor(2), *deltasT = K.tensor(3),
               *imInfoT = K.tensor(4);
  const ElemKind kind = roisT->getElementType();
  const bool rotated = I->getRotated();
  const uint64_t D = rotated ? 5 : 4;
  const auto weights = I->getWeights();
  if (!K.check(boxOutT->getElementType() == kind &&
                   splitsT->getElementType() == kind &&
                   deltasT->getElementType() == kind &&
                   imInfoT->getElementType() == kind,
               "the box transform's operands differ in element kind") ||
      !K.check(boxOutT->dims().size() == 2 && roisT->dims().size() == 2 &&
                   deltasT->dims().size() == 2 && imInfoT->dims().size() == 2,
               "the boxes, deltas and image information must be 2-D") ||
      !K.check(weights.size() >= 4, "the box transform needs 4 weights")) {
    return;
  }
  const uint64_t N = roisT->dims()[0], roiColumns = roisT->dims()[1];
  const uint64_t deltaColumns = deltasT->dims()[1];
  // The class count follows from the delta columns: 8 columns of corner boxes are 2 classes. A
  // remainder that does not fill a block is ignored.
  const uint64_t classes = deltaColumns / D, B = imInfoT->dims()[0];
  const bool imageColumn = roiColumns == D + 1;
  if (!K.check(roiColumns == D || imageColumn,
               "a region has " + std::to_string(roiColumns) + " columns") ||
      !K.check(deltasT->dims()[0] >= N && boxOutT->dims()[0] >= N &&
                   boxOutT->dims()[1] >= classes * D,
               "the deltas or output boxes are smaller than the regions") ||
      !K.check(imInfoT->dims()[1] >= 3,
               "the image information has fewer than 3 columns") ||
      !K.holds(splitsT, B, "RoiBatchSplits")) {
    return;
  }
  const View2D<const T> rois = View2D<const T>::of(roisT),
                        deltas = View2D<const T>::of(deltasT),
                        imInfo = View2D<const T>::of(imInfoT);
  const View2D<T> out = View2D<T>::of(boxOutT);
  std::vector<int64_t> count(B, 0);
  if (!imageColumn) {
    if (N > 0 && !K.check(B > 0, "the regions have no image")) {
      return;
    }
    if (B > 0) {
      count[0] = int64_t(N);
    }
  } else {
    for (uint64_t r = 0; r < N; ++r) {
      const float v = float(rois.at(r, 0));
      // A NaN becomes -1 here so that it fails the range check instead of being counted for image
      // 0.
      const int64_t image = std::isnan(v) ? -1 : truncSaturated(v);
      if (!K.require(image >= 0 && uint64_t(image) < B, [&] {
            return std::string("region " + std::to_string(r) + " names image " +
                               std::to_string(image) + " of " +
                               std::to_string(B));
          })) {
        return;
      }
      ++count[image];
    }
  }
  // The output may have more rows or columns than there are regions and classes; clearing it gives
  // those a defined value of 0.
  boxOutT->zero();
  // Caps the size deltas before the exponential, so a box grows at most 1000 / 16 = 62.5 times,
  // which also keeps the exponential from overflowing.
  const T limit(std::log(1000.0f / 16.0f));
  const T L(I->getLegacyPlusOne() ? 1.0f : 0.0f), half(0.5f), one(1.0f);
  const T period(float(I->getAngleBoundHi() - I->getAngleBoundLo()));
  const T w0(weights[0]), w1(weights[1]), w2(weights[2]), w3(weights[3]);
  const uint64_t h = imageColumn ? 1 : 0;
  const auto decodeDeltas = [&](uint64_t i, uint64_t c, T &dx, T &dy, T &dw,
                                T &dh) {
    dx = divT(deltas.at(i, c), w0);
    dy = divT(deltas.at(i, c + 1), w1);
    dw = divT(deltas.at(i, c + 2), w2);
    dh = divT(deltas.at(i, c + 3), w3);
    dw = float(dw) > float(limit) ? limit : dw;
    dh = float(dh) > float(limit) ? limit : dh;
  };
  const auto expT = [](T v) { return T(std::exp(float(v))); };
  uint64_t o = 0;
  for (uint64_t b = 0; b < B; ++b) {
    // Images take consecutive runs of rows, tracked by o: counts {2, 3} give rows 0 and 1 to image
    // 0 and rows 2 to 4 to image 1. This relies on the regions being grouped by image in rising
    // order, because the per-row index serves for counting only.
    const uint64_t n = uint64_t(count[b]);
    const T s = imInfo.at(b, 2);
    const T outScale = I->getApplyScale() ? s : one;
    // The stored height is that of the scaled image; dividing by the scale and adding 0.5 before
    // truncation rounds it to the original size, so 800 at scale 1.6 is 500 even if the quotient
    // is slightly off.
    const int32_t H =
        truncSaturated32(double(float(divT(imInfo.at(b, 0), s))) + 0.5);
    const int32_t W =
        truncSaturated32(double(float(divT(imInfo.at(b, 1), s))) + 0.5);
    // Regions are brought back to the unscaled image before decoding, so that clipping can use H
    // and W; outScale multiplies the scale back in afterwards if requested.
    const T inv = divT(one, s);
    for (uint64_t k = 0; k < classes; ++k) {
      const uint64_t c = k * D;
      for (uint64_t i = o; i < o + n; ++i) {
        T dx, dy, dw, dh;
        decodeDeltas(i, c, dx, dy, dw, dh);
        if (!rotated) {
          const T x1 = mulT(rois.at(i, h), inv),
                  y1 = mulT(rois.at(i, h + 1), inv);
          const T x2 = mulT(rois.at(i, h + 2), inv);
          const T y2 = mulT(rois.at(i, h + 3), inv);
          // A region {10, 20, 29, 39} in the legacy convention is 29 - 10 + 1 = 20 wide with
          // centre x 20. With dx = 0.1, dw = 0 and an unscaled image the centre moves to 22, and
          // the output runs from 22 - 10 = 12 to 22 + 10 - 1 = 31, again 20 pixels.
          const T width = addT(subT(x2, x1), L), height = addT(subT(y2, y1), L);
          const T cx = addT(x1, mulT(width, half));
          const T cy = addT(y1, mulT(height, half));
          const T pcx = addT(mulT(dx, width), cx);
          const T pcy = addT(mulT(dy, height), cy);
          const T pw = mulT(expT(dw), width), ph = mulT(expT(dh), height);
          out.at(i, c) = subT(pcx, mulT(pw, half));
          out.at(i, c + 1) = subT(pcy, mulT(ph, half));
          out.at(i, c + 2) = subT(addT(mulT(pw, half), pcx), L);
          out.at(i, c + 3) = subT(addT(mulT(ph, half), pcy), L);
          continue;
        }
        // Angle deltas are in radians while the boxes carry degrees. Rotated regions already hold
        // centre and size, so no corner conversion is needed and the deltas apply directly.
        const T da = divT(mulT(deltas.at(i, c + 4), T(180.0f)), T(3.1415927f));
        const T rw = rois.at(i, h + 2), rh = rois.at(i, h + 3);
        out.at(i, c) = addT(mulT(rois.at(i, h), inv), mulT(mulT(dx, rw), inv));
        out.at(i, c + 1) =
            addT(mulT(rois.at(i, h + 1), inv), mulT(mulT(dy, rh), inv));
        out.at(i, c + 2) = mulT(mulT(expT(dw), rw), inv);
        out.at(i, c + 3) = mulT(mulT(expT(dh), rh), inv);
        out.at(i, c + 4) = addT(rois.at(i, h + 4), da);
      }
      if (!rotated) {
        clipBoxesUpright(out, o, c, n, H, W, outScale, I->getLegacyPlusOne(),
                         {});
        continue;
      }
      // Wrapping must precede the clipping, which decides by how close the angle is to zero.
      if (I->getAngleBoundOn() && n > 0) {
        for (uint64_t i = o; i < o + n; ++i) {
          T &a = out.at(i, c + 4);
          if (std::isnan(float(a))) {
            continue;
          }
          // The comparison uses the truncated angle. With bounds -90 and 90, an angle of 100
          // becomes -80, but 90.7 truncates to 90 and stays. A single period is added or
          // subtracted, so an angle several turns away is not brought fully into range.
          const int64_t t = truncSaturated(float(a));
          if (t < I->getAngleBoundLo()) {
            a = addT(a, period);
          } else if (t > I->getAngleBoundHi()) {
            a = subT(a, period);
          }
        }
      }
      clipBoxesRotated(out, o, c, n, H, W, outScale, I->getClipAngleThresh(),
                       I->getLegacyPlusOne());
    }
    o += n;
  }
  T *splits = dataOf<T>(splitsT);
  for (uint64_t b = 0; b < B; ++b) {
    // The number of regions of each image is stored as a T, the element kind the operands share.
    splits[b] = T(float(count[b]));
  }
}

//===----------------------------------------------------------------------===//
// Region-proposal collection
//===----------------------------------------------------------------------===//

/// A gathered proposal: a row of one level's regions.
struct Proposal {
  // Points at the level's tensor instead of copying the row, so gathering stays cheap and only
  // selected rows are copied.
  const Tensor *rois;
  uint64_t row;
};

/// The best \p topN of the gathered \p rows by their \p scores (as many as
/// there are when fewer) into \p selected, in the proposal order: falling
/// score, the lower position first among equals, a score that is not a
/// number behind every other.
template <class Row>
void CollectRpnProposalsHelper(const std::vector<Row> &rows,
                               const std::vector<float> &scores,
                               std::vector<Row> &selected, uint32_t topN) {
  const auto before = [&](uint32_t a, uint32_t b) {
    const float sa = scores[a], sb = scores[b];
    // Both sort algorithms require a strict ordering, which plain comparisons with NaN would
    // break. Scores {NaN, 0.5, 0.5} are ordered as positions 1, 2, 0.
    if (std::isnan(sa) || std::isnan(sb)) {
      return std::isnan(sa) != std::isnan(sb) ? !std::isnan(sa) : a < b;
    }
    if (sa != sb) {
      return sa > sb;
    }
    return a < b;
  };
  std::vector<uint32_t> order(rows.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  uint64_t count = order.size();
  if (count > topN) {
    // Partitioning first moves the best topN to the front without sorting the rest, and the sort
    // below then orders those alone. The surrounding test keeps the nth position inside the range,
    // and the comparison by position makes the outcome the same as a full sort.
    std::nth_element(order.begin(), order.begin() + topN, order.end(), before);
    count = topN;
  }
  std::sort(order.begin(), order.begin() + count, before);
  selected.clear();
  for (uint64_t i = 0; i < count; ++i) {
    selected.push_back(rows[order[i]]);
  }
}

// Gathers the regions of the levels into one list, ranks them together and copies the best into
// the result. Operand 0 is the result, followed by one region tensor per level and then one score
// tensor per level: with 3 levels, 1 to 3 are regions and 4 to 6 their scores.
template <class T>
void collectRpnProposals(const KernelCall &K,
                         const CollectRpnProposalsInst *I) {
  const Instruction *inst = K.instr();
  const int64_t levels = I->getRpnMaxLevel() - I->getRpnMinLevel() + 1;
  // A predicate is an additional operand and must not be counted as a level.
  const uint64_t operands =
      inst->getNumOperands() - (inst->hasPredicate() ? 1 : 0);
  if (!K.check(levels >= 1 && operands == 1 + 2 * uint64_t(levels),
               "the proposals of " + std::to_string(levels) + " levels need " +
                   std::to_string(1 + 2 * levels) + " operands, not " +
                   std::to_string(operands))) {
    return;
  }
  Tensor *resultT = K.tensor(0);
  const uint64_t topN = I->getRpnPostNmsTopN();
  if (!K.check(resultT->dims().size() == 2 && resultT->dims()[0] >= topN,
               "the result does not hold " + std::to_string(topN) +
                   " proposals")) {
    return;
  }
  const uint64_t C = resultT->dims()[1];
  const ElemKind kind = resultT->getElementType();
  std::vector<Proposal> proposals;
  std::vector<float> scores;
  for (int64_t l = 1; l <= levels; ++l) {
    const Tensor *rois = K.tensor(unsigned(l));
    const Tensor *probs = K.tensor(unsigned(levels + l));
    const auto rd = rois->dims(), pd = probs->dims();
    if (!K.check(rois->getElementType() == kind &&
                     probs->getElementType() == kind,
                 "the proposals differ in element kind") ||
        !K.check(rd.size() == 2 && rd[1] == C,
                 "the regions of level " + std::to_string(l) +
                     " are not rows of " + std::to_string(C)) ||
        !K.check(!pd.empty() && pd[0] == rd[0],
                 "level " + std::to_string(l) +
                     " has not one score per region")) {
      return;
    }
    const T *p = dataOf<T>(probs);
    // Stepping by the first stride reads the first score of each row, whatever dimensions follow.
    const uint64_t stride = probs->getType().strides()[0];
    for (uint64_t r = 0; r < rd[0]; ++r) {
      proposals.push_back({rois, r});
      scores.push_back(float(p[r * stride]));
    }
  }
  // The ranking stores positions as 32-bit integers, so a larger list could not be addressed.
  if (!K.check(proposals.size() < (uint64_t(1) << 32), "too many proposals")) {
    return;
  }
  // topN is read from a 32-bit member.
  std::vector<Proposal> selected;
  CollectRpnProposalsHelper(proposals, scores, selected, uint32_t(topN));
  using Bits = BitsOf<T>;
  const View2D<Bits> result = View2D<Bits>::of(resultT);
  for (uint64_t i = 0; i < topN; ++i) {
    // When there are fewer proposals than requested, the remaining rows up to topN are zeroed;
    // rows beyond topN are not touched.
    if (i >= selected.size()) {
      for (uint64_t j = 0; j < C; ++j) {
        result.at(i, j) = 0;
      }
      continue;
    }
    const Proposal &p = selected[i];
    const View2D<const Bits> rows = View2D<const Bits>::of(p.rois);
    for (uint64_t j = 0; j < C; ++j) {
      result.at(i, j) = rows.at(p.row, j);
    }
  }
}

//===----------------------------------------------------------------------===//
// Audio
//===----------------------------------------------------------------------===//

/// The cosines and sines of one bin-sample pair are kept in a table when it
/// has at most this many entries: each window then reuses them.
constexpr uint64_t kMaxPhaseTable = uint64_t(1) << 21;

// Computes a direct discrete Fourier transform of each windowed stretch of samples and stores the
// power or magnitude per bin. There are two paths, with and without a phase table. Both add the
// samples in the same order and round to float after each one, so a change to one accumulation has
// to be made in the other as well.
void audioSpectrogram(const KernelCall &K, const AudioSpectrogramInst *I) {
  Tensor *specT = K.tensor(0);
  const Tensor *inputT = K.tensor(1), *windowT = K.tensor(2);
  const int64_t size = I->getWindowSize(), stride = I->getWindowStride();
  if (!K.check(specT->getElementType() == ElemKind::FloatTy &&
                   inputT->getElementType() == ElemKind::FloatTy &&
                   windowT->getElementType() == ElemKind::FloatTy,
               "the spectrogram runs over float samples only") ||
      !K.check(size >= 1 && size <= (int64_t(1) << 31),
               "the window size " + std::to_string(size) +
                   " is outside 1 to 2^31") ||
      !K.check(stride >= 1, "the window stride " + std::to_string(stride) +
                                " is not positive") ||
      !K.holds(windowT, uint64_t(size), "Window")) {
    return;
  }
  // 16000 samples with a window of 400 and a stride of 160 give 15600 / 160 = 97 whole strides and
  // so 98 windows.
  const int64_t windows = (int64_t(inputT->size()) - size) / stride + 1;
  // The transform length is the window size rounded up to a power of two: 400 becomes 512, which
  // has 257 bins, as if the window were padded with zeros.
  const uint64_t length = uint64_t(1)
                          << uint64_t(std::ceil(std::log2(double(size))));
  const uint64_t bins = length / 2 + 1;
  if (windows <= 0) {
    return;
  }
  // The count truncates toward zero: an input shorter than one window
  // still counts one.
  if (!K.check((uint64_t(windows) - 1) * uint64_t(stride) + uint64_t(size) <=
                   inputT->size(),
               "the input holds " + std::to_string(inputT->size()) +
                   " samples, fewer than a window of " +
                   std::to_string(size)) ||
      !K.check(specT->dims().size() == 2 &&
                   specT->dims()[0] >= uint64_t(windows) &&
                   specT->dims()[1] >= bins,
               "the spectrogram does not hold " + std::to_string(windows) +
                   " windows of " + std::to_string(bins) + " bins")) {
    return;
  }
  const float *input = dataOf<float>(inputT), *window = dataOf<float>(windowT);
  const View2D<float> spec = View2D<float>::of(specT);
  const double twoPi = 6.283185307179586;
  const auto phase = [&](uint64_t k, uint64_t n) {
    // The integer product cannot overflow: with the window limited to 2^31, k is at most 2^30 and
    // n below 2^31.
    return double(k * n) * twoPi / double(length);
  };
  const uint64_t N = uint64_t(size);
  std::vector<float> frame(N, 0.0f), re(bins), im(bins);
  // With the phases of every (sample, bin) pair in a table, the bins of a
  // window are summed side by side, each over the samples in order.
  if (bins * N <= kMaxPhaseTable) {
    // A row of the table is one sample and its columns are the bins, so the inner loop below walks
    // contiguous memory. A window of 400 with 257 bins needs 102800 entries and is well within the
    // limit.
    std::vector<double> cosines(bins * N), sines(bins * N);
    for (uint64_t n = 0; n < N; ++n) {
      for (uint64_t k = 0; k < bins; ++k) {
        cosines[n * bins + k] = std::cos(phase(k, n));
        sines[n * bins + k] = std::sin(phase(k, n));
      }
    }
    for (int64_t w = 0; w < windows; ++w) {
      const float *samples = input + uint64_t(w) * uint64_t(stride);
      for (uint64_t n = 0; n < N; ++n) {
        frame[n] = samples[n] * window[n];
      }
      std::fill(re.begin(), re.end(), 0.0f);
      std::fill(im.begin(), im.end(), 0.0f);
      for (uint64_t n = 0; n < N; ++n) {
        const double f = double(frame[n]);
        const double *c = &cosines[n * bins], *s = &sines[n * bins];
        for (uint64_t k = 0; k < bins; ++k) {
          // The product and sum are formed in double but stored back as float after each sample;
          // keeping the running sum in double would give different low bits.
          re[k] = float(double(re[k]) + c[k] * f);
          im[k] = float(double(im[k]) - s[k] * f);
        }
      }
      for (uint64_t k = 0; k < bins; ++k) {
        const float p = re[k] * re[k] + im[k] * im[k];
        spec.at(uint64_t(w), k) = I->getMagnitudeSquared() ? p : std::sqrt(p);
      }
    }
    return;
  }
  for (int64_t w = 0; w < windows; ++w) {
    const float *samples = input + uint64_t(w) * uint64_t(stride);
    for (uint64_t n = 0; n < N; ++n) {
      frame[n] = samples[n] * window[n];
    }
    // Past the table limit the phases are recomputed for each window, which trades time for not
    // having to hold bins * N entries twice.
    for (uint64_t k = 0; k < bins; ++k) {
      float r = 0.0f, i = 0.0f;
      for (uint64_t n = 0; n < N; ++n) {
        r = float(double(r) + std::cos(phase(k, n)) * double(frame[n]));
        i = float(double(i) - std::sin(phase(k, n)) * double(frame[n]));
      }
      const float p = r * r + i * i;
      spec.at(uint64_t(w), k) = I->getMagnitudeSquared() ? p : std::sqrt(p);
    }
  }
}

/// The log of a filter energy of zero: the float nearest ln(2^-126).
constexpr float kLogOfZeroEnergy = -87.33654785f;

// For each spectrogram row, sums the square roots of the bins under each filter with that filter's
// weights, takes the logarithm and multiplies by the DCT matrix. The ranges are validated in full
// beforehand, so the computing loops index bins and weights without checks.
void mfcc(const KernelCall &K, const MFCCInst *I) {
  Tensor *coefT = K.tensor(0);
  const Tensor *specT = K.tensor(1), *melWeightsT = K.tensor(2),
               *rangesT = K.tensor(3), *dctT = K.tensor(4);
  if (!K.check(coefT->getElementType() == ElemKind::FloatTy &&
                   specT->getElementType() == ElemKind::FloatTy &&
                   melWeightsT->getElementType() == ElemKind::FloatTy &&
                   dctT->getElementType() == ElemKind::FloatTy,
               "the MFCC runs over float spectrograms only") ||
      !K.isIndex(rangesT->getElementType(), "mel ranges") ||
      !K.check(specT->dims().size() == 2, "the spectrogram is not 2-D")) {
    return;
  }
  const uint64_t W = specT->dims()[0], bins = specT->dims()[1];
  const uint64_t F = uint64_t(std::max<int64_t>(0, I->getFilterBankCount()));
  const uint64_t C = uint64_t(std::max<int64_t>(0, I->getNumCoefficients()));
  if (W == 0 || C == 0) {
    return;
  }
  const IndexView ranges(rangesT);
  if (!K.check(coefT->dims().size() == 2 && coefT->dims()[0] >= W &&
                   coefT->dims()[1] >= C,
               "the coefficients do not hold the rows of the spectrogram") ||
      !K.holds(rangesT, 2 * F, "MelRanges")) {
    return;
  }
  // Without filters the matrix is not read, so its shape does not matter; the coefficients then
  // come out as 0.
  if (F > 0 && !K.check(dctT->dims().size() == 2 && dctT->dims()[0] >= C &&
                            dctT->dims()[1] >= F,
                        "the DCT matrix is smaller than the coefficients by "
                        "the filters")) {
    return;
  }
  uint64_t weightsNeeded = 0;
  for (uint64_t i = 0; i < F; ++i) {
    const int64_t first = ranges[2 * i], last = ranges[2 * i + 1];
    // A range that ends before it starts is an empty filter: it uses no weights, and its bounds
    // need not lie inside the spectrogram.
    if (first > last) {
      continue;
    }
    if (!K.require(first >= 0 && uint64_t(last) < bins, [&] {
          return std::string("filter " + std::to_string(i) + " covers bins " +
                             std::to_string(first) + " to " +
                             std::to_string(last) + " of " +
                             std::to_string(bins));
        })) {
      return;
    }
    // Weights are packed back to back with inclusive ranges: 2 to 4 and 3 to 3 need 3 + 1 = 4
    // weights.
    weightsNeeded += uint64_t(last - first + 1);
  }
  if (!K.holds(melWeightsT, weightsNeeded, "MelWeights")) {
    return;
  }
  const View2D<const float> spec = View2D<const float>::of(specT),
                            dct = View2D<const float>::of(dctT);
  const View2D<float> coef = View2D<float>::of(coefT);
  const float *melWeights = dataOf<float>(melWeightsT);
  std::vector<float> energies(F, 0.0f);
  for (uint64_t w = 0; w < W; ++w) {
    // Runs on through the packed weights from filter to filter and restarts for each window, since
    // windows share the weights.
    uint64_t j = 0;
    for (uint64_t i = 0; i < F; ++i) {
      float sum = 0.0f;
      for (int64_t b = ranges[2 * i]; b <= ranges[2 * i + 1]; ++b, ++j) {
        sum = sum + std::sqrt(spec.at(w, uint64_t(b))) * melWeights[j];
      }
      // An empty or silent filter would give a logarithm of minus infinity, which would then
      // spread through the DCT into the coefficients; the constant stands in for it.
      energies[i] = sum == 0.0f ? kLogOfZeroEnergy : std::log(sum);
    }
    for (uint64_t k = 0; k < C; ++k) {
      float acc = 0.0f;
      for (uint64_t i = 0; i < F; ++i) {
        acc = acc + dct.at(k, i) * energies[i];
      }
      coef.at(w, k) = acc;
    }
  }
}

//===----------------------------------------------------------------------===//
// Sparse-feature utilities
//===----------------------------------------------------------------------===//

template <class T>
void batchSparseToDense(const KernelCall &K, const BatchSparseToDenseInst *I) {
  // Row r of the result takes the next L[r] entries of the flat indices and values. Lengths {2, 1}
  // with indices {0, 3, 1} write (0, 0), (0, 3) and (1, 1); the other cells keep the default.
  Tensor *destT = K.tensor(0);
  const Tensor *lengthsT = K.tensor(1), *indicesT = K.tensor(2),
               *valuesT = K.tensor(3);
  const uint64_t denseLastDim = I->getDenseLastDim();
  const IndexView L(lengthsT), X(indicesT);
  const uint64_t B = L.size(), N = X.size();
  if (!K.check(valuesT->getElementType() == destT->getElementType(),
               "the values and the result differ in element kind") ||
      !K.check(destT->dims().size() == 2 && destT->dims()[0] >= B &&
                   destT->dims()[1] >= denseLastDim,
               "the result does not hold " + std::to_string(B) + " rows of " +
                   std::to_string(denseLastDim)) ||
      !K.holds(valuesT, N, "Values")) {
    return;
  }
  // The default is written before the lengths are checked, so a call that fails on them leaves a
  // result filled with the default.
  destT->getHandle<T>().clear(T(I->getDefaultValue()));
  uint64_t sum = 0;
  for (uint64_t r = 0; r < B; ++r) {
    if (!K.require(L[r] >= 0, [&] {
          return std::string("length " + std::to_string(L[r]) + " of row " +
                             std::to_string(r) + " is negative");
        })) {
      return;
    }
    sum += uint64_t(L[r]);
  }
  // This equality is what keeps p inside the indices and values in the loop below, which does not
  // test it again.
  if (!K.check(sum == N, "the lengths add up to " + std::to_string(sum) +
                             " but there are " + std::to_string(N) +
                             " indices")) {
    return;
  }
  using Bits = BitsOf<T>;
  const View2D<Bits> dest = View2D<Bits>::of(destT);
  const Bits *values = dataOf<Bits>(valuesT);
  uint64_t p = 0;
  for (uint64_t r = 0; r < B; ++r) {
    for (int64_t k = 0; k < L[r]; ++k, ++p) {
      const int64_t c = X[p];
      if (!K.require(c >= 0 && uint64_t(c) < denseLastDim, [&] {
            return std::string("index " + std::to_string(c) + " at position " +
                               std::to_string(p) + " is outside the " +
                               std::to_string(denseLastDim) + " columns");
          })) {
        return;
      }
      // If a row names a column twice, the later value wins.
      dest.at(r, uint64_t(c)) = values[p];
    }
  }
}

// Spreads compact data rows over the examples marked present and leaves zeros for the rest: an
// indicator of {1, 0, 1} with rows a and b gives a, 0, b. It works on bytes, so the element kind
// does not matter as long as both tensors share the row layout.
void fillExamplesWithIndicator(const KernelCall &K) {
  Tensor *destT = K.tensor(0);
  const Tensor *dataT = K.tensor(1), *indicatorT = K.tensor(2);
  const ElemKind ik = indicatorT->getElementType();
  if (!K.check(isIndexKind(ik) || ik == ElemKind::BoolTy,
               "the indicator is not index32, index64 or bool") ||
      !K.check(!dataT->dims().empty(), "the data have no dimension")) {
    return;
  }
  const IndexView indicator(indicatorT);
  const uint64_t N = indicator.size();
  destT->zero();
  uint64_t present = 0;
  for (uint64_t k = 0; k < N; ++k) {
    present += indicator[k] != 0;
  }
  const uint64_t rowBytes =
      rowWidth(dataT) * Type::getElementSize(dataT->getElementType());
  // The source pointer advances once per present example, so exactly this many rows must exist for
  // it to stay within the data.
  if (!K.check(dataT->dims()[0] == present,
               "the data have " + std::to_string(dataT->dims()[0]) +
                   " rows for " + std::to_string(present) +
                   " present examples") ||
      !K.check(destT->getSizeInBytes() >= N * rowBytes,
               "the result does not hold " + std::to_string(N) + " rows")) {
    return;
  }
  const char *src = dataT->getUnsafePtr();
  char *dst = destT->getUnsafePtr();
  for (uint64_t k = 0; k < N; ++k) {
    if (indicator[k] != 0 && rowBytes) {
      std::memcpy(dst + k * rowBytes, src, rowBytes);
      src += rowBytes;
    }
  }
}

// Builds one row per length with a slot for each id in the mask. Mask {7, 3}, one row and indices
// {3, 9} give the default in slot 0 and the first value in slot 1; id 9 is not in the mask and is
// dropped.
void sparseToDenseMask(const KernelCall &K, const SparseToDenseMaskInst *I) {
  Tensor *destT = K.tensor(0);
  const Tensor *indicesT = K.tensor(1), *valuesT = K.tensor(2),
               *defaultT = K.tensor(3), *lengthsT = K.tensor(4);
  if (!K.isIndex(indicesT->getElementType(), "indices") ||
      !K.isIndex(lengthsT->getElementType(), "lengths")) {
    return;
  }
  const llvm::ArrayRef<unsigned> mask = I->getMask();
  // Keys are 32-bit ids widened, so the map's reserved keys never occur.
  llvm::DenseMap<uint64_t, uint64_t> slotOf;
  slotOf.reserve(mask.size());
  for (uint64_t p = 0; p < mask.size(); ++p) {
    // If the mask repeats an id, its last position receives the value and the earlier ones keep
    // the default.
    slotOf[uint64_t(mask[p])] = p;
  }
  // The default tensor defines the slot: its size in bytes is the unit in which values and result
  // are addressed.
  const uint64_t slot = defaultT->getSizeInBytes();
  const IndexView X(indicesT), L(lengthsT);
  // A lengths tensor without dimensions describes a single row.
  const uint64_t B = lengthsT->dims().empty() ? 1 : lengthsT->dims()[0];
  if (B == 0) {
    return;
  }
  const uint64_t M = mask.size(), rowBytes = M * slot, K_ = X.size();
  if (!K.check(destT->getSizeInBytes() >= B * rowBytes,
               "the result does not hold " + std::to_string(B) + " rows of " +
                   std::to_string(M) + " slots") ||
      !K.check(valuesT->getSizeInBytes() >= K_ * slot,
               "the values do not hold one slot per index")) {
    return;
  }
  const char *values = valuesT->getUnsafePtr();
  const char *dflt = defaultT->getUnsafePtr();
  char *row = destT->getUnsafePtr();
  uint64_t m = 0;
  for (uint64_t b = 0; b < B; ++b, row += rowBytes) {
    if (slot) {
      // The row is filled with defaults before the values are copied in, so this must precede the
      // loop over the indices, which would otherwise be overwritten.
      for (uint64_t p = 0; p < M; ++p) {
        std::memcpy(row + p * slot, dflt, slot);
      }
    }
    const int64_t n = L[b];
    // Comparing with the remainder instead of adding avoids an overflow for a huge length. The
    // subtraction cannot wrap, since earlier rows passed the same test and m is at most K_.
    if (!K.require(n >= 0 && uint64_t(n) <= K_ - m, [&] {
          return std::string("length " + std::to_string(n) + " of row " +
                             std::to_string(b) +
                             " is negative or runs past the " +
                             std::to_string(K_) + " indices");
        })) {
      return;
    }
    for (int64_t k = 0; k < n; ++k, ++m) {
      const int64_t id = X[m];
      // Ids outside the 32-bit range cannot be in the mask and are skipped without an error. The
      // loop header still advances m, so later ids stay paired with their values.
      if (id < 0 || id > int64_t(std::numeric_limits<uint32_t>::max())) {
        continue;
      }
      auto it = slotOf.find(uint64_t(id));
      if (it != slotOf.end() && slot) {
        std::memcpy(row + it->second * slot, values + m * slot, slot);
      }
    }
  }
}

// Regroups values by label in two passes: the first counts the values per label and proves that
// the counts are equal, the second distributes them. Nothing is written until the first pass and
// the size checks have succeeded.
void sparseLabelSplit(const KernelCall &K, const SparseLabelSplitInst *I) {
  Tensor *labelValuesT = K.tensor(0), *exampleIdsT = K.tensor(1),
         *offsetMapT = K.tensor(2);
  const Tensor *lengthsT = K.tensor(3), *indicesT = K.tensor(4),
               *valuesT = K.tensor(5);
  if (!K.isIndex(lengthsT->getElementType(), "lengths") ||
      !K.isIndex(indicesT->getElementType(), "label ids") ||
      !K.isIndex(exampleIdsT->getElementType(), "example ids") ||
      !K.isIndex(offsetMapT->getElementType(), "gradient offsets") ||
      !K.check(Type::getElementSize(valuesT->getElementType()) == 4 &&
                   labelValuesT->getElementType() == valuesT->getElementType(),
               "the label split moves 32-bit values of one kind only")) {
    return;
  }
  const IndexView L(lengthsT), X(indicesT);
  const uint64_t N = X.size(), labels = I->getNumLabels();
  uint64_t sum = 0;
  for (uint64_t r = 0; r < L.size(); ++r) {
    if (!K.require(L[r] >= 0, [&] {
          return std::string("length " + std::to_string(L[r]) + " of example " +
                             std::to_string(r) + " is negative");
        })) {
      return;
    }
    sum += uint64_t(L[r]);
  }
  if (!K.check(sum == N, "the lengths add up to " + std::to_string(sum) +
                             " but there are " + std::to_string(N) +
                             " label ids") ||
      !K.check(valuesT->size() == N,
               "there are " + std::to_string(N) + " label ids but " +
                   std::to_string(valuesT->size()) + " values")) {
    return;
  }
  if (N == 0) {
    return;
  }
  if (!K.check(labels > 0, "NumLabels is 0")) {
    return;
  }
  // The division may leave a remainder, but the counts below must each equal this quotient, and
  // they add up to N, so an uneven total is rejected there.
  const uint64_t perRow = N / labels;
  std::vector<uint64_t> next(labels, 0);
  for (uint64_t p = 0; p < N; ++p) {
    const int64_t t = X[p];
    if (!K.require(t >= 0 && uint64_t(t) < labels, [&] {
          return std::string("label id " + std::to_string(t) + " at position " +
                             std::to_string(p) + " is outside the " +
                             std::to_string(labels) + " labels");
        })) {
      return;
    }
    ++next[t];
  }
  for (uint64_t t = 0; t < labels; ++t) {
    if (!K.require(next[t] == perRow, [&] {
          return std::string("label " + std::to_string(t) + " has " +
                             std::to_string(next[t]) + " values where " +
                             std::to_string(perRow) +
                             " are expected: Unexpected number of values at " +
                             std::to_string(t));
        })) {
      return;
    }
  }
  const auto fits = [&](const Tensor *T) {
    return T->dims().size() == 2 && T->dims()[0] >= labels &&
           T->dims()[1] >= perRow;
  };
  if (!K.check(fits(labelValuesT) && fits(exampleIdsT),
               "the label values or example ids are not " +
                   std::to_string(labels) + " rows of " +
                   std::to_string(perRow)) ||
      !K.holds(offsetMapT, N, "GradientOffsetMap")) {
    return;
  }
  // The counters are reused as the next free column of each label, so they have to start again
  // from 0.
  std::fill(next.begin(), next.end(), 0);
  const View2D<uint32_t> labelValues = View2D<uint32_t>::of(labelValuesT);
  const auto es = exampleIdsT->getType().strides();
  const IndexWriter exampleIds(exampleIdsT), offsetMap(offsetMapT);
  const uint32_t *values = dataOf<uint32_t>(valuesT);
  uint64_t p = 0;
  for (uint64_t r = 0; r < L.size(); ++r) {
    for (int64_t k = 0; k < L[r]; ++k, ++p) {
      // Lengths {1, 3} with labels {0, 1, 1, 0} give label 0 the values at positions 0 and 3 from
      // examples 0 and 1, and label 1 those at 1 and 2, both from example 1. The offsets written
      // are {0, 0, 1, 1}: the column each value went to.
      const uint64_t t = uint64_t(X[p]), c = next[t]++;
      offsetMap.set(p, int64_t(c));
      labelValues.at(t, c) = values[p];
      exampleIds.set(t * es[0] + c * es[1], int64_t(r));
    }
  }
}

// Turns lengths into pairs of start and length: {2, 0, 3} becomes (0, 2), (2, 0), (2, 3). The
// lengths are checked in a pass of their own, so a negative one is reported before a pair is
// written.
void lengthsToRanges(const KernelCall &K) {
  Tensor *destT = K.tensor(0);
  const Tensor *lengthsT = K.tensor(1);
  if (!K.isIndex(lengthsT->getElementType(), "lengths") ||
      !K.isIndex(destT->getElementType(), "ranges")) {
    return;
  }
  const IndexView L(lengthsT);
  const uint64_t N = L.size();
  if (!K.check(destT->dims().size() == 2 && destT->dims()[0] >= N &&
                   destT->dims()[1] >= 2,
               "the ranges do not hold " + std::to_string(N) + " pairs")) {
    return;
  }
  const auto ds = destT->getType().strides();
  const IndexWriter dest(destT);
  for (uint64_t i = 0; i < N; ++i) {
    if (!K.require(L[i] >= 0, [&] { return negativeLength(L[i], i); })) {
      return;
    }
  }
  // Kept unsigned so that a sum beyond 32 bits wraps, which is defined, where a signed counter
  // would overflow.
  uint32_t offset = 0;
  for (uint64_t i = 0; i < N; ++i) {
    const int32_t length = int32_t(L[i]);
    dest.set(i * ds[0], int32_t(offset));
    dest.set(i * ds[0] + ds[1], length);
    offset += uint32_t(length);
  }
}

// Writes a run counting up from 0 for each length: {3, 1} into 6 elements gives 0, 1, 2, 0, 0, 0,
// the last two being the zeroed tail.
void lengthsRangeFill(const KernelCall &K) {
  Tensor *destT = K.tensor(0);
  const Tensor *lengthsT = K.tensor(1);
  if (!K.isIndex(lengthsT->getElementType(), "lengths") ||
      !K.isIndex(destT->getElementType(), "the range fill")) {
    return;
  }
  const IndexView L(lengthsT);
  const IndexWriter dest(destT);
  for (uint64_t i = 0; i < L.size(); ++i) {
    // The test is made on the narrowed value because the fill below loops over that same value.
    if (!K.require(int32_t(L[i]) >= 0,
                   [&] { return negativeLength(int32_t(L[i]), i); })) {
      return;
    }
  }
  uint64_t position = 0;
  for (uint64_t i = 0; i < L.size(); ++i) {
    const int32_t n = int32_t(L[i]);
    // position does not exceed the result's size, so the remainder cannot wrap. The test is made
    // run by run: if the total is too long, the runs that fitted are already written.
    if (!K.require(uint64_t(n) <= dest.size() - position, [&] {
          return std::string("the lengths fill more than the " +
                             std::to_string(dest.size()) +
                             " elements of the result");
        })) {
      return;
    }
    for (int32_t m = 0; m < n; ++m) {
      dest.set(position + uint64_t(m), m);
    }
    position += uint64_t(n);
  }
  // Past the runs the result is 0, whatever its buffer held before.
  for (; position < dest.size(); ++position) {
    dest.set(position, 0);
  }
}

// Replaces each value by the number of boundaries below it, found by binary search, which needs
// the boundaries in rising order. Boundaries {1, 3, 5} send 0 to bucket 0, 3 to 1, 3.5 to 2 and 6
// to 3. Without boundaries the bucket is 0.
void bucketize(const KernelCall &K, const BucketizeInst *I) {
  Tensor *destT = K.tensor(0);
  const Tensor *srcT = K.tensor(1);
  if (!K.check(srcT->getElementType() == ElemKind::FloatTy,
               "bucketize reads float values only") ||
      !K.isIndex(destT->getElementType(), "buckets") ||
      !K.holds(destT, srcT->size(), "Dest")) {
    return;
  }
  const llvm::ArrayRef<float> bounds = I->getBoundaries();
  const float *src = dataOf<float>(srcT);
  const IndexWriter dest(destT);
  const uint64_t n = srcT->size();
  for (uint64_t i = 0; i < n; ++i) {
    // The first boundary that is not below the value.
    uint64_t first = 0, count = bounds.size();
    while (count > 0) {
      const uint64_t half = count / 2, mid = first + half;
      // For 3.5 in {1, 3, 5} the middle 3 is below it, so the search moves to position 2 with one
      // boundary left; 5 is not below it and the search ends at 2. A NaN fails each comparison and
      // ends in bucket 0.
      if (src[i] > bounds[mid]) {
        first = mid + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    dest.set(i, int64_t(first));
  }
}

//===----------------------------------------------------------------------===//
// Gaussian fill
//===----------------------------------------------------------------------===//

/// The generator's seed: \p seed truncated toward zero modulo 2^32; 0 for
/// a seed that is not finite.
uint32_t gaussianSeed(float seed) {
  if (!std::isfinite(seed)) {
    return 0;
  }
  // fmod keeps the sign of its argument, so negative seeds need the shift below: -1.5 truncates to
  // -1 and becomes 4294967295. Reducing first matters because converting an out-of-range double to
  // uint32 is undefined.
  double m = std::fmod(std::trunc(double(seed)), 4294967296.0);
  if (m < 0) {
    m += 4294967296.0;
  }
  return uint32_t(m);
}

// Fills the tensor with normally distributed values by the polar method, which yields two values
// per accepted pair. The generator is created afresh from the seed on each call, so equal seeds
// repeat the same values.
void gaussianFill(const KernelCall &K, const GaussianFillInst *I) {
  Tensor *destT = K.tensor(0);
  if (!K.check(destT->getElementType() == ElemKind::Float16Ty,
               "the Gaussian fill writes float16 only")) {
    return;
  }
  std::mt19937 gen(gaussianSeed(I->getSeed()));
  const auto uniform = [&]() {
    // The largest 32-bit draws round up to 2^32 as a float and would give exactly 1; the
    // replacement is the largest float below 1, which keeps the range half open.
    const float u = float(gen()) / 4294967296.0f;
    return u >= 1.0f ? 0.99999994f : u;
  };
  const float mean = I->getMean(), scale = I->getScale();
  bool saved = false;
  float savedValue = 0.0f;
  Handle<float16> dest = destT->getHandle<float16>();
  for (float16 &e : dest) {
    float z;
    if (saved) {
      z = savedValue;
      saved = false;
    } else {
      float x, y, r;
      do {
        // u1 is drawn before u2, and the pair is redrawn together on rejection. Swapping or
        // merging the draws would change the values produced for a given seed.
        const float u1 = uniform(), u2 = uniform();
        x = 2.0f * u1 - 1.0f;
        y = 2.0f * u2 - 1.0f;
        // Points outside the unit circle are rejected to keep the direction uniform, and 0 is
        // rejected because the logarithm and the division below need r > 0. With r at most 1 the
        // logarithm is not positive, so the square root's argument is not negative.
        r = y * y + x * x;
      } while (r > 1.0f || r == 0.0f);
      const float m = std::sqrt(-2.0f * std::log(r) / r);
      z = y * m;
      // The second value of the pair serves the next element; with an odd number of elements the
      // last one is dropped.
      savedValue = x * m;
      saved = true;
    }
    e = float16(z * scale + mean);
  }
}

} // namespace

//===----------------------------------------------------------------------===//
// Entry points
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdNonMaxSuppressionInst(
    const NonMaxSuppressionInst *I) {
  // The temporary KernelCall lives until the end of the full expression and so covers the whole
  // run of the kernel. The kernels return nothing: failures are raised through it.
  nonMaxSuppression(KernelCall(*this, I), I);
}

void BoundInterpreterFunction::fwdTFLiteDetectionPostProcessInst(
    const TFLiteDetectionPostProcessInst *I) {
  tfliteDetectionPostProcess(KernelCall(*this, I), I);
}

void BoundInterpreterFunction::fwdROIAlignInst(const ROIAlignInst *I) {
  KernelCall K(*this, I);
  // The feature map's kind selects the instantiation; the kernel then requires the boxes and the
  // result to have the same kind.
  const ElemKind kind = K.kind(1);
  // The tag carries the element type, and decltype recovers it as the template argument. A false
  // return means that the kind is not among those listed and the kernel did not run.
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        roiAlign<typename decltype(tag)::type>(K, I);
      })) {
    K.unsupported(kind, "a feature map");
  }
}

void BoundInterpreterFunction::fwdBBoxTransformInst(
    const BBoxTransformInst *I) {
  KernelCall K(*this, I);
  // Operand 2, the regions, selects the element type, since operands 0 and 1 are outputs; the
  // kernel compares the others with it.
  const ElemKind kind = K.kind(2);
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        bboxTransform<typename decltype(tag)::type>(K, I);
      })) {
    K.unsupported(kind, "regions");
  }
}

void BoundInterpreterFunction::fwdCollectRpnProposalsInst(
    const CollectRpnProposalsInst *I) {
  KernelCall K(*this, I);
  // Checked before operand 1 is asked for its kind; the kernel's own count check comes too late
  // for that.
  if (I->getNumOperands() < 2) {
    K.fail("the proposal collection has no levels");
    return;
  }
  const ElemKind kind = K.kind(1);
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        collectRpnProposals<typename decltype(tag)::type>(K, I);
      })) {
    K.unsupported(kind, "proposals");
  }
}

void BoundInterpreterFunction::fwdAudioSpectrogramInst(
    const AudioSpectrogramInst *I) {
  audioSpectrogram(KernelCall(*this, I), I);
}

void BoundInterpreterFunction::fwdMFCCInst(const MFCCInst *I) {
  mfcc(KernelCall(*this, I), I);
}

void BoundInterpreterFunction::fwdGaussianFillInst(const GaussianFillInst *I) {
  gaussianFill(KernelCall(*this, I), I);
}

void BoundInterpreterFunction::fwdExternalFunctionCallInst(
    const ExternalFunctionCallInst *I) {
  // The interpreter has no way to call out; the run ends, the process stays.
  reportError(I, "ExternalFunctionCallInst is not supported yet");
}

void BoundInterpreterFunction::fwdBatchSparseToDenseInst(
    const BatchSparseToDenseInst *I) {
  KernelCall K(*this, I);
  // The index kinds are verified here because the kernel builds its index views over both operands
  // at once, without a check of its own.
  if (!K.isIndex(K.kind(1), "lengths") || !K.isIndex(K.kind(2), "indices")) {
    return;
  }
  const ElemKind kind = K.kind(0);
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        batchSparseToDense<typename decltype(tag)::type>(K, I);
      })) {
    K.unsupported(kind, "a result");
  }
}

void BoundInterpreterFunction::fwdFillExamplesWithIndicatorInst(
    const FillExamplesWithIndicatorInst *I) {
  fillExamplesWithIndicator(KernelCall(*this, I));
}

void BoundInterpreterFunction::fwdSparseToDenseMaskInst(
    const SparseToDenseMaskInst *I) {
  sparseToDenseMask(KernelCall(*this, I), I);
}

void BoundInterpreterFunction::fwdSparseLabelSplitInst(
    const SparseLabelSplitInst *I) {
  sparseLabelSplit(KernelCall(*this, I), I);
}

void BoundInterpreterFunction::fwdLengthsToRangesInst(
    const LengthsToRangesInst *I) {
  lengthsToRanges(KernelCall(*this, I));
}

void BoundInterpreterFunction::fwdLengthsRangeFillInst(
    const LengthsRangeFillInst *I) {
  lengthsRangeFill(KernelCall(*this, I));
}

void BoundInterpreterFunction::fwdBucketizeInst(const BucketizeInst *I) {
  bucketize(KernelCall(*this, I), I);
}

} // namespace tarq

// Object-detection post-processing: non-maximum suppression in its ONNX and
// single-class forms, and the TFLite detection post-processing with its
// per-class ("regular") and class-agnostic ("fast") suppression. Neither
// allocates: their working lists live in the instructions' scratch buffers.

#include <stdlib.h>

#include "libjit_defs.h"

namespace {

//===----------------------------------------------------------------------===//
// Non-maximum suppression
//===----------------------------------------------------------------------===//

struct Box {
  float v0, v1, v2, v3;
};

/// A candidate of one class: its score and box number. Scratch holds two
/// lists of these per call, 16 bytes an entry on every target.
struct ClassBox {
  float score;
  size_t index;
};
static_assert(sizeof(ClassBox) <= 16, "the scratch reserves 16 bytes a box");

/// (min, max) of a pair.
LIBJIT_INLINE void maxMin(float a, float b, float &lo, float &hi) {
  if (a >= b) {
    lo = b;
    hi = a;
  } else {
    lo = a;
    hi = b;
  }
}

struct Extent {
  float xmin, xmax, ymin, ymax;
};

LIBJIT_INLINE Extent extentOf(const Box &b, bool centerPoint) {
  Extent e;
  if (centerPoint) {
    e.xmin = b.v0 - b.v2 / 2;
    e.xmax = b.v0 + b.v2 / 2;
    e.ymin = b.v1 - b.v3 / 2;
    e.ymax = b.v1 + b.v3 / 2;
  } else {
    maxMin(b.v0, b.v2, e.xmin, e.xmax);
    maxMin(b.v1, b.v3, e.ymin, e.ymax);
  }
  return e;
}

/// Whether the selected box suppresses the candidate: their intersection
/// exceeds the threshold times their union (no division, so boxes that
/// only touch never overlap).
bool checkIOU(const Box &sel, const Box &cand, float iouThreshold,
              bool centerPoint) {
  Extent s = extentOf(sel, centerPoint), c = extentOf(cand, centerPoint);
  float xMin = s.xmin > c.xmin ? s.xmin : c.xmin;
  float yMin = s.ymin > c.ymin ? s.ymin : c.ymin;
  float xMax = s.xmax < c.xmax ? s.xmax : c.xmax;
  float yMax = s.ymax < c.ymax ? s.ymax : c.ymax;
  float w = xMax - xMin > 0 ? xMax - xMin : 0;
  float h = yMax - yMin > 0 ? yMax - yMin : 0;
  float intersection = w * h;
  if (intersection == 0)
    return false;
  float areaS = (s.xmax - s.xmin) * (s.ymax - s.ymin);
  float areaC = (c.xmax - c.xmin) * (c.ymax - c.ymin);
  return intersection > iouThreshold * (areaS + areaC - intersection);
}

/// Falling scores, equal scores by box number: a total order, so the
/// selections do not depend on the sort.
int byFallingScore(const void *va, const void *vb) {
  const ClassBox *a = static_cast<const ClassBox *>(va);
  const ClassBox *b = static_cast<const ClassBox *>(vb);
  if (a->score != b->score)
    return a->score > b->score ? -1 : 1;
  if (a->index != b->index)
    return a->index < b->index ? -1 : 1;
  return 0;
}

/// The padding record of a batch: its score and the triple it writes.
struct OutBox {
  float classValue;
  size_t batchIndex, classIndex, boxIndex;
};

template <typename T>
void libjit_nms_generic(T *indices, T *numDetected, const float *boxTensor,
                        const dim_t *boxTensorDims, dim_t boxTensorDimSize,
                        const float *scoresTensor,
                        const dim_t *scoresTensorDims,
                        dim_t scoresTensorDimSize,
                        const dim_t *resultTensorDims,
                        dim_t resultTensorDimSize, unsigned centerPointBox,
                        unsigned maxOutputBoxesPerClass, float iouThreshold,
                        float scoreThreshold, bool isV4, void *scratch) {
  const dim_t numBoxes = boxTensorDims[boxTensorDimSize - 2];
  dim_t numBatches = 1, numClasses = 1, maxOutputPerBatch;
  if (isV4) {
    maxOutputPerBatch = resultTensorDims[resultTensorDimSize - 1];
  } else {
    numBatches = boxTensorDims[boxTensorDimSize - 3];
    numClasses = scoresTensorDims[scoresTensorDimSize - 2];
    LIBJIT_ASSERT(scoresTensorDims[scoresTensorDimSize - 1] == numBoxes,
                  "Mismatch between number of scores and number of boxes.");
    LIBJIT_ASSERT(scoresTensorDims[scoresTensorDimSize - 3] == numBatches,
                  "Scores and Box Batch Dimensions don't match.");
    maxOutputPerBatch =
        numBatches ? resultTensorDims[resultTensorDimSize - 2] / numBatches
                   : 0;
  }
  const bool centerPoint = centerPointBox != 0;
  const dim_t columns = isV4 ? 1 : 3;
  ClassBox *candidates = static_cast<ClassBox *>(scratch);
  ClassBox *selected = candidates + numBoxes;
  const Box *boxes = reinterpret_cast<const Box *>(boxTensor);

  // out runs over the output rows of all batches.
  dim_t out = 0;
  auto write = [&](size_t b, size_t c, size_t box) {
    if (isV4) {
      indices[out] = T(box);
    } else {
      indices[columns * out] = T(b);
      indices[columns * out + 1] = T(c);
      indices[columns * out + 2] = T(box);
    }
    out++;
  };
  for (dim_t b = 0; b < numBatches; b++) {
    const Box *batchBoxes = boxes + b * numBoxes;
    const float *batchScores = scoresTensor + b * numClasses * numBoxes;
    dim_t detectedPerBatch = 0;
    OutBox pad = {numBoxes ? batchScores[0] : 0.0f, b, 0, 0};
    for (dim_t c = 0; c < numClasses; c++) {
      const float *scores = batchScores + c * numBoxes;
      dim_t numCandidates = 0;
      for (dim_t i = 0; i < numBoxes; i++)
        if (scores[i] > scoreThreshold)
          candidates[numCandidates++] = {scores[i], i};
      qsort(candidates, numCandidates, sizeof(ClassBox), byFallingScore);
      float tScore = pad.classValue;
      size_t lastBox = 0;
      dim_t numSelected = 0;
      // A class stops at its quota (none for a quota of 0) or when the
      // batch's output rows are full.
      for (dim_t k = 0; k < numCandidates; k++) {
        if (numSelected >= maxOutputBoxesPerClass ||
            detectedPerBatch >= maxOutputPerBatch)
          break;
        const ClassBox &cand = candidates[k];
        bool suppressed = false;
        for (dim_t s = 0; s < numSelected && !suppressed; s++)
          suppressed = checkIOU(batchBoxes[selected[s].index],
                                batchBoxes[cand.index], iouThreshold,
                                centerPoint);
        if (suppressed)
          continue;
        selected[numSelected++] = cand;
        write(b, c, cand.index);
        detectedPerBatch++;
        tScore = cand.score;
        lastBox = cand.index;
      }
      if (tScore < pad.classValue) {
        pad.classValue = tScore;
        pad.classIndex = c;
        pad.boxIndex = lastBox;
      }
    }
    for (dim_t i = detectedPerBatch; i < maxOutputPerBatch; i++)
      write(pad.batchIndex, pad.classIndex, pad.boxIndex);
    for (dim_t i = 0; i < maxOutputBoxesPerClass; i++)
      numDetected[b * maxOutputBoxesPerClass + i] = T(detectedPerBatch);
  }
}

//===----------------------------------------------------------------------===//
// TFLite detection post-processing
//===----------------------------------------------------------------------===//

/// The encoded boxes decoded against their anchors on demand: the boxes
/// operand is an input and stays as it came.
struct BoxDecoder {
  const float *boxes, *anchors;
  float yScaleInv, xScaleInv, hScaleInv, wScaleInv;

  /// (ymin, xmin, ymax, xmax) of box i.
  LIBJIT_INLINE void decode(dim_t i, float *out) const {
    const float *b = boxes + 4 * i, *a = anchors + 4 * i;
    float ycenter = b[0] * yScaleInv * a[2] + a[0];
    float xcenter = b[1] * xScaleInv * a[3] + a[1];
    float halfH = 0.5f * expf(b[2] * hScaleInv) * a[2];
    float halfW = 0.5f * expf(b[3] * wScaleInv) * a[3];
    out[0] = ycenter - halfH;
    out[1] = xcenter - halfW;
    out[2] = ycenter + halfH;
    out[3] = xcenter + halfW;
  }
};

float tflite_compute_iou(const float *a, const float *b) {
  float areaA = (a[2] - a[0]) * (a[3] - a[1]);
  float areaB = (b[2] - b[0]) * (b[3] - b[1]);
  if (areaA <= 0 || areaB <= 0)
    return 0;
  float ymin = a[0] > b[0] ? a[0] : b[0], xmin = a[1] > b[1] ? a[1] : b[1];
  float ymax = a[2] < b[2] ? a[2] : b[2], xmax = a[3] < b[3] ? a[3] : b[3];
  float h = ymax - ymin > 0 ? ymax - ymin : 0;
  float w = xmax - xmin > 0 ? xmax - xmin : 0;
  float intersection = h * w;
  return intersection / (areaA + areaB - intersection);
}

/// Quicksort partition of positions [low, high] of a sequence by falling
/// key, the pivot the last key: larger keys move to its left, equal ones to
/// its right. The sequence gives key(x) and swap(x, y) of its positions.
template <typename Seq> int64_t partition(Seq &seq, int64_t low, int64_t high) {
  float pivot = seq.key(high);
  int64_t i = low - 1;
  for (int64_t j = low; j < high; j++)
    if (seq.key(j) > pivot)
      seq.swap(++i, j);
  seq.swap(i + 1, high);
  return i + 1;
}

/// Sorts the sequence far enough that positions [0, k) hold its largest
/// keys in falling order. The part left of a pivot is always sorted, the
/// part right of it only while it reaches into [0, k); the parts are
/// disjoint, so the order in which they are sorted does not change the
/// result: the smaller part is sorted by recursion and the larger one in
/// the loop, which keeps the depth logarithmic.
template <typename Seq>
void partial_sort(Seq &seq, int64_t i, int64_t j, int64_t k) {
  while (i < j) {
    int64_t p = partition(seq, i, j);
    if (p >= k - 1) {
      j = p - 1;
      continue;
    }
    if (p - 1 - i < j - p - 1) {
      partial_sort(seq, i, p - 1, k);
      i = p + 1;
    } else {
      partial_sort(seq, p + 1, j, k);
      j = p - 1;
    }
  }
}

/// An index list sorted by the values it names. Reading the keys through
/// the indices orders them as sorting a copy of the values alongside them
/// would.
struct ArgSeq {
  const float *values;
  int32_t *indices;
  float key(int64_t x) const { return values[indices[x]]; }
  void swap(int64_t x, int64_t y) {
    int32_t t = indices[x];
    indices[x] = indices[y];
    indices[y] = t;
  }
};

/// Pairs of codes and scores in two arrays, sorted by score together.
struct PairSeq {
  int32_t *codes;
  float *scores;
  float key(int64_t x) const { return scores[x]; }
  void swap(int64_t x, int64_t y) {
    int32_t c = codes[x];
    codes[x] = codes[y];
    codes[y] = c;
    float s = scores[x];
    scores[x] = scores[y];
    scores[y] = s;
  }
};

/// indices[0, numToSort) name the largest of the numValues values, in
/// falling order.
void decreasing_partial_arg_sort(const float *values, int64_t numValues,
                                 int64_t numToSort, int32_t *indices) {
  for (int64_t i = 0; i < numValues; i++)
    indices[i] = int32_t(i);
  ArgSeq seq = {values, indices};
  partial_sort(seq, 0, numValues - 1, numToSort);
}

/// The working lists of one suppression over a list of numBoxes scores.
struct SuppressionLists {
  int32_t *selected, *keepIndices, *sortedHelper;
  uint8_t *active; // over the keep_scores region
  float *keepScores;
};

/// Selects, best first, the boxes whose score reaches the threshold, each
/// dropping the later ones it overlaps by more than the IOU threshold, at
/// most maxDetections of them; returns how many.
int64_t tflite_helper(const BoxDecoder &dec, dim_t numBoxes,
                      float scoreThreshold, float iouThreshold,
                      const float *scores, int64_t maxDetections,
                      const SuppressionLists &l) {
  int64_t kept = 0;
  for (dim_t i = 0; i < numBoxes; i++)
    if (scores[i] >= scoreThreshold) {
      l.keepIndices[kept] = int32_t(i);
      l.keepScores[kept] = scores[i];
      kept++;
    }
  decreasing_partial_arg_sort(l.keepScores, kept, kept, l.sortedHelper);
  int64_t outputSize = kept < maxDetections ? kept : maxDetections;
  for (int64_t i = 0; i < kept; i++)
    l.active[i] = 1;
  int64_t numActive = kept, numSelected = 0;
  for (int64_t i = 0; i < kept; i++) {
    if (numActive == 0 || numSelected >= outputSize)
      break;
    if (!l.active[i])
      continue;
    dim_t box = dim_t(l.keepIndices[l.sortedHelper[i]]);
    l.selected[numSelected++] = int32_t(box);
    l.active[i] = 0;
    numActive--;
    float a[4], b[4];
    dec.decode(box, a);
    for (int64_t j = i + 1; j < kept; j++) {
      if (!l.active[j])
        continue;
      dec.decode(dim_t(l.keepIndices[l.sortedHelper[j]]), b);
      if (tflite_compute_iou(a, b) > iouThreshold) {
        l.active[j] = 0;
        numActive--;
      }
    }
  }
  return numSelected;
}

/// Carves n items of T off the scratch cursor.
template <typename T> LIBJIT_INLINE T *carve(int8_t *&cursor, uint64_t n) {
  T *p = reinterpret_cast<T *>(cursor);
  cursor += n * sizeof(T);
  return p;
}

LIBJIT_INLINE int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

} // namespace

extern "C" {

#define LIBJIT_NMS(suffix, T)                                                  \
  void libjit_nms_##suffix(                                                    \
      T *indices, T *numDetected, const float *boxTensor,                      \
      const dim_t *boxTensorDims, dim_t boxTensorDimSize,                      \
      const float *scoresTensor, const dim_t *scoresTensorDims,                \
      dim_t scoresTensorDimSize, const dim_t *resultTensorDims,                \
      dim_t resultTensorDimSize, unsigned centerPointBox,                      \
      unsigned maxOutputBoxesPerClass, float iouThreshold,                     \
      float scoreThreshold, bool isV4, void *scratch) {                        \
    libjit_nms_generic(indices, numDetected, boxTensor, boxTensorDims,         \
                       boxTensorDimSize, scoresTensor, scoresTensorDims,       \
                       scoresTensorDimSize, resultTensorDims,                  \
                       resultTensorDimSize, centerPointBox,                    \
                       maxOutputBoxesPerClass, iouThreshold, scoreThreshold,   \
                       isV4, scratch);                                         \
  }
LIBJIT_NMS(u, uint64_t)
LIBJIT_NMS(i32, int32_t)
#undef LIBJIT_NMS

/// The scratch holds, for the regular path, the class scores (numBoxes
/// floats), the merged box codes and scores and the two staging lists
/// (numBoxes + maxDetections entries each, min(numBoxes,
/// maxDetectionsPerClass) for the last), then the four lists of one
/// suppression (numBoxes entries each); for the fast path, the best score
/// of each box and its best classes (min(maxDetections, numClasses) a box),
/// then the same four lists.
void libjit_tflite_detection_post_process_f(
    float *boxes, float *scores, float *anchors, float *detectionBoxes,
    int32_t *detectionClasses, float *detectionScores, int32_t *numDetections,
    int8_t *scratch, int32_t numBoxes, int32_t numTotalClasses,
    int32_t numClasses, int32_t maxDetections, int32_t maxClassesPerDetection,
    int32_t maxDetectionsPerClass, float iouThreshold, float scoreThreshold,
    float xScaleInv, float yScaleInv, float hScaleInv, float wScaleInv,
    bool regularNMS) {
  const dim_t A = numBoxes > 0 ? dim_t(numBoxes) : 0;
  const int64_t T = numTotalClasses > 0 ? numTotalClasses : 0;
  const int64_t classes = numClasses < 0 ? 0 : min64(numClasses, T);
  const int64_t labelOffset = T - classes;
  const int64_t maxDet = maxDetections > 0 ? maxDetections : 0;
  const int64_t perClass = maxDetectionsPerClass > 0 ? maxDetectionsPerClass : 0;
  const BoxDecoder dec = {boxes, anchors, yScaleInv, xScaleInv, hScaleInv,
                          wScaleInv};
  int8_t *cursor = scratch;
  auto emit = [&](int64_t o, dim_t anchor, int64_t cls, float score) {
    dec.decode(anchor, detectionBoxes + 4 * o);
    detectionClasses[o] = int32_t(cls);
    detectionScores[o] = score;
  };
  auto suppressionLists = [&]() {
    SuppressionLists l;
    l.selected = carve<int32_t>(cursor, A);
    l.keepIndices = carve<int32_t>(cursor, A);
    l.keepScores = carve<float>(cursor, A);
    l.active = reinterpret_cast<uint8_t *>(l.keepScores);
    l.sortedHelper = carve<int32_t>(cursor, A);
    return l;
  };

  if (regularNMS) {
    float *classScores = carve<float>(cursor, A);
    int32_t *mergedCodes = carve<int32_t>(cursor, A + maxDet);
    float *mergedScores = carve<float>(cursor, A + maxDet);
    // The two staging lists: the kept pairs are sorted in place instead.
    carve<int32_t>(cursor, A + maxDet);
    carve<float>(cursor, min64(A, perClass));
    SuppressionLists l = suppressionLists();
    int64_t size = 0;
    for (int64_t c = 0; c < classes; c++) {
      for (dim_t row = 0; row < A; row++)
        classScores[row] = scores[row * T + c + labelOffset];
      int64_t n = tflite_helper(dec, A, scoreThreshold, iouThreshold,
                                classScores, perClass, l);
      for (int64_t k = 0; k < n; k++) {
        mergedCodes[size + k] = int32_t(l.selected[k] * T + c + labelOffset);
        mergedScores[size + k] = classScores[l.selected[k]];
      }
      int64_t merged = size + n;
      size = min64(merged, maxDet);
      PairSeq seq = {mergedCodes, mergedScores};
      partial_sort(seq, 0, merged - 1, size);
    }
    for (int64_t d = 0; d < size; d++) {
      int64_t code = mergedCodes[d];
      int64_t anchor = code / T;
      emit(d, dim_t(anchor), code - anchor * T - labelOffset, mergedScores[d]);
    }
    *numDetections = int32_t(size);
    return;
  }

  const int64_t perAnchor = min64(maxClassesPerDetection, classes);
  if (perAnchor <= 0) {
    *numDetections = 0;
    return;
  }
  // Only the first min(perAnchor, maxDetections) classes of a box can be
  // written, as the outputs hold at most maxDetections detections: those
  // fit the min(maxDetections, numClasses) slots a box has, and sorting
  // fewer positions leaves them as they are.
  const int64_t cols = min64(perAnchor, maxDet);
  const int64_t capacity = min64(maxDet, A);
  float *maxScores = carve<float>(cursor, A);
  int32_t *sortedClasses = carve<int32_t>(cursor, A * min64(maxDet, classes));
  SuppressionLists l = suppressionLists();
  // One box's class order needs numClasses indices: the four suppression
  // lists are free until the suppression, and hold them unless there are
  // more than 4 x numBoxes classes; then the best classes are picked one at
  // a time (equal scores by class number).
  int32_t *order = l.selected;
  const bool sortInScratch = classes <= 4 * int64_t(A);
  for (dim_t row = 0; row < A; row++) {
    const float *rowScores = scores + row * T + labelOffset;
    int32_t *best = sortedClasses + row * cols;
    if (sortInScratch) {
      decreasing_partial_arg_sort(rowScores, classes, perAnchor, order);
      for (int64_t k = 0; k < cols; k++)
        best[k] = order[k];
      maxScores[row] = rowScores[order[0]];
      continue;
    }
    for (int64_t k = 0; k < cols; k++) {
      int64_t pick = -1;
      for (int64_t c = 0; c < classes; c++) {
        bool taken = false;
        for (int64_t t = 0; t < k && !taken; t++)
          taken = best[t] == c;
        if (!taken && (pick < 0 || rowScores[c] > rowScores[pick]))
          pick = c;
      }
      best[k] = int32_t(pick);
    }
    maxScores[row] = cols ? rowScores[best[0]] : rowScores[0];
  }
  int64_t numSelected = tflite_helper(dec, A, scoreThreshold, iouThreshold,
                                      maxScores, maxDet, l);
  int64_t o = 0;
  for (int64_t s = 0; s < numSelected; s++) {
    dim_t box = dim_t(l.selected[s]);
    for (int64_t col = 0; col < cols && o <= numSelected && o < capacity;
         col++, o++) {
      int32_t cls = sortedClasses[box * cols + col];
      emit(o, box, cls, scores[box * T + labelOffset + cls]);
    }
  }
  *numDetections = int32_t(numSelected);
}

} // extern "C"

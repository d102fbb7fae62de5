// The verification rules of audio features and object detection.
//
// Each rule reports every failed check through the helpers of
// VerifierHelper.h and answers their conjunction. A rule's own checks pass
// the node as its own class, so that a report begins with the node's whole
// description; checks through the helpers, and checks a rule marks as short,
// pass a plain Node and begin with its name. Rules never read a dimension or
// a list entry that does not exist, and sizes derived from dimensions are
// computed in 64 bits so that a wrapped product cannot let a shape pass.

#include "VerifyRulesSupport.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

using namespace rules;

// The output shape and the table sizes are worked out from the sample count, window size and
// stride, then compared with what the node has. For 16000 samples, a window of 640 and a stride of
// 320 this asks for 49 rows of 513 bins. The checks are joined with &=, which evaluates its right
// side even after a failure, so one call reports them all.
bool AudioSpectrogramNode::verify() const {
  uint64_t samples = countOf(getInput());
  int64_t windowSize = getWindowSize();
  int64_t windowStride = getWindowStride();
  NodeValue spectrogram = getSpectrogram();
  bool valid = expectCompareTrue("Window stride must be greater than zero",
                                 getWindowStride(), 0u, this,
                                 CompareOperatorGreaterThan<unsigned>());
  // Rounded down, so that an input shorter than one window has no window.
  int64_t windows = 0;
  // A zero stride has been reported already and must not reach the division. The window count then
  // stays 0, so the next check fails as well.
  if (windowStride > 0) {
    // The span is signed because the input may be shorter than the window, and C++ division
    // truncates toward zero, so a negative span is rounded down by hand. With 300 samples, a
    // window of 400 and a stride of 160 the span is -100, which gives -1 + 1 = 0 windows; plain
    // division would give 0 + 1 = 1 and let the input pass.
    int64_t span = int64_t(samples) - windowSize;
    windows = (span >= 0 ? span / windowStride
                         : -((-span + windowStride - 1) / windowStride)) +
              1;
  }
  valid &= expectCompareTrue("Input audio is too short for given window size",
                             windows, int64_t(0), this,
                             CompareOperatorGreaterThan<int64_t>());
  valid &= expectCompareTrue("Output spectrogram must be a 2D tensor",
                             rankOf(spectrogram), uint64_t(2), this);
  valid &= expectCompareTrue("Output spectrogram size is invalid",
                             dimOf(spectrogram, 0), dim_t(windows), this);
  // The FFT length is the smallest power of two that is not below the window size: 640 gives 1024,
  // 512 stays 512 and 1 stays 1.
  uint64_t fftLength = 1;
  while (fftLength < uint64_t(windowSize)) {
    fftLength <<= 1;
  }
  // A real FFT of length N has N / 2 + 1 distinct bins, so length 1024 asks for 513 columns and
  // length 1 for a single one.
  valid &= expectCompareTrue("Output spectrogram size is invalid",
                             dimOf(spectrogram, 1), dim_t(fftLength / 2 + 1),
                             this);
  // The kernel reads its tables by the window size and the FFT length; an
  // FFT of length 1 has the one-entry tables of length 2.
  const uint64_t halfLength = std::max<uint64_t>(fftLength / 2, 1);
  // This check and the next three compare element counts, not shapes. For a window of 640 and FFT
  // length 1024 they ask for 640 window weights, 1024 twiddle factors, 512 bit-reverse indices and
  // 512 complex-to-real weights.
  valid &= expectCompareTrue("Window must hold one weight per window sample",
                             countOf(getWindow()), uint64_t(windowSize), this);
  valid &=
      expectCompareTrue("TwiddleFactors must hold FFT length values",
                        countOf(getTwiddleFactors()), 2 * halfLength, this);
  valid &= expectCompareTrue(
      "BitReverseIndices must hold half the FFT length of indices",
      countOf(getBitReverseIndices()), halfLength, this);
  // Lengths 1 and 2 have no whole quarter; the lower bound of 1 still asks for one pair of weights
  // there.
  valid &= expectCompareTrue(
      "ComplexToRealWeights must hold two values per quarter of the FFT "
      "length",
      countOf(getComplexToRealWeights()),
      2 * std::max<uint64_t>(fftLength / 4, 1), this);
  return valid;
}

// This node carries no window size, so the FFT length is recovered from the width of the
// spectrogram. The remaining checks tie the frequencies, the filter count and the two tables to
// each other.
bool MFCCNode::verify() const {
  NodeValue spectrogram = getSpectrogram();
  NodeValue coefficients = getCoefficients();
  bool valid = expectCompareTrue("Input spectrogram must be a 2D tensor",
                                 rankOf(spectrogram), uint64_t(2), this);
  // frexp returns a fraction from 0.5 up to but not including 1, and it is exactly 0.5 for powers
  // of two. Width 513 gives 1024 and passes; width 500 gives 998, whose fraction is about 0.97,
  // and is refused. Width 1 gives 0, whose fraction is 0, and is refused too. The exponent is
  // needed for the call but not used.
  int exponent = 0;
  float fraction =
      std::frexp(float(dim_t(2 * dimOf(spectrogram, 1) - 2)), &exponent);
  valid &= expectCompareTrue(
      "Input spectrogram size is invalid. Should be of the form 2^N/2+1.",
      std::abs(fraction), 0.5f, this);
  valid &= expectCompareTrue("Output coefficients must be a 2D tensor",
                             rankOf(coefficients), uint64_t(2), this);
  valid &= expectCompareTrue("Output coefficients size is invalid",
                             dimOf(coefficients, 1), getNumCoefficients(),
                             this);
  valid &= expectCompareTrue(
      "Number of windows should be same for both input and output",
      dimOf(spectrogram, 0), dimOf(coefficients, 0), this);
  valid &= expectCompareTrue("Lower frequency should be greater than 0",
                             getLowerFrequency(), 0.0f, this,
                             CompareOperatorGreaterThan<float>());
  valid &= expectCompareTrue("Upper frequency should be greater than 0",
                             getUpperFrequency(), 0.0f, this,
                             CompareOperatorGreaterThan<float>());
  valid &= expectCompareTrue(
      "Upper frequency must be greater than lower frequency",
      getUpperFrequency(), getLowerFrequency(), this,
      CompareOperatorGreaterThan<float>());
  // The comparison is strict: at a sample rate of 16000 an upper frequency of 7999 passes and 8000
  // is refused. The sample rate has to stay the left operand of the greater-than.
  valid &= expectCompareTrue(
      "Upper frequency must be lower than half the sample rate",
      getSampleRate(), 2 * getUpperFrequency(), this,
      CompareOperatorGreaterThan<float>());
  valid &= expectCompareTrue(
      "Number of coefficients should be smaller or equal than the filter bank",
      getFilterBankCount(), getNumCoefficients(), this,
      CompareOperatorGreaterEqual<unsigned>());
  // The kernel reads a bin range per filter and a DCT row per coefficient.
  valid &= expectCompareTrue(
      "MelRanges must hold a first and a last bin per filter",
      countOf(getMelRanges()), 2 * uint64_t(getFilterBankCount()), this);
  // The whole dimension list is compared, so the order counts: 13 coefficients over 40 filters
  // need {13, 40}, and {40, 13} is refused although it holds as many values.
  const dim_t dct[] = {getNumCoefficients(), getFilterBankCount()};
  valid &= expectCompareTrue(
      "DctMat must hold one row of filter weights per coefficient",
      getDctMat().dims(), Dims(dct), this);
  return valid;
}

// Two layouts are accepted. With the TF flag boxes end in {N, 4} and scores in {N}; without it
// boxes end in {B, N, 4} and scores in {B, C, N}. Dimensions are counted from the back, so
// additional leading ones are not refused here.
bool NonMaxSuppressionNode::verify() const {
  NodeValue boxes = getBoxes();
  NodeValue scores = getScores();
  uint64_t rB = rankOf(boxes);
  uint64_t rS = rankOf(scores);
  bool tf = getIsTFVersion4();
  // The dimensions compared below must exist.
  bool ranks = expectCompareTrue("Boxes must have enough dimensions", rB,
                                 uint64_t(tf ? 2 : 3), this, GeU64());
  ranks &= expectCompareTrue("Scores must have enough dimensions", rS,
                             uint64_t(tf ? 1 : 3), this, GeU64());
  bool valid = ranks;
  // The indexing below subtracts up to 3 from an unsigned rank, which would wrap for a smaller
  // one. When a rank check fails, the shape checks are therefore skipped.
  if (ranks) {
    if (!tf) {
      valid &= expectCompareTrue("Batch dimension doesn't match.",
                                 boxes.dims()[rB - 3], scores.dims()[rS - 3],
                                 this);
    }
    valid &= expectCompareTrue(
        "Number of boxes doesn't match number of confidence scores.",
        boxes.dims()[rB - 2], scores.dims()[rS - 1], this);
    // The kernels read each box as 4 floats and write each selected row
    // and count in place: the shapes must hold them.
    valid &= expectCompareTrue("A box must have 4 coordinates",
                               boxes.dims()[rB - 1], dim_t(4), this);
    NodeValue indices = getIndices();
    const uint64_t rI = rankOf(indices);
    valid &= expectCompareTrue("Indices must have enough dimensions", rI,
                               uint64_t(tf ? 1 : 2), this, GeU64());
    // The rows and counts follow from shapes that agree.
    if (valid) {
      // The TF layout has neither a batch nor a class dimension, so both count as 1 and the
      // formulas below serve both layouts.
      const uint64_t B = tf ? 1 : scores.dims()[rS - 3];
      const uint64_t C = tf ? 1 : scores.dims()[rS - 2];
      if (!tf) {
        valid &= expectCompareTrue("A selected index row must have 3 columns",
                                   uint64_t(indices.dims()[rI - 1]),
                                   uint64_t(3), this);
      }
      // Rows are counted per batch, and an empty batch gives 0 instead of dividing by zero. With
      // scores {2, 3, 100} and 10 boxes per class, each batch needs 3 * 10 = 30 rows: indices {60,
      // 3} give 60 / 2 = 30 and pass, {59, 3} give 29 and are refused.
      const uint64_t rows = tf ? indices.dims()[rI - 1]
                               : (B ? indices.dims()[rI - 2] / B : 0);
      const uint64_t perClass = uint32_t(getMaxOutputBoxesPerClass());
      valid &= expectCompareTrue(
          "Indices must have a row for each class's boxes of each batch",
          rows, C * perClass, this, GeU64());
      // The number of classes plays no part here: 2 batches with 10 boxes per class need at least
      // 20 counts. More room than needed is accepted, as it is for the rows.
      valid &= expectCompareTrue(
          "NumberOfSelectedIndices must hold a count per class box of each "
          "batch",
          countOf(getNumberOfSelectedIndices()), B * perClass, this, GeU64());
    }
  }
  // This check reads no dimension, so it stands outside the rank guard and reports a kind mismatch
  // even when the ranks are wrong.
  valid &= checkType(boxes, scores.getElementType(), this);
  return valid;
}

// The inputs must agree on batch and anchor count: boxes {B, N, 4}, scores {B, N, columns} and
// anchors {N, 4}. The output sizes are then derived from the attributes and N.
bool TFLiteDetectionPostProcessNode::verify() const {
  NodeValue boxes = getBoxes();
  NodeValue scores = getScores();
  NodeValue anchors = getAnchors();
  bool valid = expectCompareTrue("Input boxes must be a 3D tensor!",
                                 rankOf(boxes), uint64_t(3), this);
  valid &= expectCompareTrue("Input scores must be a 3D tensor!", rankOf(scores),
                             uint64_t(3), this);
  valid &= expectCompareTrue("Input anchors must be a 2D tensor!",
                             rankOf(anchors), uint64_t(2), this);
  valid &= expectCompareTrue("Input boxes size invalid!", dimOf(boxes, 2),
                             dim_t(4), this);
  valid &= expectCompareTrue("Input scores size invalid!", dimOf(scores, 0),
                             dimOf(boxes, 0), this);
  valid &= expectCompareTrue("Input scores size invalid!", dimOf(scores, 1),
                             dimOf(boxes, 1), this);
  valid &= expectCompareTrue("Input anchors size invalid!", dimOf(anchors, 0),
                             dimOf(boxes, 1), this);
  valid &= expectCompareTrue("Input anchors size invalid!", dimOf(anchors, 1),
                             dim_t(4), this);
  // Together the two operators keep both thresholds above 0 and at most 1; 0 itself is refused and
  // 1 is accepted.
  CompareOperatorGreaterThan<float> gt;
  CompareOperatorLessEqual<float> le;
  valid &= expectCompareTrue("Invalid IOU threshold!", getIouThreshold(), 0.0f,
                             this, gt);
  valid &= expectCompareTrue("Invalid IOU threshold!", getIouThreshold(), 1.0f,
                             this, le);
  valid &= expectCompareTrue("Invalid score threshold!", getScoreThreshold(),
                             0.0f, this, gt);
  valid &= expectCompareTrue("Invalid score threshold!", getScoreThreshold(),
                             1.0f, this, le);
  // Scores may have more columns than there are classes: 90 classes with 91 columns pass, 92
  // classes do not.
  valid &= expectCompareTrue("Invalid number of classes!", getNumClasses(),
                             dimOf(scores, 2), this,
                             CompareOperatorLessEqual<unsigned>());
  valid &= expectCompareTrue("Invalid max detections!", getMaxDetections(), 0u,
                             this, CompareOperatorGreaterThan<unsigned>());
  // The kernel writes up to this many detections.
  dim_t detections = getMaxDetections();
  // Without regular NMS the anchor count also limits the detections: a maximum of 100 with 60
  // anchors asks for outputs of 60. With regular NMS the outputs keep the full 100.
  if (!getRegularNMS()) {
    detections = std::min(detections, dimOf(anchors, 0));
  }
  const dim_t boxesDims[] = {detections, 4};
  const dim_t perDetection[] = {detections};
  const dim_t one[] = {1};
  valid &= expectCompareTrue("DetectionBoxes must hold one box per detection",
                             getDetectionBoxes().dims(), Dims(boxesDims), this);
  valid &= expectCompareTrue(
      "DetectionClasses must hold one class per detection",
      getDetectionClasses().dims(), Dims(perDetection), this);
  valid &= expectCompareTrue(
      "DetectionScores must hold one score per detection",
      getDetectionScores().dims(), Dims(perDetection), this);
  valid &= expectCompareTrue("NumDetections must hold one count",
                             getNumDetections().dims(), Dims(one), this);
  return valid;
}

bool ROIAlignNode::verify() const {
  NodeValue featureMap = getFeatureMap();
  NodeValue boxes = getBoxes();
  NodeValue batchIndices = getBatchIndices();
  NodeValue result = getResult();
  bool valid = checkTypeIgnoreShape(featureMap, result, this);
  valid &= checkTypeIgnoreShape(boxes, result, this);
  valid &= checkType(featureMap, {ElemKind::FloatTy, ElemKind::Float16Ty},
                     this);
  valid &= expectCompareTrue("FeatureMap must be a 4D tensor",
                             rankOf(featureMap), uint64_t(4), this);
  valid &= expectCompareTrue("Boxes must be a 2D tensor", rankOf(boxes),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Output must be a 4D tensor", rankOf(result),
                             uint64_t(4), this);
  // A rotated box has a fifth coordinate, so 5 columns mean a bare box when rotated, but a batch
  // index plus 4 coordinates when not.
  dim_t boxDim = getRotated() ? 5 : 4;
  dim_t boxCols = dimOf(boxes, 1);
  // BatchIndices matter when there are several images and the boxes carry no index themselves. For
  // 2 images, boxes {10, 4} need 10 batch indices; with boxes {10, 5}, not rotated, or with a
  // single image, that operand is not checked.
  if (dimOf(featureMap, 0) >= 2 && boxCols != boxDim + 1) {
    valid &= checkType(batchIndices, kIndexKinds, this);
    valid &= expectCompareTrue("BatchIndices must be a 1D tensor",
                               rankOf(batchIndices), uint64_t(1), this);
    valid &= expectCompareTrue("BatchIndices must have same length as Boxes",
                               dimOf(batchIndices, 0), dimOf(boxes, 0), this);
  }
  // The kernel reads a box of boxDim coordinates, after a batch index when
  // there is one, and writes one grid per box.
  valid &= expectCompareTrue(
      "Boxes must hold the coordinates of a box, after an optional batch "
      "index",
      boxCols == boxDim || boxCols == boxDim + 1, true, this);
  // Channels are the last dimension of the feature map. Boxes {10, 4}, a 7 x 7 output and a
  // feature map with 256 channels ask for {10, 7, 7, 256}.
  const dim_t expected[] = {dimOf(boxes, 0), getOutputHeight(),
                            getOutputWidth(), dimOf(featureMap, 3)};
  valid &= expectCompareTrue("Result must have one OutputHeight x OutputWidth "
                             "grid of FeatureMap channels per box",
                             result.dims(), Dims(expected), this);
  return valid;
}

// The deltas set the type of the transformed boxes, while rois and imInfo are compared with it
// without regard to shape. Whether rois carry a leading batch index is read from their column
// count, as in ROIAlign.
bool BBoxTransformNode::verify() const {
  NodeValue rois = getRois();
  NodeValue deltas = getDeltas();
  NodeValue imInfo = getImInfo();
  NodeValue boxOut = getBoxOut();
  bool valid = checkTypeIgnoreShape(rois, boxOut, this);
  valid &= checkSameType(deltas, boxOut, this);
  valid &= checkTypeIgnoreShape(imInfo, boxOut, this);
  valid &= checkType(rois, {ElemKind::FloatTy, ElemKind::Float16Ty}, this);
  valid &= expectCompareTrue("Rois must be a 2D tensor", rankOf(rois),
                             uint64_t(2), this);
  dim_t boxDim = getRotated() ? 5 : 4;
  dim_t roiCols = dimOf(rois, 1);
  valid &= expectCompareTrue("Rois must have with equals boxDim or larger in 1",
                             roiCols == boxDim + 1 || roiCols == boxDim, true,
                             this);
  valid &= expectCompareTrue("Deltas must be a 2D tensor", rankOf(deltas),
                             uint64_t(2), this);
  valid &= expectCompareTrue("ImInfo must be a 2D tensor", rankOf(imInfo),
                             uint64_t(2), this);
  valid &= expectCompareTrue("ImInfo must be a {batch_size, 3} tensor",
                             dimOf(imInfo, 1), dim_t(3), this);
  valid &= expectCompareTrue("Rois and Deltas must have same 0 dimension",
                             dimOf(rois, 0), dimOf(deltas, 0), this);
  valid &= expectCompareTrue(
      "Number of rois must be <= 2048 to be represented in FP16.",
      dimOf(rois, 0), dim_t(2048), this, CompareOperatorLessEqual<dim_t>());
  // Deltas may hold several groups of box coordinates per roi: 324 columns are 81 groups of 4 and
  // pass, 322 leave a remainder of 2 and are refused.
  valid &= expectCompareTrue("Deltas must be divisible by box dimensions",
                             dim_t(dimOf(deltas, 1) % boxDim), dim_t(0), this);
  valid &= expectCompareTrue("Weights must be a 1D vector of length 4",
                             uint64_t(getWeights().size()), uint64_t(4), this);
  // Without an index column no roi can name its image, so more than one image would be ambiguous.
  if (roiCols == boxDim) {
    valid &= expectCompareTrue(
        "The batch size should be 1 if there's no batch index in rois",
        dimOf(imInfo, 0), dim_t(1), this);
  }
  if (getAngleBoundOn() && getRotated()) {
    // The subtraction is checked for overflow because the difference is meaningless if it wrapped;
    // fits is tested before d. Bounds -90 and 90 give 180 and pass, 0 and 270 leave 90 and are
    // refused, and equal bounds give 0 and are refused.
    int64_t d = 0;
    bool fits = !__builtin_sub_overflow(getAngleBoundHi(), getAngleBoundLo(),
                                        &d);
    valid &= expectCompareTrue(
        "The difference between angleBoundHi and angleBoundLo should be "
        "greater than 0 and divisible by 180",
        fits && d > 0 && d % 180 == 0, true, this);
  }
  // The kernel writes one split per image.
  const dim_t splits[] = {dimOf(imInfo, 0)};
  valid &= expectCompareTrue("RoiBatchSplits must have one entry per image",
                             getRoiBatchSplits().dims(), Dims(splits), this);
  return valid;
}

// One rois tensor and one probability tensor are expected per level from the minimum to the
// maximum, both ends included; levels 2 to 6 make 5 of each.
bool CollectRpnProposalsNode::verify() const {
  NodeValueArrayRef rois = getRoisIn();
  NodeValueArrayRef probs = getRoisProbsIn();
  NodeValue result = getResult();
  int64_t maxLevel = getRpnMaxLevel();
  int64_t minLevel = getRpnMinLevel();
  unsigned topN = getRpnPostNmsTopN();
  bool valid = expectCompareTrue("rpnPostNmsTopN should be greater than zero",
                                 topN != 0, true, this);
  valid &= expectCompareTrue(
      "RPN min level should be less than or equal to RPN max level",
      minLevel <= maxLevel, true, this);
  // Subtracting as unsigned values avoids signed overflow. Reversed levels wrap instead: minimum 6
  // and maximum 2 give 4294967293, which is why the loop below is also bounded by the lengths of
  // both lists.
  unsigned levels = unsigned(uint64_t(maxLevel) - uint64_t(minLevel) + 1);
  valid &= expectCompareTrue("Invalid number of inputs", rois.size() == levels,
                             true, this);
  valid &= expectCompareTrue("Invalid number of inputs", probs.size() == levels,
                             true, this);
  // Levels missing from either list have been reported above.
  for (size_t i = 0; i < levels && i < rois.size() && i < probs.size(); ++i) {
    valid &= checkType(result, rois[i].getElementType(), this);
    valid &= checkType(result, probs[i].getElementType(), this);
    valid &= expectCompareTrue("Rois and result must have same second "
                               "dimension",
                               dimOf(rois[i], 1), dimOf(result, 1), this);
    valid &= expectCompareTrue("Rois and respective probability scores must "
                               "have same first dimension",
                               dimOf(rois[i], 0), dimOf(probs[i], 0), this);
  }
  // The result must have exactly topN rows, however many rois the levels supply together.
  valid &= expectCompareTrue("Result is capped to rpnPostNmsTopN",
                             dimOf(result, 0) == topN, true, this);
  return valid;
}

} // namespace tarq

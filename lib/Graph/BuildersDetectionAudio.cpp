// The detection and region builders, and the audio feature builders with
// their constant tables.

#include "BuilderSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/ADT/Twine.h"

#include "glog/logging.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace tarq {

using namespace builders;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr uint64_t kMaxDim = std::numeric_limits<dim_t>::max();

/// \p value, a signed count that becomes a dimension or a member of one.
dim_t countToDim(int64_t value, const char *builder, const char *what) {
  CHECK(value >= 0 && uint64_t(value) <= kMaxDim)
      << builder << ": " << what << " " << value
      << " is not a count of at most 32 bits";
  return dim_t(value);
}

/// The product of \p factors as a dimension, refused when it overflows.
dim_t productDim(std::initializer_list<uint64_t> factors, const char *builder,
                 const char *what) {
  uint64_t product = 1;
  for (uint64_t f : factors) {
    CHECK(!__builtin_mul_overflow(product, f, &product))
        << builder << ": " << what << " overflows 64 bits";
  }
  return toDim(product, builder, what);
}

/// Dimension \p k counted from the end (1 is the last) of \p v.
dim_t dimFromEnd(NodeValue v, size_t k, const char *builder,
                 const char *what) {
  llvm::ArrayRef<dim_t> dims = v.dims();
  CHECK_GE(dims.size(), k) << builder << ": " << what << " has "
                           << dims.size() << " dimensions, at least " << k
                           << " are needed";
  return dims[dims.size() - k];
}

/// Dimension \p i of \p v.
dim_t dimAt(NodeValue v, size_t i, const char *builder, const char *what) {
  llvm::ArrayRef<dim_t> dims = v.dims();
  CHECK_GT(dims.size(), i) << builder << ": " << what << " has "
                           << dims.size() << " dimensions, at least " << i + 1
                           << " are needed";
  return dims[i];
}

//===----------------------------------------------------------------------===//
// Audio tables
//===----------------------------------------------------------------------===//

/// A new float or index32 table Constant of the module, layout "*".
Constant *createTable(Module *M, ElemKind kind, llvm::ArrayRef<dim_t> dims,
                      llvm::StringRef name) {
  return M->createConstant(kind, dims, name, "*");
}

/// The mel value of \p hertz, in single precision.
float melScale(float hertz) {
  return 1127.0f * std::log(1.0f + hertz / 700.0f);
}

/// \p value truncated toward zero, saturated at 2^32 (beyond every bin).
uint64_t truncSaturated(double value) {
  constexpr double limit = 4294967296.0;
  return value >= limit ? uint64_t(limit) : uint64_t(value);
}

} // namespace

//===----------------------------------------------------------------------===//
// Detection and regions
//===----------------------------------------------------------------------===//

NonMaxSuppressionNode *Function::createNonMaxSuppressionV4(
    llvm::StringRef name, NodeValue boxes, NodeValue scores,
    int64_t centerPointBox, int64_t maxOutputBoxesPerClass, float iouThreshold,
    float scoreThreshold, ElemKind elTy) {
  const char *builder = "createNonMaxSuppressionV4";
  dim_t maxOut = countToDim(maxOutputBoxesPerClass, builder,
                            "maximum output boxes per class");
  if (maxOut == 0) {
    maxOut = dimFromEnd(scores, 1, builder, "scores");
  }
  TypeRef ty = getParent()->uniqueType(elTy, {maxOut});
  return addNode(new NonMaxSuppressionNode(
      name, ty, ty, boxes, scores, unsigned(centerPointBox), maxOut,
      iouThreshold, scoreThreshold, /*IsTFVersion4=*/true));
}

NonMaxSuppressionNode *Function::createNonMaxSuppressionV4(
    llvm::StringRef name, NodeValue boxes, NodeValue scores,
    int64_t centerPointBox, int64_t maxOutputBoxesPerClass, float iouThreshold,
    float scoreThreshold) {
  return createNonMaxSuppressionV4(name, boxes, scores, centerPointBox,
                                   maxOutputBoxesPerClass, iouThreshold,
                                   scoreThreshold, ElemKind::Int64ITy);
}

NonMaxSuppressionNode *Function::createNonMaxSuppressionV4(
    llvm::StringRef name, NodeValue boxes, NodeValue scores,
    int64_t centerPointBox, int64_t maxOutputBoxesPerClass, float iouThreshold,
    float scoreThreshold, TypeRef indicesTy,
    TypeRef numberOfSelectedIndicesTy) {
  dim_t maxOut = countToDim(maxOutputBoxesPerClass,
                            "createNonMaxSuppressionV4",
                            "maximum output boxes per class");
  return addNode(new NonMaxSuppressionNode(
      name, getParent()->uniqueType(*indicesTy),
      getParent()->uniqueType(*numberOfSelectedIndicesTy), boxes, scores,
      unsigned(centerPointBox), maxOut, iouThreshold, scoreThreshold,
      /*IsTFVersion4=*/true));
}

NonMaxSuppressionNode *Function::createNonMaxSuppressionONNX(
    llvm::StringRef name, NodeValue boxes, NodeValue scores,
    int64_t centerPointBox, int64_t maxOutputBoxesPerClass, float iouThreshold,
    float scoreThreshold, ElemKind elTy) {
  const char *builder = "createNonMaxSuppressionONNX";
  dim_t maxOut = countToDim(maxOutputBoxesPerClass, builder,
                            "maximum output boxes per class");
  // Scores are [batches, classes, boxes], boxes [batches, boxes, 4].
  const dim_t batches = dimFromEnd(scores, 3, builder, "scores");
  const dim_t classes = dimFromEnd(scores, 2, builder, "scores");
  const dim_t boxBatches = dimFromEnd(boxes, 3, builder, "boxes");
  if (maxOut == 0) {
    maxOut = dimFromEnd(scores, 1, builder, "scores");
  }
  // One (batch, class, box) row per possible selection.
  TypeRef indicesTy = getParent()->uniqueType(
      elTy, {productDim({batches, maxOut, classes}, builder, "indices count"),
             3});
  TypeRef countTy = getParent()->uniqueType(
      elTy, {productDim({boxBatches, maxOut}, builder, "selection count")});
  return addNode(new NonMaxSuppressionNode(
      name, indicesTy, countTy, boxes, scores, unsigned(centerPointBox),
      maxOut, iouThreshold, scoreThreshold, /*IsTFVersion4=*/false));
}

NonMaxSuppressionNode *Function::createNonMaxSuppressionONNX(
    llvm::StringRef name, NodeValue boxes, NodeValue scores,
    int64_t centerPointBox, int64_t maxOutputBoxesPerClass, float iouThreshold,
    float scoreThreshold) {
  return createNonMaxSuppressionONNX(name, boxes, scores, centerPointBox,
                                     maxOutputBoxesPerClass, iouThreshold,
                                     scoreThreshold, ElemKind::Int64ITy);
}

NonMaxSuppressionNode *Function::createNonMaxSuppressionONNX(
    llvm::StringRef name, NodeValue boxes, NodeValue scores,
    int64_t centerPointBox, int64_t maxOutputBoxesPerClass, float iouThreshold,
    float scoreThreshold, TypeRef indicesTy) {
  const char *builder = "createNonMaxSuppressionONNX";
  dim_t maxOut = countToDim(maxOutputBoxesPerClass, builder,
                            "maximum output boxes per class");
  const dim_t numBoxes = dimFromEnd(boxes, 2, builder, "boxes");
  TypeRef countTy = getParent()->uniqueType(
      ElemKind::Int32ITy,
      {1, 1, 1, productDim({numBoxes, maxOut}, builder, "selection count")});
  return addNode(new NonMaxSuppressionNode(
      name, getParent()->uniqueType(*indicesTy), countTy, boxes, scores,
      unsigned(centerPointBox), maxOut, iouThreshold, scoreThreshold,
      /*IsTFVersion4=*/false));
}

TFLiteDetectionPostProcessNode *Function::createTFLiteDetectionPostProcess(
    llvm::StringRef name, NodeValue boxes, NodeValue scores, NodeValue anchors,
    int32_t numClasses, int32_t maxDetections, int32_t maxClassesPerDetection,
    int32_t maxDetectionsPerClass, float iouThreshold, float scoreThreshold,
    float xScale, float yScale, float hScale, float wScale, bool regularNMS) {
  const char *builder = "createTFLiteDetectionPostProcess";
  const dim_t maxOut =
      countToDim(maxDetections, builder, "maximum detections");
  const dim_t numAnchors = dimAt(anchors, 0, builder, "anchors");
  // Without regular NMS each anchor yields at most one detection.
  const dim_t N = regularNMS ? maxOut : std::min(numAnchors, maxOut);
  Module *M = getParent();
  TypeRef boxesTy = M->uniqueType(ElemKind::FloatTy, {N, 4});
  TypeRef classesTy = M->uniqueType(ElemKind::Int32ITy, {N});
  TypeRef scoresTy = M->uniqueType(ElemKind::FloatTy, {N});
  TypeRef countTy = M->uniqueType(ElemKind::Int32ITy, {1});

  // The kernel reads float operands only.
  auto asFloat = [&](NodeValue v, const char *suffix) -> NodeValue {
    if (!isQuantizedElemKind(v.getElementType())) {
      return v;
    }
    return createDequantize((name + suffix).str(), v, ElemKind::FloatTy);
  };
  boxes = asFloat(boxes, ".dequant.boxes");
  scores = asFloat(scores, ".dequant.scores");
  anchors = asFloat(anchors, ".dequant.anchors");

  return addNode(new TFLiteDetectionPostProcessNode(
      name, boxesTy, classesTy, scoresTy, countTy, boxes, scores, anchors,
      unsigned(numClasses), maxOut, unsigned(maxClassesPerDetection),
      unsigned(maxDetectionsPerClass), iouThreshold, scoreThreshold, xScale,
      yScale, hScale, wScale, regularNMS));
}

ROIAlignNode *Function::createROIAlign(llvm::StringRef name,
                                       NodeValue featureMap, NodeValue boxes,
                                       NodeValue batchIndices,
                                       uint32_t outputHeight,
                                       uint32_t outputWidth,
                                       uint32_t samplingRatio,
                                       float spatialScale, bool aligned,
                                       bool rotated, PoolingMode mode) {
  const char *builder = "createROIAlign";
  // The feature map is NHWC: one [height, width, channels] grid per box.
  TypeRef outTy = getParent()->uniqueTypeWithNewShape(
      featureMap.getType(),
      {dimAt(boxes, 0, builder, "boxes"), outputHeight, outputWidth,
       dimAt(featureMap, 3, builder, "feature map")});
  return addNode(new ROIAlignNode(name, outTy, featureMap, boxes, batchIndices,
                                  unsigned(mode), outputHeight, outputWidth,
                                  samplingRatio, spatialScale, aligned,
                                  rotated));
}

BBoxTransformNode *Function::createBBoxTransform(
    llvm::StringRef name, NodeValue rois, NodeValue deltas, NodeValue imInfo,
    llvm::ArrayRef<float> weights, bool applyScale, bool rotated,
    bool angleBoundOn, int64_t angleBoundLo, int64_t angleBoundHi,
    float clipAngleThresh, bool legacyPlusOne) {
  const char *builder = "createBBoxTransform";
  TypeRef boxOutTy = getParent()->uniqueTypeWithNewShape(
      rois.getType(), {dimAt(deltas, 0, builder, "deltas"),
                       dimAt(deltas, 1, builder, "deltas")});
  TypeRef splitsTy = getParent()->uniqueType(
      rois.getElementType(), {dimAt(imInfo, 0, builder, "image information")});
  return addNode(new BBoxTransformNode(
      name, boxOutTy, splitsTy, rois, deltas, imInfo, weights.vec(),
      applyScale, rotated, angleBoundOn, angleBoundLo, angleBoundHi,
      clipAngleThresh, legacyPlusOne));
}

//===----------------------------------------------------------------------===//
// Audio features
//===----------------------------------------------------------------------===//

Constant *Function::createCosineWindow(llvm::StringRef name, dim_t L) {
  Constant *C = createTable(getParent(), ElemKind::FloatTy, {L}, name);
  auto H = C->getHandle<float>();
  for (dim_t k = 0; k < L; ++k) {
    H.raw(k) = float(0.5 - 0.5 * std::cos(double(k) * kTwoPi / double(L)));
  }
  return C;
}

Constant *Function::createFFTTwiddleFactors(llvm::StringRef name, dim_t L) {
  Constant *C = createTable(
      getParent(), ElemKind::FloatTy,
      {productDim({2, L}, "createFFTTwiddleFactors", "table size")}, name);
  auto H = C->getHandle<float>();
  for (dim_t k = 0; k < L; ++k) {
    // The factors are e^(-i a).
    const double a = double(k) * kTwoPi / double(L);
    H.raw(2 * size_t(k)) = float(std::cos(a));
    H.raw(2 * size_t(k) + 1) = -float(std::sin(a));
  }
  return C;
}

Constant *Function::createFFTBitReverseIndices(llvm::StringRef name,
                                               dim_t L) {
  Constant *C = createTable(getParent(), ElemKind::Int32ITy, {L}, name);
  if (L == 0) {
    return C;
  }
  auto H = C->getHandle<int32_t>();
  const unsigned bits = unsigned(std::log2(double(L)));
  for (dim_t i = 0; i < L; ++i) {
    uint32_t reversed = 0;
    for (unsigned b = 0; b < bits; ++b) {
      if (i & (uint32_t(1) << b)) {
        reversed |= uint32_t(1) << (bits - 1 - b);
      }
    }
    H.raw(i) = int32_t(reversed);
  }
  return C;
}

Constant *Function::createFFTComplexToRealWeights(llvm::StringRef name,
                                                  dim_t fftLength, dim_t n) {
  const char *builder = "createFFTComplexToRealWeights";
  CHECK(n == 0 || fftLength > 0)
      << builder << ": " << n << " weights of an FFT of length 0";
  Constant *C =
      createTable(getParent(), ElemKind::FloatTy,
                  {productDim({2, n}, builder, "table size")}, name);
  auto H = C->getHandle<float>();
  for (dim_t k = 0; k < n; ++k) {
    const double a = double(k) * kTwoPi / double(fftLength);
    H.raw(2 * size_t(k)) = float(0.5 * (1 - std::sin(a)));
    H.raw(2 * size_t(k) + 1) = float(-0.5 * std::cos(a));
  }
  return C;
}

AudioSpectrogramNode *Function::createAudioSpectrogram(llvm::StringRef name,
                                                       NodeValue input,
                                                       int64_t windowSize,
                                                       int64_t windowStride,
                                                       bool magnitudeSquared) {
  const char *builder = "createAudioSpectrogram";
  // The FFT length, the next power of two, must fit 32 bits.
  CHECK(windowSize >= 1 && windowSize <= (int64_t(1) << 31))
      << builder << ": window size " << windowSize
      << " is not between 1 and 2^31";
  CHECK(windowStride >= 1 && uint64_t(windowStride) <= kMaxDim)
      << builder << ": window stride " << windowStride
      << " is not between 1 and 2^32 - 1";
  uint64_t samples = 1;
  for (dim_t d : input.dims()) {
    CHECK(!__builtin_mul_overflow(samples, uint64_t(d), &samples))
        << builder << ": the sample count overflows 64 bits";
  }
  CHECK_GE(samples, uint64_t(windowSize))
      << builder << ": an input of " << samples
      << " samples is shorter than one window of " << windowSize;
  const dim_t windows =
      toDim((samples - uint64_t(windowSize)) / uint64_t(windowStride) + 1,
            builder, "window count");
  const unsigned log2Length = unsigned(std::ceil(std::log2(double(windowSize))));
  const dim_t fftLength = dim_t(uint64_t(1) << log2Length);

  TypeRef outTy =
      getParent()->uniqueType(ElemKind::FloatTy, {windows, fftLength / 2 + 1});
  const std::string base = name.str();
  Constant *window = createCosineWindow(base + ".Window", dim_t(windowSize));
  // A transform of length 1 (a window of one sample) has no fast-transform
  // stage; its tables are those of length 2, one entry each, since a table
  // without elements is no valid input.
  const dim_t halfLength = fftLength / 2 ? fftLength / 2 : 1;
  Constant *twiddles =
      createFFTTwiddleFactors(base + ".TwiddleFactors", halfLength);
  Constant *bitReverse =
      createFFTBitReverseIndices(base + ".BitReverseIndices", halfLength);
  Constant *complexToReal = createFFTComplexToRealWeights(
      base + ".ComplexToRealWeights", fftLength,
      fftLength / 4 ? fftLength / 4 : 1);
  return addNode(new AudioSpectrogramNode(
      name, outTy, input, window->getOutput(), twiddles->getOutput(),
      bitReverse->getOutput(), complexToReal->getOutput(), dim_t(windowSize),
      dim_t(windowStride), magnitudeSquared));
}

void Function::createMelWeights(llvm::StringRef prefix,
                                dim_t spectrogramLength, float sampleRate,
                                float lowerFrequency, float upperFrequency,
                                dim_t filterBankCount, Constant *&melWeights,
                                Constant *&melRanges) {
  const char *builder = "createMelWeights";
  // Bins are stored as index32 values.
  CHECK(spectrogramLength >= 2 &&
        spectrogramLength - 1 <= uint64_t(std::numeric_limits<int32_t>::max()))
      << builder << ": spectrogram length " << spectrogramLength
      << " is not between 2 and 2^31";
  CHECK(std::isfinite(sampleRate) && sampleRate > 0)
      << builder << ": sample rate " << sampleRate << " is not positive";
  CHECK(std::isfinite(lowerFrequency) && lowerFrequency >= 0 &&
        std::isfinite(upperFrequency) && upperFrequency >= 0)
      << builder << ": frequencies " << lowerFrequency << " and "
      << upperFrequency << " are not both finite and at least 0";
  CHECK_LE(filterBankCount, kMaxDim / 2)
      << builder << ": " << filterBankCount << " filters";

  // The FFT length behind the spectrogram and the width of a bin in Hz.
  const uint64_t fftLength = 2 * uint64_t(spectrogramLength) - 2;
  const float binWidth = sampleRate / float(fftLength);
  CHECK_GT(binWidth, 0.0f) << builder << ": sample rate " << sampleRate
                           << " gives bins of no width";
  const double upperBin = double(upperFrequency / binWidth);
  const uint64_t lastBin = upperBin >= double(fftLength / 2)
                               ? fftLength / 2
                               : uint64_t(upperBin);

  melRanges = createTable(getParent(), ElemKind::Int32ITy,
                          {2 * filterBankCount}, (prefix + ".MelRanges").str());
  auto ranges = melRanges->getHandle<int32_t>();
  std::vector<float> weights;
  const uint64_t firstBin =
      filterBankCount
          ? truncSaturated(double(lowerFrequency / binWidth) + 1.5)
          : 0;
  if (filterBankCount && lastBin < firstBin) {
    for (dim_t m = 0; m < filterBankCount; ++m) {
      ranges.raw(2 * size_t(m)) = -1;
      ranges.raw(2 * size_t(m) + 1) = -2;
    }
  } else if (filterBankCount) {
    const float melLow = melScale(lowerFrequency);
    const float melHigh = melScale(upperFrequency);
    const float step = (melHigh - melLow) / float(filterBankCount + 1);
    // The mel value of every examined bin, computed once for all filters.
    std::vector<float> binMel(lastBin - firstBin + 1);
    for (size_t j = 0; j < binMel.size(); ++j) {
      binMel[j] = melScale(float(firstBin + j) * binWidth);
    }
    // Ascending mel values put the bins of a filter in one run, found by
    // binary search; otherwise every bin is examined.
    const bool ascending = std::is_sorted(binMel.begin(), binMel.end());
    for (dim_t m = 0; m < filterBankCount; ++m) {
      const float left = float(m) * step + melLow;
      const float centre = float(m + 1) * step + melLow;
      const float right = float(m + 2) * step + melLow;
      size_t begin = 0, end = binMel.size();
      if (ascending) {
        begin = std::upper_bound(binMel.begin(), binMel.end(), left) -
                binMel.begin();
        end = std::lower_bound(binMel.begin(), binMel.end(), right) -
              binMel.begin();
      }
      int32_t first = -1, last = -2;
      for (size_t j = begin; j < end; ++j) {
        const float x = binMel[j];
        if (!(left < x && x < right)) {
          continue;
        }
        weights.push_back(1.0f - std::fabs(x - centre) / step);
        if (first < 0) {
          first = int32_t(firstBin + j);
        }
        last = int32_t(firstBin + j);
      }
      ranges.raw(2 * size_t(m)) = first;
      ranges.raw(2 * size_t(m) + 1) = last;
    }
  }

  melWeights = createTable(getParent(), ElemKind::FloatTy,
                           {toDim(weights.size(), builder, "weight count")},
                           (prefix + ".MelWeights").str());
  auto weightsH = melWeights->getHandle<float>();
  for (size_t i = 0; i < weights.size(); ++i) {
    weightsH.raw(i) = weights[i];
  }
}

Constant *Function::createDCTMat(llvm::StringRef name, dim_t N, dim_t K) {
  Constant *C = createTable(getParent(), ElemKind::FloatTy, {K, N}, name);
  if (N == 0 || K == 0) {
    return C;
  }
  auto H = C->getHandle<float>();
  const double scale = double(float(std::sqrt(2.0 / double(N))));
  for (dim_t k = 0; k < K; ++k) {
    for (dim_t n = 0; n < N; ++n) {
      H.raw(size_t(k) * N + n) = float(
          scale * std::cos((double(n) + 0.5) * (kPi / double(N)) * double(k)));
    }
  }
  return C;
}

MFCCNode *Function::createMFCC(llvm::StringRef name, NodeValue spectrogram,
                               float sampleRate, float lowerFrequency,
                               float upperFrequency, int64_t filterBankCount,
                               int64_t numCoefficients) {
  const char *builder = "createMFCC";
  CHECK_EQ(spectrogram.dims().size(), 2u)
      << builder << ": the spectrogram must be [windows, bins]";
  const dim_t filters = countToDim(filterBankCount, builder, "filter count");
  const dim_t coefficients =
      countToDim(numCoefficients, builder, "coefficient count");
  Constant *melWeights = nullptr;
  Constant *melRanges = nullptr;
  createMelWeights(name, spectrogram.dims()[1], sampleRate, lowerFrequency,
                   upperFrequency, filters, melWeights, melRanges);
  Constant *dct = createDCTMat((name + ".DCTMat").str(), filters, coefficients);
  TypeRef outTy = getParent()->uniqueType(
      ElemKind::FloatTy, {spectrogram.dims()[0], coefficients});
  return addNode(new MFCCNode(name, outTy, spectrogram,
                              melWeights->getOutput(), melRanges->getOutput(),
                              dct->getOutput(), sampleRate, lowerFrequency,
                              upperFrequency, filters, coefficients));
}

} // namespace tarq

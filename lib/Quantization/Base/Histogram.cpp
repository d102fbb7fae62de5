// The running histograms of profiled tensors.

#include "tarq/Quantization/Base/Base.h"

#include <cmath>

namespace tarq {
namespace quantization {

namespace {

/// The bin of \p x in \p numBins bins of width \p width from \p min, the
/// last bin taking everything beyond (and a NaN quotient).
size_t binOf(float x, float min, float width, size_t numBins) {
  if (width == 0.0f) {
    return 0;
  }
  const float q = (x - min) / width;
  if (!(q < float(numBins - 1))) {
    return numBins - 1;
  }
  return q > 0.0f ? size_t(q) : 0;
}

/// Half-away-from-zero rounding of a part of \p count, limited to
/// [0, count].
float partOf(float fraction, float count) {
  float part = std::round(fraction * count);
  if (!(part < count)) {
    part = count;
  }
  if (!(part > 0.0f)) {
    part = 0.0f;
  }
  return part;
}

} // namespace

void generateTensorHistogram(const Handle<float> inputTensor,
                             Handle<float> existingHistogram, float &min,
                             float &max) {
  const size_t numBins = existingHistogram.size();
  if (numBins == 0) {
    return;
  }
  // The range of the finite elements; infinities and NaNs have no bin.
  bool seen = false;
  float inMin = 0.0f, inMax = 0.0f;
  for (float x : inputTensor) {
    if (!std::isfinite(x)) {
      continue;
    }
    if (!seen) {
      inMin = inMax = x;
      seen = true;
    } else if (x > inMax) {
      inMax = x;
    } else if (x < inMin) {
      inMin = x;
    }
  }
  if (!seen) {
    return;
  }

  float *bins = &existingHistogram.raw(0);
  bool empty = true;
  for (size_t i = 0; i < numBins; ++i) {
    empty &= bins[i] == 0.0f;
  }
  if (empty) {
    min = inMin;
    max = inMax;
  }

  if (inMin < min || inMax > max) {
    const float newMin = std::min(min, inMin);
    const float newMax = std::max(max, inMax);
    const float destWidth = (newMax - newMin) / float(numBins);
    const float srcWidth = (max - min) / float(numBins);
    std::vector<float> scratch(numBins, 0.0f);
    for (size_t i = 0; i < numBins; ++i) {
      const float count = bins[i];
      if (count == 0.0f) {
        continue;
      }
      if (destWidth == 0.0f) {
        scratch[0] += count;
        continue;
      }
      // The old bin [b, b + srcWidth) straddles at most two new bins: the
      // share up to the end of the first goes there, the rest to the next.
      const float b = float(i) * srcWidth + min;
      const float d = std::floor((b - newMin) / destWidth);
      const float e = (d + 1.0f) * destWidth + newMin;
      const float part = partOf((e - b) / srcWidth, count);
      scratch[binOf(b, newMin, destWidth, numBins)] += part;
      if (part < count) {
        scratch[binOf(b + destWidth, newMin, destWidth, numBins)] +=
            count - part;
      }
    }
    std::copy(scratch.begin(), scratch.end(), bins);
    min = newMin;
    max = newMax;
  }

  // Counted in 64 bits and added once: a float bin stops growing at 2^24
  // when it is incremented one by one.
  const float width = (max - min) / float(numBins);
  std::vector<uint64_t> counts(numBins, 0);
  for (float x : inputTensor) {
    if (std::isfinite(x)) {
      ++counts[binOf(x, min, width, numBins)];
    }
  }
  for (size_t i = 0; i < numBins; ++i) {
    if (counts[i]) {
      bins[i] = float(double(bins[i]) + double(counts[i]));
    }
  }
}

std::vector<float> rescaleHistogram(const std::vector<float> &srcHistogram,
                                    float srcMin, float srcMax, float destMin,
                                    float destMax) {
  const size_t numBins = srcHistogram.size();
  if (numBins == 0) {
    return {};
  }
  if (srcMin == destMin && srcMax == destMax) {
    return srcHistogram;
  }
  const float destWidth = (destMax - destMin) / float(numBins);
  const float srcWidth = (srcMax - srcMin) / float(numBins);
  std::vector<float> result(numBins, 0.0f);
  if (!(destWidth > 0.0f) || !(srcWidth > 0.0f)) {
    // A range of no width: every count sits at one point. A destination of
    // no width keeps everything in its bin 0; otherwise the counts go to
    // the bin of the source point, or are dropped beyond the destination.
    size_t bin = 0;
    if (destWidth > 0.0f) {
      if (srcMin < destMin || srcMin > destMax) {
        return result;
      }
      bin = binOf(srcMin, destMin, destWidth, numBins);
    }
    for (float c : srcHistogram) {
      result[bin] += c;
    }
    return result;
  }
  const auto clampIndex = [numBins](float v) -> size_t {
    if (!(v > 0.0f)) {
      return 0;
    }
    return v >= float(numBins) ? numBins - 1 : size_t(v);
  };
  for (size_t j = 0; j < numBins; ++j) {
    const float count = srcHistogram[j];
    if (count == 0.0f) {
      continue;
    }
    const float sb = float(j) * srcWidth + srcMin;
    const float se = float(j + 1) * srcWidth + srcMin;
    const size_t first = clampIndex(std::floor((sb - destMin) / destWidth));
    const size_t last = clampIndex(std::ceil((se - destMin) / destWidth));
    float remaining = count;
    for (size_t k = first; k <= last; ++k) {
      const float db = float(k) * destWidth + destMin;
      const float de = float(k + 1) * destWidth + destMin;
      float f = (std::min(de, se) - std::max(db, sb)) / srcWidth;
      f = std::max(0.0f, std::min(1.0f, f));
      float moved = std::round(f * count);
      moved = std::min(moved, remaining);
      result[k] += moved;
      remaining -= moved;
    }
  }
  return result;
}

float getTensorAverageValue(const TensorProfilingParams &profile) {
  const size_t numBins = profile.histogram.size();
  const float width = (profile.max - profile.min) / float(numBins);
  const float firstCentre = float(double(width) * 0.5 + double(profile.min));
  float weighted = 0.0f, total = 0.0f;
  for (size_t i = 0; i < numBins; ++i) {
    const float centre = float(i) * width + firstCentre;
    weighted += centre * profile.histogram[i];
    total += profile.histogram[i];
  }
  return weighted / total;
}

} // namespace quantization
} // namespace tarq

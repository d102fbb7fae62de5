// Narrowing a profiled range by the Kullback-Leibler divergence between the
// clipped histogram and its quantized approximation.

#include "tarq/Quantization/Base/Calibration.h"

#include <cmath>
#include <limits>

namespace tarq {
namespace quantization {

namespace {

/// Gives the zero entries of \p dist a small mass taken evenly from the
/// others, so that the divergence stays finite.
void smooth(std::vector<float> &dist) {
  constexpr float smallMass = 0.0001f;
  size_t zeros = 0;
  for (float v : dist) {
    zeros += v == 0.0f;
  }
  const size_t nonZeros = dist.size() - zeros;
  if (nonZeros == 0) {
    return;
  }
  const float eps = float(zeros) * smallMass / float(nonZeros);
  if (!(eps < 1.0f)) {
    return;
  }
  for (float &v : dist) {
    v = v == 0.0f ? smallMass : v - eps;
  }
}

/// The divergence of \p Q from \p P after normalising each to a sum of 1;
/// 0 when either sums to 0.
float divergence(std::vector<float> &P, std::vector<float> &Q) {
  float sumP = 0.0f, sumQ = 0.0f;
  for (size_t j = 0; j < P.size(); ++j) {
    sumP += P[j];
    sumQ += Q[j];
  }
  if (sumP == 0.0f || sumQ == 0.0f) {
    return 0.0f;
  }
  float kl = 0.0f;
  for (size_t j = 0; j < P.size(); ++j) {
    P[j] /= sumP;
    Q[j] /= sumQ;
    if (P[j] > 0.0f && Q[j] > 0.0f) {
      kl += P[j] * std::log(P[j] / Q[j]);
    }
  }
  return kl;
}

} // namespace

std::pair<float, float> optimizeKL(const std::vector<float> &histogram,
                                   float min, float max,
                                   size_t numQuantizedBins, bool symmetric) {
  const size_t numBins = histogram.size();
  if (numBins == 0 || numQuantizedBins == 0 || numBins < numQuantizedBins) {
    return {min, max};
  }
  const float binWidth = (max - min) / float(numBins);
  std::pair<float, float> best{min, max};
  float bestKL = std::numeric_limits<float>::infinity();

  // Prefix sums would be cheaper for the folded ends, but the float order
  // of the additions is part of the result.
  std::vector<float> P, Q;
  size_t first = 0, last = numBins - 1;
  while (true) {
    const size_t width = last - first + 1;
    P.assign(width, 0.0f);
    Q.assign(width, 0.0f);

    // The reference: the window, with everything outside it folded into
    // its end bins.
    for (size_t k = 0; k <= first; ++k) {
      P[0] += histogram[k];
    }
    for (size_t k = 1; k + 1 < width; ++k) {
      P[k] = histogram[first + k];
    }
    if (width > 1) {
      for (size_t k = last; k < numBins; ++k) {
        P[width - 1] += histogram[k];
      }
    }

    // The candidate: each quantized level spreads the average of its
    // non-zero raw counts over the positions that the reference fills.
    const size_t perLevel = width / numQuantizedBins;
    for (size_t level = 0; level < numQuantizedBins; ++level) {
      const size_t begin = level * perLevel;
      const size_t end =
          level + 1 == numQuantizedBins ? width : begin + perLevel;
      float sum = 0.0f;
      size_t count = 0;
      for (size_t j = begin; j < end; ++j) {
        const float v = histogram[first + j];
        sum += v;
        count += v != 0.0f;
      }
      if (count == 0) {
        continue;
      }
      const float average = sum / float(count);
      for (size_t j = begin; j < end; ++j) {
        if (P[j] != 0.0f) {
          Q[j] = average;
        }
      }
    }

    smooth(P);
    smooth(Q);
    const float kl = divergence(P, Q);
    // A NaN never compares less, so it never replaces the best range.
    if (kl < bestKL) {
      bestKL = kl;
      best = {min + float(first) * binWidth, min + float(last + 1) * binWidth};
    }

    if (width < numQuantizedBins + 2) {
      break;
    }
    if (symmetric) {
      ++first;
      --last;
      continue;
    }
    const float costBoth = histogram[first] + histogram[last];
    const float costLeft = histogram[first] + histogram[first + 1];
    const float costRight = histogram[last - 1] + histogram[last];
    if (costBoth <= costLeft && costBoth <= costRight) {
      ++first;
      --last;
    } else if (costLeft <= costRight) {
      first += 2;
    } else {
      last -= 2;
    }
  }

  if (!symmetric) {
    return best;
  }
  // Keep the proportions of [min, max] by widening to the larger ratio. A
  // bound of 0 gives no ratio; the other one then decides alone.
  const double r1 = double(best.first) / double(min);
  const double r2 = double(best.second) / double(max);
  const bool r1Ok = std::isfinite(r1), r2Ok = std::isfinite(r2);
  if (r1Ok && (!r2Ok || r1 > r2)) {
    return {best.first, float(double(max) * r1)};
  }
  if (r2Ok) {
    return {float(double(min) * r2), best.second};
  }
  return best;
}

} // namespace quantization
} // namespace tarq

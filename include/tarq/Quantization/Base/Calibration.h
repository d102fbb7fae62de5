#ifndef TARQ_QUANTIZATION_BASE_CALIBRATION_H
#define TARQ_QUANTIZATION_BASE_CALIBRATION_H

#include <cstddef>
#include <utility>
#include <vector>

namespace tarq {
namespace quantization {

/// The clipping range of \p histogram (which spans [\p min, \p max]) whose
/// quantization to \p numQuantizedBins levels loses the least information,
/// measured by the Kullback-Leibler divergence of the clipped distribution
/// and its quantized approximation. Candidate ranges are runs of bins that
/// shrink by two bins a step; with \p symmetric they shrink from both ends
/// alike and the result keeps the proportions of [min, max]. A histogram
/// of fewer bins than levels returns the range unchanged.
std::pair<float, float> optimizeKL(const std::vector<float> &histogram,
                                   float min, float max,
                                   size_t numQuantizedBins,
                                   bool symmetric = false);

} // namespace quantization
} // namespace tarq

#endif // TARQ_QUANTIZATION_BASE_CALIBRATION_H

#ifndef TARQ_TOOLS_LOADER_OSPREY_H
#define TARQ_TOOLS_LOADER_OSPREY_H

// osprey tunes a quantization profile for image classification: starting
// from the "load-profile" records and a labelled image data set it narrows
// the range of each record in turn, keeping a narrower range only when the
// quantized top-1 accuracy rises, and writes the "dump-tuned-profile" file.

#include "ToolUtils.h"

#include "tarq/Quantization/Base/Base.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/STLFunctionalExtras.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarq {

/// The range tried after [\p min, \p max]: halved towards \p average under
/// the asymmetric schema, else made symmetric around 0 at half the larger
/// magnitude.
std::pair<float, float> narrowRange(float min, float max, float average,
                                    quantization::Schema schema);

/// The seconds per record and the seconds left after \p done of \p total
/// records took \p elapsedSec, in unsigned 32-bit arithmetic.
std::pair<uint32_t, uint32_t> progressTimes(uint32_t elapsedSec, size_t done,
                                            size_t total);

/// The top-1 accuracy over \p dataSet of the model compiled in float or,
/// with \p quantize, with the records of \p profile.
float runModelAndGetAccuracy(const LabeledDataSet &dataSet, bool quantize,
                             const std::vector<NodeProfilingInfo> &profile);

/// How far the tuning of one record may go: at most \p maxIter ranges, and
/// none after one whose accuracy is more than \p accDropSkip below the
/// best (unless it was the last).
struct TuningLimits {
  uint64_t maxIter;
  float accDropSkip;
};

/// Narrows [params.min, params.max] step by step while \p measure, the
/// accuracy with \p params as they stand, keeps above \p bestAcc; stops at
/// an accuracy equal to the best, at a range that no longer narrows and at
/// the limits. Leaves the best range found in \p params, prints each step
/// and returns the best accuracy.
float tuneRange(TensorProfilingParams &params, quantization::Schema schema,
                const TuningLimits &limits, float bestAcc,
                llvm::function_ref<float()> measure);

/// tuneRange on record \p qIdx of \p profile, measuring the quantized
/// accuracy over \p dataSet with the whole profile as it stands, within the
/// limits of the options.
float tuneQuantizationForTensor(std::vector<NodeProfilingInfo> &profile,
                                const LabeledDataSet &dataSet, size_t qIdx,
                                float bestAcc, quantization::Schema schema);

/// The program: returns 0 after writing the tuned profile; a user error
/// ends it with status 1.
int runOsprey(int argc, char **argv);

} // namespace tarq

#endif // TARQ_TOOLS_LOADER_OSPREY_H

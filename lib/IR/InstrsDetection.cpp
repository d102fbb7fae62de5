// The scratch sizes of the top-k, audio and detection instructions. Sizes
// are computed in 64 bits: 32-bit products of large shapes would wrap to a
// buffer too small for the kernel.

#include "tarq/IR/Instrs.h"

#include <algorithm>

namespace tarq {

uint64_t TopKInst::getScratchSize() const {
  // Values and indices of one innermost row.
  uint64_t row = getInput()->dims().back();
  return 2 * row * Type::getElementSize(getIndices()->getElementType());
}

namespace {
/// The second dimension of the spectrogram: the bins of one window.
uint64_t spectrogramBins(const AudioSpectrogramInst &I) {
  return I.getSpectrogram()->dims()[1];
}
} // namespace

uint64_t AudioSpectrogramInst::getWinOutScratchSize() const {
  // A spectrogram without bins needs no window output.
  uint64_t bins = spectrogramBins(*this);
  return bins ? 8 * (bins - 1) : 0;
}

uint64_t AudioSpectrogramInst::getFftOutScratchSize() const {
  return 8 * spectrogramBins(*this);
}

uint64_t MFCCInst::getScratchSize() const {
  // One float per filter; a negative count means none.
  return 4 * uint64_t(std::max<int64_t>(getFilterBankCount(), 0));
}

uint64_t NonMaxSuppressionInst::getScratchSize() const {
  // Two lists of 16-byte (score, box) entries, one per box.
  const auto dims = getBoxes()->dims();
  const uint64_t boxes = dims.size() >= 2 ? dims[dims.size() - 2] : 0;
  return 2 * 16 * boxes;
}

uint64_t TFLiteDetectionPostProcessInst::getScratchSize() const {
  const uint64_t anchors = getAnchors()->dims()[0];
  if (getRegularNMS()) {
    return 32 * anchors + 12 * uint64_t(getMaxDetections()) +
           4 * std::min<uint64_t>(getMaxDetectionsPerClass(), anchors);
  }
  return 4 * anchors *
         (std::min<uint64_t>(getNumClasses(), getMaxDetections()) + 5);
}

} // namespace tarq

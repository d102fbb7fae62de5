// Hand-written parts of the quantization and conversion node kinds.

#include "tarq/Graph/Nodes.h"

#include "llvm/Support/Casting.h"

namespace tarq {

Placeholder *QuantizationProfileNode::getHistogramPlaceholder() const {
  return llvm::cast<Placeholder>(getHistogram().getNode());
}

Placeholder *QuantizationProfileNode::getComputationInfoPlaceholder() const {
  return llvm::cast<Placeholder>(getComputationInfo().getNode());
}

} // namespace tarq

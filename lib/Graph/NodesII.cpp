// Hand-written parts of the node kinds 283-359.

#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"

#include "llvm/Support/Casting.h"

#include <cstdint>

namespace tarq {

Placeholder *QuantizationProfileNode::getHistogramPlaceholder() const {
  return llvm::cast<Placeholder>(getHistogram().getNode());
}

Placeholder *QuantizationProfileNode::getComputationInfoPlaceholder() const {
  return llvm::cast<Placeholder>(getComputationInfo().getNode());
}

bool TraceEventNode::verify() const {
  NodeValue data = getData();
  if (!data.getNode()) {
    // Without Data the description cannot be printed: name the node only.
    return expectCompareTrue("TraceEvent needs a Data input", false, true,
                             static_cast<const Node *>(this));
  }
  // The kernel writes one 64-bit time stamp at position Index of Data's
  // storage; a partial slot at the end cannot take one.
  uint64_t slots = data.getType()->getSizeInBytes() / sizeof(int64_t);
  return expectCompareTrue(
      "TraceEvent Index must name a 64-bit element of its Data",
      uint64_t(getIndex()), slots, this, CompareOperatorLess<uint64_t>());
}

} // namespace tarq

// Hand-written parts of the convolution and pooling node kinds.

#include "tarq/Graph/Nodes.h"

namespace tarq {

bool ConvolutionNode::hasFusedActivation() const {
  return FusedActivation_ != FusedActivation::NONE;
}

bool ChannelwiseQuantizedConvolutionNode::hasFusedActivation() const {
  return FusedActivation_ != FusedActivation::NONE;
}

} // namespace tarq

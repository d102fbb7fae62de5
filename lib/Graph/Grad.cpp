#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/NodeClassSupport.h"
#include "tarq/Graph/Nodes.h"

#include "glog/logging.h"

namespace tarq {

void GraphGradMapper::addGradient(NodeValue activation, NodeValue gradient) {
  auto it = map_.find(activation);
  if (it == map_.end() || !it->second.getNode()) {
    map_[activation] = gradient;
    return;
  }
  // Several contributions to one gradient add up.
  NodeValue previous = it->second;
  auto *sum = F_->addNode(
      new AddNode("updateGrad", previous.getType(), previous, gradient));
  it->second = sum->getResult();
}

NodeValue GraphGradMapper::getGradient(NodeValue activation) {
  return map_[activation];
}

NodeValue requireGradient(GraphGradMapper &mapper, NodeValue result) {
  CHECK(mapper.hasGradient(result) && mapper.getGradient(result).getNode())
      << "No gradient recorded for result " << result.getResNo() << " of '"
      << result.getNode()->getName().str() << "'";
  return mapper.getGradient(result);
}

} // namespace tarq

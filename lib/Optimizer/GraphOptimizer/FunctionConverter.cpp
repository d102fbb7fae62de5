#include "tarq/Optimizer/GraphOptimizer/FunctionConverter.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include <map>
#include <vector>

namespace tarq {

TypeRef FunctionConverter::getTargetTypeForOutput(const NodeValue &) const {
  return nullptr;
}

TypeRef FunctionConverter::getTargetTypeForInput(const Node &,
                                                 unsigned) const {
  return nullptr;
}

bool FunctionConverter::canConvert(const Node &node) const {
  return node.getKind() != Kinded::Kind::PlaceholderKind &&
         node.getKind() != Kinded::Kind::SaveNodeKind;
}

NodeValue FunctionConverter::getConversionOutput(Node &conversion) const {
  return conversion.getNthResult(0);
}

Node &FunctionConverter::morphNode(Node &node) { return node; }

void FunctionConverter::postProcessing(Node &) {}

void FunctionConverter::cleanUp() {}

void FunctionConverter::convertOutputs(Node &node) {
  // One conversion back to the old type per result and user function,
  // shared by that function's users.
  std::map<std::pair<Function *, unsigned>, NodeValue> conversions;
  for (unsigned i = 0, e = node.getNumResults(); i < e; ++i) {
    NodeValue result = node.getNthResult(i);
    TypeRef targetTy = getTargetTypeForOutput(result);
    TypeRef oldTy = result.getType();
    if (!targetTy || targetTy == oldTy) {
      continue;
    }
    result.setType(targetTy);

    // The users as they are now; conversions made below read the result
    // too and must keep doing so.
    std::vector<NodeHandle *> sites;
    for (const NodeUse &use : result.getUsers()) {
      sites.push_back(use.getSite());
    }
    for (NodeHandle *site : sites) {
      Node *user = site->getParent();
      Function *G = user->getParent();
      auto *save = llvm::dyn_cast<SaveNode>(user);
      if (save && save->getOutput() == result) {
        // The save writes into this retyped value: convert what it saves.
        NodeValue saved = save->getInput();
        Node *conversion =
            createConversion(*G, node, saved, targetTy, /*isInput=*/false);
        save->setNthInput(SaveNode::InputIdx,
                          getConversionOutput(*conversion));
        continue;
      }
      auto key = std::make_pair(G, i);
      auto it = conversions.find(key);
      if (it == conversions.end()) {
        Node *conversion =
            createConversion(*G, node, result, oldTy, /*isInput=*/false);
        it = conversions.emplace(key, getConversionOutput(*conversion)).first;
      }
      const NodeValue replacement = it->second;
      if (replacement.getNode() == user) {
        continue;
      }
      if (Function *F = node.getParent()) {
        F->getLogContext()->logNodeInputChange(*user, *site, replacement);
      }
      site->setOperand(replacement.getNode(), replacement.getResNo());
    }
  }
}

void FunctionConverter::convertInputs(Node &node) {
  for (unsigned i = 0, e = node.getNumInputs(); i < e; ++i) {
    TypeRef targetTy = getTargetTypeForInput(node, i);
    NodeValue input = node.getNthInput(i);
    if (!targetTy || targetTy == input.getType()) {
      continue;
    }
    Node *conversion =
        createConversion(function_, node, input, targetTy, /*isInput=*/true);
    node.setNthInput(i, getConversionOutput(*conversion));
  }
}

void FunctionConverter::convert() {
  // Builders append, so the nodes made during the walk are never visited.
  std::vector<Node *> nodes;
  nodes.reserve(function_.getNodes().size());
  for (Node &N : function_.getNodes()) {
    nodes.push_back(&N);
  }
  for (auto it = nodes.rbegin(), e = nodes.rend(); it != e; ++it) {
    Node &N = **it;
    if (!canConvert(N)) {
      continue;
    }
    convertOutputs(N);
    convertInputs(N);
    postProcessing(morphNode(N));
  }
  cleanUp();
}

void FunctionConverter::convertPlaceholder(Placeholder &placeholder,
                                           PlaceholderBindings *bindings) {
  TypeRef targetTy = getTargetTypeForOutput(placeholder.getOutput());
  if (!targetTy || targetTy == placeholder.getType(0)) {
    return;
  }
  convertOutputs(placeholder);
  if (bindings) {
    if (Tensor *tensor = bindings->get(&placeholder)) {
      convertTensor(*tensor, targetTy);
    }
  }
}

} // namespace tarq
